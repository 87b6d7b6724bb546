/*
 * Turns transfer requests into multicast plans that carry the request's own send and receive
 * addresses. A whole request is planned as the piece that holds every receiver index, so both
 * entry points share one path: check the address list, map indices to tiles, let the topology
 * plan, then patch the addresses in. Receivers are passed as positions in the request, not as
 * tiles, because the same position also selects the receive address. The first error met ends the
 * work and is returned.
 */
#include "ondrix/scheduling/transfer_request.hpp"

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <vector>

#include "ondrix/exchange/plan_offset.hpp"

namespace ondrix_exchange::scheduling {
namespace {

// One address is shared by every receiver; otherwise each needs its own. With three receivers, 1
// or 3 addresses pass and 0 or 2 fail.
[[nodiscard]] std::expected<void, ExchangeError> check_address_count(
    const TransferRequest& request) {
  const std::size_t count = request.receive_byte_addresses.size();
  if (count != 1 && count != request.receivers.size())
    return schedule_error("receive address count");
  return {};
}

// Patches the sender row and, for each receiver row, the address of the request's receiver at
// the matching index.
[[nodiscard]] std::expected<void, ExchangeError> patch_addresses(
    MulticastPlan& plan, const TransferRequest& request,
    std::span<const std::uint16_t> receiver_indices) {
  if (auto patched = patch_sender_address(plan.sender, request.send_byte_address); !patched)
    return patched;
  // Rows follow the piece, addresses the request: for indices {2, 0}, row 0 gets the address of
  // receiver 2 and row 1 that of receiver 0.
  for (std::size_t row = 0; row < receiver_indices.size(); ++row) {
    const auto address = receive_byte_address(request, receiver_indices[row]);
    if (!address)
      return fail(address.error());
    if (auto patched = patch_receiver_address(plan.receivers[row], *address); !patched)
      return patched;
  }
  return {};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ScheduleError& error) {
  return out << "ScheduleError { request_index: " << error.request_index
             << ", error: " << error.error << " }";
}

std::expected<std::uint32_t, ExchangeError> receive_byte_address(const TransferRequest& request,
                                                                 std::size_t receiver_index) {
  if (auto ok = check_address_count(request); !ok)
    return fail(ok.error());
  // The bound holds for a shared address too, so index 3 of three receivers is refused either way.
  if (receiver_index >= request.receivers.size())
    return fail(ExchangeError::receiver_set());
  return request.receive_byte_addresses.size() == 1
             ? request.receive_byte_addresses.front()
             : request.receive_byte_addresses[receiver_index];
}

std::expected<MulticastPlan, ExchangeError> plan_request(const Topology& topology,
                                                         const TransferRequest& request) {
  std::vector<std::uint16_t> all(request.receivers.size());
  for (std::size_t index = 0; index < all.size(); ++index)
    all[index] = static_cast<std::uint16_t>(index);
  return plan_request_piece(topology, request, all);
}

std::expected<MulticastPlan, ExchangeError> plan_request_piece(
    const Topology& topology, const TransferRequest& request,
    std::span<const std::uint16_t> receiver_indices) {
  // An empty piece never reaches the check in receive_byte_address, so the count is checked here
  // as well.
  if (auto ok = check_address_count(request); !ok)
    return fail(ok.error());
  std::vector<std::uint16_t> receivers;
  receivers.reserve(receiver_indices.size());
  for (const std::uint16_t index : receiver_indices) {
    if (index >= request.receivers.size())
      return fail(ExchangeError::receiver_set());
    receivers.push_back(request.receivers[index]);
  }

  std::expected<MulticastPlan, ExchangeError> plan;
  if (request.paired) {
    // The order counts too: indices {1, 0} over two different tiles are refused.
    if (receivers != request.receivers)
      return schedule_error("paired receivers cut");
    plan = topology.paired_multicast(request.source, receivers, request.words);
  } else {
    plan = topology.multicast(request.source, receivers, request.words, 0);
  }
  if (!plan)
    return plan;
  // A failure midway leaves some rows patched, so the error is returned in place of the plan.
  if (auto patched = patch_addresses(*plan, request, receiver_indices); !patched)
    return fail(patched.error());
  return plan;
}

}  // namespace ondrix_exchange::scheduling
