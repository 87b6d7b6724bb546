// Carrying the paired requests the paired planner refuses: the carried request of each carriage
// and the Optimized schedule of the requests with those carried.
//
// The paired receiver rows refuse a word count at which two of their controls would fall on one
// cycle: the early receiver's teardown at source + count against its format start or pointer at
// source + 51 + 2 x row (+ 2), so counts 51 + 2 x row and 53 + 2 x row for a receiver of row 0 to
// 22, at most 97. Two paired messages cannot split such a count (each carries at least 64 double
// words); ordinary words can: a paired transfer writes every 8-byte word whole on both tiles of
// each receiving pair at their own pointers, which is what an ordinary multicast of twice the
// words, read from the same send address, leaves on every one of those tiles.
#include "refused_pairs.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <utility>
#include <vector>

#include "ondrix/scheduling/lower_bound.hpp"

namespace ondrix_exchange::scheduling {

std::ostream& operator<<(std::ostream& out, Carriage carriage) {
  switch (carriage) {
    case Carriage::AsRequested:
      return out << "AsRequested";
    case Carriage::OrdinaryWords:
      return out << "OrdinaryWords";
  }
  return out << "Carriage(" << static_cast<unsigned>(carriage) << ')';
}

std::ostream& operator<<(std::ostream& out, const PlacedRequest& placed) {
  out << "PlacedRequest { pieces: [";
  for (std::size_t i = 0; i < placed.pieces.size(); ++i)
    out << (i == 0 ? "" : ", ") << placed.pieces[i];
  return out << "], carriage: " << placed.carriage << " }";
}

TransferRequest carried_request(const TransferRequest& request, Carriage carriage) {
  TransferRequest carried = request;
  switch (carriage) {
    case Carriage::AsRequested:
      break;
    case Carriage::OrdinaryWords: {
      constexpr std::uint32_t WORDS_LIMIT = std::numeric_limits<std::uint32_t>::max();
      // Two 32-bit words per 8-byte word; a word count past the 32-bit range is no request the
      // planners take, so it saturates into a refusal.
      carried.words = request.words > WORDS_LIMIT / 2 ? WORDS_LIMIT : 2 * request.words;
      carried.paired = false;
      break;
    }
  }
  return carried;
}

namespace detail {

double ratio_to_bound(std::uint32_t event_cycles, std::uint32_t bound_cycles) {
  if (bound_cycles == 0)
    return event_cycles == 0 ? 1.0 : 0.0;
  return static_cast<double>(event_cycles) / static_cast<double>(bound_cycles);
}

std::optional<Carriage> carriage_of_refused(const Topology& topology,
                                            const TransferRequest& request) {
  if (!request.paired)
    return std::nullopt;
  const auto paired = topology.paired_multicast(request.source, request.receivers, request.words);
  if (paired || paired.error().kind() != ErrorKind::Schedule)
    return std::nullopt;
  if (!plan_request(topology, carried_request(request, Carriage::OrdinaryWords)))
    return std::nullopt;
  return Carriage::OrdinaryWords;
}

std::optional<ScheduledPhase> schedule_carrying_refused_pairs(
    const Topology& topology, std::span<const TransferRequest> requests,
    std::span<const std::expected<MulticastPlan, ExchangeError>> plans,
    const ScheduleOptions& options) {
  std::vector<Carriage> carriages(requests.size(), Carriage::AsRequested);
  std::vector<TransferRequest> carried(requests.begin(), requests.end());
  for (std::size_t index = 0; index < requests.size(); ++index) {
    if (plans[index])
      continue;
    const auto carriage = carriage_of_refused(topology, requests[index]);
    if (!carriage)
      return std::nullopt;
    carriages[index] = *carriage;
    carried[index] = carried_request(requests[index], *carriage);
  }
  // Every carried request plans, so this call schedules them without coming back here.
  auto scheduled = schedule_phase(topology, carried, options);
  if (!scheduled)
    return std::nullopt;
  for (std::size_t index = 0; index < requests.size(); ++index)
    scheduled->placements[index].carriage = carriages[index];
  // The requests' own bound holds for the carried phase: a refused request adds only its words
  // to it, and a carried one sends and receives at least as many; every other row is the same.
  scheduled->lower_bound = phase_lower_bound(topology, requests);
  scheduled->ratio = ratio_to_bound(scheduled->phase.event_cycles, scheduled->lower_bound.cycles);
  return std::move(*scheduled);
}

}  // namespace detail
}  // namespace ondrix_exchange::scheduling
