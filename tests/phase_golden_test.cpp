// Golden digests of the benchmark phase workloads: every offset, timing, error and program word
// the builders return for each workload, reduced to one FNV-1a digest (phase_workloads.hpp)
// and compared with tests/golden/phase_workload_digests.txt, which was recorded with the
// reference builder.
//
// The suite runs the workloads that take milliseconds, with both builders. The three largest
// random phases (k = 16, 64 and 256) take seconds to half a minute with the reference builder;
// they run, with both builders, when ONDRIX_LONG_GOLDEN is set to anything (the benchmark
// compares the two builders' digests of every workload on each run as well). At k = 256, 149
// transfers fail to patch: their receive buffers would leave the tile's memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ondrix/exchange/topology.hpp"
#include "ondrix_testing/phase_workloads.hpp"

namespace ondrix_exchange {
namespace {

using ondrix_bench::Builder;

struct Workload {
  std::string name;
  std::function<std::vector<ondrix_bench::Transfer>(const Topology&)> transfers;
  bool long_only = false;
};

std::vector<Workload> workloads() {
  const auto sparse = [](std::uint32_t rounds) {
    return [rounds](const Topology& topology) {
      return ondrix_bench::random_sparse(topology, rounds, ondrix_bench::WORKLOAD_SEED);
    };
  };
  return {
      {"ring_shift", ondrix_bench::ring_shift},
      {"halo", ondrix_bench::halo},
      {"group_all_gather", ondrix_bench::group_all_gather},
      {"broadcast/sources:8",
       [](const Topology& topology) { return ondrix_bench::broadcast(topology, 8).transfers; }},
      {"random_sparse/k:1", sparse(1)},
      {"random_sparse/k:4", sparse(4)},
      {"random_sparse/k:16", sparse(16), /*long_only=*/true},
      {"random_sparse/k:64", sparse(64), /*long_only=*/true},
      {"random_sparse/k:256", sparse(256), /*long_only=*/true},
  };
}

std::map<std::string, std::uint64_t> golden_digests() {
  std::ifstream file(ONDRIX_GOLDEN_DIR "/phase_workload_digests.txt");
  std::map<std::string, std::uint64_t> digests;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream fields(line);
    std::string name;
    std::string digest;
    fields >> name >> digest;
    digests[name] = std::stoull(digest, nullptr, 16);
  }
  return digests;
}

TEST(PhaseGolden, EveryWorkloadBuildsTheRecordedPhaseWithBothBuilders) {
  const auto golden = golden_digests();
  ASSERT_EQ(golden.size(), workloads().size()) << "tests/golden/phase_workload_digests.txt";
  const bool long_run = std::getenv("ONDRIX_LONG_GOLDEN") != nullptr;
  const Topology topology = Topology::d440();
  for (const Workload& workload : workloads()) {
    if (workload.long_only && !long_run)
      continue;
    SCOPED_TRACE(workload.name);
    const auto transfers = workload.transfers(topology);
    for (const Builder builder : {Builder::Library, Builder::Reference}) {
      const auto result = ondrix_bench::run_phase(topology, transfers, builder);
      EXPECT_TRUE(result.finished) << result.finish_error;
      if (workload.name != "random_sparse/k:256") {
        EXPECT_EQ(result.transfers_placed, transfers.size()) << result.first_error;
      }
      EXPECT_EQ(result.digest, golden.at(workload.name))
          << (builder == Builder::Library ? "library" : "reference")
          << " builder: " << workload.name << " 0x" << std::hex << result.digest;
    }
  }
}

}  // namespace
}  // namespace ondrix_exchange
