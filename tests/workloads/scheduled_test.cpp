// Small sets of every workload family, scheduled: the phase validates tile by tile against the
// schedules it came from and delivers every word on the fabric simulator.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ondrix/exchange/diagnostic/validator.hpp"
#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/schedule.hpp"
#include "ondrix/simulation/delivery.hpp"
#include "ondrix/simulation/fabric.hpp"
#include "ondrix/target/topology.hpp"
#include "ondrix/workloads/families.hpp"
#include "ondrix_testing/scheduled_pieces.hpp"
#include "workload_cases.hpp"

namespace ondrix_exchange::workloads {
namespace {

using scheduling::TransferRequest;
using test_support::d440;
using test_support::generated;
using test_support::small_cases;
using test_support::SmallCase;

// Rebuilds the phase from its placements on a fresh builder, so that every tile's program can
// be checked against the schedule it came from with the diagnostic validator.
void expect_programs_validate(const std::vector<TransferRequest>& requests,
                              const scheduling::ScheduledPhase& scheduled) {
  // The replay repeats the scheduler's placement, offset for offset, only to obtain the builder's
  // tile states. The programs under check are still those in scheduled.phase.
  auto builder = PhaseProgramBuilder::create(static_cast<std::uint16_t>(d440().tile_count()));
  // step.request indexes the request list, so requests must be the same list, in the same order,
  // that was given to the scheduler.
  for (const auto& step : scheduling::test_support::pieces_in_sequence(scheduled)) {
    const TransferRequest& request = requests[step.request];
    // A piece names its own receivers, while planning takes positions in the request's receiver
    // list, so the piece is translated first.
    const auto indices = scheduling::test_support::receiver_indices(request, *step.piece);
    // A failed ASSERT leaves only this helper; the calling test goes on to simulate the phase.
    ASSERT_TRUE(indices.has_value());
    const auto plan = scheduling::plan_request_piece(d440(), request, *indices);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    ASSERT_TRUE(builder
                    .append_transfer_at(request.source, request.reserved, step.piece->receivers,
                                        *plan, step.piece->offset, request.words)
                    .has_value());
  }
  const auto states = builder.tile_states();
  // The tile number indexes both the programs and the replayed states. A tile without a program is
  // skipped, not counted as a failure.
  for (std::size_t tile = 0; tile < scheduled.phase.programs.size(); ++tile) {
    const auto& program = scheduled.phase.programs[tile];
    if (!program)
      continue;
    const auto valid = diagnostic::validate_tile_program(tile, states[tile], *program);
    EXPECT_TRUE(valid.has_value()) << "tile " << tile << ": " << valid.error();
  }
}

TEST(WorkloadFamilies, SmallSetsOfEveryFamilyScheduleValidateAndDeliver) {
  // The simulator takes the target library's topology type, while scheduling uses the exchange
  // library's, so the test needs both.
  const auto fabric = ondrix_target::topology::Topology::d440();
  for (const SmallCase& c : small_cases()) {
    // Some families occur twice in the list, so this trace narrows a failure to the family, not to
    // one case.
    SCOPED_TRACE(c.family);
    // The fixed seed keeps the traffic the same from run to run.
    const Workload workload = generated(c.family, c.settings, 17);
    const auto scheduled = scheduling::schedule_phase(d440(), workload.requests);
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error();
    EXPECT_GE(scheduled->phase.event_cycles, scheduled->lower_bound.cycles);
    expect_programs_validate(workload.requests, *scheduled);
    const auto simulation = simulation::simulate_phase(fabric, scheduled->phase.programs,
                                                       scheduled->phase.tile_event_cycles);
    ASSERT_TRUE(simulation.has_value()) << simulation.error();
    // The streamed front() is evaluated only when the expectation fails, that is, when the list
    // has a first fault.
    EXPECT_TRUE(simulation->faults.empty()) << simulation->faults.front();
    const auto transfers = scheduling::test_support::intended_transfers(workload.requests);
    const simulation::DeliveryReport report = simulation::verify_delivery(*simulation, transfers);
    EXPECT_TRUE(report.delivered()) << report;
    std::uint64_t words = 0;
    // A multicast counts once for each receiver: 24 words sent to 6 receivers add 144. Widening
    // before the multiplication keeps the product in 64 bits.
    for (const TransferRequest& request : workload.requests)
      words += std::uint64_t{request.words} * request.receivers.size();
    EXPECT_EQ(report.words_delivered(), words);
  }
}

}  // namespace
}  // namespace ondrix_exchange::workloads
