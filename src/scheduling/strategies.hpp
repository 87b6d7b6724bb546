// The placement strategies of schedule_phase and what they share: a phase under construction
// and the one way a piece of a request is placed into it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/schedule.hpp"
#include "ondrix/scheduling/transfer_request.hpp"

namespace ondrix_exchange::scheduling::detail {

// A phase that one strategy is filling: the builder and, per request, the pieces placed so far.
struct PhaseDraft {
  PhaseProgramBuilder builder;
  std::vector<PlacedRequest> placements;
  std::size_t pieces_placed = 0;
  // The largest horizon placed so far: the phase's length, which never shrinks.
  std::uint32_t length = 0;
  // Per tile, the words it still has to receive; and the largest, over the tiles that received
  // so far, of their payload end plus those words. Receives on a tile follow each other, so the
  // finished phase lasts at least that long, whatever comes next.
  std::vector<std::uint64_t> receive_words_left;
  std::uint64_t committed_length = 0;

  PhaseDraft(std::uint16_t tile_count, std::span<const TransferRequest> requests);

  // A length the finished phase cannot stay below: the larger of the two above.
  [[nodiscard]] std::uint64_t least_final_length() const {
    return std::max<std::uint64_t>(length, committed_length);
  }

  // The phase's length if it were finished now: the largest tile event cycles.
  [[nodiscard]] std::uint32_t event_cycles() const;

  // Searches the piece of request `index` with receivers `tiles` (logical tiles, one per row of
  // `plan`) from `requested`, encodability included, and appends it there; records the piece.
  // The builder's errors pass through and leave the draft unchanged.
  [[nodiscard]] std::expected<void, ExchangeError> place_piece(const TransferRequest& request,
                                                               std::size_t index,
                                                               std::vector<std::uint16_t> tiles,
                                                               const MulticastPlan& plan,
                                                               std::uint32_t requested);
};

// What a strategy hands back: the complete draft; nothing when it gave up because its phase
// reached `give_up_at` cycles and so cannot be shorter than one found before; or the refusal
// it met (the request and the error).
using StrategyResult = std::expected<std::optional<PhaseDraft>, ScheduleError>;
inline constexpr std::uint32_t NEVER_GIVE_UP = std::numeric_limits<std::uint32_t>::max();

// The logical tiles of the request's receivers at `receiver_indices`.
[[nodiscard]] std::vector<std::uint16_t> receiver_tiles(
    const TransferRequest& request, std::span<const std::uint16_t> receiver_indices);

// Every request whole with its plan (plan_request's result), in list order, searched from 0:
// what a caller of the builder gets. A planning error is the refusal of its request.
[[nodiscard]] StrategyResult place_in_list_order(
    const Topology& topology, std::span<const TransferRequest> requests,
    std::span<const std::expected<MulticastPlan, ExchangeError>> plans, std::uint32_t give_up_at);

enum class MulticastCut : std::uint8_t { KeepWhole, ByEarliestStart };

// Strategies 1 and 3 of schedule.hpp: the piece with the earliest payload start first.
[[nodiscard]] StrategyResult place_greedily(const Topology& topology,
                                            std::span<const TransferRequest> requests,
                                            MulticastCut cut, std::uint32_t give_up_at);

// Strategy 2 of schedule.hpp: one piece per receiver, conflict-free classes in turn.
[[nodiscard]] StrategyResult place_in_conflict_free_classes(
    const Topology& topology, std::span<const TransferRequest> requests, std::uint32_t give_up_at);

// The most words any tile would send with every ordinary multicast cut into one piece per
// receiver: no phase of strategy 2 is shorter.
[[nodiscard]] std::uint64_t words_sent_when_cut(const Topology& topology,
                                                std::span<const TransferRequest> requests);

// Colours the edges (left[e], right[e]) of a bipartite multigraph whose vertices on each side
// are numbered below `vertex_count` with as many colours as the largest vertex degree, so that
// no two edges meeting at a vertex share a colour (alternating-path recolouring). Returns the
// colour of every edge and, through `colour_count`, the number of colours.
[[nodiscard]] std::vector<std::uint32_t> colour_bipartite_edges(
    std::span<const std::uint16_t> left, std::span<const std::uint16_t> right,
    std::uint32_t vertex_count, std::uint32_t& colour_count);

}  // namespace ondrix_exchange::scheduling::detail
