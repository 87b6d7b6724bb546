// Places a phase workload and records its transfers for the delivery check.
#include "ondrix_testing/workload_phase.hpp"

#include <cstddef>
#include <optional>

#include <ondrix/exchange/error.hpp>
#include <ondrix/exchange/plan_offset.hpp>

namespace ondrix_bench {

namespace ox = ondrix_exchange;

// Takes the transfers in order through planning, address patching, offset search and appending,
// all against one shared program builder. Only a transfer that passes every step is recorded as
// intended; a refused one is counted and skipped, and the loop goes on. The builder is finished
// once, after the loop, and the phase is stored only if that succeeds.
PlacedWorkload place_workload(const ox::Topology& topology, std::span<const Transfer> transfers,
                              ReceiveBuffers buffers) {
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());
  PlacedWorkload result;
  auto builder = ox::PhaseProgramBuilder::create(tiles);
  std::vector<std::uint32_t> next_receive_address(tiles, FIRST_RECEIVE_BYTE_ADDRESS);
  constexpr std::span<const std::uint16_t> NO_RESERVED_TILES{};
  // Counts every refusal but keeps only the first one's text, prefixed with the step that failed.
  const auto refuse = [&](const char* step, const ox::ExchangeError& error) {
    ++result.transfers_failed;
    if (result.first_error.empty())
      result.first_error = std::string(step) + ": " + ox::to_string(error);
  };

  for (const Transfer& transfer : transfers) {
    auto plan = topology.multicast(transfer.source, transfer.receivers, transfer.words, 0);
    if (!plan) {
      refuse("multicast", plan.error());
      continue;
    }
    ox::simulation::IntendedTransfer intended{
        transfer.source, transfer.receivers, transfer.words, SEND_BYTE_ADDRESS, {},
        /*paired=*/false};
    // Held outside the receiver loop because a continue in there would only move on to the next
    // receiver, not drop the transfer.
    std::optional<ox::ExchangeError> patch_error;
    if (auto patched = ox::patch_sender_address(plan->sender, SEND_BYTE_ADDRESS); !patched)
      patch_error = patched.error();
    for (std::size_t i = 0; !patch_error && i < transfer.receivers.size(); ++i) {
      const std::uint32_t address = next_receive_address[transfer.receivers[i]];
      intended.receive_byte_addresses.push_back(address);
      if (auto patched = ox::patch_receiver_address(plan->receivers[i], address); !patched)
        patch_error = patched.error();
    }
    if (patch_error) {
      refuse("address patch", *patch_error);
      continue;
    }
    const auto offset = builder.earliest_transfer_offset(
        transfer.source, NO_RESERVED_TILES, transfer.receivers, *plan, transfer.words, 0);
    if (!offset) {
      refuse("earliest transfer offset", offset.error());
      continue;
    }
    const auto timing = builder.append_transfer_at(
        transfer.source, NO_RESERVED_TILES, transfer.receivers, *plan, *offset, transfer.words);
    if (!timing) {
      refuse("append transfer", timing.error());
      continue;
    }
    // Advanced only after the append succeeded, so a refused transfer leaves no gap: 100 words
    // move a receiver's next address by 400 bytes. In any other mode the address stays put and
    // later transfers reuse the same buffer.
    if (buffers == ReceiveBuffers::Contiguous) {
      for (const std::uint16_t receiver : transfer.receivers)
        next_receive_address[receiver] += transfer.words * 4u;
    }
    result.transfers.push_back(std::move(intended));
  }

  auto phase = std::move(builder).finish();
  // A failure here does not raise transfers_failed, and an earlier refusal's text is kept.
  if (!phase) {
    if (result.first_error.empty())
      result.first_error = "finish: " + ox::to_string(phase.error());
    return result;
  }
  result.phase = *std::move(phase);
  return result;
}

}  // namespace ondrix_bench
