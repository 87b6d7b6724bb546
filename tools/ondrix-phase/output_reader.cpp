// Reading an output folder back: the phase record parsed and checked against its layout, the
// phase file it repeats read again with the phase-file reader, and every busy tile's program
// read from the file its tile number names, checked against the word count the record gives.
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "phase_output.hpp"

namespace ondrix_phase {

namespace fs = std::filesystem;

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

  OutputFolder output;
  try {
    const auto record = nlohmann::json::parse(text);
    if (record.at("format").get<std::string>() != PHASE_RECORD_FORMAT)
      return std::unexpected(record_name + ": format " + record.at("format").dump() + " is not \"" +
                             std::string(PHASE_RECORD_FORMAT) + "\"");
    auto description = parse_phase_file(record.at("phase").dump(), record_name + " (phase)");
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
    if (built.placement == Placement::Scheduled)
      built.strategy = record.at("strategy").get<std::uint32_t>();
    built.longest_tile = record.at("longest_tile").get<std::uint16_t>();
    built.phase.programs.assign(D440_TILE_COUNT, std::nullopt);
    built.phase.tile_event_cycles.assign(D440_TILE_COUNT, 0);

    const auto& transfers = record.at("transfers");
    if (transfers.size() != output.description.transfers.size())
      return std::unexpected(record_name + ": " + std::to_string(transfers.size()) +
                             " placed transfers for " +
                             std::to_string(output.description.transfers.size()) + " meant");
    for (const auto& transfer : transfers) {
      PlacedTransfer placed;
      for (const auto& send : transfer.at("sends")) {
        placed.sends.push_back({.offset = send.at("offset").get<std::uint32_t>(),
                                .receivers = send.at("receivers").get<std::vector<std::uint16_t>>(),
                                .payload_start = send.at("payload").at(0).get<std::uint32_t>(),
                                .payload_end = send.at("payload").at(1).get<std::uint32_t>(),
                                .sender_horizon = send.at("sender_horizon").get<std::uint32_t>(),
                                .horizon = send.at("horizon").get<std::uint32_t>()});
      }
      placed.reserved = transfer.at("reserved").get<std::vector<std::uint16_t>>();
      for (const auto& receive : transfer.at("receives")) {
        placed.receives.push_back(
            {.tile = receive.at("tile").get<std::uint16_t>(),
             .source_start = receive.at("source").at(0).get<std::uint32_t>(),
             .source_end = receive.at("source").at(1).get<std::uint32_t>(),
             .payload_start = receive.at("payload").at(0).get<std::uint32_t>(),
             .payload_end = receive.at("payload").at(1).get<std::uint32_t>(),
             .horizon = receive.at("horizon").get<std::uint32_t>()});
      }
      built.transfers.push_back(std::move(placed));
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
  } catch (const nlohmann::json::exception& failure) {
    return std::unexpected(record_name + ": not a phase record written by ondrix-phase build (" +
                           failure.what() + ")");
  }
  return output;
}

}  // namespace ondrix_phase
