#include "ondrix/exchange/phase_builder.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <ios>
#include <limits>
#include <ostream>
#include <utility>

#include "ondrix/exchange/diagnostic/validator.hpp"
#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "value_support.hpp"

namespace ondrix_exchange {
namespace {

using detail::print_sequence;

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
// stream's next address. A sender row whose payload cannot be read is left to the steps that
// read it, which report it as before.
[[nodiscard]] std::expected<void, ExchangeError> check_received_words(const MulticastPlan& plan,
                                                                      std::uint32_t words) {
  const auto sender = sender_row_timing(plan.sender, 0);
  if (sender && words > sender->end_cycles - sender->start_cycles)
    return fail(ExchangeError::count(words));
  return {};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const PhaseTransferTiming& timing) {
  out << "PhaseTransferTiming { payload_start: " << timing.payload_start
      << ", payload_end: " << timing.payload_end << ", sender_horizon: " << timing.sender_horizon
      << ", receiver_payload_starts: ";
  print_sequence(out, timing.receiver_payload_starts);
  out << ", receiver_payload_ends: ";
  print_sequence(out, timing.receiver_payload_ends);
  out << ", receiver_horizons: ";
  print_sequence(out, timing.receiver_horizons);
  return out << ", horizon: " << timing.horizon << " }";
}

std::ostream& operator<<(std::ostream& out, const PhasePrograms& phase) {
  out << "PhasePrograms { programs: [";
  const auto flags = out.flags();
  for (std::size_t tile = 0; tile < phase.programs.size(); ++tile) {
    out << (tile == 0 ? "" : ", ");
    if (!phase.programs[tile]) {
      out << "None";
      continue;
    }
    out << "Some([" << std::hex;
    bool first = true;
    for (const std::uint32_t word : *phase.programs[tile]) {
      out << (first ? "0x" : ", 0x") << word;
      first = false;
    }
    out << "])" << std::dec;
  }
  out.flags(flags);
  out << "], tile_event_cycles: ";
  print_sequence(out, phase.tile_event_cycles);
  return out << ", event_cycles: " << phase.event_cycles << " }";
}

PhaseProgramBuilder PhaseProgramBuilder::create(std::uint16_t tile_count) {
  return PhaseProgramBuilder(std::vector<TileProgramSchedule>(tile_count));
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
    std::uint32_t requested) const {
  return earliest_transfer_offset_impl(source, reserved_tiles, receivers, plan, words, requested,
                                       EncodingValidation::Emit);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_impl(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
    std::uint32_t requested, EncodingValidation validate_encoding) const {
  if (auto ok = check_row_count(plan, receivers); !ok)
    return fail(ok.error());
  if (auto ok = check_received_words(plan, words); !ok)
    return fail(ok.error());
  if (source >= tile_states_.size())
    return fail(ExchangeError::tile(source));

  // Each row is read once per search; a row that cannot be read fails where the search first
  // asks its tile.
  const auto sender_base = sender_row_timing(plan.sender, 0);
  std::vector<std::optional<std::expected<ReceiveRowTiming, ExchangeError>>> receiver_bases(
      receivers.size());
  const auto receiver_base = [&](std::size_t i) -> const auto& {
    if (!receiver_bases[i])
      receiver_bases[i] = receive_row_timing(plan.receivers[i], 0);
    return *receiver_bases[i];
  };

  std::uint32_t offset = requested;
  for (;;) {
    const std::uint32_t previous = offset;
    if (!sender_base)
      return fail(sender_base.error());
    const auto sender = tile_states_[source].earliest_sender_offset(*sender_base, offset);
    if (!sender)
      return fail(sender.error());
    offset = *sender;
    for (const std::uint16_t tile : reserved_tiles) {
      if (tile >= tile_states_.size())
        return fail(ExchangeError::tile(tile));
      offset = std::max(offset, tile_states_[tile].event_cycles());
    }
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (receivers[i] >= tile_states_.size())
        return fail(ExchangeError::tile(receivers[i]));
      const auto& base = receiver_base(i);
      if (!base)
        return fail(base.error());
      const auto receiver = tile_states_[receivers[i]].earliest_receiver_offset(*base, words, offset);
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
    ++offset;
  }
}

// A tile's program is emitted in cycle order, so when a tile's own schedule already fails to
// align a SENDPICP pair and the transfer lies wholly after everything placed on it (offset at
// or past its event_cycles), the same refusal comes back at this and every later offset. Such a
// schedule is left by an append at an offset the search did not return; stepping on would
// re-emit the programs up to 2^32 times.
bool PhaseProgramBuilder::alignment_refusal_is_permanent(std::uint16_t source,
                                                         std::span<const std::uint16_t> receivers,
                                                         std::uint32_t offset) const {
  const auto refuses_alone = [&](std::uint16_t tile) {
    const TileProgramSchedule& schedule = tile_states_[tile];
    if (offset < schedule.event_cycles())
      return false;
    const auto status = schedule.finish_status();
    return !status && status.error() == ALIGNMENT_REFUSAL;
  };
  return refuses_alone(source) || std::any_of(receivers.begin(), receivers.end(), refuses_alone);
}

// Each tile's check emits only the part of its program that the transfer can change
// (TileProgramSchedule::sender_is_encodable_at and receiver_is_encodable_at).
std::expected<void, ExchangeError> PhaseProgramBuilder::transfer_is_encodable_at(
    std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, std::uint32_t words) const {
  if (auto ok = check_row_count(plan, receivers); !ok)
    return ok;
  if (source >= tile_states_.size())
    return fail(ExchangeError::tile(source));
  if (auto ok = tile_states_[source].sender_is_encodable_at(plan.sender, schedule_offset); !ok)
    return ok;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (receivers[i] >= tile_states_.size())
      return fail(ExchangeError::tile(receivers[i]));
    if (auto ok = tile_states_[receivers[i]].receiver_is_encodable_at(plan.receivers[i],
                                                                       schedule_offset, words);
        !ok) {
      return ok;
    }
  }
  return {};
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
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
  }
  return timing;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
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
  // source. Membership is kept in per-tile flags so that duplicates cost no rescans. Every
  // check runs before any tile changes; the commits below cannot fail then, since each tile
  // takes one row and was checked as it stands.
  const std::size_t tile_count = tile_states_.size();
  std::vector<bool> is_receiver(tile_count, false);
  for (const std::uint16_t tile : receivers)
    is_receiver[tile] = true;
  std::vector<bool> is_updated(tile_count, false);

  if (auto ok = tile_states_[source].check_sender_at(plan.sender, schedule_offset); !ok)
    return fail(ok.error());
  is_updated[source] = true;
  for (const std::uint16_t tile : reserved_tiles) {
    if (tile == source || (tile < tile_count && (is_receiver[tile] || is_updated[tile])))
      return fail(ExchangeError::duplicate_tile());
    if (tile >= tile_count)
      return fail(ExchangeError::tile(tile));
    is_updated[tile] = true;
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t tile = receivers[i];
    if (tile == source || is_updated[tile])
      return fail(ExchangeError::duplicate_tile());
    if (auto window =
            tile_states_[tile].check_receiver_at(plan.receivers[i], schedule_offset, words);
        !window) {
      return fail(window.error());
    }
    is_updated[tile] = true;
  }

  [[maybe_unused]] const auto sent = tile_states_[source].append_sender_at(plan.sender, schedule_offset);
  assert(sent && "a checked sender append succeeds");
  for (const std::uint16_t tile : reserved_tiles)
    tile_states_[tile].extend_event_cycles(timing->sender_horizon);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    [[maybe_unused]] const auto window =
        tile_states_[receivers[i]].append_receiver_at(plan.receivers[i], schedule_offset, words);
    assert(window && "a checked receiver append succeeds");
  }
  return timing;
}

std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() && {
  PhasePrograms phase;
  phase.programs.reserve(tile_states_.size());
  phase.tile_event_cycles.reserve(tile_states_.size());
  for (const TileProgramSchedule& schedule : tile_states_) {
    phase.tile_event_cycles.push_back(schedule.event_cycles());
    phase.event_cycles = std::max(phase.event_cycles, schedule.event_cycles());
  }
  for (std::size_t tile = 0; tile < tile_states_.size(); ++tile) {
    const TileProgramSchedule& schedule = tile_states_[tile];
    if (schedule.event_cycles() == 0) {
      phase.programs.emplace_back();
      continue;
    }
    auto program = schedule.finish();
    if (!program)
      return fail(program.error());
    if (auto checked = diagnostic::validate_tile_program(tile, schedule, *program); !checked)
      return fail(checked.error());
    phase.programs.emplace_back(std::move(*program));
  }
  return phase;
}

}  // namespace ondrix_exchange
