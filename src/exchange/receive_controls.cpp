/*
 * Turns timed PIC and XPIC controls into instruction words appended to a program. The functions
 * that append share two pieces of state, the word list and event_cycles, and advance them together
 * so that event_cycles equals the cycles covered by the words so far. append_receive_events groups
 * events by cycle, emits a single control as a delay word and two simultaneous ones as a SENDPICP
 * pair, then pads to the horizon. Events must arrive sorted by cycle. On an error the words
 * already appended stay in the list, so the caller has to discard it.
 */
#include "ondrix/exchange/receive_controls.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <ios>
#include <ostream>

namespace ondrix_exchange {
namespace {

constexpr std::uint32_t MAXIMUM_CONTROL_SEND_COUNT_MINUS_ONE = 63;  // 6-bit count field
// A control pair holds the timeline for at most this many cycles.
constexpr std::uint32_t MAXIMUM_CONTROL_PAIR_ADVANCE = MAXIMUM_CONTROL_SEND_COUNT_MINUS_ONE + 1;

void append_delay_chunk(std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
                        std::uint32_t chunk) {
  assert(chunk >= 1 && chunk <= MAXIMUM_PLAIN_DELAY_CYCLES && "a plain delay covers 1..2^19");
  // The operand is one less than the cycles held, so a chunk of 0 would wrap.
  words.push_back(delay(chunk - 1));
  event_cycles += chunk;
}

[[nodiscard]] std::uint32_t parity_of(std::size_t length) {
  return static_cast<std::uint32_t>(length % 2);
}

// One SENDPICP pair issued one cycle before its two simultaneous controls take effect. It holds
// the timeline until one cycle before the next control (or the horizon), at most 64 cycles.
//
//   cycle:   c-1        c          next-1
//   words:   [pair issued | controls | ... held ...] next word
[[nodiscard]] std::expected<void, ExchangeError> append_control_pair(
    std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
    std::span<const ReceiveEvent> group, std::uint32_t next_start, PairAlignment alignment) {
  const std::uint32_t cycles = group.front().cycles;
  // The pair is issued one cycle before its controls take effect, and cycle 0 has no cycle before
  // it.
  if (cycles == 0)
    return schedule_error("receive control at phase entry");
  const std::uint32_t instruction_start = cycles - 1;
  // EvenWordIndex may split the delay into one more word so that the pair starts at an even index;
  // Unaligned takes whatever index results.
  switch (alignment) {
    case PairAlignment::EvenWordIndex:
      if (auto ok =
              append_plain_delay_aligned(words, event_cycles, instruction_start, WordParity::Even);
          !ok) {
        return ok;
      }
      break;
    case PairAlignment::Unaligned:
      if (auto ok = append_plain_delay(words, event_cycles, instruction_start); !ok)
        return ok;
      break;
  }
  // Checked before the unsigned subtraction below, which would otherwise wrap to a huge interval.
  if (next_start < event_cycles)
    return schedule_error("receive control order");
  // Example: controls at cycle 10 with the next event at 200 are issued at 9. Of the 190 cycles up
  // to 199 the pair holds 64 and leaves the cursor at 73; the following append covers the rest.
  const std::uint32_t advance = std::min(next_start - event_cycles, MAXIMUM_CONTROL_PAIR_ADVANCE);
  // With sorted events this happens when the horizon is the very cycle on which the pair is
  // issued.
  if (advance == 0)
    return schedule_error("empty SENDPICP interval");
  const auto pair = encode_send_control_pair(advance - 1, 0, 0, group);
  if (!pair)
    return fail(pair.error());
  words.push_back(pair->instruction);
  words.push_back(pair->payload);
  event_cycles += advance;
  return {};
}

// One control as its own PIC or XPIC delay word, issued at most its maximum advance before the
// event; a longer gap is filled with plain delays first.
[[nodiscard]] std::expected<void, ExchangeError> append_timed_control(
    std::vector<std::uint32_t>& words, std::uint32_t& event_cycles, const ReceiveEvent& event) {
  if (event.cycles < event_cycles)
    return schedule_error("receive event order");
  // The control takes effect at the end of its own advance, so it needs at least one cycle between
  // the cursor and the event.
  if (event.cycles == event_cycles)
    return schedule_error("receive control issue interval");
  const auto maximum_advance = maximum_timed_instruction_advance(event.instruction);
  if (!maximum_advance)
    return schedule_error("receive timed event");
  // The plain delay stops exactly the maximum advance before the event, and the control word then
  // covers the remainder.
  if (event.cycles - event_cycles > *maximum_advance) {
    if (auto ok = append_plain_delay(words, event_cycles, event.cycles - *maximum_advance); !ok) {
      return ok;
    }
  }
  // Works on a copy, because the advance is rewritten to fit the gap and the event itself must
  // stay as it was.
  std::uint32_t instruction = event.instruction;
  if (auto ok = set_instruction_advance(instruction, event.cycles - event_cycles); !ok)
    return ok;
  words.push_back(instruction);
  event_cycles = event.cycles;
  return {};
}

}  // namespace

// Encodes one control together with a send of count_minus_one + 1 words. The event's cycle is not
// looked at: the caller has to place the word one cycle before the control is due.
std::expected<std::uint32_t, ExchangeError> encode_send_control(std::uint32_t count_minus_one,
                                                                const ReceiveEvent& event) {
  using namespace send_control_field;
  if (count_minus_one > MAXIMUM_CONTROL_SEND_COUNT_MINUS_ONE) {
    return schedule_error("SENDPIC count");
  }
  // Both kinds share the selector and operand fields. PIC selectors are shifted by
  // SENDPIC_PIC_SELECTOR_BASE, while XPIC selectors go in unchanged.
  const bool pic = is_pic(event.kind);
  const std::uint32_t selector =
      pic ? SENDPIC_PIC_SELECTOR_BASE + field::PIC_SELECTOR.read(event.instruction)
          : field::XPIC_SELECTOR.read(event.instruction);
  const std::uint32_t operand =
      pic ? field::PIC_VALUE.read(event.instruction) : field::XPIC_MUX.read(event.instruction);
  return SEND_CONTROL_OPCODE | field::SEND_COUNT.place(count_minus_one) |
         SENDPIC_SELECTOR.place(selector) | SENDPIC_OPERAND.place(operand);
}

std::expected<SendControlPair, ExchangeError> encode_send_control_pair(
    std::uint32_t count_minus_one, std::uint32_t source_word_address, std::uint32_t send_control,
    std::span<const ReceiveEvent> events) {
  using namespace send_control_field;
  // Exactly two events are required because the searches below take the first of each kind and
  // would silently ignore a third.
  if (count_minus_one > PAIR_COUNT.maximum() || source_word_address > PAIR_SOURCE.maximum() ||
      send_control > PAIR_SEND_CONTROL.maximum() || events.size() != 2) {
    return schedule_error("SENDPICP operand");
  }
  // The two events may come in either order. Two of the same kind fail in one of the two searches.
  const auto pic =
      std::ranges::find_if(events, [](const ReceiveEvent& event) { return is_pic(event.kind); });
  if (pic == events.end())
    return schedule_error("SENDPICP PIC control");
  const auto xpic =
      std::ranges::find_if(events, [](const ReceiveEvent& event) { return is_xpic(event.kind); });
  if (xpic == events.end())
    return schedule_error("SENDPICP XPIC control");
  // The pair has a single issue time, so controls due on different cycles cannot share it.
  if (pic->cycles != xpic->cycles)
    return schedule_error("SENDPICP event time");

  // The PIC control is divided between the two words: its selector goes here and its value into
  // the payload, next to the whole XPIC control.
  const std::uint32_t instruction =
      PAIR_OPCODE_MASK | PAIR_PIC_SELECTOR.place(field::PIC_SELECTOR.read(pic->instruction)) |
      PAIR_COUNT.place(count_minus_one) | PAIR_SOURCE.place(source_word_address) |
      PAIR_SEND_CONTROL.place(send_control);
  const std::uint32_t payload = PAYLOAD_XPIC.place(field::XPIC_CONTROL.read(xpic->instruction)) |
                                PAYLOAD_PIC.place(field::PIC_VALUE.read(pic->instruction));
  return SendControlPair{instruction, payload};
}

// Advances the cursor to target_cycles with as few delay words as possible, and appends nothing if
// it is already there. With the limit of 2^19 = 524288, a gap of 600000 becomes 524288 + 75712.
std::expected<void, ExchangeError> append_plain_delay(std::vector<std::uint32_t>& words,
                                                      std::uint32_t& event_cycles,
                                                      std::uint32_t target_cycles) {
  if (target_cycles < event_cycles)
    return schedule_error("plan delay order");
  while (event_cycles != target_cycles) {
    append_delay_chunk(words, event_cycles,
                       std::min(target_cycles - event_cycles, MAXIMUM_PLAIN_DELAY_CYCLES));
  }
  return {};
}

// Like append_plain_delay, but the word count after it must have the given parity. Example for
// Even and a distance of 10: from 3 words a single delay of 10 is enough, while from 4 words it is
// split into 9 and 1.
std::expected<void, ExchangeError> append_plain_delay_aligned(std::vector<std::uint32_t>& words,
                                                              std::uint32_t& event_cycles,
                                                              std::uint32_t target_cycles,
                                                              WordParity parity) {
  if (target_cycles < event_cycles)
    return schedule_error("plan delay order");
  // Relies on the enum values matching length % 2.
  const std::uint32_t wanted = static_cast<std::uint32_t>(parity);
  const std::uint32_t distance = target_cycles - event_cycles;
  // No cycles are left for a delay word, so the parity has to be right already.
  if (distance == 0) {
    if (parity_of(words.size()) == wanted)
      return {};
    return schedule_error("SENDPICP instruction alignment");
  }
  const std::uint32_t minimum_words =
      (distance - 1) / MAXIMUM_PLAIN_DELAY_CYCLES + 1;  // ceil, without overflow
  // One more word flips the parity without changing the total number of cycles.
  const std::uint32_t delay_words =
      minimum_words + (parity_of(words.size() + minimum_words) == wanted ? 0u : 1u);
  // A delay word takes at least one cycle, so a distance of 1 cannot be split in two.
  if (delay_words > distance)
    return schedule_error("SENDPICP instruction alignment");

  // Earlier words take as many cycles as they can while leaving one for each word to come.
  std::uint32_t remaining = distance;
  for (std::uint32_t remaining_words = delay_words; remaining_words >= 1; --remaining_words) {
    // Without the reserved cycles the first word could use up the whole distance and leave a later
    // one with a chunk of 0.
    const std::uint32_t chunk =
        std::min(remaining - (remaining_words - 1), MAXIMUM_PLAIN_DELAY_CYCLES);
    append_delay_chunk(words, event_cycles, chunk);
    remaining -= chunk;
  }
  assert(remaining == 0 && parity_of(words.size()) == wanted && "aligned delay must land exactly");
  return {};
}

std::expected<void, ExchangeError> append_receive_events(std::vector<std::uint32_t>& words,
                                                         std::uint32_t& event_cycles,
                                                         std::span<const ReceiveEvent> events,
                                                         std::uint32_t horizon_cycles,
                                                         PairAlignment alignment) {
  // Grouping compares neighbours, so simultaneous controls are recognized only when they are
  // adjacent.
  for (std::size_t cursor = 0; cursor < events.size();) {
    std::size_t end = cursor + 1;
    while (end < events.size() && events[end].cycles == events[cursor].cycles)
      ++end;
    const auto group = events.subspan(cursor, end - cursor);
    if (group.size() == 2) {
      // Stops one cycle before the next event, since a timed control needs an advance of at least
      // one and another pair is issued one cycle early. The test for 0 keeps the subtraction from
      // wrapping.
      const std::uint32_t next_start = end < events.size()
                                           ? (events[end].cycles == 0 ? 0 : events[end].cycles - 1)
                                           : horizon_cycles;
      if (auto ok = append_control_pair(words, event_cycles, group, next_start, alignment); !ok) {
        return ok;
      }
    } else if (group.size() == 1) {
      if (auto ok = append_timed_control(words, event_cycles, group.front()); !ok)
        return ok;
    } else {
      // More than two controls cannot take effect on one cycle; emitting only one of them
      // would lose the others silently.
      return schedule_error("incompatible simultaneous receive controls");
    }
    cursor = end;
  }
  // Fails if the events already ran past the horizon. With no events, this delay is the entire
  // output.
  return append_plain_delay(words, event_cycles, horizon_cycles);
}

std::ostream& operator<<(std::ostream& out, const SendControlPair& pair) {
  // Saved because std::hex would otherwise stay in effect for the caller's later output.
  const auto flags = out.flags();
  out << "SendControlPair { instruction: 0x" << std::hex << pair.instruction << ", payload: 0x"
      << pair.payload << " }";
  out.flags(flags);
  return out;
}

}  // namespace ondrix_exchange
