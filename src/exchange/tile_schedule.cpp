#include "ondrix/exchange/tile_schedule.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <limits>
#include <ostream>
#include <span>
#include <utility>

#include "ondrix/exchange/program_emission.hpp"
#include "ondrix/exchange/receive_controls.hpp"
#include "value_support.hpp"

namespace ondrix_exchange {
namespace {

using detail::checked_add;
using detail::print_sequence;

constexpr std::uint32_t CYCLES_LIMIT = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t ORDINARY_WORD_BYTES = 4;
constexpr std::uint32_t PAIRED_WORD_BYTES = 8;
// The most cycles a control-only SENDPICP pair holds the timeline (its 6-bit count).
constexpr std::uint32_t MAXIMUM_CONTROL_PAIR_HOLD = 64;

// `left` - `right`, or 0 when that would be negative.
[[nodiscard]] std::uint32_t distance_or_zero(std::uint32_t left, std::uint32_t right) {
  return left > right ? left - right : 0;
}

[[nodiscard]] bool overlaps(const ScheduledSenderRow& sender, std::uint32_t start,
                            std::uint32_t end) {
  return start < sender.end_cycles && sender.start_cycles < end;
}

// The cycle at which a receive's source interval starts, as the window computes it: the source
// select, or for a paired row the earlier of source select and format start.
[[nodiscard]] std::optional<std::uint32_t> window_source_start(const ReceiveRowTiming& base) {
  if (base.mode == ReceiveMode::Paired64 && base.source_cycles && base.format_start_cycles)
    return std::min(*base.source_cycles, *base.format_start_cycles);
  if (base.source_cycles)
    return base.source_cycles;
  return base.format_start_cycles;
}

// True when the new receive's source select on the previous source end replaces the previous
// teardown there; append_receiver_at removes that teardown under exactly this condition.
[[nodiscard]] bool replaces_previous_teardown(const ReceiveRowTiming& base,
                                              const std::optional<ReceiveStream>& stream,
                                              std::uint32_t source_start) {
  return stream && stream->mode == ReceiveMode::Ordinary && base.mode == ReceiveMode::Ordinary &&
         source_start == stream->source_end_cycles;
}

using ControlCycle = detail::ControlCycle;

// True when no instruction can carry the cycle's controls together: more than two, or two of
// one class.
[[nodiscard]] bool incompatible(const ControlCycle& cycle) {
  const std::uint32_t total = cycle.pic + cycle.xpic;
  return total > 2 || (total == 2 && cycle.pic != 1);
}

// True when the sender at `position` of the start-sorted list overlaps neither neighbour by the
// emission's rule (an earlier message ending after a later one starts).
[[nodiscard]] bool sorted_senders_are_disjoint(std::span<const detail::SenderSlot> sorted,
                                               std::ptrdiff_t position) {
  const auto at = static_cast<std::size_t>(position);
  const detail::SenderSlot& sender = sorted[at];
  if (at > 0 && sorted[at - 1].end_cycles > sender.start_cycles)
    return false;
  return at + 1 >= sorted.size() || sender.end_cycles <= sorted[at + 1].start_cycles;
}

// The checks build_scheduled_program makes before it emits a word, in its order.
[[nodiscard]] std::expected<void, ExchangeError> program_precheck(const detail::TileIndex& index) {
  if (!index.senders_disjoint)
    return schedule_error("overlapping outgoing messages");
  if (index.incompatible_cycles != 0)
    return schedule_error("incompatible simultaneous receive controls");
  return {};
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
    const detail::EmissionCursor& cursor, const SenderTail& senders,
    std::span<const ReceiveEvent> events, std::uint32_t horizon_cycles,
    std::vector<detail::EmissionCheckpoint>* record,
    std::optional<detail::EmissionLimits>* failure = nullptr) {
  // Only the parity of the words matters to what follows, so one buffer per thread serves every
  // call: it keeps its capacity and no call allocates once it has grown.
  thread_local std::vector<std::uint32_t> words;
  words.clear();
  // Roughly what build_scheduled_program reserves for the part that is left.
  words.reserve(cursor.word_parity + 2 * events.size() + 4 * senders.size() + 2);
  words.resize(cursor.word_parity);
  std::uint32_t event_cycles = cursor.event_cycles;
  std::size_t sender_index = 0;
  std::size_t event_index = 0;
  const auto checkpoint = [&](std::uint32_t event_limit, std::uint32_t sender_limit) {
    if (record == nullptr)
      return;
    // Limits never decrease along the list; raising one only makes a checkpoint serve fewer
    // changes.
    if (!record->empty()) {
      event_limit = std::max(event_limit, record->back().event_limit);
      sender_limit = std::max(sender_limit, record->back().sender_limit);
    }
    record->push_back(detail::EmissionCheckpoint{
        .event_limit = event_limit,
        .sender_limit = sender_limit,
        .cursor = {.event_cycles = event_cycles,
                   .word_parity = static_cast<std::uint32_t>(words.size() % 2),
                   .sender_index = static_cast<std::uint32_t>(cursor.sender_index + sender_index),
                   .event_index = static_cast<std::uint32_t>(cursor.event_index + event_index)}});
  };
  // A failed step read what a checkpoint after it would have: a change past those limits
  // leaves every step up to it as it was, and it fails the same way.
  const auto failed = [&](std::uint32_t event_limit, std::uint32_t sender_limit) {
    if (failure != nullptr)
      *failure = detail::EmissionLimits{.event_limit = event_limit, .sender_limit = sender_limit};
  };
  // The controls before `segment_end`: the next message's start, or the horizon.
  const auto segment = [&](std::size_t end, std::uint32_t segment_end,
                           bool before_message) -> std::expected<void, ExchangeError> {
    std::size_t run = event_index;
    for (std::size_t group = event_index; group < end;) {
      std::size_t group_end = group + 1;
      while (group_end < end && events[group_end].cycles == events[group].cycles)
        ++group_end;
      if (group_end - group == 1) {
        const std::uint32_t cycles = events[group].cycles;
        const std::uint32_t sender_limit = cycles == CYCLES_LIMIT ? cycles : cycles + 1;
        if (auto ok =
                append_receive_events(words, event_cycles, events.subspan(run, group_end - run),
                                      cycles, PairAlignment::EvenWordIndex);
            !ok) {
          failed(cycles, sender_limit);
          return ok;
        }
        event_index = group_end;
        checkpoint(cycles, sender_limit);
        run = group_end;
      }
      group = group_end;
    }
    const auto rest = events.subspan(run, end - run);
    event_index = end;
    auto emitted =
        append_receive_events(words, event_cycles, rest, segment_end, PairAlignment::EvenWordIndex);
    // The last run reads its controls, all before the message, and the message's start; the
    // delay to the horizon reads the horizon, which a change may move.
    if (!emitted && before_message && segment_end > 0)
      failed(segment_end - 1, segment_end);
    return emitted;
  };

  for (; sender_index < senders.size();) {
    const ScheduledSenderRow& sender = senders[sender_index];
    std::size_t before_start = event_index;
    while (before_start < events.size() && events[before_start].cycles < sender.start_cycles)
      ++before_start;
    if (auto ok = segment(before_start, sender.start_cycles, /*before_message=*/true); !ok)
      return ok;
    std::size_t through_end = before_start;
    while (through_end < events.size() && events[through_end].cycles <= sender.end_cycles)
      ++through_end;
    std::uint32_t read_cycles = 0;
    if (auto ok = append_sender_message(words, event_cycles, sender,
                                        events.subspan(before_start, through_end - before_start),
                                        read_cycles);
        !ok) {
      failed(read_cycles, sender.end_cycles);
      return ok;
    }
    event_index = through_end;
    ++sender_index;
    checkpoint(sender.end_cycles, sender.end_cycles);
  }
  return segment(events.size(), horizon_cycles, /*before_message=*/false);
}

}  // namespace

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

TileProgramSchedule TileProgramSchedule::from_parts(std::vector<ScheduledSenderRow> senders,
                                                    std::vector<ReceiveEvent> receive_events,
                                                    std::uint32_t event_cycles,
                                                    std::optional<ReceiveStream> receive_stream) {
  TileProgramSchedule schedule;
  schedule.senders_ = std::move(senders);
  schedule.receive_events_ = std::move(receive_events);
  schedule.event_cycles_ = event_cycles;
  schedule.receive_stream_ = receive_stream;
  schedule.rebuild_index();
  return schedule;
}

// --- index -----------------------------------------------------------------------------------

bool TileProgramSchedule::has_control_on(std::uint32_t cycles) const {
  const auto found = std::ranges::lower_bound(index_.controls, cycles, {}, &ControlCycle::cycles);
  return found != index_.controls.end() && found->cycles == cycles;
}

// A send starts on `cycles` or the cycle before: a control there would have to be issued on or
// before the send word.
bool TileProgramSchedule::send_starts_at_or_before(std::uint32_t cycles) const {
  const std::uint32_t earliest = cycles == 0 ? 0 : cycles - 1;
  const auto found =
      std::ranges::lower_bound(index_.senders, earliest, {}, &detail::SenderSlot::start_cycles);
  return found != index_.senders.end() && found->start_cycles <= cycles;
}

// A placed sender whose payload interval overlaps [start, end), or none.
const ScheduledSenderRow* TileProgramSchedule::overlapping_sender(std::uint32_t start,
                                                                  std::uint32_t end) const {
  if (!index_.senders_disjoint) {
    const auto found = std::ranges::find_if(
        senders_, [&](const ScheduledSenderRow& sender) { return overlaps(sender, start, end); });
    return found == senders_.end() ? nullptr : &*found;
  }
  // Disjoint intervals sorted by start are sorted by end too: the first one ending after
  // `start` is the only candidate.
  const auto found = std::ranges::partition_point(
      index_.senders, [&](const detail::SenderSlot& slot) { return slot.end_cycles <= start; });
  if (found == index_.senders.end() || !(start < found->end_cycles && found->start_cycles < end))
    return nullptr;
  return &senders_[found->index];
}

void TileProgramSchedule::add_control(const ReceiveEvent& event) {
  auto& controls = index_.controls;
  auto found = !controls.empty() && controls.back().cycles < event.cycles
                   ? controls.end()
                   : std::ranges::lower_bound(controls, event.cycles, {}, &ControlCycle::cycles);
  if (found == index_.controls.end() || found->cycles != event.cycles)
    found = index_.controls.insert(found, ControlCycle{.cycles = event.cycles});
  const bool was_incompatible = incompatible(*found);
  if (is_pic(event.kind)) {
    ++found->pic;
  } else {
    ++found->xpic;
    if (event.kind == ReceiveEventKind::OrdinaryNeutral)
      ++found->ordinary_neutral;
  }
  index_.incompatible_cycles += static_cast<std::uint32_t>(incompatible(*found)) -
                                static_cast<std::uint32_t>(was_incompatible);
}

void TileProgramSchedule::remove_control(const ReceiveEvent& event) {
  const auto found =
      std::ranges::lower_bound(index_.controls, event.cycles, {}, &ControlCycle::cycles);
  assert(found != index_.controls.end() && found->cycles == event.cycles &&
         "a removed control is indexed");
  const bool was_incompatible = incompatible(*found);
  if (is_pic(event.kind)) {
    --found->pic;
  } else {
    --found->xpic;
    if (event.kind == ReceiveEventKind::OrdinaryNeutral)
      --found->ordinary_neutral;
  }
  index_.incompatible_cycles -= static_cast<std::uint32_t>(was_incompatible) -
                                static_cast<std::uint32_t>(incompatible(*found));
  if (found->pic == 0 && found->xpic == 0)
    index_.controls.erase(found);
}

void TileProgramSchedule::rebuild_index() {
  index_ = {};
  for (const ReceiveEvent& event : receive_events_)
    add_control(event);
  index_.senders.reserve(senders_.size());
  for (std::size_t i = 0; i < senders_.size(); ++i) {
    index_.senders.push_back(detail::SenderSlot{senders_[i].start_cycles, senders_[i].end_cycles,
                                                static_cast<std::uint32_t>(i)});
  }
  std::ranges::stable_sort(index_.senders, {}, &detail::SenderSlot::start_cycles);
  for (std::size_t i = 1; i < index_.senders.size(); ++i) {
    if (index_.senders[i - 1].end_cycles > index_.senders[i].start_cycles)
      index_.senders_disjoint = false;
  }
  index_.events = receive_events_;
  std::ranges::stable_sort(index_.events, {}, &ReceiveEvent::cycles);
  rebuild_emission(Change{.first_event_cycles = 0, .sender_start = 0});
}

// --- emission ----------------------------------------------------------------------------------

// The last checkpoint the change leaves valid, as a count of checkpoints to keep.
std::size_t TileProgramSchedule::resume_checkpoint(const Change& change) const {
  // Limits never decrease along the list, so the valid checkpoints form a prefix. Changes
  // mostly come near the end of the program: look there first.
  const auto& checkpoints = index_.checkpoints;
  constexpr std::size_t NEAR_THE_END = 8;
  for (std::size_t kept = checkpoints.size(), looked = 0; kept > 0 && looked < NEAR_THE_END;
       --kept, ++looked) {
    if (change.keeps(checkpoints[kept - 1]))
      return kept;
  }
  const auto kept = std::ranges::partition_point(
      checkpoints, [&](const detail::EmissionCheckpoint& c) { return change.keeps(c); });
  return static_cast<std::size_t>(kept - checkpoints.begin());
}

void TileProgramSchedule::rebuild_emission(const Change& change) {
  index_.checkpoints.resize(resume_checkpoint(change));
  const detail::EmissionCursor cursor =
      index_.checkpoints.empty() ? detail::EmissionCursor{} : index_.checkpoints.back().cursor;
  const SenderTail senders{
      .slots = std::span<const detail::SenderSlot>(index_.senders).subspan(cursor.sender_index),
      .rows = senders_};
  const std::span<const ReceiveEvent> events =
      std::span<const ReceiveEvent>(index_.events).subspan(cursor.event_index);
  index_.failure = std::nullopt;
  const auto emitted = emit_program_tail(cursor, senders, events, event_cycles_,
                                         &index_.checkpoints, &index_.failure);
  index_.finish_status = std::nullopt;
  if (auto ok = program_precheck(index_); !ok) {
    index_.finish_status = ok.error();
    index_.failure = std::nullopt;
  } else if (!emitted) {
    index_.finish_status = emitted.error();
  }
}

// The check that recorded `tail` emitted exactly what rebuild_emission would emit now, from the
// same checkpoint, and it succeeded: the checks before emission passed, so nothing fails.
void TileProgramSchedule::adopt_emission(const detail::RecordedTail& tail) {
  index_.checkpoints.resize(tail.kept);
  const std::size_t seed = tail.kept == 0 ? 0 : 1;
  index_.checkpoints.insert(index_.checkpoints.end(),
                            tail.checkpoints.begin() + static_cast<std::ptrdiff_t>(seed),
                            tail.checkpoints.end());
  index_.finish_status = std::nullopt;
  index_.failure = std::nullopt;
}

std::vector<detail::EmissionCheckpoint>* TileProgramSchedule::start_record(
    detail::RecordedTail* tail, std::size_t kept) const {
  if (tail == nullptr)
    return nullptr;
  tail->kept = kept;
  tail->checkpoints.clear();
  if (kept != 0)
    tail->checkpoints.push_back(index_.checkpoints[kept - 1]);
  return &tail->checkpoints;
}

std::expected<void, ExchangeError> TileProgramSchedule::finish_status() const {
  if (index_.finish_status)
    return fail(*index_.finish_status);
  return {};
}

// --- senders -------------------------------------------------------------------------------------

std::expected<std::uint32_t, ExchangeError> TileProgramSchedule::earliest_sender_offset(
    const Row& row, std::uint32_t requested) const {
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
  for (;;) {
    const auto start = checked_add(base.start_cycles, offset);
    const auto end = checked_add(base.end_cycles, offset);
    if (!start || !end)
      return schedule_error("send offset overflow");
    if (const ScheduledSenderRow* conflicting = overlapping_sender(*start, *end)) {
      if (conflicting->end_cycles < base.start_cycles)
        return schedule_error("send offset order");
      offset = conflicting->end_cycles - base.start_cycles;
      continue;
    }
    const bool meets_control =
        has_control_on(*start) || (*start != CYCLES_LIMIT && has_control_on(*start + 1));
    if (!meets_control)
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
  if (has_control_on(timing.start_cycles) ||
      (timing.start_cycles != CYCLES_LIMIT && has_control_on(timing.start_cycles + 1))) {
    return schedule_error("unencodable initial send control");
  }
  return {};
}

void TileProgramSchedule::commit_sender(const Row& row, const SenderRowTiming& timing,
                                        const detail::RecordedTail* tail) {
  const auto position = std::ranges::upper_bound(index_.senders, timing.start_cycles, {},
                                                 &detail::SenderSlot::start_cycles);
  const auto added = static_cast<std::uint32_t>(senders_.size());
  senders_.push_back(ScheduledSenderRow{row, timing.start_cycles, timing.end_cycles});
  const auto inserted = index_.senders.insert(
      position, detail::SenderSlot{timing.start_cycles, timing.end_cycles, added});
  if (!sorted_senders_are_disjoint(index_.senders, inserted - index_.senders.begin()))
    index_.senders_disjoint = false;
  event_cycles_ = std::max(event_cycles_, timing.horizon_cycles);
  if (tail != nullptr) {
    adopt_emission(*tail);
    return;
  }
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

std::expected<void, ExchangeError> TileProgramSchedule::sender_emits(
    const Row& row, const SenderRowTiming& timing, detail::RecordedTail* tail) const {
  const ScheduledSenderRow added{row, timing.start_cycles, timing.end_cycles};
  // Emission sorts the new sender after those that start no later.
  const auto position = std::ranges::upper_bound(index_.senders, added.start_cycles, {},
                                                 &detail::SenderSlot::start_cycles);
  const auto position_index = static_cast<std::size_t>(position - index_.senders.begin());
  const bool overlapping =
      !index_.senders_disjoint ||
      (position_index > 0 && index_.senders[position_index - 1].end_cycles > added.start_cycles) ||
      (position_index < index_.senders.size() &&
       added.end_cycles > index_.senders[position_index].start_cycles);
  if (overlapping)
    return schedule_error("overlapping outgoing messages");
  if (index_.incompatible_cycles != 0)
    return schedule_error("incompatible simultaneous receive controls");

  const std::size_t kept = resume_checkpoint(
      Change{.first_event_cycles = std::nullopt, .sender_start = added.start_cycles});
  const detail::EmissionCursor cursor =
      kept == 0 ? detail::EmissionCursor{} : index_.checkpoints[kept - 1].cursor;
  assert(cursor.sender_index <= position_index && "the resumed part holds the new sender");
  const SenderTail senders{
      .slots = std::span<const detail::SenderSlot>(index_.senders).subspan(cursor.sender_index),
      .rows = senders_,
      .added = &added,
      .added_position = position_index - cursor.sender_index};
  const auto events = std::span<const ReceiveEvent>(index_.events).subspan(cursor.event_index);
  return emit_program_tail(cursor, senders, events, std::max(event_cycles_, timing.horizon_cycles),
                           start_record(tail, kept));
}

std::expected<void, ExchangeError> TileProgramSchedule::sender_is_encodable_at(
    const Row& row, std::uint32_t schedule_offset) const {
  const auto timing = sender_row_timing(row, schedule_offset);
  if (!timing)
    return fail(timing.error());
  if (auto ok = check_sender(*timing); !ok)
    return ok;
  return sender_emits(row, *timing);
}

// --- receivers -----------------------------------------------------------------------------------

std::expected<std::uint32_t, ExchangeError> TileProgramSchedule::earliest_receiver_offset(
    const Row& row, std::uint32_t received_words, std::uint32_t requested) const {
  const auto base = receive_row_timing(row, 0);
  if (!base)
    return fail(base.error());
  return earliest_receiver_offset(*base, received_words, requested);
}

std::expected<std::uint32_t, ExchangeError> TileProgramSchedule::earliest_receiver_offset(
    const ReceiveRowTiming& base, std::uint32_t received_words, std::uint32_t requested) const {
  std::uint32_t offset = requested;
  // Stream bounds: the source interval starts at or after the previous source end, the payload
  // interval at or after the previous payload end. The payload bound holds even when the pointer
  // carries over: the carried pointer only saves the pointer control, the data still follows on.
  if (receive_stream_) {
    const auto source_start = window_source_start(base);
    if (!source_start)
      return schedule_error("receive source timing");
    offset = std::max(offset, distance_or_zero(receive_stream_->source_end_cycles, *source_start));
    if (!base.pointer_cycles)
      return schedule_error("receive pointer event");
    offset = std::max(offset,
                      distance_or_zero(receive_stream_->pointer_end_cycles, *base.pointer_cycles));
  }

  // The window at offset + shift is the window at offset moved by shift, as long as its horizon
  // stays within 32 bits; it is computed again only when it would not.
  auto window = scheduled_receive_window(base, offset, received_words, receive_stream_);
  if (!window)
    return fail(window.error());
  std::uint32_t shift = 0;
  // A control collides with a placed control of its own class (PIC or XPIC) on its cycle, except
  // a source select with the teardown it replaces, and with a send start on or before it.
  const auto collides = [&](const ReceiveEvent& moved) {
    const auto found =
        std::ranges::lower_bound(index_.controls, moved.cycles, {}, &ControlCycle::cycles);
    if (found != index_.controls.end() && found->cycles == moved.cycles) {
      if (is_pic(moved.kind)) {
        if (found->pic != 0)
          return true;
      } else {
        const bool replaces_teardown =
            moved.kind == ReceiveEventKind::OrdinarySource &&
            replaces_previous_teardown(base, receive_stream_, window->source_start + shift);
        if (found->xpic - (replaces_teardown ? found->ordinary_neutral : 0) != 0)
          return true;
      }
    }
    return send_starts_at_or_before(moved.cycles);
  };
  for (;;) {
    const bool blocked = std::ranges::any_of(window->events, [&](ReceiveEvent moved) {
      moved.cycles += shift;
      return collides(moved);
    });
    if (!blocked)
      return offset + shift;
    if (offset + shift == CYCLES_LIMIT)
      return schedule_error("receive offset overflow");
    ++shift;
    if (window->horizon > CYCLES_LIMIT - shift) {
      offset += shift;
      shift = 0;
      window = scheduled_receive_window(base, offset, received_words, receive_stream_);
      if (!window)
        return fail(window.error());
    }
  }
}

std::expected<TileProgramSchedule::PreparedReceive, ExchangeError>
TileProgramSchedule::prepare_receive(const ReceiveRowTiming& base, ScheduledReceiverWindow window,
                                     std::uint32_t received_words) const {
  std::optional<std::uint32_t> next_address;
  if (window.pointer_address) {
    const std::uint32_t word_bytes =
        base.mode == ReceiveMode::Paired64 ? PAIRED_WORD_BYTES : ORDINARY_WORD_BYTES;
    const std::uint64_t next =
        std::uint64_t{*window.pointer_address} + std::uint64_t{received_words} * word_bytes;
    if (next > CYCLES_LIMIT)
      return schedule_error("receive address overflow");
    next_address = static_cast<std::uint32_t>(next);
  }

  std::optional<std::size_t> replaced_teardown;
  if (receive_stream_) {
    const ReceiveStream& previous = *receive_stream_;
    if (window.source_start < previous.source_end_cycles ||
        window.payload_start < previous.pointer_end_cycles) {
      return schedule_error("overlapping receive streams");
    }
    if (replaces_previous_teardown(base, receive_stream_, window.source_start)) {
      for (std::size_t index = receive_events_.size(); index-- > 0;) {
        const ReceiveEvent& event = receive_events_[index];
        if (event.kind == ReceiveEventKind::OrdinaryNeutral &&
            event.cycles == previous.source_end_cycles) {
          replaced_teardown = index;
          break;
        }
      }
    }
  }
  const ReceiveStream stream{
      .mode = base.mode,
      .source_end_cycles = window.source_end,
      .pointer_end_cycles = window.payload_end,
      .next_address = next_address,
  };
  return PreparedReceive{std::move(window), stream, replaced_teardown};
}

void TileProgramSchedule::commit_receive(PreparedReceive prepared,
                                         const detail::RecordedTail* tail) {
  const ScheduledReceiverWindow& window = prepared.window;

  // Every test ran in prepare_receive; nothing below can fail once the lists have room, and
  // they grow geometrically so that appends stay amortized constant.
  const std::size_t needed = receive_events_.size() + window.events.size();
  if (receive_events_.capacity() < needed)
    receive_events_.reserve(std::max(needed, 2 * receive_events_.capacity()));
  if (index_.events.capacity() < needed)
    index_.events.reserve(std::max(needed, 2 * index_.events.capacity()));

  std::optional<std::uint32_t> first_change;
  if (prepared.replaced_teardown) {
    const ReceiveEvent removed = receive_events_[*prepared.replaced_teardown];
    receive_events_.erase(receive_events_.begin() +
                          static_cast<std::ptrdiff_t>(*prepared.replaced_teardown));
    // The sorted copy keeps placement order among equal cycles: the removed teardown is the
    // last of its kind on its cycle there too.
    const auto run =
        std::ranges::equal_range(index_.events, removed.cycles, {}, &ReceiveEvent::cycles);
    for (auto it = run.end(); it != run.begin();) {
      --it;
      if (*it == removed) {
        index_.events.erase(it);
        break;
      }
    }
    remove_control(removed);
    first_change = removed.cycles;
  }
  receive_events_.insert(receive_events_.end(), window.events.begin(), window.events.end());
  for (const ReceiveEvent& event : window.events) {
    const auto position =
        index_.events.empty() || index_.events.back().cycles <= event.cycles
            ? index_.events.end()
            : std::ranges::upper_bound(index_.events, event.cycles, {}, &ReceiveEvent::cycles);
    index_.events.insert(position, event);
    add_control(event);
    first_change = std::min(first_change.value_or(event.cycles), event.cycles);
  }
  event_cycles_ = std::max(event_cycles_, window.horizon);
  receive_stream_ = prepared.stream;
  if (tail != nullptr) {
    adopt_emission(*tail);
    return;
  }
  rebuild_emission(Change{.first_event_cycles = first_change, .sender_start = std::nullopt});
}

std::expected<TileProgramSchedule::PreparedReceive, ExchangeError>
TileProgramSchedule::prepare_row_receive(const Row& row, std::uint32_t schedule_offset,
                                         std::uint32_t received_words) const {
  const auto base = receive_row_timing(row, 0);
  if (!base)
    return fail(base.error());
  auto window = scheduled_receive_window(*base, schedule_offset, received_words, receive_stream_);
  if (!window)
    return fail(window.error());
  return prepare_receive(*base, *std::move(window), received_words);
}

std::expected<ScheduledReceiverWindow, ExchangeError> TileProgramSchedule::append_receiver_at(
    const Row& row, std::uint32_t schedule_offset, std::uint32_t received_words) {
  auto prepared = prepare_row_receive(row, schedule_offset, received_words);
  if (!prepared)
    return fail(prepared.error());
  ScheduledReceiverWindow window = prepared->window;
  commit_receive(*std::move(prepared));
  return window;
}

std::expected<void, ExchangeError> TileProgramSchedule::receive_emits(
    const PreparedReceive& prepared, detail::RecordedTail* tail) const {
  const std::span<const ReceiveEvent> added = prepared.window.events;
  std::optional<ReceiveEvent> removed;
  if (prepared.replaced_teardown)
    removed = receive_events_[*prepared.replaced_teardown];

  if (!index_.senders_disjoint)
    return schedule_error("overlapping outgoing messages");
  // The controls on every cycle the receive touches, after it.
  std::uint32_t incompatible_cycles = index_.incompatible_cycles;
  {
    // A receive holds at most one control per role (five), and replaces at most one teardown.
    std::array<ControlCycle, 8> touched_cycles;
    assert(added.size() + 1 <= touched_cycles.size() && "a receive holds five controls at most");
    std::size_t touched_count = 0;
    const auto touch = [&](const ReceiveEvent& event, int delta) {
      ControlCycle* found =
          std::ranges::find(touched_cycles.data(), touched_cycles.data() + touched_count,
                            event.cycles, &ControlCycle::cycles);
      if (found == touched_cycles.data() + touched_count) {
        const auto placed =
            std::ranges::lower_bound(index_.controls, event.cycles, {}, &ControlCycle::cycles);
        ControlCycle& entry = touched_cycles[touched_count++];
        entry = placed != index_.controls.end() && placed->cycles == event.cycles
                    ? *placed
                    : ControlCycle{.cycles = event.cycles};
        found = &entry;
        incompatible_cycles -= static_cast<std::uint32_t>(incompatible(*found));
      }
      const auto step = static_cast<std::uint32_t>(delta);
      if (is_pic(event.kind)) {
        found->pic += step;
      } else {
        found->xpic += step;
        if (event.kind == ReceiveEventKind::OrdinaryNeutral)
          found->ordinary_neutral += step;
      }
    };
    if (removed)
      touch(*removed, -1);
    for (const ReceiveEvent& event : added)
      touch(event, 1);
    for (std::size_t i = 0; i < touched_count; ++i)
      incompatible_cycles += static_cast<std::uint32_t>(incompatible(touched_cycles[i]));
  }
  if (incompatible_cycles != 0)
    return schedule_error("incompatible simultaneous receive controls");

  std::optional<std::uint32_t> first_change;
  if (removed)
    first_change = removed->cycles;
  for (const ReceiveEvent& event : added)
    first_change = std::min(first_change.value_or(event.cycles), event.cycles);
  const std::size_t kept =
      resume_checkpoint(Change{.first_event_cycles = first_change, .sender_start = std::nullopt});
  const detail::EmissionCursor cursor =
      kept == 0 ? detail::EmissionCursor{} : index_.checkpoints[kept - 1].cursor;

  // The events from the cursor on with the receive's merged in after equal cycles and the
  // replaced teardown left out (the last of its kind on its cycle).
  const auto placed = std::span<const ReceiveEvent>(index_.events).subspan(cursor.event_index);
  std::optional<std::size_t> removed_at;
  if (removed) {
    const auto run = std::ranges::equal_range(placed, removed->cycles, {}, &ReceiveEvent::cycles);
    for (auto it = run.end(); it != run.begin();) {
      --it;
      if (*it == *removed) {
        removed_at = static_cast<std::size_t>(it - placed.begin());
        break;
      }
    }
  }
  // A buffer per thread: the check runs for every receiver of every candidate offset.
  thread_local std::vector<ReceiveEvent> merged;
  merged.clear();
  std::span<const ReceiveEvent> events = added;
  if (!placed.empty()) {
    merged.reserve(placed.size() + added.size());
    std::size_t next_added = 0;
    for (std::size_t i = 0; i < placed.size(); ++i) {
      while (next_added < added.size() && added[next_added].cycles < placed[i].cycles)
        merged.push_back(added[next_added++]);
      if (removed_at != i)
        merged.push_back(placed[i]);
    }
    merged.insert(merged.end(), added.begin() + static_cast<std::ptrdiff_t>(next_added),
                  added.end());
    events = merged;
  }

  const SenderTail senders{
      .slots = std::span<const detail::SenderSlot>(index_.senders).subspan(cursor.sender_index),
      .rows = senders_};
  return emit_program_tail(cursor, senders, events,
                           std::max(event_cycles_, prepared.window.horizon),
                           start_record(tail, kept));
}

std::expected<void, ExchangeError> TileProgramSchedule::receiver_is_encodable_at(
    const Row& row, std::uint32_t schedule_offset, std::uint32_t received_words) const {
  const auto prepared = prepare_row_receive(row, schedule_offset, received_words);
  if (!prepared)
    return fail(prepared.error());
  return receive_emits(*prepared);
}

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

[[nodiscard]] std::uint64_t delay_words(std::uint64_t cycles) {
  return (cycles + DELAY - 1) / DELAY;
}

}  // namespace

std::optional<std::uint32_t> TileProgramSchedule::steady_end_of(
    const detail::EmissionCursor& cursor, std::size_t events_end, std::uint32_t next_cycles) const {
  const auto rest = std::span<const ReceiveEvent>(index_.events)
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
  const bool has_event = event_index < index_.events.size();
  const bool has_sender = sender_index < index_.senders.size();
  if (!has_event && !has_sender)
    return CYCLES_LIMIT;
  const std::uint32_t event_cycles = has_event ? index_.events[event_index].cycles : 0;
  if (has_sender && (!has_event || index_.senders[sender_index].start_cycles <= event_cycles)) {
    // A plain delay to the next message, g cycles: its word count falls when g reaches the
    // multiple of 2^19 below it.
    const std::uint32_t start = index_.senders[sender_index].start_cycles;
    if (start <= end)
      return std::nullopt;
    const std::uint64_t gap = start - end;
    return static_cast<std::uint32_t>(gap - (delay_words(gap) - 1) * DELAY);
  }
  if (event_cycles <= end)
    return std::nullopt;
  std::size_t group_end = event_index + 1;
  while (group_end < index_.events.size() && index_.events[group_end].cycles == event_cycles)
    ++group_end;
  const std::uint64_t gap = event_cycles - end;
  switch (group_end - event_index) {
    case 1: {
      const auto advance =
          maximum_timed_instruction_advance(index_.events[event_index].instruction);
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
    const SenderRowTiming& timing) const {
  const std::size_t kept = resume_checkpoint(
      Change{.first_event_cycles = std::nullopt, .sender_start = timing.start_cycles});
  const detail::EmissionCursor cursor =
      kept == 0 ? detail::EmissionCursor{} : index_.checkpoints[kept - 1].cursor;
  // No placed message between the checkpoint and the new one, no placed control inside it.
  const auto position = std::ranges::upper_bound(index_.senders, timing.start_cycles, {},
                                                 &detail::SenderSlot::start_cycles);
  if (static_cast<std::size_t>(position - index_.senders.begin()) != cursor.sender_index)
    return std::nullopt;
  const auto events = std::span<const ReceiveEvent>(index_.events);
  const auto after = std::ranges::lower_bound(events.subspan(cursor.event_index),
                                              timing.start_cycles, {}, &ReceiveEvent::cycles);
  const auto after_index = static_cast<std::size_t>(after - events.begin());
  if (after_index < events.size() && events[after_index].cycles <= timing.end_cycles)
    return std::nullopt;
  // F's last pair holds until the send starts, where its segment ends.
  if (timing.start_cycles == CYCLES_LIMIT)
    return std::nullopt;
  const auto end = steady_end_of(cursor, after_index, timing.start_cycles + 1);
  if (!end || timing.start_cycles <= *end)
    return std::nullopt;
  const auto later = steady_after(timing.end_cycles, after_index, cursor.sender_index);
  if (!later)
    return std::nullopt;
  if (*later == CYCLES_LIMIT)  // nothing after the message needs a word index
    return detail::SteadyOffsets{.count = CYCLES_LIMIT, .periodic = true};
  const std::uint64_t gap = timing.start_cycles - *end;
  const std::uint64_t before = delay_words(gap) * DELAY + 1 - gap;
  return detail::SteadyOffsets{
      .count = static_cast<std::uint32_t>(std::min<std::uint64_t>(before, *later)),
      .periodic = false};
}

std::optional<detail::SteadyOffsets> TileProgramSchedule::steady_receive_offsets(
    const PreparedReceive& prepared) const {
  const ReceiveEventList& moving = prepared.window.events;
  if (prepared.replaced_teardown || moving.empty())
    return std::nullopt;
  const ReceiveEvent& first = moving.front();
  const std::uint32_t last_cycles = moving.back().cycles;
  const std::size_t kept =
      resume_checkpoint(Change{.first_event_cycles = first.cycles, .sender_start = std::nullopt});
  const detail::EmissionCursor cursor =
      kept == 0 ? detail::EmissionCursor{} : index_.checkpoints[kept - 1].cursor;
  // The receive lies in one segment, before the next placed message, with no placed control
  // among its own.
  const bool has_sender = cursor.sender_index < index_.senders.size();
  if (has_sender && index_.senders[cursor.sender_index].start_cycles <= last_cycles)
    return std::nullopt;
  const auto events = std::span<const ReceiveEvent>(index_.events);
  const auto before_end =
      static_cast<std::size_t>(std::ranges::lower_bound(events.subspan(cursor.event_index),
                                                        first.cycles, {}, &ReceiveEvent::cycles) -
                               events.begin());
  if (before_end < events.size() && events[before_end].cycles <= last_cycles)
    return std::nullopt;
  const auto end = steady_end_of(cursor, before_end, first.cycles);
  if (!end || first.cycles <= *end)
    return std::nullopt;

  // The delay before the first control.
  std::uint64_t steady = CYCLES_LIMIT;
  bool periodic = true;
  const std::uint64_t gap = first.cycles - *end;
  if (moving.size() > 1 && moving[1].cycles == first.cycles) {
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
  // hold ends, which must stay 64 cycles up to a placed item or follow the moving horizon.
  std::uint32_t block_end = last_cycles;
  const bool ends_with_pair = moving.size() > 1 && moving[moving.size() - 2].cycles == last_cycles;
  const bool has_later_event = before_end < events.size();
  if (ends_with_pair) {
    std::optional<std::uint32_t> hold_limit;  // the fixed cycle the hold runs towards
    if (has_later_event && (!has_sender || events[before_end].cycles <
                                               index_.senders[cursor.sender_index].start_cycles)) {
      hold_limit = events[before_end].cycles - 1;
    } else if (has_sender) {
      hold_limit = index_.senders[cursor.sender_index].start_cycles;
    } else if (prepared.window.horizon < event_cycles_) {
      hold_limit = event_cycles_;
    }
    if (last_cycles == 0)
      return std::nullopt;
    if (hold_limit) {
      if (*hold_limit < last_cycles - 1 ||
          *hold_limit - (last_cycles - 1) < MAXIMUM_CONTROL_PAIR_HOLD)
        return std::nullopt;
      steady = std::min<std::uint64_t>(
          steady, *hold_limit - (last_cycles - 1) - MAXIMUM_CONTROL_PAIR_HOLD + 1);
      block_end = last_cycles - 1 + MAXIMUM_CONTROL_PAIR_HOLD;
      periodic = false;
    } else {
      block_end = CYCLES_LIMIT;  // the hold follows the horizon: nothing placed comes after
    }
  }
  if (block_end != CYCLES_LIMIT) {
    const auto later = steady_after(block_end, before_end, cursor.sender_index);
    if (!later)
      return std::nullopt;
    steady = std::min<std::uint64_t>(steady, *later);
    periodic = periodic && *later == CYCLES_LIMIT;
  }
  return detail::SteadyOffsets{
      .count = static_cast<std::uint32_t>(std::min<std::uint64_t>(steady, CYCLES_LIMIT)),
      .periodic = periodic};
}

bool TileProgramSchedule::fails_before(const Change& change) const {
  if (!index_.failure || !index_.finish_status)
    return false;
  return change.keeps(detail::EmissionCheckpoint{.event_limit = index_.failure->event_limit,
                                                 .sender_limit = index_.failure->sender_limit,
                                                 .cursor = {}});
}

bool TileProgramSchedule::fails_before(const PreparedReceive& prepared) const {
  std::optional<std::uint32_t> first_change;
  if (!prepared.window.events.empty())
    first_change = prepared.window.events.front().cycles;
  if (prepared.replaced_teardown) {
    const std::uint32_t removed = receive_events_[*prepared.replaced_teardown].cycles;
    first_change = std::min(first_change.value_or(removed), removed);
  }
  return fails_before(Change{.first_event_cycles = first_change, .sender_start = std::nullopt});
}

bool TileProgramSchedule::fails_before(const SenderRowTiming& timing) const {
  return fails_before(
      Change{.first_event_cycles = std::nullopt, .sender_start = timing.start_cycles});
}

void TileProgramSchedule::extend_event_cycles(std::uint32_t horizon_cycles) {
  if (horizon_cycles <= event_cycles_)
    return;
  event_cycles_ = horizon_cycles;
  // Only the delay to the horizon changes: every checkpoint stays.
  rebuild_emission(Change{});
}

std::expected<std::vector<std::uint32_t>, ExchangeError> TileProgramSchedule::finish() const {
  return build_scheduled_program(senders_, receive_events_, event_cycles_);
}

std::ostream& operator<<(std::ostream& out, const TileProgramSchedule& schedule) {
  out << "TileProgramSchedule { senders: ";
  print_sequence(out, schedule.senders());
  out << ", receive_events: ";
  print_sequence(out, schedule.receive_events());
  out << ", event_cycles: " << schedule.event_cycles() << ", receive_stream: ";
  if (schedule.receive_stream()) {
    out << "Some(" << *schedule.receive_stream() << ')';
  } else {
    out << "None";
  }
  return out << " }";
}

}  // namespace ondrix_exchange
