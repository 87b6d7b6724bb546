// The delivery check of the scheduler tests: a scheduled phase run on the fabric simulator.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "ondrix/scheduling/schedule.hpp"
#include "ondrix/simulation/delivery.hpp"
#include "ondrix/simulation/fabric.hpp"
#include "ondrix/target/topology.hpp"
#include "ondrix_testing/scheduled_pieces.hpp"

namespace ondrix_exchange::scheduling::test_support {

// Runs the phase on the fabric simulator: no fault, and every receiver holds every byte of its
// request (paired requests checked as 8-byte words) at its buffer and nothing strays.
inline void expect_delivered(const std::vector<TransferRequest>& requests,
                             const ScheduledPhase& scheduled) {
  namespace sim = ondrix_exchange::simulation;
  static const auto fabric = ondrix_target::topology::Topology::d440();
  const auto simulation =
      sim::simulate_phase(fabric, scheduled.phase.programs, scheduled.phase.tile_event_cycles);
  ASSERT_TRUE(simulation.has_value()) << simulation.error();
  EXPECT_TRUE(simulation->faults.empty()) << simulation->faults.front();
  const sim::DeliveryReport report =
      sim::verify_delivery(*simulation, test_support::intended_transfers(requests));
  EXPECT_TRUE(report.delivered()) << report;
  EXPECT_GT(report.words_checked(), 0u);
  EXPECT_EQ(report.words_delivered(), report.words_checked());
}

}  // namespace ondrix_exchange::scheduling::test_support
