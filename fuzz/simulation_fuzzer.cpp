// Fuzz target: the fabric simulator and the delivery check on arbitrary programs.
//
// Input: up to four programs, each as a tile (2 bytes, taken modulo 1472), a word count (1 byte,
// at most 64) and that many little-endian words; then the event cycles of the first program's
// tile (4 bytes). The first program's tile is the source of one intended transfer to the second
// program's tile, of the word count of the second program, from 0x20000 to 0x60000.
//
// Invariants:
//   - simulate_phase never fails on lists of the right length, and two runs give equal results;
//   - runs are non-empty, in cycle order, and every write lies inside the tile memory;
//   - the counters are the sums of the runs (a 64-bit word counts once per writing tile);
//   - faults are in (cycle, tile) order and name tiles of the topology;
//   - the word-by-word views expand the runs exactly, and the final image holds one word per
//     written address, the last one written there;
//   - the delivery check never delivers more words than it checks, and reports a mismatch for
//     every word it does not deliver.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "ondrix/simulation/delivery.hpp"
#include "ondrix/simulation/fabric.hpp"
#include "ondrix/target/topology.hpp"

namespace {

using namespace ondrix_exchange::simulation;
using ondrix_fuzz::FuzzInput;

constexpr std::size_t MAX_PROGRAMS = 4;
constexpr std::uint32_t MAX_PROGRAM_WORDS = 64;

void check_activity(const Simulation& simulation) {
  std::uint64_t captured = 0;
  for (std::size_t tile = 0; tile < simulation.tiles.size(); ++tile) {
    const TileActivity& activity = simulation.tiles[tile];
    std::uint64_t capture_words = 0;
    for (std::size_t i = 0; i < activity.capture_runs.size(); ++i) {
      const CaptureRun& run = activity.capture_runs[i];
      FUZZ_CHECK(run.words > 0) << "tile " << tile << ' ' << run;
      FUZZ_CHECK(run.word_bytes == 4 || run.word_bytes == 8) << run;
      FUZZ_CHECK(i == 0 || activity.capture_runs[i - 1].cycle <= run.cycle) << "tile " << tile;
      capture_words += run.words;
    }
    captured += capture_words;
    FUZZ_CHECK(activity.captures().size() == capture_words) << "tile " << tile;

    std::uint64_t write_parts = 0;
    for (std::size_t i = 0; i < activity.write_runs.size(); ++i) {
      const WriteRun& run = activity.write_runs[i];
      FUZZ_CHECK(run.words > 0) << "tile " << tile << ' ' << run;
      FUZZ_CHECK(std::uint64_t{run.byte_address} + std::uint64_t{run.words} * run.word_bytes <=
                 TILE_MEMORY_BYTES)
          << "tile " << tile << ' ' << run;
      FUZZ_CHECK(i == 0 || activity.write_runs[i - 1].cycle <= run.cycle) << "tile " << tile;
      write_parts += std::uint64_t{run.words} * (run.word_bytes / 4);
    }
    const std::vector<MemoryWrite> writes = activity.writes();
    FUZZ_CHECK(writes.size() == write_parts) << "tile " << tile;
    std::set<std::uint32_t> addresses;
    for (const MemoryWrite& write : writes)
      addresses.insert(write.byte_address);
    const std::vector<ImageWord> image = activity.final_image();
    FUZZ_CHECK(image.size() == addresses.size()) << "tile " << tile;
    for (const ImageWord& word : image) {
      // The last write at the address, in cycle order (writes() is in cycle order per run).
      std::optional<MemoryWrite> last;
      for (const MemoryWrite& write : writes) {
        if (write.byte_address == word.byte_address && (!last || last->cycle <= write.cycle))
          last = write;
      }
      FUZZ_CHECK(last && last->cycle == word.cycle) << "tile " << tile << ' ' << word;
    }
  }
  FUZZ_CHECK(captured == simulation.captured_words) << simulation;
  std::uint64_t written = 0;
  for (const TileActivity& activity : simulation.tiles) {
    for (const WriteRun& run : activity.write_runs)
      written += run.words;
  }
  FUZZ_CHECK(written == simulation.written_words) << simulation;
  for (std::size_t i = 0; i < simulation.faults.size(); ++i) {
    const Fault& fault = simulation.faults[i];
    FUZZ_CHECK(fault.tile < simulation.tiles.size()) << fault;
    FUZZ_CHECK(i == 0 || std::pair(simulation.faults[i - 1].cycle, simulation.faults[i - 1].tile) <=
                             std::pair(fault.cycle, fault.tile))
        << simulation;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto topology = ondrix_target::topology::Topology::d440();
  FuzzInput input(data, size);
  std::vector<std::optional<std::vector<std::uint32_t>>> programs(topology.tile_count());
  std::vector<std::uint16_t> tiles;
  std::vector<std::uint32_t> lengths;
  for (std::size_t p = 0; p < MAX_PROGRAMS && !input.empty(); ++p) {
    const auto tile = static_cast<std::uint16_t>(input.u16() % topology.tile_count());
    const std::uint32_t length = input.below(MAX_PROGRAM_WORDS + 1);
    std::vector<std::uint32_t> words;
    for (std::uint32_t w = 0; w < length; ++w)
      words.push_back(input.u32());
    programs[tile] = std::move(words);
    tiles.push_back(tile);
    lengths.push_back(length);
  }
  std::vector<std::uint32_t> event_cycles;
  if (!tiles.empty()) {
    event_cycles.assign(topology.tile_count(), 0);
    event_cycles[tiles[0]] = input.u32();
  }

  const auto simulation = simulate_phase(topology, programs, event_cycles);
  FUZZ_CHECK(simulation.has_value()) << ondrix_fuzz::outcome(simulation);
  check_activity(*simulation);
  const auto again = simulate_phase(topology, programs, event_cycles);
  FUZZ_CHECK(again.has_value() && *again == *simulation) << "a second run differs";

  if (tiles.size() >= 2 && tiles[0] != tiles[1]) {
    const std::vector<IntendedTransfer> transfers = {
        {tiles[0], {tiles[1]}, lengths[1], 0x20000, {0x60000}, false}};
    const DeliveryReport report = verify_delivery(*simulation, transfers);
    FUZZ_CHECK(report.transfers.size() == 1);
    FUZZ_CHECK(report.words_checked() == lengths[1]);
    FUZZ_CHECK(report.words_delivered() <= report.words_checked()) << report;
    FUZZ_CHECK(report.words_delivered() == report.words_checked() || !report.delivered()) << report;
  }
  return 0;
}
