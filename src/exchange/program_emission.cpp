#include "ondrix/exchange/program_emission.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <functional>
#include <ios>
#include <limits>
#include <ostream>

#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/receive_window.hpp"

namespace ondrix_exchange {
namespace {

constexpr std::uint32_t MAXIMUM_SEND_WORDS = 64;          // a send word's 6-bit count
constexpr std::uint32_t MAXIMUM_SEND_OFF_WORDS = 4096;    // a send-off word's 12-bit count
constexpr std::uint32_t MAXIMUM_CONTROL_SEND_WORDS = 64;  // a SENDPIC or SENDPICP count
constexpr std::uint32_t CYCLES_LIMIT = std::numeric_limits<std::uint32_t>::max();

[[nodiscard]] WordParity parity_of(const std::vector<std::uint32_t>& words) {
  return words.size() % 2 == 0 ? WordParity::Even : WordParity::Odd;
}

[[nodiscard]] bool is_send_word(std::uint32_t word) {
  return (word & LONG_OPCODE_MASK) == SEND_OPCODE;
}

// The state of one message while it is emitted.
struct MessageCursor {
  std::uint32_t initial_instruction;
  std::uint32_t direction;
  std::uint32_t remaining;
  std::uint32_t sent = 0;
  bool started = false;
};

// Appends one payload chunk: the resized send word while the message has not started, a
// send-off word (offset 0, continuing where the previous instruction stopped) afterwards.
[[nodiscard]] std::expected<void, ExchangeError> emit_chunk(
    std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
    std::uint32_t initial_instruction, std::uint32_t direction, std::uint32_t& remaining,
    std::uint32_t& sent, bool& started, std::uint32_t chunk) {
  if (!started) {
    const auto send = resize_send(initial_instruction, chunk);
    if (!send)
      return fail(send.error());
    words.push_back(*send);
    started = true;
  } else {
    words.push_back(send_off(chunk - 1, direction, 0));
  }
  event_cycles += chunk;
  sent += chunk;
  remaining -= chunk;
  return {};
}

// The end of the control group that starts at `begin`: controls with equal cycles.
[[nodiscard]] std::size_t group_end(std::span<const ReceiveEvent> controls, std::size_t begin) {
  std::size_t end = begin + 1;
  while (end < controls.size() && controls[end].cycles == controls[begin].cycles)
    ++end;
  return end;
}

// Emits one control group inside a message: the payload up to one cycle before the group takes
// effect, then the SENDPIC word or SENDPICP pair that carries it with the next payload chunk.
//
//   cycle:  cursor ......... g-1         g          next-1 (or end)
//   words:  [send / send-off] [control instruction | payload ... ] next group
//
// `read_cycles` follows the latest control cycle the emission has looked at: the group's until
// the payload in front of it is out, then the next group's (or the message's end).
[[nodiscard]] std::expected<void, ExchangeError> emit_control_group(
    std::vector<std::uint32_t>& words, std::uint32_t& event_cycles,
    const ScheduledSenderRow& sender, MessageCursor& message, std::uint32_t initial_source,
    std::span<const ReceiveEvent> group, std::span<const ReceiveEvent> next_group,
    std::uint32_t& read_cycles) {
  const std::uint32_t cycles = group.front().cycles;
  read_cycles = cycles;
  if (cycles == 0)
    return schedule_error("send control at phase entry");
  const std::uint32_t control_start = cycles - 1;
  if (control_start < event_cycles)
    return schedule_error("send control order");
  const std::uint32_t distance = control_start - event_cycles;
  if (distance >= message.remaining)
    return schedule_error("send control beyond payload");
  const bool is_pair = group.size() > 1;
  if (auto ok =
          emit_sender_words(words, event_cycles, message.initial_instruction, message.direction,
                            message.remaining, message.sent, message.started, distance,
                            is_pair ? std::optional(WordParity::Even) : std::nullopt);
      !ok) {
    return ok;
  }

  read_cycles = next_group.empty() ? sender.end_cycles : next_group.front().cycles;
  std::uint32_t next_boundary = sender.end_cycles;
  if (!next_group.empty())
    next_boundary = next_group.front().cycles == 0 ? 0 : next_group.front().cycles - 1;
  if (next_boundary < event_cycles)
    return schedule_error("send control order");
  std::uint32_t available = next_boundary - event_cycles;
  // A pair that follows must start at an even word index: leave one cycle for a one-word
  // send-off in front of it when this instruction ends on an odd index.
  const bool next_is_pair = next_group.size() == 2;
  const std::size_t words_after_control = words.size() + group.size();
  if (next_is_pair && words_after_control % 2 == 1 && available > 1)
    --available;
  const std::uint32_t chunk = std::min({available, MAXIMUM_CONTROL_SEND_WORDS, message.remaining});
  if (chunk == 0)
    return schedule_error("empty receive-control continuation");

  if (is_pair) {
    // A pair carries an absolute source address: it restarts the payload where it stands.
    const std::uint64_t source = std::uint64_t{initial_source} + message.sent;
    if (source > CYCLES_LIMIT)
      return schedule_error("SENDPICP source overflow");
    const auto pair = encode_send_control_pair(chunk - 1, static_cast<std::uint32_t>(source),
                                               message.direction, group);
    if (!pair)
      return fail(pair.error());
    words.push_back(pair->instruction);
    words.push_back(pair->payload);
  } else {
    const auto word = encode_send_control(chunk - 1, group.front());
    if (!word)
      return fail(word.error());
    words.push_back(*word);
  }
  event_cycles += chunk;
  message.remaining -= chunk;
  message.sent += chunk;
  return {};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const SenderPayload& payload) {
  return out << "SenderPayload { initial_instruction: 0x" << std::hex << payload.initial_instruction
             << std::dec << ", payload_words: " << payload.payload_words << " }";
}

std::expected<SenderPayload, ExchangeError> sender_payload(const Row& row) {
  std::optional<std::uint32_t> initial_instruction;
  std::uint64_t payload_words = 0;
  for (const std::uint32_t word : row) {
    if (is_send_word(word)) {
      if (initial_instruction)
        return schedule_error("multiple initial sends");
      initial_instruction = word;
    } else if (!is_send_off(word)) {
      continue;
    }
    payload_words += instruction_advance(word);
    if (payload_words > CYCLES_LIMIT)
      return schedule_error("sender payload overflow");
  }
  if (!initial_instruction)
    return schedule_error("sender payload");
  // Every chunk of the message goes out with the send word's control (sender_row_timing
  // refuses a send word without a route direction among the row's own words as well).
  if (field::SEND_ROUTE.read(*initial_instruction) == 0)
    return schedule_error("sender payload route");
  return SenderPayload{*initial_instruction, static_cast<std::uint32_t>(payload_words)};
}

std::expected<void, ExchangeError> emit_sender_words(std::vector<std::uint32_t>& words,
                                                     std::uint32_t& event_cycles,
                                                     std::uint32_t initial_instruction,
                                                     std::uint32_t direction,
                                                     std::uint32_t& remaining, std::uint32_t& sent,
                                                     bool& started, std::uint32_t count,
                                                     std::optional<WordParity> final_word_parity) {
  if (remaining < count || std::uint64_t{event_cycles} + count > CYCLES_LIMIT ||
      std::uint64_t{sent} + count > CYCLES_LIMIT) {
    return schedule_error("sender payload overflow");
  }
  if (count == 0) {
    if (!started)
      return schedule_error("unencodable initial send control");
    if (final_word_parity && parity_of(words) != *final_word_parity)
      return schedule_error("SENDPICP instruction alignment");
    return {};
  }

  // Chunks: the first up to the send word's (or, once started, a send-off word's) limit, then
  // full send-off chunks, the last one short.
  const std::uint32_t first_limit = started ? MAXIMUM_SEND_OFF_WORDS : MAXIMUM_SEND_WORDS;
  const std::uint32_t first = std::min(count, first_limit);
  const std::uint32_t rest = count - first;
  const std::size_t chunk_count =
      1 + (rest + std::size_t{MAXIMUM_SEND_OFF_WORDS} - 1) / MAXIMUM_SEND_OFF_WORDS;
  const auto chunk_size = [&](std::size_t index) -> std::uint32_t {
    if (index == 0)
      return first;
    if (index + 1 < chunk_count)
      return MAXIMUM_SEND_OFF_WORDS;
    return rest - static_cast<std::uint32_t>(chunk_count - 2) * MAXIMUM_SEND_OFF_WORDS;
  };

  // One more word without changing the total fixes the parity: the last chunk of at least two
  // words becomes one word followed by the rest.
  std::optional<std::size_t> split;
  if (final_word_parity &&
      (words.size() + chunk_count) % 2 != static_cast<std::size_t>(*final_word_parity)) {
    for (std::size_t index = chunk_count; index-- > 0;) {
      if (chunk_size(index) >= 2) {
        split = index;
        break;
      }
    }
    if (!split)
      return schedule_error("SENDPICP instruction alignment");
  }

  for (std::size_t index = 0; index < chunk_count; ++index) {
    const std::uint32_t size = chunk_size(index);
    if (split == index) {
      if (auto ok = emit_chunk(words, event_cycles, initial_instruction, direction, remaining, sent,
                               started, 1);
          !ok) {
        return ok;
      }
      if (auto ok = emit_chunk(words, event_cycles, initial_instruction, direction, remaining, sent,
                               started, size - 1);
          !ok) {
        return ok;
      }
    } else if (auto ok = emit_chunk(words, event_cycles, initial_instruction, direction, remaining,
                                    sent, started, size);
               !ok) {
      return ok;
    }
  }
  if (final_word_parity && parity_of(words) != *final_word_parity)
    return schedule_error("SENDPICP instruction alignment");
  return {};
}

std::expected<void, ExchangeError> append_sender_message(std::vector<std::uint32_t>& words,
                                                         std::uint32_t& event_cycles,
                                                         const ScheduledSenderRow& sender,
                                                         std::span<const ReceiveEvent> controls) {
  std::uint32_t read_cycles = 0;
  return append_sender_message(words, event_cycles, sender, controls, read_cycles);
}

std::expected<void, ExchangeError> append_sender_message(std::vector<std::uint32_t>& words,
                                                         std::uint32_t& event_cycles,
                                                         const ScheduledSenderRow& sender,
                                                         std::span<const ReceiveEvent> controls,
                                                         std::uint32_t& read_cycles) {
  read_cycles = sender.end_cycles;
  if (auto ok = append_plain_delay(words, event_cycles, sender.start_cycles); !ok)
    return ok;
  const auto payload = sender_payload(sender.row);
  if (!payload)
    return fail(payload.error());
  // The message cannot end on a 32-bit cycle: it cannot end at end_cycles either.
  if (std::uint64_t{event_cycles} + payload->payload_words > CYCLES_LIMIT)
    return schedule_error("sender payload horizon");

  MessageCursor message{
      .initial_instruction = payload->initial_instruction,
      .direction = field::SEND_CONTROL.read(payload->initial_instruction),
      .remaining = payload->payload_words,
  };
  const std::uint32_t initial_source = field::SEND_BASE.read(payload->initial_instruction);

  for (std::size_t cursor = 0; cursor < controls.size();) {
    const std::size_t end = group_end(controls, cursor);
    const std::size_t next_end = end < controls.size() ? group_end(controls, end) : end;
    if (auto ok = emit_control_group(words, event_cycles, sender, message, initial_source,
                                     controls.subspan(cursor, end - cursor),
                                     controls.subspan(end, next_end - end), read_cycles);
        !ok) {
      return ok;
    }
    cursor = end;
  }
  read_cycles = sender.end_cycles;

  if (!message.started) {
    const std::uint32_t first = std::min(message.remaining, MAXIMUM_SEND_WORDS);
    if (auto ok = emit_chunk(words, event_cycles, message.initial_instruction, message.direction,
                             message.remaining, message.sent, message.started, first);
        !ok) {
      return ok;
    }
  }
  while (message.remaining != 0) {
    const std::uint32_t chunk = std::min(message.remaining, MAXIMUM_SEND_OFF_WORDS);
    words.push_back(send_off(chunk - 1, message.direction, 0));
    event_cycles += chunk;
    message.remaining -= chunk;
    message.sent += chunk;
  }
  if (event_cycles != sender.end_cycles)
    return schedule_error("sender payload horizon");
  return {};
}

std::expected<std::vector<std::uint32_t>, ExchangeError> build_scheduled_program(
    std::span<const ScheduledSenderRow> senders, std::span<const ReceiveEvent> receive_events,
    std::uint32_t horizon_cycles) {
  std::vector<const ScheduledSenderRow*> ordered;
  ordered.reserve(senders.size());
  for (const ScheduledSenderRow& sender : senders)
    ordered.push_back(&sender);
  // Schedules mostly place in time order: skip the sort (and its buffer) when nothing moves.
  if (!std::ranges::is_sorted(ordered, std::less{}, &ScheduledSenderRow::start_cycles))
    std::ranges::stable_sort(ordered, std::less{}, &ScheduledSenderRow::start_cycles);
  for (std::size_t i = 1; i < ordered.size(); ++i) {
    if (ordered[i - 1]->end_cycles > ordered[i]->start_cycles)
      return schedule_error("overlapping outgoing messages");
  }

  std::vector<ReceiveEvent> events(receive_events.begin(), receive_events.end());
  if (!std::ranges::is_sorted(events, std::less{}, &ReceiveEvent::cycles))
    std::ranges::stable_sort(events, std::less{}, &ReceiveEvent::cycles);
  if (auto ok = validate_receive_events(events); !ok)
    return fail(ok.error());

  // Roughly: a delay and a control word per event, four words per message, the return.
  std::vector<std::uint32_t> words;
  words.reserve(2 * events.size() + 4 * ordered.size() + 2);
  std::uint32_t event_cycles = 0;
  const std::span<const ReceiveEvent> all_events = events;
  std::size_t event_index = 0;
  for (const ScheduledSenderRow* sender : ordered) {
    std::size_t before_start = event_index;
    while (before_start < events.size() && events[before_start].cycles < sender->start_cycles)
      ++before_start;
    if (auto ok = append_receive_events(words, event_cycles,
                                        all_events.subspan(event_index, before_start - event_index),
                                        sender->start_cycles, PairAlignment::EvenWordIndex);
        !ok) {
      return fail(ok.error());
    }
    std::size_t through_end = before_start;
    while (through_end < events.size() && events[through_end].cycles <= sender->end_cycles)
      ++through_end;
    if (auto ok =
            append_sender_message(words, event_cycles, *sender,
                                  all_events.subspan(before_start, through_end - before_start));
        !ok) {
      return fail(ok.error());
    }
    event_index = through_end;
  }
  if (auto ok = append_receive_events(words, event_cycles, all_events.subspan(event_index),
                                      horizon_cycles, PairAlignment::EvenWordIndex);
      !ok) {
    return fail(ok.error());
  }
  words.push_back(RETURN_INSTRUCTION);
  // Every step moved the cursor by the advance of the words it appended, and the last one
  // ended at the horizon.
  assert(plan_event_cycles(words) == horizon_cycles &&
         "an emitted program's total advance is its horizon");
  return words;
}

}  // namespace ondrix_exchange
