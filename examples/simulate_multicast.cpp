// Builds a phase of one multicast, runs its programs on the fabric simulator and checks where
// every word went: first against the buffers the phase was built for, then against a receive
// buffer one word off, which the check reports word by word.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <span>
#include <utility>
#include <vector>

#include <ondrix/exchange.hpp>
#include <ondrix/simulation.hpp>

namespace {

namespace ox = ondrix_exchange;
namespace sx = ondrix_exchange::simulation;

constexpr std::uint16_t SENDER = 0;
constexpr std::array<std::uint16_t, 3> RECEIVERS{4, 17, 200};
constexpr std::uint32_t WORDS = 64;
constexpr std::uint32_t SEND_BYTE_ADDRESS = 0x20000;
constexpr std::uint32_t RECEIVE_BYTE_ADDRESS = 0x60000;

int report(const char* step, const ox::ExchangeError& error) {
  std::cerr << step << ": " << error << '\n';
  return 1;
}

}  // namespace

int main() {
  const ox::Topology topology = ox::Topology::d440();

  // 1. Plan, patch and place the multicast, then finish the phase (as in place_multicast.cpp).
  auto plan = topology.multicast(SENDER, RECEIVERS, WORDS, /*schedule_offset=*/0);
  if (!plan)
    return report("multicast", plan.error());
  if (auto patched = ox::patch_sender_address(plan->sender, SEND_BYTE_ADDRESS); !patched) {
    return report("sender address", patched.error());
  }
  for (ox::Row& row : plan->receivers) {
    if (auto patched = ox::patch_receiver_address(row, RECEIVE_BYTE_ADDRESS); !patched) {
      return report("receiver address", patched.error());
    }
  }
  auto builder = ox::PhaseProgramBuilder::create(static_cast<std::uint16_t>(topology.tile_count()));
  constexpr std::span<const std::uint16_t> NO_RESERVED_TILES{};
  auto offset = builder.earliest_transfer_offset(SENDER, NO_RESERVED_TILES, RECEIVERS, *plan, WORDS,
                                                 /*requested=*/0);
  if (!offset)
    return report("earliest transfer offset", offset.error());
  if (auto timing =
          builder.append_transfer_at(SENDER, NO_RESERVED_TILES, RECEIVERS, *plan, *offset, WORDS);
      !timing) {
    return report("append transfer", timing.error());
  }
  auto phase = std::move(builder).finish();
  if (!phase)
    return report("finish", phase.error());

  // 2. Run every tile's program from its words alone.
  auto simulation = sx::simulate_phase(ondrix_target::topology::Topology::d440(), phase->programs,
                                       phase->tile_event_cycles);
  if (!simulation)
    return report("simulate", simulation.error());
  std::cout << "sent " << simulation->sent_words << " words, captured "
            << simulation->captured_words << ", written " << simulation->written_words << "; "
            << simulation->faults.size() << " faults\n";
  for (const sx::WriteRun& run : simulation->tiles.at(RECEIVERS.front()).write_runs) {
    std::cout << "tile " << RECEIVERS.front() << ": " << run << '\n';
  }

  // 3. Judge every buffer word by where it came from.
  std::vector<sx::IntendedTransfer> meant{{.source = SENDER,
                                           .receivers = {RECEIVERS.begin(), RECEIVERS.end()},
                                           .words = WORDS,
                                           .send_byte_address = SEND_BYTE_ADDRESS,
                                           .receive_byte_addresses = {RECEIVE_BYTE_ADDRESS}}};
  const sx::DeliveryReport delivered = sx::verify_delivery(*simulation, meant);
  std::cout << "as built: " << delivered.words_delivered() << " of " << delivered.words_checked()
            << " words delivered\n";

  // 4. The same words judged against a buffer one word further on every receiver.
  meant.front().receive_byte_addresses = {RECEIVE_BYTE_ADDRESS + 4};
  const sx::DeliveryReport shifted = sx::verify_delivery(*simulation, meant);
  std::size_t stray = 0;
  std::size_t wrong = 0;
  std::size_t missing = 0;
  for (const sx::DeliveryMismatch& mismatch : shifted.mismatches) {
    stray += mismatch.kind == sx::MismatchKind::Stray ? 1 : 0;
    wrong += mismatch.kind == sx::MismatchKind::Wrong ? 1 : 0;
    missing += mismatch.kind == sx::MismatchKind::Missing ? 1 : 0;
  }
  std::cout << "one word off: " << shifted.words_delivered() << " of " << shifted.words_checked()
            << " words delivered; " << stray << " stray, " << wrong << " wrong, " << missing
            << " missing of " << shifted.mismatches.size() << " mismatches, the first:\n  "
            << shifted.mismatches.front() << '\n';

  // The example fails unless the phase delivers and the shifted buffer does not.
  return simulation->faults.empty() && delivered.delivered() && !shifted.delivered() ? 0 : 1;
}
