#include "ondrix/scheduling/schedule.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <utility>

#include "strategies.hpp"

namespace ondrix_exchange::scheduling {
namespace {

using detail::MulticastCut;
using detail::PhaseDraft;

// The strategies after list order, in the order they are tried (schedule.hpp).
enum class Strategy : std::uint8_t { GreedyCut = 1, ConflictFreeClasses = 2, GreedyWhole = 3 };
constexpr Strategy LATER_STRATEGIES[] = {Strategy::GreedyCut, Strategy::ConflictFreeClasses,
                                         Strategy::GreedyWhole};

struct Candidate {
  PhaseDraft draft;
  std::uint32_t event_cycles = 0;
  std::uint32_t strategy = 0;
};

// Runs one strategy, or nothing when it is skipped: it cannot differ from one already tried, or
// cannot beat `best_cycles`.
std::optional<std::expected<PhaseDraft, ScheduleError>> run_strategy(
    Strategy strategy, const Topology& topology, std::span<const TransferRequest> requests,
    const ScheduleOptions& options, std::uint32_t best_cycles) {
  switch (strategy) {
    case Strategy::GreedyCut:
      return detail::place_greedily(topology, requests,
                                    options.split_multicasts ? MulticastCut::ByEarliestStart
                                                             : MulticastCut::KeepWhole);
    case Strategy::ConflictFreeClasses:
      if (!options.split_multicasts ||
          detail::words_sent_when_cut(topology, requests) >= best_cycles) {
        return std::nullopt;
      }
      return detail::place_in_conflict_free_classes(topology, requests);
    case Strategy::GreedyWhole:
      if (!options.split_multicasts)
        return std::nullopt;
      return detail::place_greedily(topology, requests, MulticastCut::KeepWhole);
  }
  return std::nullopt;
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

  auto list_order = detail::place_in_list_order(topology, requests);
  if (!list_order)
    return std::unexpected(list_order.error());
  Candidate listed{std::move(*list_order), 0, 0};
  listed.event_cycles = listed.draft.event_cycles();

  // The best phase after list order, when one is shorter.
  std::optional<Candidate> better;
  if (options.order == PlacementOrder::Optimized) {
    std::uint32_t tried = 1;
    for (const Strategy strategy : LATER_STRATEGIES) {
      const std::uint32_t best_cycles = better ? better->event_cycles : listed.event_cycles;
      if (tried >= options.effort || best_cycles <= bound.cycles)
        break;
      auto result = run_strategy(strategy, topology, requests, options, best_cycles);
      if (!result)
        continue;
      ++tried;
      // A strategy that meets a refusal list order did not meet is abandoned.
      if (!*result)
        continue;
      const std::uint32_t cycles = (*result)->event_cycles();
      if (cycles < best_cycles)
        better = Candidate{std::move(**result), cycles, static_cast<std::uint32_t>(strategy)};
    }
  }

  // Finish the best; should its emission fail, list order is the answer.
  const PhaseBound& lower_bound = bound;
  const auto finished = [&](Candidate& candidate)
      -> std::expected<ScheduledPhase, ExchangeError> {
    auto phase = std::move(candidate.draft.builder).finish();
    if (!phase)
      return std::unexpected(phase.error());
    const double ratio = ratio_of(phase->event_cycles, lower_bound.cycles);
    return ScheduledPhase{std::move(*phase), std::move(candidate.draft.placements), lower_bound,
                          ratio, candidate.strategy};
  };
  if (better) {
    if (auto phase = finished(*better))
      return std::move(*phase);
  }
  auto phase = finished(listed);
  if (!phase)
    return std::unexpected(ScheduleError{requests.size(), phase.error()});
  return std::move(*phase);
}

}  // namespace ondrix_exchange::scheduling
