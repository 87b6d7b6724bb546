// The steady-offset analysis of a tile schedule: for how many offsets, from the one a sender or
// receive was prepared at, its emission on the tile gives exactly the same result, and whether
// that repeats with the period of a plain delay's word count parity. The parts inside a placed
// message are in tile_schedule_steady_message.cpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ondrix/exchange/program_emission.hpp"
#include "ondrix/exchange/receive_controls.hpp"
#include "ondrix/exchange/tile_schedule.hpp"
#include "ondrix/exchange/words.hpp"
#include "tile_schedule_internal.hpp"

namespace ondrix_exchange {
namespace {

using detail::CYCLES_LIMIT;
using detail::steady_split_at;

// The most cycles a control-only SENDPICP pair holds the timeline (its 6-bit count).
constexpr std::uint32_t MAXIMUM_CONTROL_PAIR_HOLD = 64;

}  // namespace

// --- how long an emission stays the same ------------------------------------------------------
//
// A transfer at offset x emits on each of its tiles as: the program up to the checkpoint it
// resumes from; F, the placed controls between that checkpoint and the transfer; the delay from
// F's end p to the transfer; the transfer's own block (a message without controls, or a
// receive's controls); and the placed items after it, starting with the delay from the block's
// end to the first of them. Moving the transfer one cycle later keeps all of that but the two
// delays, and changes those only in their word counts, which decide the word index parity that
// later control pairs need; the functions below say for how many offsets both counts stay.
//
//   checkpoint .. F .. p ~~~~ gap grows ~~~~ [block] ~~~~ gap shrinks ~~~~ next placed item ..
//
// Delay word counts: a plain delay of g cycles takes ceil(g / 2^19) words; a timed control
// that follows g cycles after the cursor takes one word and ceil((g - A) / 2^19) delays before
// it when g > A (its longest advance); a control pair restores the even word index itself, so
// nothing after it depends on the count before it, as long as its aligned delay has two cycles.
// A pair that ends F or a receive holds until the next control (64 cycles at most); its hold
// must be the full 64 throughout, or reach the horizon, which moves with the transfer.

namespace {

constexpr std::uint64_t DELAY = MAXIMUM_PLAIN_DELAY_CYCLES;
// The period of a plain delay's word count parity.
constexpr std::uint32_t REPETITION_PERIOD = 2 * MAXIMUM_PLAIN_DELAY_CYCLES;

[[nodiscard]] std::uint64_t delay_words(std::uint64_t cycles) {
  return (cycles + DELAY - 1) / DELAY;
}

// For how many offsets the placed controls `placed`, which end with a pair whose hold reaches a
// moved control at `next_cycles` short of 64 cycles, stay so: while the hold grows to 64.
// Nothing when they end otherwise.
[[nodiscard]] std::optional<std::uint32_t> steady_short_hold_before(
    std::span<const ReceiveEvent> placed, std::uint32_t next_cycles) {
  const std::size_t size = placed.size();
  if (size < 2 || placed[size - 2].cycles != placed[size - 1].cycles ||
      (size > 2 && placed[size - 3].cycles == placed[size - 1].cycles))
    return std::nullopt;
  const std::uint32_t cycles = placed.back().cycles;
  if (cycles == 0 || next_cycles <= cycles || next_cycles - cycles >= MAXIMUM_CONTROL_PAIR_HOLD)
    return std::nullopt;
  return MAXIMUM_CONTROL_PAIR_HOLD - (next_cycles - cycles);
}

}  // namespace

std::optional<std::uint32_t> TileProgramSchedule::steady_end_of(
    const detail::EmissionCursor& cursor, std::size_t events_end, std::uint32_t next_cycles) const {
  const auto rest = std::span<const ReceiveEvent>(index_->events)
                        .subspan(cursor.event_index, events_end - cursor.event_index);
  if (rest.empty())
    return cursor.event_cycles;
  std::size_t last = rest.size() - 1;
  while (last > 0 && rest[last - 1].cycles == rest.back().cycles)
    --last;
  const std::uint32_t cycles = rest.back().cycles;
  switch (rest.size() - last) {
    case 1:
      return cycles;
    case 2:
      if (cycles == 0 || next_cycles < cycles || next_cycles - cycles < MAXIMUM_CONTROL_PAIR_HOLD) {
        return std::nullopt;
      }
      return cycles - 1 + MAXIMUM_CONTROL_PAIR_HOLD;
    default:
      return std::nullopt;
  }
}

std::optional<std::uint32_t> TileProgramSchedule::steady_after(std::uint32_t end,
                                                               std::size_t event_index,
                                                               std::size_t sender_index) const {
  const bool has_event = event_index < index_->events.size();
  const bool has_sender = sender_index < index_->senders.size();
  if (!has_event && !has_sender)
    return CYCLES_LIMIT;
  const std::uint32_t event_cycles = has_event ? index_->events[event_index].cycles : 0;
  if (has_sender && (!has_event || index_->senders[sender_index].start_cycles <= event_cycles)) {
    // A plain delay to the next message, g cycles: its word count falls when g reaches the
    // multiple of 2^19 below it.
    const std::uint32_t start = index_->senders[sender_index].start_cycles;
    if (start <= end)
      return std::nullopt;
    const std::uint64_t gap = start - end;
    return static_cast<std::uint32_t>(gap - (delay_words(gap) - 1) * DELAY);
  }
  if (event_cycles <= end)
    return std::nullopt;
  std::size_t group_end = event_index + 1;
  while (group_end < index_->events.size() && index_->events[group_end].cycles == event_cycles)
    ++group_end;
  const std::uint64_t gap = event_cycles - end;
  switch (group_end - event_index) {
    case 1: {
      const auto advance =
          maximum_timed_instruction_advance(index_->events[event_index].instruction);
      if (!advance)
        return std::nullopt;
      if (gap <= *advance)
        return static_cast<std::uint32_t>(gap);
      return static_cast<std::uint32_t>(gap - *advance - (delay_words(gap - *advance) - 1) * DELAY);
    }
    case 2:
      // The aligned delay to the pair's issue needs two cycles.
      if (gap < 4)
        return std::nullopt;
      return static_cast<std::uint32_t>(gap - 3);
    default:
      return std::nullopt;
  }
}

std::optional<detail::SteadyOffsets> TileProgramSchedule::steady_sender_offsets(
    const Row& row, const SenderRowTiming& timing) const {
  const std::size_t kept = resume_checkpoint(
      Change{.first_event_cycles = std::nullopt, .sender_start = timing.start_cycles});
  const detail::EmissionCursor cursor =
      kept == 0 ? detail::EmissionCursor{} : index_->checkpoints[kept - 1].cursor;
  // No placed message between the checkpoint and the new one.
  const auto position = std::ranges::upper_bound(index_->senders, timing.start_cycles, {},
                                                 &detail::SenderSlot::start_cycles);
  if (static_cast<std::size_t>(position - index_->senders.begin()) != cursor.sender_index)
    return std::nullopt;
  const auto events = std::span<const ReceiveEvent>(index_->events);
  const auto after = std::ranges::lower_bound(events.subspan(cursor.event_index),
                                              timing.start_cycles, {}, &ReceiveEvent::cycles);
  const auto after_index = static_cast<std::size_t>(after - events.begin());
  // The placed controls inside the message, which it carries.
  std::size_t inside_end = after_index;
  while (inside_end < events.size() && events[inside_end].cycles <= timing.end_cycles)
    ++inside_end;
  std::optional<std::uint32_t> inside;
  if (inside_end != after_index) {
    inside = steady_controls_in_sender(row, timing, after_index, inside_end);
    if (!inside)
      return std::nullopt;
  }
  // F's last pair holds until the send starts, where its segment ends.
  if (timing.start_cycles == CYCLES_LIMIT)
    return std::nullopt;
  // A pair there whose hold, short of 64 cycles, reaches the send's start keeps its two words
  // while the hold grows, and the message follows at once.
  const auto end = steady_end_of(cursor, after_index, timing.start_cycles + 1);
  std::optional<std::uint32_t> held;
  if (!end) {
    held = steady_short_hold_before(
        events.subspan(cursor.event_index, after_index - cursor.event_index),
        timing.start_cycles + 1);
    if (!held)
      return std::nullopt;
  } else if (timing.start_cycles <= *end) {
    return std::nullopt;
  }
  const auto later = steady_after(timing.end_cycles, inside_end, cursor.sender_index);
  if (!later)
    return std::nullopt;
  // Nothing after the message needs a word index, nor anything inside it.
  if (*later == CYCLES_LIMIT && !inside && !held)
    return detail::SteadyOffsets{.count = CYCLES_LIMIT, .periodic = true};
  std::uint64_t before = CYCLES_LIMIT;
  if (held) {
    before = *held;
  } else {
    const std::uint64_t gap = timing.start_cycles - *end;
    before = delay_words(gap) * DELAY + 1 - gap;
  }
  const auto count = static_cast<std::uint32_t>(
      std::min({before, std::uint64_t{*later}, std::uint64_t{inside.value_or(CYCLES_LIMIT)}}));
  // Far in front of the next placed item, a period later the delays before and after the message
  // each hold two words more and two words fewer: the same word index parity everywhere, so the
  // same outcome, while the delay after it stays over a period long.
  std::uint32_t next_cycles = CYCLES_LIMIT;
  if (inside_end < events.size())
    next_cycles = events[inside_end].cycles;
  if (cursor.sender_index < index_->senders.size())
    next_cycles = std::min(next_cycles, index_->senders[cursor.sender_index].start_cycles);
  if (!inside && !held && next_cycles > timing.end_cycles &&
      next_cycles - timing.end_cycles > 2 * REPETITION_PERIOD) {
    return detail::SteadyOffsets{
        .count = count,
        .periodic = true,
        .periodic_offsets = next_cycles - timing.end_cycles - REPETITION_PERIOD};
  }
  return detail::SteadyOffsets{.count = count, .periodic = false};
}

std::optional<detail::SteadyOffsets> TileProgramSchedule::steady_receive_offsets(
    const PreparedReceive& prepared) const {
  const std::span<const ReceiveEvent> moving = prepared.window.events;
  if (prepared.replaced_teardown || moving.empty())
    return std::nullopt;
  const std::size_t kept = resume_checkpoint(
      Change{.first_event_cycles = moving.front().cycles, .sender_start = std::nullopt});
  const detail::EmissionCursor cursor =
      kept == 0 ? detail::EmissionCursor{} : index_->checkpoints[kept - 1].cursor;
  const bool has_sender = cursor.sender_index < index_->senders.size();
  if (!has_sender || index_->senders[cursor.sender_index].start_cycles > moving.back().cycles)
    return steady_receive_in_segment(moving, cursor, prepared.window.horizon);
  // The receive reaches into the messages that emission meets next. Its controls before a
  // message's start emit in the segment in front of it, which ends at that fixed start whatever
  // lies inside; its controls inside a message emit in the message; the controls after its end
  // emit from the message's end on. Each part keeps its word count while its own stretch
  // lasts, and with it the word index parity the next part starts on.
  //
  //   ... [group] ~~ delay ~~ |M.start ~~ [group] ... [group | chunk] ~~ M.end| ~~ [group] ...
  std::uint32_t steady = CYCLES_LIMIT;
  detail::EmissionCursor from = cursor;
  for (std::span<const ReceiveEvent> rest = moving; !rest.empty();) {
    if (from.sender_index >= index_->senders.size() ||
        index_->senders[from.sender_index].start_cycles > rest.back().cycles) {
      const auto in_segment = steady_receive_in_segment(rest, from, prepared.window.horizon);
      if (!in_segment)
        return std::nullopt;
      steady = std::min(steady, in_segment->count);
      break;
    }
    const detail::SenderSlot& message = index_->senders[from.sender_index];
    const auto inside = static_cast<std::size_t>(
        std::ranges::lower_bound(rest, message.start_cycles, {}, &ReceiveEvent::cycles) -
        rest.begin());
    const auto inside_end = static_cast<std::size_t>(
        std::ranges::upper_bound(rest, message.end_cycles, {}, &ReceiveEvent::cycles) -
        rest.begin());
    if (inside != 0) {
      const auto in_segment = steady_receive_in_segment(rest.first(inside), from, CYCLES_LIMIT);
      if (!in_segment)
        return std::nullopt;
      steady = std::min(steady, in_segment->count);
    }
    // A message the receive spans without a control in it emits its own words alone.
    if (inside != inside_end) {
      const auto in_message =
          steady_receive_in_message(rest.subspan(inside, inside_end - inside), from);
      if (!in_message)
        return std::nullopt;
      steady = std::min(steady, in_message->count);
    }
    rest = rest.subspan(inside_end);
    if (rest.empty())
      break;
    // Emission goes on from the message's end, past the placed controls in it, on the word index
    // parity the message's steady count keeps; the counts below read no parity.
    const auto placed_events = std::span<const ReceiveEvent>(index_->events);
    const auto past_message = std::ranges::upper_bound(
        placed_events.subspan(from.event_index), message.end_cycles, {}, &ReceiveEvent::cycles);
    from = detail::EmissionCursor{
        .event_cycles = message.end_cycles,
        .word_parity = 0,
        .sender_index = from.sender_index + 1,
        .event_index = static_cast<std::uint32_t>(past_message - placed_events.begin())};
  }
  return detail::SteadyOffsets{.count = steady, .periodic = false};
}

// The receive's controls `moving`, which all lie before the next placed message from `cursor` on;
// `horizon` is the receive's own. Placed controls among them split them (steady_split_at).
std::optional<detail::SteadyOffsets> TileProgramSchedule::steady_receive_in_segment(
    std::span<const ReceiveEvent> moving, const detail::EmissionCursor& cursor,
    std::uint32_t horizon) const {
  const ReceiveEvent& first = moving.front();
  const std::uint32_t last_cycles = moving.back().cycles;
  const bool has_sender = cursor.sender_index < index_->senders.size();
  if (has_sender && index_->senders[cursor.sender_index].start_cycles <= last_cycles)
    return std::nullopt;
  const auto events = std::span<const ReceiveEvent>(index_->events);
  const auto before_end =
      static_cast<std::size_t>(std::ranges::lower_bound(events.subspan(cursor.event_index),
                                                        first.cycles, {}, &ReceiveEvent::cycles) -
                               events.begin());
  if (before_end < events.size() && events[before_end].cycles <= last_cycles) {
    return steady_split_at(moving, events[before_end].cycles, [&](auto part) {
      return steady_receive_in_segment(part, cursor, horizon);
    });
  }
  std::uint64_t steady = CYCLES_LIMIT;
  bool periodic = true;
  const auto end = steady_end_of(cursor, before_end, first.cycles);
  if (!end) {
    // A placed pair right in front whose hold, short of 64 cycles, reaches the receive's first
    // control, which then follows at once: the pair keeps its two words (and the even word
    // index it restores) while its hold grows to 64.
    const std::optional<std::uint32_t> held = steady_short_hold_before(
        events.subspan(cursor.event_index, before_end - cursor.event_index), first.cycles);
    if (!held)
      return std::nullopt;
    steady = *held;
    periodic = false;
  } else if (first.cycles <= *end) {
    return std::nullopt;
  } else if (const std::uint64_t gap = first.cycles - *end;
             moving.size() > 1 && moving[1].cycles == first.cycles) {
    // The aligned delay in front of a pair needs room for one word more.
    if (gap < 3)
      return std::nullopt;
  } else {
    const auto maximum_advance = maximum_timed_instruction_advance(first.instruction);
    if (!maximum_advance)
      return std::nullopt;
    const std::uint64_t advance = *maximum_advance;
    std::uint64_t next_gap = advance + 1;
    if (gap > advance)
      next_gap = advance + delay_words(gap - advance) * DELAY + 1;
    steady = next_gap - gap;
    periodic = gap > advance;  // below, the timed control's own advance grows first
  }

  // Where the receive's emission ends: at its last timed control, or where its last pair's
  // hold ends, which must stay 64 cycles up to a placed item or follow the moving horizon. A
  // hold already short of 64 reaches the placed item itself, which then follows at once: the
  // pair keeps its two words while its hold shrinks, as long as it holds a cycle.
  std::uint32_t block_end = last_cycles;
  bool towards_horizon = false;
  const bool ends_with_pair = moving.size() > 1 && moving[moving.size() - 2].cycles == last_cycles;
  const bool has_later_event = before_end < events.size();
  if (ends_with_pair) {
    std::optional<std::uint32_t> hold_limit;  // the fixed cycle the hold runs towards
    if (has_later_event && (!has_sender || events[before_end].cycles <
                                               index_->senders[cursor.sender_index].start_cycles)) {
      hold_limit = events[before_end].cycles - 1;
    } else if (has_sender) {
      hold_limit = index_->senders[cursor.sender_index].start_cycles;
    } else if (horizon < event_cycles_) {
      hold_limit = event_cycles_;
      towards_horizon = true;
    }
    if (last_cycles == 0)
      return std::nullopt;
    if (hold_limit) {
      if (*hold_limit <= last_cycles)
        return std::nullopt;
      const std::uint32_t hold = *hold_limit - (last_cycles - 1);
      if (hold < MAXIMUM_CONTROL_PAIR_HOLD) {
        steady = std::min<std::uint64_t>(steady, *hold_limit - last_cycles);
        block_end = CYCLES_LIMIT;
        periodic = false;
      } else {
        steady = std::min<std::uint64_t>(steady, hold - MAXIMUM_CONTROL_PAIR_HOLD + 1);
        block_end = last_cycles - 1 + MAXIMUM_CONTROL_PAIR_HOLD;
      }
    } else {
      block_end = CYCLES_LIMIT;  // the hold follows the horizon: nothing placed comes after
    }
  }
  std::uint32_t periodic_offsets = CYCLES_LIMIT;
  if (block_end != CYCLES_LIMIT) {
    const auto later = steady_after(block_end, before_end, cursor.sender_index);
    if (!later)
      return std::nullopt;
    steady = std::min<std::uint64_t>(steady, *later);
    // Far in front of the next placed item (or of the program's end the last pair's hold runs
    // towards), a period later the delays before and after the receive hold two words more and
    // two words fewer: the outcome repeats while the delay after it stays over a period long.
    std::uint32_t next_cycles = towards_horizon ? event_cycles_ : CYCLES_LIMIT;
    if (has_later_event)
      next_cycles = std::min(next_cycles, events[before_end].cycles);
    if (has_sender)
      next_cycles = std::min(next_cycles, index_->senders[cursor.sender_index].start_cycles);
    if (next_cycles != CYCLES_LIMIT) {
      if (next_cycles > block_end && next_cycles - block_end > 2 * REPETITION_PERIOD)
        periodic_offsets = next_cycles - block_end - REPETITION_PERIOD;
      else
        periodic = false;
    }
  }
  return detail::SteadyOffsets{
      .count = static_cast<std::uint32_t>(std::min<std::uint64_t>(steady, CYCLES_LIMIT)),
      .periodic = periodic,
      .periodic_offsets = periodic_offsets};
}

}  // namespace ondrix_exchange
