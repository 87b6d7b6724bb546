#include "ondrix/exchange/tile_schedule.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <ostream>
#include <utility>

#include "ondrix/exchange/program_emission.hpp"
#include "value_support.hpp"

namespace ondrix_exchange {
namespace {

using detail::checked_add;
using detail::print_sequence;

constexpr std::uint32_t CYCLES_LIMIT = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t ORDINARY_WORD_BYTES = 4;
constexpr std::uint32_t PAIRED_WORD_BYTES = 8;

// `left` - `right`, or 0 when that would be negative.
[[nodiscard]] std::uint32_t distance_or_zero(std::uint32_t left, std::uint32_t right) {
  return left > right ? left - right : 0;
}

// True when a control on `cycles` would have to be issued on a send's start cycle or before it:
// `cycles` is the start or the cycle after (saturating at the last cycle).
[[nodiscard]] bool on_send_start(std::uint32_t cycles, std::uint32_t start_cycles) {
  return cycles == start_cycles || (cycles != 0 && cycles - 1 == start_cycles);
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

}  // namespace

TileProgramSchedule TileProgramSchedule::from_parts(std::vector<ScheduledSenderRow> senders,
                                                    std::vector<ReceiveEvent> receive_events,
                                                    std::uint32_t event_cycles,
                                                    std::optional<ReceiveStream> receive_stream) {
  TileProgramSchedule schedule;
  schedule.senders_ = std::move(senders);
  schedule.receive_events_ = std::move(receive_events);
  schedule.event_cycles_ = event_cycles;
  schedule.receive_stream_ = receive_stream;
  return schedule;
}

std::expected<std::uint32_t, ExchangeError> TileProgramSchedule::earliest_sender_offset(
    const Row& row, std::uint32_t requested) const {
  const auto base = sender_row_timing(row, 0);
  if (!base)
    return fail(base.error());
  std::uint32_t offset = requested;
  for (;;) {
    const auto start = checked_add(base->start_cycles, offset);
    const auto end = checked_add(base->end_cycles, offset);
    if (!start || !end)
      return schedule_error("send offset overflow");
    // Jump past the first overlapping message: every offset in between overlaps it too.
    const auto conflicting = std::ranges::find_if(
        senders_, [&](const ScheduledSenderRow& sender) { return overlaps(sender, *start, *end); });
    if (conflicting != senders_.end()) {
      if (conflicting->end_cycles < base->start_cycles)
        return schedule_error("send offset order");
      offset = conflicting->end_cycles - base->start_cycles;
      continue;
    }
    const bool meets_control = std::ranges::any_of(receive_events_, [&](const ReceiveEvent& event) {
      return on_send_start(event.cycles, *start);
    });
    if (!meets_control)
      return offset;
    if (offset == CYCLES_LIMIT)
      return schedule_error("send offset overflow");
    ++offset;
  }
}

std::expected<void, ExchangeError> TileProgramSchedule::append_sender_at(
    const Row& row, std::uint32_t schedule_offset) {
  const auto timing = sender_row_timing(row, schedule_offset);
  if (!timing)
    return fail(timing.error());
  if (std::ranges::any_of(senders_, [&](const ScheduledSenderRow& sender) {
        return overlaps(sender, timing->start_cycles, timing->end_cycles);
      })) {
    return schedule_error("overlapping outgoing messages");
  }
  if (std::ranges::any_of(receive_events_, [&](const ReceiveEvent& event) {
        return on_send_start(event.cycles, timing->start_cycles);
      })) {
    return schedule_error("unencodable initial send control");
  }
  senders_.push_back(ScheduledSenderRow{row, timing->start_cycles, timing->end_cycles});
  event_cycles_ = std::max(event_cycles_, timing->horizon_cycles);
  return {};
}

std::expected<std::uint32_t, ExchangeError> TileProgramSchedule::earliest_receiver_offset(
    const Row& row, std::uint32_t received_words, std::uint32_t requested) const {
  const auto base = receive_row_timing(row, 0);
  if (!base)
    return fail(base.error());
  std::uint32_t offset = requested;
  // Stream bounds: the source interval starts at or after the previous source end, the payload
  // interval at or after the previous payload end. The payload bound holds even when the pointer
  // carries over: the carried pointer only saves the pointer control, the data still follows on.
  if (receive_stream_) {
    const auto source_start = window_source_start(*base);
    if (!source_start)
      return schedule_error("receive source timing");
    offset = std::max(offset, distance_or_zero(receive_stream_->source_end_cycles, *source_start));
    if (!base->pointer_cycles)
      return schedule_error("receive pointer event");
    offset = std::max(offset,
                      distance_or_zero(receive_stream_->pointer_end_cycles, *base->pointer_cycles));
  }

  // The window at offset + shift is the window at offset moved by shift, as long as its horizon
  // stays within 32 bits; it is computed again only when it would not.
  auto window = scheduled_receive_window(*base, offset, received_words, receive_stream_);
  if (!window)
    return fail(window.error());
  std::uint32_t shift = 0;
  const auto collides = [&](const ReceiveEvent& moved) {
    const bool replaces_teardown =
        moved.kind == ReceiveEventKind::OrdinarySource &&
        replaces_previous_teardown(*base, receive_stream_, window->source_start + shift);
    for (const ReceiveEvent& placed : receive_events_) {
      if (placed.cycles != moved.cycles)
        continue;
      if (replaces_teardown && placed.kind == ReceiveEventKind::OrdinaryNeutral)
        continue;
      if (!receive_events_can_share_instruction(moved, placed))
        return true;
    }
    return std::ranges::any_of(senders_, [&](const ScheduledSenderRow& sender) {
      return on_send_start(moved.cycles, sender.start_cycles);
    });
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
      window = scheduled_receive_window(*base, offset, received_words, receive_stream_);
      if (!window)
        return fail(window.error());
    }
  }
}

std::expected<ScheduledReceiverWindow, ExchangeError> TileProgramSchedule::append_receiver_at(
    const Row& row, std::uint32_t schedule_offset, std::uint32_t received_words) {
  const auto base = receive_row_timing(row, 0);
  if (!base)
    return fail(base.error());
  auto window = scheduled_receive_window(*base, schedule_offset, received_words, receive_stream_);
  if (!window)
    return fail(window.error());

  std::optional<std::uint32_t> next_address;
  if (window->pointer_address) {
    const std::uint32_t word_bytes =
        base->mode == ReceiveMode::Paired64 ? PAIRED_WORD_BYTES : ORDINARY_WORD_BYTES;
    const std::uint64_t next =
        std::uint64_t{*window->pointer_address} + std::uint64_t{received_words} * word_bytes;
    if (next > CYCLES_LIMIT)
      return schedule_error("receive address overflow");
    next_address = static_cast<std::uint32_t>(next);
  }

  // Every test runs before anything changes; the commit below cannot fail once the event list
  // has room for the new events.
  std::optional<std::size_t> replaced_teardown;
  if (receive_stream_) {
    const ReceiveStream& previous = *receive_stream_;
    if (window->source_start < previous.source_end_cycles ||
        window->payload_start < previous.pointer_end_cycles) {
      return schedule_error("overlapping receive streams");
    }
    if (replaces_previous_teardown(*base, receive_stream_, window->source_start)) {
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
  receive_events_.reserve(receive_events_.size() + window->events.size());

  if (replaced_teardown) {
    receive_events_.erase(receive_events_.begin() +
                          static_cast<std::ptrdiff_t>(*replaced_teardown));
  }
  receive_events_.insert(receive_events_.end(), window->events.begin(), window->events.end());
  event_cycles_ = std::max(event_cycles_, window->horizon);
  receive_stream_ = ReceiveStream{
      .mode = base->mode,
      .source_end_cycles = window->source_end,
      .pointer_end_cycles = window->payload_end,
      .next_address = next_address,
  };
  return window;
}

void TileProgramSchedule::extend_event_cycles(std::uint32_t horizon_cycles) {
  event_cycles_ = std::max(event_cycles_, horizon_cycles);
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
