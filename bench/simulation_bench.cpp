// Simulation benchmarks: every phase workload placed once outside the timed region, then its
// programs simulated (`simulation/simulate/...`) and its delivery checked against the placed
// transfers (`simulation/verify/...`).
//
// Counters: `words_per_s`, the receiver words (words written into tile memory) handled per
// second; `written_words`, `sent_words`; `build_ms`, the wall time the phase took to place and
// finish (untimed, once), to compare with the time per iteration; `delivered` is 1 when every
// placed transfer reached its buffers and the run had no fault but the open partner-lane one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <ondrix/exchange/topology.hpp>
#include <ondrix/simulation/delivery.hpp>
#include <ondrix/simulation/fabric.hpp>
#include <ondrix/target/topology.hpp>

#include "phase_workloads.hpp"
#include "workload_phase.hpp"

namespace {

namespace sim = ondrix_exchange::simulation;
using ondrix_bench::Transfer;

struct Prepared {
  ondrix_bench::PlacedWorkload placed;
  double build_seconds = 0;
};

Prepared prepare(const std::vector<Transfer>& transfers) {
  const auto start = std::chrono::steady_clock::now();
  Prepared prepared{ondrix_bench::place_workload(ondrix_exchange::Topology::d440(), transfers), 0};
  prepared.build_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return prepared;
}

void report(benchmark::State& state, const Prepared& prepared, const sim::Simulation& simulation,
            const sim::DeliveryReport& delivery) {
  bool clean = delivery.delivered();
  for (const sim::Fault& fault : simulation.faults)
    clean = clean && fault.kind == sim::FaultKind::OverlappingSends;
  state.counters["words_per_s"] = benchmark::Counter(
      static_cast<double>(simulation.written_words), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["written_words"] = static_cast<double>(simulation.written_words);
  state.counters["sent_words"] = static_cast<double>(simulation.sent_words);
  state.counters["build_ms"] = prepared.build_seconds * 1e3;
  state.counters["delivered"] = clean ? 1 : 0;
  if (!prepared.placed.first_error.empty())
    state.SetLabel("placement: " + prepared.placed.first_error);
}

void simulate(benchmark::State& state, const std::vector<Transfer>& transfers) {
  const Prepared prepared = prepare(transfers);
  const auto topology = ondrix_target::topology::Topology::d440();
  sim::Simulation simulation;
  for (auto _ : state) {
    auto result = sim::simulate_phase(topology, prepared.placed.phase.programs,
                                      prepared.placed.phase.tile_event_cycles);
    if (!result) {
      state.SkipWithError("simulate_phase refused the phase");
      return;
    }
    simulation = *std::move(result);
    benchmark::DoNotOptimize(simulation.written_words);
  }
  report(state, prepared, simulation, sim::verify_delivery(simulation, prepared.placed.transfers));
}

void verify(benchmark::State& state, const std::vector<Transfer>& transfers) {
  const Prepared prepared = prepare(transfers);
  const auto simulation = sim::simulate_phase(ondrix_target::topology::Topology::d440(),
                                              prepared.placed.phase.programs,
                                              prepared.placed.phase.tile_event_cycles);
  if (!simulation) {
    state.SkipWithError("simulate_phase refused the phase");
    return;
  }
  sim::DeliveryReport delivery;
  for (auto _ : state) {
    delivery = sim::verify_delivery(*simulation, prepared.placed.transfers);
    benchmark::DoNotOptimize(delivery.mismatches.size());
  }
  report(state, prepared, *simulation, delivery);
}

std::vector<Transfer> workload(const benchmark::State& state, int kind) {
  const auto topology = ondrix_exchange::Topology::d440();
  switch (kind) {
    case 0:
      return ondrix_bench::ring_shift(topology);
    case 1:
      return ondrix_bench::halo(topology);
    case 2:
      return ondrix_bench::group_all_gather(topology);
    case 3:
      return ondrix_bench::broadcast(topology, static_cast<std::uint16_t>(state.range(0))).transfers;
    default:
      return ondrix_bench::random_sparse(topology, static_cast<std::uint32_t>(state.range(0)),
                                         ondrix_bench::WORKLOAD_SEED);
  }
}

template <int Kind>
void simulate_workload(benchmark::State& state) {
  simulate(state, workload(state, Kind));
}
template <int Kind>
void verify_workload(benchmark::State& state) {
  verify(state, workload(state, Kind));
}

#define ONDRIX_SIMULATION_BENCHMARKS(step, function)                                       \
  BENCHMARK(function<0>)->Name("simulation/" step "/ring_shift")->Unit(benchmark::kMillisecond); \
  BENCHMARK(function<1>)->Name("simulation/" step "/halo")->Unit(benchmark::kMillisecond);       \
  BENCHMARK(function<2>)                                                                   \
      ->Name("simulation/" step "/group_all_gather")                                      \
      ->Unit(benchmark::kMillisecond);                                                     \
  BENCHMARK(function<3>)                                                                   \
      ->Name("simulation/" step "/broadcast")                                              \
      ->ArgName("sources")                                                                 \
      ->Arg(8)                                                                             \
      ->Unit(benchmark::kMillisecond);                                                     \
  BENCHMARK(function<4>)                                                                   \
      ->Name("simulation/" step "/random_sparse")                                          \
      ->ArgName("k")                                                                       \
      ->Arg(1)                                                                             \
      ->Arg(4)                                                                             \
      ->Arg(16)                                                                            \
      ->Arg(64)                                                                            \
      ->Unit(benchmark::kMillisecond)

ONDRIX_SIMULATION_BENCHMARKS("simulate", simulate_workload);
ONDRIX_SIMULATION_BENCHMARKS("verify", verify_workload);

}  // namespace
