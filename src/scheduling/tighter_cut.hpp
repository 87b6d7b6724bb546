// Strategy 4 of schedule.hpp: strategy 1 rerun with a tighter wait limit, after the greedy and
// the strategies that run before it.
//
// Strategy 1 weighs, for every multicast it cuts, what a receiver's wait costs against what a
// second send costs the sender, and the wait limit (ScheduleOptions::receiver_wait_percent)
// caps the wait. Which limit gives the shorter phase depends on the traffic: where many wide
// multicasts meet on the same receivers (wide multicasts, scattered all-gathers, 2-D stencils
// with diagonals), a receiver that waits for a multicast's later receivers keeps the piece
// behind it waiting too, and the waits add up along the receive stream. The rerun takes the
// greedy as it is, with TIGHTER_WAIT_DIVISOR times less wait, and the call keeps whichever
// phase is shorter, so the result is never longer than what the first greedy gave.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/schedule.hpp"
#include "strategies.hpp"

namespace ondrix_exchange::scheduling::detail {

// The rerun's wait limit is the call's divided by this (rounded down), NO_RECEIVER_WAIT_LIMIT
// taken as DEFAULT_RECEIVER_WAIT_PERCENT.
inline constexpr std::uint32_t TIGHTER_WAIT_DIVISOR = 4;

// The wait limit of the rerun for a call whose limit is `receiver_wait_percent`.
[[nodiscard]] std::uint32_t tighter_wait_percent(std::uint32_t receiver_wait_percent);

// Whether the rerun could differ from strategy 1: multicasts may be cut, and the tighter limit
// is below the call's.
[[nodiscard]] bool tighter_cut_differs(const ScheduleOptions& options);

// Strategy 1 with tighter_wait_percent's limit, giving up at `give_up_at` cycles; its builder
// and its planning on up to `spare_threads` threads besides the calling one, as strategy 1.
[[nodiscard]] StrategyResult place_greedily_cut_tighter(const Topology& topology,
                                                        std::span<const TransferRequest> requests,
                                                        const ScheduleOptions& options,
                                                        std::uint32_t give_up_at,
                                                        std::uint32_t spare_threads);

}  // namespace ondrix_exchange::scheduling::detail
