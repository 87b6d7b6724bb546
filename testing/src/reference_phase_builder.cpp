// The reference builder and tile schedule: the linear searches and the whole-program
// encodability check, kept unchanged as the measure of the library's builder.
#include "ondrix_testing/reference_phase_builder.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "ondrix/exchange/diagnostic/validator.hpp"
#include "ondrix/exchange/program_emission.hpp"

namespace ondrix_exchange::reference {
namespace {

// `left` + `right`, or empty when the sum leaves 32 bits.
[[nodiscard]] std::optional<std::uint32_t> checked_add(std::uint32_t left, std::uint32_t right) {
  if (left > std::numeric_limits<std::uint32_t>::max() - right)
    return std::nullopt;
  return left + right;
}

}  // namespace

// --- tile schedule ---------------------------------------------------------------------------

namespace {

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

std::expected<std::uint32_t, ExchangeError> ReferenceTileSchedule::earliest_sender_offset(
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

std::expected<void, ExchangeError> ReferenceTileSchedule::append_sender_at(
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

std::expected<std::uint32_t, ExchangeError> ReferenceTileSchedule::earliest_receiver_offset(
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

std::expected<ScheduledReceiverWindow, ExchangeError> ReferenceTileSchedule::append_receiver_at(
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

void ReferenceTileSchedule::extend_event_cycles(std::uint32_t horizon_cycles) {
  event_cycles_ = std::max(event_cycles_, horizon_cycles);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> ReferenceTileSchedule::finish() const {
  return build_scheduled_program(senders_, receive_events_, event_cycles_);
}

TileProgramSchedule ReferenceTileSchedule::to_schedule() const {
  return TileProgramSchedule::from_parts(senders_, receive_events_, event_cycles_, receive_stream_);
}

bool same_parts(const TileProgramSchedule& schedule, const ReferenceTileSchedule& reference) {
  return std::ranges::equal(schedule.senders(), reference.senders()) &&
         std::ranges::equal(schedule.receive_events(), reference.receive_events()) &&
         schedule.event_cycles() == reference.event_cycles() &&
         schedule.receive_stream() == reference.receive_stream();
}

// --- phase builder ---------------------------------------------------------------------------

namespace {

// The one emission error that refuses an offset rather than the transfer.
constexpr ExchangeError ALIGNMENT_REFUSAL =
    ExchangeError::schedule("SENDPICP instruction alignment");

[[nodiscard]] std::expected<void, ExchangeError> check_row_count(
    const MulticastPlan& plan, std::span<const std::uint16_t> receivers) {
  if (plan.receivers.size() != receivers.size())
    return schedule_error("receiver row count");
  return {};
}

// A receiver may take a prefix of the message, never more: a receive of more words than the
// sender row sends holds its mux past the message and counts words that never come into its
// stream's next address. A paired receive takes the whole message or nothing: its teardown and
// format window keep the row's cycles, so a prefix would still write every word, past its
// buffer. A sender row whose payload cannot be read is left to the steps that read it, which
// report it.
[[nodiscard]] std::expected<void, ExchangeError> check_received_words(const MulticastPlan& plan,
                                                                      std::uint32_t words) {
  const auto sender = sender_row_timing(plan.sender, 0);
  if (!sender)
    return {};
  const std::uint32_t message_words = sender->end_cycles - sender->start_cycles;
  if (words > message_words)
    return fail(ExchangeError::count(words));
  if (words < message_words) {
    for (const Row& row : plan.receivers) {
      const auto timing = receive_row_timing(row, 0);
      if (timing && timing->mode == ReceiveMode::Paired64)
        return fail(ExchangeError::count(words));
    }
  }
  return {};
}

}  // namespace

ReferencePhaseProgramBuilder ReferencePhaseProgramBuilder::create(std::uint16_t tile_count) {
  return ReferencePhaseProgramBuilder(std::vector<ReferenceTileSchedule>(tile_count));
}

std::expected<std::uint32_t, ExchangeError> ReferencePhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
    std::uint32_t requested) const {
  return earliest_transfer_offset_impl(source, reserved_tiles, receivers, plan, words, requested,
                                       EncodingValidation::Emit);
}

std::expected<std::uint32_t, ExchangeError>
ReferencePhaseProgramBuilder::earliest_transfer_offset_impl(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
    std::uint32_t requested, EncodingValidation validate_encoding) const {
  return *search(source, reserved_tiles, receivers, plan, words, requested, validate_encoding,
                 std::nullopt);
}

std::optional<std::expected<std::uint32_t, ExchangeError>>
ReferencePhaseProgramBuilder::earliest_transfer_offset_within(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
    std::uint32_t requested, std::uint64_t alignment_retries) const {
  return search(source, reserved_tiles, receivers, plan, words, requested, EncodingValidation::Emit,
                alignment_retries);
}

// The search of earliest_transfer_offset_impl as it was; only the retry budget is added.
std::optional<std::expected<std::uint32_t, ExchangeError>> ReferencePhaseProgramBuilder::search(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
    std::uint32_t requested, EncodingValidation validate_encoding,
    std::optional<std::uint64_t> alignment_retries) const {
  if (auto ok = check_row_count(plan, receivers); !ok)
    return fail(ok.error());
  if (auto ok = check_received_words(plan, words); !ok)
    return fail(ok.error());
  if (source >= tile_states_.size())
    return fail(ExchangeError::tile(source));

  std::uint32_t offset = requested;
  for (;;) {
    const std::uint32_t previous = offset;
    const auto sender = tile_states_[source].earliest_sender_offset(plan.sender, offset);
    if (!sender)
      return fail(sender.error());
    offset = *sender;
    // Past every interval for which the source's lane was reserved that the payload meets; the
    // loop asks the sender again when this moved the offset.
    if (const auto base = sender_row_timing(plan.sender, 0);
        base && base->start_cycles < base->end_cycles) {
      for (const auto& [start, end] : lane_reservations_[source]) {
        if (start < std::uint64_t{base->end_cycles} + offset &&
            std::uint64_t{base->start_cycles} + offset < end) {
          offset = end - base->start_cycles;
        }
      }
    }
    for (const std::uint16_t tile : reserved_tiles) {
      if (tile >= tile_states_.size())
        return fail(ExchangeError::tile(tile));
      offset = std::max(offset, tile_states_[tile].event_cycles());
    }
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (receivers[i] >= tile_states_.size())
        return fail(ExchangeError::tile(receivers[i]));
      const auto receiver =
          tile_states_[receivers[i]].earliest_receiver_offset(plan.receivers[i], words, offset);
      if (!receiver)
        return fail(receiver.error());
      offset = *receiver;
    }
    if (offset != previous)
      continue;

    switch (validate_encoding) {
      case EncodingValidation::Skip:
        return offset;
      case EncodingValidation::Emit:
        break;
    }
    const auto encodable = transfer_is_encodable_at(source, receivers, plan, offset, words);
    if (encodable)
      return offset;
    if (encodable.error() != ALIGNMENT_REFUSAL)
      return fail(encodable.error());
    if (alignment_refusal_is_permanent(source, receivers, offset))
      return fail(encodable.error());
    if (offset == std::numeric_limits<std::uint32_t>::max())
      return schedule_error("receive offset overflow");
    if (alignment_retries && (*alignment_retries)-- == 0)
      return std::nullopt;
    ++offset;
  }
}

// A tile's program is emitted in cycle order, so when a tile's own schedule already fails to
// align a SENDPICP pair and the transfer lies wholly after everything placed on it (offset at
// or past its event_cycles), the same refusal comes back at this and every later offset. Such a
// schedule is left by an append at an offset the search did not return; stepping on would
// re-emit the programs up to 2^32 times.
bool ReferencePhaseProgramBuilder::alignment_refusal_is_permanent(
    std::uint16_t source, std::span<const std::uint16_t> receivers, std::uint32_t offset) const {
  const auto refuses_alone = [&](std::uint16_t tile) {
    const ReferenceTileSchedule& schedule = tile_states_[tile];
    if (offset < schedule.event_cycles())
      return false;
    const auto program = schedule.finish();
    return !program && program.error() == ALIGNMENT_REFUSAL;
  };
  return refuses_alone(source) || std::any_of(receivers.begin(), receivers.end(), refuses_alone);
}

std::expected<void, ExchangeError> ReferencePhaseProgramBuilder::transfer_is_encodable_at(
    std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, std::uint32_t words) const {
  if (auto ok = check_row_count(plan, receivers); !ok)
    return ok;
  if (source >= tile_states_.size())
    return fail(ExchangeError::tile(source));
  {
    ReferenceTileSchedule trial = tile_states_[source];
    if (auto ok = trial.append_sender_at(plan.sender, schedule_offset); !ok)
      return ok;
    if (auto program = trial.finish(); !program)
      return fail(program.error());
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (receivers[i] >= tile_states_.size())
      return fail(ExchangeError::tile(receivers[i]));
    ReferenceTileSchedule trial = tile_states_[receivers[i]];
    if (auto window = trial.append_receiver_at(plan.receivers[i], schedule_offset, words); !window)
      return fail(window.error());
    if (auto program = trial.finish(); !program)
      return fail(program.error());
  }
  return {};
}

std::expected<PhaseTransferTiming, ExchangeError> ReferencePhaseProgramBuilder::transfer_timing_at(
    std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, std::uint32_t words) const {
  if (auto ok = check_row_count(plan, receivers); !ok)
    return fail(ok.error());
  if (source >= tile_states_.size())
    return fail(ExchangeError::tile(source));
  const auto sender = scheduled_sender_timing(plan.sender, schedule_offset);
  if (!sender)
    return fail(sender.error());

  PhaseTransferTiming timing;
  timing.payload_start = sender->payload_start;
  timing.payload_end = sender->payload_end;
  timing.sender_horizon = sender->horizon;
  timing.horizon = sender->horizon;
  timing.receiver_payload_starts.reserve(receivers.size());
  timing.receiver_payload_ends.reserve(receivers.size());
  timing.receiver_horizons.reserve(receivers.size());
  timing.receiver_source_starts.reserve(receivers.size());
  timing.receiver_source_ends.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t tile = receivers[i];
    if (tile == source)
      return fail(ExchangeError::duplicate_tile());
    if (tile >= tile_states_.size())
      return fail(ExchangeError::tile(tile));
    const auto base = receive_row_timing(plan.receivers[i], 0);
    if (!base)
      return fail(base.error());
    const auto window = scheduled_receive_window(*base, schedule_offset, words,
                                                 tile_states_[tile].receive_stream());
    if (!window)
      return fail(window.error());
    timing.receiver_payload_starts.push_back(window->payload_start);
    timing.receiver_payload_ends.push_back(window->payload_end);
    timing.receiver_horizons.push_back(window->horizon);
    timing.horizon = std::max(timing.horizon, window->horizon);
    timing.receiver_source_starts.push_back(window->source_start);
    timing.receiver_source_ends.push_back(window->source_end);
  }
  return timing;
}

std::expected<PhaseTransferTiming, ExchangeError> ReferencePhaseProgramBuilder::append_transfer_at(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, std::uint32_t words) {
  if (auto ok = check_row_count(plan, receivers); !ok)
    return fail(ok.error());
  if (auto ok = check_received_words(plan, words); !ok)
    return fail(ok.error());
  auto timing = transfer_timing_at(source, receivers, plan, schedule_offset, words);
  if (!timing)
    return fail(timing.error());
  if (auto ok = check_row_count(plan, receivers); !ok)
    return fail(ok.error());

  // The timing step has checked every receiver: each is a tile of the builder other than the
  // source. Membership is kept in per-tile flags so that duplicates cost no rescans.
  const std::size_t tile_count = tile_states_.size();
  std::vector<bool> is_receiver(tile_count, false);
  for (const std::uint16_t tile : receivers)
    is_receiver[tile] = true;
  std::vector<bool> is_updated(tile_count, false);
  std::vector<std::pair<std::uint16_t, ReferenceTileSchedule>> updates;
  updates.reserve(receivers.size() + reserved_tiles.size() + 1);

  {
    ReferenceTileSchedule updated = tile_states_[source];
    if (auto ok = updated.append_sender_at(plan.sender, schedule_offset); !ok)
      return fail(ok.error());
    updates.emplace_back(source, std::move(updated));
    is_updated[source] = true;
  }
  for (const std::uint16_t tile : reserved_tiles) {
    if (tile == source || (tile < tile_count && (is_receiver[tile] || is_updated[tile])))
      return fail(ExchangeError::duplicate_tile());
    if (tile >= tile_count)
      return fail(ExchangeError::tile(tile));
    ReferenceTileSchedule updated = tile_states_[tile];
    updated.extend_event_cycles(timing->sender_horizon);
    updates.emplace_back(tile, std::move(updated));
    is_updated[tile] = true;
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t tile = receivers[i];
    if (tile == source || is_updated[tile])
      return fail(ExchangeError::duplicate_tile());
    ReferenceTileSchedule updated = tile_states_[tile];
    if (auto window = updated.append_receiver_at(plan.receivers[i], schedule_offset, words);
        !window) {
      return fail(window.error());
    }
    updates.emplace_back(tile, std::move(updated));
    is_updated[tile] = true;
  }

  // The lanes, checked last.
  const auto payload_start = timing->payload_start;
  const auto payload_end = timing->payload_end;
  if (meets_lane_reservation(source, payload_start, payload_end))
    return schedule_error("overlapping outgoing messages");
  for (const std::uint16_t tile : reserved_tiles) {
    const auto senders = tile_states_[tile].senders();
    const bool sends = payload_start < payload_end &&
                       std::ranges::any_of(senders, [&](const ScheduledSenderRow& row) {
                         return row.start_cycles < payload_end && payload_start < row.end_cycles;
                       });
    if (sends || meets_lane_reservation(tile, payload_start, payload_end))
      return schedule_error("overlapping outgoing messages");
  }

  for (auto& [tile, updated] : updates)
    tile_states_[tile] = std::move(updated);
  if (payload_start < payload_end) {
    for (const std::uint16_t tile : reserved_tiles) {
      lane_reservations_[tile].emplace_back(payload_start, payload_end);
      std::ranges::sort(lane_reservations_[tile]);
    }
  }
  return timing;
}

bool ReferencePhaseProgramBuilder::meets_lane_reservation(std::uint16_t tile, std::uint32_t start,
                                                          std::uint32_t end) const {
  return start < end && std::ranges::any_of(lane_reservations_[tile], [&](const auto& taken) {
           return taken.first < end && start < taken.second;
         });
}

std::expected<PhasePrograms, ExchangeError> ReferencePhaseProgramBuilder::finish() && {
  PhasePrograms phase;
  phase.programs.reserve(tile_states_.size());
  phase.tile_event_cycles.reserve(tile_states_.size());
  for (const ReferenceTileSchedule& schedule : tile_states_) {
    phase.tile_event_cycles.push_back(schedule.event_cycles());
    phase.event_cycles = std::max(phase.event_cycles, schedule.event_cycles());
  }
  for (std::size_t tile = 0; tile < tile_states_.size(); ++tile) {
    const ReferenceTileSchedule& schedule = tile_states_[tile];
    if (schedule.event_cycles() == 0) {
      phase.programs.emplace_back();
      continue;
    }
    auto program = schedule.finish();
    if (!program)
      return fail(program.error());
    if (auto checked = diagnostic::validate_tile_program(tile, schedule.to_schedule(), *program);
        !checked)
      return fail(checked.error());
    phase.programs.emplace_back(std::move(*program));
  }
  return phase;
}

bool same_tile_states(const PhaseProgramBuilder& builder,
                      const ReferencePhaseProgramBuilder& reference) {
  const auto tiles = builder.tile_states();
  const auto expected = reference.tile_states();
  if (tiles.size() != expected.size())
    return false;
  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    if (!same_parts(tiles[tile], expected[tile]))
      return false;
  }
  return true;
}

}  // namespace ondrix_exchange::reference
