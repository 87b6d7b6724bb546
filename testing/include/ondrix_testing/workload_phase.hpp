// A phase workload placed as run_phase places it, keeping what the delivery check needs: the
// finished programs and every placed transfer as its caller meant it.
//
//   const auto placed = ondrix_bench::place_workload(topology, ondrix_bench::halo(topology));
//   const auto simulation = simulate_phase(target_topology, placed.phase.programs, {});
//   const auto report = verify_delivery(*simulation, placed.transfers);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <ondrix/exchange/phase_builder.hpp>
#include <ondrix/exchange/topology.hpp>
#include <ondrix/simulation/delivery.hpp>

#include "ondrix_testing/phase_workloads.hpp"

namespace ondrix_bench {

struct PlacedWorkload {
  ondrix_exchange::PhasePrograms phase;
  // The transfers that were placed, in placement order.
  std::vector<ondrix_exchange::simulation::IntendedTransfer> transfers;
  std::uint64_t transfers_failed = 0;
  std::string first_error;  // of the first failed step, or of finish; empty without failures
};

// Where the receives of one tile put their words.
enum class ReceiveBuffers : std::uint8_t {
  Contiguous,  // each receive after the tile's previous one, from FIRST_RECEIVE_BYTE_ADDRESS
  Shared,      // every receive at FIRST_RECEIVE_BYTE_ADDRESS, each overwriting the one before
};

// Plans, patches (SEND_BYTE_ADDRESS; the receive buffers as `buffers` says), searches from 0,
// appends and finishes, as run_phase does. A transfer that fails at a step is counted and
// skipped; when finish fails, `phase` is empty.
[[nodiscard]] PlacedWorkload place_workload(const ondrix_exchange::Topology& topology,
                                            std::span<const Transfer> transfers,
                                            ReceiveBuffers buffers = ReceiveBuffers::Contiguous);

}  // namespace ondrix_bench
