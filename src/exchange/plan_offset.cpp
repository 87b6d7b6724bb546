/*
 * Edits and measures finished instruction rows without planning them again: it can delay a row's
 * start, write the sender's or receiver's buffer address, blank the addresses, and add up the
 * cycles. Except for offset_plan, the functions that walk a row step over the second word of each
 * SENDPICP pair, because that word is data and could look like an instruction. Functions that
 * change a row in place finish their checks before they write, so on an error the row is as it
 * was.
 */
#include "ondrix/exchange/plan_offset.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace ondrix_exchange {
namespace {

// SENDPICP first word: [31..28 1111 | 27 PIC selector | 26..21 count-1 | 20..3 address |
// 2..0 send control]; second word: [31..18 XPIC control | 17..0 PIC value].
constexpr WordField PAIR_PIC_SELECTOR{27, 1};
// SENDPIC: [.. | 19 stream (1 = PIC) | 18 selector | 17..0 value]; 0b10 is a pointer control.
constexpr WordField SEND_CONTROL_STREAM_AND_SELECTOR{18, 2};
constexpr std::uint32_t SEND_CONTROL_PIC_POINTER = 0b10;
// Send control bit 2 marks a 64-bit send, whose address counts 8-byte units.
constexpr std::uint32_t PAIRED_SEND_BIT = 0x4;
constexpr unsigned WORD_ADDRESS_SHIFT = 2;
constexpr unsigned PAIRED_WORD_ADDRESS_SHIFT = 3;
// Receive pointers hold 18-bit word addresses: bytes up to 0xfffff.
constexpr std::uint32_t LARGEST_RECEIVE_BYTE_ADDRESS = 0xfffff;

constexpr bool is_send_word(std::uint32_t word) {
  return (word & LONG_OPCODE_MASK) == SEND_OPCODE;
}
constexpr bool is_pointer_pic_delay(std::uint32_t word) {
  return (word & OPCODE_MASK) == DELAY_PIC_OPCODE && field::PIC_SELECTOR.read(word) == 0;
}
bool is_sending_pair(std::uint32_t word) {
  return is_send_control_pair(word) && field::SEND_CONTROL.read(word) != 0;
}
constexpr bool pair_sets_pointer(std::uint32_t first_word) {
  return PAIR_PIC_SELECTOR.read(first_word) == 0;
}

// Clears the address fields of one word that is not part of a SENDPICP pair.
std::uint32_t without_address(std::uint32_t word) {
  if (is_send_word(word))
    return word & ~field::SEND_BASE.mask();
  // The value 0b11 in these two bits selects the other PIC control, whose value is not an address
  // and has to survive.
  if (is_send_control(word) &&
      SEND_CONTROL_STREAM_AND_SELECTOR.read(word) == SEND_CONTROL_PIC_POINTER)
    return word & ~field::PIC_VALUE.mask();
  if (is_pointer_pic_delay(word))
    return word & ~field::PIC_VALUE.mask();
  return word;
}

}  // namespace

// Holds the row back with delay words placed right after the entry sync, which stays in word 0.
// Zero cycles succeed without looking at the row.
std::expected<void, ExchangeError> offset_plan(Row& row, std::uint32_t cycles) {
  if (cycles == 0)
    return {};
  if (row[0] != ENTRY_SYNC_INSTRUCTION)
    return schedule_error("plan offset entry");
  const auto return_word = std::find(row.begin(), row.end(), RETURN_INSTRUCTION);
  if (return_word == row.end())
    return schedule_error("plan offset return");
  const auto end = static_cast<std::size_t>(return_word - row.begin());
  const std::size_t available = ROW_WORDS - (end + 1);
  // Rounds up without adding first, so a large cycle count cannot overflow: two full chunks and 5
  // cycles need three delay words.
  const std::size_t delay_count =
      cycles / MAX_DELAY_CHUNK_CYCLES + (cycles % MAX_DELAY_CHUNK_CYCLES != 0 ? 1 : 0);
  if (available < delay_count) {
    const std::uint64_t maximum = std::uint64_t{available} * MAX_DELAY_CHUNK_CYCLES;
    return fail(ExchangeError::plan_offset_range(
        cycles, static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(maximum, std::numeric_limits<std::uint32_t>::max()))));
  }

  Row shifted = row;
  // The return moves with the body: with it at word 4 and two delays, words 1 to 4 go to 3 to 6.
  // Whatever stood behind the return may be overwritten.
  std::copy(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end + 1),
            shifted.begin() + static_cast<std::ptrdiff_t>(1 + delay_count));
  std::uint32_t remaining = cycles;
  for (std::size_t index = 1; index <= delay_count; ++index) {
    const std::uint32_t chunk = std::min(remaining, MAX_DELAY_CHUNK_CYCLES);
    // The operand is one less than the cycles waited; chunk is at least 1 here, so it cannot wrap.
    shifted[index] = delay(chunk - 1);
    remaining -= chunk;
  }
  row = shifted;
  return {};
}

// Only the first plain send word is patched; a row without one fails with the address error.
std::expected<void, ExchangeError> patch_sender_address(Row& row, std::uint32_t byte_address) {
  for (std::size_t index = 0; index < row.size(); ++index) {
    if (is_send_word(row[index]))
      return patch_sender_instruction(row[index], byte_address);
    // The second word of a SENDPICP pair is control data, never an instruction.
    if (is_send_control_pair(row[index]))
      ++index;
  }
  return fail(ExchangeError::address(byte_address));
}

std::expected<void, ExchangeError> patch_sender_instruction(std::uint32_t& instruction,
                                                            std::uint32_t byte_address) {
  if (!is_send_word(instruction) && !is_sending_pair(instruction))
    return fail(ExchangeError::address(byte_address));
  // Byte address 0x1008 becomes 0x402 in a word send and 0x201 in a 64-bit send; 0x100c fits the
  // former as 0x403 but is refused for the latter.
  const unsigned shift =
      (instruction & PAIRED_SEND_BIT) != 0 ? PAIRED_WORD_ADDRESS_SHIFT : WORD_ADDRESS_SHIFT;
  const std::uint32_t unit_mask = (std::uint32_t{1} << shift) - 1;
  const std::uint32_t word_address = byte_address >> shift;
  if ((byte_address & unit_mask) != 0 || word_address > field::SEND_BASE.maximum())
    return fail(ExchangeError::address(byte_address));
  instruction = field::SEND_BASE.replace(instruction, word_address);
  return {};
}

std::expected<void, ExchangeError> patch_receiver_address(Row& row, std::uint32_t byte_address) {
  constexpr std::uint32_t WORD_ALIGNMENT_MASK = (std::uint32_t{1} << WORD_ADDRESS_SHIFT) - 1;
  // The largest address that passes is 0xffffc, which gives word address 0x3ffff, all 18 bits set.
  if ((byte_address & WORD_ALIGNMENT_MASK) != 0 || byte_address > LARGEST_RECEIVE_BYTE_ADDRESS)
    return fail(ExchangeError::address(byte_address));
  const std::uint32_t word_address = byte_address >> WORD_ADDRESS_SHIFT;
  // Stops at the first pointer control, whether it is a delay word or the second word of a pair;
  // later pointers keep their values.
  for (std::size_t index = 0; index < row.size(); ++index) {
    const std::uint32_t word = row[index];
    if (is_send_control_pair(word)) {
      if (pair_sets_pointer(word)) {
        if (index + 1 == row.size())
          return schedule_error("truncated SENDPICP payload");
        row[index + 1] = field::PIC_VALUE.replace(row[index + 1], word_address);
        return {};
      }
      ++index;  // a format control pair: step over its second word
      continue;
    }
    if (is_pointer_pic_delay(word)) {
      row[index] = field::PIC_VALUE.replace(word, word_address);
      return {};
    }
  }
  return fail(ExchangeError::address(byte_address));
}

// Works on a copy, in which rows that differ only in their addresses come out equal.
std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> row) {
  std::vector<std::uint32_t> words(row.begin(), row.end());
  std::size_t cursor = 0;
  while (cursor < words.size()) {
    const std::uint32_t word = words[cursor];
    if (!is_send_control_pair(word)) {
      words[cursor] = without_address(word);
      ++cursor;
      continue;
    }
    // A pair can hold two addresses, the send base in its first word and the pointer in its
    // second, so both tests run. The XPIC control above the pointer is kept.
    if (is_sending_pair(word))
      words[cursor] = word & ~field::SEND_BASE.mask();
    if (pair_sets_pointer(word) && cursor + 1 < words.size())
      words[cursor + 1] &= ~field::PIC_VALUE.mask();
    cursor += 2;
  }
  return words;
}

// Adds up the advance over the whole span; the walk does not stop at a return. A pair is counted
// through its first word alone.
std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> row) {
  std::uint64_t total = 0;
  for (std::size_t index = 0; index < row.size(); ++index) {
    total += instruction_advance(row[index]);
    if (total > std::numeric_limits<std::uint32_t>::max())
      return schedule_error("plan event horizon overflow");
    if (is_send_control_pair(row[index]))
      ++index;
  }
  return static_cast<std::uint32_t>(total);
}

}  // namespace ondrix_exchange
