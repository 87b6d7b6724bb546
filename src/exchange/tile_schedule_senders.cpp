// Sender placement on a tile schedule: the earliest offset at which a message fits, the checks
// and the commit of an append, and the encodability check of a sender row.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <expected>
#include <span>

#include "ondrix/exchange/tile_schedule.hpp"
#include "tile_schedule_internal.hpp"
#include "value_support.hpp"

namespace ondrix_exchange {
namespace {

using detail::checked_add;
using detail::CYCLES_LIMIT;
using detail::emit_program_tail;
using detail::SenderTail;

// True when the sender at `position` of the start-sorted list overlaps neither neighbour by the
// emission's rule (an earlier message ending after a later one starts).
[[nodiscard]] bool sorted_senders_are_disjoint(std::span<const detail::SenderSlot> sorted,
                                               std::ptrdiff_t position) {
  const auto at = static_cast<std::size_t>(position);
  const detail::SenderSlot& sender = sorted[at];
  // An end equal to the next start is no overlap: a message ending on 40 and one starting on 40
  // pass, while an end of 41 fails.
  if (at > 0 && sorted[at - 1].end_cycles > sender.start_cycles)
    return false;
  // Looking at the two neighbours is enough only while the other entries are disjoint among
  // themselves; commit_sender therefore only ever clears senders_disjoint and never sets it back.
  return at + 1 >= sorted.size() || sender.end_cycles <= sorted[at + 1].start_cycles;
}

}  // namespace

std::expected<std::uint32_t, ExchangeError> TileProgramSchedule::earliest_sender_offset(
    const Row& row, std::uint32_t requested) const {
  // The row is timed at offset 0, so the search can shift its start and end by each candidate
  // offset without timing the row again.
  const auto base = sender_row_timing(row, 0);
  if (!base)
    return fail(base.error());
  return earliest_sender_offset(*base, requested);
}

std::expected<std::uint32_t, ExchangeError> TileProgramSchedule::earliest_sender_offset(
    const SenderRowTiming& base, std::uint32_t requested) const {
  // Every offset skipped overlaps a placed message or puts the send start on or next to a
  // control, so the first one left is the least acceptable offset whichever overlapping
  // message each jump passes.
  std::uint32_t offset = requested;
  // Each round raises the offset, since a conflicting message ends after the candidate's start.
  // With a base interval of [10, 30), a request of 0 and a message placed on [5, 50), the offset
  // becomes 50 - 10 = 40 and the next round tests [50, 70).
  for (;;) {
    const auto start = checked_add(base.start_cycles, offset);
    const auto end = checked_add(base.end_cycles, offset);
    if (!start || !end)
      return schedule_error("send offset overflow");
    if (const ScheduledSenderRow* conflicting = overlapping_sender(*start, *end)) {
      // Keeps the subtraction below from wrapping around zero.
      if (conflicting->end_cycles < base.start_cycles)
        return schedule_error("send offset order");
      offset = conflicting->end_cycles - base.start_cycles;
      continue;
    }
    // A control on the start or one cycle later blocks it: with a control on 20, starts 19 and 20
    // are refused and 21 is the next one tried. The new start goes through the overlap test again.
    if (!has_control_at_send_start(*start))
      return offset;
    if (offset == CYCLES_LIMIT)
      return schedule_error("send offset overflow");
    ++offset;
  }
}

std::expected<void, ExchangeError> TileProgramSchedule::check_sender(
    const SenderRowTiming& timing) const {
  if (overlapping_sender(timing.start_cycles, timing.end_cycles) != nullptr)
    return schedule_error("overlapping outgoing messages");
  if (has_control_at_send_start(timing.start_cycles)) {
    return schedule_error("unencodable initial send control");
  }
  return {};
}

// Makes no checks of its own, so callers must have run check_sender on the same timing. A non-null
// tail is adopted in place of emitting again.
void TileProgramSchedule::commit_sender(const Row& row, const SenderRowTiming& timing,
                                        const detail::RecordedTail* tail) {
  // The upper bound puts a sender after those with an equal start, the same order the stable sort
  // in rebuild_index gives.
  const auto position = std::ranges::upper_bound(index_->senders, timing.start_cycles, {},
                                                 &detail::SenderSlot::start_cycles);
  // Taken before the push, because the slot refers to the row by its index in placement order.
  const auto added = static_cast<std::uint32_t>(senders_.size());
  senders_.push_back(ScheduledSenderRow{row, timing.start_cycles, timing.end_cycles});
  const auto inserted = index_->senders.insert(
      position, detail::SenderSlot{timing.start_cycles, timing.end_cycles, added});
  if (!sorted_senders_are_disjoint(index_->senders, inserted - index_->senders.begin()))
    index_->senders_disjoint = false;
  event_cycles_ = std::max(event_cycles_, timing.horizon_cycles);
  if (tail != nullptr) {
    adopt_emission(*tail);
    return;
  }
  // No receive event changes, so checkpoints whose sender limit is at or before the new start stay
  // valid.
  rebuild_emission(Change{.first_event_cycles = std::nullopt, .sender_start = timing.start_cycles});
}

std::expected<void, ExchangeError> TileProgramSchedule::append_sender_at(
    const Row& row, std::uint32_t schedule_offset) {
  const auto timing = sender_row_timing(row, schedule_offset);
  if (!timing)
    return fail(timing.error());
  if (auto ok = check_sender(*timing); !ok)
    return ok;
  commit_sender(row, *timing);
  return {};
}

// Tries the emission with the sender merged in by SenderTail, leaving the placed lists as they
// are.
std::expected<void, ExchangeError> TileProgramSchedule::sender_emits(
    const Row& row, const SenderRowTiming& timing, detail::RecordedTail* tail) const {
  const ScheduledSenderRow added{row, timing.start_cycles, timing.end_cycles};
  // Emission sorts the new sender after those that start no later.
  const auto position = std::ranges::upper_bound(index_->senders, added.start_cycles, {},
                                                 &detail::SenderSlot::start_cycles);
  const auto position_index = static_cast<std::size_t>(position - index_->senders.begin());
  // The sender is not inserted yet, so the slot at position_index is its later neighbour.
  const bool overlapping =
      !index_->senders_disjoint ||
      (position_index > 0 && index_->senders[position_index - 1].end_cycles > added.start_cycles) ||
      (position_index < index_->senders.size() &&
       added.end_cycles > index_->senders[position_index].start_cycles);
  if (overlapping)
    return schedule_error("overlapping outgoing messages");
  // The emission below is given only what follows the cursor, so conflicts anywhere in the
  // schedule are ruled out from the index first.
  if (index_->incompatible_cycles != 0)
    return schedule_error("incompatible simultaneous receive controls");

  const std::size_t kept = resume_checkpoint(
      Change{.first_event_cycles = std::nullopt, .sender_start = added.start_cycles});
  // With no checkpoint kept, emission starts from the entry with a default cursor.
  const detail::EmissionCursor cursor =
      kept == 0 ? detail::EmissionCursor{} : index_->checkpoints[kept - 1].cursor;
  assert(cursor.sender_index <= position_index && "the resumed part holds the new sender");
  // The slots begin at the cursor, so the position is made relative to it: position 5 with a
  // cursor at sender 3 gives 2.
  const SenderTail senders{
      .slots = std::span<const detail::SenderSlot>(index_->senders).subspan(cursor.sender_index),
      .rows = senders_,
      .added = &added,
      .added_position = position_index - cursor.sender_index};
  const auto events = std::span<const ReceiveEvent>(index_->events).subspan(cursor.event_index);
  return emit_program_tail(cursor, senders, events, std::max(event_cycles_, timing.horizon_cycles),
                           start_record(tail, kept));
}

std::expected<void, ExchangeError> TileProgramSchedule::sender_is_encodable_at(
    const Row& row, std::uint32_t schedule_offset) const {
  const auto timing = sender_row_timing(row, schedule_offset);
  if (!timing)
    return fail(timing.error());
  // The start and overlap tests come before the emission, so a row they refuse costs no emission.
  if (auto ok = check_sender(*timing); !ok)
    return ok;
  return sender_emits(row, *timing);
}

}  // namespace ondrix_exchange
