// The phase draft shared by the strategies, and list order.
#include <algorithm>
#include <optional>
#include <ranges>
#include <utility>

#include "parallel_blocks.hpp"
#include "strategies.hpp"

namespace ondrix_exchange::scheduling::detail {

// Starts each tile's count at the words of every request that names it as a receiver; place_piece
// takes them off again as pieces are placed. The count has one entry per tile of the topology, so
// a receiver beyond it is skipped here rather than indexed.
PhaseDraft::PhaseDraft(std::uint16_t tile_count, std::span<const TransferRequest> requests)
    : builder(PhaseProgramBuilder::create(tile_count)),
      pieces(requests.size()),
      receive_words_left(tile_count, 0) {
  for (const TransferRequest& request : requests) {
    for (const std::uint16_t receiver : request.receivers) {
      if (receiver < tile_count)
        receive_words_left[receiver] += request.words;
    }
  }
}

// Has the builder find an offset for the piece, appends it there, then brings the draft's lengths,
// word counts and piece list up to date from the timing returned. When either builder call fails,
// its error is returned before any of those three change.
std::expected<void, ExchangeError> PhaseDraft::place_piece(const TransferRequest& request,
                                                           std::size_t index,
                                                           std::span<const std::uint16_t> tiles,
                                                           const MulticastPlan& plan,
                                                           std::uint32_t requested) {
  const auto offset = builder.earliest_transfer_offset(request.source, request.reserved, tiles,
                                                       plan, request.words, requested);
  if (!offset)
    return fail(offset.error());
  const auto timing = builder.append_transfer_at(request.source, request.reserved, tiles, plan,
                                                 *offset, request.words);
  if (!timing)
    return fail(timing.error());
  length = std::max(length, timing->horizon);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    // The piece's own words come off before the sum, since its payload end already covers them. A
    // payload ending at cycle 100 on a tile with 30 words still to receive raises committed_length
    // to at least 130. The clamp keeps the unsigned count from wrapping below zero.
    std::uint64_t& left = receive_words_left[tiles[i]];
    left -= std::min<std::uint64_t>(left, request.words);
    committed_length = std::max(committed_length, timing->receiver_payload_ends[i] + left);
  }
  pieces.append(static_cast<std::uint32_t>(index), tiles, *offset, *timing);
  return {};
}

// Places the request as one piece to all its receivers, with 0 as the requested offset. An error
// carries the request's index. False means the draft can no longer end before `give_up_at`: a
// least final length of 500 against a limit of 500 already gives up. The piece stays in the draft
// even then.
std::expected<bool, ScheduleError> PhaseDraft::place_whole(
    const TransferRequest& request, std::size_t index,
    const std::expected<MulticastPlan, ExchangeError>& plan, std::uint32_t give_up_at) {
  if (!plan)
    return std::unexpected(ScheduleError{index, plan.error()});
  if (auto placed = place_piece(request, index, request.receivers, *plan, 0); !placed)
    return std::unexpected(ScheduleError{index, placed.error()});
  return least_final_length() < give_up_at;
}

void DraftPieces::append(std::uint32_t request, std::span<const std::uint16_t> tiles,
                         std::uint32_t offset, const PhaseTransferTiming& timing) {
  // Receivers of all pieces share one flat list, and a piece keeps the index of its first one and
  // a count. The index has to be read before the loop below adds to the list: with 5 receivers
  // stored, a piece to 3 tiles records {5, 3}. An index also stays valid when the list grows and
  // moves.
  pieces_.push_back(
      {request,
       offset,
       {static_cast<std::uint32_t>(receivers_.size()), static_cast<std::uint32_t>(tiles.size())},
       {timing.payload_start, timing.payload_end},
       timing.sender_horizon,
       timing.horizon});
  // Entry i of each receiver list in `timing` must belong to tiles[i].
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    receivers_.push_back({{timing.receiver_payload_starts[i], timing.receiver_payload_ends[i]},
                          timing.receiver_horizons[i],
                          {timing.receiver_source_starts[i], timing.receiver_source_ends[i]},
                          tiles[i]});
  }
}

std::vector<PlacedRequest> DraftPieces::placed_requests(std::uint32_t helpers) const {
  // Each request's pieces in placement order, as one list per request (counted, then filled),
  // so that blocks of requests can be built apart.
  std::vector<std::size_t> first(request_count_ + 1, 0);
  // Counts go one slot to the right, so that the running sum turns them into start positions.
  // Pieces of requests 0, 2, 0 give counts {0, 2, 0, 1} and then starts {0, 2, 2, 3}: request 0
  // owns [0, 2), request 1 nothing, request 2 [2, 3).
  for (const Piece& piece : pieces_)
    ++first[piece.request + 1];
  for (std::size_t request = 0; request < request_count_; ++request)
    first[request + 1] += first[request];
  // A separate copy moves forward during the fill, because `first` is still needed as the bounds
  // of each request's run.
  std::vector<std::size_t> next(first.begin(), first.end() - 1);
  std::vector<std::size_t> by_request(pieces_.size());
  // Going through the pieces in ascending order keeps each request's run in placement order; the
  // example above fills {0, 2, 1}.
  for (std::size_t sequence = 0; sequence < pieces_.size(); ++sequence)
    by_request[next[pieces_[sequence].request]++] = sequence;

  // Sized in full before the threads start: each block writes only the entries of its own requests
  // and reads the shared lists, so no lock is needed.
  std::vector<PlacedRequest> placed(request_count_);
  constexpr std::size_t REQUEST_BLOCK = 4096;
  for_each_block(request_count_, REQUEST_BLOCK, helpers,
                 [&](std::size_t begin, std::size_t end) {
                   for (std::size_t request = begin; request < end; ++request) {
                     std::vector<PlacedPiece>& out = placed[request].pieces;
                     out.reserve(first[request + 1] - first[request]);
                     for (std::size_t at = first[request]; at < first[request + 1]; ++at) {
                       const std::size_t sequence = by_request[at];
                       const Piece& piece = pieces_[sequence];
                       PlacedPiece& made = out.emplace_back();
                       made.offset = piece.offset;
                       // The position among the pieces of the whole phase, not within the request,
                       // so the order across requests can still be recovered from the result.
                       made.sequence = sequence;
                       made.timing.payload_start = piece.payload.start;
                       made.timing.payload_end = piece.payload.end;
                       made.timing.sender_horizon = piece.sender_horizon;
                       made.timing.horizon = piece.horizon;
                       const auto receivers = std::ranges::subrange(
                           receivers_.begin() + piece.receivers.first,
                           receivers_.begin() + piece.receivers.first + piece.receivers.count);
                       made.receivers.reserve(receivers.size());
                       made.timing.receiver_payload_starts.reserve(receivers.size());
                       made.timing.receiver_payload_ends.reserve(receivers.size());
                       made.timing.receiver_horizons.reserve(receivers.size());
                       made.timing.receiver_source_starts.reserve(receivers.size());
                       made.timing.receiver_source_ends.reserve(receivers.size());
                       for (const Receiver& receiver : receivers) {
                         made.receivers.push_back(receiver.tile);
                         made.timing.receiver_payload_starts.push_back(receiver.payload.start);
                         made.timing.receiver_payload_ends.push_back(receiver.payload.end);
                         made.timing.receiver_horizons.push_back(receiver.horizon);
                         made.timing.receiver_source_starts.push_back(receiver.source.start);
                         made.timing.receiver_source_ends.push_back(receiver.source.end);
                       }
                     }
                   }
                 },
                 {});
  return placed;
}

// Places the requests whole, one after another as given. `plans` is either empty, and each request
// is then planned just before it is placed, or holds one plan per request at the same index. The
// first refusal ends the run with its error, and reaching `give_up_at` ends it with nullopt.
StrategyResult place_in_list_order(
    const Topology& topology, std::span<const TransferRequest> requests,
    std::span<const std::expected<MulticastPlan, ExchangeError>> plans, std::uint32_t give_up_at) {
  PhaseDraft draft(static_cast<std::uint16_t>(topology.tile_count()), requests);
  // Declared outside the loop and overwritten each time, so at most one plan made here is held at
  // once.
  std::optional<std::expected<MulticastPlan, ExchangeError>> planned;
  for (std::size_t index = 0; index < requests.size(); ++index) {
    const TransferRequest& request = requests[index];
    if (plans.empty())
      planned = plan_request(topology, request);
    const auto placed =
        draft.place_whole(request, index, plans.empty() ? *planned : plans[index], give_up_at);
    if (!placed)
      return std::unexpected(placed.error());
    // Checked after the last request too, so a draft that reaches the limit only at the end is
    // also dropped. Without requests the check never runs and the empty draft is returned.
    if (!*placed)
      return std::nullopt;
  }
  return draft;
}

}  // namespace ondrix_exchange::scheduling::detail
