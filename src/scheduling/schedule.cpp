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
#include "parallel_blocks.hpp"
#include "piece_pipeline.hpp"
#include "refused_pairs.hpp"
#include "strategies.hpp"
#include "thread_rule.hpp"
#include "tighter_cut.hpp"
#include "work_threads.hpp"

namespace ondrix_exchange::scheduling {
namespace {

using detail::BuilderThread;
using detail::MulticastCut;
using detail::PhaseDraft;

// The strategies after the greedy and list order, in the order they are tried (schedule.hpp).
constexpr Strategy LATER_STRATEGIES[] = {Strategy::ConflictFreeClasses, Strategy::GreedyTighterCut,
                                         Strategy::GreedyWhole};

// The shortest complete phase so far. Its builder is finished as soon as the phase is kept, so
// that the builder's per-tile state goes while later strategies run; a finishing error is kept
// and is the call's error only when no later phase is shorter.
struct Candidate {
  std::uint32_t length = 0;
  Strategy strategy = Strategy::ListOrder;
  std::expected<PhasePrograms, ExchangeError> phase;
  detail::DraftPieces pieces;
};

// The program words of a phase: in total and on its busiest tile.
struct ProgramWords {
  std::uint64_t total = 0;
  std::uint64_t busiest = 0;
};

// The words the programs of `draft` hold once finished (every tile whose event_cycles is not
// 0, as PhaseProgramBuilder::finish emits them); nothing when one fails to emit.
std::optional<ProgramWords> program_words(const PhaseDraft& draft) {
  ProgramWords words;
  for (const TileProgramSchedule& tile : draft.builder.tile_states()) {
    if (tile.event_cycles() == 0)
      continue;
    const auto program = tile.finish();
    if (!program)
      return std::nullopt;
    words.total += program->size();
    words.busiest = std::max<std::uint64_t>(words.busiest, program->size());
  }
  return words;
}

// The most program words a phase may hold under options.program_words_percent, given list
// order's.
ProgramWords program_words_bound(const ProgramWords& list_order, std::uint32_t percent) {
  const std::uint64_t scale = std::max<std::uint32_t>(percent, 100);
  return {list_order.total * scale / 100, list_order.busiest * scale / 100};
}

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
// greedy strategy's builder; `prepare_helpers` (at most those) for strategies 1 and 3's planning
// before their builder starts. `prepared` is strategy 2 made up to its placements, when it was.
std::optional<detail::StrategyResult> run_strategy(
    Strategy strategy, const Topology& topology, std::span<const TransferRequest> requests,
    const ScheduleOptions& options, std::uint64_t words_sent_when_cut, std::uint32_t give_up_at,
    std::uint32_t spare_threads, std::uint32_t prepare_helpers,
    const detail::PreparedClasses* prepared) {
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
          builder, prepare_helpers, options.receiver_wait_percent);
    case Strategy::ConflictFreeClasses:
      if (conflict_classes_skipped(options, words_sent_when_cut, give_up_at))
        return std::nullopt;
      if (prepared != nullptr) {
        return detail::place_prepared_classes(topology, requests, *prepared, give_up_at,
                                              spare_threads > 0);
      }
      return detail::place_in_conflict_free_classes(topology, requests, give_up_at,
                                                    spare_threads > 0);
    case Strategy::GreedyWhole:
      if (!options.split_multicasts)
        return std::nullopt;
      return detail::place_greedily(topology, requests, MulticastCut::KeepWhole, give_up, builder,
                                    prepare_helpers);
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
// Without strategy 3, the thread goes on to prepare strategy 2 (up to its placements, which
// alone depend on the give-up) when strategy 2 is sure to run unless a phase reaches the bound:
// it cannot be skipped, since the words it would make a tile send, `words_sent_when_cut`, lie
// below the bound and so below every phase's length. Where strategy 2 then takes the last turn
// the effort allows, strategy 4 beside strategy 1 cannot run either, and the thread stops it as
// soon as it knows the bound rather than when strategy 1 ends.
class BackgroundStrategy {
 public:
  // Starts the thread: the bound, then strategy 3 when `runs`, with a builder thread of its own
  // when `builder_thread`, or else strategy 2's preparation when `may_prepare_classes` and
  // strategy 2 is sure to run, which stops `stopped_when_prepared` (strategy 4 beside, when
  // strategy 2 takes the last turn); nothing when the thread cannot be started.
  static std::unique_ptr<BackgroundStrategy> start(
      const Topology& topology, std::span<const TransferRequest> requests, bool runs,
      bool builder_thread, bool may_prepare_classes, std::uint64_t words_sent_when_cut,
      std::shared_ptr<detail::TighterCutBeside> stopped_when_prepared) {
    auto background = std::make_unique<BackgroundStrategy>();
    BackgroundStrategy& self = *background;
    self.runs_ = runs;
    const bool started = self.thread_.start([&self, &topology, requests, runs, builder_thread,
                                             may_prepare_classes, words_sent_when_cut,
                                             stopped = std::move(stopped_when_prepared)]() mutable {
      try {
        PhaseBound bound = phase_lower_bound(topology, requests);
        const bool prepares =
            !runs && may_prepare_classes && words_sent_when_cut < std::uint64_t{bound.cycles};
        if (stopped && prepares)
          stopped->give_up_at(0);
        stopped.reset();  // the call waits for it when it drops it
        {
          const std::lock_guard lock(self.mutex_);
          self.bound_ = bound;
          self.prepares_classes_ = prepares;
        }
        self.bound_known_.notify_all();
        if (runs) {
          self.result_ = detail::place_greedily(
              topology, requests, MulticastCut::KeepWhole, self.give_up_,
              builder_thread ? BuilderThread::OwnWhenLarge : BuilderThread::Calling);
        } else if (prepares) {
          self.prepared_classes_ =
              detail::prepare_conflict_free_classes(topology, requests, /*second_thread=*/false);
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
  // Whether strategy 3 runs; whether strategy 2 is prepared (both known once bound() returned).
  bool runs() const { return runs_; }
  bool prepares_classes() const { return prepares_classes_; }

  // Waits for strategy 2's preparation and hands it over; an exception it met is thrown here.
  detail::PreparedClassesPtr take_prepared_classes() {
    thread_.join();
    return std::move(prepared_classes_);
  }

  // The strategy may give up once its phase reaches `cycles`.
  void give_up_at(std::uint32_t cycles) { detail::lower_give_up(give_up_, cycles); }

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
  bool prepares_classes_ = false;
  bool failed_ = false;
  detail::PreparedClassesPtr prepared_classes_;
  std::optional<detail::StrategyResult> result_;
  support::WorkThread thread_;
};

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
// plans its pairs, before its builder starts, on every thread the background work leaves, on a
// phase of ThreadRule::prepare_thread_pieces. `threads` is detail::threads_for the call.
struct ThreadShare {
  std::uint32_t threads = 1;
  bool whole_greedy_beside = false;
  std::uint32_t background_threads = 0;
  bool tighter_cut_beside = false;
};

ThreadShare share_threads(const ScheduleOptions& options, std::uint32_t effort,
                          std::uint32_t threads) {
  ThreadShare share;
  share.threads = threads;
  share.whole_greedy_beside = options.split_multicasts && effort >= MAX_SCHEDULE_EFFORT;
  if (effort >= 2) {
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
                const ScheduleOptions& options, std::uint32_t effort, std::uint32_t threads,
                bool prepares_on_helpers)
      : topology_(topology),
        requests_(requests),
        options_(options),
        effort_(effort),
        prepares_on_helpers_(prepares_on_helpers),
        words_cut_(effort >= 3 && options.split_multicasts
                       ? detail::words_sent_when_cut(topology, requests)
                       : 0),
        share_(share_threads(options, effort, threads)),
        bounds_words_(effort >= 2 && options.program_words_percent != NO_PROGRAM_WORDS_BOUND) {
    if (share_.tighter_cut_beside && !conflict_classes_take_the_last_turn())
      tighter_cut_ = detail::TighterCutBeside::start(topology, requests, options);
    if (share_.background_threads > 0) {
      background_ = BackgroundStrategy::start(
          topology, requests, share_.whole_greedy_beside, share_.background_threads == 2,
          /*may_prepare_classes=*/effort >= 3 && options.split_multicasts, words_cut_,
          classes_take_the_last_turn() ? tighter_cut_ : nullptr);
    }
    if (!background_)
      bound_ = phase_lower_bound(topology, requests);
  }

  // Strategy 1, noting whether it cut a multicast (when it did not, strategy 3 would repeat it).
  void run_greedy_cut() {
    // After list order (bounds_words), a greedy phase as short as list order's is kept too, as
    // it would be when the greedy runs first.
    const std::uint32_t give_up =
        best_ && give_up_at() < detail::NEVER_GIVE_UP ? give_up_at() + 1 : give_up_at();
    auto greedy = run_strategy(Strategy::GreedyCut, topology_, requests_, options_, words_cut_,
                               give_up, spare_threads(), prepare_helpers(), nullptr);
    greedy_cut_ = *greedy && **greedy && (**greedy)->pieces_placed() != requests_.size();
    greedy_over_words_ = keep(*greedy, Strategy::GreedyCut) == Kept::OverWords;
  }

  // After run_greedy_cut with a bound on program words: when strategy 1's phase held more words
  // than the bound lets it, strategy 1 once more without a wait limit, which cuts the fewest
  // pieces (each piece one more send and its controls).
  void run_greedy_cut_within_words() {
    if (!greedy_over_words_ || !options_.split_multicasts ||
        options_.receiver_wait_percent == NO_RECEIVER_WAIT_LIMIT)
      return;
    ScheduleOptions fewest_pieces = options_;
    fewest_pieces.receiver_wait_percent = NO_RECEIVER_WAIT_LIMIT;
    auto greedy = run_strategy(Strategy::GreedyCut, topology_, requests_, fewest_pieces, words_cut_,
                               give_up_at(), spare_threads(), prepare_helpers(), nullptr);
    keep(*greedy, Strategy::GreedyCut);
  }

  // Waits for the bound when the background computes it; drops the background work when
  // strategy 3 does not run there, and strategy 4 beside strategy 1 when it will not run.
  void learn_bound() {
    if (background_) {
      bound_ = background_->bound();
      if (!background_->runs() && !background_->prepares_classes())
        background_.reset();
    }
    // Strategy 2 is sure to run (it cannot be skipped below the bound) and takes the last turn.
    if (tighter_cut_ && classes_take_the_last_turn() && words_cut_ < bound_->cycles)
      tighter_cut_.reset();
    // The best phase only shortens, so strategy 4 will not run once it is close to the bound.
    if (tighter_cut_ && best_ &&
        (best_->length <= bound_->cycles || close_to_bound(best_->length, bound_->cycles, effort_)))
      tighter_cut_.reset();
  }

  // Whether phases are kept only within a bound on their program words: list order then runs
  // first (run_list_order_first), since every other phase is weighed against its words.
  bool bounds_words() const { return bounds_words_; }

  // List order with the requests' `plans`, unless a phase already reached the bound. A refusal
  // fails the call unless another strategy placed everything.
  std::expected<void, ScheduleError> run_list_order(
      std::span<const std::expected<MulticastPlan, ExchangeError>> plans) {
    if (!best_ || best_->length > bound_->cycles) {
      auto listed = detail::place_in_list_order(topology_, requests_, plans, give_up_at());
      if (!listed && !best_)
        return std::unexpected(listed.error());
      keep(listed, Strategy::ListOrder);
    }
    return {};
  }

  // List order before any other strategy, whole, its program words setting the bound of every
  // later phase. A refusal is kept for placed_or_refusal; without list order's phase nothing
  // is bounded.
  void run_list_order_first(std::span<const std::expected<MulticastPlan, ExchangeError>> plans) {
    auto listed = detail::place_in_list_order(topology_, requests_, plans, give_up_at());
    if (!listed) {
      list_refusal_ = listed.error();
      bounds_words_ = false;
      return;
    }
    if (*listed) {
      if (const auto words = program_words(**listed))
        words_bound_ = program_words_bound(*words, options_.program_words_percent);
    }
    keep(listed, Strategy::ListOrder);
    if (!words_bound_)
      bounds_words_ = false;  // list order's phase does not emit: finish reports it
  }

  // After run_list_order_first and strategy 1: list order's refusal when no strategy placed
  // every request.
  std::expected<void, ScheduleError> placed_or_refusal() const {
    if (!best_ && list_refusal_)
      return std::unexpected(*list_refusal_);
    return {};
  }

  // Strategies 2, 4 and 3 while effort is left and no phase reached the bound. Strategy 3
  // beside the others stops as soon as it is known not to run: strategy 1 cut nothing, a phase
  // reached the bound, or another strategy is about to run as the last one.
  void run_later_strategies() {
    // Strategy 2's preparation beside strategy 1 is done by now, or nearly.
    if (background_ && background_->prepares_classes()) {
      prepared_classes_ = background_->take_prepared_classes();
      background_.reset();
    }
    const std::uint32_t bound_cycles = bound_->cycles;
    if (whole_greedy_skipped(greedy_cut_, best_->length, bound_cycles, effort_))
      background_.reset();
    std::uint32_t tried = 2;
    for (const Strategy strategy : LATER_STRATEGIES) {
      if (tried >= effort_ || best_->length <= bound_cycles)
        break;
      if (strategy == Strategy::GreedyWhole &&
          whole_greedy_skipped(greedy_cut_, best_->length, bound_cycles, effort_))
        continue;
      if (strategy == Strategy::GreedyTighterCut &&
          close_to_bound(best_->length, bound_cycles, effort_)) {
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
                              spare_threads(), prepare_helpers(), prepared_classes_.get());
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
    auto& phase = best_->phase;
    if (!phase)
      return std::unexpected(ScheduleError{requests_.size(), phase.error()});
    const double ratio = detail::ratio_to_bound(phase->event_cycles, bound_->cycles);
    auto placements = best_->pieces.placed_requests(share_.threads - 1);
    return ScheduledPhase{std::move(*phase), std::move(placements), *bound_, ratio,
                          best_->strategy};
  }

 private:
  // Whether strategy 4 cannot run because strategy 2 takes the last turn the effort allows: at
  // effort 3, when the words strategy 2 would make a tile send do not exceed the word bound W.
  // No phase is shorter than the bound, so strategy 2 is skipped only at a best phase of at most
  // W cycles, which is then the bound itself, and nothing more runs. The answer decides only
  // whether strategy 4 starts beside strategy 1, never what the call yields.
  bool conflict_classes_take_the_last_turn() const {
    return classes_take_the_last_turn() &&
           words_cut_ <= detail::WorkLeft(topology_.tile_count(), requests_).horizon();
  }
  // Whether strategy 2, when it runs, is the last strategy the effort allows: then strategy 4
  // does not run.
  bool classes_take_the_last_turn() const { return effort_ == 3 && options_.split_multicasts; }

  // The threads besides the calling one that no background work holds.
  std::uint32_t spare_threads() const {
    const std::uint32_t held =
        1 + (background_ ? share_.background_threads : 0) + (tighter_cut_ ? 1 : 0);
    return share_.threads > held ? share_.threads - held : 0u;
  }
  // The spare threads when the phase is large enough for a greedy's planning to use them.
  std::uint32_t prepare_helpers() const { return prepares_on_helpers_ ? spare_threads() : 0u; }
  std::uint32_t give_up_at() const { return best_ ? best_->length : detail::NEVER_GIVE_UP; }
  // Whether a phase of `strategy` replaces the best one: when it is shorter, or as short as
  // list order's and strategy 1's, which wins that tie when it runs before list order.
  bool shorter(const PhaseDraft& draft, Strategy strategy) const {
    return draft.length < best_->length ||
           (draft.length == best_->length && strategy == Strategy::GreedyCut &&
            best_->strategy == Strategy::ListOrder);
  }
  // Whether a phase of `strategy` may be kept under the bound on program words: list order's
  // always, any other when its words lie within the bound (or nothing is bounded).
  bool within_words_bound(const PhaseDraft& draft, Strategy strategy) const {
    if (!bounds_words_ || !words_bound_ || strategy == Strategy::ListOrder)
      return true;
    const auto words = program_words(draft);
    return words && words->total <= words_bound_->total && words->busiest <= words_bound_->busiest;
  }

  // Whether keep kept a phase, and why not. A kept phase is finished at once.
  enum class Kept : std::uint8_t { Yes, NoPhase, Longer, OverWords };
  Kept keep(detail::StrategyResult& result, Strategy strategy) {
    if (!result || !*result)
      return Kept::NoPhase;
    PhaseDraft& draft = **result;
    if (best_ && !shorter(draft, strategy))
      return Kept::Longer;
    if (!within_words_bound(draft, strategy))
      return Kept::OverWords;
    if (background_)
      background_->give_up_at(draft.length);
    if (tighter_cut_)
      tighter_cut_->give_up_at(draft.length);
    best_.reset();
    auto phase = std::move(draft.builder).finish();
    best_ = Candidate{draft.length, strategy, std::move(phase), std::move(draft.pieces)};
    return Kept::Yes;
  }

  const Topology& topology_;
  std::span<const TransferRequest> requests_;
  const ScheduleOptions& options_;
  std::uint32_t effort_;
  bool prepares_on_helpers_;
  std::uint64_t words_cut_;
  ThreadShare share_;
  std::optional<Candidate> best_;
  bool greedy_cut_ = false;
  bool greedy_over_words_ = false;
  bool bounds_words_ = false;
  std::optional<ProgramWords> words_bound_;
  std::optional<ScheduleError> list_refusal_;
  std::optional<PhaseBound> bound_;
  detail::PreparedClassesPtr prepared_classes_;
  // Declared last, so that they stop before the rest goes.
  std::unique_ptr<BackgroundStrategy> background_;
  // Shared with the background work, which may stop it (BackgroundStrategy).
  std::shared_ptr<detail::TighterCutBeside> tighter_cut_;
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
  return detail::schedule_phase_under(topology, requests, options, detail::ThreadRule{});
}

std::uint32_t detail::threads_for(const ScheduleOptions& options, std::size_t pieces,
                                  const ThreadRule& rule) {
  const bool threaded = options.threads >= 2 && pieces >= rule.threaded_phase_pieces &&
                        !logging::enabled(logging::Level::Debug, "ondrix_exchange") &&
                        !logging::enabled(logging::Level::Debug, diagnostic::VALIDATOR_LOG_TARGET);
  return threaded ? options.threads : 1;
}

std::expected<ScheduledPhase, ScheduleError> detail::schedule_phase_under(
    const Topology& topology, std::span<const TransferRequest> requests,
    const ScheduleOptions& options, const ThreadRule& rule) {
  // Every request plans whole, as list order plans it. When one cannot, list order alone runs:
  // it fails at the first request, in list order, that the planners or the builder refuse.
  // The plans are independent: on a large phase, blocks of them are made on the call's other
  // threads too.
  std::vector<std::expected<MulticastPlan, ExchangeError>> plans(requests.size());
  const std::size_t pieces = pieces_at_most(requests);
  const std::uint32_t threads = threads_for(options, pieces, rule);
  const std::uint32_t helpers = options.order == PlacementOrder::Optimized ? threads - 1 : 0;
  for_each_block(requests.size(), rule.plan_block, helpers,
                 [&](std::size_t begin, std::size_t end) {
                   for (std::size_t index = begin; index < end; ++index)
                     plans[index] = plan_request(topology, requests[index]);
                 },
                 {});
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
  // Past this point the plans serve list order alone, which after another strategy gives up
  // early: it plans each request as it comes instead, and the plans of every request go now.
  if (effort >= 2)
    std::vector<std::expected<MulticastPlan, ExchangeError>>().swap(plans);
  ShortestPhase shortest(topology, requests, options, effort, threads,
                         pieces >= rule.prepare_thread_pieces);
  if (shortest.bounds_words()) {
    shortest.run_list_order_first(plans);
    shortest.run_greedy_cut();
    shortest.run_greedy_cut_within_words();
    shortest.learn_bound();
    if (auto placed = shortest.placed_or_refusal(); !placed)
      return std::unexpected(placed.error());
  } else {
    if (effort >= 2)
      shortest.run_greedy_cut();
    shortest.learn_bound();
    if (auto listed = shortest.run_list_order(plans); !listed)
      return std::unexpected(listed.error());
  }
  shortest.run_later_strategies();
  return std::move(shortest).finish();
}

}  // namespace ondrix_exchange::scheduling
