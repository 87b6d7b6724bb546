// Scheduled phases on the fabric simulator: every word of every request reaches every receiver,
// whatever the strategies cut and reorder, and nothing else is written.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/schedule.hpp"
#include "ondrix/simulation/delivery.hpp"
#include "ondrix/simulation/fabric.hpp"
#include "ondrix/target/topology.hpp"
#include "ondrix_testing/scheduled_pieces.hpp"
#include "request_sets.hpp"

namespace ondrix_exchange::scheduling {
namespace {

namespace sim = ondrix_exchange::simulation;

TEST(ScheduledPhases, DeliverEveryWordOfEveryRequest) {
  // Paired requests among them (one in `paired_one_in`): a paired sender drives its partner's
  // lane, and the partner sends requests of its own.
  struct Case {
    std::uint64_t seed;
    std::size_t requests;
    std::uint16_t tile_span;
    bool split;
    std::uint32_t effort;
    std::uint32_t paired_one_in;
  };
  const Case cases[] = {
      {0xde11, 80, 16, true, DEFAULT_SCHEDULE_EFFORT, 8},    // crowded: many cut multicasts
      {0xde12, 150, 40, true, DEFAULT_SCHEDULE_EFFORT, 8},   //
      {0xde13, 300, 200, true, MAX_SCHEDULE_EFFORT, 8},      // every strategy, the best kept
      {0xde14, 120, 24, false, DEFAULT_SCHEDULE_EFFORT, 8},  // multicasts whole
      {0xde15, 60, 1472, true, 2, 8},                        // the greedy alone, across the card
      {0xde16, 200, 12, true, MAX_SCHEDULE_EFFORT, 2},       // half of them paired, crowded
      {0xde17, 150, 40, true, DEFAULT_SCHEDULE_EFFORT, 1'000'000},  // ordinary ones only
  };
  const Topology topology = Topology::d440();
  const auto fabric = ondrix_target::topology::Topology::d440();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const auto requests =
        test_support::random_requests(topology, c.seed, c.requests, c.tile_span, c.paired_one_in);
    ScheduleOptions options;
    options.split_multicasts = c.split;
    options.effort = c.effort;
    const auto scheduled = schedule_phase(topology, requests, options);
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error();
    const auto simulation =
        sim::simulate_phase(fabric, scheduled->phase.programs, scheduled->phase.tile_event_cycles);
    ASSERT_TRUE(simulation.has_value()) << simulation.error();
    EXPECT_TRUE(simulation->faults.empty()) << simulation->faults.front();
    const auto transfers = test_support::intended_transfers(requests);
    const sim::DeliveryReport report = sim::verify_delivery(*simulation, transfers);
    EXPECT_TRUE(report.delivered()) << report;
    std::uint64_t words = 0;
    for (const TransferRequest& request : requests)
      words += std::uint64_t{request.words} * request.receivers.size();
    EXPECT_EQ(report.words_checked(), words);
    EXPECT_EQ(report.words_delivered(), words);
  }
}

}  // namespace
}  // namespace ondrix_exchange::scheduling
