// Receiver placement on a tile schedule: the earliest offset at which a receive fits the stream
// and the control timeline, the preparation and the commit of an append, and the encodability
// check of a receiver row.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ondrix/exchange/tile_schedule.hpp"
#include "tile_schedule_internal.hpp"

namespace ondrix_exchange {
namespace {

using detail::CYCLES_LIMIT;
using detail::emit_program_tail;
using detail::incompatible;
using detail::SenderTail;
using ControlCycle = detail::ControlCycle;

constexpr std::uint32_t ORDINARY_WORD_BYTES = 4;
constexpr std::uint32_t PAIRED_WORD_BYTES = 8;

// `left` - `right`, or 0 when that would be negative.
[[nodiscard]] std::uint32_t distance_or_zero(std::uint32_t left, std::uint32_t right) {
  return left > right ? left - right : 0;
}

// True when the new receive's source select on the previous source end replaces the previous
// teardown there; append_receiver_at removes that teardown under exactly this condition.
[[nodiscard]] bool replaces_previous_teardown(const ReceiveRowTiming& base,
                                              const std::optional<ReceiveStream>& stream,
                                              std::uint32_t source_start) {
  return stream && stream->mode == ReceiveMode::Ordinary && base.mode == ReceiveMode::Ordinary &&
         source_start == stream->source_end_cycles;
}

}  // namespace

std::expected<std::uint32_t, ExchangeError> TileProgramSchedule::earliest_receiver_offset(
    const Row& row, std::uint32_t received_words, std::uint32_t requested) const {
  const auto base = receive_row_timing(row, 0);
  if (!base)
    return fail(base.error());
  return earliest_receiver_offset(*base, received_words, requested);
}

std::expected<std::uint32_t, ExchangeError> TileProgramSchedule::earliest_receiver_offset(
    const ReceiveRowTiming& base, std::uint32_t received_words, std::uint32_t requested) const {
  std::optional<ScheduledReceiverWindow> placed;
  return earliest_receiver_offset(base, received_words, requested, placed);
}

std::expected<std::uint32_t, ExchangeError> TileProgramSchedule::earliest_receiver_offset(
    const ReceiveRowTiming& base, std::uint32_t received_words, std::uint32_t requested,
    std::optional<ScheduledReceiverWindow>& placed) const {
  placed = std::nullopt;
  std::uint32_t offset = requested;
  // Stream bounds: the source interval starts at or after the previous source end, the payload
  // interval at or after the previous payload end. The payload bound holds even when the pointer
  // carries over: the carried pointer only saves the pointer control, the data still follows on.
  if (receive_stream_) {
    const auto source_start = receive_source_start(base);
    if (!source_start)
      return fail(source_start.error());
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
    const auto found = detail::lower_bound_near_end(index_->controls, moved.cycles);
    if (found != index_->controls.end() && found->cycles == moved.cycles) {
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
    if (!blocked) {
      // The window at a later offset is this one moved; only the unmoved one is handed on.
      if (shift == 0)
        placed = *std::move(window);
      return offset + shift;
    }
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

  std::optional<PlacedEvent> replaced_teardown;
  if (receive_stream_) {
    const ReceiveStream& previous = *receive_stream_;
    if (window.source_start < previous.source_end_cycles ||
        window.payload_start < previous.pointer_end_cycles) {
      return schedule_error("overlapping receive streams");
    }
    if (replaces_previous_teardown(base, receive_stream_, window.source_start))
      replaced_teardown = index_->stream_teardown;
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
  if (index_->events.capacity() < needed)
    index_->events.reserve(std::max(needed, 2 * index_->events.capacity()));

  std::optional<std::uint32_t> first_change;
  if (prepared.replaced_teardown) {
    const ReceiveEvent removed = prepared.replaced_teardown->event;
    receive_events_.erase(receive_events_.begin() +
                          static_cast<std::ptrdiff_t>(prepared.replaced_teardown->index));
    // The sorted copy keeps placement order among equal cycles: the removed teardown is the
    // last of its kind on its cycle there too.
    const auto run_begin = detail::lower_bound_near_end(index_->events, removed.cycles);
    for (auto it = detail::upper_bound_near_end(index_->events, removed.cycles); it != run_begin;) {
      --it;
      if (*it == removed) {
        index_->events.erase(it);
        break;
      }
    }
    remove_control(removed);
    first_change = removed.cycles;
  }
  receive_events_.insert(receive_events_.end(), window.events.begin(), window.events.end());
  for (const ReceiveEvent& event : window.events) {
    index_->events.insert(detail::upper_bound_near_end(index_->events, event.cycles), event);
    add_control(event);
    first_change = std::min(first_change.value_or(event.cycles), event.cycles);
  }
  event_cycles_ = std::max(event_cycles_, window.horizon);
  receive_stream_ = prepared.stream;
  find_stream_teardown();
  if (tail != nullptr) {
    adopt_emission(*tail);
    return;
  }
  rebuild_emission(Change{.first_event_cycles = first_change, .sender_start = std::nullopt});
}

// The teardown is that of the most recent receive, among the last events placed.
void TileProgramSchedule::find_stream_teardown() {
  index_->stream_teardown = std::nullopt;
  if (!receive_stream_ || receive_stream_->mode != ReceiveMode::Ordinary)
    return;
  for (std::size_t index = receive_events_.size(); index-- > 0;) {
    const ReceiveEvent& event = receive_events_[index];
    if (event.kind == ReceiveEventKind::OrdinaryNeutral &&
        event.cycles == receive_stream_->source_end_cycles) {
      index_->stream_teardown = PlacedEvent{.index = index, .event = event};
      return;
    }
  }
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
    removed = prepared.replaced_teardown->event;

  if (!index_->senders_disjoint)
    return schedule_error("overlapping outgoing messages");
  // The controls on every cycle the receive touches, after it.
  std::uint32_t incompatible_cycles = index_->incompatible_cycles;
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
        const auto placed = detail::lower_bound_near_end(index_->controls, event.cycles);
        ControlCycle& entry = touched_cycles[touched_count++];
        entry = placed != index_->controls.end() && placed->cycles == event.cycles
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
      kept == 0 ? detail::EmissionCursor{} : index_->checkpoints[kept - 1].cursor;

  // The events from the cursor on with the receive's merged in after equal cycles and the
  // replaced teardown left out (the last of its kind on its cycle).
  const auto placed = std::span<const ReceiveEvent>(index_->events).subspan(cursor.event_index);
  std::optional<std::size_t> removed_at;
  if (removed) {
    const auto run_begin = detail::lower_bound_near_end(placed, removed->cycles);
    for (auto it = detail::upper_bound_near_end(placed, removed->cycles); it != run_begin;) {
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
      .slots = std::span<const detail::SenderSlot>(index_->senders).subspan(cursor.sender_index),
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

}  // namespace ondrix_exchange
