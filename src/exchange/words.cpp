/*
 * Builds, recognises and edits the 32-bit instruction words of an exchange program. Encoders merge
 * an opcode with operands placed in bit fields, predicates mask a word and compare it with an
 * opcode, and the advance functions use those predicates to pick which field to read or rewrite.
 * Counts and advances are stored minus one throughout, so a stored 0 means 1. The compile-time
 * checks on the field layout are what let one field be changed without disturbing the opcode or
 * its neighbours. No state is kept between calls.
 */
#include "ondrix/exchange/words.hpp"

#include "ondrix/target/topology.hpp"

namespace ondrix_exchange {
namespace {

constexpr bool overlaps(WordField a, WordField b) {
  return (a.mask() & b.mask()) != 0;
}

// Each word class: its fixed opcode bits and its operand fields are pairwise disjoint.
static_assert(!overlaps(field::DELAY_CYCLES, WordField{19, 13}));
// An opcode bit outside the mask would make the comparison in is_plain_delay fail for every word.
static_assert((DELAY_OPCODE & ~DELAY_MASK) == 0);
// The opcode check uses PIC_CONTROL in place of the selector and value fields; this is enough
// because a later assertion proves it covers exactly those two.
static_assert(!overlaps(field::PIC_ADVANCE, field::PIC_SELECTOR) &&
              !overlaps(field::PIC_SELECTOR, field::PIC_VALUE) &&
              ((field::PIC_ADVANCE.mask() | field::PIC_CONTROL.mask()) & OPCODE_MASK) == 0);
static_assert(!overlaps(field::XPIC_ADVANCE, field::XPIC_SELECTOR) &&
              !overlaps(field::XPIC_SELECTOR, field::XPIC_MUX) &&
              ((field::XPIC_ADVANCE.mask() | field::XPIC_CONTROL.mask()) & OPCODE_MASK) == 0);
// Keeps the combined field equal to its two parts, so handling it as one unit touches neither more
// nor fewer bits than handling both.
static_assert(field::PIC_CONTROL.mask() == (field::PIC_SELECTOR.mask() | field::PIC_VALUE.mask()));
static_assert(field::XPIC_CONTROL.mask() == (field::XPIC_SELECTOR.mask() | field::XPIC_MUX.mask()));
static_assert(!overlaps(field::SEND_COUNT, field::SEND_BASE) &&
              !overlaps(field::SEND_BASE, field::SEND_CONTROL) &&
              ((field::SEND_COUNT.mask() | field::SEND_BASE.mask() | field::SEND_CONTROL.mask()) &
               LONG_OPCODE_MASK) == 0);
// Operands must stay clear of the form bits, otherwise a large count or offset could change what
// is_send_off and is_send_control answer.
static_assert(((field::SEND_COUNT.mask() | field::SEND_OFF_COUNT_HIGH.mask() |
                field::SEND_OFF_OFFSET.mask() | field::SEND_CONTROL.mask()) &
               SEND_FORM_MASK) == 0);
static_assert(!overlaps(field::SEND_OFF_COUNT_HIGH, field::SEND_OFF_OFFSET) &&
              !overlaps(field::SEND_OFF_OFFSET, field::SEND_CONTROL));

// Largest advances the timed delays can carry: the advance fields hold advance - 1.
constexpr std::uint32_t MAXIMUM_PIC_ADVANCE = field::PIC_ADVANCE.maximum() + 1u;
constexpr std::uint32_t MAXIMUM_XPIC_ADVANCE = field::XPIC_ADVANCE.maximum() + 1u;
// Bounds resize_send, which edits SEND_COUNT alone; the wider split count of a send-off word does
// not apply there.
constexpr std::uint32_t MAXIMUM_SEND_WORDS = field::SEND_COUNT.maximum() + 1u;

constexpr bool is_plain_delay(std::uint32_t word) {
  return (word & DELAY_MASK) == DELAY_OPCODE;
}
constexpr bool is_pic_delay(std::uint32_t word) {
  return (word & OPCODE_MASK) == DELAY_PIC_OPCODE;
}
constexpr bool is_xpic_delay(std::uint32_t word) {
  return (word & OPCODE_MASK) == DELAY_XPIC_OPCODE;
}
constexpr bool is_send(std::uint32_t word) {
  return (word & LONG_OPCODE_MASK) == SEND_OPCODE;
}

// The twelve-bit count - 1 of a send-off word, split over two fields.
constexpr std::uint32_t send_off_count_minus_one(std::uint32_t word) {
  // The high part is shifted past the low field's width before merging. With all twelve bits set
  // the result is 4095, which instruction_advance reports as 4096.
  return (field::SEND_OFF_COUNT_HIGH.read(word) << field::SEND_COUNT.width) |
         field::SEND_COUNT.read(word);
}

}  // namespace

// The operand is the stored value, one less than the advance: passing 9 gives a word whose
// instruction_advance is 10. No range check is made here, unlike in encode_send.
std::uint32_t encode_exchange_delay(std::uint32_t cycles) {
  return DELAY_OPCODE | field::DELAY_CYCLES.place(cycles);
}

std::uint32_t delay(std::uint32_t cycles) {
  return encode_exchange_delay(cycles);
}

std::uint32_t encode_exchange_delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return DELAY_PIC_OPCODE | field::PIC_ADVANCE.place(a) | field::PIC_SELECTOR.place(b) |
         field::PIC_VALUE.place(c);
}

std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return encode_exchange_delay_pic(a, b, c);
}

std::uint32_t encode_exchange_delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return DELAY_XPIC_OPCODE | field::XPIC_ADVANCE.place(a) | field::XPIC_SELECTOR.place(b) |
         field::XPIC_MUX.place(c);
}

std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return encode_exchange_delay_xpic(a, b, c);
}

std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one,
                                                        std::uint32_t direction,
                                                        std::uint32_t base_word) {
  // Checked before any field is placed, so an operand too large for its field yields an error
  // instead of a word.
  if (count_minus_one > field::SEND_COUNT.maximum() || direction > field::SEND_CONTROL.maximum() ||
      base_word > field::SEND_BASE.maximum()) {
    return schedule_error("send instruction operand");
  }
  return SEND_OPCODE | field::SEND_COUNT.place(count_minus_one) |
         field::SEND_BASE.place(base_word) | field::SEND_CONTROL.place(direction);
}

std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                       std::uint32_t base_word) {
  // The count is split at the width of SEND_COUNT: the bits above it go to SEND_OFF_COUNT_HIGH,
  // and send_off_count_minus_one joins them again.
  return SEND_OFF_OPCODE | field::SEND_COUNT.place(count_minus_one) |
         field::SEND_OFF_COUNT_HIGH.place(count_minus_one >> field::SEND_COUNT.width) |
         field::SEND_OFF_OFFSET.place(base_word) | field::SEND_CONTROL.place(direction);
}

// Returns the edited word and leaves the caller's copy alone, so the result must be stored. Base
// and direction are kept.
std::expected<std::uint32_t, ExchangeError> resize_send(std::uint32_t instruction,
                                                        std::uint32_t words) {
  // Zero has to be refused here because the stored value is words - 1, which would wrap.
  if (!is_send(instruction) || words == 0 || words > MAXIMUM_SEND_WORDS) {
    return schedule_error("initial send size");
  }
  return field::SEND_COUNT.replace(instruction, words - 1u);
}

bool is_send_off(std::uint32_t instruction) {
  return (instruction & SEND_FORM_MASK) == SEND_OFF_OPCODE;
}

bool is_send_control(std::uint32_t instruction) {
  return (instruction & SEND_FORM_MASK) == SEND_CONTROL_OPCODE;
}

// The mask doubles as the expected value, so every bit in it must be set. With a mask of 0b0110,
// 0b1110 would match and 0b1010 would not.
bool is_send_control_pair(std::uint32_t instruction) {
  return (instruction & PAIR_OPCODE_MASK) == PAIR_OPCODE_MASK;
}

bool is_payload_send(std::uint32_t instruction) {
  return is_send(instruction) || is_send_off(instruction);
}

// Only the mux field is compared; the advance and selector may hold anything.
bool is_neutral_mux_teardown(std::uint32_t instruction) {
  return is_xpic_delay(instruction) && field::XPIC_MUX.read(instruction) == TILE_MUX_EXCHANGE;
}

// Recognised words give at least 1, because each field holds the advance minus one. That leaves 0
// free to mean a word of no known class.
std::uint32_t instruction_advance(std::uint32_t instruction) {
  if (is_plain_delay(instruction))
    return field::DELAY_CYCLES.read(instruction) + 1u;
  if (is_pic_delay(instruction))
    return field::PIC_ADVANCE.read(instruction) + 1u;
  if (is_xpic_delay(instruction))
    return field::XPIC_ADVANCE.read(instruction) + 1u;
  if (is_send(instruction) || is_send_control_pair(instruction) || is_send_control(instruction)) {
    return field::SEND_COUNT.read(instruction) + 1u;
  }
  if (is_send_off(instruction))
    return send_off_count_minus_one(instruction) + 1u;
  return 0;
}

// Empty means the word is not one of the two timed delays. A plain delay also gives empty,
// although it has an advance that can be set.
std::optional<std::uint32_t> maximum_timed_instruction_advance(std::uint32_t instruction) {
  if (is_pic_delay(instruction))
    return MAXIMUM_PIC_ADVANCE;
  if (is_xpic_delay(instruction))
    return MAXIMUM_XPIC_ADVANCE;
  return std::nullopt;
}

// Inverse of instruction_advance for the three delay classes: setting 10 stores 9, which reads
// back as 10. The word is written only after its range check passes, so on any error it keeps its
// old value.
std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                           std::uint32_t advance) {
  // Must come before the subtraction, which would turn 0 into the largest 32-bit value.
  if (advance == 0)
    return schedule_error("zero event advance");
  const std::uint32_t field_value = advance - 1u;
  if (is_plain_delay(instruction)) {
    if (field_value > field::DELAY_CYCLES.maximum()) {
      return schedule_error("delay advance overflow");
    }
    instruction = field::DELAY_CYCLES.replace(instruction, field_value);
    return {};
  }
  if (is_pic_delay(instruction)) {
    if (field_value > field::PIC_ADVANCE.maximum()) {
      return schedule_error("PIC delay advance overflow");
    }
    instruction = field::PIC_ADVANCE.replace(instruction, field_value);
    return {};
  }
  if (is_xpic_delay(instruction)) {
    if (field_value > field::XPIC_ADVANCE.maximum()) {
      return schedule_error("XPIC delay advance overflow");
    }
    instruction = field::XPIC_ADVANCE.replace(instruction, field_value);
    return {};
  }
  // In a send the same field counts words, so changing it to fit a time would change how much is
  // sent. Both this and the fallthrough below refuse the word; they differ only in the reported
  // reason.
  if (is_payload_send(instruction) || is_send_control(instruction)) {
    return schedule_error("scheduled offset truncates a send");
  }
  return schedule_error("first scheduled event is not a delay");
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return ondrix_target::topology::direction(source, destination);
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  return ondrix_target::topology::time_to_mux(source, destination);
}

std::int32_t paired_time_to_mux(std::uint32_t source, std::uint32_t destination) {
  return ondrix_target::topology::paired_time_to_mux(source, destination);
}

}  // namespace ondrix_exchange
