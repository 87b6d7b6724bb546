// The greedy strategies as they chose before their chooser's data was laid out for cutting
// (reference_greedy.cpp): what the scheduler's greedy is compared against.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/transfer_request.hpp"
#include "strategies.hpp"

namespace ondrix_exchange::scheduling::detail::reference {

// As detail::place_greedily, with every pair planned on the calling thread.
[[nodiscard]] StrategyResult place_greedily(
    const Topology& topology, std::span<const TransferRequest> requests, MulticastCut cut,
    const std::atomic<std::uint32_t>& give_up_at,
    BuilderThread builder_thread = BuilderThread::Calling,
    std::uint32_t receiver_wait_percent = DEFAULT_RECEIVER_WAIT_PERCENT);

}  // namespace ondrix_exchange::scheduling::detail::reference
