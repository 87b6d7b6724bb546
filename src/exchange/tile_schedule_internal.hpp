// The declarations the tile schedule's source files share: its cycle limit, the control-cycle
// rule, the description of a change, and the emission of a program's tail from a checkpoint.
//
// Private to src/exchange/. TileProgramSchedule's members are defined by concept:
// tile_schedule_index.cpp (the index of controls and senders), tile_schedule_emission.cpp
// (incremental emission from checkpoints), tile_schedule_senders.cpp (sender placement),
// tile_schedule_receivers.cpp (receiver placement), tile_schedule_steady.cpp (for how many
// offsets an emission stays the same) and tile_schedule_steady_message.cpp (the same inside a
// placed message).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <optional>
#include <ranges>
#include <span>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/tile_schedule.hpp"
#include "tile_index.hpp"

namespace ondrix_exchange {
namespace detail {

inline constexpr std::uint32_t CYCLES_LIMIT = std::numeric_limits<std::uint32_t>::max();

// std::ranges::partition_point of a random-access range, found by galloping back from its end:
// a receive lies after the previous one, so its lookups in a tile's controls and events land
// near their ends, and this reads only the lines there (the tail a tile's last change touched)
// instead of a binary search's lines spread over the whole range. A partition point d places
// from the end costs about 2 log2(d) predicate calls.
template <class Range, class Predicate>
[[nodiscard]] auto partition_point_near_end(Range& range, Predicate before) {
  const auto first = std::ranges::begin(range);
  std::size_t high = std::ranges::size(range);  // every element from `high` on is not before
  for (std::size_t step = 1; high > 0; step *= 2) {
    const std::size_t probe = high > step ? high - step : 0;
    if (before(first[static_cast<std::ptrdiff_t>(probe)])) {
      return std::partition_point(first + static_cast<std::ptrdiff_t>(probe) + 1,
                                  first + static_cast<std::ptrdiff_t>(high), before);
    }
    high = probe;
  }
  return first;
}

// The lower and upper bounds of `cycles` among cycle-sorted records, near the end as above.
template <class Range>
[[nodiscard]] auto lower_bound_near_end(Range& range, std::uint32_t cycles) {
  return partition_point_near_end(range, [&](const auto& item) { return item.cycles < cycles; });
}
template <class Range>
[[nodiscard]] auto upper_bound_near_end(Range& range, std::uint32_t cycles) {
  return partition_point_near_end(range, [&](const auto& item) { return item.cycles <= cycles; });
}

// True when no instruction can carry the cycle's controls together: more than two, or two of
// one class.
[[nodiscard]] inline bool incompatible(const ControlCycle& cycle) {
  const std::uint32_t total = cycle.pic + cycle.xpic;
  return total > 2 || (total == 2 && cycle.pic != 1);
}

// A placed control on `placed_cycles` among the receive's controls `moving` splits them: the
// controls in front of it run up to it, those after it start from it, and each part, counted
// by `count_part` as a receive of its own, keeps its word count while its own stretch lasts.
// Nothing when a control of the receive shares the placed one's cycle.
template <class CountPart>
[[nodiscard]] std::optional<detail::SteadyOffsets> steady_split_at(
    std::span<const ReceiveEvent> moving, std::uint32_t placed_cycles, CountPart count_part) {
  const auto split = static_cast<std::size_t>(
      std::ranges::lower_bound(moving, placed_cycles, {}, &ReceiveEvent::cycles) - moving.begin());
  if (split == 0 || split == moving.size() || moving[split].cycles == placed_cycles)
    return std::nullopt;
  const std::optional<detail::SteadyOffsets> front = count_part(moving.first(split));
  if (!front)
    return std::nullopt;
  const std::optional<detail::SteadyOffsets> back = count_part(moving.subspan(split));
  if (!back)
    return std::nullopt;
  return detail::SteadyOffsets{.count = std::min(front->count, back->count), .periodic = false};
}

// The senders emission has left, in start order: the placed ones from the cursor on, with at
// most one more merged in at `added_position`.
struct SenderTail {
  std::span<const detail::SenderSlot> slots;
  std::span<const ScheduledSenderRow> rows;  // every placed sender, as the slots index them
  const ScheduledSenderRow* added = nullptr;
  std::size_t added_position = 0;

  [[nodiscard]] std::size_t size() const { return slots.size() + (added != nullptr ? 1 : 0); }
  [[nodiscard]] const ScheduledSenderRow& operator[](std::size_t i) const {
    if (added != nullptr) {
      if (i == added_position)
        return *added;
      if (i > added_position)
        --i;
    }
    return rows[slots[i].index];
  }
};

// build_scheduled_program from `cursor` on: `senders` and `events` are what is left of the
// start-sorted senders and the cycle-sorted events, and emission goes on exactly as it would
// have from the entry. Only the parity of the words so far matters to what follows, so the
// words before the cursor are not kept. With `record`, a checkpoint is added after every
// message and every timed control, the points where emission has read nothing that follows.
//
// A run of control groups ending with a timed control emits alone as it does in its segment:
// a control pair looks only at the next control's cycle, a timed control at none, and the
// delay to the segment's end comes after the last run.
[[nodiscard]] std::expected<void, ExchangeError> emit_program_tail(
    const EmissionCursor& cursor, const SenderTail& senders, std::span<const ReceiveEvent> events,
    std::uint32_t horizon_cycles, std::vector<EmissionCheckpoint>* record,
    std::optional<EmissionLimits>* failure = nullptr);

}  // namespace detail

// What a change adds: receive events from `first_event_cycles` on (removed ones included), a
// sender starting at `sender_start`. Emission before the last checkpoint it leaves valid stays.
struct TileProgramSchedule::Change {
  std::optional<std::uint32_t> first_event_cycles;
  std::optional<std::uint32_t> sender_start;

  [[nodiscard]] bool keeps(const detail::EmissionCheckpoint& checkpoint) const {
    return (!first_event_cycles || checkpoint.event_limit < *first_event_cycles) &&
           (!sender_start || checkpoint.sender_limit <= *sender_start);
  }
};

}  // namespace ondrix_exchange
