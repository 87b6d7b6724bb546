// The greedy's cut within slack (MulticastCut::WithinSlack): the words left and the horizon it
// weighs a wait and a cut against, what it gains on wide multicasts, where the cut by earliest
// start leaves receivers idle before every piece, and the wait limit's trade of phase length
// against pieces.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "greedy_keys.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/lower_bound.hpp"
#include "ondrix/workloads/families.hpp"
#include "request_sets.hpp"
#include "strategies.hpp"
#include "strategy_results.hpp"

namespace ondrix_exchange::scheduling::detail {
namespace {

const Topology& d440() {
  static const Topology topology = Topology::d440();
  return topology;
}

TEST(WorkLeft, StartsAtTheWordBoundAndGrowsWithEveryPiece) {
  // Tile 0 sends 100 words to tiles 1 and 2 and 30 to tile 1; tile 3 sends 50 to tile 1.
  // Sent: tile 0 130, tile 3 50. Received: tile 1 180, tile 2 100. The word bound is 180.
  const std::vector<TransferRequest> requests = {test_support::ordinary_request(0, {1, 2}, 100),
                                                 test_support::ordinary_request(0, {1}, 30),
                                                 test_support::ordinary_request(3, {1}, 50)};
  WorkLeft work(8, requests);
  EXPECT_EQ(work.horizon(), 180u);
  EXPECT_EQ(work.send_words_left(0), 130u);
  EXPECT_EQ(work.receive_words_left(1), 180u);

  struct Step {
    const char* what;
    bool send;
    std::uint16_t tile;
    std::int64_t payload_start;
    std::uint32_t words;
    bool last_piece;
    std::uint64_t words_left;  // of that tile in that direction, after the step
    std::uint64_t horizon;
  };
  const Step steps[] = {
      // The multicast cut: tile 2 first, at 90; its receive ends at 190.
      {"tile 2 receives", false, 2, 90, 100, false, 0, 190},
      // The sender still owes the rest of the multicast: its 130 words stay, 90 + 100 + 130.
      {"tile 0 sends a piece", true, 0, 90, 100, false, 130, 320},
      // Tile 1 later: 200 + 100 + the 80 words it still has to receive.
      {"tile 1 receives", false, 1, 200, 100, false, 80, 380},
      // The last piece: the 100 words leave tile 0's; 200 + 100 + 30 stays below.
      {"tile 0 sends the last piece", true, 0, 200, 100, true, 30, 380},
      // A start before 0 counts as 0; the horizon never falls.
      {"tile 3 sends early", true, 3, -5, 50, true, 0, 380},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.send) {
      work.send(step.tile, step.payload_start, step.words, step.last_piece);
      EXPECT_EQ(work.send_words_left(step.tile), step.words_left);
    } else {
      work.receive(step.tile, step.payload_start, step.words);
      EXPECT_EQ(work.receive_words_left(step.tile), step.words_left);
    }
    EXPECT_EQ(work.horizon(), step.horizon);
  }
}

TEST(ReservedWordsLeft, LeadsByTheBusiestReservedTileAndFallsAsItsReservationsArePlaced) {
  // Tile 5 is reserved by A (200 words, listing it twice) and B (100); tile 6 by A alone;
  // tile 9000 lies off the card and counts for nothing. C reserves nothing.
  TransferRequest a = test_support::ordinary_request(0, {1}, 200);
  a.reserved = {5, 6, 5, 9000};
  TransferRequest b = test_support::ordinary_request(2, {3}, 100);
  b.reserved = {5};
  const TransferRequest c = test_support::ordinary_request(4, {5}, 300);
  const std::vector<TransferRequest> requests = {a, b, c};
  ReservedWordsLeft left(8, requests);
  // RESERVATION_LEAD_PERCENT of the busiest reserved tile's words: tile 5's 300.
  const auto lead_of = [](std::uint64_t words) {
    return static_cast<std::int64_t>(words * RESERVATION_LEAD_PERCENT / 100);
  };
  EXPECT_EQ(left.lead(a), lead_of(300));
  EXPECT_EQ(left.lead(b), lead_of(300));
  EXPECT_EQ(left.lead(c), 0) << "a request that reserves nothing keeps its key";
  // B placed: tile 5 keeps A's 200 words, tile 6 its 200.
  left.placed(b);
  EXPECT_EQ(left.lead(a), lead_of(200));
  // A placed: nothing reserves either tile; a second call changes nothing.
  left.placed(a);
  left.placed(a);
  EXPECT_EQ(left.lead(a), 0);
  EXPECT_EQ(left.lead(b), 0);
}

TEST(SlackCut, WideMulticastsEndCloseToTheBoundWhereTheCutByStartDoesNot) {
  // A quarter of the tiles multicast 16 to 128 words to 16 to 48 tiles each. Cut by earliest
  // start, every piece keeps its earliest receivers idle for up to its words, over about eight
  // receives a tile, and the phase ends about twice its bound; within slack a receiver waits
  // only while it still ends by the horizon.
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const auto workload = workloads::generate(d440(), "wide-multicast", {}, seed);
    ASSERT_TRUE(workload.has_value()) << workload.error();
    const PhaseBound bound = phase_lower_bound(d440(), workload->requests);
    std::uint32_t lengths[2] = {};
    const MulticastCut cuts[] = {MulticastCut::WithinSlack, MulticastCut::ByEarliestStart};
    for (std::size_t i = 0; i < 2; ++i) {
      const std::atomic<std::uint32_t> never{NEVER_GIVE_UP};
      auto result = place_greedily(d440(), workload->requests, cuts[i], never);
      ASSERT_TRUE(result.has_value() && result->has_value()) << cut_name(cuts[i]);
      lengths[i] = (*result)->length;
      EXPECT_GE(lengths[i], bound.cycles) << cut_name(cuts[i]);
    }
    EXPECT_LE(std::uint64_t{lengths[0]} * 10, std::uint64_t{bound.cycles} * 13)
        << lengths[0] << " cycles within slack against a bound of " << bound.cycles;
    EXPECT_LT(std::uint64_t{lengths[0]} * 3, std::uint64_t{lengths[1]} * 2)
        << lengths[0] << " cycles within slack against " << lengths[1] << " by start";
  }
}

TEST(SlackCut, TheWaitLimitTradesPhaseLengthForPieces) {
  // With no wait at all a receiver goes as soon as it can, at the cost of a send for nearly
  // every one; with no limit but the horizon the receivers with time to spare wait for the
  // others and the multicasts go in few pieces, in a longer phase.
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const auto workload = workloads::generate(d440(), "wide-multicast", {}, seed);
    ASSERT_TRUE(workload.has_value()) << workload.error();
    std::uint32_t lengths[2] = {};
    std::size_t pieces[2] = {};
    const std::uint32_t percents[] = {0, NO_RECEIVER_WAIT_LIMIT};
    for (std::size_t i = 0; i < 2; ++i) {
      const std::atomic<std::uint32_t> never{NEVER_GIVE_UP};
      auto result = place_greedily(d440(), workload->requests, MulticastCut::WithinSlack, never,
                                   BuilderThread::Calling, 0, percents[i]);
      ASSERT_TRUE(result.has_value() && result->has_value()) << percents[i];
      lengths[i] = (*result)->length;
      pieces[i] = (*result)->pieces_placed();
    }
    EXPECT_LT(lengths[0], lengths[1]);
    EXPECT_GT(pieces[0], pieces[1]);
  }
}

}  // namespace
}  // namespace ondrix_exchange::scheduling::detail
