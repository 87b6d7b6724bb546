// Strategy 4: strategy 1 rerun with a tighter wait limit (tighter_cut.hpp).
#include "tighter_cut.hpp"

#include <utility>

namespace ondrix_exchange::scheduling::detail {

// Integer division rounds down, so a limit of 50 gives 12 and any limit below 4 gives 0.
std::uint32_t tighter_wait_percent(std::uint32_t receiver_wait_percent) {
  const std::uint32_t limit = receiver_wait_percent == NO_RECEIVER_WAIT_LIMIT
                                  ? DEFAULT_RECEIVER_WAIT_PERCENT
                                  : receiver_wait_percent;
  return limit / TIGHTER_WAIT_DIVISOR;
}

// A limit of 0 stays 0 after the division and fails the strict comparison, so no rerun is due; a
// limit of 1 becomes 0 and passes.
bool tighter_cut_differs(const ScheduleOptions& options) {
  return options.split_multicasts &&
         tighter_wait_percent(options.receiver_wait_percent) < options.receiver_wait_percent;
}

StrategyResult place_greedily_cut_tighter(const Topology& topology,
                                          std::span<const TransferRequest> requests,
                                          const ScheduleOptions& options,
                                          const std::atomic<std::uint32_t>& give_up_at,
                                          std::uint32_t spare_threads) {
  return place_greedily(topology, requests, MulticastCut::WithinSlack, give_up_at,
                        spare_threads > 0 ? BuilderThread::OwnWhenLarge : BuilderThread::Calling,
                        spare_threads, tighter_wait_percent(options.receiver_wait_percent));
}

std::unique_ptr<TighterCutBeside> TighterCutBeside::start(const Topology& topology,
                                                          std::span<const TransferRequest> requests,
                                                          const ScheduleOptions& options) {
  auto beside = std::make_unique<TighterCutBeside>();
  TighterCutBeside& self = *beside;
  // The lambda refers to the heap object, whose address stays the same when the unique_ptr moves.
  // The options are copied, but the span copies only its view of the requests.
  const bool started = self.thread_.start([&self, &topology, requests, options] {
    self.result_ = place_greedily_cut_tighter(topology, requests, options, self.give_up_, 0);
  });
  if (!started)
    return nullptr;
  return beside;
}

TighterCutBeside::~TighterCutBeside() {
  // This body runs before the members are destroyed, so the thread sees the 0 before the
  // destructor of thread_ waits for it; otherwise that wait could last the whole rerun.
  if (thread_.running())
    give_up_.store(0, std::memory_order_relaxed);
}

void TighterCutBeside::give_up_at(std::uint32_t cycles) {
  lower_give_up(give_up_, cycles);
}

StrategyResult TighterCutBeside::take() {
  // The join makes the other thread's write to result_ visible here, and rethrows before an empty
  // result_ could be read. The result is moved out, so take it once.
  thread_.join();
  return std::move(*result_);
}

}  // namespace ondrix_exchange::scheduling::detail
