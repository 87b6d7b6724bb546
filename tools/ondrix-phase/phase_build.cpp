#include "phase_build.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <sstream>
#include <utility>

#include <ondrix/exchange/plan_offset.hpp>
#include <ondrix/exchange/receive_window.hpp>
#include <ondrix/exchange/row_timing.hpp>

namespace ondrix_phase {
namespace {

namespace ox = ondrix_exchange;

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

}  // namespace

std::string_view to_string(LowerBoundKind kind) {
  switch (kind) {
    case LowerBoundKind::Words:
      return "words";
  }
  return "words";
}

std::string describe(const BuildFailure& failure, std::string_view file_name) {
  std::ostringstream out;
  out << file_name << ": ";
  if (failure.transfer)
    out << transfer_place(*failure.transfer) << ": ";
  out << failure.step << ": " << failure.error;
  if (const std::string_view text = meaning(failure.error); !text.empty())
    out << " (" << text << ')';
  return out.str();
}

std::expected<BuiltPhase, BuildFailure> build_phase(const ox::Topology& topology,
                                                    const PhaseDescription& description,
                                                    const BuildProgress& progress) {
  const auto tile_count = static_cast<std::uint16_t>(topology.tile_count());
  auto builder = ox::PhaseProgramBuilder::create(tile_count);
  std::vector<std::uint64_t> sent_words(tile_count, 0);
  std::vector<std::uint64_t> received_words(tile_count, 0);

  BuiltPhase built;
  built.transfers.reserve(description.transfers.size());
  for (std::size_t index = 0; index < description.transfers.size(); ++index) {
    const PhaseTransfer& transfer = description.transfers[index];
    const auto refused = [&](std::string step, const ox::ExchangeError& error) {
      return std::unexpected(BuildFailure{index, std::move(step), error});
    };

    PlacedTransfer placed;
    placed.reserved = transfer.reserved;
    auto plan = transfer.paired
                    ? topology.paired_multicast(transfer.source, transfer.receivers, transfer.words)
                    : topology.multicast(transfer.source, transfer.receivers, transfer.words,
                                         /*schedule_offset=*/0);
    if (!plan)
      return refused(transfer.paired ? "paired multicast plan" : "multicast plan", plan.error());
    if (transfer.paired) {
      // A 64-bit send occupies the source's whole pair: its partner takes no part but waits.
      const auto partner = topology.paired_logical(transfer.source);
      if (!partner)
        return refused("paired source partner", partner.error());
      if (std::ranges::find(placed.reserved, *partner) == placed.reserved.end())
        placed.reserved.push_back(*partner);
    }

    if (auto patched = ox::patch_sender_address(plan->sender, transfer.send_byte_address); !patched)
      return refused("send address", patched.error());
    for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
      if (auto patched =
              ox::patch_receiver_address(plan->receivers[i], transfer.receive_byte_addresses[i]);
          !patched)
        return refused("receive address of receivers[" + std::to_string(i) + "]", patched.error());
    }

    const auto offset = builder.earliest_transfer_offset(transfer.source, placed.reserved,
                                                         transfer.receivers, *plan, transfer.words,
                                                         /*requested=*/0);
    if (!offset)
      return refused("earliest transfer offset", offset.error());

    // The source interval of each receive depends on the stream its tile was left in, so it is
    // read before the append changes that stream.
    std::vector<ox::ScheduledReceiverWindow> windows;
    windows.reserve(transfer.receivers.size());
    for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
      const auto base = ox::receive_row_timing(plan->receivers[i], 0);
      if (!base)
        return refused("receive timing of receivers[" + std::to_string(i) + "]", base.error());
      auto window = ox::scheduled_receive_window(
          *base, *offset, transfer.words,
          builder.tile_states()[transfer.receivers[i]].receive_stream());
      if (!window)
        return refused("receive window of receivers[" + std::to_string(i) + "]", window.error());
      windows.push_back(std::move(*window));
    }

    const auto timing = builder.append_transfer_at(
        transfer.source, placed.reserved, transfer.receivers, *plan, *offset, transfer.words);
    if (!timing)
      return refused("append transfer", timing.error());

    placed.sends.push_back({.offset = *offset,
                            .receivers = transfer.receivers,
                            .payload_start = timing->payload_start,
                            .payload_end = timing->payload_end,
                            .sender_horizon = timing->sender_horizon,
                            .horizon = timing->horizon});
    for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
      placed.receives.push_back({.tile = transfer.receivers[i],
                                 .source_start = windows[i].source_start,
                                 .source_end = windows[i].source_end,
                                 .payload_start = timing->receiver_payload_starts[i],
                                 .payload_end = timing->receiver_payload_ends[i],
                                 .horizon = timing->receiver_horizons[i]});
      received_words[transfer.receivers[i]] += transfer.words;
    }
    sent_words[transfer.source] += transfer.words;
    built.transfers.push_back(std::move(placed));
    if (progress)
      progress(index + 1, description.transfers.size());
  }

  auto phase = std::move(builder).finish();
  if (!phase)
    return std::unexpected(BuildFailure{std::nullopt, "finish", phase.error()});
  built.phase = std::move(*phase);

  std::uint64_t bound = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile)
    bound = std::max({bound, sent_words[tile], received_words[tile]});
  built.lower_bound_cycles = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(bound, std::numeric_limits<std::uint32_t>::max()));
  built.lower_bound_kind = LowerBoundKind::Words;
  const auto& cycles = built.phase.tile_event_cycles;
  const auto longest = std::ranges::max_element(cycles);
  built.longest_tile =
      longest == cycles.end() ? 0 : static_cast<std::uint16_t>(longest - cycles.begin());
  return built;
}

}  // namespace ondrix_phase
