/*
 * Turns a logical sender and a list of logical receivers into the instruction rows of one message:
 * a sender row, then a receiver row per list entry. Topology::multicast checks the count and the
 * tiles, picks a start cycle from the smallest time to mux, and times all rows from that one
 * cycle. set_sender_control works on a finished sender row and replaces its send control, touching
 * no other field. Failures come back as an ExchangeError, without a partial plan.
 */
#include "ondrix/exchange/multicast.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <span>
#include <vector>

#include "ondrix/exchange/log.hpp"
#include "ondrix/exchange/plan.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {
namespace {

namespace logging = ondrix_exchange::logging;

constexpr std::uint32_t LARGEST_SEND_CONTROL = field::SEND_CONTROL.maximum();

constexpr bool is_send_word(std::uint32_t word) {
  return (word & LONG_OPCODE_MASK) == SEND_OPCODE;
}

// Picks the words that set_sender_control rewrites. A send-off word counts too, so a control
// change reaches it along with the sends.
bool carries_payload_route(std::uint32_t word) {
  if (is_send_word(word) || is_send_off(word))
    return true;
  // A SENDPICP pair without route directions sends nothing and only sets its controls.
  return is_send_control_pair(word) && field::SEND_ROUTE.read(word) != 0;
}

// The receivers must be distinct tiles of the topology other than the sender. Scans the list in
// order and yields the smallest time to mux from the source to any of them.
std::expected<std::int32_t, ExchangeError> minimum_receiver_mux(
    const Topology& topology, std::uint16_t sender_logical, std::uint32_t source_physical,
    std::span<const std::uint16_t> receiver_logical) {
  if (receiver_logical.empty())
    return fail(ExchangeError::receiver_set());
  std::vector<bool> used(topology.tile_count(), false);
  // Marking the sender as used makes a list that names it fail just as a repeat does. The index is
  // unchecked, so the caller must have resolved the sender in this topology first.
  used[sender_logical] = true;
  std::int32_t minimum = std::numeric_limits<std::int32_t>::max();
  for (const std::uint16_t receiver : receiver_logical) {
    // The size test comes first because it guards the lookup in `used`.
    if (receiver >= used.size() || used[receiver])
      return fail(ExchangeError::receiver_set());
    used[receiver] = true;
    const auto receiver_physical = topology.physical(receiver);
    if (!receiver_physical)
      return fail(ExchangeError::receiver_set());
    minimum = std::min(minimum, time_to_mux(source_physical, *receiver_physical));
  }
  return minimum;
}

void log_multicast(std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
                   std::uint32_t count, std::uint32_t schedule_offset) {
  if (!logging::enabled(logging::Level::Debug, "ondrix_exchange"))
    return;
  logging::dispatch(
      {logging::Level::Debug,
       "ondrix_exchange",
       "assembled multicast exchange",
       {logging::display("sender_logical", sender_logical),
        logging::debug("receiver_logical", receiver_logical), logging::display("count", count),
        logging::display("schedule_offset", schedule_offset)}});
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const MulticastPlan& plan) {
  out << "MulticastPlan { sender: ";
  print_row(out, plan.sender) << ", receivers: [";
  for (std::size_t index = 0; index < plan.receivers.size(); ++index) {
    if (index != 0)
      out << ", ";
    print_row(out, plan.receivers[index]);
  }
  return out << "] }";
}

std::expected<void, ExchangeError> set_sender_control(Row& row, std::uint8_t send_control) {
  if (send_control < 1 || send_control > LARGEST_SEND_CONTROL)
    return schedule_error("send control");
  // The edits go to a copy, so the caller's row stays as it was when no payload word is found.
  Row rewritten = row;
  bool found = false;
  for (std::size_t index = 0; index < rewritten.size(); ++index) {
    std::uint32_t& word = rewritten[index];
    if (carries_payload_route(word)) {
      word = field::SEND_CONTROL.replace(word, send_control);
      found = true;
    }
    // The second word of a SENDPICP pair is control data, never an instruction.
    if (is_send_control_pair(word))
      ++index;
  }
  if (!found)
    return schedule_error("sender payload");
  row = rewritten;
  return {};
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(
    std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
    std::uint32_t count, std::uint32_t schedule_offset) const {
  if (auto valid = validate_count(count); !valid)
    return fail(valid.error());
  const auto sender_physical = physical(sender_logical);
  if (!sender_physical)
    return fail(sender_physical.error());
  const std::uint32_t source = *sender_physical;
  const auto minimum_mux = minimum_receiver_mux(*this, sender_logical, source, receiver_logical);
  if (!minimum_mux)
    return fail(minimum_mux.error());

  // The receiver with the smallest time to mux must still select the sender at cycle >= 0.
  const std::int64_t natural_start = std::max<std::int64_t>(-std::int64_t{*minimum_mux}, 0);
  // With a smallest time to mux of -7 the natural start is 7: that receiver selects the sender at
  // cycle 0, and one with a time of 3 at cycle 10. With a smallest time of 5 the start is 0. The
  // sum is 64 bits wide so that a large schedule_offset reaches the limit check without wrapping.
  const std::int64_t start_cycle = natural_start + std::int64_t{schedule_offset};
  if (start_cycle > MAX_MULTICAST_CYCLE)
    return schedule_error("multicast start cycle");
  // The source tile goes into each receiver's 13-bit mux field.
  if (!is_selectable_source_tile(source))
    return schedule_error("multicast source tile");

  // A lone receiver is sent to in its own direction; several need the broadcast control. The
  // unchecked logical_to_physical_ lookups here and below rely on minimum_receiver_mux having
  // refused an empty list and unknown tiles.
  const std::uint32_t send_control =
      receiver_logical.size() == 1
          ? direction(source, logical_to_physical_[receiver_logical.front()])
          : BROADCAST_SEND_CONTROL;
  // The row builder gets the cycle before the start, which is -1 when the start is 0, hence the
  // signed argument.
  auto sender_row =
      detail::build_sender_row(static_cast<std::int32_t>(start_cycle - 1), count, send_control);
  if (!sender_row)
    return fail(sender_row.error());

  MulticastPlan plan{*sender_row, {}};
  plan.receivers.reserve(receiver_logical.size());
  for (const std::uint16_t receiver : receiver_logical) {
    const std::uint16_t receiver_physical = logical_to_physical_[receiver];
    const std::int64_t receive_cycle =
        std::int64_t{time_to_mux(source, receiver_physical)} + start_cycle;
    // A distant receiver can pass the upper limit even though start_cycle did not.
    if (receive_cycle < 0 || receive_cycle > MAX_MULTICAST_CYCLE)
      return schedule_error("multicast receive cycle");
    const auto phase = detail::receiver_phase(receiver_physical);
    if (!phase)
      return fail(phase.error());
    const auto tail =
        detail::build_receive_tail(count, *phase, /*pointer_word=*/MULTICAST_RECEIVE_WORD_ADDRESS);
    // The zeros after the return fill up the row. Rows keep the order of the receiver list, which
    // paired_multicast relies on when it replaces them by index.
    plan.receivers.push_back({ENTRY_SYNC_INSTRUCTION,
                              delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, source),
                              tail[0], tail[1], tail[2], RETURN_INSTRUCTION, 0, 0, 0});
  }

  log_multicast(sender_logical, receiver_logical, count, schedule_offset);
  return plan;
}

}  // namespace ondrix_exchange
