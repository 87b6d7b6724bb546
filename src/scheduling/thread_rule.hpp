// ThreadRule: which parts of a schedule_phase call get threads beside the calling one.
//
// The call decides it from the size of the phase alone (its pieces, pieces_at_most), before any
// thread starts, never from timing or from the machine's load, and a thread changes only where
// work runs, so the phase is the same under every rule and thread count. A thread pays only
// when its work is long against the wait for a processor that it may meet when it starts and
// that the caller may meet when it waits for the thread's result: on a loaded machine such a
// wait lasts up to a time slice (milliseconds), longer than a small phase takes to schedule.
//
// schedule_phase uses ThreadRule{}; tests run small phases under a rule that gives every part
// its threads, so that the threaded paths are compared with one thread on phases they can
// afford.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/schedule.hpp"
#include "ondrix/scheduling/transfer_request.hpp"

namespace ondrix_exchange::scheduling::detail {

struct ThreadRule {
  // Below this many pieces the call runs on the calling thread alone (some 400 requests of a
  // few receivers: a few milliseconds of work on one thread).
  std::size_t threaded_phase_pieces = 1024;
  // From this many pieces a greedy strategy plans the pieces it starts from on the spare
  // threads too (some 20 milliseconds of planning on one thread).
  std::size_t prepare_thread_pieces = 65536;
  // Requests per block of the planning before the strategies: a request plans in well under a
  // microsecond, so that a block is a few milliseconds of work.
  std::size_t plan_block = 16384;
};

// How many threads, the calling one included, a call with `options` on a phase of `pieces` uses
// under `rule`: one below rule.threaded_phase_pieces, and while debug events of the library are
// wanted (so that they keep the one order they have on a single thread); options.threads (at
// least one) otherwise.
[[nodiscard]] std::uint32_t threads_for(const ScheduleOptions& options, std::size_t pieces,
                                        const ThreadRule& rule);

// schedule_phase with `rule` deciding which parts get threads.
[[nodiscard]] std::expected<ScheduledPhase, ScheduleError> schedule_phase_under(
    const Topology& topology, std::span<const TransferRequest> requests,
    const ScheduleOptions& options, const ThreadRule& rule);

}  // namespace ondrix_exchange::scheduling::detail
