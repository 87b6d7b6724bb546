/*
 * Builds the pair of instruction rows that moves one block of words from a sender tile to a
 * receiver tile. Topology::point_to_point checks its inputs, derives the sender's delay from the
 * mux travel time and the receiver's phase from its physical row, then assembles both rows from
 * the helpers in detail. The sender row can run as built. The receiver row still has its patch
 * index in word 0 and an empty source select, so it must pass through finalize_point_receiver,
 * which drops that word and fills in the source.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <ostream>

#include "ondrix/exchange/log.hpp"
#include "ondrix/exchange/plan.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"
#include "ondrix/target/topology.hpp"

namespace ondrix_exchange {
namespace {

namespace logging = ondrix_exchange::logging;
using ondrix_target::topology::PHYSICAL_ROW_SHIFT;

// Words of one send instruction; the send-off carries the rest of the block.
constexpr std::uint32_t SEND_BLOCK_WORDS = 64;
// A sender row ends at cycle 6 when its block is short enough; the trailing delay holds
// 4 - sender_delay - count cycles (advance one more).
constexpr std::int64_t SENDER_ROW_END_CYCLES = 4;
// The receiver selects the sender 113 cycles after its entry: its first XPIC delay has
// advance 113, so the sender's first word leaves at 112 - mux_time.
constexpr std::uint32_t POINT_RECEIVER_SELECT_ADVANCE = 113;
// One less than the 112 of the first word's departure, because a delay word advances one cycle
// more than the value it holds.
constexpr std::int64_t POINT_SENDER_DELAY_BASE = 111;
constexpr std::int64_t LARGEST_SENDER_DELAY = field::DELAY_CYCLES.maximum();
// The receiver row's word 0 names the word that takes the source tile: the first XPIC delay.
constexpr std::uint32_t POINT_RECEIVER_PATCH_INDEX = 1;
// Rows up to this count end the mux before setting the pointer; count 52 sets the pointer one
// cycle early so that the two controls do not coincide.
constexpr std::uint32_t SHORT_RECEIVE_WORDS = 51;
constexpr std::uint32_t POINTER_DELAY_BASE = 51;
constexpr std::uint32_t CLOSING_DELAY_CYCLES = 56;
constexpr std::uint32_t SHORT_CLOSING_DELAY_EXTRA = 4;

// Appends words to a row at a cursor; planners never write more than nine words.
class RowWriter {
 public:
  // There is no bounds check. The longest sender row takes five words: a count above 64 adds a
  // send-off but makes the trailing delay negative, so the two never appear together.
  void push(std::uint32_t word) { row_[next_++] = word; }
  [[nodiscard]] const Row& row() const { return row_; }

 private:
  // Zero-filled, so the words after the return instruction stay zero.
  Row row_{};
  std::size_t next_ = 0;
};

void log_point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                        std::uint32_t count) {
  if (!logging::enabled(logging::Level::Debug, "ondrix_exchange"))
    return;
  logging::dispatch(
      {logging::Level::Debug,
       "ondrix_exchange",
       "assembled point-to-point exchange",
       {logging::display("sender_logical", sender_logical),
        logging::display("receiver_logical", receiver_logical), logging::display("count", count)}});
}

}  // namespace

namespace detail {

// Requires count >= 1 and sender_delay >= -1, which point_to_point checks first; a count of 0
// would wrap in the subtraction below.
std::expected<Row, ExchangeError> build_sender_row(std::int32_t sender_delay, std::uint32_t count,
                                                   std::uint32_t send_control) {
  const auto send =
      encode_send(std::min(count, SEND_BLOCK_WORDS) - 1, send_control, /*base_word=*/0);
  if (!send)
    return fail(send.error());
  RowWriter writer;
  writer.push(ENTRY_SYNC_INSTRUCTION);
  // A delay of -1 means the first word leaves right at entry. Even delay(0) would cost a cycle, so
  // the word is left out.
  if (sender_delay >= 0)
    writer.push(delay(static_cast<std::uint32_t>(sender_delay)));
  writer.push(*send);
  // For count 100 the send carries 64 words and the send-off the other 36, encoded as 35.
  if (count > SEND_BLOCK_WORDS)
    writer.push(send_off(count - SEND_BLOCK_WORDS - 1, send_control, /*base_word=*/0));
  // Signed 64-bit arithmetic lets long blocks go negative instead of wrapping. With sender_delay 1
  // and count 2 the trailing value is 1, and the advances 2 + 2 + 2 reach cycle 6. At -1 the row
  // already ends there and needs no delay.
  const std::int64_t trailing = SENDER_ROW_END_CYCLES - sender_delay - std::int64_t{count};
  if (trailing >= 0)
    writer.push(delay(static_cast<std::uint32_t>(trailing)));
  writer.push(RETURN_INSTRUCTION);
  return writer.row();
}

// Returns the three delays that follow the source select. Each branch advances receiver_phase +
// count + 57 cycles in total, so a change to one delay must be balanced by another in the same
// branch. With phase 0, count 10 gives 10 + 42 + 15 = 67, count 52 gives 51 + 1 + 57 = 109 and
// count 60 gives 52 + 8 + 57 = 117.
std::array<std::uint32_t, 3> build_receive_tail(std::uint32_t count, std::uint32_t receiver_phase,
                                                std::uint32_t pointer_word) {
  const std::uint32_t teardown_mux = TILE_MUX_EXCHANGE;
  if (count <= SHORT_RECEIVE_WORDS) {
    return {delay_xpic(count - 1, 0, teardown_mux),
            delay_pic(receiver_phase + POINTER_DELAY_BASE - count, 0, pointer_word),
            delay(count + SHORT_CLOSING_DELAY_EXTRA)};
  }
  if (count == SHORT_RECEIVE_WORDS + 1) {
    return {delay_pic(receiver_phase + POINTER_DELAY_BASE - 1, 0, pointer_word),
            delay_xpic(0, 0, teardown_mux), delay(CLOSING_DELAY_CYCLES)};
  }
  return {delay_pic(receiver_phase + POINTER_DELAY_BASE, 0, pointer_word),
          delay_xpic(count - (SHORT_RECEIVE_WORDS + 2), 0, teardown_mux),
          delay(CLOSING_DELAY_CYCLES)};
}

// The phase is two cycles per physical row. The bound covers the largest pointer delay
// build_receive_tail can encode, phase + 51 in its long branch, so that function needs no check of
// its own.
std::expected<std::uint32_t, ExchangeError> receiver_phase(std::uint16_t receiver_physical) {
  const std::uint32_t phase = (std::uint32_t{receiver_physical} >> PHYSICAL_ROW_SHIFT) * 2;
  if (phase + POINTER_DELAY_BASE > field::PIC_ADVANCE.maximum())
    return schedule_error("receiver phase");
  return phase;
}

}  // namespace detail

std::ostream& print_row(std::ostream& out, const Row& row) {
  // std::hex is sticky, so the caller's flags are saved here and restored after the row is
  // printed.
  const auto flags = out.flags();
  out << std::hex << '[';
  for (std::size_t index = 0; index < row.size(); ++index)
    out << (index == 0 ? "" : ", ") << "0x" << row[index];
  out << ']';
  out.flags(flags);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Plan& plan) {
  out << "Plan { sender: ";
  print_row(out, plan.sender) << ", receiver: ";
  return print_row(out, plan.receiver) << " }";
}

std::expected<void, ExchangeError> validate_count(std::uint32_t count) {
  if (count < 1 || count > MAX_TRANSFER_WORDS)
    return fail(ExchangeError::count(count));
  return {};
}

// The patch index counts from the word after word 0, so it is valid in the shifted row. Index 1
// names the XPIC delay behind the entry sync. Only its mux field is replaced, which keeps its
// advance, and the freed last word stays zero.
std::expected<Row, ExchangeError> finalize_point_receiver(const Row& row,
                                                          std::uint16_t source_physical) {
  const std::uint32_t patch_index = row[0];
  if (patch_index >= ROW_WORDS - 1 || source_physical > field::XPIC_MUX.maximum())
    return schedule_error("point receiver patch index");
  Row executable{};
  std::copy(row.begin() + 1, row.end(), executable.begin());
  executable[patch_index] = field::XPIC_MUX.replace(executable[patch_index], source_physical);
  return executable;
}

std::expected<Plan, ExchangeError> Topology::point_to_point(std::uint16_t sender_logical,
                                                            std::uint16_t receiver_logical,
                                                            std::uint32_t count) const {
  if (auto valid = validate_count(count); !valid)
    return fail(valid.error());
  if (sender_logical == receiver_logical)
    return fail(ExchangeError::duplicate_tile());
  const auto sender_physical = physical(sender_logical);
  if (!sender_physical)
    return fail(sender_physical.error());
  const auto receiver_physical = physical(receiver_logical);
  if (!receiver_physical)
    return fail(receiver_physical.error());
  const std::uint32_t sender = *sender_physical;
  const std::uint32_t receiver = *receiver_physical;
  // finalize_point_receiver writes the sender into the receiver's source select.
  if (sender == TILE_MUX_EXCHANGE)
    return schedule_error("point source tile");

  const std::uint32_t send_direction = direction(sender, receiver);
  const std::int32_t mux_time = time_to_mux(sender, receiver);
  // With a mux time of 100 the delay is 11, which advances 12 cycles: the first word leaves at 112
  // - 100. A mux time of 112 gives -1, the lowest value a row can express, since a send cannot
  // precede the entry.
  const std::int64_t sender_delay = POINT_SENDER_DELAY_BASE - mux_time;
  if (sender_delay < -1 || sender_delay > LARGEST_SENDER_DELAY)
    return schedule_error("sender delay");
  const auto phase = detail::receiver_phase(*receiver_physical);
  if (!phase)
    return fail(phase.error());

  auto sender_row =
      detail::build_sender_row(static_cast<std::int32_t>(sender_delay), count, send_direction);
  if (!sender_row)
    return fail(sender_row.error());
  const auto tail = detail::build_receive_tail(count, *phase, /*pointer_word=*/0);
  // Word 0 is the patch index, not an instruction. The zero mux is a placeholder that
  // finalize_point_receiver overwrites with the sender's physical tile.
  const Row receiver_row = {POINT_RECEIVER_PATCH_INDEX,
                            ENTRY_SYNC_INSTRUCTION,
                            delay_xpic(POINT_RECEIVER_SELECT_ADVANCE - 1, 0, /*mux=*/0),
                            tail[0],
                            tail[1],
                            tail[2],
                            RETURN_INSTRUCTION,
                            0,
                            0};

  log_point_to_point(sender_logical, receiver_logical, count);
  return Plan{*sender_row, receiver_row};
}

}  // namespace ondrix_exchange
