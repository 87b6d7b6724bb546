// Simulation benchmarks: every phase workload placed once outside the timed region, then its
// programs simulated (`simulation/simulate/...`) and its delivery checked against the placed
// transfers (`simulation/verify/...`). `simulation/shared_buffer/random_sparse` places the
// random transfers with every receive of a tile at one address (each overwriting the one before)
// and times the simulation and the delivery check together; `.../shared_buffer_one_word_on/...`
// gives the check every buffer one word on, so that it reports every word.
//
// Counters: `words_per_s`, the receiver words (words written into tile memory) handled per
// second; `written_words`, `sent_words`; `build_ms`, the wall time the phase took to place and
// finish (untimed, once), to compare with the time per iteration; `delivered` is 1 when every
// placed transfer reached its buffers and the run had no fault but the open partner-lane one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <ondrix/exchange/topology.hpp>
#include <ondrix/simulation/delivery.hpp>
#include <ondrix/simulation/fabric.hpp>
#include <ondrix/target/topology.hpp>

#include "ondrix_testing/phase_workloads.hpp"
#include "ondrix_testing/workload_phase.hpp"

namespace {

namespace sim = ondrix_exchange::simulation;
using ondrix_bench::Transfer;

// Both benchmarks fill one of these before their timed loop and hand it to report afterwards, so
// the placement cost appears as a counter and not in the time per iteration.
struct Prepared {
  ondrix_bench::PlacedWorkload placed;
  double build_seconds = 0;
};

Prepared prepare(const std::vector<Transfer>& transfers,
                 ondrix_bench::ReceiveBuffers buffers = ondrix_bench::ReceiveBuffers::Contiguous) {
  const auto start = std::chrono::steady_clock::now();
  Prepared prepared{
      ondrix_bench::place_workload(ondrix_exchange::Topology::d440(), transfers, buffers), 0};
  prepared.build_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return prepared;
}

void report(benchmark::State& state, const Prepared& prepared, const sim::Simulation& simulation,
            const sim::DeliveryReport& delivery) {
  // Faults of kind OverlappingSends are tolerated; one fault of another kind clears the flag. A
  // fully delivered phase with two overlapping sends still reports 1.
  bool clean = delivery.delivered();
  for (const sim::Fault& fault : simulation.faults)
    clean = clean && fault.kind == sim::FaultKind::OverlappingSends;
  // The count belongs to a single run, so the flag scales it by the iterations before dividing by
  // the time: 1000 words over 10 iterations in 2 s gives 5000 per second.
  state.counters["words_per_s"] = benchmark::Counter(static_cast<double>(simulation.written_words),
                                                     benchmark::Counter::kIsIterationInvariantRate);
  state.counters["written_words"] = static_cast<double>(simulation.written_words);
  state.counters["sent_words"] = static_cast<double>(simulation.sent_words);
  state.counters["build_ms"] = prepared.build_seconds * 1e3;
  state.counters["delivered"] = clean ? 1 : 0;
  // Skipped transfers do not stop the benchmark, and `delivered` looks only at the placed ones, so
  // it can be 1 for an incomplete workload. The label is what reveals that.
  if (!prepared.placed.first_error.empty())
    state.SetLabel("placement: " + prepared.placed.first_error);
}

// What a simulation benchmark times besides simulate_phase.
enum class Timed : std::uint8_t { Simulation, SimulationAndCheck };

void simulate(benchmark::State& state, const Prepared& prepared, Timed timed) {
  const auto topology = ondrix_target::topology::Topology::d440();
  sim::Simulation simulation;
  sim::DeliveryReport delivery;
  for (auto _ : state) {
    auto result = sim::simulate_phase(topology, prepared.placed.phase.programs,
                                      prepared.placed.phase.tile_event_cycles);
    if (!result) {
      state.SkipWithError("simulate_phase refused the phase");
      return;
    }
    simulation = *std::move(result);
    benchmark::DoNotOptimize(simulation.written_words);
    if (timed == Timed::SimulationAndCheck) {
      delivery = sim::verify_delivery(simulation, prepared.placed.transfers);
      benchmark::DoNotOptimize(delivery.mismatches.size());
    }
  }
  if (timed == Timed::Simulation)
    delivery = sim::verify_delivery(simulation, prepared.placed.transfers);
  report(state, prepared, simulation, delivery);
}

void verify(benchmark::State& state, const std::vector<Transfer>& transfers) {
  const Prepared prepared = prepare(transfers);
  // One simulation serves every iteration: verify_delivery takes it as const input, so only the
  // check itself is timed.
  const auto simulation =
      sim::simulate_phase(ondrix_target::topology::Topology::d440(), prepared.placed.phase.programs,
                          prepared.placed.phase.tile_event_cycles);
  if (!simulation) {
    state.SkipWithError("simulate_phase refused the phase");
    return;
  }
  // Declared outside the loop so that report can use the result of the last iteration.
  sim::DeliveryReport delivery;
  for (auto _ : state) {
    delivery = sim::verify_delivery(*simulation, prepared.placed.transfers);
    benchmark::DoNotOptimize(delivery.mismatches.size());
  }
  report(state, prepared, *simulation, delivery);
}

// What the delivery check is given for a shared-buffer phase.
enum class Recorded : std::uint8_t {
  AsPlaced,   // every receive delivers, and each tile is settled by its runs
  OneWordOn,  // every buffer recorded one word on: every tile is checked word by word
};

void simulate_and_verify_shared(benchmark::State& state, Recorded recorded) {
  Prepared prepared =
      prepare(ondrix_bench::random_sparse(ondrix_exchange::Topology::d440(),
                                          static_cast<std::uint32_t>(state.range(0)),
                                          ondrix_bench::WORKLOAD_SEED),
              ondrix_bench::ReceiveBuffers::Shared);
  if (recorded == Recorded::OneWordOn) {
    for (sim::IntendedTransfer& transfer : prepared.placed.transfers) {
      for (std::uint32_t& address : transfer.receive_byte_addresses)
        address += 4;
    }
  }
  simulate(state, prepared, Timed::SimulationAndCheck);
}

// Registration passes this value instead of a transfer list, so a list is built only when its
// benchmark actually runs.
enum class Workload : std::uint8_t { RingShift, Halo, GroupAllGather, Broadcast, RandomSparse };

// The workload's transfers; the benchmark argument is the broadcast's sources or the rounds.
std::vector<Transfer> transfers_of(Workload workload, const benchmark::State& state) {
  const auto topology = ondrix_exchange::Topology::d440();
  switch (workload) {
    case Workload::RingShift:
      return ondrix_bench::ring_shift(topology);
    case Workload::Halo:
      return ondrix_bench::halo(topology);
    case Workload::GroupAllGather:
      return ondrix_bench::group_all_gather(topology);
    // Only this case and RandomSparse read range(0); the other workloads are registered without an
    // argument and must not ask for one.
    case Workload::Broadcast:
      return ondrix_bench::broadcast(topology, static_cast<std::uint16_t>(state.range(0)))
          .transfers;
    case Workload::RandomSparse:
      return ondrix_bench::random_sparse(topology, static_cast<std::uint32_t>(state.range(0)),
                                         ondrix_bench::WORKLOAD_SEED);
  }
  // Reached only for a value outside the enumerators.
  return {};
}

void simulate_workload(benchmark::State& state, Workload workload) {
  simulate(state, prepare(transfers_of(workload, state)), Timed::Simulation);
}
void verify_workload(benchmark::State& state, Workload workload) {
  verify(state, transfers_of(workload, state));
}

// Registers both steps of every workload.
const bool REGISTERED = [] {
  using Step = void (*)(benchmark::State&, Workload);
  for (const auto& [step_name, step] :
       {std::pair<const char*, Step>{"simulate", simulate_workload}, {"verify", verify_workload}}) {
    const std::string prefix = std::string("simulation/") + step_name + "/";
    const auto add = [&](const char* name, Workload workload) {
      return benchmark::RegisterBenchmark((prefix + name).c_str(), step, workload)
          ->Unit(benchmark::kMillisecond);
    };
    add("ring_shift", Workload::RingShift);
    add("halo", Workload::Halo);
    add("group_all_gather", Workload::GroupAllGather);
    add("broadcast", Workload::Broadcast)->ArgName("sources")->Arg(8);
    add("random_sparse", Workload::RandomSparse)->ArgName("k")->Arg(1)->Arg(4)->Arg(16)->Arg(64);
  }
  benchmark::RegisterBenchmark("simulation/shared_buffer/random_sparse", simulate_and_verify_shared,
                               Recorded::AsPlaced)
      ->Unit(benchmark::kMillisecond)
      ->ArgName("k")
      ->Arg(4)
      ->Arg(16)
      ->Arg(64);
  benchmark::RegisterBenchmark("simulation/shared_buffer_one_word_on/random_sparse",
                               simulate_and_verify_shared, Recorded::OneWordOn)
      ->Unit(benchmark::kMillisecond)
      ->ArgName("k")
      ->Arg(4)
      ->Arg(16);
  return true;
}();

}  // namespace
