// TransferRequest: one transfer of an exchange phase as plain data, and its planning.
//
// A request (ondrix/exchange/transfer_request.hpp, named here as the scheduler's) names a
// source, its receivers, the word count and the addresses; the scheduler (schedule.hpp) turns it
// into rows with the planners and places them with the phase builder.
// `plan_request` is the one road from a request to a plan: Topology::multicast (ordinary) or
// Topology::paired_multicast (paired), then patch_sender_address on the sender row and
// patch_receiver_address on every receiver row.
//
//   TransferRequest request;
//   request.source = 0;
//   request.receivers = {274, 1286};
//   request.words = 64;
//   request.send_byte_address = 0x20000;
//   request.receive_byte_addresses = {0x50000};     // one address for both receivers
//   auto plan = plan_request(topology, request);    // MulticastPlan, addresses patched
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/transfer_request.hpp"

namespace ondrix_exchange::scheduling {

using ondrix_exchange::TransferRequest;

// Why a phase could not be scheduled: the request that was refused and the refusal. An error
// that belongs to no request (finishing the phase) names the request count.
struct ScheduleError {
  std::size_t request_index = 0;
  ExchangeError error;

  friend bool operator==(const ScheduleError&, const ScheduleError&) = default;
};
std::ostream& operator<<(std::ostream& out, const ScheduleError& error);

// The receive byte address of the receiver at `receiver_index`. Fails with "receive address
// count" unless the request has one address or one per receiver.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> receive_byte_address(
    const TransferRequest& request, std::size_t receiver_index);

// The plan of the request to all its receivers with its addresses patched. Errors, in this
// order: "receive address count", the planner's, patch_sender_address's, then
// patch_receiver_address's for each receiver in order.
[[nodiscard]] std::expected<MulticastPlan, ExchangeError> plan_request(
    const Topology& topology, const TransferRequest& request);

// The same for the ordinary request cut down to the receivers at `receiver_indices` (positions
// in `request.receivers`, in the order given), each at its own address. A paired request cannot
// be cut: Schedule "paired receivers cut" unless the indices list every receiver in order.
[[nodiscard]] std::expected<MulticastPlan, ExchangeError> plan_request_piece(
    const Topology& topology, const TransferRequest& request,
    std::span<const std::uint16_t> receiver_indices);

}  // namespace ondrix_exchange::scheduling
