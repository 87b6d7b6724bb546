// Simulating a built phase: its programs run on the fabric simulator, every transfer checked.
//
// Takes: an output folder read back (phase_output.hpp): the programs, every tile's event cycles
// and the transfers as the phase file meant them. Hands on: the simulator's faults and its
// delivery report, and a verdict per transfer. The simulator reads only the program words and
// the topology, so it judges what build wrote, not what the builder believed.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <ondrix/exchange/error.hpp>
#include <ondrix/simulation/delivery.hpp>
#include <ondrix/simulation/fabric.hpp>

#include "phase_output.hpp"

namespace ondrix_phase {

struct PhaseVerdict {
  ondrix_exchange::simulation::Simulation simulation;
  ondrix_exchange::simulation::DeliveryReport report;

  // Every word delivered, none stray, and no fault.
  [[nodiscard]] bool delivered() const { return report.delivered() && simulation.faults.empty(); }
};

// The transfers as the simulator's delivery check takes them.
[[nodiscard]] std::vector<ondrix_exchange::simulation::IntendedTransfer> intended_transfers(
    const PhaseDescription& description);

[[nodiscard]] std::expected<PhaseVerdict, ondrix_exchange::ExchangeError> simulate_output(
    const OutputFolder& output);

// One line per transfer ("transfers[2]: 12 -> 11, 13: delivered 64 of 64 words"), then the
// faults and the first mismatches, then a summary line.
[[nodiscard]] std::string render_verdict(const OutputFolder& output, const PhaseVerdict& verdict);

}  // namespace ondrix_phase
