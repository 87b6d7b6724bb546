// Receive windows: a receiver row placed at an offset, with its intervals and emitted controls.
//
// scheduled_receive_window takes a row's base timing (row_timing.hpp), an offset, the number of
// words actually received and the tile's previous incoming stream, and yields the controls to
// emit, the source interval (mux held on the sender), the payload interval (pointer valid) and
// the horizon from which the tile's incoming side is free. Intervals are half-open [start, end).
// The window never changes the stream; the tile schedule derives the next stream from it.
// receive_source_start is where every source interval starts, for the callers that bound an
// offset by it without making the window (the tile schedule's stream bound, the scheduler's
// models).
//
// Contract of the window (all cycles absolute):
//   1. An OrdinaryNeutral teardown is moved to source_end: it follows the received word count.
//   2. A Pointer control is dropped when the receive continues an Ordinary stream at its
//      next_address (carries_receive_pointer); payload_start is still the row's pointer cycle.
//   3. payload_end is the cycle after the last memory write: pointer + received words, and one
//      more for an Ordinary row whose pointer follows its source select by an odd distance (the
//      52-word row shape sets its pointer a cycle before its first write; writes trail the mux
//      by an even 52 + 2 x row cycles).
//   4. horizon = max(source_end, payload_end) + the row's own tail after its last interval.
//   5. events are sorted by cycles (stable) and pass validate_receive_events.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/row_timing.hpp"

namespace ondrix_exchange {

// The state a tile's incoming stream was left in by its most recent receive.
struct ReceiveStream {
  ReceiveMode mode = ReceiveMode::Ordinary;
  std::uint32_t source_end_cycles = 0;
  std::uint32_t pointer_end_cycles = 0;
  // Byte address just past the data written: pointer address + received words × 4 (Ordinary)
  // or × 8 (Paired64).
  std::optional<std::uint32_t> next_address;

  friend bool operator==(const ReceiveStream&, const ReceiveStream&) = default;
};

// One receive placed at one offset.
struct ScheduledReceiverWindow {
  ReceiveEventList events;  // to emit, sorted by cycles
  // Source interval: from receive_source_start to, for Paired64, the later of teardown (or
  // format end) and format end; for Ordinary, source select + received words.
  std::uint32_t source_start = 0;
  std::uint32_t source_end = 0;
  std::uint32_t payload_start = 0;  // the pointer cycle, even when the pointer is carried
  std::uint32_t payload_end = 0;
  std::uint32_t horizon = 0;
  std::optional<std::uint32_t> pointer_address;  // byte address

  friend bool operator==(const ScheduledReceiverWindow&, const ScheduledReceiverWindow&) = default;
};

std::ostream& operator<<(std::ostream& out, const ReceiveStream& stream);
std::ostream& operator<<(std::ostream& out, const ScheduledReceiverWindow& window);

// True when both events take effect on one cycle and one is PIC, the other XPIC: the only pair
// of controls that one instruction (a SENDPICP pair) can carry.
[[nodiscard]] bool receive_events_can_share_instruction(const ReceiveEvent& left,
                                                        const ReceiveEvent& right);

// `events` sorted by cycles: every cycle holds one event, or two that can share an instruction;
// otherwise "incompatible simultaneous receive controls".
[[nodiscard]] std::expected<void, ExchangeError> validate_receive_events(
    std::span<const ReceiveEvent> events);

// True when a receive with this timing keeps the pointer of `previous`: both Ordinary and the
// previous stream's next_address equals the row's pointer address. Offset-independent, so the
// base timing serves.
[[nodiscard]] bool carries_receive_pointer(const ReceiveRowTiming& timing,
                                           const std::optional<ReceiveStream>& previous);

// The cycle at which the source interval of a receive with this timing starts, the first cycle
// its tile's incoming mux is held for it: the source select of an Ordinary row; for a Paired64
// row the earlier of source select and format start, and the format start of a pair's partner
// tile, which has no source select. It does not depend on the words received, and on a base
// timing it is the start at offset 0 (at offset k it lies k later). The tile schedule bounds a
// receive's offset by it, and the scheduler's models read it. Errors: "paired receive format
// start", "receive source timing" (an Ordinary row without a source select).
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> receive_source_start(
    const ReceiveRowTiming& timing);

// The window of the row with base timing `base` placed at `schedule_offset`, receiving
// `received_words`. Errors, in this order: "receive offset overflow", "paired receive format
// start", "paired receive format end", "receive source timing", "receive source timing
// overflow", "receive pointer event", "receive payload timing overflow", "receive horizon
// overflow", "incompatible simultaneous receive controls".
[[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& base, std::uint32_t schedule_offset, std::uint32_t received_words,
    const std::optional<ReceiveStream>& previous);

}  // namespace ondrix_exchange
