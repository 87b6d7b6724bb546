// Fuzz target: receive-control emission (validate_receive_events, append_receive_events, the
// plain delay steps and the SENDPIC and SENDPICP encoders) on fuzzed event lists.
//
// Input: a mode byte, the start cycle (4 bytes), the horizon gap (4 bytes), the delay gap
// (4 bytes), then events until the input ends, each a tag byte, a cycle gap (0, 1, 2 or 4 bytes
// by tag bits 4..5; tag bit 3 puts the event on the previous one's cycle) and a value (4 bytes).
// Tag bits 0..2 pick the kind (6 and 7: the value is taken as a raw instruction word).
// Mode bits: 0 pairs start at even word indices; 1 the start cycle is used (else 0);
// 2..3 words already in the program before the cursor; 4 the horizon gap keeps all 32 bits
// (else 16); 5 the aligned delay asks for odd parity; 6 the delay gap keeps all 32 bits (else
// 24); 7 the delay target lies before the start.
//
// Invariants:
//   - validate_receive_events accepts exactly the lists whose same-cycle runs are single events or
//     one PIC with one XPIC control; append_receive_events fails on every list it refuses;
//   - when both succeed on well-formed events (each instruction performs its event's kind),
//     decoding the emitted words gives back exactly those controls on those cycles, the words
//     advance the cursor exactly to the horizon, and every SENDPICP pair starts at an even index
//     when alignment is asked for; from cycle 0 the words equal build_scheduled_program's and
//     pass validate_tile_program;
//   - the plain delay steps reach their target exactly with the documented words and parity;
//   - a SENDPIC word decodes back to its event's control and count; a SENDPICP pair fails in the
//     documented order of its operand checks, or decodes back to its operands and both controls.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "ondrix/exchange/diagnostic/decoder.hpp"
#include "ondrix/exchange/diagnostic/validator.hpp"
#include "ondrix/exchange/program_emission.hpp"
#include "ondrix/exchange/receive_controls.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/tile_schedule.hpp"
#include "ondrix/exchange/words.hpp"

namespace {

using namespace ondrix_exchange;
using diagnostic::IncomingControl;
using diagnostic::IncomingControlStream;
using ondrix_fuzz::hex_words;
using ondrix_fuzz::outcome;

constexpr std::uint64_t CYCLE_LIMIT = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t MAX_EVENTS = 64;
constexpr std::uint32_t PLAIN_DELAY_LIMIT = MAXIMUM_PLAIN_DELAY_CYCLES;

ExchangeError schedule(std::string_view text) {
  return ExchangeError::schedule(text);
}

// A control on a cycle: (cycle, stream, value), ordered for comparison as multisets.
using TimedControl = std::tuple<std::uint64_t, std::uint8_t, std::uint32_t>;

TimedControl expected_control(const ReceiveEvent& event) {
  if (is_xpic(event.kind))
    return {event.cycles, 1, field::XPIC_CONTROL.read(event.instruction)};
  return {event.cycles, 0, field::PIC_CONTROL.read(event.instruction)};
}

// A delay word that performs `kind` on its own, with the advance and operand bits from `value`.
std::uint32_t instruction_for(ReceiveEventKind kind, std::uint32_t value) {
  const std::uint32_t mux = value & 0x1fff;
  const std::uint32_t source_mux = mux == TILE_MUX_EXCHANGE ? mux ^ 1 : mux;
  const std::uint32_t xpic_advance = value >> 20;
  const std::uint32_t pic_advance = value >> 25;
  switch (kind) {
    case ReceiveEventKind::OrdinarySource:
      return delay_xpic(xpic_advance, 0, source_mux);
    case ReceiveEventKind::OrdinaryNeutral:
      return delay_xpic(xpic_advance, 0, TILE_MUX_EXCHANGE);
    case ReceiveEventKind::PairedSource:
      return delay_xpic(xpic_advance, 1, source_mux);
    case ReceiveEventKind::PairedNeutral:
      return delay_xpic(xpic_advance, 1, TILE_MUX_EXCHANGE);
    case ReceiveEventKind::Pointer:
      return delay_pic(pic_advance, 0, value & 0x3ffff);
    case ReceiveEventKind::Format:
      return delay_pic(pic_advance, 1, value & 0x3ffff);
  }
  return 0;
}

struct FuzzedEvents {
  std::vector<ReceiveEvent> events;
  bool well_formed = true;  // every instruction performs its event's kind
};

FuzzedEvents read_events(ondrix_fuzz::FuzzInput& input, std::uint32_t start) {
  FuzzedEvents result;
  std::uint64_t cycles = start;
  while (!input.empty() && result.events.size() < MAX_EVENTS) {
    const std::uint8_t tag = input.u8();
    std::uint64_t gap = 0;
    switch ((tag >> 4) & 0x3) {
      case 0:
        break;
      case 1:
        gap = input.u8();
        break;
      case 2:
        gap = input.u16();
        break;
      default:
        gap = input.u32();
        break;
    }
    if ((tag & 0x8) == 0 || result.events.empty())
      cycles += gap;
    const std::uint32_t value = input.u32();
    if (cycles > CYCLE_LIMIT)
      break;
    ReceiveEvent event;
    event.cycles = static_cast<std::uint32_t>(cycles);
    const std::uint8_t kind = tag & 0x7;
    if (kind < 6) {
      event.kind = static_cast<ReceiveEventKind>(kind);
      event.instruction = instruction_for(event.kind, value);
    } else {
      event.instruction = value;
      event.kind = static_cast<ReceiveEventKind>((tag >> 6) % 6);
      result.well_formed =
          result.well_formed && delay_control_kind(value) == std::optional(event.kind);
    }
    result.events.push_back(event);
  }
  return result;
}

// The verdict validate_receive_events must give, from the runs of equal cycles.
bool events_are_valid(std::span<const ReceiveEvent> events) {
  for (std::size_t begin = 0; begin < events.size();) {
    std::size_t end = begin + 1;
    while (end < events.size() && events[end].cycles == events[begin].cycles)
      ++end;
    if (end - begin > 2)
      return false;
    if (end - begin == 2 && is_pic(events[begin].kind) == is_pic(events[begin + 1].kind))
      return false;
    begin = end;
  }
  return true;
}

// What the emitted words do: every control on the cycle it takes effect, checked word by word.
std::vector<TimedControl> emitted_controls(std::span<const std::uint32_t> words,
                                           std::size_t prefix_words, std::uint32_t start,
                                           std::uint32_t horizon, PairAlignment alignment) {
  const auto decoded = diagnostic::diagnose_plan_program(words.subspan(prefix_words), std::nullopt);
  FUZZ_CHECK(decoded.has_value()) << outcome(decoded) << " on " << hex_words(words);
  FUZZ_CHECK(std::uint64_t{start} + decoded->event_cycles == horizon)
      << "words advance " << decoded->event_cycles << " from " << start << " to horizon " << horizon
      << ": " << hex_words(words);
  std::vector<TimedControl> controls;
  for (const diagnostic::DecodedPlanInstruction& instruction : decoded->instructions) {
    const std::uint64_t issue = std::uint64_t{start} + instruction.start_cycle;
    const std::uint64_t done = std::uint64_t{start} + instruction.end_cycle;
    if (const auto* control = std::get_if<IncomingControl>(&instruction.operation)) {
      controls.emplace_back(done, static_cast<std::uint8_t>(control->stream), control->value);
    } else if (const auto* send = std::get_if<diagnostic::Send>(&instruction.operation)) {
      FUZZ_CHECK(send->encoding == diagnostic::SendEncoding::PicPair &&
                 send->send_control == std::optional<std::uint8_t>(0) && send->raw_operand == 0)
          << "a control-only program sends: " << instruction;
      if (alignment == PairAlignment::EvenWordIndex) {
        FUZZ_CHECK((prefix_words + instruction.word_offset) % 2 == 0)
            << "pair at odd word index " << prefix_words + instruction.word_offset << " in "
            << hex_words(words);
      }
      for (const IncomingControl& carried : send->controls)
        controls.emplace_back(issue + 1, static_cast<std::uint8_t>(carried.stream), carried.value);
    } else {
      FUZZ_CHECK(std::holds_alternative<diagnostic::Delay>(instruction.operation))
          << "unexpected word " << instruction;
    }
  }
  std::ranges::sort(controls);
  return controls;
}

void check_emission(const FuzzedEvents& fuzzed, std::uint32_t start, std::uint32_t horizon,
                    std::size_t prefix_words, PairAlignment alignment) {
  const std::span<const ReceiveEvent> events = fuzzed.events;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const bool shared = receive_events_can_share_instruction(events[i], events[i + 1]);
    FUZZ_CHECK(shared == (events[i].cycles == events[i + 1].cycles &&
                          is_pic(events[i].kind) != is_pic(events[i + 1].kind)))
        << events[i] << ' ' << events[i + 1];
  }
  const auto valid = validate_receive_events(events);
  FUZZ_CHECK(valid.has_value() == events_are_valid(events)) << outcome(valid);
  if (!valid) {
    FUZZ_CHECK(valid.error() == schedule("incompatible simultaneous receive controls"))
        << outcome(valid);
  }

  std::vector<std::uint32_t> words(prefix_words, 0);
  std::uint32_t event_cycles = start;
  const auto emitted = append_receive_events(words, event_cycles, events, horizon, alignment);
  if (!valid) {
    FUZZ_CHECK(!emitted) << "refused events were emitted: " << hex_words(words);
  }
  if (emitted) {
    FUZZ_CHECK(event_cycles == horizon) << "cursor " << event_cycles << " horizon " << horizon;
    for (std::size_t i = 0; i < prefix_words; ++i) {
      FUZZ_CHECK(words[i] == 0) << "the words before the cursor changed";
    }
    if (fuzzed.well_formed) {
      std::vector<TimedControl> expected;
      for (const ReceiveEvent& event : events)
        expected.push_back(expected_control(event));
      std::ranges::sort(expected);
      const auto actual = emitted_controls(words, prefix_words, start, horizon, alignment);
      FUZZ_CHECK(actual == expected) << actual.size() << " controls emitted for " << expected.size()
                                     << " events: " << hex_words(words);
    }
  }

  // From the phase entry, the control-only program is exactly these words and the return.
  if (start != 0 || prefix_words != 0 || alignment != PairAlignment::EvenWordIndex)
    return;
  const auto program = build_scheduled_program({}, events, horizon);
  const bool sorted = std::ranges::is_sorted(events, {}, &ReceiveEvent::cycles);
  if (sorted) {
    FUZZ_CHECK(program.has_value() == emitted.has_value())
        << outcome(program) << " vs " << outcome(emitted);
    if (!program) {
      // The program builder validates first, then emits.
      const ExchangeError first = valid ? emitted.error() : valid.error();
      FUZZ_CHECK(program.error() == first) << outcome(program) << outcome(emitted);
      return;
    }
    std::vector<std::uint32_t> with_return = words;
    with_return.push_back(RETURN_INSTRUCTION);
    FUZZ_CHECK(*program == with_return) << hex_words(*program) << " vs " << hex_words(with_return);
  }
  if (program && fuzzed.well_formed) {
    const auto schedule_parts = TileProgramSchedule::from_parts(
        {}, std::vector<ReceiveEvent>(events.begin(), events.end()), horizon, std::nullopt);
    const auto validated = diagnostic::validate_tile_program(0, schedule_parts, *program);
    FUZZ_CHECK(validated.has_value())
        << outcome(validated) << " for the emitted program " << hex_words(*program);
  }
}

void check_plain_delays(std::uint32_t from, std::uint32_t target, std::size_t prefix_words,
                        WordParity parity) {
  {
    std::vector<std::uint32_t> words(prefix_words, 0);
    std::uint32_t cursor = from;
    const auto done = append_plain_delay(words, cursor, target);
    FUZZ_CHECK(done.has_value() == (target >= from)) << outcome(done);
    if (!done) {
      FUZZ_CHECK(done.error() == schedule("plan delay order")) << outcome(done);
    } else {
      const std::uint64_t distance = target - from;
      const std::size_t expected_words = (distance + PLAIN_DELAY_LIMIT - 1) / PLAIN_DELAY_LIMIT;
      FUZZ_CHECK(cursor == target && words.size() == prefix_words + expected_words)
          << "cursor " << cursor << " words " << words.size();
      std::uint64_t covered = 0;
      for (std::size_t i = prefix_words; i < words.size(); ++i) {
        FUZZ_CHECK((words[i] & DELAY_MASK) == DELAY_OPCODE) << std::hex << words[i];
        const std::uint32_t advance = instruction_advance(words[i]);
        FUZZ_CHECK(i + 1 == words.size() || advance == PLAIN_DELAY_LIMIT) << advance;
        covered += advance;
      }
      FUZZ_CHECK(covered == distance) << covered << " of " << distance;
    }
  }
  {
    std::vector<std::uint32_t> words(prefix_words, 0);
    std::uint32_t cursor = from;
    const auto done = append_plain_delay_aligned(words, cursor, target, parity);
    const std::size_t wanted = static_cast<std::size_t>(parity);
    std::optional<ExchangeError> expected_error;
    std::uint64_t delay_words = 0;
    if (target < from) {
      expected_error = schedule("plan delay order");
    } else {
      const std::uint64_t distance = target - from;
      if (distance == 0) {
        if (prefix_words % 2 != wanted)
          expected_error = schedule("SENDPICP instruction alignment");
      } else {
        delay_words = (distance + PLAIN_DELAY_LIMIT - 1) / PLAIN_DELAY_LIMIT;
        if ((prefix_words + delay_words) % 2 != wanted)
          ++delay_words;
        if (delay_words > distance)
          expected_error = schedule("SENDPICP instruction alignment");
      }
    }
    FUZZ_CHECK(done.has_value() == !expected_error.has_value() &&
               (done || done.error() == *expected_error))
        << outcome(done) << " from " << from << " to " << target << " with " << prefix_words
        << " words, parity " << wanted;
    if (done) {
      FUZZ_CHECK(cursor == target && words.size() == prefix_words + delay_words &&
                 words.size() % 2 == wanted)
          << "cursor " << cursor << " words " << words.size();
      std::uint64_t covered = 0;
      for (std::size_t i = prefix_words; i < words.size(); ++i) {
        FUZZ_CHECK((words[i] & DELAY_MASK) == DELAY_OPCODE) << std::hex << words[i];
        covered += instruction_advance(words[i]);
      }
      FUZZ_CHECK(covered == std::uint64_t{target} - from) << covered;
    }
  }
}

void check_send_control_words(std::span<const ReceiveEvent> events) {
  for (const ReceiveEvent& event : events) {
    const std::uint32_t count_minus_one = (event.instruction >> 7) % 80;
    const auto word = encode_send_control(count_minus_one, event);
    FUZZ_CHECK(word.has_value() == (count_minus_one <= 63)) << outcome(word);
    if (!word) {
      FUZZ_CHECK(word.error() == schedule("SENDPIC count")) << outcome(word);
      continue;
    }
    const std::uint32_t words[1] = {*word};
    const auto decoded = diagnostic::decode_operation(words, 0);
    FUZZ_CHECK(decoded.has_value()) << outcome(decoded);
    const auto* send = std::get_if<diagnostic::Send>(&decoded->operation);
    FUZZ_CHECK(send != nullptr && send->encoding == diagnostic::SendEncoding::Pic &&
               send->words == count_minus_one + 1 && send->controls.size() == 1)
        << *decoded;
    const auto [cycles, stream, value] = expected_control(event);
    const IncomingControl control = send->controls[0];
    // An XPIC control travels as its paired flag and 13-bit mux.
    FUZZ_CHECK(static_cast<std::uint8_t>(control.stream) == stream && control.value == value)
        << event << " encodes to " << control;
  }
}

// SENDPICP pairs from fuzzed operands and runs of one to three events: the documented order of
// errors, and on success a decode that gives back every operand and both controls.
void check_send_control_pairs(std::span<const ReceiveEvent> events) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const ReceiveEvent& first = events[i];
    const std::size_t length = std::min<std::size_t>(1 + first.instruction % 3, events.size() - i);
    const auto group = events.subspan(i, length);
    const std::uint32_t count_minus_one = (first.cycles >> 3) % 70;
    const std::uint32_t source = (first.instruction >> 4) % 0x40010;
    const std::uint32_t send_control = first.cycles % 9;
    const auto pair = encode_send_control_pair(count_minus_one, source, send_control, group);

    std::optional<ExchangeError> expected;
    const auto pic =
        std::ranges::find_if(group, [](const ReceiveEvent& e) { return is_pic(e.kind); });
    const auto xpic =
        std::ranges::find_if(group, [](const ReceiveEvent& e) { return is_xpic(e.kind); });
    if (count_minus_one > 63 || source > 0x3ffff || send_control > 7 || group.size() != 2)
      expected = schedule("SENDPICP operand");
    else if (pic == group.end())
      expected = schedule("SENDPICP PIC control");
    else if (xpic == group.end())
      expected = schedule("SENDPICP XPIC control");
    else if (pic->cycles != xpic->cycles)
      expected = schedule("SENDPICP event time");
    FUZZ_CHECK(pair.has_value() == !expected.has_value() && (pair || pair.error() == *expected))
        << outcome(pair) << " for count " << count_minus_one << ", source " << source
        << ", control " << send_control << ", " << group.size() << " events";
    if (!pair)
      continue;

    const std::uint32_t words[2] = {pair->instruction, pair->payload};
    const auto decoded = diagnostic::decode_operation(words, 0);
    FUZZ_CHECK(decoded.has_value() && decoded->width == 2) << outcome(decoded);
    const auto* send = std::get_if<diagnostic::Send>(&decoded->operation);
    FUZZ_CHECK(send != nullptr && send->encoding == diagnostic::SendEncoding::PicPair &&
               send->words == count_minus_one + 1 && send->raw_operand == source &&
               send->send_control == std::optional<std::uint8_t>(send_control) &&
               send->controls.size() == 2)
        << *decoded << " from " << *pair;
    const auto [xpic_cycles, xpic_stream, xpic_value] = expected_control(*xpic);
    const auto [pic_cycles, pic_stream, pic_value] = expected_control(*pic);
    FUZZ_CHECK(send->controls[0].value == xpic_value && send->controls[1].value == pic_value)
        << *send << " from " << *xpic << " and " << *pic;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ondrix_fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.u8();
  const std::uint32_t start_word = input.u32();
  std::uint32_t horizon_gap = input.u32();
  const std::uint32_t delay_gap = input.u32();
  const PairAlignment alignment =
      (mode & 0x1) != 0 ? PairAlignment::EvenWordIndex : PairAlignment::Unaligned;
  const std::uint32_t start = (mode & 0x2) != 0 ? start_word : 0;
  const std::size_t prefix_words = (mode >> 2) & 0x3;
  if ((mode & 0x10) == 0)
    horizon_gap &= 0xffff;

  const FuzzedEvents fuzzed = read_events(input, start);
  const std::uint64_t last = fuzzed.events.empty() ? start : fuzzed.events.back().cycles;
  const std::uint32_t horizon =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(last + horizon_gap, CYCLE_LIMIT));

  check_emission(fuzzed, start, horizon, prefix_words, alignment);
  // The delay steps run from the start to a target around it: a gap of up to 24 bits (mode
  // bit 6: the full 32), after the start or (mode bit 7) before it.
  const std::uint32_t gap = (mode & 0x40) != 0 ? delay_gap : delay_gap & 0xffffff;
  const std::uint32_t delay_target =
      (mode & 0x80) != 0 ? start - std::min(start, gap) : start + std::min(~start, gap);
  check_plain_delays(start, delay_target, prefix_words,
                     (mode & 0x20) != 0 ? WordParity::Odd : WordParity::Even);
  check_send_control_words(fuzzed.events);
  check_send_control_pairs(fuzzed.events);
  return 0;
}
