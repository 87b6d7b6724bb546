// Chip-scale phase benchmarks: whole exchange phases of common patterns on the d440 card.
//
// Each benchmark builds its transfer list outside the timed region, then places the whole list
// into one phase and finishes it, once (the phase is the unit of work a caller pays for). The
// counters carry what the phase produced, so a regression in either speed or phase length shows.
//
// Every workload is also built with the reference builder (ondrix_testing) in the same run:
// `ref_*` counters hold its figures, `speedup` the ratio of the two phase times and
// `same_digest` whether both builders returned exactly the same results (1) or not (0).
// `builder/random_sparse` runs the library's builder alone, for profiles.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <ondrix/exchange/topology.hpp>

#include "ondrix_testing/phase_workloads.hpp"

// The benchmark binary counts its heap allocations (ondrix_bench::heap_allocations), so that a
// phase reports how many its searches and appends made. The standard operator delete frees
// what malloc returned, so only operator new is replaced.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ondrix_bench::count_heap_allocation();
  if (void* memory = std::malloc(size == 0 ? 1 : size))
    return memory;
  throw std::bad_alloc();
}

namespace {

using ondrix_bench::PhaseResult;
using ondrix_bench::Transfer;

void report(benchmark::State& state, const PhaseResult& result, std::string label) {
  const double placed = static_cast<double>(result.transfers_placed);
  const double total_seconds =
      result.plan_seconds + result.search_seconds + result.append_seconds + result.finish_seconds;
  state.counters["placed"] = placed;
  state.counters["failed"] = static_cast<double>(result.transfers_failed);
  state.counters["transfers_per_s"] = total_seconds > 0 ? placed / total_seconds : 0;
  state.counters["plan_ms"] = result.plan_seconds * 1e3;
  state.counters["search_ms"] = result.search_seconds * 1e3;
  state.counters["append_ms"] = result.append_seconds * 1e3;
  state.counters["finish_ms"] = result.finish_seconds * 1e3;
  state.counters["us_per_transfer"] = placed > 0 ? total_seconds * 1e6 / placed : 0;
  // Heap allocations per placed transfer in its search and its append.
  state.counters["allocs_per_transfer"] =
      placed > 0
          ? static_cast<double>(result.search_allocations + result.append_allocations) / placed
          : 0;
  state.counters["peak_rss_MiB"] = ondrix_bench::peak_resident_bytes() / (1024.0 * 1024.0);
  state.counters["event_cycles"] = static_cast<double>(result.event_cycles);
  state.counters["lower_bound"] = static_cast<double>(result.lower_bound_cycles);
  state.counters["ratio"] = result.lower_bound_cycles > 0
                                ? static_cast<double>(result.event_cycles) /
                                      static_cast<double>(result.lower_bound_cycles)
                                : 0;
  state.counters["busy_tiles"] = static_cast<double>(result.busy_tiles);
  state.counters["program_words"] = static_cast<double>(result.program_words);
  state.SetItemsProcessed(static_cast<std::int64_t>(result.transfers_placed));

  if (!result.first_error.empty())
    label += (label.empty() ? "" : "; ") + std::string("first failure: ") + result.first_error;
  if (!result.finished)
    label += (label.empty() ? "" : "; ") + std::string("finish failed: ") + result.finish_error;
  state.SetLabel(label);
}

double phase_seconds(const PhaseResult& result) {
  return result.plan_seconds + result.search_seconds + result.append_seconds +
         result.finish_seconds;
}

void run(benchmark::State& state, const std::vector<Transfer>& transfers, std::string label) {
  const auto topology = ondrix_exchange::Topology::d440();
  PhaseResult result;
  PhaseResult reference_result;
  double peak_rss = 0;
  for (auto _ : state) {
    // The library's builder first, so that the peak resident size is its own.
    result = ondrix_bench::run_phase(topology, transfers, ondrix_bench::Builder::Library);
    peak_rss = ondrix_bench::peak_resident_bytes();
    benchmark::DoNotOptimize(result.event_cycles);
    reference_result =
        ondrix_bench::run_phase(topology, transfers, ondrix_bench::Builder::Reference);
    benchmark::DoNotOptimize(reference_result.event_cycles);
  }
  {
    const double seconds = phase_seconds(result);
    const double reference_seconds = phase_seconds(reference_result);
    const double placed = static_cast<double>(reference_result.transfers_placed);
    state.counters["ref_search_ms"] = reference_result.search_seconds * 1e3;
    state.counters["ref_append_ms"] = reference_result.append_seconds * 1e3;
    state.counters["ref_finish_ms"] = reference_result.finish_seconds * 1e3;
    state.counters["ref_phase_ms"] = reference_seconds * 1e3;
    state.counters["ref_us_per_transfer"] = placed > 0 ? reference_seconds * 1e6 / placed : 0;
    state.counters["speedup"] = seconds > 0 ? reference_seconds / seconds : 0;
    const bool same = result.digest == reference_result.digest;
    state.counters["same_digest"] = same ? 1 : 0;
    if (!same)
      label += (label.empty() ? "" : "; ") + std::string("THE BUILDERS' RESULTS DIFFER");
  }
  report(state, result, std::move(label));
  state.counters["phase_ms"] = phase_seconds(result) * 1e3;
  // The whole phase's time per word of the programs it emitted, to set against the emission
  // micro benchmark's time per word.
  state.counters["ns_per_word"] =
      result.program_words > 0
          ? phase_seconds(result) * 1e9 / static_cast<double>(result.program_words)
          : 0;
  state.counters["peak_rss_MiB"] = peak_rss / (1024.0 * 1024.0);
}

void phase_ring_shift(benchmark::State& state) {
  run(state, ondrix_bench::ring_shift(ondrix_exchange::Topology::d440()), "");
}

void phase_halo(benchmark::State& state) {
  run(state, ondrix_bench::halo(ondrix_exchange::Topology::d440()), "");
}

void phase_group_all_gather(benchmark::State& state) {
  run(state, ondrix_bench::group_all_gather(ondrix_exchange::Topology::d440()), "");
}

void phase_broadcast(benchmark::State& state) {
  const auto sources = static_cast<std::uint16_t>(state.range(0));
  auto workload = ondrix_bench::broadcast(ondrix_exchange::Topology::d440(), sources);
  state.counters["receiver_groups"] = static_cast<double>(workload.receiver_groups);
  std::string label = workload.receiver_groups == 1
                          ? std::string("one multicast to all 1471 per source")
                          : "receivers split into " + std::to_string(workload.receiver_groups) +
                                " groups per source after " + workload.planning_error;
  run(state, workload.transfers, std::move(label));
}

void phase_random_sparse(benchmark::State& state) {
  const auto rounds = static_cast<std::uint32_t>(state.range(0));
  run(state,
      ondrix_bench::random_sparse(ondrix_exchange::Topology::d440(), rounds,
                                  ondrix_bench::WORKLOAD_SEED),
      "");
}

// The library's builder alone on random_sparse, without the reference builder's run beside it:
// for profiles of the builder (a profile of phase/ would hold both builders' shared steps).
void builder_random_sparse(benchmark::State& state) {
  const auto topology = ondrix_exchange::Topology::d440();
  const auto transfers = ondrix_bench::random_sparse(
      topology, static_cast<std::uint32_t>(state.range(0)), ondrix_bench::WORKLOAD_SEED);
  PhaseResult result;
  for (auto _ : state) {
    result = ondrix_bench::run_phase(topology, transfers, ondrix_bench::Builder::Library);
    benchmark::DoNotOptimize(result.event_cycles);
  }
  report(state, result, "");
}

}  // namespace

BENCHMARK(phase_ring_shift)->Name("phase/ring_shift")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(phase_halo)->Name("phase/halo")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(phase_group_all_gather)
    ->Name("phase/group_all_gather")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(phase_broadcast)
    ->Name("phase/broadcast")
    ->ArgName("sources")
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(phase_random_sparse)
    ->Name("phase/random_sparse")
    ->ArgName("k")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(builder_random_sparse)
    ->Name("builder/random_sparse")
    ->ArgName("k")
    ->Arg(1)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
