// The stages of `ondrix-phase build` on one phase file, beside the library's own build of the
// same transfers in the same placement, so that the tool's cost over the library shows:
//
//   build/release/tools/ondrix-phase/bench/ondrix_phase_bench card.json
//   build/release/tools/ondrix-phase/bench/ondrix_phase_bench card.json --benchmark_filter=library
//
// tool/read reads and checks the phase file; tool/build places it in file order with the tool's
// records of every send and receive; tool/read_and_build does both at once, placing while the
// file is read, as `ondrix-phase build` does; tool/write writes the output folder (into a
// temporary folder); library/build plans every transfer with plan_request, searches it from 0,
// appends it and finishes the phase, what any caller of the library does for the same placement.
// Each stage runs once; give one stage a process of its own (--benchmark_filter) to time it
// without the freed memory of the stages before it.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <ondrix/exchange/phase_builder.hpp>
#include <ondrix/exchange/topology.hpp>
#include <ondrix/scheduling/transfer_request.hpp>

#include "phase_build.hpp"
#include "phase_file.hpp"
#include "phase_output.hpp"

namespace {

namespace fs = std::filesystem;
namespace ox = ondrix_exchange;
namespace sx = ondrix_exchange::scheduling;
using namespace ondrix_phase;

std::string phase_path;

PhaseDescription read_or_stop(benchmark::State& state) {
  auto description = read_phase_file(phase_path);
  if (!description)
    state.SkipWithError(description.error().message.c_str());
  return description.value_or(PhaseDescription{});
}

void tool_read(benchmark::State& state) {
  std::size_t transfers = 0;
  for (auto _ : state) {
    auto description = read_phase_file(phase_path);
    if (!description) {
      state.SkipWithError(description.error().message.c_str());
      return;
    }
    transfers = description->transfers.size();
  }
  state.counters["transfers"] = static_cast<double>(transfers);
}

void tool_build(benchmark::State& state) {
  const PhaseDescription description = read_or_stop(state);
  const ox::Topology topology = ox::Topology::d440();
  for (auto _ : state) {
    auto built = build_phase(topology, description, Placement::FileOrder);
    if (!built) {
      state.SkipWithError(describe(built.error(), phase_path).c_str());
      return;
    }
    benchmark::DoNotOptimize(built->phase.event_cycles);
  }
}

void tool_read_and_build(benchmark::State& state) {
  const ox::Topology topology = ox::Topology::d440();
  for (auto _ : state) {
    auto both = read_and_build_in_file_order(phase_path, topology);
    if (!both) {
      state.SkipWithError("the phase file or a transfer was refused; ondrix-phase build names it");
      return;
    }
    benchmark::DoNotOptimize(both->built.phase.event_cycles);
  }
}

void tool_write(benchmark::State& state) {
  const PhaseDescription description = read_or_stop(state);
  const auto built = build_phase(ox::Topology::d440(), description, Placement::FileOrder);
  if (!built) {
    state.SkipWithError(describe(built.error(), phase_path).c_str());
    return;
  }
  const fs::path folder = fs::temp_directory_path() /
                          ("ondrix-phase-bench-" + std::to_string(static_cast<long>(getpid())));
  for (auto _ : state) {
    if (auto written = write_output_folder(folder, description, *built, Replace::Allowed);
        !written) {
      state.SkipWithError(written.error().c_str());
      break;
    }
  }
  std::error_code error;
  fs::remove_all(folder, error);
}

void library_build(benchmark::State& state) {
  const PhaseDescription description = read_or_stop(state);
  const ox::Topology topology = ox::Topology::d440();
  const auto requests = transfer_requests(topology, description);
  for (auto _ : state) {
    auto builder =
        ox::PhaseProgramBuilder::create(static_cast<std::uint16_t>(topology.tile_count()));
    for (const sx::TransferRequest& request : requests) {
      const auto plan = sx::plan_request(topology, request);
      const auto offset =
          plan ? builder.earliest_transfer_offset(request.source, request.reserved,
                                                  request.receivers, *plan, request.words, 0)
               : std::expected<std::uint32_t, ox::ExchangeError>(std::unexpected(plan.error()));
      const bool appended =
          offset && builder
                        .append_transfer_at(request.source, request.reserved, request.receivers,
                                            *plan, *offset, request.words)
                        .has_value();
      if (!appended) {
        state.SkipWithError("a transfer was refused; ondrix-phase build names it");
        return;
      }
    }
    auto phase = std::move(builder).finish();
    if (!phase) {
      state.SkipWithError("finish refused the phase");
      return;
    }
    benchmark::DoNotOptimize(phase->event_cycles);
  }
}

BENCHMARK(tool_read)->Name("tool/read")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(tool_build)->Name("tool/build")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(tool_read_and_build)
    ->Name("tool/read_and_build")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(tool_write)->Name("tool/write")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(library_build)->Name("library/build")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PHASE.json [--benchmark_...]\n", argv[0]);
    return 2;
  }
  phase_path = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
