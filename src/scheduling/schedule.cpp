#include "ondrix/scheduling/schedule.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <system_error>
#include <thread>
#include <utility>

#include "ondrix/exchange/diagnostic/validator.hpp"
#include "ondrix/exchange/log.hpp"
#include "strategies.hpp"

namespace ondrix_exchange::scheduling {
namespace {

using detail::MulticastCut;
using detail::PhaseDraft;

// The strategies after list order, in the order they are tried (schedule.hpp).
enum class Strategy : std::uint8_t { GreedyCut = 1, ConflictFreeClasses = 2, GreedyWhole = 3 };
constexpr Strategy LATER_STRATEGIES[] = {Strategy::ConflictFreeClasses, Strategy::GreedyWhole};

struct Candidate {
  PhaseDraft draft;
  std::uint32_t strategy = 0;
};

// Whether strategy 2 is skipped: it cannot cut multicasts, or the words it would make some tile
// send (`words_sent_when_cut`) already reach `give_up_at`.
bool conflict_classes_skipped(const ScheduleOptions& options, std::uint64_t words_sent_when_cut,
                              std::uint32_t give_up_at) {
  return !options.split_multicasts || words_sent_when_cut >= give_up_at;
}

// Runs one strategy giving up at `give_up_at` cycles, or nothing when it is skipped: it cannot
// differ from one already tried, or cannot be shorter than `give_up_at`. `words_sent_when_cut`
// is detail::words_sent_when_cut of the requests; `second_thread` lets strategy 2 use one more.
std::optional<detail::StrategyResult> run_strategy(Strategy strategy, const Topology& topology,
                                                   std::span<const TransferRequest> requests,
                                                   const ScheduleOptions& options,
                                                   std::uint64_t words_sent_when_cut,
                                                   std::uint32_t give_up_at, bool second_thread) {
  const std::atomic<std::uint32_t> give_up{give_up_at};
  switch (strategy) {
    case Strategy::GreedyCut:
      return detail::place_greedily(
          topology, requests,
          options.split_multicasts ? MulticastCut::ByEarliestStart : MulticastCut::KeepWhole,
          give_up);
    case Strategy::ConflictFreeClasses:
      if (conflict_classes_skipped(options, words_sent_when_cut, give_up_at))
        return std::nullopt;
      return detail::place_in_conflict_free_classes(topology, requests, give_up_at, second_thread);
    case Strategy::GreedyWhole:
      if (!options.split_multicasts)
        return std::nullopt;
      return detail::place_greedily(topology, requests, MulticastCut::KeepWhole, give_up);
  }
  return std::nullopt;
}

// Strategy 3 on a thread of its own, started together with strategy 1 when it may be needed.
// Its give-up only falls as better phases are found (a strategy that gives up could not have
// been kept), so what it hands over is what it would have handed over after the others in
// turn. Dropping it stops it at its next piece and waits for the thread.
class BackgroundStrategy {
 public:
  // Starts the strategy; nothing when the thread cannot be started.
  static std::unique_ptr<BackgroundStrategy> start(const Topology& topology,
                                                   std::span<const TransferRequest> requests) {
    auto background = std::make_unique<BackgroundStrategy>();
    BackgroundStrategy& self = *background;
    try {
      self.thread_ = std::thread([&self, &topology, requests] {
        try {
          self.result_ =
              detail::place_greedily(topology, requests, MulticastCut::KeepWhole, self.give_up_);
        } catch (...) {
          self.failure_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      return nullptr;
    }
    return background;
  }

  BackgroundStrategy() = default;
  BackgroundStrategy(const BackgroundStrategy&) = delete;
  BackgroundStrategy& operator=(const BackgroundStrategy&) = delete;
  ~BackgroundStrategy() {
    if (thread_.joinable()) {
      give_up_.store(0, std::memory_order_relaxed);
      thread_.join();
    }
  }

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
    if (failure_)
      std::rethrow_exception(failure_);
    return std::move(*result_);
  }

 private:
  std::atomic<std::uint32_t> give_up_{detail::NEVER_GIVE_UP};
  std::optional<detail::StrategyResult> result_;
  std::exception_ptr failure_;
  std::thread thread_;
};

// Whether the strategies may use more threads than the calling one: not while debug events are
// wanted, so that they keep the one order they have on a single thread.
bool may_use_threads(const ScheduleOptions& options) {
  return options.threads >= 2 && !logging::enabled(logging::Level::Debug, "ondrix_exchange") &&
         !logging::enabled(logging::Level::Debug, diagnostic::VALIDATOR_LOG_TARGET);
}

// Whether strategy 3 may run after the others, so that it is worth starting with strategy 1 on
// a thread of its own. At effort 3 it runs only in place of a skipped strategy 2, and strategy 2
// is skipped only when `words_sent_when_cut` reaches the best phase, which lies above the bound
// while strategies still run.
bool starts_in_background(const ScheduleOptions& options, std::uint32_t effort,
                          std::uint64_t words_sent_when_cut, std::uint32_t bound_cycles) {
  if (!options.split_multicasts || effort < 3)
    return false;
  return effort > 3 || words_sent_when_cut > bound_cycles;
}

double ratio_of(std::uint32_t event_cycles, std::uint32_t bound_cycles) {
  if (bound_cycles == 0)
    return event_cycles == 0 ? 1.0 : 0.0;
  return static_cast<double>(event_cycles) / static_cast<double>(bound_cycles);
}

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
  const PhaseBound bound = phase_lower_bound(topology, requests);

  // Every request plans whole, as list order plans it. When one cannot, list order alone runs:
  // it fails at the first request, in list order, that the planners or the builder refuse.
  std::vector<std::expected<MulticastPlan, ExchangeError>> plans;
  plans.reserve(requests.size());
  for (const TransferRequest& request : requests)
    plans.push_back(plan_request(topology, request));
  const bool every_request_plans =
      std::ranges::all_of(plans, [](const auto& plan) { return plan.has_value(); });

  // The shortest complete phase so far. The greedy runs before list order so that list order
  // can give up as soon as it grows as long (its phase only grows); list order itself is
  // skipped once a phase reaches the lower bound.
  std::optional<Candidate> best;
  const std::uint32_t effort =
      options.order == PlacementOrder::Optimized && every_request_plans ? options.effort : 1;
  const std::uint64_t words_cut =
      effort >= 3 && options.split_multicasts ? detail::words_sent_when_cut(topology, requests) : 0;
  const bool threads_allowed = may_use_threads(options);
  std::unique_ptr<BackgroundStrategy> background;
  if (threads_allowed && starts_in_background(options, effort, words_cut, bound.cycles))
    background = BackgroundStrategy::start(topology, requests);
  // A thread more for strategy 2 when one is left beside strategy 3's.
  const auto strategy_2_may_split = [&] {
    return threads_allowed && options.threads >= (background ? 3u : 2u);
  };
  const auto give_up_at = [&] { return best ? best->draft.length : detail::NEVER_GIVE_UP; };
  const auto keep = [&](detail::StrategyResult& result, std::uint32_t strategy) {
    if (result && *result && (!best || (*result)->length < best->draft.length))
      best = Candidate{std::move(**result), strategy};
    if (background && best)
      background->give_up_at(best->draft.length);
  };
  // Whether strategy 1 cut a multicast; when it did not, strategy 3 would repeat it.
  bool greedy_cut = false;
  if (effort >= 2) {
    auto greedy = run_strategy(Strategy::GreedyCut, topology, requests, options, words_cut,
                               give_up_at(), false);
    greedy_cut = *greedy && **greedy && (**greedy)->pieces_placed != requests.size();
    keep(*greedy, static_cast<std::uint32_t>(Strategy::GreedyCut));
  }
  if (!best || best->draft.length > bound.cycles) {
    auto listed = detail::place_in_list_order(topology, requests, plans, give_up_at());
    // A refusal in list order fails the call unless another strategy placed everything.
    if (!listed && !best)
      return std::unexpected(listed.error());
    keep(listed, 0);
  }
  // Strategy 3 beside the others stops as soon as it is known not to run: strategy 1 cut
  // nothing, a phase reached the bound, or strategy 2 is about to run as the last one.
  if (!greedy_cut || best->draft.length <= bound.cycles)
    background.reset();
  std::uint32_t tried = 2;
  for (const Strategy strategy : LATER_STRATEGIES) {
    if (tried >= effort || best->draft.length <= bound.cycles)
      break;
    if (strategy == Strategy::GreedyWhole && !greedy_cut)
      continue;
    if (strategy == Strategy::ConflictFreeClasses && tried + 1 >= effort &&
        !conflict_classes_skipped(options, words_cut, give_up_at()))
      background.reset();
    auto result = strategy == Strategy::GreedyWhole && background
                      ? std::optional(std::exchange(background, nullptr)->take())
                      : run_strategy(strategy, topology, requests, options, words_cut, give_up_at(),
                                     strategy_2_may_split());
    if (!result)
      continue;
    ++tried;
    keep(*result, static_cast<std::uint32_t>(strategy));
  }
  background.reset();

  auto phase = std::move(best->draft.builder).finish();
  if (!phase)
    return std::unexpected(ScheduleError{requests.size(), phase.error()});
  const double ratio = ratio_of(phase->event_cycles, bound.cycles);
  return ScheduledPhase{std::move(*phase), std::move(best->draft.placements), bound, ratio,
                        best->strategy};
}

}  // namespace ondrix_exchange::scheduling
