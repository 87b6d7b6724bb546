// schedule_workload: the scheduler's C++ call on a phase file, timed, beside the same call made
// from Python (schedule_overhead.py); and the benchmark suite's random_sparse workload written
// as a phase file, so that both sides schedule exactly the same requests.
//
//   schedule_workload --write-random-sparse 64 sparse.json   the workload of
//   schedule/random_sparse/k:64 schedule_workload sparse.json --repeat 5                 one line
//   per call: milliseconds
//
// The phase file is read and turned into requests as the Python call does (the phase tool's
// reader and transfer_requests); only schedule_phase itself is timed.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <ondrix/scheduling/schedule.hpp>

#include "ondrix_testing/phase_workloads.hpp"
#include "phase_build.hpp"
#include "phase_file.hpp"
#include "phase_output.hpp"

namespace {

namespace ox = ondrix_exchange;
namespace sx = ondrix_exchange::scheduling;
namespace op = ondrix_phase;

// The workload with the benchmark's addresses: send address 0x20000; on every receiving tile
// contiguous buffers from 0x50000 in list order.
op::PhaseDescription random_sparse_phase(std::uint32_t rounds) {
  const ox::Topology topology = ox::Topology::d440();
  return op::PhaseDescription{
      .card = std::string(op::D440_CARD),
      .description = "random_sparse/k:" + std::to_string(rounds) + " of the benchmark suite",
      .transfers = ondrix_bench::requests_of(
          topology, ondrix_bench::random_sparse(topology, rounds, ondrix_bench::WORKLOAD_SEED))};
}

int usage() {
  std::cerr << "usage: schedule_workload --write-random-sparse ROUNDS FILE\n"
               "       schedule_workload FILE [--repeat N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--write-random-sparse") {
    const auto rounds = static_cast<std::uint32_t>(std::strtoul(args[1].data(), nullptr, 10));
    const std::string text = op::phase_file_text(random_sparse_phase(rounds));
    if (auto written = op::write_output_file(std::string(args[2]), text, op::Replace::Allowed);
        !written) {
      std::cerr << written.error() << '\n';
      return 1;
    }
    return 0;
  }
  if (args.size() != 1 && !(args.size() == 3 && args[1] == "--repeat"))
    return usage();
  const int repeat = args.size() == 3 ? std::atoi(args[2].data()) : 1;
  const auto description = op::read_phase_file(std::string(args[0]));
  if (!description) {
    std::cerr << description.error().message << '\n';
    return 2;
  }
  const ox::Topology topology = ox::Topology::d440();
  const auto requests = op::transfer_requests(topology, *description);
  for (int i = 0; i < repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto scheduled = sx::schedule_phase(topology, requests);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!scheduled) {
      std::cerr << "schedule failed: " << scheduled.error() << '\n';
      return 1;
    }
    std::cout << took.count() << " ms, " << scheduled->phase.event_cycles << " cycles\n";
  }
  return 0;
}
