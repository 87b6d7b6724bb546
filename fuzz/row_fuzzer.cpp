// Fuzz target: the row readers and the row operations on arbitrary nine-word rows.
//
// Input: a shape byte, a cycle offset (4 bytes), a byte address (4 bytes), a tile number
// (2 bytes), then the nine row words, little-endian (missing words read as 0). Shape bits:
//   0: word 0 becomes the entry sync;  1: a return word is placed at 1 + (bits 4..6);
//   2: the words after the first return become 0;  3: the offset is cut to 16 bits.
// The shape bits only help the fuzzer past the row frame; every row is still arbitrary.
//
// Invariants:
//   - sender_row_timing and receive_row_timing read at offset s equal the base timing (offset 0)
//     shifted by s (receive_row_timing_from_base), and fail exactly when the shift overflows;
//     the record invariants hold and the events and payload interval agree with the decoder;
//     a sender row with a send word that routes nothing (no route bit) is refused;
//   - offset_plan by s leaves the row unchanged on failure; on success its event horizon grows by
//     exactly s and reading the offset row at 0 equals reading the original at s;
//   - the patch operations leave the row unchanged on failure and change only the address field
//     of one word on success; the normalised row does not see the patch;
//   - normalized_exchange_address_words keeps the length and is idempotent;
//   - finalize_point_receiver shifts the row and writes only the mux field it names.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "ondrix/exchange/diagnostic/decoder.hpp"
#include "ondrix/exchange/plan.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/words.hpp"

namespace {

using namespace ondrix_exchange;
using diagnostic::DecodedPlanInstruction;
using diagnostic::IncomingControl;
using diagnostic::IncomingControlStream;
using ondrix_fuzz::hex_words;
using ondrix_fuzz::outcome;

// Sums against this limit are formed in 64 bits. A horizon of exactly 4294967295 still fits, and
// one cycle more counts as overflow instead of wrapping to 0.
constexpr std::uint64_t CYCLE_LIMIT = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t SEND_BASE_MASK = 0x001ffff8;  // bits 20..3
constexpr std::uint32_t PIC_VALUE_MASK = 0x0003ffff;  // bits 17..0
constexpr std::uint32_t MUX_MASK = 0x00001fff;        // bits 12..0

ExchangeError schedule(std::string_view text) {
  return ExchangeError::schedule(text);
}

// The search starts at word 0, so the result is at least 1 only once the caller knows word 0 is
// the entry sync. The checks test the entry word before they use the index as the end of the
// scanned part.
std::optional<std::size_t> first_return(const Row& row) {
  const auto found = std::ranges::find(row, RETURN_INSTRUCTION);
  if (found == row.end())
    return std::nullopt;
  return static_cast<std::size_t>(found - row.begin());
}

// The indices of the words that differ.
std::vector<std::size_t> changed_words(const Row& before, const Row& after) {
  // The result may be empty: a patch that writes the address a word already holds changes nothing,
  // so callers accept zero changes.
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] != after[i])
      changed.push_back(i);
  }
  return changed;
}

// The decoded words 1..=end of a framed row: the scanned part and its return word, which a pair
// in front of it takes as its second word.
diagnostic::PlanProgramDiagnostic decode_scanned(const Row& row, std::size_t end) {
  // Subspan takes a start and a count, so a return at index 4 gives words 1, 2, 3 and 4. The start
  // cycle 0 keeps the decoder's cycles comparable with a base reading at offset 0.
  const auto decoded =
      diagnostic::diagnose_plan_program(std::span<const std::uint32_t>(row).subspan(1, end), 0);
  FUZZ_CHECK(decoded.has_value()) << outcome(decoded) << " on " << hex_words(row);
  return *decoded;
}

// --- sender rows ---------------------------------------------------------------------------

void check_sender_timing(const Row& row, std::uint32_t offset) {
  const auto base = sender_row_timing(row, 0);
  const auto moved = sender_row_timing(row, offset);
  const auto scheduled = scheduled_sender_timing(row, offset);
  FUZZ_CHECK(scheduled.has_value() == moved.has_value()) << outcome(scheduled) << outcome(moved);
  if (moved) {
    FUZZ_CHECK(scheduled->payload_start == moved->start_cycles &&
               scheduled->payload_end == moved->end_cycles &&
               scheduled->horizon == moved->horizon_cycles)
        << *scheduled << " vs " << *moved;
  } else {
    FUZZ_CHECK(scheduled.error() == moved.error()) << outcome(scheduled) << outcome(moved);
  }

  const auto end = first_return(row);
  if (row[0] != ENTRY_SYNC_INSTRUCTION || !end) {
    const ExchangeError expected =
        schedule(row[0] != ENTRY_SYNC_INSTRUCTION ? "sender row entry" : "sender row return");
    FUZZ_CHECK(!base && base.error() == expected && !moved && moved.error() == expected)
        << outcome(base) << outcome(moved) << " on " << hex_words(row);
    return;
  }

  const auto decoded = decode_scanned(row, *end);
  std::optional<std::uint32_t> payload_start;
  std::uint32_t payload_end = 0;
  // A send word whose control has neither route bit (bits 1..0) puts nothing on the fabric.
  bool unrouted = false;
  for (const DecodedPlanInstruction& instruction : decoded.instructions) {
    const auto* send = std::get_if<diagnostic::Send>(&instruction.operation);
    if (send == nullptr || (send->encoding != diagnostic::SendEncoding::Explicit &&
                            send->encoding != diagnostic::SendEncoding::Offset))
      continue;
    if (send->encoding == diagnostic::SendEncoding::Explicit && send->send_control &&
        (*send->send_control & 0x3u) == 0)
      unrouted = true;
    if (!payload_start)
      payload_start = instruction.start_cycle;
    payload_end = instruction.end_cycle;
  }
  if (unrouted) {
    FUZZ_CHECK(!base && base.error() == schedule("sender payload route"))
        << outcome(base) << " on a row with an unrouted send " << hex_words(row);
    FUZZ_CHECK(!moved && (moved.error() == schedule("sender payload route") ||
                          moved.error() == schedule("sender event horizon overflow")))
        << outcome(moved);
    return;
  }
  if (!payload_start) {
    FUZZ_CHECK(!base && base.error() == schedule("sender payload"))
        << outcome(base) << " on a row without payload " << hex_words(row);
    FUZZ_CHECK(!moved && (moved.error() == schedule("sender payload") ||
                          moved.error() == schedule("sender event horizon overflow")))
        << outcome(moved);
    return;
  }
  FUZZ_CHECK(base.has_value()) << outcome(base) << " on " << hex_words(row);
  FUZZ_CHECK(base->start_cycles == *payload_start && base->end_cycles == payload_end &&
             base->horizon_cycles == decoded.event_cycles)
      << *base << " decoder: " << *payload_start << ".." << payload_end << " horizon "
      << decoded.event_cycles << " on " << hex_words(row);
  FUZZ_CHECK(base->start_cycles < base->end_cycles && base->end_cycles <= base->horizon_cycles)
      << *base;

  const bool fits = std::uint64_t{base->horizon_cycles} + offset <= CYCLE_LIMIT;
  FUZZ_CHECK(moved.has_value() == fits) << outcome(moved) << " offset " << offset << ' ' << *base;
  if (moved) {
    FUZZ_CHECK(moved->start_cycles == base->start_cycles + offset &&
               moved->end_cycles == base->end_cycles + offset &&
               moved->horizon_cycles == base->horizon_cycles + offset)
        << *moved << " vs base " << *base << " offset " << offset;
  } else {
    FUZZ_CHECK(moved.error() == schedule("sender event horizon overflow")) << outcome(moved);
  }
}

// --- receiver rows -------------------------------------------------------------------------

std::optional<ReceiveEventKind> kind_of_control(IncomingControl control) {
  if (control.stream == IncomingControlStream::Xpic)
    return xpic_event_kind(field::XPIC_SELECTOR.read(control.value),
                           field::XPIC_MUX.read(control.value));
  return field::PIC_SELECTOR.read(control.value) != 0 ? ReceiveEventKind::Format
                                                      : ReceiveEventKind::Pointer;
}

// Reads the control bits back out of the recorded instruction. The XPIC and PIC fields differ, so
// the event's kind has to pick the right one before the value can be compared with the decoder's.
std::uint32_t control_value(const ReceiveEvent& event) {
  return is_xpic(event.kind) ? field::XPIC_CONTROL.read(event.instruction)
                             : field::PIC_CONTROL.read(event.instruction);
}

// The record invariants of a successful read, and its agreement with the decoder.
void check_receive_record(const Row& row, std::size_t end, const ReceiveRowTiming& timing) {
  std::array<int, 6> per_role{};
  std::uint32_t previous_cycles = 0;
  for (const ReceiveEvent& event : timing.events) {
    FUZZ_CHECK(delay_control_kind(event.instruction) == std::optional(event.kind)) << event;
    FUZZ_CHECK(event.cycles >= previous_cycles && event.cycles <= timing.horizon_cycles)
        << event << " in " << timing;
    previous_cycles = event.cycles;
    switch (event.kind) {
      case ReceiveEventKind::OrdinarySource:
      case ReceiveEventKind::PairedSource:
        ++per_role[0];
        FUZZ_CHECK(timing.source_cycles == std::optional(event.cycles)) << timing;
        break;
      case ReceiveEventKind::OrdinaryNeutral:
      case ReceiveEventKind::PairedNeutral:
        ++per_role[1];
        FUZZ_CHECK(timing.neutral_cycles == std::optional(event.cycles)) << timing;
        break;
      case ReceiveEventKind::Pointer:
        ++per_role[2];
        FUZZ_CHECK(timing.pointer_cycles == std::optional(event.cycles) &&
                   timing.pointer_address ==
                       std::optional(field::PIC_VALUE.read(event.instruction) << 2))
            << timing;
        break;
      case ReceiveEventKind::Format: {
        const std::uint32_t value = field::PIC_VALUE.read(event.instruction);
        FUZZ_CHECK(value <= 2) << timing;
        ++per_role[value == 0 ? 3 : 4];
        FUZZ_CHECK((value == 0 ? timing.format_end_cycles : timing.format_start_cycles) ==
                   std::optional(event.cycles))
            << timing;
        break;
      }
    }
  }
  FUZZ_CHECK(std::ranges::all_of(per_role, [](int count) { return count <= 1; })) << timing;
  FUZZ_CHECK(timing.source_cycles.has_value() == (per_role[0] == 1) &&
             timing.neutral_cycles.has_value() == (per_role[1] == 1) &&
             timing.pointer_cycles.has_value() == (per_role[2] == 1) &&
             timing.format_end_cycles.has_value() == (per_role[3] == 1) &&
             timing.format_start_cycles.has_value() == (per_role[4] == 1))
      << "a role field without its event: " << timing;
  FUZZ_CHECK(timing.pointer_cycles.has_value() == timing.pointer_address.has_value()) << timing;
  if (timing.mode == ReceiveMode::Ordinary) {
    FUZZ_CHECK(timing.source_cycles && timing.neutral_cycles && !timing.format_start_cycles)
        << timing;
    FUZZ_CHECK(std::ranges::none_of(timing.events, [](const ReceiveEvent& event) {
      return event.kind == ReceiveEventKind::PairedSource ||
             event.kind == ReceiveEventKind::PairedNeutral;
    })) << timing;
  } else {
    FUZZ_CHECK(timing.format_start_cycles && timing.format_end_cycles) << timing;
  }

  // The events are the controls the decoder finds: a delay word's at its end cycle, a SENDPICP
  // pair's (XPIC first) one cycle after its issue. SENDPIC words carry no receive event of a row.
  const auto decoded = decode_scanned(row, end);
  FUZZ_CHECK(decoded.event_cycles == timing.horizon_cycles)
      << "decoder horizon " << decoded.event_cycles << " vs " << timing;
  std::vector<std::pair<std::uint32_t, IncomingControl>> controls;
  for (const DecodedPlanInstruction& instruction : decoded.instructions) {
    if (const auto* control = std::get_if<IncomingControl>(&instruction.operation)) {
      controls.emplace_back(instruction.end_cycle, *control);
    } else if (const auto* send = std::get_if<diagnostic::Send>(&instruction.operation)) {
      if (send->encoding == diagnostic::SendEncoding::PicPair) {
        for (const IncomingControl& carried : send->controls)
          controls.emplace_back(instruction.start_cycle + 1, carried);
      }
    }
  }
  FUZZ_CHECK(controls.size() == timing.events.size())
      << controls.size() << " decoded controls vs " << timing;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const ReceiveEvent& event = timing.events[i];
    const auto& [cycles, control] = controls[i];
    FUZZ_CHECK(cycles == event.cycles && kind_of_control(control) == std::optional(event.kind) &&
               control.value == control_value(event))
        << "event " << event << " vs decoded " << control << " at " << cycles;
  }
}

void check_receive_timing(const Row& row, std::uint32_t offset) {
  const auto base = receive_row_timing(row, 0);
  const auto moved = receive_row_timing(row, offset);
  const auto end = first_return(row);
  if (row[0] != ENTRY_SYNC_INSTRUCTION || !end) {
    const ExchangeError expected =
        schedule(row[0] != ENTRY_SYNC_INSTRUCTION ? "receive row entry" : "receive row return");
    FUZZ_CHECK(!base && base.error() == expected && !moved && moved.error() == expected)
        << outcome(base) << outcome(moved);
    return;
  }
  if (!base) {
    // A framed row cannot end in the middle of a pair: the last scanned word sits at index 7 at
    // most, so a word still follows it, if need be the return word. At offset 0 the horizon must
    // not overflow either.
    FUZZ_CHECK(base.error() != schedule("receive event horizon overflow") &&
               base.error() != schedule("truncated SENDPICP payload"))
        << outcome(base) << " at offset 0 of " << hex_words(row);
    // A row that is invalid at offset 0 must stay invalid at other offsets. The error may change
    // to overflow if the shifted cycle count passes the limit before the scan reaches the invalid
    // word.
    FUZZ_CHECK(!moved && (moved.error() == base.error() ||
                          moved.error() == schedule("receive event horizon overflow")))
        << outcome(moved) << " vs base " << outcome(base);
    return;
  }
  check_receive_record(row, *end, *base);

  // Shifting a finished record and rereading the row are two routes to the same result. They must
  // succeed for the same offsets and then agree in the entire record, events included.
  const auto shifted = receive_row_timing_from_base(*base, offset);
  const bool fits = std::uint64_t{base->horizon_cycles} + offset <= CYCLE_LIMIT;
  FUZZ_CHECK(shifted.has_value() == fits && moved.has_value() == fits)
      << "offset " << offset << ": read " << outcome(moved) << ", shifted " << outcome(shifted)
      << ", base " << *base;
  if (fits) {
    FUZZ_CHECK(*moved == *shifted) << *moved << " vs " << *shifted;
    // An offset moves cycles only. The address and the mode come from the instruction words, so
    // they must equal those of the base.
    FUZZ_CHECK(moved->pointer_address == base->pointer_address && moved->mode == base->mode)
        << *moved;
  } else {
    // The two routes name the overflow differently, so each has its own expected text.
    FUZZ_CHECK(moved.error() == schedule("receive event horizon overflow") &&
               shifted.error() == schedule("receive offset overflow"))
        << outcome(moved) << outcome(shifted);
  }
}

// --- offset_plan -----------------------------------------------------------------------------

void check_offset_plan(const Row& row, std::uint32_t cycles) {
  Row offset_row = row;
  const auto done = offset_plan(offset_row, cycles);
  const auto end = first_return(row);
  if (!done) {
    FUZZ_CHECK(offset_row == row) << "failed offset changed the row: " << hex_words(offset_row);
    ExchangeError expected = schedule("plan offset entry");
    if (row[0] == ENTRY_SYNC_INSTRUCTION && !end) {
      expected = schedule("plan offset return");
    } else if (row[0] == ENTRY_SYNC_INSTRUCTION) {
      const std::uint64_t available = ROW_WORDS - (*end + 1);
      expected = ExchangeError::plan_offset_range(
          cycles, static_cast<std::uint32_t>(
                      std::min<std::uint64_t>(available * MAX_DELAY_CHUNK_CYCLES, CYCLE_LIMIT)));
    }
    FUZZ_CHECK(cycles != 0 && done.error() == expected)
        << outcome(done) << " expected " << expected << " for " << cycles << " on "
        << hex_words(row);
    return;
  }
  if (cycles == 0) {
    FUZZ_CHECK(offset_row == row) << hex_words(offset_row);
    return;
  }
  FUZZ_CHECK(row[0] == ENTRY_SYNC_INSTRUCTION && end) << hex_words(row);
  const std::size_t delays =
      (std::uint64_t{cycles} + MAX_DELAY_CHUNK_CYCLES - 1) / MAX_DELAY_CHUNK_CYCLES;
  FUZZ_CHECK(*end + delays < ROW_WORDS) << delays << " delays after a return at " << *end;

  // Entry, delays full chunks first, the old words 1..=end, then the old tail from there on.
  FUZZ_CHECK(offset_row[0] == ENTRY_SYNC_INSTRUCTION) << hex_words(offset_row);
  std::uint64_t delayed = 0;
  for (std::size_t i = 1; i <= delays; ++i) {
    const std::uint32_t word = offset_row[i];
    FUZZ_CHECK((word & DELAY_MASK) == DELAY_OPCODE) << hex_words(offset_row);
    FUZZ_CHECK(i == delays || instruction_advance(word) == MAX_DELAY_CHUNK_CYCLES)
        << hex_words(offset_row);
    delayed += instruction_advance(word);
  }
  FUZZ_CHECK(delayed == cycles) << "delays cover " << delayed << " of " << cycles;
  for (std::size_t i = 1; i <= *end; ++i) {
    FUZZ_CHECK(offset_row[i + delays] == row[i])
        << hex_words(row) << " -> " << hex_words(offset_row);
  }
  for (std::size_t i = *end + delays + 1; i < ROW_WORDS; ++i) {
    FUZZ_CHECK(offset_row[i] == row[i]) << hex_words(row) << " -> " << hex_words(offset_row);
  }

  // The event horizon of the program up to its return grows by exactly the offset; with an idle
  // tail the whole row's does.
  const std::span<const std::uint32_t> before(row.data(), *end + 1);
  const std::span<const std::uint32_t> after(offset_row.data(), *end + delays + 1);
  const auto horizon_before = plan_event_cycles(before);
  const auto horizon_after = plan_event_cycles(after);
  FUZZ_CHECK(horizon_before.has_value()) << outcome(horizon_before);
  if (std::uint64_t{*horizon_before} + cycles <= CYCLE_LIMIT) {
    FUZZ_CHECK(horizon_after && *horizon_after == *horizon_before + cycles)
        << outcome(horizon_after) << " vs " << *horizon_before << " + " << cycles;
  } else {
    FUZZ_CHECK(!horizon_after) << *horizon_after;
  }
  const bool idle_tail = std::all_of(row.begin() + static_cast<std::ptrdiff_t>(*end + 1), row.end(),
                                     [](std::uint32_t word) { return word == 0; });
  if (idle_tail && std::uint64_t{*horizon_before} + cycles <= CYCLE_LIMIT) {
    const auto whole_before = plan_event_cycles(row);
    const auto whole_after = plan_event_cycles(offset_row);
    FUZZ_CHECK(whole_before && whole_after && *whole_after == *whole_before + cycles)
        << outcome(whole_before) << outcome(whole_after);
  }

  // The offset row read at 0 is the original read at the offset.
  const auto sender_offset = sender_row_timing(offset_row, 0);
  const auto sender_read = sender_row_timing(row, cycles);
  FUZZ_CHECK(sender_offset.has_value() == sender_read.has_value() &&
             (sender_offset ? *sender_offset == *sender_read
                            : sender_offset.error() == sender_read.error()))
      << outcome(sender_offset) << " vs " << outcome(sender_read);
  const auto receive_offset = receive_row_timing(offset_row, 0);
  const auto receive_read = receive_row_timing(row, cycles);
  FUZZ_CHECK(receive_offset.has_value() == receive_read.has_value() &&
             (receive_offset ? *receive_offset == *receive_read
                             : receive_offset.error() == receive_read.error()))
      << outcome(receive_offset) << " vs " << outcome(receive_read);
}

// --- address patching ----------------------------------------------------------------------

bool is_send_word(std::uint32_t word) {
  return (word & LONG_OPCODE_MASK) == SEND_OPCODE;
}

// The byte address a send or sending pair word names, given its address field.
std::uint64_t named_byte_address(std::uint32_t word) {
  // Bit 2 of the word selects the address unit, 8 bytes when set and 4 when clear. The field 0x41
  // thus names byte 0x104 or 0x208.
  const std::uint32_t unit = (word & 0x4) != 0 ? 8 : 4;
  return std::uint64_t{field::SEND_BASE.read(word)} * unit;
}

// States independently when a patch must succeed. A pair counts as sending only if one of its low
// three bits is set. The address must be a multiple of the unit and fit 18 bits: up to 0xffffc for
// unit 4 and 0x1ffff8 for unit 8. Address 0x104 suits unit 4 but is refused for unit 8.
bool patchable_sender_word(std::uint32_t word, std::uint32_t byte_address) {
  const bool sends = is_send_word(word) || (is_send_control_pair(word) && (word & 0x7) != 0);
  const std::uint32_t unit = (word & 0x4) != 0 ? 8 : 4;
  return sends && byte_address % unit == 0 && byte_address / unit <= 0x3ffff;
}

void check_sender_patch(const Row& row, std::uint32_t byte_address) {
  // The single-word form knows nothing of rows, so it is tried on all nine words, even those that
  // are pair data or lie behind the return.
  for (const std::uint32_t word : row) {
    std::uint32_t patched = word;
    const auto done = patch_sender_instruction(patched, byte_address);
    FUZZ_CHECK(done.has_value() == patchable_sender_word(word, byte_address))
        << outcome(done) << " patching 0x" << std::hex << word << " with 0x" << byte_address;
    if (!done) {
      FUZZ_CHECK(patched == word && done.error() == ExchangeError::address(byte_address))
          << outcome(done);
      continue;
    }
    // Bit 2 lies outside the mask, so the unit is unchanged and the new field can be read back
    // with it.
    FUZZ_CHECK((patched & ~SEND_BASE_MASK) == (word & ~SEND_BASE_MASK) &&
               named_byte_address(patched) == byte_address)
        << std::hex << word << " -> " << patched << " for " << byte_address;
  }

  // The row form patches the first send word, stepping over the data word of every pair.
  std::optional<std::size_t> target;
  // A pair's data word is arbitrary and may look like a send, so stepping one word at a time could
  // pick the wrong target. The walk covers the whole row and does not stop at a return.
  for (std::size_t i = 0; i < ROW_WORDS; i += is_send_control_pair(row[i]) ? 2 : 1) {
    if (is_send_word(row[i])) {
      target = i;
      break;
    }
  }
  Row patched = row;
  const auto done = patch_sender_address(patched, byte_address);
  // The first send word decides alone. If it cannot take the address the patch fails, even when a
  // later send with the smaller unit could.
  const bool expected = target && patchable_sender_word(row[*target], byte_address);
  FUZZ_CHECK(done.has_value() == expected) << outcome(done) << " on " << hex_words(row);
  if (!done) {
    FUZZ_CHECK(patched == row && done.error() == ExchangeError::address(byte_address))
        << outcome(done) << ' ' << hex_words(patched);
    return;
  }
  // No change is fine if the word already held this address; a change elsewhere is not.
  for (const std::size_t index : changed_words(row, patched))
    FUZZ_CHECK(index == *target) << "patched word " << index << " instead of " << *target;
  FUZZ_CHECK(named_byte_address(patched[*target]) == byte_address) << hex_words(patched);
  // Two rows that differ only in the sender address must normalise to the same words.
  FUZZ_CHECK(normalized_exchange_address_words(patched) == normalized_exchange_address_words(row))
      << "normalising does not hide the sender address: " << hex_words(patched);
}

void check_receiver_patch(const Row& row, std::uint32_t byte_address) {
  Row patched = row;
  const auto done = patch_receiver_address(patched, byte_address);
  // Which rows hold a patchable pointer is not predicted here. A failure must leave the row intact
  // and give one of two errors, and the stricter demands apply to a success.
  if (!done) {
    FUZZ_CHECK(patched == row) << "failed patch changed the row: " << hex_words(patched);
    FUZZ_CHECK(done.error() == ExchangeError::address(byte_address) ||
               done.error() == schedule("truncated SENDPICP payload"))
        << outcome(done);
    return;
  }
  // The field has 18 bits and counts four-byte words, so the largest address that can be written
  // is 0xffffc.
  FUZZ_CHECK(byte_address % 4 == 0 && byte_address <= 0xfffff) << byte_address;
  const auto changed = changed_words(row, patched);
  FUZZ_CHECK(changed.size() <= 1) << hex_words(row) << " -> " << hex_words(patched);
  for (const std::size_t index : changed) {
    // The bits above the value field, which say what the word is, must survive. Address 0x1000 is
    // stored as 0x400.
    FUZZ_CHECK((patched[index] & ~PIC_VALUE_MASK) == (row[index] & ~PIC_VALUE_MASK) &&
               (patched[index] & PIC_VALUE_MASK) == byte_address >> 2)
        << hex_words(row) << " -> " << hex_words(patched);
  }
  // The patch must find the same word again in the row it has just changed, so writing the address
  // must not alter which word is the target.
  Row again = patched;
  FUZZ_CHECK(patch_receiver_address(again, byte_address) && again == patched)
      << "a second patch with the same address changed " << hex_words(patched);
  FUZZ_CHECK(normalized_exchange_address_words(patched) == normalized_exchange_address_words(row))
      << "normalising does not hide the receive address: " << hex_words(patched);

  // The patched pointer is the one the receive reader reports. (A pointer pair right before the
  // return takes the return word as its data word; patching it then moves the row's frame.)
  const auto before = receive_row_timing(row, 0);
  if (before && before->pointer_address && first_return(patched) == first_return(row)) {
    const auto after = receive_row_timing(patched, 0);
    FUZZ_CHECK(after && after->pointer_address == std::optional(byte_address))
        << outcome(after) << " after patching 0x" << std::hex << byte_address << " into "
        << hex_words(row);
  }
}

void check_normalization(const Row& row) {
  const std::vector<std::uint32_t> normalized = normalized_exchange_address_words(row);
  FUZZ_CHECK(normalized.size() == ROW_WORDS) << normalized.size();
  FUZZ_CHECK(normalized_exchange_address_words(normalized) == normalized) << hex_words(row);
  // Only address fields are cleared: every cleared bit was set and lies in an address field.
  for (std::size_t i = 0; i < ROW_WORDS; ++i) {
    FUZZ_CHECK((normalized[i] & ~row[i]) == 0) << hex_words(row) << " -> " << hex_words(normalized);
    const std::uint32_t cleared = row[i] & ~normalized[i];
    FUZZ_CHECK((cleared & ~(SEND_BASE_MASK | PIC_VALUE_MASK)) == 0)
        << "word " << i << ": " << hex_words(row) << " -> " << hex_words(normalized);
  }
  // Clearing addresses keeps the receive timing, unless a cleared pair data word became the
  // return word and so moved the row's frame.
  Row normalized_row{};
  std::ranges::copy(normalized, normalized_row.begin());
  const auto before = receive_row_timing(row, 0);
  const auto after = receive_row_timing(normalized_row, 0);
  if (before && first_return(normalized_row) == first_return(row)) {
    FUZZ_CHECK(after && after->horizon_cycles == before->horizon_cycles &&
               after->events.size() == before->events.size() && after->mode == before->mode)
        << outcome(after) << " vs " << *before;
  }
}

// Word 0 is not an entry sync here but the index, in the finished row, of the word that takes the
// mux value. The other eight words move down by one.
void check_finalize(const Row& row, std::uint16_t source_physical) {
  const auto executable = finalize_point_receiver(row, source_physical);
  // Index 7 is the last that receives a real word, namely row word 8; index 8 would be the zero
  // fill. The tile must fit 13 bits, so 0x1fff passes and 0x2000 fails.
  const bool valid = row[0] < ROW_WORDS - 1 && source_physical <= MUX_MASK;
  FUZZ_CHECK(executable.has_value() == valid) << outcome(executable) << " on " << hex_words(row);
  if (!executable) {
    FUZZ_CHECK(executable.error() == schedule("point receiver patch index")) << outcome(executable);
    return;
  }
  const std::size_t index = row[0];
  for (std::size_t i = 0; i < ROW_WORDS; ++i) {
    // With word 0 equal to 2, result word 2 is row word 3 with its low 13 bits replaced by the
    // tile, result word 0 is row word 1, and result word 8 is 0.
    const std::uint32_t shifted = i + 1 < ROW_WORDS ? row[i + 1] : 0;
    const std::uint32_t expected = i == index ? (shifted & ~MUX_MASK) | source_physical : shifted;
    FUZZ_CHECK((*executable)[i] == expected) << hex_words(row) << " -> " << hex_words(*executable);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The fields are read in a fixed order, so changing it would give existing corpus inputs another
  // meaning.
  ondrix_fuzz::FuzzInput input(data, size);
  const std::uint8_t shape = input.u8();
  std::uint32_t offset = input.u32();
  const std::uint32_t byte_address = input.u32();
  const std::uint16_t tile = input.u16();
  Row row{};
  for (std::uint32_t& word : row)
    word = input.u32();

  if ((shape & 0x1) != 0)
    row[0] = ENTRY_SYNC_INSTRUCTION;
  // The three shape bits give 0 to 7, so the return lands on words 1 to 8 and cannot overwrite the
  // entry or leave the row.
  if ((shape & 0x2) != 0)
    row[1 + ((shape >> 4) & 0x7)] = RETURN_INSTRUCTION;
  // This has to follow the placement above to see the new return. Shape 0x37 sets the entry, puts
  // a return at word 4 and clears words 5 to 8; if an arbitrary earlier word is already a return,
  // clearing starts behind that one.
  if ((shape & 0x4) != 0) {
    if (const auto end = first_return(row))
      std::fill(row.begin() + static_cast<std::ptrdiff_t>(*end + 1), row.end(), 0);
  }
  // Offsets up to 65535 need few delay words and rarely overflow, so more inputs get to the
  // success paths; without this bit the full 32-bit range is used.
  if ((shape & 0x8) != 0)
    offset &= 0xffff;

  // The checks take the row by const reference and edit copies, so each sees the same input and
  // their order does not matter.
  check_sender_timing(row, offset);
  check_receive_timing(row, offset);
  check_offset_plan(row, offset);
  check_sender_patch(row, byte_address);
  check_receiver_patch(row, byte_address);
  check_normalization(row);
  check_finalize(row, tile);
  return 0;
}
