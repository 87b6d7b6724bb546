// Paired requests the paired planner refuses: how an Optimized schedule carries them another way
// (Carriage in schedule.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/schedule.hpp"
#include "ondrix/scheduling/transfer_request.hpp"

namespace ondrix_exchange::scheduling::detail {

// The carriage of a request whose plan_request failed: OrdinaryWords for a paired request that
// the paired planner itself refuses with a Schedule error (its rows cannot hold their controls
// for this word count; a malformed count, receiver set or address is the request's own fault)
// and whose carried request plans; nothing otherwise.
[[nodiscard]] std::optional<Carriage> carriage_of_refused(const Topology& topology,
                                                          const TransferRequest& request);

// schedule_phase on the requests with every refused one (`plans` holds plan_request of each)
// replaced by its carried request, the placements marked with their carriage, and the lower
// bound and ratio of the requests themselves. Nothing when a refused request has no carriage or
// the carried requests cannot be scheduled: the caller's list order then reports the refusal.
[[nodiscard]] std::optional<ScheduledPhase> schedule_carrying_refused_pairs(
    const Topology& topology, std::span<const TransferRequest> requests,
    std::span<const std::expected<MulticastPlan, ExchangeError>> plans,
    const ScheduleOptions& options);

// phase.event_cycles / bound_cycles as ScheduledPhase::ratio states it: 1 when both are 0.
[[nodiscard]] double ratio_to_bound(std::uint32_t event_cycles, std::uint32_t bound_cycles);

}  // namespace ondrix_exchange::scheduling::detail
