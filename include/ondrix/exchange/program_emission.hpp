// Scheduled program emission: one tile's senders and receive events become its instruction stream.
//
// Every outgoing message and every receive control lands on a single event timeline that starts at
// the phase entry (cycle 0). Controls between messages become timed delay words or SENDPICP pairs;
// controls inside a message are fused into it as SENDPIC words (one control) or SENDPICP pairs
// (a PIC and an XPIC control), so the tile keeps sending while it switches its incoming side.
// A SENDPICP pair always starts at an even word index. The program holds no entry sync word and
// ends with exactly one RETURN_INSTRUCTION, issued at the horizon.
//
//   Layout:  [controls + delays up to sender 0's start] [message 0, controls fused] ...
//            [controls + delays up to the horizon] [RETURN_INSTRUCTION]
//
//   auto program = build_scheduled_program(schedule.senders(), schedule.receive_events(),
//                                          schedule.event_cycles());
//
// "SENDPICP instruction alignment" is the one error a caller may treat as a refusal of the offset
// (the phase builder tries one cycle later); every other error is a failure.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/receive_controls.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {

// What a message re-emits from its sender row: the row's one send word and the number of payload
// words (one per cycle) that the send word and the send-off words carry together.
struct SenderPayload {
  std::uint32_t initial_instruction = 0;
  std::uint32_t payload_words = 0;

  friend bool operator==(const SenderPayload&, const SenderPayload&) = default;
};
std::ostream& operator<<(std::ostream& out, const SenderPayload& payload);

// The payload of a sender row. Fails with "sender payload" (no send word), "multiple initial
// sends" (a second send word), "sender payload overflow" (the sum leaves 32 bits) or "sender
// payload route" (a send word whose send control has no route direction).
[[nodiscard]] std::expected<SenderPayload, ExchangeError> sender_payload(const Row& row);

// Emits `count` payload words of a message as its send word (while `started` is clear, at most 64
// words) and send-off words (at most 4096 each), updating `remaining`, `sent` and `started`.
// With `final_word_parity`, one chunk is split in two when that is what leaves words.size() with
// the parity. Fails with "sender payload overflow" (count > remaining), "unencodable initial send
// control" (count 0 before the send word) or "SENDPICP instruction alignment".
[[nodiscard]] std::expected<void, ExchangeError> emit_sender_words(
    std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
    std::uint32_t initial_instruction, std::uint32_t direction, std::uint32_t& remaining,
    std::uint32_t& sent, bool& started, std::uint32_t count,
    std::optional<WordParity> final_word_parity);

// Emits one message from the cursor: a plain delay to the sender's start, then its payload with
// `controls` (sorted by cycles, validated, each in [start_cycles, end_cycles]) fused in; the
// message ends exactly at end_cycles ("sender payload horizon" otherwise).
[[nodiscard]] std::expected<void, ExchangeError> append_sender_message(
    std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
    const ScheduledSenderRow& sender, std::span<const ReceiveEvent> controls);
// The same, leaving in `read_cycles` the latest control cycle the emission had looked at when
// it returned (the message's end once it reached the payload after its last control): a
// failure comes out the same for any further controls that all lie after it.
[[nodiscard]] std::expected<void, ExchangeError> append_sender_message(
    std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
    const ScheduledSenderRow& sender, std::span<const ReceiveEvent> controls,
    std::uint32_t& read_cycles);

// The tile program for `senders` and `receive_events` (both in any order), lasting exactly
// `horizon_cycles`. Fails with "overlapping outgoing messages", the receive-event validation
// error, or any error of the emission steps.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> build_scheduled_program(
    std::span<const ScheduledSenderRow> senders, std::span<const ReceiveEvent> receive_events,
    std::uint32_t horizon_cycles);

}  // namespace ondrix_exchange
