#include "phase_build.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <span>
#include <sstream>
#include <utility>

#include <ondrix/scheduling/schedule.hpp>

namespace ondrix_phase {
namespace {

namespace ox = ondrix_exchange;
namespace sx = ondrix_exchange::scheduling;

// What an error kind without text means for a transfer of a phase file.
std::string_view meaning(const ox::ExchangeError& error) {
  switch (error.kind()) {
    case ox::ErrorKind::Tile:
      return "a tile the card or the phase does not have";
    case ox::ErrorKind::DuplicateTile:
      return "a tile the transfer names twice, e.g. a reserved tile that is also a receiver or "
             "the source";
    case ox::ErrorKind::Count:
      return "words must lie in 1..4148, 64..4148 for a paired transfer";
    case ox::ErrorKind::ReceiverSet:
      return "the receivers must be distinct tiles other than the source; a paired transfer's "
             "receivers must be whole tile pairs without the source's pair";
    case ox::ErrorKind::PlanOffsetRange:
      return "the transfer cannot start that late";
    case ox::ErrorKind::Address:
      return "send addresses must be multiples of 4 (8 for a paired transfer) below 0x100000 "
             "(0x200000 paired); receive addresses multiples of 4 up to 0xffffc";
    case ox::ErrorKind::Schedule:
    case ox::ErrorKind::HostPacket:
      return {};
  }
  return {};
}

// Appends the send of the receivers at `positions` (indices into the transfer's receivers, in
// the plan's order) and adds it to `placed`, with its receives and their positions.
std::expected<ox::PhaseTransferTiming, BuildFailure> place_send(
    ox::PhaseProgramBuilder& builder, std::size_t index, const PhaseTransfer& transfer,
    std::span<const std::uint16_t> reserved, std::span<const std::uint16_t> positions,
    const ox::MulticastPlan& plan, std::uint32_t offset, PlacedTransfer& placed,
    std::vector<std::size_t>& receive_positions) {
  std::vector<std::uint16_t> receivers;
  receivers.reserve(positions.size());
  for (const std::uint16_t position : positions)
    receivers.push_back(transfer.receivers[position]);

  auto timing = builder.append_transfer_at(transfer.source, reserved, receivers, plan, offset,
                                           transfer.words);
  if (!timing)
    return std::unexpected(BuildFailure{index, "append transfer", timing.error()});

  if (placed.receives.empty())
    placed.receives.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    placed.receives.push_back({.tile = receivers[i],
                               .source_start = timing->receiver_source_starts[i],
                               .source_end = timing->receiver_source_ends[i],
                               .payload_start = timing->receiver_payload_starts[i],
                               .payload_end = timing->receiver_payload_ends[i],
                               .horizon = timing->receiver_horizons[i]});
    receive_positions.push_back(positions[i]);
  }
  placed.sends.push_back({.offset = offset,
                          .receivers = std::move(receivers),
                          .payload_start = timing->payload_start,
                          .payload_end = timing->payload_end,
                          .sender_horizon = timing->sender_horizon,
                          .horizon = timing->horizon});
  return *timing;
}

// Puts a transfer's receives in the order of its receivers.
void order_receives(PlacedTransfer& placed, const std::vector<std::size_t>& positions) {
  std::vector<PlacedReceive> ordered(placed.receives.size());
  for (std::size_t i = 0; i < positions.size(); ++i)
    ordered.at(positions[i]) = placed.receives[i];
  placed.receives = std::move(ordered);
}

// Which step of plan_request refused the request: the planner, or the patch of the send address,
// or that of a receiver's address. The planners refuse no address, and the patches refuse an
// address as Address(that address), the send address first, then the receivers' in order. A
// probe with every receive address at 0, which every receive pointer takes, tells the two
// patches apart; the refused receiver is the first whose address is the refused one.
std::string refused_step(const ox::Topology& topology, const sx::TransferRequest& request,
                         const ox::ExchangeError& error) {
  if (error.kind() != ox::ErrorKind::Address)
    return request.paired ? "paired multicast plan" : "multicast plan";
  sx::TransferRequest probe = request;
  probe.receive_byte_addresses = {0};
  if (!sx::plan_request(topology, probe))
    return "send address";
  for (std::size_t i = 0; i < request.receivers.size(); ++i) {
    if (const auto address = sx::receive_byte_address(request, i);
        address && *address == error.value())
      return "receive address of receivers[" + std::to_string(i) + "]";
  }
  return "receive address";
}

// The plan of a whole request with its addresses patched; a refusal names its step.
std::expected<ox::MulticastPlan, BuildFailure> plan_transfer(const ox::Topology& topology,
                                                             std::size_t index,
                                                             const sx::TransferRequest& request) {
  auto plan = sx::plan_request(topology, request);
  if (!plan)
    return std::unexpected(
        BuildFailure{index, refused_step(topology, request, plan.error()), plan.error()});
  return std::move(*plan);
}

// The file's reserved tiles, and for a paired transfer its source's partner: a 64-bit send
// occupies the source's whole pair, so the partner takes no part but waits.
std::vector<std::uint16_t> reserved_tiles(const ox::Topology& topology,
                                          const PhaseTransfer& transfer) {
  std::vector<std::uint16_t> reserved = transfer.reserved;
  if (transfer.paired) {
    if (const auto partner = topology.paired_logical(transfer.source);
        partner && std::ranges::find(reserved, *partner) == reserved.end())
      reserved.push_back(*partner);
  }
  return reserved;
}

std::expected<BuiltPhase, BuildFailure> place_in_file_order(
    const ox::Topology& topology, const PhaseDescription& description,
    std::span<const sx::TransferRequest> requests, const BuildProgress& progress) {
  // The bound reads only the requests: it is computed beside the placement.
  auto lower_bound =
      std::async(std::launch::async, [&] { return sx::phase_lower_bound(topology, requests); });
  auto builder = ox::PhaseProgramBuilder::create(static_cast<std::uint16_t>(topology.tile_count()));
  BuiltPhase built;
  built.transfers.reserve(description.transfers.size());
  std::vector<std::uint16_t> all_positions;
  std::vector<std::size_t> positions;
  for (std::size_t index = 0; index < description.transfers.size(); ++index) {
    const PhaseTransfer& transfer = description.transfers[index];
    const auto plan = plan_transfer(topology, index, requests[index]);
    if (!plan)
      return std::unexpected(plan.error());
    PlacedTransfer placed;
    placed.reserved = requests[index].reserved;
    const auto offset = builder.earliest_transfer_offset(transfer.source, placed.reserved,
                                                         transfer.receivers, *plan, transfer.words,
                                                         /*requested=*/0);
    if (!offset)
      return std::unexpected(BuildFailure{index, "earliest transfer offset", offset.error()});
    while (all_positions.size() < transfer.receivers.size())
      all_positions.push_back(static_cast<std::uint16_t>(all_positions.size()));
    positions.clear();
    if (auto sent = place_send(builder, index, transfer, placed.reserved,
                               std::span(all_positions).first(transfer.receivers.size()), *plan,
                               *offset, placed, positions);
        !sent)
      return std::unexpected(sent.error());
    built.transfers.push_back(std::move(placed));
    if (progress)
      progress(index + 1, description.transfers.size());
  }
  auto phase = std::move(builder).finish();
  if (!phase)
    return std::unexpected(BuildFailure{std::nullopt, "finish", phase.error()});
  built.phase = std::move(*phase);
  built.placement = Placement::FileOrder;
  built.lower_bound = lower_bound.get();
  return built;
}

std::expected<BuiltPhase, BuildFailure> place_by_the_scheduler(
    const ox::Topology& topology, const PhaseDescription& description,
    std::span<const sx::TransferRequest> requests, const sx::ScheduleOptions& options,
    const BuildProgress& progress) {
  auto scheduled = sx::schedule_phase(topology, requests, options);
  if (!scheduled) {
    const std::size_t index = scheduled.error().request_index;
    return std::unexpected(
        BuildFailure{index < requests.size() ? std::optional<std::size_t>(index) : std::nullopt,
                     "schedule", scheduled.error().error});
  }

  // Every send in the order the scheduler appended it.
  struct Send {
    std::size_t request;
    const sx::PlacedPiece* piece;
  };
  std::vector<Send> sends;
  for (std::size_t request = 0; request < scheduled->placements.size(); ++request) {
    for (const sx::PlacedPiece& piece : scheduled->placements[request].pieces)
      sends.push_back({request, &piece});
  }
  std::ranges::sort(sends, {}, [](const Send& send) { return send.piece->sequence; });

  auto builder = ox::PhaseProgramBuilder::create(static_cast<std::uint16_t>(topology.tile_count()));
  BuiltPhase built;
  built.transfers.resize(description.transfers.size());
  std::vector<std::vector<std::size_t>> positions(description.transfers.size());
  for (std::size_t i = 0; i < description.transfers.size(); ++i) {
    built.transfers[i].reserved = requests[i].reserved;
    built.transfers[i].carriage = scheduled->placements[i].carriage;
  }
  constexpr auto NOT_REPLAYED = ox::ExchangeError::schedule("scheduled send replays differently");
  for (std::size_t done = 0; done < sends.size(); ++done) {
    const auto [index, piece] = sends[done];
    const PhaseTransfer& transfer = description.transfers[index];
    std::vector<std::uint16_t> receiver_positions;
    for (const std::uint16_t receiver : piece->receivers) {
      const auto found = std::ranges::find(transfer.receivers, receiver);
      if (found == transfer.receivers.end())
        return std::unexpected(BuildFailure{index, "replay of the schedule", NOT_REPLAYED});
      receiver_positions.push_back(static_cast<std::uint16_t>(found - transfer.receivers.begin()));
    }
    // The send as the scheduler carried it: a paired transfer the paired planner refuses goes
    // as ordinary words, twice as many.
    const sx::TransferRequest carried =
        sx::carried_request(requests[index], scheduled->placements[index].carriage);
    PhaseTransfer carried_transfer = transfer;
    carried_transfer.words = carried.words;
    carried_transfer.paired = carried.paired;
    const auto plan = sx::plan_request_piece(topology, carried, receiver_positions);
    if (!plan)
      return std::unexpected(BuildFailure{index, "plan of a scheduled send", plan.error()});
    const auto timing =
        place_send(builder, index, carried_transfer, carried.reserved, receiver_positions, *plan,
                   piece->offset, built.transfers[index], positions[index]);
    if (!timing)
      return std::unexpected(timing.error());
    if (!(*timing == piece->timing))
      return std::unexpected(BuildFailure{index, "replay of the schedule", NOT_REPLAYED});
    if (progress)
      progress(done + 1, sends.size());
  }
  for (std::size_t i = 0; i < built.transfers.size(); ++i)
    order_receives(built.transfers[i], positions[i]);

  auto phase = std::move(builder).finish();
  if (!phase)
    return std::unexpected(BuildFailure{std::nullopt, "finish", phase.error()});
  if (!(*phase == scheduled->phase)) {
    return std::unexpected(
        BuildFailure{std::nullopt, "replay of the schedule",
                     ox::ExchangeError::schedule("scheduled programs differ from their replay")});
  }
  built.phase = std::move(*phase);
  built.placement = Placement::Scheduled;
  built.strategy = strategy_number(scheduled->strategy);
  built.lower_bound = scheduled->lower_bound;
  return built;
}

}  // namespace

std::string_view to_string(Placement placement) {
  switch (placement) {
    case Placement::FileOrder:
      return "file order";
    case Placement::Scheduled:
      return "scheduled";
  }
  return "file order";
}

std::string_view carriage_name(sx::Carriage carriage) {
  switch (carriage) {
    case sx::Carriage::AsRequested:
      return "as requested";
    case sx::Carriage::OrdinaryWords:
      return "ordinary words";
  }
  return "as requested";
}

std::string_view placed_how(Placement placement) {
  switch (placement) {
    case Placement::FileOrder:
      return "in file order";
    case Placement::Scheduled:
      return "by the scheduler";
  }
  return "in file order";
}

std::string_view direction_name(sx::TransferDirection direction) {
  return direction == sx::TransferDirection::Sending ? "sending" : "receiving";
}

std::string describe_bound(const sx::PhaseBound& bound) {
  if (bound.cycles == bound.word_bound)
    return "word bound";
  return "tile " + std::to_string(bound.tile) + " " + std::string(direction_name(bound.direction));
}

std::vector<sx::TransferRequest> transfer_requests(const ox::Topology& topology,
                                                   const PhaseDescription& description) {
  std::vector<sx::TransferRequest> requests;
  requests.reserve(description.transfers.size());
  for (const PhaseTransfer& transfer : description.transfers) {
    requests.push_back({.source = transfer.source,
                        .receivers = transfer.receivers,
                        .words = transfer.words,
                        .send_byte_address = transfer.send_byte_address,
                        .receive_byte_addresses = transfer.receive_byte_addresses,
                        .paired = transfer.paired,
                        .reserved = reserved_tiles(topology, transfer)});
  }
  return requests;
}

std::string describe(const BuildFailure& failure, std::string_view file_name) {
  std::ostringstream out;
  out << file_name << ": ";
  if (failure.transfer)
    out << transfer_place(*failure.transfer) << ": ";
  out << failure.step << ": ";
  // An address is shown in hexadecimal, as the address rules are written.
  if (failure.error.kind() == ox::ErrorKind::Address)
    out << to_string(failure.error.kind()) << '(' << format_byte_address(failure.error.value())
        << ')';
  else
    out << failure.error;
  if (const std::string_view text = meaning(failure.error); !text.empty())
    out << " (" << text << ')';
  return out.str();
}

std::expected<BuiltPhase, BuildFailure> build_phase(const ox::Topology& topology,
                                                    const PhaseDescription& description,
                                                    Placement placement,
                                                    const BuildProgress& progress) {
  return build_phase(topology, description, placement, sx::ScheduleOptions{}, progress);
}

std::expected<BuiltPhase, BuildFailure> build_phase(const ox::Topology& topology,
                                                    const PhaseDescription& description,
                                                    Placement placement,
                                                    const sx::ScheduleOptions& options,
                                                    const BuildProgress& progress) {
  const auto requests = transfer_requests(topology, description);
  auto built = placement == Placement::FileOrder
                   ? place_in_file_order(topology, description, requests, progress)
                   : place_by_the_scheduler(topology, description, requests, options, progress);
  if (!built)
    return built;
  const auto& cycles = built->phase.tile_event_cycles;
  const auto longest = std::ranges::max_element(cycles);
  built->longest_tile =
      longest == cycles.end() ? 0 : static_cast<std::uint16_t>(longest - cycles.begin());
  return built;
}

}  // namespace ondrix_phase
