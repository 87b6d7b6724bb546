// Places one multicast in an exchange phase of the d440 card and prints a receiver's program.
//
// The road of a transfer: plan it on the topology, patch the real addresses into its rows, ask
// the phase builder for the earliest offset at which every involved tile accepts it, append it
// there, finish the phase, and read the emitted program of one tile. Exits with 0 only when
// every step succeeded and the tile received a program.
#include <array>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <span>
#include <utility>

#include <ondrix/exchange.hpp>

namespace {

namespace ox = ondrix_exchange;

constexpr std::uint16_t SENDER = 0;
constexpr std::array<std::uint16_t, 3> RECEIVERS{4, 17, 200};
constexpr std::uint32_t WORDS = 64;
// Where the sender reads the words and where every receiver stores them.
constexpr std::uint32_t SEND_BYTE_ADDRESS = 0x52040;
constexpr std::uint32_t RECEIVE_BYTE_ADDRESS = 0x60000;

int report(const char* step, const ox::ExchangeError& error) {
  std::cerr << step << ": " << error << '\n';
  return 1;
}

}  // namespace

int main() {
  const ox::Topology topology = ox::Topology::d440();

  // 1. Plan the multicast; its rows carry placeholder addresses.
  auto plan = topology.multicast(SENDER, RECEIVERS, WORDS, /*schedule_offset=*/0);
  if (!plan)
    return report("multicast", plan.error());

  // 2. Patch the real addresses into the sender row and every receiver row.
  if (auto patched = ox::patch_sender_address(plan->sender, SEND_BYTE_ADDRESS); !patched) {
    return report("sender address", patched.error());
  }
  for (ox::Row& row : plan->receivers) {
    if (auto patched = ox::patch_receiver_address(row, RECEIVE_BYTE_ADDRESS); !patched) {
      return report("receiver address", patched.error());
    }
  }

  // 3. Search the earliest offset at which the source and every receiver take the transfer,
  //    then 4. place it there. No tile is reserved beyond those the transfer runs on.
  auto builder = ox::PhaseProgramBuilder::create(static_cast<std::uint16_t>(topology.tile_count()));
  constexpr std::span<const std::uint16_t> NO_RESERVED_TILES{};
  auto offset = builder.earliest_transfer_offset(SENDER, NO_RESERVED_TILES, RECEIVERS, *plan, WORDS,
                                                 /*requested=*/0);
  if (!offset)
    return report("earliest transfer offset", offset.error());
  auto timing =
      builder.append_transfer_at(SENDER, NO_RESERVED_TILES, RECEIVERS, *plan, *offset, WORDS);
  if (!timing)
    return report("append transfer", timing.error());

  // 5. Finish: every busy tile's program is emitted, decoded and validated.
  auto phase = std::move(builder).finish();
  if (!phase)
    return report("finish", phase.error());

  // 6. Print one receiver's program.
  const std::uint16_t tile = RECEIVERS.front();
  const auto& program = phase->programs.at(tile);
  if (!program || program->empty()) {
    std::cerr << "tile " << tile << " received no program\n";
    return 1;
  }
  std::printf("transfer at offset %u, payload [%u, %u), phase lasts %u cycles\n",
              static_cast<unsigned>(*offset), static_cast<unsigned>(timing->payload_start),
              static_cast<unsigned>(timing->payload_end),
              static_cast<unsigned>(phase->event_cycles));
  std::printf("tile %u program (%zu words):\n", static_cast<unsigned>(tile), program->size());
  for (const std::uint32_t word : *program) {
    std::printf("  0x%08x\n", static_cast<unsigned>(word));
  }
  return 0;
}
