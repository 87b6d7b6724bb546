// Strategy 4: strategy 1 rerun with a tighter wait limit (tighter_cut.hpp).
#include "tighter_cut.hpp"

namespace ondrix_exchange::scheduling::detail {

std::uint32_t tighter_wait_percent(std::uint32_t receiver_wait_percent) {
  const std::uint32_t limit = receiver_wait_percent == NO_RECEIVER_WAIT_LIMIT
                                  ? DEFAULT_RECEIVER_WAIT_PERCENT
                                  : receiver_wait_percent;
  return limit / TIGHTER_WAIT_DIVISOR;
}

bool tighter_cut_differs(const ScheduleOptions& options) {
  return options.split_multicasts &&
         tighter_wait_percent(options.receiver_wait_percent) < options.receiver_wait_percent;
}

StrategyResult place_greedily_cut_tighter(const Topology& topology,
                                          std::span<const TransferRequest> requests,
                                          const ScheduleOptions& options, std::uint32_t give_up_at,
                                          std::uint32_t spare_threads) {
  const std::atomic<std::uint32_t> give_up{give_up_at};
  return place_greedily(topology, requests, MulticastCut::WithinSlack, give_up,
                        spare_threads > 0 ? BuilderThread::OwnWhenLarge : BuilderThread::Calling,
                        spare_threads, tighter_wait_percent(options.receiver_wait_percent));
}

}  // namespace ondrix_exchange::scheduling::detail
