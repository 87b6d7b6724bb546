#include "ondrix/scheduling/schedule.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <utility>

#include "greedy_keys.hpp"
#include "ondrix/exchange/diagnostic/validator.hpp"
#include "ondrix/exchange/log.hpp"
#include "refused_pairs.hpp"
#include "strategies.hpp"
#include "threads.hpp"
#include "tighter_cut.hpp"

namespace ondrix_exchange::scheduling {
namespace {

using detail::BuilderThread;
using detail::MulticastCut;
using detail::PhaseDraft;

// The strategies after the greedy and list order, in the order they are tried (schedule.hpp).
constexpr Strategy LATER_STRATEGIES[] = {Strategy::ConflictFreeClasses, Strategy::GreedyTighterCut,
                                         Strategy::GreedyWhole};

struct Candidate {
  PhaseDraft draft;
  Strategy strategy = Strategy::ListOrder;
};

// Whether strategy 2 is skipped: it cannot cut multicasts, or the words it would make some tile
// send (`words_sent_when_cut`) already reach `give_up_at`.
bool conflict_classes_skipped(const ScheduleOptions& options, std::uint64_t words_sent_when_cut,
                              std::uint32_t give_up_at) {
  return !options.split_multicasts || words_sent_when_cut >= give_up_at;
}

// Whether strategy 2 or 4 runs when its turn comes with a best phase of `give_up_at` cycles.
bool runs(Strategy strategy, const ScheduleOptions& options, std::uint64_t words_sent_when_cut,
          std::uint32_t give_up_at) {
  switch (strategy) {
    case Strategy::ConflictFreeClasses:
      return !conflict_classes_skipped(options, words_sent_when_cut, give_up_at);
    case Strategy::GreedyTighterCut:
      return detail::tighter_cut_differs(options);
    case Strategy::ListOrder:
    case Strategy::GreedyCut:
    case Strategy::GreedyWhole:
      break;
  }
  return true;
}

// Runs one strategy giving up at `give_up_at` cycles, or nothing when it is skipped: it cannot
// differ from one already tried, or cannot be shorter than `give_up_at`. `words_sent_when_cut`
// is detail::words_sent_when_cut of the requests; `spare_threads` are the threads besides the
// calling one that the strategy may use: one of them for strategy 2's second sequence or a
// greedy strategy's builder, and all of them for the greedy's planning before its builder
// starts.
std::optional<detail::StrategyResult> run_strategy(Strategy strategy, const Topology& topology,
                                                   std::span<const TransferRequest> requests,
                                                   const ScheduleOptions& options,
                                                   std::uint64_t words_sent_when_cut,
                                                   std::uint32_t give_up_at,
                                                   std::uint32_t spare_threads) {
  const std::atomic<std::uint32_t> give_up{give_up_at};
  const BuilderThread builder =
      spare_threads > 0 ? BuilderThread::OwnWhenLarge : BuilderThread::Calling;
  switch (strategy) {
    case Strategy::ListOrder:
      // Placed by the caller, with the plans it made for every request.
      break;
    case Strategy::GreedyCut:
      return detail::place_greedily(
          topology, requests,
          options.split_multicasts ? MulticastCut::WithinSlack : MulticastCut::KeepWhole, give_up,
          builder, spare_threads, options.receiver_wait_percent);
    case Strategy::ConflictFreeClasses:
      if (conflict_classes_skipped(options, words_sent_when_cut, give_up_at))
        return std::nullopt;
      return detail::place_in_conflict_free_classes(topology, requests, give_up_at,
                                                    spare_threads > 0);
    case Strategy::GreedyWhole:
      if (!options.split_multicasts)
        return std::nullopt;
      return detail::place_greedily(topology, requests, MulticastCut::KeepWhole, give_up, builder,
                                    spare_threads);
    case Strategy::GreedyTighterCut:
      if (!detail::tighter_cut_differs(options))
        return std::nullopt;
      return detail::place_greedily_cut_tighter(topology, requests, options, give_up,
                                                spare_threads);
  }
  return std::nullopt;
}

// The lower bound, and at the largest effort strategy 3, on a thread of their own, started
// together with strategy 1 (which needs neither). At the largest effort strategy 3 always may
// run after the others; below, it runs only in place of a skipped strategy 2 or 4 and when
// strategy 1 did not come close to the bound, so it waits for its turn. Strategy 3's give-up only
// falls as better phases are found (a strategy that gives up could not have been kept), so what it
// hands over is what it would have handed over after the others in turn. Dropping it stops it
// at its next piece and waits for the thread.
class BackgroundStrategy {
 public:
  // Starts the thread: the bound, then strategy 3 when `runs`, with a builder thread of its own
  // when `builder_thread`; nothing when the thread cannot be started.
  static std::unique_ptr<BackgroundStrategy> start(const Topology& topology,
                                                   std::span<const TransferRequest> requests,
                                                   bool runs, bool builder_thread) {
    auto background = std::make_unique<BackgroundStrategy>();
    BackgroundStrategy& self = *background;
    self.runs_ = runs;
    const bool started = self.thread_.start([&self, &topology, requests, runs, builder_thread] {
      try {
        PhaseBound bound = phase_lower_bound(topology, requests);
        {
          const std::lock_guard lock(self.mutex_);
          self.bound_ = bound;
        }
        self.bound_known_.notify_all();
        if (runs) {
          self.result_ = detail::place_greedily(
              topology, requests, MulticastCut::KeepWhole, self.give_up_,
              builder_thread ? BuilderThread::OwnWhenLarge : BuilderThread::Calling);
        }
      } catch (...) {
        {
          const std::lock_guard lock(self.mutex_);
          self.failed_ = true;
        }
        self.bound_known_.notify_all();
        throw;
      }
    });
    if (!started)
      return nullptr;
    return background;
  }

  BackgroundStrategy() = default;
  BackgroundStrategy(const BackgroundStrategy&) = delete;
  BackgroundStrategy& operator=(const BackgroundStrategy&) = delete;
  // Stops the strategy at its next piece; thread_, declared last, then waits for it.
  ~BackgroundStrategy() {
    if (thread_.running())
      give_up_.store(0, std::memory_order_relaxed);
  }

  // Waits for the lower bound; an exception the thread met before is thrown here.
  PhaseBound bound() {
    {
      std::unique_lock lock(mutex_);
      bound_known_.wait(lock, [&] { return bound_ || failed_; });
      if (bound_)
        return *bound_;
    }
    thread_.join();
    return *bound_;
  }
  // Whether strategy 3 runs.
  bool runs() const { return runs_; }

  // The strategy may give up once its phase reaches `cycles`.
  void give_up_at(std::uint32_t cycles) {
    std::uint32_t current = give_up_.load(std::memory_order_relaxed);
    while (cycles < current &&
           !give_up_.compare_exchange_weak(current, cycles, std::memory_order_relaxed)) {
    }
  }

  // Waits for the strategy and hands over its result; an exception it met is thrown here.
  detail::StrategyResult take() {
    thread_.join();
    return std::move(*result_);
  }

 private:
  std::atomic<std::uint32_t> give_up_{detail::NEVER_GIVE_UP};
  std::mutex mutex_;
  std::condition_variable bound_known_;
  std::optional<PhaseBound> bound_;
  bool runs_ = false;
  bool failed_ = false;
  std::optional<detail::StrategyResult> result_;
  detail::WorkThread thread_;
};

// Whether the strategies may use more threads than the calling one: not while debug events are
// wanted, so that they keep the one order they have on a single thread.
bool may_use_threads(const ScheduleOptions& options) {
  return options.threads >= 2 && !logging::enabled(logging::Level::Debug, "ondrix_exchange") &&
         !logging::enabled(logging::Level::Debug, diagnostic::VALIDATOR_LOG_TARGET);
}

// Whether, below the largest effort, a best phase of `length` cycles lies close enough to the
// bound (within CLOSE_TO_BOUND) for strategies 3 and 4 not to run.
bool close_to_bound(std::uint32_t length, std::uint32_t bound_cycles, std::uint32_t effort) {
  return effort < MAX_SCHEDULE_EFFORT && std::uint64_t{length} * CLOSE_TO_BOUND.denominator <=
                                             std::uint64_t{bound_cycles} * CLOSE_TO_BOUND.numerator;
}

// Whether strategy 3 is skipped after a best phase of `length` cycles at `effort`: strategy 1
// cut nothing (strategy 3 would repeat it), the phase reached the bound, or it is close to it.
bool whole_greedy_skipped(bool greedy_cut, std::uint32_t length, std::uint32_t bound_cycles,
                          std::uint32_t effort) {
  if (!greedy_cut || length <= bound_cycles)
    return true;
  return close_to_bound(length, bound_cycles, effort);
}

// How an Optimized call shares its threads. Threads beyond the calling one: at the largest
// effort (strategy 3 beside strategy 1) the bound and strategy 3, a builder thread for strategy
// 1, one for strategy 3; below, a builder thread for strategy 1, the bound beside it. Later, one
// more for the strategy running on the calling thread. A greedy strategy on the calling thread
// plans its pairs, before its builder starts, on every thread the background work leaves.
struct ThreadShare {
  std::uint32_t threads = 1;
  bool whole_greedy_beside = false;
  std::uint32_t background_threads = 0;
  bool tighter_cut_beside = false;
};

ThreadShare share_threads(const ScheduleOptions& options, std::uint32_t effort) {
  ThreadShare share;
  share.threads = may_use_threads(options) ? options.threads : 1;
  share.whole_greedy_beside = options.split_multicasts && effort >= MAX_SCHEDULE_EFFORT;
  if (effort >= 2) {
    const std::uint32_t threads = share.threads;
    share.background_threads = share.whole_greedy_beside ? (threads >= 4   ? 2
                                                            : threads >= 2 ? 1
                                                                           : 0)
                                                         : (threads >= 3 ? 1 : 0);
    // Below the largest effort, the thread left after those runs strategy 4 beside strategy 1.
    share.tighter_cut_beside = !share.whole_greedy_beside && effort >= 3 && threads >= 4 &&
                               detail::tighter_cut_differs(options);
  }
  return share;
}

// The strategies of one call, run in turn by schedule_phase, with the shortest complete phase
// so far, the lower bound and the work beside them.
class ShortestPhase {
 public:
  // Starts the background work when threads are shared out to it; computes the bound on the
  // calling thread otherwise.
  ShortestPhase(const Topology& topology, std::span<const TransferRequest> requests,
                const ScheduleOptions& options, std::uint32_t effort)
      : topology_(topology),
        requests_(requests),
        options_(options),
        effort_(effort),
        words_cut_(effort >= 3 && options.split_multicasts
                       ? detail::words_sent_when_cut(topology, requests)
                       : 0),
        share_(share_threads(options, effort)) {
    if (share_.background_threads > 0) {
      background_ = BackgroundStrategy::start(topology, requests, share_.whole_greedy_beside,
                                              share_.background_threads == 2);
    }
    if (!background_)
      bound_ = phase_lower_bound(topology, requests);
    if (share_.tighter_cut_beside && !conflict_classes_take_the_last_turn())
      tighter_cut_ = detail::TighterCutBeside::start(topology, requests, options);
  }

  // Strategy 1, noting whether it cut a multicast (when it did not, strategy 3 would repeat it).
  void run_greedy_cut() {
    auto greedy = run_strategy(Strategy::GreedyCut, topology_, requests_, options_, words_cut_,
                               give_up_at(), spare_threads());
    greedy_cut_ = *greedy && **greedy && (**greedy)->pieces_placed != requests_.size();
    keep(*greedy, Strategy::GreedyCut);
  }

  // Waits for the bound when the background computes it; drops the background work when
  // strategy 3 does not run there, and strategy 4 beside strategy 1 when it will not run.
  void learn_bound() {
    if (background_) {
      bound_ = background_->bound();
      if (!background_->runs())
        background_.reset();
    }
    // The best phase only shortens, so strategy 4 will not run once it is close to the bound.
    if (tighter_cut_ && best_ &&
        (best_->draft.length <= bound_->cycles ||
         close_to_bound(best_->draft.length, bound_->cycles, effort_)))
      tighter_cut_.reset();
  }

  // List order with the requests' `plans`, unless a phase already reached the bound. A refusal
  // fails the call unless another strategy placed everything.
  std::expected<void, ScheduleError> run_list_order(
      std::span<const std::expected<MulticastPlan, ExchangeError>> plans) {
    if (!best_ || best_->draft.length > bound_->cycles) {
      auto listed = detail::place_in_list_order(topology_, requests_, plans, give_up_at());
      if (!listed && !best_)
        return std::unexpected(listed.error());
      keep(listed, Strategy::ListOrder);
    }
    return {};
  }

  // Strategies 2, 4 and 3 while effort is left and no phase reached the bound. Strategy 3
  // beside the others stops as soon as it is known not to run: strategy 1 cut nothing, a phase
  // reached the bound, or another strategy is about to run as the last one.
  void run_later_strategies() {
    const std::uint32_t bound_cycles = bound_->cycles;
    if (whole_greedy_skipped(greedy_cut_, best_->draft.length, bound_cycles, effort_))
      background_.reset();
    std::uint32_t tried = 2;
    for (const Strategy strategy : LATER_STRATEGIES) {
      if (tried >= effort_ || best_->draft.length <= bound_cycles)
        break;
      if (strategy == Strategy::GreedyWhole &&
          whole_greedy_skipped(greedy_cut_, best_->draft.length, bound_cycles, effort_))
        continue;
      if (strategy == Strategy::GreedyTighterCut &&
          close_to_bound(best_->draft.length, bound_cycles, effort_)) {
        tighter_cut_.reset();
        continue;
      }
      if (strategy != Strategy::GreedyWhole && tried + 1 >= effort_ &&
          runs(strategy, options_, words_cut_, give_up_at())) {
        background_.reset();
        if (strategy != Strategy::GreedyTighterCut)
          tighter_cut_.reset();
      }
      std::optional<detail::StrategyResult> result;
      if (strategy == Strategy::GreedyWhole && background_)
        result = std::exchange(background_, nullptr)->take();
      else if (strategy == Strategy::GreedyTighterCut && tighter_cut_)
        result = std::exchange(tighter_cut_, nullptr)->take();
      else
        result = run_strategy(strategy, topology_, requests_, options_, words_cut_, give_up_at(),
                              spare_threads());
      if (!result)
        continue;
      ++tried;
      keep(*result, strategy);
    }
    tighter_cut_.reset();
  }

  // The best phase, finished, with its placements, bound and strategy.
  std::expected<ScheduledPhase, ScheduleError> finish() && {
    background_.reset();
    tighter_cut_.reset();
    auto phase = std::move(best_->draft.builder).finish();
    if (!phase)
      return std::unexpected(ScheduleError{requests_.size(), phase.error()});
    const double ratio = detail::ratio_to_bound(phase->event_cycles, bound_->cycles);
    return ScheduledPhase{std::move(*phase), std::move(best_->draft.placements), *bound_, ratio,
                          best_->strategy};
  }

 private:
  // Whether strategy 4 cannot run because strategy 2 takes the last turn the effort allows: at
  // effort 3, when the words strategy 2 would make a tile send do not exceed the word bound W.
  // No phase is shorter than the bound, so strategy 2 is skipped only at a best phase of at most
  // W cycles, which is then the bound itself, and nothing more runs. The answer decides only
  // whether strategy 4 starts beside strategy 1, never what the call yields.
  bool conflict_classes_take_the_last_turn() const {
    return effort_ == 3 && options_.split_multicasts &&
           words_cut_ <= detail::WorkLeft(topology_.tile_count(), requests_).horizon();
  }

  // The threads besides the calling one that no background work holds.
  std::uint32_t spare_threads() const {
    const std::uint32_t held =
        1 + (background_ ? share_.background_threads : 0) + (tighter_cut_ ? 1 : 0);
    return share_.threads > held ? share_.threads - held : 0u;
  }
  std::uint32_t give_up_at() const { return best_ ? best_->draft.length : detail::NEVER_GIVE_UP; }
  void keep(detail::StrategyResult& result, Strategy strategy) {
    if (result && *result && (!best_ || (*result)->length < best_->draft.length))
      best_ = Candidate{std::move(**result), strategy};
    if (background_ && best_)
      background_->give_up_at(best_->draft.length);
    if (tighter_cut_ && best_)
      tighter_cut_->give_up_at(best_->draft.length);
  }

  const Topology& topology_;
  std::span<const TransferRequest> requests_;
  const ScheduleOptions& options_;
  std::uint32_t effort_;
  std::uint64_t words_cut_;
  ThreadShare share_;
  std::optional<Candidate> best_;
  bool greedy_cut_ = false;
  std::optional<PhaseBound> bound_;
  // Declared last, so that they stop before the rest goes.
  std::unique_ptr<BackgroundStrategy> background_;
  std::unique_ptr<detail::TighterCutBeside> tighter_cut_;
};

}  // namespace

std::ostream& operator<<(std::ostream& out, PlacementOrder order) {
  switch (order) {
    case PlacementOrder::AsGiven:
      return out << "AsGiven";
    case PlacementOrder::Optimized:
      return out << "Optimized";
  }
  return out << "PlacementOrder(" << static_cast<unsigned>(order) << ')';
}

std::ostream& operator<<(std::ostream& out, Strategy strategy) {
  switch (strategy) {
    case Strategy::ListOrder:
      return out << "ListOrder";
    case Strategy::GreedyCut:
      return out << "GreedyCut";
    case Strategy::ConflictFreeClasses:
      return out << "ConflictFreeClasses";
    case Strategy::GreedyWhole:
      return out << "GreedyWhole";
    case Strategy::GreedyTighterCut:
      return out << "GreedyTighterCut";
  }
  return out << "Strategy(" << strategy_number(strategy) << ')';
}

std::ostream& operator<<(std::ostream& out, const PlacedPiece& piece) {
  out << "PlacedPiece { receivers: [";
  for (std::size_t i = 0; i < piece.receivers.size(); ++i)
    out << (i == 0 ? "" : ", ") << piece.receivers[i];
  return out << "], offset: " << piece.offset << ", timing: " << piece.timing
             << ", sequence: " << piece.sequence << " }";
}

std::expected<ScheduledPhase, ScheduleError> schedule_phase(
    const Topology& topology, std::span<const TransferRequest> requests,
    const ScheduleOptions& options) {
  // Every request plans whole, as list order plans it. When one cannot, list order alone runs:
  // it fails at the first request, in list order, that the planners or the builder refuse.
  std::vector<std::expected<MulticastPlan, ExchangeError>> plans;
  plans.reserve(requests.size());
  for (const TransferRequest& request : requests)
    plans.push_back(plan_request(topology, request));
  const bool every_request_plans =
      std::ranges::all_of(plans, [](const auto& plan) { return plan.has_value(); });
  // Optimized carries the refused requests instead when each is a paired request that can go
  // as ordinary words (refused_pairs.hpp).
  if (options.order == PlacementOrder::Optimized && !every_request_plans) {
    if (auto carried = detail::schedule_carrying_refused_pairs(topology, requests, plans, options))
      return std::move(*carried);
  }

  // The greedy runs before list order so that list order can give up as soon as it grows as
  // long (its phase only grows); list order itself is skipped once a phase reaches the lower
  // bound.
  const std::uint32_t effort =
      options.order == PlacementOrder::Optimized && every_request_plans ? options.effort : 1;
  ShortestPhase shortest(topology, requests, options, effort);
  if (effort >= 2)
    shortest.run_greedy_cut();
  shortest.learn_bound();
  if (auto listed = shortest.run_list_order(plans); !listed)
    return std::unexpected(listed.error());
  shortest.run_later_strategies();
  return std::move(shortest).finish();
}

}  // namespace ondrix_exchange::scheduling
