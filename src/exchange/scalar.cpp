/*
 * Builds single scalar instruction words by joining an opcode constant with operands placed in bit
 * fields. The encode_ functions check their operands first and return a schedule error for one
 * that does not fit. The three plain functions at the end skip those checks and return the word
 * directly, so their callers must pass values in range. The functions share no mutable state and
 * can be called in any order.
 */
#include "ondrix/exchange/scalar.hpp"

#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {
namespace {

// Scalar words share one register layout; the opcode fills the bits the operands leave:
//   [31..24 opcode | 23..20 register A | 19..16 register B | 15..12 delta/form | 11..0 imm]
// setzi takes bits 19..0 as one immediate, call and brz take 18..0 as the target word, add 15..0.
constexpr WordField REGISTER_A{20, 4};
constexpr WordField REGISTER_B{16, 4};
constexpr WordField DELTA_REGISTER{12, 4};
constexpr WordField IMMEDIATE_12{0, 12};
// Covers the bits of DELTA_REGISTER and IMMEDIATE_12, so a word that uses it can hold neither of
// them.
constexpr WordField IMMEDIATE_16{0, 16};
// Runs through the REGISTER_B bits, which leaves room for just one register beside it.
constexpr WordField IMMEDIATE_20{0, 20};
constexpr WordField TARGET_WORD{0, 19};  // code word address, byte address / 4
constexpr WordField SPECIAL_NUMBER{0, 8};

constexpr std::uint32_t SETZI_OPCODE = 0x19000000;
// Differs from BRANCH_OPCODE only in bit 15. The special number fills bits 7..0 and so cannot
// disturb that bit.
constexpr std::uint32_t PUT_SPECIAL_OPCODE = 0x43008000;
constexpr std::uint32_t BRANCH_OPCODE = 0x43000000;
constexpr std::uint32_t CALL_OPCODE = 0x18000000;
constexpr std::uint32_t BRZ_OPCODE = 0x13000000;
constexpr std::uint32_t LD32_OPCODE = 0x01000000;
constexpr std::uint32_t ST32_OPCODE = 0x4f000000;
constexpr std::uint32_t ADD_OPCODE = 0x22000000;
constexpr std::uint32_t AND_OPCODE = 0x42000000;
// Shares its top byte with AND_OPCODE. The value 0xa in bits 15..12 tells the two apart, so those
// bits are not free for a delta register here.
constexpr std::uint32_t SHL_OPCODE = 0x4200a000;

// The register the raw put-special form reads from.
constexpr std::uint32_t PUT_SPECIAL_SOURCE_M8 = 8;

constexpr std::uint32_t MAXIMUM_REGISTER = 15;
// Exclusive limit in bytes. The last valid address, 0x1ffffc, is word 0x7ffff, the largest value
// nineteen bits can hold.
constexpr std::uint32_t CODE_ADDRESS_LIMIT = 0x200000;
constexpr std::uint32_t CODE_ALIGNMENT = 4;
// The add immediate is signed and sixteen bits wide, unlike the unsigned immediates of the other
// words.
constexpr std::int32_t MINIMUM_ADD_IMMEDIATE = -32768;
constexpr std::int32_t MAXIMUM_ADD_IMMEDIATE = 32767;

// The fields are joined with OR, so an overlap between two used in the same word would silently
// mix operands. These checks stop the build instead.
static_assert(REGISTER_A.mask() == 0x00f00000 && REGISTER_B.mask() == 0x000f0000);
static_assert((REGISTER_A.mask() & (REGISTER_B.mask() | IMMEDIATE_20.mask())) == 0);
static_assert((REGISTER_B.mask() & (DELTA_REGISTER.mask() | IMMEDIATE_16.mask())) == 0);
static_assert((DELTA_REGISTER.mask() & IMMEDIATE_12.mask()) == 0);
// Ties the address limit to the field width, so changing one without the other fails to compile.
static_assert(((CODE_ADDRESS_LIMIT - 1u) / CODE_ALIGNMENT) == TARGET_WORD.maximum());

constexpr bool is_register(std::uint8_t reg) {
  return reg <= MAXIMUM_REGISTER;
}

constexpr bool is_code_address(std::uint32_t target_address) {
  return target_address % CODE_ALIGNMENT == 0 && target_address < CODE_ADDRESS_LIMIT;
}

// Expects operands that passed is_register and is_code_address. The division drops the low two
// bits, so 0x1000 and 0x1002 would both give word 0x400.
constexpr std::uint32_t code_target(std::uint32_t opcode, std::uint8_t reg,
                                    std::uint32_t target_address) {
  return opcode | REGISTER_A.place(reg) | TARGET_WORD.place(target_address / CODE_ALIGNMENT);
}

}  // namespace

std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg,
                                                           std::uint32_t immediate) {
  // Twenty bits are available, so the largest immediate is 0xfffff.
  if (!is_register(reg) || immediate > IMMEDIATE_20.maximum()) {
    return schedule_error("setzi operand");
  }
  return SETZI_OPCODE | REGISTER_A.place(reg) | IMMEDIATE_20.place(immediate);
}

// The special number needs no check, because a std::uint8_t always fits the eight-bit field.
std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special,
                                                                 std::uint8_t reg) {
  if (!is_register(reg))
    return schedule_error("put source register");
  return PUT_SPECIAL_OPCODE | REGISTER_A.place(reg) | SPECIAL_NUMBER.place(special);
}

std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg) {
  if (!is_register(reg))
    return schedule_error("branch register");
  return BRANCH_OPCODE | REGISTER_A.place(reg);
}

// The target is a byte address and must be a multiple of 4 below CODE_ADDRESS_LIMIT. The return
// register takes the register A field.
std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(std::uint8_t return_register,
                                                                    std::uint32_t target_address) {
  if (!is_register(return_register) || !is_code_address(target_address)) {
    return schedule_error("call operand");
  }
  return code_target(CALL_OPCODE, return_register, target_address);
}

std::expected<std::uint32_t, ExchangeError> encode_brz_m_immediate(std::uint8_t reg,
                                                                   std::uint32_t target_address) {
  if (!is_register(reg) || !is_code_address(target_address)) {
    return schedule_error("brz operand");
  }
  return code_target(BRZ_OPCODE, reg, target_address);
}

// The base goes into register A and the destination into register B, the reverse of the argument
// order. The offset is limited to 4095, although its type could hold more.
std::expected<std::uint32_t, ExchangeError> encode_ld32_m_immediate(std::uint8_t destination,
                                                                    std::uint8_t base,
                                                                    std::uint8_t delta,
                                                                    std::uint16_t word_offset) {
  if (!is_register(destination) || !is_register(base) || !is_register(delta) ||
      word_offset > IMMEDIATE_12.maximum()) {
    return schedule_error("ld32 operand");
  }
  return LD32_OPCODE | REGISTER_A.place(base) | REGISTER_B.place(destination) |
         DELTA_REGISTER.place(delta) | IMMEDIATE_12.place(word_offset);
}

// Same field layout as ld32, with the stored register in the place of the destination.
std::expected<std::uint32_t, ExchangeError> encode_st32_m_immediate(std::uint8_t source,
                                                                    std::uint8_t base,
                                                                    std::uint8_t delta,
                                                                    std::uint16_t word_offset) {
  if (!is_register(source) || !is_register(base) || !is_register(delta) ||
      word_offset > IMMEDIATE_12.maximum()) {
    return schedule_error("st32 operand");
  }
  return ST32_OPCODE | REGISTER_A.place(base) | REGISTER_B.place(source) |
         DELTA_REGISTER.place(delta) | IMMEDIATE_12.place(word_offset);
}

// The source takes register A and the destination register B. A negative immediate is first
// widened to 32 bits: -4 becomes 0xfffffffc, of which the field holds 0xfffc.
std::expected<std::uint32_t, ExchangeError> encode_add_m_immediate(std::uint8_t destination,
                                                                   std::uint8_t source,
                                                                   std::int32_t immediate) {
  // The immediate is checked first, so it is reported even when a register is also wrong.
  if (immediate < MINIMUM_ADD_IMMEDIATE || immediate > MAXIMUM_ADD_IMMEDIATE) {
    return schedule_error("add immediate operand");
  }
  if (!is_register(destination) || !is_register(source)) {
    return schedule_error("add register operand");
  }
  // Two's-complement form of the immediate in the low sixteen bits.
  return ADD_OPCODE | REGISTER_A.place(source) | REGISTER_B.place(destination) |
         IMMEDIATE_16.place(static_cast<std::uint32_t>(immediate));
}

std::expected<std::uint32_t, ExchangeError> encode_and_m_immediate(std::uint8_t destination,
                                                                   std::uint8_t source,
                                                                   std::uint16_t immediate) {
  // The immediate's type allows 65535 but the field ends at 4095. Larger values would reach into
  // the form bits above it.
  if (!is_register(destination) || !is_register(source) || immediate > IMMEDIATE_12.maximum()) {
    return schedule_error("and operand");
  }
  return AND_OPCODE | REGISTER_A.place(source) | REGISTER_B.place(destination) |
         IMMEDIATE_12.place(immediate);
}

std::expected<std::uint32_t, ExchangeError> encode_shl_m_immediate(std::uint8_t destination,
                                                                   std::uint8_t source,
                                                                   std::uint16_t immediate) {
  // The immediate is held to the field width alone; no smaller limit for the shift amount is
  // applied.
  if (!is_register(destination) || !is_register(source) || immediate > IMMEDIATE_12.maximum()) {
    return schedule_error("shift-left operand");
  }
  return SHL_OPCODE | REGISTER_A.place(source) | REGISTER_B.place(destination) |
         IMMEDIATE_12.place(immediate);
}

// Gives the same word as encode_setzi_m for valid operands, but does not report a register above
// 15 or an immediate above 0xfffff.
std::uint32_t setzi_m(std::uint32_t reg, std::uint32_t immediate) {
  return SETZI_OPCODE | REGISTER_A.place(reg) | IMMEDIATE_20.place(immediate);
}

std::uint32_t br_m(std::uint32_t reg) {
  return BRANCH_OPCODE | REGISTER_A.place(reg);
}

// Here `reg` is the number of the special register to write, not the source, which is fixed at
// register 8. It must stay within 255 to fit its field.
std::uint32_t put_special_from_m8(std::uint32_t reg) {
  return PUT_SPECIAL_OPCODE | REGISTER_A.place(PUT_SPECIAL_SOURCE_M8) | SPECIAL_NUMBER.place(reg);
}

}  // namespace ondrix_exchange
