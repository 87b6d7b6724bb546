// schedule_phase with threads for every part that can have one, whatever the phase's size: the
// tests that compare thread counts run it on phases small enough that the call itself would
// keep them on the calling thread (thread_rule.hpp).
#pragma once

#include <expected>
#include <span>

#include "ondrix/scheduling/schedule.hpp"
#include "thread_rule.hpp"

namespace ondrix_exchange::scheduling::test_support {

// Every phase threaded, the greedy's planning on its helpers, and the planning before the
// strategies in blocks of a few requests.
inline constexpr detail::ThreadRule EVERY_PART_THREADED{
    .threaded_phase_pieces = 0, .prepare_thread_pieces = 0, .plan_block = 8};

[[nodiscard]] inline std::expected<ScheduledPhase, ScheduleError> schedule_threaded(
    const Topology& topology, std::span<const TransferRequest> requests,
    const ScheduleOptions& options) {
  return detail::schedule_phase_under(topology, requests, options, EVERY_PART_THREADED);
}

}  // namespace ondrix_exchange::scheduling::test_support
