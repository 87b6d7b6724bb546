// Schedules a phase of one multicast, runs its programs on the fabric simulator and checks where
// every word went: first against the buffers the phase was built for, then against a receive
// buffer one word off, which the check reports word by word.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <span>
#include <vector>

#include <ondrix/exchange.hpp>
#include <ondrix/scheduling/schedule.hpp>
#include <ondrix/simulation.hpp>

namespace {

namespace ox = ondrix_exchange;
namespace sched = ondrix_exchange::scheduling;
namespace sx = ondrix_exchange::simulation;

constexpr std::uint16_t SENDER = 0;
constexpr std::array<std::uint16_t, 3> RECEIVERS{4, 17, 200};
constexpr std::uint32_t WORDS = 64;
constexpr std::uint32_t SEND_BYTE_ADDRESS = 0x20000;
constexpr std::uint32_t RECEIVE_BYTE_ADDRESS = 0x60000;

int report(const char* step, const auto& error) {
  std::cerr << step << ": " << error << '\n';
  return 1;
}

}  // namespace

int main() {
  // 1. Place the multicast in list order, which keeps it whole; the scheduler plans, patches,
  //    searches, appends and finishes the phase.
  const sched::TransferRequest request{.source = SENDER,
                                       .receivers = {RECEIVERS.begin(), RECEIVERS.end()},
                                       .words = WORDS,
                                       .send_byte_address = SEND_BYTE_ADDRESS,
                                       .receive_byte_addresses = {RECEIVE_BYTE_ADDRESS},
                                       .paired = false,
                                       .reserved = {}};
  sched::ScheduleOptions options;
  options.order = sched::PlacementOrder::AsGiven;
  auto scheduled = sched::schedule_phase(ox::Topology::d440(), std::span(&request, 1), options);
  if (!scheduled)
    return report("schedule", scheduled.error());
  const ox::PhasePrograms& phase = scheduled->phase;

  // 2. Run every tile's program from its words alone.
  auto simulation = sx::simulate_phase(ondrix_target::topology::Topology::d440(), phase.programs,
                                       phase.tile_event_cycles);
  if (!simulation)
    return report("simulate", simulation.error());
  std::cout << "sent " << simulation->sent_words << " words, captured "
            << simulation->captured_words << ", written " << simulation->written_words << "; "
            << simulation->faults.size() << " faults\n";
  for (const sx::WriteRun& run : simulation->tiles.at(RECEIVERS.front()).write_runs) {
    std::cout << "tile " << RECEIVERS.front() << ": " << run << '\n';
  }

  // 3. Judge every buffer word by where it came from: the request is the transfer meant.
  std::vector<sx::IntendedTransfer> meant{request};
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
