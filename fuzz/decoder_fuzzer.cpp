// Fuzz target: the exchange instruction decoder on arbitrary words.
//
// Input: one flag byte (bit 0: decode with a base address; bit 1: repeat the words), the base
// address (4 bytes, only with bit 0), the repeat count (2 bytes, only with bit 1), then the words,
// little-endian. Repeating reaches programs long enough to overflow the 32-bit cycle count.
//
// Invariants:
//   - the decoded instructions cover the input exactly: the first starts at word 0, each starts
//     where the previous one ended, widths are 1 (2 only for a SENDPICP pair);
//   - cycles never decrease: each instruction starts where the previous one ended, and its length
//     is the instruction advance of its first word; event_cycles is their sum and row_words the
//     input length;
//   - every decoded operation encodes back to the input word (or pair) with the library's own
//     encoders, so decoder and encoders read the same fields;
//   - the decode with a base address equals the one without, apart from the addresses;
//   - plan_event_cycles agrees with the decoded horizon, and the address normalisation keeps the
//     length, is idempotent and never changes the timing of the words.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "ondrix/exchange/diagnostic/decoder.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/receive_controls.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/words.hpp"

namespace {

using namespace ondrix_exchange;
using namespace ondrix_exchange::diagnostic;
using ondrix_fuzz::hex_words;
using ondrix_fuzz::outcome;

constexpr std::uint64_t WORD_LIMIT = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t MAX_INPUT_WORDS = 4096;
// Repeated input stops here: just enough plain delays of 2^19 cycles to pass 2^32 cycles, so
// that long inputs stay cheap enough for the fuzzer to keep its speed.
constexpr std::size_t MAX_WORDS = 8448;

// The receive event a decoded control stands for, built the way the row reader builds the events
// of a SENDPICP pair: a zero-advance delay word carrying the control value.
ReceiveEvent event_for(IncomingControl control) {
  if (control.stream == IncomingControlStream::Xpic) {
    const std::uint32_t paired = field::XPIC_SELECTOR.read(control.value);
    const std::uint32_t mux = field::XPIC_MUX.read(control.value);
    return {0, delay_xpic(0, paired, mux), xpic_event_kind(paired, mux)};
  }
  const std::uint32_t selector = field::PIC_SELECTOR.read(control.value);
  return {0, delay_pic(0, selector, field::PIC_VALUE.read(control.value)),
          selector != 0 ? ReceiveEventKind::Format : ReceiveEventKind::Pointer};
}

// One decoded instruction against the words it came from.
void check_instruction(std::span<const std::uint32_t> words, const DecodedPlanInstruction& decoded,
                       std::uint32_t width) {
  const std::uint32_t word = words[decoded.word_offset];
  const std::uint32_t advance = decoded.end_cycle - decoded.start_cycle;
  FUZZ_CHECK(advance == instruction_advance(word))
      << "decoded advance " << advance << " of 0x" << std::hex << word;

  if (std::holds_alternative<Return>(decoded.operation)) {
    FUZZ_CHECK(word == RETURN_INSTRUCTION) << std::hex << word;
  } else if (std::holds_alternative<Delay>(decoded.operation)) {
    FUZZ_CHECK(delay(advance - 1) == word) << "delay 0x" << std::hex << word;
  } else if (const auto* control = std::get_if<IncomingControl>(&decoded.operation)) {
    std::uint32_t encoded = 0;
    if (control->stream == IncomingControlStream::Pic) {
      FUZZ_CHECK(control->value <= field::PIC_CONTROL.maximum()) << control->value;
      encoded = delay_pic(advance - 1, field::PIC_SELECTOR.read(control->value),
                          field::PIC_VALUE.read(control->value));
    } else {
      FUZZ_CHECK(control->value <= field::XPIC_CONTROL.maximum()) << control->value;
      encoded = delay_xpic(advance - 1, field::XPIC_SELECTOR.read(control->value),
                           field::XPIC_MUX.read(control->value));
    }
    FUZZ_CHECK(encoded == word) << "control " << *control << " re-encodes to 0x" << std::hex
                                << encoded << ", input 0x" << word;
    FUZZ_CHECK(delay_control_kind(word).has_value()) << std::hex << word;
  } else if (const auto* send = std::get_if<Send>(&decoded.operation)) {
    FUZZ_CHECK(send->words == advance) << *send;
    FUZZ_CHECK(is_payload_send(word) || is_send_control(word) || is_send_control_pair(word))
        << std::hex << word;
    switch (send->encoding) {
      case SendEncoding::Explicit: {
        FUZZ_CHECK(send->controls.empty() && send->send_control.has_value()) << *send;
        const auto encoded = encode_send(send->words - 1, *send->send_control, send->raw_operand);
        FUZZ_CHECK(encoded && *encoded == word)
            << *send << " re-encodes to " << outcome(encoded) << ", input 0x" << std::hex << word;
        break;
      }
      case SendEncoding::Offset: {
        FUZZ_CHECK(send->controls.empty() && send->send_control.has_value()) << *send;
        FUZZ_CHECK(send->words >= 1 && send->words <= 4096) << *send;
        FUZZ_CHECK(send_off(send->words - 1, *send->send_control, send->raw_operand) == word)
            << *send << " input 0x" << std::hex << word;
        break;
      }
      case SendEncoding::Pic: {
        FUZZ_CHECK(send->controls.size() == 1 && !send->send_control.has_value()) << *send;
        // An XPIC operand keeps only the 13 mux bits; the word re-encodes exactly when the
        // unused operand bits are clear.
        const IncomingControl carried = send->controls[0];
        const bool xpic_spare_bits = carried.stream == IncomingControlStream::Xpic &&
                                     (send->raw_operand & ~field::XPIC_MUX.maximum()) != 0;
        const auto encoded = encode_send_control(send->words - 1, event_for(carried));
        FUZZ_CHECK(encoded.has_value()) << *send << ' ' << outcome(encoded);
        if (!xpic_spare_bits) {
          FUZZ_CHECK(*encoded == word)
              << *send << " re-encodes to 0x" << std::hex << *encoded << ", input 0x" << word;
        }
        break;
      }
      case SendEncoding::PicPair: {
        FUZZ_CHECK(width == 2 && decoded.word_offset + 1 < words.size()) << *send;
        FUZZ_CHECK(send->controls.size() == 2 && send->send_control.has_value()) << *send;
        FUZZ_CHECK(send->controls[0].stream == IncomingControlStream::Xpic &&
                   send->controls[1].stream == IncomingControlStream::Pic)
            << *send;
        const ReceiveEvent events[2] = {event_for(send->controls[0]), event_for(send->controls[1])};
        const auto pair = encode_send_control_pair(send->words - 1, send->raw_operand,
                                                   *send->send_control, events);
        FUZZ_CHECK(pair.has_value()) << *send << ' ' << outcome(pair);
        FUZZ_CHECK(pair->instruction == word && pair->payload == words[decoded.word_offset + 1])
            << *send << " re-encodes to " << *pair << ", input "
            << hex_words(words.subspan(decoded.word_offset, 2));
        break;
      }
    }
  } else if (const auto* sync = std::get_if<Sync>(&decoded.operation)) {
    FUZZ_CHECK(word == (SYNC_OPCODE | sync->identifier)) << std::hex << word;
  } else if (const auto* unknown = std::get_if<Unknown>(&decoded.operation)) {
    FUZZ_CHECK(unknown->word == word && advance == 0) << std::hex << word;
    FUZZ_CHECK(word != RETURN_INSTRUCTION && !delay_control_kind(word) && !is_payload_send(word) &&
               !is_send_control(word) && !is_send_control_pair(word) &&
               (word & 0xffffff00u) != SYNC_OPCODE)
        << "a known word decoded as Unknown: 0x" << std::hex << word;
  }
  FUZZ_CHECK(width == (std::holds_alternative<Send>(decoded.operation) &&
                               std::get<Send>(decoded.operation).encoding == SendEncoding::PicPair
                           ? 2u
                           : 1u))
      << "width " << width << " of " << decoded;
}

// The whole diagnostic against the words; `base` is the base address it was decoded with.
void check_diagnostic(std::span<const std::uint32_t> words, const PlanProgramDiagnostic& diagnostic,
                      std::optional<std::uint32_t> base) {
  FUZZ_CHECK(diagnostic.row_words == words.size()) << diagnostic.row_words;
  std::uint32_t next_offset = 0;
  std::uint32_t cycle = 0;
  std::uint64_t total_advance = 0;
  for (std::size_t i = 0; i < diagnostic.instructions.size(); ++i) {
    const DecodedPlanInstruction& instruction = diagnostic.instructions[i];
    FUZZ_CHECK(instruction.word_offset == next_offset)
        << "instruction " << i << " at word " << instruction.word_offset << ", expected "
        << next_offset;
    FUZZ_CHECK(instruction.start_cycle == cycle && instruction.end_cycle >= instruction.start_cycle)
        << "instruction " << i << ' ' << instruction << " after cycle " << cycle;
    if (base) {
      FUZZ_CHECK(instruction.address ==
                 std::optional<std::uint32_t>(*base + 4 * instruction.word_offset))
          << instruction;
    } else {
      FUZZ_CHECK(!instruction.address.has_value()) << instruction;
    }
    const auto decoded = decode_operation(words, instruction.word_offset);
    FUZZ_CHECK(decoded.has_value()) << outcome(decoded);
    FUZZ_CHECK(decoded->operation == instruction.operation &&
               decoded->advance == instruction.end_cycle - instruction.start_cycle)
        << *decoded << " vs " << instruction;
    check_instruction(words, instruction, decoded->width);
    next_offset = instruction.word_offset + decoded->width;
    cycle = instruction.end_cycle;
    total_advance += decoded->advance;
  }
  FUZZ_CHECK(next_offset == words.size())
      << "instructions cover " << next_offset << " of " << words.size() << " words";
  FUZZ_CHECK(diagnostic.event_cycles == cycle && diagnostic.event_cycles == total_advance)
      << diagnostic.event_cycles << " cycle " << cycle << " sum " << total_advance;
}

// The first error the decoder must meet, scanning the words as the decoder does.
std::optional<ExchangeError> expected_error(std::span<const std::uint32_t> words,
                                            std::optional<std::uint32_t> base) {
  std::uint64_t cycle = 0;
  for (std::size_t offset = 0; offset < words.size();) {
    const std::uint32_t word = words[offset];
    if (is_send_control_pair(word) && offset + 1 == words.size())
      return ExchangeError::schedule("truncated SENDPICP payload");
    cycle += instruction_advance(word);
    if (cycle > WORD_LIMIT)
      return ExchangeError::schedule("diagnostic event horizon overflow");
    if (base && *base + 4 * std::uint64_t{offset} > WORD_LIMIT)
      return ExchangeError::schedule("diagnostic row address overflow");
    offset += is_send_control_pair(word) ? 2 : 1;
  }
  return std::nullopt;
}

void check_plan_helpers(std::span<const std::uint32_t> words,
                        const std::expected<PlanProgramDiagnostic, ExchangeError>& plain) {
  const auto horizon = plan_event_cycles(words);
  if (plain) {
    FUZZ_CHECK(horizon && *horizon == plain->event_cycles)
        << "plan_event_cycles " << outcome(horizon) << " decoder " << plain->event_cycles;
  } else if (plain.error() == ExchangeError::schedule("diagnostic event horizon overflow")) {
    FUZZ_CHECK(!horizon) << "plan_event_cycles " << *horizon << " on an overflowing input";
  }

  const std::vector<std::uint32_t> normalized = normalized_exchange_address_words(words);
  FUZZ_CHECK(normalized.size() == words.size()) << normalized.size() << " vs " << words.size();
  FUZZ_CHECK(normalized_exchange_address_words(normalized) == normalized)
      << "normalisation is not idempotent on " << hex_words(words);
  // Instruction words keep their class and advance; the second word of a pair is data.
  for (std::size_t i = 0; i < words.size(); i += is_send_control_pair(words[i]) ? 2 : 1) {
    FUZZ_CHECK(instruction_advance(normalized[i]) == instruction_advance(words[i]) &&
               is_send_control_pair(normalized[i]) == is_send_control_pair(words[i]))
        << "normalising word " << i << " changed its class: " << hex_words(words);
  }
  const auto normalized_horizon = plan_event_cycles(normalized);
  FUZZ_CHECK(normalized_horizon.has_value() == horizon.has_value() &&
             (!horizon || *normalized_horizon == *horizon))
      << outcome(normalized_horizon) << " vs " << outcome(horizon);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ondrix_fuzz::FuzzInput input(data, size);
  const std::uint8_t flags = input.u8();
  const bool with_base = (flags & 0x1) != 0;
  const std::uint32_t base_address = with_base ? input.u32() : 0;
  const std::size_t repeat = (flags & 0x2) != 0 ? 1 + input.u16() : 1;
  const std::vector<std::uint32_t> read = input.words(MAX_INPUT_WORDS);
  std::vector<std::uint32_t> words;
  for (std::size_t copy = 0; copy < repeat && words.size() + read.size() <= MAX_WORDS; ++copy)
    words.insert(words.end(), read.begin(), read.end());
  const std::optional<std::uint32_t> base =
      with_base ? std::optional<std::uint32_t>(base_address) : std::nullopt;

  const auto plain = diagnose_plan_program(words, std::nullopt);
  const auto based = diagnose_plan_program(words, base);

  const auto plain_error = expected_error(words, std::nullopt);
  FUZZ_CHECK(plain.has_value() == !plain_error.has_value() &&
             (plain || plain.error() == *plain_error))
      << outcome(plain) << " on " << hex_words(words);
  const auto based_error = expected_error(words, base);
  FUZZ_CHECK(based.has_value() == !based_error.has_value() &&
             (based || based.error() == *based_error))
      << outcome(based) << " on " << hex_words(words);

  if (plain)
    check_diagnostic(words, *plain, std::nullopt);
  if (based) {
    check_diagnostic(words, *based, base);
    FUZZ_CHECK(plain.has_value()) << outcome(plain);
    FUZZ_CHECK(based->instructions.size() == plain->instructions.size() &&
               based->event_cycles == plain->event_cycles)
        << "base address changed the decode";
    for (std::size_t i = 0; i < based->instructions.size(); ++i) {
      DecodedPlanInstruction without = based->instructions[i];
      without.address.reset();
      FUZZ_CHECK(without == plain->instructions[i]) << without << " vs " << plain->instructions[i];
    }
  }
  check_plan_helpers(words, plain);
  return 0;
}
