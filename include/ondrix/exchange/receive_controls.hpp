// Receive-control emission: plain delays, timed receive controls and the SENDPIC/SENDPICP encoders
// (their word layouts are in words.hpp, where the decoder reads them too).
//
// Every append_ operation works on an emission cursor owned by the caller: `words`, the growing
// program, and `event_cycles`, the phase cycle at which the next appended word is issued. Each
// appended word moves `event_cycles` by its instruction advance. On error the cursor may hold
// part of the output; the caller discards it.
//
//   std::vector<std::uint32_t> words;
//   std::uint32_t event_cycles = 0;
//   auto ok = append_receive_events(words, event_cycles, window.events, window.horizon,
//                                   PairAlignment::EvenWordIndex);   // ends at the horizon
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {

// The most cycles one plain delay word covers (19-bit field holding cycles - 1).
inline constexpr std::uint32_t MAXIMUM_PLAIN_DELAY_CYCLES = 0x80000;

// The two words of a SENDPICP instruction: `instruction` first, then `payload` (data, no advance).
struct SendControlPair {
  std::uint32_t instruction = 0;
  std::uint32_t payload = 0;

  friend bool operator==(const SendControlPair&, const SendControlPair&) = default;
};
std::ostream& operator<<(std::ostream& out, const SendControlPair& pair);

// Parity of the word count left in `words`: Even places the next word at an even word index.
enum class WordParity : std::uint8_t { Even = 0, Odd = 1 };

// Whether a SENDPICP pair emitted for simultaneous controls must start at an even word index
// (tile programs) or may start anywhere (rows).
enum class PairAlignment : std::uint8_t { Unaligned, EvenWordIndex };

// SENDPIC word carrying `event`'s control for count_minus_one + 1 cycles; "SENDPIC count" when
// count_minus_one > 63.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_send_control(
    std::uint32_t count_minus_one, const ReceiveEvent& event);

// SENDPICP pair carrying the one PIC and one XPIC control of `events` (exactly two, on one
// cycle). Errors in order: "SENDPICP operand", "SENDPICP PIC control", "SENDPICP XPIC control",
// "SENDPICP event time".
[[nodiscard]] std::expected<SendControlPair, ExchangeError> encode_send_control_pair(
    std::uint32_t count_minus_one, std::uint32_t source_word_address, std::uint32_t send_control,
    std::span<const ReceiveEvent> events);

// Moves the cursor to `target_cycles` with plain delays; "plan delay order" when it lies behind.
[[nodiscard]] std::expected<void, ExchangeError> append_plain_delay(
    std::vector<std::uint32_t>& words, std::uint32_t& event_cycles, std::uint32_t target_cycles);

// As append_plain_delay, but leaves words.size() with `parity`; "SENDPICP instruction
// alignment" when the distance has too few cycles for the words needed (or is 0 and the
// parity is wrong).
[[nodiscard]] std::expected<void, ExchangeError> append_plain_delay_aligned(
    std::vector<std::uint32_t>& words, std::uint32_t& event_cycles, std::uint32_t target_cycles,
    WordParity parity);

// Emits `events` (sorted by cycles and accepted by validate_receive_events) so that each control
// takes effect on its cycle: a simultaneous PIC/XPIC pair as a SENDPICP pair issued one cycle
// before, a single control as its timed delay word. Ends with the cursor at `horizon_cycles`.
[[nodiscard]] std::expected<void, ExchangeError> append_receive_events(
    std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
    std::span<const ReceiveEvent> events, std::uint32_t horizon_cycles, PairAlignment alignment);

}  // namespace ondrix_exchange
