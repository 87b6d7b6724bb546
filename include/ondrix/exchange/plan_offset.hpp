// Plan offsets and address patching: operations that adapt a planned row afterwards.
//
// `offset_plan` moves a row later by inserting plain delays after its entry sync; the patch
// operations write real byte addresses into a row's send and receive-pointer fields;
// `normalized_exchange_address_words` clears those fields so that rows compare without their
// addresses; `plan_event_cycles` sums the row's instruction advances. None of them knows the
// topology. Every in/out operation leaves its row or word unchanged when it fails.
//
//   Row sender = plan.sender;
//   if (auto done = patch_sender_address(sender, 0x52040); !done) return fail(done.error());
//   if (auto done = offset_plan(sender, 1000); !done) return fail(done.error());
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {

// The advance of the largest single plain delay (cycles field 0x7ffff).
inline constexpr std::uint32_t MAX_DELAY_CHUNK_CYCLES = 524288;

// Inserts ceil(cycles / MAX_DELAY_CHUNK_CYCLES) plain delays after the entry sync, full chunks
// first, using the free words after the return. Fails with "plan offset entry" (word 0 is not
// the entry sync, e.g. an unfinalized point-to-point receiver row), "plan offset return" (no
// return) or PlanOffsetRange { cycles, maximum } when the free words do not suffice. An offset
// of 0 always succeeds without change.
[[nodiscard]] std::expected<void, ExchangeError> offset_plan(Row& row, std::uint32_t cycles);

// Patches the first send word of the row (see `patch_sender_instruction`); Address(byte_address)
// when the row has no send word.
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_address(Row& row,
                                                                      std::uint32_t byte_address);

// Writes byte_address / 4 (or / 8 for a 64-bit send, send-control bit 2) into bits 20..3 of a
// send word or of a sending SENDPICP first word. Address(byte_address) for any other word, a
// misaligned address, or a word address beyond 18 bits.
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_instruction(
    std::uint32_t& instruction, std::uint32_t byte_address);

// Writes byte_address / 4 into the row's first receive pointer: a pointer PIC delay or the
// second word of a SENDPICP pair with PIC selector 0. Address(byte_address) when the address is
// misaligned, beyond 0xfffff or the row has no pointer; "truncated SENDPICP payload" when a
// pointer pair starts in the last word.
[[nodiscard]] std::expected<void, ExchangeError> patch_receiver_address(Row& row,
                                                                        std::uint32_t byte_address);

// A copy of the words with every send address and receive pointer cleared; other words, send-off
// offsets, format controls and XPIC controls stay as they are.
[[nodiscard]] std::vector<std::uint32_t> normalized_exchange_address_words(
    std::span<const std::uint32_t> row);

// The sum of the words' instruction advances, stepping over SENDPICP second words; fails with
// "plan event horizon overflow" when the sum leaves 32 bits.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> plan_event_cycles(
    std::span<const std::uint32_t> row);

}  // namespace ondrix_exchange
