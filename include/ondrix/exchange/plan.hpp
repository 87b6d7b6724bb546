// Plan: the sender and receiver rows of one point-to-point transfer, and the count rule
// shared by every planner.
//
// `Topology::point_to_point` builds a plan with placeholder addresses (send address 0,
// receive pointer 0); plan_offset.hpp patches real addresses in. The receiver row starts with
// a patch index, not an instruction: `finalize_point_receiver` writes the source tile into the
// word it names and returns the executable program.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {

// Word counts of one transfer lie in 1..=MAX_TRANSFER_WORDS. At the upper bound the
// receiver's closing XPIC delay holds count - 53 = 4095, the largest value of its field.
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;

struct Plan {
  Row sender;
  // Word 0 is the patch index; the program follows from word 1.
  Row receiver;

  friend bool operator==(const Plan&, const Plan&) = default;
};

// Prints a row as a bracketed list of hex words, e.g. "[0x41800003, 0x43a00000, 0x0, ...]".
std::ostream& print_row(std::ostream& out, const Row& row);
// "Plan { sender: [...], receiver: [...] }" with the rows in hex.
std::ostream& operator<<(std::ostream& out, const Plan& plan);

// Count(count) unless 1 <= count <= MAX_TRANSFER_WORDS.
[[nodiscard]] std::expected<void, ExchangeError> validate_count(std::uint32_t count);

// The receiver row shifted left by one word (dropping the patch index, a zero appended), with
// the mux field (bits 12..0) of the word the patch index names set to `source_physical`.
// Fails with "point receiver patch index" when the index is 8 or more or the tile does not
// fit the 13-bit mux field.
[[nodiscard]] std::expected<Row, ExchangeError> finalize_point_receiver(
    const Row& row, std::uint16_t source_physical);

namespace detail {

// Shared by the point-to-point and multicast planners.
//
// The sender row: entry sync; a plain delay of `sender_delay` cycles when it is >= 0 (-1 sends
// at cycle 0); the send of the first min(count, 64) words and, beyond 64 words, a send-off for
// the rest, both with `send_control`; a trailing delay to cycle 6 when the block ends before it;
// the return; zeros.
[[nodiscard]] std::expected<Row, ExchangeError> build_sender_row(std::int32_t sender_delay,
                                                                 std::uint32_t count,
                                                                 std::uint32_t send_control);

// The three receiver words after the source selection: the teardown and the receive pointer
// (`pointer_word`) in the order the count gives, then the closing delay. Count in 1..=4148.
//
//   count 1..=51: xpic(count - 1, neutral) | pic(phase + 51 - count, ptr) | delay(count + 4)
//   count 52:     pic(phase + 50, ptr)     | xpic(0, neutral)             | delay(56)
//   count 53..:   pic(phase + 51, ptr)     | xpic(count - 53, neutral)    | delay(56)
[[nodiscard]] std::array<std::uint32_t, 3> build_receive_tail(std::uint32_t count,
                                                              std::uint32_t receiver_phase,
                                                              std::uint32_t pointer_word);

// Twice the receiver's row, (physical >> 6) * 2. Fails with "receiver phase" when the pointer
// delay (phase + 51 cycles) would not fit its 7-bit advance field, which only a physical number
// beyond the card's 11 bits can cause.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> receiver_phase(
    std::uint16_t receiver_physical);

}  // namespace detail

}  // namespace ondrix_exchange
