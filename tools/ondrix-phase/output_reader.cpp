// Reading an output folder back: the phase record parsed and checked against its layout, the
// phase file it repeats read again with the phase-file reader, and every busy tile's program
// read from the file its tile number names, checked against the word count the record gives.
//
// The record's transfer list is the bulk of it: each transfer is taken from the parser as soon as
// its object is complete and kept only as a PlacedTransfer, so the record is never whole in
// memory as a document. The checks keep the order of the record's parts (format, the phase file,
// the phase's figures, the transfer count, each transfer, each tile): a transfer refused while
// parsing is reported where the transfers are checked.
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_events.hpp"
#include "phase_output.hpp"

namespace ondrix_phase {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An interval as the record writes it: [start, end].
CycleInterval cycle_interval(const Json& pair) {
  return {.start = pair.at(0).get<std::uint32_t>(), .end = pair.at(1).get<std::uint32_t>()};
}

// One element of the record's "transfers" list; throws the JSON library's exception for a
// missing key or a value of the wrong type.
PlacedTransfer placed_transfer(const Json& transfer) {
  PlacedTransfer placed;
  for (const auto& send : transfer.at("sends")) {
    placed.sends.push_back({.offset = send.at("offset").get<std::uint32_t>(),
                            .receivers = send.at("receivers").get<std::vector<std::uint16_t>>(),
                            .payload = cycle_interval(send.at("payload")),
                            .sender_horizon = send.at("sender_horizon").get<std::uint32_t>(),
                            .horizon = send.at("horizon").get<std::uint32_t>()});
  }
  placed.reserved = transfer.at("reserved").get<std::vector<std::uint16_t>>();
  if (const auto carriage = transfer.find("carriage"); carriage != transfer.end())
    placed.carriage = carriage->get<std::string>() ==
                              carriage_name(ondrix_exchange::scheduling::Carriage::OrdinaryWords)
                          ? ondrix_exchange::scheduling::Carriage::OrdinaryWords
                          : ondrix_exchange::scheduling::Carriage::AsRequested;
  for (const auto& receive : transfer.at("receives")) {
    placed.receives.push_back({.tile = receive.at("tile").get<std::uint16_t>(),
                               .source = cycle_interval(receive.at("source")),
                               .payload = cycle_interval(receive.at("payload")),
                               .horizon = receive.at("horizon").get<std::uint32_t>()});
  }
  return placed;
}

// Builds the record from the parser's events as the JSON library's own reader does (a repeated
// key keeps its last value), except the elements of the top-level "transfers" list: each is
// turned into a PlacedTransfer when it ends and dropped from the document. The first refused
// one stops the conversion and is kept for the caller to report.
class RecordDocument : public JsonValueEvents<RecordDocument> {
 public:
  // A scalar value: placed in the innermost open container (or as the document).
  bool add(Json value) {
    place(std::move(value));
    completed();
    return true;
  }

  bool start_object(std::size_t /*elements*/) {
    open_.push_back(place(Json::object()));
    return true;
  }
  bool key(std::string& key) {
    if (open_.size() == 1) {
      // A repeated key keeps its last value: a list given again is taken again.
      if (key == "transfers")
        transfer_list_ = nullptr;
      top_key_ = key;
    }
    member_ = &(*open_.back())[key];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    completed();
    return true;
  }
  bool start_array(std::size_t /*elements*/) {
    Json* list = place(Json::array());
    if (open_.size() == 1 && open_.back()->is_object() && top_key_ == "transfers") {
      transfer_list_ = list;
      transfers_ = {};
      transfer_count_ = 0;
      refusal_.reset();
    }
    open_.push_back(list);
    return true;
  }
  bool end_array() {
    open_.pop_back();
    completed();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Exception& error) {
    throw error;
  }

  [[nodiscard]] Json& document() { return root_; }
  // Whether the top-level "transfers" was a list, whose elements were then taken out.
  [[nodiscard]] bool transfers_taken() const { return transfer_list_ != nullptr; }
  [[nodiscard]] std::size_t transfer_count() const { return transfer_count_; }
  [[nodiscard]] std::vector<PlacedTransfer>& transfers() { return transfers_; }
  // The JSON library's message for the first transfer that could not be read.
  [[nodiscard]] const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  // Places a value in the innermost open container (or as the document); returns where it went.
  // An open container is always the last element of its parent, so its address holds until it
  // is closed.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  // After each value: an element of the transfer list is taken out as it ends.
  void completed() {
    if (!open_.empty() && open_.back() == transfer_list_)
      take_transfer();
  }

  void take_transfer() {
    auto& list = transfer_list_->get_ref<Json::array_t&>();
    ++transfer_count_;
    if (!refusal_) {
      try {
        transfers_.push_back(placed_transfer(list.back()));
      } catch (const Json::exception& failure) {
        refusal_ = failure.what();
      }
    }
    list.pop_back();
  }

  Json root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  std::string top_key_;
  Json* transfer_list_ = nullptr;
  std::vector<PlacedTransfer> transfers_;
  std::size_t transfer_count_ = 0;
  std::optional<std::string> refusal_;
};

}  // namespace

std::expected<OutputFolder, std::string> read_output_folder(const fs::path& folder_argument) {
  const fs::path folder = output_folder_path(folder_argument);
  std::error_code error;
  if (!fs::is_directory(folder, error))
    return std::unexpected(folder.string() + ": not a folder written by ondrix-phase build");
  const fs::path record_path = folder / PHASE_RECORD_NAME;
  const std::string record_name = record_path.string();
  // The record repeats the phase file and adds the timing of every transfer and tile.
  constexpr std::uintmax_t MAX_RECORD_BYTES = 4 * MAX_PHASE_FILE_BYTES;
  if (const auto size = fs::file_size(record_path, error); !error && size > MAX_RECORD_BYTES)
    return std::unexpected(record_name + ": is larger than " +
                           std::to_string(MAX_RECORD_BYTES >> 20) + " MiB; not a phase record");
  std::ifstream in(record_path, std::ios::binary);
  if (!in)
    return std::unexpected(record_name + ": cannot read: no phase record in this folder");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  in.close();

  const auto not_a_record = [&](const char* reason) {
    return std::unexpected(record_name + ": not a phase record written by ondrix-phase build (" +
                           reason + ")");
  };
  OutputFolder output;
  try {
    RecordDocument document;
    Json::sax_parse(text, &document);
    Json& record = document.document();
    if (record.at("format").get<std::string>() != PHASE_RECORD_FORMAT)
      return std::unexpected(record_name + ": format " + record.at("format").dump() + " is not \"" +
                             std::string(PHASE_RECORD_FORMAT) + "\"");
    const std::string phase_text = record.at("phase").dump();
    record.erase("phase");  // read again below from its text
    auto description = parse_phase_file(phase_text, record_name + " (phase)");
    if (!description)
      return std::unexpected(description.error().message);
    output.description = std::move(*description);

    BuiltPhase& built = output.built;
    built.phase.event_cycles = record.at("event_cycles").get<std::uint32_t>();
    const auto& bound = record.at("lower_bound");
    built.lower_bound.cycles = bound.at("cycles").get<std::uint32_t>();
    built.lower_bound.word_bound = bound.at("word_bound").get<std::uint32_t>();
    built.lower_bound.tile_bound = bound.at("tile_bound").get<std::uint32_t>();
    built.lower_bound.tile = bound.at("tile").get<std::uint16_t>();
    built.lower_bound.direction =
        bound.at("direction").get<std::string>() ==
                direction_name(ondrix_exchange::scheduling::TransferDirection::Sending)
            ? ondrix_exchange::scheduling::TransferDirection::Sending
            : ondrix_exchange::scheduling::TransferDirection::Receiving;
    built.placement = record.at("placement").get<std::string>() == to_string(Placement::Scheduled)
                          ? Placement::Scheduled
                          : Placement::FileOrder;
    if (built.placement == Placement::Scheduled) {
      built.strategy = record.at("strategy").get<std::uint32_t>();
      built.receiver_wait_percent = record.value(
          "receiver_wait_percent", ondrix_exchange::scheduling::DEFAULT_RECEIVER_WAIT_PERCENT);
      built.program_words_percent = record.value(
          "program_words_percent", ondrix_exchange::scheduling::NO_PROGRAM_WORDS_BOUND);
    }
    built.longest_tile = record.at("longest_tile").get<std::uint16_t>();
    built.phase.programs.assign(D440_TILE_COUNT, std::nullopt);
    built.phase.tile_event_cycles.assign(D440_TILE_COUNT, 0);

    const auto& transfers = record.at("transfers");
    const std::size_t placed_count =
        document.transfers_taken() ? document.transfer_count() : transfers.size();
    if (placed_count != output.description.transfers.size())
      return std::unexpected(record_name + ": " + std::to_string(placed_count) +
                             " placed transfers for " +
                             std::to_string(output.description.transfers.size()) + " meant");
    if (document.refusal())
      return not_a_record(document.refusal()->c_str());
    if (document.transfers_taken()) {
      built.transfers = std::move(document.transfers());
    } else {
      for (const auto& transfer : transfers)
        built.transfers.push_back(placed_transfer(transfer));
    }

    for (const auto& tile : record.at("tiles")) {
      const auto number = tile.at("tile").get<std::uint16_t>();
      if (number >= D440_TILE_COUNT)
        return std::unexpected(record_name + ": tile " + std::to_string(number) +
                               " is not on the d440 card (0..1471)");
      built.phase.tile_event_cycles[number] = tile.at("event_cycles").get<std::uint32_t>();
      // The program's name is derived from the tile number, never taken from the record.
      auto program = read_program_file(folder / program_file_name(number));
      if (!program)
        return std::unexpected(program.error());
      if (program->size() != tile.at("words").get<std::size_t>())
        return std::unexpected((folder / program_file_name(number)).string() + ": " +
                               std::to_string(program->size()) + " words, the phase record says " +
                               tile.at("words").dump());
      built.phase.programs[number] = std::move(*program);
    }
  } catch (const Json::exception& failure) {
    return not_a_record(failure.what());
  }
  return output;
}

}  // namespace ondrix_phase
