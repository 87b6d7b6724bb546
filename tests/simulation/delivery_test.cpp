// The delivery check on hand-made simulations: each way a buffer word can go wrong is named, and
// a buffer that two transfers share in turn is not mistaken for one.

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "ondrix/simulation/delivery.hpp"
#include "ondrix/simulation/fabric.hpp"

namespace ondrix_exchange::simulation {
namespace {

// Tile 1 sends two words from 0x100 (transfer 0); tile 2 sends two from 0x200 (transfer 1); both
// to tile 3's buffer 0x5000 (transfer 1 reuses it after transfer 0).
const std::vector<IntendedTransfer> ONE = {{1, {3}, 2, 0x100, {0x5000}, false}};
const std::vector<IntendedTransfer> REUSED = {{1, {3}, 2, 0x100, {0x5000}, false},
                                              {2, {3}, 2, 0x200, {0x5000}, false}};
// Tile 1 sends sixteen words from 0x100 to tile 3's buffer 0x5000.
const std::vector<IntendedTransfer> SIXTEEN = {{1, {3}, 16, 0x100, {0x5000}, false}};
// Tile 1 sends its eight words from 0x100 twice, into touching buffers of tile 3.
const std::vector<IntendedTransfer> TWICE = {{1, {3}, 8, 0x100, {0x5000}, false},
                                             {1, {3}, 8, 0x100, {0x5020}, false}};

// `count` consecutive buffer words of `transfer` from `byte_address` on, written from cycle
// `cycle` on with the source words from `found` instead of those from `expected`.
std::vector<DeliveryMismatch> wrong_words(std::size_t transfer, std::uint32_t count,
                                          std::uint32_t cycle, std::uint32_t byte_address,
                                          WordSource expected, WordSource found) {
  std::vector<DeliveryMismatch> words;
  for (std::uint32_t i = 0; i < count; ++i) {
    words.push_back({MismatchKind::Wrong, transfer, 3, cycle + i, byte_address + 4 * i,
                     WordSource{expected.tile, expected.byte_address + 4 * i},
                     WordSource{found.tile, found.byte_address + 4 * i}});
  }
  return words;
}

Simulation with_writes(std::vector<WriteRun> runs) {
  Simulation simulation;
  // Index 3 is the last valid tile, so receiver 9 in the last test falls outside the simulated
  // card.
  simulation.tiles.resize(4);
  simulation.tiles[3].write_runs = std::move(runs);
  return simulation;
}

struct Case {
  std::string_view name;
  std::vector<WriteRun> writes;  // on tile 3, in cycle order
  // Points at ONE or REUSED, whose static storage outlives the table.
  const std::vector<IntendedTransfer>* transfers;
  // Compared by order as well as content, so rows must stand in the order the check returns them.
  std::vector<DeliveryMismatch> mismatches;
  // Counted in 32-bit words: one 8-byte word counts as two.
  std::uint64_t delivered;
};

TEST(Delivery, EachWayABufferWordGoesWrongIsNamed) {
  using K = MismatchKind;
  const std::vector<Case> cases = {
      {"delivered", {{10, 2, 0x5000, 1, 0x100, 4}}, &ONE, {}, 2},
      {"nothing arrived",
       {},
       &ONE,
       {{K::Missing, 0, 3, std::nullopt, 0x5000, WordSource{1, 0x100}, std::nullopt},
        {K::Missing, 0, 3, std::nullopt, 0x5004, WordSource{1, 0x104}, std::nullopt}},
       0},
      {"one word late: wrong, missing and nothing else",
       {{10, 1, 0x5000, 1, 0x104, 4}},
       &ONE,
       {{K::Wrong, 0, 3, 10, 0x5000, WordSource{1, 0x100}, WordSource{1, 0x104}},
        {K::Missing, 0, 3, std::nullopt, 0x5004, WordSource{1, 0x104}, std::nullopt}},
       0},
      {"a word read past the message and written past the buffer",
       {{10, 3, 0x5000, 1, 0x100, 4}},
       &ONE,
       {{K::Stray, std::nullopt, 3, 12, 0x5008, std::nullopt, WordSource{1, 0x108}}},
       2},
      {"one word on: the word past the buffer still names its transfer",
       {{10, 2, 0x5004, 1, 0x100, 4}},
       &ONE,
       {{K::Missing, 0, 3, std::nullopt, 0x5000, WordSource{1, 0x100}, std::nullopt},
        {K::Wrong, 0, 3, 10, 0x5004, WordSource{1, 0x104}, WordSource{1, 0x100}},
        {K::Stray, 0, 3, 11, 0x5008, std::nullopt, WordSource{1, 0x104}}},
       0},
      {"overwritten by a word no transfer meant there",
       {{10, 2, 0x5000, 1, 0x100, 4}, {20, 1, 0x5004, 7, 0x700, 4}},
       &ONE,
       {{K::Overwritten, 0, 3, 20, 0x5004, WordSource{1, 0x104}, WordSource{7, 0x700}}},
       1},
      {"a stray word replaced by the meant one",
       {{5, 1, 0x5000, 7, 0x700, 4}, {10, 2, 0x5000, 1, 0x100, 4}},
       &ONE,
       {{K::Stray, std::nullopt, 3, 5, 0x5000, std::nullopt, WordSource{7, 0x700}}},
       2},
      {"a buffer reused by a later transfer",
       {{10, 2, 0x5000, 1, 0x100, 4}, {30, 2, 0x5000, 2, 0x200, 4}},
       &REUSED,
       {},
       4},
      {"a 64-bit word is two words at one cycle", {{10, 1, 0x5000, 1, 0x100, 8}}, &ONE, {}, 2},
      {"two touching runs, the second restarting at the first source word",
       {{10, 8, 0x5000, 1, 0x100, 4}, {18, 8, 0x5020, 1, 0x100, 4}},
       &SIXTEEN,
       wrong_words(0, 8, 18, 0x5020, {1, 0x120}, {1, 0x100}),
       8},
      {"two touching runs from one source, the second from the next message",
       {{10, 8, 0x5000, 1, 0x100, 4}, {18, 8, 0x5020, 1, 0x320, 4}},
       &SIXTEEN,
       wrong_words(0, 8, 18, 0x5020, {1, 0x120}, {1, 0x320}),
       8},
      {"two touching runs that continue each other",
       {{10, 8, 0x5000, 1, 0x100, 4}, {30, 8, 0x5020, 1, 0x120, 4}},
       &SIXTEEN,
       {},
       16},
      {"one run across two touching buffers of the same source words",
       {{10, 16, 0x5000, 1, 0x100, 4}},
       &TWICE,
       wrong_words(1, 8, 18, 0x5020, {1, 0x100}, {1, 0x120}),
       8},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const DeliveryReport report = verify_delivery(with_writes(test.writes), *test.transfers);
    EXPECT_EQ(report.mismatches, test.mismatches) << report;
    EXPECT_EQ(report.words_delivered(), test.delivered);
    EXPECT_EQ(report.delivered(), test.mismatches.empty());
  }
}

TEST(Delivery, TransfersThatNameNoBufferAreMissingWholly) {
  const std::vector<IntendedTransfer> transfers = {
      {1, {3, 2}, 2, 0x100, {0x5000, 0x6000, 0x7000}, false},  // three buffers, two receivers
      {1, {9}, 1, 0x100, {0x5000}, false},                     // a tile the card lacks
  };
  const DeliveryReport report = verify_delivery(with_writes({}), transfers);
  // Two receivers of 2 words and one receiver of 1 word: 2 x 2 + 1 = 5, counted although no buffer
  // can be matched.
  EXPECT_EQ(report.words_checked(), 5u);
  EXPECT_EQ(report.words_delivered(), 0u);
  EXPECT_EQ(report.mismatches.size(), 5u);
  for (const DeliveryMismatch& mismatch : report.mismatches)
    EXPECT_EQ(mismatch.kind, MismatchKind::Missing) << mismatch;
}

// A transfer request's reserved tiles are kept busy by the sender and receive nothing: the check
// counts no word for them, and a word written on one is stray.
TEST(Delivery, ReservedTilesReceiveNothing) {
  const Simulation delivered = with_writes({{10, 2, 0x5000, 1, 0x100, 4}});
  IntendedTransfer reserving = ONE.front();
  reserving.reserved = {2};
  const DeliveryReport report = verify_delivery(delivered, std::vector{reserving});
  EXPECT_TRUE(report.delivered()) << report;
  EXPECT_EQ(report, verify_delivery(delivered, ONE));

  const std::vector<IntendedTransfer> to_tile_2 = {{1, {2}, 2, 0x100, {0x5000}, false, {3}}};
  const DeliveryReport stray = verify_delivery(delivered, to_tile_2);
  EXPECT_EQ(stray.words_checked(), 2u);
  EXPECT_EQ(stray.words_delivered(), 0u);
  std::size_t stray_on_3 = 0;
  for (const DeliveryMismatch& mismatch : stray.mismatches) {
    if (mismatch.tile == 3) {
      EXPECT_EQ(mismatch.kind, MismatchKind::Stray) << mismatch;
      ++stray_on_3;
    }
  }
  EXPECT_EQ(stray_on_3, 2u) << stray;
}

}  // namespace
}  // namespace ondrix_exchange::simulation
