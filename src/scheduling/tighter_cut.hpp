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
#include <memory>
#include <optional>
#include <span>

#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/schedule.hpp"
#include "strategies.hpp"
#include "work_threads.hpp"

namespace ondrix_exchange::scheduling::detail {

// The rerun's wait limit is the call's divided by this (rounded down), NO_RECEIVER_WAIT_LIMIT
// taken as DEFAULT_RECEIVER_WAIT_PERCENT.
inline constexpr std::uint32_t TIGHTER_WAIT_DIVISOR = 4;

// The wait limit of the rerun for a call whose limit is `receiver_wait_percent`.
[[nodiscard]] std::uint32_t tighter_wait_percent(std::uint32_t receiver_wait_percent);

// Whether the rerun could differ from strategy 1: multicasts may be cut, and the tighter limit
// is below the call's.
[[nodiscard]] bool tighter_cut_differs(const ScheduleOptions& options);

// Strategy 1 with tighter_wait_percent's limit, giving up once its phase reaches `give_up_at`
// (read after every piece, so another thread may lower it; 0 stops it at the next piece); its
// builder and its planning on up to `spare_threads` threads besides the calling one, as
// strategy 1's.
[[nodiscard]] StrategyResult place_greedily_cut_tighter(
    const Topology& topology, std::span<const TransferRequest> requests,
    const ScheduleOptions& options, const std::atomic<std::uint32_t>& give_up_at,
    std::uint32_t spare_threads);

// Strategy 4 on a thread of its own, started beside strategy 1 when the call has a thread left
// for it, and taken when its turn comes. Its give-up only falls as better phases are found, and
// a strategy that gives up could not have been kept, so what it hands over is what it would
// have handed over in its turn. Dropping it stops it at its next piece and waits for it.
class TighterCutBeside {
 public:
  // Starts the rerun; nothing when no thread can be started. The requests and the topology must
  // outlive it.
  [[nodiscard]] static std::unique_ptr<TighterCutBeside> start(
      const Topology& topology, std::span<const TransferRequest> requests,
      const ScheduleOptions& options);

  TighterCutBeside() = default;
  TighterCutBeside(const TighterCutBeside&) = delete;
  TighterCutBeside& operator=(const TighterCutBeside&) = delete;
  ~TighterCutBeside();

  // The rerun may give up once its phase reaches `cycles`.
  void give_up_at(std::uint32_t cycles);
  // Waits for the rerun and hands over its result; an exception it met is thrown here.
  [[nodiscard]] StrategyResult take();

 private:
  std::atomic<std::uint32_t> give_up_{NEVER_GIVE_UP};
  std::optional<StrategyResult> result_;
  // Declared last, so that it is joined before the rest goes.
  support::WorkThread thread_;
};

}  // namespace ondrix_exchange::scheduling::detail
