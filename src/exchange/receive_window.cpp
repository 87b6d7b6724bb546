#include "ondrix/exchange/receive_window.hpp"

#include <algorithm>
#include <cstddef>
#include <ios>
#include <limits>
#include <ostream>
#include <string_view>
#include <utility>

#include "receive_window_stepwise.hpp"
#include "value_support.hpp"

namespace ondrix_exchange {
namespace {

using detail::checked_add;
using detail::print_sequence;

// The source and payload intervals of one timing, [start, end) each.
struct ReceiveIntervals {
  std::uint32_t source_start = 0;
  std::uint32_t source_end = 0;
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
};

// Paired64: the mux is held from receive_source_start to the later of teardown and format end;
// a pair's partner tile has no teardown of its own and is bounded by its format window alone.
// Ordinary: one word passes the mux per cycle.
[[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, ExchangeError> source_interval(
    const ReceiveRowTiming& timing, std::uint32_t received_words) {
  const auto start = receive_source_start(timing);
  if (!start)
    return fail(start.error());
  switch (timing.mode) {
    case ReceiveMode::Paired64: {
      if (!timing.format_end_cycles)
        return schedule_error("paired receive format end");
      const std::uint32_t format_end = *timing.format_end_cycles;
      return std::pair{*start, std::max(timing.neutral_cycles.value_or(format_end), format_end)};
    }
    case ReceiveMode::Ordinary: {
      const auto end = checked_add(*start, received_words);
      if (!end)
        return schedule_error("receive source timing overflow");
      return std::pair{*start, *end};
    }
  }
  return schedule_error("receive source timing");
}

// A captured word is written 52 + 2 x row cycles after it passed the mux, an even latency. An
// ordinary row whose pointer follows its source select by an odd distance (the 52-word row shape
// sets its pointer one cycle before its first write) therefore writes its last word one cycle
// after pointer + words, and its payload interval, the time the pointer must stay valid, ends
// one cycle later. Every other row sets its pointer on its first write.
[[nodiscard]] std::uint32_t write_lead(const ReceiveRowTiming& timing) {
  if (timing.mode != ReceiveMode::Ordinary || !timing.source_cycles || !timing.pointer_cycles)
    return 0;
  return (*timing.pointer_cycles - *timing.source_cycles) & 1U;
}

[[nodiscard]] std::expected<ReceiveIntervals, ExchangeError> receive_intervals(
    const ReceiveRowTiming& timing, std::uint32_t received_words) {
  const auto source = source_interval(timing, received_words);
  if (!source)
    return fail(source.error());
  if (!timing.pointer_cycles)
    return schedule_error("receive pointer event");
  auto payload_end = checked_add(*timing.pointer_cycles, received_words);
  if (payload_end)
    payload_end = checked_add(*payload_end, write_lead(timing));
  if (!payload_end)
    return schedule_error("receive payload timing overflow");
  return ReceiveIntervals{source->first, source->second, *timing.pointer_cycles, *payload_end};
}

void print_address(std::ostream& out, const std::optional<std::uint32_t>& address) {
  const auto flags = out.flags();
  if (address) {
    out << "Some(0x" << std::hex << *address << ')';
  } else {
    out << "None";
  }
  out.flags(flags);
}

}  // namespace

bool receive_events_can_share_instruction(const ReceiveEvent& left, const ReceiveEvent& right) {
  return left.cycles == right.cycles && is_pic(left.kind) != is_pic(right.kind);
}

std::expected<void, ExchangeError> validate_receive_events(std::span<const ReceiveEvent> events) {
  for (std::size_t start = 0; start < events.size();) {
    std::size_t end = start + 1;
    while (end < events.size() && events[end].cycles == events[start].cycles)
      ++end;
    const std::size_t run = end - start;
    if (run > 2 ||
        (run == 2 && !receive_events_can_share_instruction(events[start], events[start + 1]))) {
      return schedule_error("incompatible simultaneous receive controls");
    }
    start = end;
  }
  return {};
}

std::expected<std::uint32_t, ExchangeError> receive_source_start(const ReceiveRowTiming& timing) {
  switch (timing.mode) {
    case ReceiveMode::Paired64:
      if (!timing.format_start_cycles)
        return schedule_error("paired receive format start");
      return timing.source_cycles ? std::min(*timing.source_cycles, *timing.format_start_cycles)
                                  : *timing.format_start_cycles;
    case ReceiveMode::Ordinary:
      if (!timing.source_cycles)
        return schedule_error("receive source timing");
      return *timing.source_cycles;
  }
  return schedule_error("receive source timing");
}

bool carries_receive_pointer(const ReceiveRowTiming& timing,
                             const std::optional<ReceiveStream>& previous) {
  return timing.mode == ReceiveMode::Ordinary && previous.has_value() &&
         previous->mode == ReceiveMode::Ordinary && timing.pointer_address.has_value() &&
         previous->next_address == timing.pointer_address;
}

namespace {

// The window of `timing`'s events moved `shift` later, with its intervals and horizon (already
// moved): a carried pointer drops the pointer control, the teardown follows the words actually
// received, not the row's planned count, and the controls go in cycle order.
[[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError> place_window(
    const ReceiveRowTiming& timing, std::uint32_t shift, const ReceiveIntervals& intervals,
    std::uint32_t horizon, const std::optional<ReceiveStream>& previous) {
  const bool carries_pointer = carries_receive_pointer(timing, previous);
  ReceiveEventList events = timing.events;
  events.truncate(static_cast<std::size_t>(
      std::remove_if(events.begin(), events.end(),
                     [carries_pointer](const ReceiveEvent& event) {
                       return carries_pointer && event.kind == ReceiveEventKind::Pointer;
                     }) -
      events.begin()));
  for (ReceiveEvent& event : events) {
    event.cycles += shift;
    if (event.kind == ReceiveEventKind::OrdinaryNeutral)
      event.cycles = intervals.source_end;
  }
  // A stable insertion sort: row order is mostly cycle order already, and a row holds a few
  // events only.
  for (std::size_t i = 1; i < events.size(); ++i) {
    const ReceiveEvent moving = events[i];
    std::size_t at = i;
    for (; at > 0 && events[at - 1].cycles > moving.cycles; --at)
      events[at] = events[at - 1];
    events[at] = moving;
  }
  if (auto valid = validate_receive_events(events); !valid)
    return fail(valid.error());

  return ScheduledReceiverWindow{std::move(events),     intervals.source_start,
                                 intervals.source_end,  intervals.payload_start,
                                 intervals.payload_end, horizon,
                                 timing.pointer_address};
}

// The row's own tail after its last interval (a trailing delay, say), which survives any offset
// and any word count.
[[nodiscard]] std::uint32_t tail_guard(const ReceiveRowTiming& base,
                                       const ReceiveIntervals& base_intervals) {
  const std::uint32_t base_last = std::max(base_intervals.source_end, base_intervals.payload_end);
  return base.horizon_cycles > base_last ? base.horizon_cycles - base_last : 0;
}

// The latest cycle a base timing holds, which every move takes along.
[[nodiscard]] std::uint32_t latest_cycle(const ReceiveRowTiming& base) {
  std::uint32_t latest = base.horizon_cycles;
  for (const ReceiveEvent& event : base.events)
    latest = std::max(latest, event.cycles);
  for (const std::optional<std::uint32_t>* cycles :
       {&base.neutral_cycles, &base.source_cycles, &base.format_start_cycles,
        &base.format_end_cycles, &base.pointer_cycles}) {
    if (*cycles)
      latest = std::max(latest, **cycles);
  }
  return latest;
}

}  // namespace

namespace detail {

std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window_stepwise(
    const ReceiveRowTiming& base, std::uint32_t schedule_offset, std::uint32_t received_words,
    const std::optional<ReceiveStream>& previous) {
  auto timing = receive_row_timing_from_base(base, schedule_offset);
  if (!timing)
    return fail(timing.error());
  const auto intervals = receive_intervals(*timing, received_words);
  if (!intervals)
    return fail(intervals.error());
  // The base cannot fail where the moved timing succeeded.
  const auto base_intervals = receive_intervals(base, received_words);
  if (!base_intervals)
    return fail(base_intervals.error());
  const auto horizon = checked_add(std::max(intervals->source_end, intervals->payload_end),
                                   tail_guard(base, *base_intervals));
  if (!horizon)
    return schedule_error("receive horizon overflow");
  return place_window(*timing, 0, *intervals, *horizon, previous);
}

}  // namespace detail

// Moving a timing moves each of its intervals and its horizon alike (a minimum, a maximum or a
// sum of moved cycles is the moved result), so where nothing on the way leaves 32 bits, the
// window is the base's intervals and events moved, without moving the whole timing first. Near
// the end of the cycle range, and for a base whose intervals fail, the stepwise form finds the
// error the steps meet first.
std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& base, std::uint32_t schedule_offset, std::uint32_t received_words,
    const std::optional<ReceiveStream>& previous) {
  const auto base_intervals = receive_intervals(base, received_words);
  if (base_intervals) {
    const std::uint32_t base_horizon =
        std::max(base_intervals->source_end, base_intervals->payload_end) +
        tail_guard(base, *base_intervals);
    const std::uint32_t latest = std::max(base_horizon, latest_cycle(base));
    if (schedule_offset <= std::numeric_limits<std::uint32_t>::max() - latest) {
      const ReceiveIntervals moved{base_intervals->source_start + schedule_offset,
                                   base_intervals->source_end + schedule_offset,
                                   base_intervals->payload_start + schedule_offset,
                                   base_intervals->payload_end + schedule_offset};
      return place_window(base, schedule_offset, moved, base_horizon + schedule_offset, previous);
    }
  }
  return detail::scheduled_receive_window_stepwise(base, schedule_offset, received_words, previous);
}

std::ostream& operator<<(std::ostream& out, const ReceiveStream& stream) {
  out << "ReceiveStream { mode: " << stream.mode
      << ", source_end_cycles: " << stream.source_end_cycles
      << ", pointer_end_cycles: " << stream.pointer_end_cycles << ", next_address: ";
  print_address(out, stream.next_address);
  return out << " }";
}

std::ostream& operator<<(std::ostream& out, const ScheduledReceiverWindow& window) {
  out << "ScheduledReceiverWindow { events: ";
  print_sequence(out, window.events);
  out << ", source_start: " << window.source_start << ", source_end: " << window.source_end
      << ", payload_start: " << window.payload_start << ", payload_end: " << window.payload_end
      << ", horizon: " << window.horizon << ", pointer_address: ";
  print_address(out, window.pointer_address);
  return out << " }";
}

}  // namespace ondrix_exchange
