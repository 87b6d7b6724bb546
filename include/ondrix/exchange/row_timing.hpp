// Row timing: the payload interval of a sender row and the receive events of a receiver row.
//
// The readers scan a row's words from the entry word to its return word, moving a cycle counter
// by each word's instruction advance, starting at `schedule_offset`. All cycles in the records
// are absolute phase cycles; a record read at offset 0 is a base timing, which
// receive_row_timing_from_base and sender_row_timing_from_base shift later. Intervals are
// half-open [start, end).
//
//   auto base = receive_row_timing(row, 0);                 // once per row
//   auto at = receive_row_timing_from_base(*base, offset);  // equals receive_row_timing(row,
//   offset)
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {

// The payload interval of a sender row: from the issue of its first payload send to the end of
// its last one; the horizon is the cycle at which the row reaches its return word.
struct SenderRowTiming {
  std::uint32_t start_cycles = 0;
  std::uint32_t end_cycles = 0;
  std::uint32_t horizon_cycles = 0;

  friend bool operator==(const SenderRowTiming&, const SenderRowTiming&) = default;
};

// SenderRowTiming under the names the phase builder reports.
struct ScheduledSenderTiming {
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t horizon = 0;

  friend bool operator==(const ScheduledSenderTiming&, const ScheduledSenderTiming&) = default;
};

// A sender row placed on a tile's timeline with its payload interval [start_cycles, end_cycles).
struct ScheduledSenderRow {
  Row row{};
  std::uint32_t start_cycles = 0;
  std::uint32_t end_cycles = 0;

  friend bool operator==(const ScheduledSenderRow&, const ScheduledSenderRow&) = default;
};

// The receive controls of a receiver row and the cycles of each role.
//
// Invariants of every record a reader returns: at most one event per role; pointer_cycles and
// pointer_address are both present or both absent; Ordinary rows have source and neutral
// cycles; Paired64 rows have format start and end cycles (source and teardown are optional).
struct ReceiveRowTiming {
  ReceiveMode mode = ReceiveMode::Ordinary;
  ReceiveEventList events;  // in row order
  std::optional<std::uint32_t> neutral_cycles;
  std::optional<std::uint32_t> source_cycles;
  std::optional<std::uint32_t> format_start_cycles;
  std::optional<std::uint32_t> format_end_cycles;
  std::optional<std::uint32_t> pointer_cycles;
  std::uint32_t horizon_cycles = 0;
  std::optional<std::uint32_t> pointer_address;  // byte address

  friend bool operator==(const ReceiveRowTiming&, const ReceiveRowTiming&) = default;
};

std::ostream& operator<<(std::ostream& out, const SenderRowTiming& timing);
std::ostream& operator<<(std::ostream& out, const ScheduledSenderTiming& timing);
std::ostream& operator<<(std::ostream& out, const ScheduledSenderRow& row);
std::ostream& operator<<(std::ostream& out, const ReceiveRowTiming& timing);

// Reads a receiver row at `schedule_offset`. Fails with "receive row entry", "receive row
// return", "truncated SENDPICP payload", "receive event horizon overflow" (scan, in row order),
// then the first fold error in row order ("multiple receive sources", "... teardowns",
// "... pointers", "paired receive format value", "multiple paired format starts/ends"), then
// "incomplete ordinary receive mux" or "incomplete paired receive format".
[[nodiscard]] std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(
    const Row& row, std::uint32_t schedule_offset);

// `base` with every cycle moved `offset` later; "receive offset overflow" when one leaves 32 bits.
[[nodiscard]] std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing_from_base(
    const ReceiveRowTiming& base, std::uint32_t offset);

// Reads a sender row at `schedule_offset`. Fails with "sender row entry", "sender row return",
// "sender event horizon overflow", "sender payload route" (a send word whose send control has no
// route direction) or "sender payload" (no payload send).
[[nodiscard]] std::expected<SenderRowTiming, ExchangeError> sender_row_timing(
    const Row& row, std::uint32_t schedule_offset);

// `base` (a sender row read at offset 0) moved `offset` later: equals sender_row_timing of the
// row at `offset`, "sender event horizon overflow" when the horizon leaves 32 bits.
[[nodiscard]] std::expected<SenderRowTiming, ExchangeError> sender_row_timing_from_base(
    const SenderRowTiming& base, std::uint32_t offset);

// sender_row_timing under the phase builder's names; errors pass through.
[[nodiscard]] std::expected<ScheduledSenderTiming, ExchangeError> scheduled_sender_timing(
    const Row& row, std::uint32_t schedule_offset);

}  // namespace ondrix_exchange
