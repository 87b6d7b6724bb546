// Exchange instruction words: layouts, encoders, class predicates and the instruction advance.
//
// This header is the single definition of every exchange word the library produces or reads.
// The instruction advance is the number of cycles by which a word moves its tile's timeline.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "ondrix/exchange/error.hpp"

namespace ondrix_exchange {

// A row is the program of one tile for one transfer: exactly nine words, padded with zeros.
inline constexpr std::size_t ROW_WORDS = 9;
using Row = std::array<std::uint32_t, ROW_WORDS>;

inline constexpr std::uint32_t OPCODE_MASK = 0xfc000000;
inline constexpr std::uint32_t DELAY_PIC_OPCODE = 0x60000000;
inline constexpr std::uint32_t DELAY_XPIC_OPCODE = 0x64000000;
inline constexpr std::uint32_t DELAY_MASK = 0xfff80000;
inline constexpr std::uint32_t DELAY_OPCODE = 0x40a00000;
inline constexpr std::uint32_t LONG_OPCODE_MASK = 0xf8000000;
inline constexpr std::uint32_t SEND_OPCODE = 0x78000000;
inline constexpr std::uint32_t SEND_FORM_MASK = 0xf8100000;
inline constexpr std::uint32_t SEND_OFF_OPCODE = 0x70000000;
inline constexpr std::uint32_t SEND_CONTROL_OPCODE = 0x70100000;
inline constexpr std::uint32_t PAIR_OPCODE_MASK = 0xf0000000;
inline constexpr std::uint32_t SYNC_OPCODE = 0x41800000;
inline constexpr std::uint32_t ENTRY_SYNC_INSTRUCTION = 0x41800003;
inline constexpr std::uint32_t SYNC_ALL_INSTRUCTION = 0x41800007;
inline constexpr std::uint32_t SYNC_HOST_INSTRUCTION = 0x4180000f;
inline constexpr std::uint32_t RETURN_INSTRUCTION = 0x43a00000;
// The neutral incoming-mux value: the tile listens to no sender.
inline constexpr std::uint32_t TILE_MUX_EXCHANGE = 1600;

// One field of an instruction word: `width` bits starting at bit `shift`. Encoders place
// operands through `place`, which masks them, so an operand never spills into its neighbour;
// predicates and decoders read through `read`.
struct WordField {
  std::uint32_t shift;
  std::uint32_t width;

  [[nodiscard]] constexpr std::uint32_t maximum() const { return (1u << width) - 1u; }
  [[nodiscard]] constexpr std::uint32_t mask() const { return maximum() << shift; }
  [[nodiscard]] constexpr std::uint32_t place(std::uint32_t value) const {
    return (value & maximum()) << shift;
  }
  [[nodiscard]] constexpr std::uint32_t read(std::uint32_t word) const {
    return (word >> shift) & maximum();
  }
  [[nodiscard]] constexpr std::uint32_t replace(std::uint32_t word, std::uint32_t value) const {
    return (word & ~mask()) | place(value);
  }
};

// Field layouts of the exchange words; the encoders below draw each word.
namespace field {
inline constexpr WordField DELAY_CYCLES{0, 19};
inline constexpr WordField PIC_ADVANCE{19, 7};  // advance - 1
inline constexpr WordField PIC_SELECTOR{18, 1};
inline constexpr WordField PIC_VALUE{0, 18};
inline constexpr WordField PIC_CONTROL{0, 19};    // selector and value
inline constexpr WordField XPIC_ADVANCE{14, 12};  // advance - 1
inline constexpr WordField XPIC_SELECTOR{13, 1};
inline constexpr WordField XPIC_MUX{0, 13};
inline constexpr WordField XPIC_CONTROL{0, 14};  // selector and mux
inline constexpr WordField SEND_COUNT{21, 6};    // words - 1; send-off: its low six bits
inline constexpr WordField SEND_BASE{3, 18};
inline constexpr WordField SEND_CONTROL{0, 3};
// The send control's route directions; its bit 2 marks a 64-bit send. Without a direction a
// send puts nothing on the fabric.
inline constexpr WordField SEND_ROUTE{0, 2};
inline constexpr WordField SEND_OFF_COUNT_HIGH{14, 6};
inline constexpr WordField SEND_OFF_OFFSET{3, 11};
}  // namespace field

// A physical tile a receiver can select as its source: its number fits the XPIC mux field and
// is not the neutral mux value, which a receiver reads as its teardown.
[[nodiscard]] constexpr bool is_selectable_source_tile(std::uint32_t physical) {
  return physical <= field::XPIC_MUX.maximum() && physical != TILE_MUX_EXCHANGE;
}

// Field layouts of the two instructions that carry receive controls inside a send.
//
//   SENDPIC:         [31..27 01110 | 26..21 count-1 | 20 form 1 | 19..18 selector | 17..0 operand]
//                    selector: XPIC 0 + paired flag, PIC 2 + format flag; operand: XPIC mux
//                    (bits 17..13 zero) or PIC value
//   SENDPICP first:  [31..28 1111 | 27 PIC selector | 26..21 count-1 | 20..3 source word |
//                     2..0 send control]
//   SENDPICP second: [31 XPIC paired | 30..18 XPIC mux | 17..0 PIC value]   (data, no advance)
namespace send_control_field {
inline constexpr WordField SENDPIC_SELECTOR{18, 2};
inline constexpr WordField SENDPIC_OPERAND{0, 18};
inline constexpr std::uint32_t SENDPIC_PIC_SELECTOR_BASE = 2;  // selector of a PIC control
inline constexpr WordField PAIR_PIC_SELECTOR{27, 1};
inline constexpr WordField PAIR_COUNT = field::SEND_COUNT;
inline constexpr WordField PAIR_SOURCE = field::SEND_BASE;
inline constexpr WordField PAIR_SEND_CONTROL = field::SEND_CONTROL;
inline constexpr WordField PAYLOAD_XPIC{18, 14};  // the 14-bit XPIC control value
inline constexpr WordField PAYLOAD_XPIC_PAIRED{31, 1};
inline constexpr WordField PAYLOAD_XPIC_MUX{18, 13};
inline constexpr WordField PAYLOAD_PIC{0, 18};
static_assert((PAIR_PIC_SELECTOR.mask() & (PAIR_COUNT.mask() | PAIR_SOURCE.mask() |
                                           PAIR_SEND_CONTROL.mask() | PAIR_OPCODE_MASK)) == 0);
static_assert((PAYLOAD_XPIC.mask() & PAYLOAD_PIC.mask()) == 0);
static_assert((SENDPIC_SELECTOR.mask() & (SENDPIC_OPERAND.mask() | SEND_FORM_MASK)) == 0);
}  // namespace send_control_field

// Plain delay: [31..19 fixed 0x40a00000 | 18..0 cycles]; advance cycles + 1.
[[nodiscard]] std::uint32_t encode_exchange_delay(std::uint32_t cycles);
[[nodiscard]] std::uint32_t delay(std::uint32_t cycles);

// PIC delay: [31..26 opcode | 25..19 a = advance-1 | 18 b selector | 17..0 c value].
// b = 0 sets the incoming pointer (word address), b = 1 the paired-receive format.
[[nodiscard]] std::uint32_t encode_exchange_delay_pic(std::uint32_t a, std::uint32_t b,
                                                      std::uint32_t c);
[[nodiscard]] std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c);

// XPIC delay: [31..26 opcode | 25..14 a = advance-1 | 13 b paired | 12..0 c mux].
[[nodiscard]] std::uint32_t encode_exchange_delay_xpic(std::uint32_t a, std::uint32_t b,
                                                       std::uint32_t c);
[[nodiscard]] std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c);

// Send: [31..27 opcode | 26..21 count-1 | 20..3 base word | 2..0 send control].
// Fails with "send instruction operand" when an operand does not fit its field.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one,
                                                                      std::uint32_t direction,
                                                                      std::uint32_t base_word);

// Send-off: [31..27 opcode | 26..21 count-1 low | 20 form 0 | 19..14 count-1 high |
//            13..3 offset | 2..0 send control]; operands are masked, never fails.
[[nodiscard]] std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                     std::uint32_t base_word);

// The send word with its count replaced by `words` (1..=64); "initial send size" otherwise.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> resize_send(std::uint32_t instruction,
                                                                      std::uint32_t words);

[[nodiscard]] bool is_send_off(std::uint32_t instruction);
[[nodiscard]] bool is_send_control(std::uint32_t instruction);       // SENDPIC
[[nodiscard]] bool is_send_control_pair(std::uint32_t instruction);  // first word of SENDPICP
[[nodiscard]] bool is_payload_send(std::uint32_t instruction);       // send or send-off
[[nodiscard]] bool is_neutral_mux_teardown(std::uint32_t instruction);

[[nodiscard]] std::uint32_t instruction_advance(std::uint32_t instruction);
// 128 for a PIC delay, 4096 for an XPIC delay, empty for every other word.
[[nodiscard]] std::optional<std::uint32_t> maximum_timed_instruction_advance(
    std::uint32_t instruction);
// Rewrites the advance field of a delay word; on failure the word is unchanged.
[[nodiscard]] std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                                         std::uint32_t advance);

// Forwarders to ondrix_target::topology, the forms the planners call.
[[nodiscard]] std::uint32_t direction(std::uint32_t source, std::uint32_t destination);
[[nodiscard]] std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);
[[nodiscard]] std::int32_t paired_time_to_mux(std::uint32_t source, std::uint32_t destination);

}  // namespace ondrix_exchange
