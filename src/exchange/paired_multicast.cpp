/*
 * Builds the rows of a message sent to whole pairs of receiver tiles. Topology::paired_multicast
 * validates the list, takes an ordinary multicast plan as its base, then swaps in a paired send
 * control and replaces every receiver row. paired_receiver_row makes each of those rows by placing
 * a few control events on a cycle line, sorting them and encoding them between the entry sync and
 * the return. All rows of a plan must be given the same smallest paired time to mux, since it sets
 * the cycle shift they share.
 */
#include "ondrix/exchange/paired_multicast.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/plan.hpp"
#include "ondrix/exchange/receive_controls.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"
#include "ondrix/target/topology.hpp"

namespace ondrix_exchange {
namespace {

using ondrix_target::topology::PHYSICAL_LANE_BIT;
using ondrix_target::topology::PHYSICAL_ROW_SHIFT;

constexpr std::uint32_t PAIRED_FORMAT_LEAD_CYCLES = 51;
constexpr std::uint32_t POINTER_AFTER_FORMAT_START_CYCLES = 2;
// At most five events: source, teardown, format start, pointer, format end.
constexpr std::size_t MAXIMUM_PAIRED_EVENTS = 5;

// The row phase of a receiver: twice its physical row, as in the ordinary receiver rows.
std::uint32_t receiver_phase(std::uint32_t receiver_physical) {
  return (receiver_physical >> PHYSICAL_ROW_SHIFT) * 2;
}

// Checks the receiver list of a paired multicast: whole pairs, no repeats, not the sender's pair.
std::expected<void, ExchangeError> validate_paired_receivers(
    const Topology& topology, std::uint16_t sender_logical,
    std::span<const std::uint16_t> receivers) {
  if (receivers.empty() || receivers.size() % 2 != 0)
    return fail(ExchangeError::receiver_set());
  // The sorted copy serves both the search for repeats and the binary searches below; the caller's
  // order is kept because the plan's rows follow it.
  std::vector<std::uint16_t> sorted(receivers.begin(), receivers.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return fail(ExchangeError::receiver_set());
  }
  const auto contains = [&sorted](std::uint16_t tile) {
    return std::binary_search(sorted.begin(), sorted.end(), tile);
  };
  // A list holding the sender is refused before the partner lookup gets a chance to fail.
  if (contains(sender_logical))
    return fail(ExchangeError::receiver_set());
  const auto sender_partner = topology.paired_logical(sender_logical);
  if (!sender_partner)
    return fail(sender_partner.error());
  if (contains(*sender_partner))
    return fail(ExchangeError::receiver_set());
  // Having an even count is not enough: two tiles from different pairs would pass it. A failed
  // partner lookup is reported as a bad receiver set, not with its own error.
  for (const std::uint16_t receiver : receivers) {
    const auto partner = topology.paired_logical(receiver);
    if (!partner || !contains(*partner))
      return fail(ExchangeError::receiver_set());
  }
  return {};
}

}  // namespace

// Compares the receiver's time to mux with that of the tile whose physical number differs in the
// lane bit. The comparison is strict, so with equal times neither tile of the pair is early. The
// result decides which rows carry the source and teardown events.
std::expected<bool, ExchangeError> Topology::paired_receiver_is_early(
    std::uint16_t receiver_logical, std::uint16_t sender_logical) const {
  const auto receiver = physical(receiver_logical);
  if (!receiver)
    return fail(receiver.error());
  const auto sender = physical(sender_logical);
  if (!sender)
    return fail(sender.error());
  const std::uint32_t receiver_physical = *receiver;
  return time_to_mux(*sender, receiver_physical) <
         time_to_mux(*sender, receiver_physical ^ PHYSICAL_LANE_BIT);
}

std::expected<Row, ExchangeError> Topology::paired_receiver_row(
    std::uint16_t sender_logical, std::uint16_t receiver_logical, std::uint32_t count,
    std::int32_t minimum_double_mux) const {
  const auto sender = physical(sender_logical);
  if (!sender)
    return fail(sender.error());
  const auto receiver = physical(receiver_logical);
  if (!receiver)
    return fail(receiver.error());
  const std::uint32_t sender_physical = *sender;
  const std::uint32_t receiver_physical = *receiver;

  // Shifts the cycles so that the receiver with the smallest paired time has its source event at
  // cycle 1 or later. A minimum of -4 gives a shift of 5, so that receiver lands on 1 and one with
  // a time of 2 on 7. A minimum of 3 gives no shift.
  const std::int64_t epoch_shift = std::max<std::int64_t>(1 - std::int64_t{minimum_double_mux}, 0);
  const std::int64_t source_event =
      std::int64_t{paired_time_to_mux(sender_physical, receiver_physical)} + epoch_shift;
  // Reached when the caller's minimum is larger than this receiver's own time by enough to leave
  // the event below zero; the cast to unsigned depends on this check.
  if (source_event < 0)
    return schedule_error("paired source timing");
  const std::uint64_t source_cycles = static_cast<std::uint64_t>(source_event);
  // For a source event at cycle 1 and a receiver in physical row 3, the phase is 6 and the format
  // starts at 1 + 51 + 6 = 58. The pointer event follows at 60, and the format ends at 58 + count.
  const std::uint64_t format_start =
      source_cycles + PAIRED_FORMAT_LEAD_CYCLES + receiver_phase(receiver_physical);

  const auto early = paired_receiver_is_early(receiver_logical, sender_logical);
  if (!early)
    return fail(early.error());

  // Cycles are computed in 64 bits; any that leaves 32 bits also makes the horizon overflow.
  struct PendingEvent {
    std::uint64_t cycles;
    std::uint32_t instruction;
    ReceiveEventKind kind;
  };
  std::array<PendingEvent, MAXIMUM_PAIRED_EVENTS> pending{};
  std::size_t pending_count = 0;
  const auto add = [&](std::uint64_t cycles, std::uint32_t instruction, ReceiveEventKind kind) {
    pending[pending_count++] = PendingEvent{cycles, instruction, kind};
  };
  if (*early) {
    // This is the sender's own tile number when the receiver's lane bit is clear, and the number
    // with the lane bit flipped when it is set.
    const std::uint32_t lane = sender_physical ^ (receiver_physical & PHYSICAL_LANE_BIT);
    if (!is_selectable_source_tile(lane))
      return schedule_error("multicast source tile");
    add(source_cycles, delay_xpic(0, 1, lane), ReceiveEventKind::PairedSource);
    // The selected source is held for exactly `count` cycles. A non-early receiver gets neither of
    // these two events and has three in all.
    add(source_cycles + count, delay_xpic(0, 1, TILE_MUX_EXCHANGE),
        ReceiveEventKind::PairedNeutral);
  }
  add(format_start, delay_pic(0, 1, direction(sender_physical, receiver_physical)),
      ReceiveEventKind::Format);
  add(format_start + POINTER_AFTER_FORMAT_START_CYCLES, delay_pic(0, 0, 0),
      ReceiveEventKind::Pointer);
  add(format_start + count, delay_pic(0, 1, 0), ReceiveEventKind::Format);

  const auto used = std::span(pending).first(pending_count);
  // The teardown may fall before, between or after the format events depending on `count`, so the
  // order is known only after sorting. The equality check below compares neighbours and needs that
  // order.
  std::stable_sort(used.begin(), used.end(), [](const PendingEvent& a, const PendingEvent& b) {
    return a.cycles < b.cycles;
  });
  for (std::size_t i = 1; i < used.size(); ++i) {
    // Two controls cannot share a cycle. An early receiver with phase 6 and a count of 57 is
    // refused here, because its teardown falls on the format start.
    if (used[i - 1].cycles == used[i].cycles) {
      return schedule_error("paired receive coincident controls");
    }
  }
  const std::uint64_t horizon = used.back().cycles + PAIRED_RECEIVE_TAIL_CYCLES;
  if (horizon > std::numeric_limits<std::uint32_t>::max()) {
    return schedule_error("paired receive horizon overflow");
  }

  std::array<ReceiveEvent, MAXIMUM_PAIRED_EVENTS> events{};
  for (std::size_t i = 0; i < used.size(); ++i) {
    events[i] =
        ReceiveEvent{static_cast<std::uint32_t>(used[i].cycles), used[i].instruction, used[i].kind};
  }
  const auto event_span = std::span<const ReceiveEvent>(events).first(used.size());
  if (auto valid = validate_receive_events(event_span); !valid)
    return fail(valid.error());

  std::vector<std::uint32_t> words;
  words.reserve(ROW_WORDS + MAXIMUM_PAIRED_EVENTS);
  words.push_back(ENTRY_SYNC_INSTRUCTION);
  std::uint32_t event_cycles = 0;
  if (auto appended =
          append_receive_events(words, event_cycles, event_span,
                                static_cast<std::uint32_t>(horizon), PairAlignment::Unaligned);
      !appended) {
    return fail(appended.error());
  }
  words.push_back(RETURN_INSTRUCTION);
  // The vector may grow past a row while events are appended, so this check must come before the
  // copy into the fixed-size row. Unused words at the end stay zero.
  if (words.size() > ROW_WORDS)
    return schedule_error("paired receive row capacity");

  Row row{};
  std::copy(words.begin(), words.end(), row.begin());
  return row;
}

std::expected<MulticastPlan, ExchangeError> Topology::paired_multicast(
    std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
    std::uint32_t count) const {
  if (auto valid = validate_count(count); !valid)
    return fail(valid.error());
  if (count < MINIMUM_PAIRED_COUNT)
    return fail(ExchangeError::count(count));
  if (auto valid = validate_paired_receivers(*this, sender_logical, receiver_logical); !valid) {
    return fail(valid.error());
  }

  // Supplies the sender row and the checks of an ordinary multicast at offset 0. Its receiver rows
  // are placeholders, each overwritten below.
  auto plan = multicast(sender_logical, receiver_logical, count, 0);
  if (!plan)
    return fail(plan.error());

  // The receiver list holds only tiles of this topology, so these lookups succeed.
  const std::uint32_t sender_physical = *physical(sender_logical);
  std::uint8_t send_control = PAIRED_BROADCAST_SEND_CONTROL;
  // With a single pair the direction comes from the first tile listed, combined with the paired
  // bit; more pairs keep the broadcast control.
  if (receiver_logical.size() == 2) {
    const std::uint32_t first = *physical(receiver_logical.front());
    send_control =
        static_cast<std::uint8_t>(direction(sender_physical, first) | PAIRED_SEND_CONTROL_BIT);
  }
  if (auto set = set_sender_control(plan->sender, send_control); !set)
    return fail(set.error());

  // The minimum must cover the whole list before the first row is built, or rows would be shifted
  // by different amounts.
  std::int32_t minimum_double_mux = std::numeric_limits<std::int32_t>::max();
  for (const std::uint16_t receiver : receiver_logical) {
    minimum_double_mux =
        std::min(minimum_double_mux, paired_time_to_mux(sender_physical, *physical(receiver)));
  }
  for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
    auto row = paired_receiver_row(sender_logical, receiver_logical[i], count, minimum_double_mux);
    if (!row)
      return fail(row.error());
    plan->receivers[i] = *row;
  }
  return plan;
}

}  // namespace ondrix_exchange
