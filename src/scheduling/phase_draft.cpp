// The phase draft shared by the strategies, and list order.
#include <algorithm>
#include <utility>

#include "strategies.hpp"

namespace ondrix_exchange::scheduling::detail {

// Adds up, per tile, the words of every request that names it as a receiver: requests of 10 and 20
// words to one tile leave 30. A receiver at or beyond `tile_count` has no entry to add to.
PhaseDraft::PhaseDraft(std::uint16_t tile_count, std::span<const TransferRequest> requests)
    : builder(PhaseProgramBuilder::create(tile_count)),
      placements(requests.size()),
      receive_words_left(tile_count, 0) {
  for (const TransferRequest& request : requests) {
    for (const std::uint16_t receiver : request.receivers) {
      if (receiver < tile_count)
        receive_words_left[receiver] += request.words;
    }
  }
}

// Both builder calls come before the first change to the draft's own counters, so a refusal by
// either one returns with them as they were.
std::expected<void, ExchangeError> PhaseDraft::place_piece(const TransferRequest& request,
                                                           std::size_t index,
                                                           std::vector<std::uint16_t> tiles,
                                                           const MulticastPlan& plan,
                                                           std::uint32_t requested) {
  const auto offset = builder.earliest_transfer_offset(request.source, request.reserved, tiles,
                                                       plan, request.words, requested);
  if (!offset)
    return fail(offset.error());
  auto timing = builder.append_transfer_at(request.source, request.reserved, tiles, plan, *offset,
                                           request.words);
  if (!timing)
    return fail(timing.error());
  length = std::max(length, timing->horizon);
  // This piece's words come off before the rest is added to its payload end, or they would count
  // twice. With 30 words left, a 10-word piece ending at cycle 50 gives 50 + 20 = 70. The `min`
  // keeps the unsigned count from wrapping below zero.
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    std::uint64_t& left = receive_words_left[tiles[i]];
    left -= std::min<std::uint64_t>(left, request.words);
    committed_length = std::max(committed_length, timing->receiver_payload_ends[i] + left);
  }
  // Moves `tiles` and `timing` away, so it has to follow the loop that reads them.
  placements[index].pieces.push_back(
      {std::move(tiles), *offset, std::move(*timing), pieces_placed++});
  return {};
}

// The indices are positions in `request.receivers`, not tile numbers, and must be in range:
// receivers {7, 3, 9} with indices {2, 0} give {9, 7}.
std::vector<std::uint16_t> receiver_tiles(const TransferRequest& request,
                                          std::span<const std::uint16_t> receiver_indices) {
  std::vector<std::uint16_t> tiles;
  tiles.reserve(receiver_indices.size());
  for (const std::uint16_t index : receiver_indices)
    tiles.push_back(request.receivers[index]);
  return tiles;
}

StrategyResult place_in_list_order(
    const Topology& topology, std::span<const TransferRequest> requests,
    std::span<const std::expected<MulticastPlan, ExchangeError>> plans, std::uint32_t give_up_at) {
  PhaseDraft draft(static_cast<std::uint16_t>(topology.tile_count()), requests);
  for (std::size_t index = 0; index < requests.size(); ++index) {
    const TransferRequest& request = requests[index];
    // A planning error counts only once its request is reached, so an earlier refusal or giving up
    // comes first. `plans` needs one entry per request.
    if (!plans[index])
      return std::unexpected(ScheduleError{index, plans[index].error()});
    if (auto placed = draft.place_piece(request, index, request.receivers, *plans[index], 0);
        !placed) {
      return std::unexpected(ScheduleError{index, placed.error()});
    }
    // Equality is enough to stop, since schedule_phase keeps only a strictly shorter phase.
    if (draft.least_final_length() >= give_up_at)
      return std::nullopt;
  }
  return draft;
}

}  // namespace ondrix_exchange::scheduling::detail
