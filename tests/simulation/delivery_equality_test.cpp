// The delivery check gives the reference check's report (every count and every mismatch, in
// order) on random hand-made simulations full of shared, overlapping, shifted, restarted and
// stray writes, on random placed phases with shared and wrongly recorded buffers, and on the
// benchmark workloads with every receive of a tile in one buffer.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/simulation/delivery.hpp"
#include "ondrix/simulation/fabric.hpp"
#include "ondrix_testing/phase_workloads.hpp"
#include "ondrix_testing/reference_delivery.hpp"
#include "ondrix_testing/workload_phase.hpp"
#include "phase_fixture.hpp"

namespace ondrix_exchange::simulation {
namespace {

constexpr std::uint16_t TILES = 6;

struct HandMade {
  Simulation simulation;
  std::vector<IntendedTransfer> transfers;
  bool clean = false;  // every receive written as meant, nothing else
};

template <class T, std::size_t N>
T pick(check_harness::Rng& rng, const std::array<T, N>& values) {
  return values[rng.uniform<std::size_t>(0, N)];
}

// A few transfers among TILES tiles (a source or receiver past them now and then, and now and
// then an address list of the wrong length), buffers and send ranges drawn from a few close
// addresses, and for every receive what the memory saw: the run as meant (most often), shifted
// by a word, cut short, restarted at the first source word halfway, or nothing; then some stray
// runs. Cycles are drawn from a short range, so writes to one address interleave and collide.
// A third of the cases are clean: valid tiles and address lists, every receive as meant.
HandMade hand_made(std::uint64_t seed) {
  static constexpr std::array<std::uint32_t, 4> BUFFERS = {0x5000, 0x5008, 0x5010, 0x5024};
  static constexpr std::array<std::uint32_t, 4> SENDS = {0x100, 0x108, 0x120, 0x200};
  check_harness::Rng rng(seed);
  const bool clean = rng.uniform(0, 3) == 0;
  HandMade made;
  made.clean = clean;
  made.simulation.tiles.resize(TILES);
  const auto add_run = [&](std::uint16_t tile, WriteRun run) {
    if (tile < TILES && run.words > 0)
      made.simulation.tiles[tile].write_runs.push_back(run);
  };
  const int transfer_count = rng.uniform_inclusive(1, 8);
  for (int t = 0; t < transfer_count; ++t) {
    IntendedTransfer transfer;
    transfer.source = !clean && rng.uniform(0, 10) == 0 ? std::uint16_t{TILES + 1}
                                                        : rng.uniform<std::uint16_t>(0, TILES);
    const auto receiver_count = rng.uniform_inclusive<std::size_t>(1, 3);
    while (transfer.receivers.size() < receiver_count) {
      // TILES: no such tile
      const auto tile = rng.uniform_inclusive<std::uint16_t>(0, clean ? TILES - 1 : TILES);
      if (std::ranges::find(transfer.receivers, tile) == transfer.receivers.end())
        transfer.receivers.push_back(tile);
    }
    transfer.words = rng.uniform_inclusive<std::uint32_t>(0, 10);
    transfer.paired = rng.uniform(0, 4) == 0;
    transfer.send_byte_address = pick(rng, SENDS);
    const int addresses = rng.uniform(0, 10);
    const std::size_t address_count = addresses < 4              ? 1
                                      : !clean && addresses == 9 ? receiver_count + 1
                                                                 : receiver_count;
    for (std::size_t i = 0; i < address_count; ++i)
      transfer.receive_byte_addresses.push_back(pick(rng, BUFFERS));

    const std::uint32_t word_bytes = transfer.paired ? 8 : 4;
    for (std::size_t r = 0; r < transfer.receivers.size(); ++r) {
      const std::uint32_t buffer =
          transfer.receive_byte_addresses[address_count == 1 ? 0 : r % address_count];
      const WriteRun meant{
          rng.uniform<std::uint32_t>(0, 40), transfer.words, buffer, transfer.source,
          transfer.send_byte_address,        word_bytes};
      const std::uint16_t tile = transfer.receivers[r];
      switch (clean ? 0 : rng.uniform(0, 9)) {
        case 0:
        case 1:
        case 2:
        case 3:
          add_run(tile, meant);
          break;
        case 4: {
          WriteRun shifted = meant;
          shifted.byte_address = rng.boolean() ? buffer + 4 : buffer - 4;
          add_run(tile, shifted);
          break;
        }
        case 5: {
          WriteRun cut = meant;
          cut.words = meant.words / 2;
          add_run(tile, cut);
          break;
        }
        case 6: {
          // Two touching runs; the second starts again at the first source word.
          WriteRun first = meant;
          first.words = meant.words / 2;
          WriteRun second = meant;
          second.cycle = meant.cycle + first.words;
          second.words = meant.words - first.words;
          second.byte_address = buffer + first.words * word_bytes;
          add_run(tile, first);
          add_run(tile, second);
          break;
        }
        case 7: {
          WriteRun other_source = meant;
          other_source.source_byte_address = pick(rng, SENDS);
          add_run(tile, other_source);
          break;
        }
        default:
          break;  // nothing arrived
      }
    }
    made.transfers.push_back(std::move(transfer));
  }
  const int strays = clean ? 0 : rng.uniform(0, 3);
  for (int i = 0; i < strays; ++i) {
    add_run(rng.uniform<std::uint16_t>(0, TILES),
            {rng.uniform<std::uint32_t>(0, 40), rng.uniform_inclusive<std::uint32_t>(1, 4),
             pick(rng, BUFFERS) + 4 * rng.uniform<std::uint32_t>(0, 4),
             rng.uniform<std::uint16_t>(0, TILES), pick(rng, SENDS), rng.boolean() ? 4u : 8u});
  }
  for (TileActivity& tile : made.simulation.tiles)
    std::ranges::stable_sort(tile.write_runs, {}, &WriteRun::cycle);
  return made;
}

TEST(DeliveryEquality, HandMadeSimulationsGiveTheReferenceReport) {
  std::map<MismatchKind, std::uint64_t> kinds;
  std::uint64_t delivered_cases = 0;
  std::uint64_t shared_addresses = 0;  // receive addresses meant by two or more receives
  constexpr std::uint64_t CASES = 20000;
  for (std::uint64_t seed = 1; seed <= CASES; ++seed) {
    const HandMade made = hand_made(seed);
    const DeliveryReport report = verify_delivery(made.simulation, made.transfers);
    const DeliveryReport expected = reference::verify_delivery(made.simulation, made.transfers);
    ASSERT_EQ(report, expected) << "seed " << seed << '\n'
                                << testing::PrintToString(made.transfers) << '\n'
                                << made.simulation;
    // However the receives of a clean case overlap and interleave, every word is delivered.
    if (made.clean) {
      ASSERT_TRUE(report.delivered()) << "seed " << seed << '\n' << report;
      ASSERT_EQ(report.words_delivered(), report.words_checked()) << "seed " << seed;
    }
    for (const DeliveryMismatch& mismatch : report.mismatches)
      ++kinds[mismatch.kind];
    delivered_cases += report.delivered();
    std::map<std::pair<std::uint16_t, std::uint32_t>, int> receives;
    for (const IntendedTransfer& transfer : made.transfers) {
      for (const std::uint16_t receiver : transfer.receivers)
        shared_addresses += ++receives[{receiver, transfer.receive_byte_addresses.front()}] == 2;
    }
  }
  // The cases reach every verdict, and many addresses are meant by several receives.
  for (const MismatchKind kind : {MismatchKind::Missing, MismatchKind::Wrong, MismatchKind::Stray,
                                  MismatchKind::Overwritten}) {
    EXPECT_GT(kinds[kind], CASES / 20) << kind;
  }
  EXPECT_GT(delivered_cases, CASES / 10);
  EXPECT_GT(shared_addresses, CASES / 4);
}

// Simulates a placed phase and compares both checks on the transfers as placed and as recorded
// wrongly: a buffer one word on, a send range two words on, a receiver named as the source, a
// transfer left out, and one that was never placed.
void expect_reference_verdicts(const fixture::PlacedPhase& placed, std::uint64_t seed) {
  const auto simulation = fixture::simulate(placed);
  ASSERT_TRUE(simulation.has_value()) << simulation.error();
  ASSERT_FALSE(placed.transfers.empty());
  check_harness::Rng rng(seed);
  const auto any = [&] { return rng.uniform<std::size_t>(0, placed.transfers.size()); };
  std::vector<std::vector<IntendedTransfer>> variants(6, placed.transfers);
  for (std::uint32_t& address : variants[1][any()].receive_byte_addresses)
    address += 4;
  variants[2][any()].send_byte_address += 8;
  IntendedTransfer& swapped = variants[3][any()];
  swapped.source = swapped.receivers.front();
  variants[4].erase(variants[4].begin() + static_cast<std::ptrdiff_t>(any()));
  IntendedTransfer never_placed = placed.transfers[any()];
  never_placed.send_byte_address += 0x400;
  variants[5].push_back(never_placed);
  for (std::size_t v = 0; v < variants.size(); ++v) {
    SCOPED_TRACE(testing::Message() << "variant " << v);
    const DeliveryReport report = verify_delivery(*simulation, variants[v]);
    EXPECT_EQ(report, reference::verify_delivery(*simulation, variants[v]));
    // As placed, every word arrives; recorded wrongly, something is reported.
    EXPECT_EQ(report.delivered(), v == 0) << report;
  }
}

TEST(DeliveryEquality, RandomPhasesWithSharedAndMisrecordedBuffersGiveTheReferenceReport) {
  for (const auto buffers : {fixture::Buffers::AsDrawn, fixture::Buffers::Overlapping}) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(testing::Message()
                   << "seed " << seed
                   << (buffers == fixture::Buffers::AsDrawn ? ", buffers as drawn"
                                                            : ", overlapping buffers"));
      const auto placed = fixture::random_phase(0x6571756100000000ull + seed, 120, buffers);
      ASSERT_TRUE(placed.has_value()) << placed.error();
      expect_reference_verdicts(*placed, seed);
      if (HasFailure())
        return;
    }
  }
}

TEST(DeliveryEquality, WorkloadsIntoOneBufferPerTileGiveTheReferenceReport) {
  const Topology topology = Topology::d440();
  for (const std::uint32_t rounds : {1u, 4u}) {
    SCOPED_TRACE(testing::Message() << "random_sparse/k:" << rounds);
    const ondrix_bench::PlacedWorkload placed = ondrix_bench::place_workload(
        topology, ondrix_bench::random_sparse(topology, rounds, ondrix_bench::WORKLOAD_SEED),
        ondrix_bench::ReceiveBuffers::Shared);
    ASSERT_EQ(placed.transfers_failed, 0u) << placed.first_error;
    const auto simulation = fixture::simulate({placed.phase, placed.transfers});
    ASSERT_TRUE(simulation.has_value());
    const DeliveryReport report = verify_delivery(*simulation, placed.transfers);
    EXPECT_TRUE(report.delivered()) << report;
    EXPECT_EQ(report.words_delivered(), report.words_checked());
    EXPECT_EQ(report, reference::verify_delivery(*simulation, placed.transfers));
  }
}

}  // namespace
}  // namespace ondrix_exchange::simulation
