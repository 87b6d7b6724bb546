// Incremental emission of a tile's program: emitting the tail of the program from a checkpoint,
// keeping the checkpoints and the finish status up to date as the schedule changes, and telling
// when a change comes after the point where the schedule's own program fails.
#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ondrix/exchange/program_emission.hpp"
#include "ondrix/exchange/receive_controls.hpp"
#include "ondrix/exchange/tile_schedule.hpp"
#include "tile_schedule_internal.hpp"

namespace ondrix_exchange {
namespace detail {
namespace {

// The checks build_scheduled_program makes before it emits a word, in its order.
[[nodiscard]] std::expected<void, ExchangeError> program_precheck(const detail::TileIndex& index) {
  if (!index.senders_disjoint)
    return schedule_error("overlapping outgoing messages");
  if (index.incompatible_cycles != 0)
    return schedule_error("incompatible simultaneous receive controls");
  return {};
}

}  // namespace

std::expected<void, ExchangeError> emit_program_tail(const EmissionCursor& cursor,
                                                     const SenderTail& senders,
                                                     std::span<const ReceiveEvent> events,
                                                     std::uint32_t horizon_cycles,
                                                     std::vector<EmissionCheckpoint>* record,
                                                     std::optional<EmissionLimits>* failure) {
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
  // The whole plain delay chunks in front of `target`: emission writes one word for each of
  // them whatever follows, so they are counted, not written, and the delay or timed control
  // that reaches `target` writes the same last chunk as it would after them.
  const auto count_whole_delays = [&](std::uint64_t target) {
    if (target <= event_cycles)
      return;
    const std::uint64_t chunks = (target - event_cycles - 1) / MAXIMUM_PLAIN_DELAY_CYCLES;
    if (chunks < 2)
      return;
    event_cycles += static_cast<std::uint32_t>(chunks * MAXIMUM_PLAIN_DELAY_CYCLES);
    words.resize((words.size() + chunks) % 2);
  };
  // Before a run of controls from `first`: a single timed control first issues at most its
  // longest advance before it takes effect, after plain delays; with nothing, the delay to
  // `end` is plain.
  const auto count_delays_before = [&](std::span<const ReceiveEvent> run, std::uint32_t end) {
    if (run.empty()) {
      count_whole_delays(end);
      return;
    }
    if (run.size() > 1 && run[1].cycles == run[0].cycles)
      return;
    if (const auto advance = maximum_timed_instruction_advance(run[0].instruction);
        advance && *advance < run[0].cycles)
      count_whole_delays(run[0].cycles - *advance);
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
        count_delays_before(events.subspan(run, group_end - run), cycles);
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
    count_delays_before(rest, segment_end);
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

}  // namespace detail

namespace {

using detail::emit_program_tail;
using detail::program_precheck;
using detail::SenderTail;

}  // namespace

// The last checkpoint the change leaves valid, as a count of checkpoints to keep.
std::size_t TileProgramSchedule::resume_checkpoint(const Change& change) const {
  // Limits never decrease along the list, so the valid checkpoints form a prefix. Changes
  // mostly come near the end of the program: look there first.
  const auto& checkpoints = index_->checkpoints;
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
  index_->checkpoints.resize(resume_checkpoint(change));
  const detail::EmissionCursor cursor =
      index_->checkpoints.empty() ? detail::EmissionCursor{} : index_->checkpoints.back().cursor;
  const SenderTail senders{
      .slots = std::span<const detail::SenderSlot>(index_->senders).subspan(cursor.sender_index),
      .rows = senders_};
  const std::span<const ReceiveEvent> events =
      std::span<const ReceiveEvent>(index_->events).subspan(cursor.event_index);
  index_->failure = std::nullopt;
  const auto emitted = emit_program_tail(cursor, senders, events, event_cycles_,
                                         &index_->checkpoints, &index_->failure);
  index_->finish_status = std::nullopt;
  if (auto ok = program_precheck(*index_); !ok) {
    index_->finish_status = ok.error();
    index_->failure = std::nullopt;
  } else if (!emitted) {
    index_->finish_status = emitted.error();
  }
}

// The check that recorded `tail` emitted exactly what rebuild_emission would emit now, from the
// same checkpoint, and it succeeded: the checks before emission passed, so nothing fails.
void TileProgramSchedule::adopt_emission(const detail::RecordedTail& tail) {
  index_->checkpoints.resize(tail.kept);
  const std::size_t seed = tail.kept == 0 ? 0 : 1;
  index_->checkpoints.insert(index_->checkpoints.end(),
                             tail.checkpoints.begin() + static_cast<std::ptrdiff_t>(seed),
                             tail.checkpoints.end());
  index_->finish_status = std::nullopt;
  index_->failure = std::nullopt;
}

std::vector<detail::EmissionCheckpoint>* TileProgramSchedule::start_record(
    detail::RecordedTail* tail, std::size_t kept) const {
  if (tail == nullptr)
    return nullptr;
  tail->kept = kept;
  tail->checkpoints.clear();
  if (kept != 0)
    tail->checkpoints.push_back(index_->checkpoints[kept - 1]);
  return &tail->checkpoints;
}

std::expected<void, ExchangeError> TileProgramSchedule::finish_status() const {
  if (index_->finish_status)
    return fail(*index_->finish_status);
  return {};
}

bool TileProgramSchedule::fails_before(const Change& change) const {
  if (!index_->failure || !index_->finish_status)
    return false;
  return change.keeps(detail::EmissionCheckpoint{.event_limit = index_->failure->event_limit,
                                                 .sender_limit = index_->failure->sender_limit,
                                                 .cursor = {}});
}

bool TileProgramSchedule::fails_before(const PreparedReceive& prepared) const {
  std::optional<std::uint32_t> first_change;
  if (!prepared.window.events.empty())
    first_change = prepared.window.events.front().cycles;
  if (prepared.replaced_teardown) {
    const std::uint32_t removed = prepared.replaced_teardown->event.cycles;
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

}  // namespace ondrix_exchange
