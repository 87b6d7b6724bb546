// A scheduled build under options other than the scheduler's defaults.
//
// The tool's build_phase schedules with the default ScheduleOptions; this places the schedule
// of other options the way it places its own: every send in the scheduler's order through a
// builder of its own, reading every receive's intervals before its append, and checking that
// the timing and the finished programs come out as the scheduler's.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <ondrix/exchange/receive_window.hpp>
#include <ondrix/exchange/row_timing.hpp>

#include "bindings.hpp"

namespace ondrix_python {
namespace {

namespace ox = ondrix_exchange;
namespace sx = ondrix_exchange::scheduling;
namespace op = ondrix_phase;

// Shared by two checks in place_piece: a piece that names a receiver its request does not have,
// and an append whose timing differs from the scheduler's.
constexpr auto NOT_REPLAYED = ox::ExchangeError::schedule("scheduled send replays differently");

// The state carried from one place_piece call to the next. The builder holds what earlier sends
// left on the tiles, so pieces must be placed one after another. The positions run parallel to
// each transfer's receives and are used at the end to put those in order.
struct Replay {
  ox::PhaseProgramBuilder builder;
  op::BuiltPhase built;
  // Per transfer, the receiver position of each receive in the order placed.
  std::vector<std::vector<std::size_t>> positions;
};

// Places one scheduled piece of transfer `index` and records its send and receives.
std::expected<void, op::BuildFailure> place_piece(Replay& replay, const ox::Topology& topology,
                                                  const sx::TransferRequest& request,
                                                  std::size_t index, const sx::PlacedPiece& piece) {
  const auto refused = [&](std::string step, const ox::ExchangeError& error) {
    return std::unexpected(op::BuildFailure{index, std::move(step), error});
  };
  // Translates tile numbers into places in the request's receiver list, which is what
  // plan_request_piece takes. With request receivers 7, 3, 9 and piece receivers 9, 7, the
  // positions are 2, 0.
  std::vector<std::uint16_t> positions;
  for (const std::uint16_t receiver : piece.receivers) {
    const auto found = std::ranges::find(request.receivers, receiver);
    if (found == request.receivers.end())
      return refused("replay of the schedule", NOT_REPLAYED);
    positions.push_back(static_cast<std::uint16_t>(found - request.receivers.begin()));
  }
  const auto plan = sx::plan_request_piece(topology, request, positions);
  if (!plan)
    return refused("plan of a scheduled send", plan.error());

  // Collected in a pass of their own because each window depends on the receive stream as the
  // earlier pieces left it. Merging this loop with the one after the append would read a different
  // state.
  std::vector<ox::ScheduledReceiverWindow> windows;
  for (std::size_t i = 0; i < piece.receivers.size() && i < plan->receivers.size(); ++i) {
    const std::string which = "receivers[" + std::to_string(positions[i]) + "]";
    const auto base = ox::receive_row_timing(plan->receivers[i], 0);
    if (!base)
      return refused("receive timing of " + which, base.error());
    auto window = ox::scheduled_receive_window(
        *base, piece.offset, request.words,
        replay.builder.tile_states()[piece.receivers[i]].receive_stream());
    if (!window)
      return refused("receive window of " + which, window.error());
    windows.push_back(std::move(*window));
  }
  const auto timing = replay.builder.append_transfer_at(
      request.source, request.reserved, piece.receivers, *plan, piece.offset, request.words);
  if (!timing)
    return refused("append transfer", timing.error());
  // The replay is accepted only if the whole timing equals the scheduler's, so a mismatch is
  // reported at the first send that shows it, along with its transfer.
  if (!(*timing == piece.timing))
    return refused("replay of the schedule", NOT_REPLAYED);

  // A transfer may be placed in several pieces. Each adds one entry to sends, while the receives
  // of all its pieces gather in one list.
  op::PlacedTransfer& placed = replay.built.transfers[index];
  placed.sends.push_back({.offset = piece.offset,
                          .receivers = piece.receivers,
                          .payload_start = timing->payload_start,
                          .payload_end = timing->payload_end,
                          .sender_horizon = timing->sender_horizon,
                          .horizon = timing->horizon});
  for (std::size_t i = 0; i < piece.receivers.size(); ++i) {
    placed.receives.push_back({.tile = piece.receivers[i],
                               .source_start = windows[i].source_start,
                               .source_end = windows[i].source_end,
                               .payload_start = timing->receiver_payload_starts[i],
                               .payload_end = timing->receiver_payload_ends[i],
                               .horizon = timing->receiver_horizons[i]});
    // Pushed in step with the receive above, so entry k here always belongs to receive k of the
    // same transfer.
    replay.positions[index].push_back(positions[i]);
  }
  return {};
}

}  // namespace

std::expected<op::BuiltPhase, op::BuildFailure> build_scheduled_with(
    const ox::Topology& topology, const op::PhaseDescription& description,
    const sx::ScheduleOptions& options) {
  const auto requests = op::transfer_requests(topology, description);
  auto scheduled = sx::schedule_phase(topology, requests, options);
  if (!scheduled) {
    // An index past the last request stands for a failure that belongs to no single transfer. With
    // three requests, 0 to 2 are reported as they are and 3 or more becomes nullopt.
    const std::size_t index = scheduled.error().request_index;
    return std::unexpected(
        op::BuildFailure{index < requests.size() ? std::optional<std::size_t>(index) : std::nullopt,
                         "schedule", scheduled.error().error});
  }
  // The pointers refer into scheduled->placements, so that vector must stay unchanged until the
  // last piece is placed.
  std::vector<std::pair<std::size_t, const sx::PlacedPiece*>> pieces;
  for (std::size_t request = 0; request < scheduled->placements.size(); ++request) {
    for (const sx::PlacedPiece& piece : scheduled->placements[request].pieces)
      pieces.emplace_back(request, &piece);
  }
  // Pieces of different transfers interleave here, since the builder's state depends on the order
  // of the appends. The sort is not stable, so the order is settled only while sequence numbers
  // are distinct.
  std::ranges::sort(pieces, {}, [](const auto& piece) { return piece.second->sequence; });

  Replay replay{
      .builder = ox::PhaseProgramBuilder::create(static_cast<std::uint16_t>(topology.tile_count())),
      .built = {},
      .positions = std::vector<std::vector<std::size_t>>(requests.size())};
  // Sized up front because place_piece indexes this vector by transfer and never grows it.
  replay.built.transfers.resize(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    replay.built.transfers[i].reserved = requests[i].reserved;
  for (const auto& [index, piece] : pieces) {
    if (auto placed = place_piece(replay, topology, requests[index], index, *piece); !placed)
      return std::unexpected(placed.error());
  }
  // Receives in the order of each transfer's receivers.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Receives were stored in placing order and are now moved to their receiver's place. Receives
    // a, b, c with positions 2, 0, 1 become b, c, a. Using at() makes a position beyond the number
    // of receives throw instead of writing out of bounds.
    auto& receives = replay.built.transfers[i].receives;
    std::vector<op::PlacedReceive> ordered(receives.size());
    for (std::size_t k = 0; k < receives.size(); ++k)
      ordered.at(replay.positions[i][k]) = receives[k];
    receives = std::move(ordered);
  }
  // Finishing consumes the builder, so its tile states must not be read after this.
  auto phase = std::move(replay.builder).finish();
  if (!phase)
    return std::unexpected(op::BuildFailure{std::nullopt, "finish", phase.error()});
  // Compares the complete finished phase, which also catches differences that the timings of the
  // single sends do not show.
  if (!(*phase == scheduled->phase)) {
    return std::unexpected(op::BuildFailure{
        std::nullopt, "replay of the schedule",
        ox::ExchangeError::schedule("scheduled programs differ from their replay")});
  }
  op::BuiltPhase& built = replay.built;
  built.phase = std::move(*phase);
  built.placement = op::Placement::Scheduled;
  built.strategy = strategy_number(scheduled->strategy);
  built.lower_bound = scheduled->lower_bound;
  // max_element returns the first of equal maxima, so a tie goes to the lowest tile: cycles 5, 9,
  // 9 give tile 1. An empty list gives 0.
  const auto longest = std::ranges::max_element(built.phase.tile_event_cycles);
  built.longest_tile =
      longest == built.phase.tile_event_cycles.end()
          ? 0
          : static_cast<std::uint16_t>(longest - built.phase.tile_event_cycles.begin());
  // built is a reference into replay, so without the move this return would copy the whole phase.
  return std::move(built);
}

}  // namespace ondrix_python
