#include "phase_record.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "phase_output.hpp"

namespace ondrix_phase {
namespace {

// Collects the text and hands it to the stream in blocks, or keeps it all without a stream.
class RecordText {
 public:
  explicit RecordText(std::ostream* out) : out_(out) {
    if (out_ != nullptr)
      text_.reserve(BLOCK_BYTES + BLOCK_BYTES / 4);
  }
  RecordText(const RecordText&) = delete;
  RecordText& operator=(const RecordText&) = delete;
  ~RecordText() { flush(); }

  RecordText& operator<<(std::string_view text) {
    text_ += text;
    return *this;
  }
  RecordText& operator<<(char letter) {
    text_ += letter;
    return *this;
  }
  RecordText& operator<<(std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
    return *this;
  }
  // A JSON string of free text, escaped as the JSON library escapes it.
  void quoted(const std::string& text) { text_ += nlohmann::json(text).dump(); }
  // A JSON string of text that needs no escaping: key names, addresses, file names.
  void quoted_plain(std::string_view text) {
    text_ += '"';
    text_ += text;
    text_ += '"';
  }
  // Called after each line: hands a full block to the stream.
  void line_done() {
    if (out_ != nullptr && text_.size() >= BLOCK_BYTES)
      flush();
  }

  // Text formatted elsewhere, handed on after what is collected so far.
  void block(std::string_view text) {
    if (out_ == nullptr) {
      text_ += text;
      return;
    }
    flush();
    out_->write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  [[nodiscard]] std::string take() && { return std::move(text_); }

 private:
  static constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;

  void flush() {
    if (out_ == nullptr || text_.empty())
      return;
    out_->write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
  }

  std::ostream* out_;
  std::string text_;
};

// "[1,2,3]".
template <class Number>
void number_list(RecordText& text, std::span<const Number> values) {
  text << '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      text << ',';
    text << std::uint64_t{values[i]};
  }
  text << ']';
}

void interval(RecordText& text, const CycleInterval& cycles) {
  text << '[' << std::uint64_t{cycles.start} << ',' << std::uint64_t{cycles.end} << ']';
}

// One space per level; the record nests three levels deep.
std::string_view indentation(std::size_t indent) {
  constexpr std::string_view SPACES = "        ";
  return SPACES.substr(0, indent);
}

// `"key": ` of an object member written key by key at `indent`.
void member(RecordText& text, std::size_t indent, std::string_view key) {
  text << indentation(indent);
  text.quoted_plain(key);
  text << ": ";
}

// After a member that another follows, and after an object's last member.
void member_end(RecordText& text) {
  text << ",\n";
  text.line_done();
}
void last_member_end(RecordText& text) {
  text << "\n";
  text.line_done();
}

// `"key": 12,` and `"key": "text",` members, another member after them.
void number_member(RecordText& text, std::size_t indent, std::string_view key,
                   std::uint64_t value) {
  member(text, indent, key);
  text << value;
  member_end(text);
}
void text_member(RecordText& text, std::size_t indent, std::string_view key,
                 const std::string& value) {
  member(text, indent, key);
  text.quoted(value);
  member_end(text);
}

// A list of objects, one object a line at `indent` + 1, closed at `indent`; "[]" when empty.
// item() comes before each object, close() after the last.
class ObjectList {
 public:
  ObjectList(RecordText& text, std::size_t indent) : text_(text), indent_(indent) {}
  void item() {
    text_ << (count_ == 0 ? "[\n" : ",\n");
    text_.line_done();
    text_ << indentation(indent_ + 1);
    ++count_;
  }
  void close() {
    if (count_ == 0) {
      text_ << "[]";
      return;
    }
    text_ << '\n' << indentation(indent_) << ']';
  }

 private:
  RecordText& text_;
  std::size_t indent_;
  std::size_t count_ = 0;
};

// A list of `count` objects as ObjectList writes it, object `i` written by `line(text, i)`: the
// objects are formatted in blocks on threads of their own, a few blocks ahead of the one being
// handed on, so that a list of 10^5 transfers costs a fraction of its formatting on one thread.
template <class Line>
void object_list_in_blocks(RecordText& text, std::size_t indent, std::size_t count,
                           const Line& line) {
  if (count == 0) {
    text << "[]";
    return;
  }
  constexpr std::size_t OBJECTS_A_BLOCK = 8192;
  const std::size_t blocks_ahead =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 6);
  std::deque<std::future<std::string>> blocks;
  std::size_t next = 0;
  const auto start_block = [&] {
    const std::size_t first = next;
    next = std::min(count, first + OBJECTS_A_BLOCK);
    // A list of one block, or one when no thread can be started, is formatted on the calling
    // thread.
    const auto policy = count <= OBJECTS_A_BLOCK ? std::launch::deferred
                                                 : std::launch::async | std::launch::deferred;
    blocks.push_back(std::async(policy, [&line, first, last = next, indent] {
      RecordText block(nullptr);
      for (std::size_t i = first; i < last; ++i) {
        block << (i == 0 ? "[\n" : ",\n") << indentation(indent + 1);
        line(block, i);
      }
      return std::move(block).take();
    }));
  };
  while (next < count && blocks.size() < blocks_ahead)
    start_block();
  while (!blocks.empty()) {
    const std::string formatted = blocks.front().get();
    blocks.pop_front();
    if (next < count)
      start_block();
    text.block(formatted);
  }
  text << '\n' << indentation(indent) << ']';
}

void phase_transfer_line(RecordText& text, const PhaseTransfer& transfer) {
  text << "{\"source\":" << std::uint64_t{transfer.source} << ",\"receivers\":";
  number_list<std::uint16_t>(text, transfer.receivers);
  text << ",\"words\":" << std::uint64_t{transfer.words};
  if (transfer.paired)
    text << ",\"paired\":true";
  text << ",\"send_address\":";
  text.quoted_plain(format_byte_address(transfer.send_byte_address));
  text << ",\"receive_address\":[";
  for (std::size_t i = 0; i < transfer.receive_byte_addresses.size(); ++i) {
    if (i > 0)
      text << ',';
    text.quoted_plain(format_byte_address(transfer.receive_byte_addresses[i]));
  }
  text << ']';
  if (!transfer.reserved.empty()) {
    text << ",\"reserved\":";
    number_list<std::uint16_t>(text, transfer.reserved);
  }
  text << '}';
}

// The phase file as an object whose keys sit at `indent` + 1.
void phase_file_object(RecordText& text, const PhaseDescription& description, std::size_t indent) {
  text << "{\n";
  text_member(text, indent + 1, "card", description.card);
  if (!description.description.empty())
    text_member(text, indent + 1, "description", description.description);
  member(text, indent + 1, "transfers");
  object_list_in_blocks(text, indent + 1, description.transfers.size(),
                        [&](RecordText& line, std::size_t i) {
                          phase_transfer_line(line, description.transfers[i]);
                        });
  last_member_end(text);
  text << indentation(indent) << '}';
}

void placed_transfer_line(RecordText& text, const PhaseTransfer& meant,
                          const PlacedTransfer& placed) {
  text << "{\"source\":" << std::uint64_t{meant.source}
       << ",\"words\":" << std::uint64_t{meant.words} << ",\"sends\":[";
  for (std::size_t i = 0; i < placed.sends.size(); ++i) {
    const PlacedSend& send = placed.sends[i];
    text << (i > 0 ? ",{" : "{") << "\"offset\":" << std::uint64_t{send.offset}
         << ",\"receivers\":";
    number_list<std::uint16_t>(text, send.receivers);
    text << ",\"payload\":";
    interval(text, send.payload);
    text << ",\"sender_horizon\":" << std::uint64_t{send.sender_horizon}
         << ",\"horizon\":" << std::uint64_t{send.horizon} << '}';
  }
  text << "],\"reserved\":";
  number_list<std::uint16_t>(text, placed.reserved);
  text << ",\"receives\":[";
  for (std::size_t i = 0; i < placed.receives.size(); ++i) {
    const PlacedReceive& receive = placed.receives[i];
    text << (i > 0 ? ",{" : "{") << "\"tile\":" << std::uint64_t{receive.tile} << ",\"source\":";
    interval(text, receive.source);
    text << ",\"payload\":";
    interval(text, receive.payload);
    text << ",\"horizon\":" << std::uint64_t{receive.horizon} << '}';
  }
  text << ']';
  // Only a carried transfer names its carriage, so a phase without one keeps its bytes.
  if (placed.carriage != ondrix_exchange::scheduling::Carriage::AsRequested)
    text << ",\"carriage\":\"" << carriage_name(placed.carriage) << '"';
  text << '}';
}

void phase_record(RecordText& text, const PhaseDescription& description, const BuiltPhase& built) {
  text << "{\n";
  text_member(text, 1, "format", std::string(PHASE_RECORD_FORMAT));
  text_member(text, 1, "card", description.card);
  text_member(text, 1, "placement", std::string(to_string(built.placement)));
  if (built.placement == Placement::Scheduled) {
    number_member(text, 1, "strategy", built.strategy);
    // The trade is named only where it is not the scheduler's default, so that a phase
    // scheduled under the defaults keeps its bytes.
    if (built.receiver_wait_percent != ondrix_exchange::scheduling::DEFAULT_RECEIVER_WAIT_PERCENT)
      number_member(text, 1, "receiver_wait_percent", built.receiver_wait_percent);
    if (built.program_words_percent != ondrix_exchange::scheduling::NO_PROGRAM_WORDS_BOUND)
      number_member(text, 1, "program_words_percent", built.program_words_percent);
  }
  number_member(text, 1, "event_cycles", built.phase.event_cycles);

  const auto& bound = built.lower_bound;
  member(text, 1, "lower_bound");
  text << "{\n";
  number_member(text, 2, "cycles", bound.cycles);
  text_member(text, 2, "set_by", describe_bound(bound));
  number_member(text, 2, "word_bound", bound.word_bound);
  number_member(text, 2, "tile_bound", bound.tile_bound);
  number_member(text, 2, "tile", bound.tile);
  member(text, 2, "direction");
  text.quoted(std::string(direction_name(bound.direction)));
  last_member_end(text);
  text << " }";
  member_end(text);
  number_member(text, 1, "longest_tile", built.longest_tile);

  member(text, 1, "transfers");
  object_list_in_blocks(text, 1, built.transfers.size(), [&](RecordText& line, std::size_t i) {
    placed_transfer_line(line, description.transfers[i], built.transfers[i]);
  });
  member_end(text);

  member(text, 1, "tiles");
  ObjectList tiles(text, 1);
  for (std::size_t tile = 0; tile < built.phase.programs.size(); ++tile) {
    const auto& program = built.phase.programs[tile];
    if (!program)
      continue;
    const auto number = static_cast<std::uint16_t>(tile);
    tiles.item();
    text << "{\"tile\":" << std::uint64_t{number}
         << ",\"event_cycles\":" << std::uint64_t{built.phase.tile_event_cycles[tile]}
         << ",\"words\":" << std::uint64_t{program->size()} << ",\"program\":";
    text.quoted_plain(program_file_name(number));
    text << '}';
  }
  tiles.close();
  member_end(text);

  member(text, 1, "phase");
  phase_file_object(text, description, 1);
  last_member_end(text);
  text << "}\n";
}

}  // namespace

void write_phase_record(std::ostream& out, const PhaseDescription& description,
                        const BuiltPhase& built) {
  RecordText text(&out);
  phase_record(text, description, built);
}

void write_phase_file(std::ostream& out, const PhaseDescription& description) {
  RecordText text(&out);
  phase_file_object(text, description, 0);
  text << '\n';
}

std::string phase_record_text(const PhaseDescription& description, const BuiltPhase& built) {
  RecordText text(nullptr);
  phase_record(text, description, built);
  return std::move(text).take();
}

std::string phase_file_text(const PhaseDescription& description) {
  RecordText text(nullptr);
  phase_file_object(text, description, 0);
  text << '\n';
  return std::move(text).take();
}

}  // namespace ondrix_phase
