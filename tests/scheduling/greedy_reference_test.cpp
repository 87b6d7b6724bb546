// The greedy strategies against their reference (reference_greedy.hpp): the chooser's data
// layout and the planning on helper threads must not change a single choice, so every result
// is compared in full, the phase, the give-up and the refusal, on random request sets, with the
// builder and the planning on the calling thread and on threads of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix_testing/reference_greedy.hpp"
#include "piece_pipeline.hpp"
#include "request_sets.hpp"
#include "strategies.hpp"
#include "strategy_results.hpp"

namespace ondrix_exchange::scheduling::detail {
namespace {

constexpr MulticastCut CUTS[] = {MulticastCut::WithinSlack, MulticastCut::ByEarliestStart,
                                 MulticastCut::KeepWhole};

StrategyResult reference_result(std::span<const TransferRequest> requests, MulticastCut cut,
                                std::uint32_t limit) {
  const std::atomic<std::uint32_t> give_up{limit};
  return reference::place_greedily(Topology::d440(), requests, cut, give_up);
}

StrategyResult greedy(std::span<const TransferRequest> requests, MulticastCut cut,
                      std::uint32_t limit, BuilderThread builder, std::uint32_t helpers) {
  const std::atomic<std::uint32_t> give_up{limit};
  return place_greedily(Topology::d440(), requests, cut, give_up, builder, helpers);
}

// Random requests where one ordinary request in `one_in` also reserves a tile that is neither
// its source nor one of its receivers, so that the reserved tiles' key term is met on cut
// multicasts as well as on paired requests.
std::vector<TransferRequest> with_reserved_tiles(std::vector<TransferRequest> requests,
                                                 std::uint64_t seed, std::uint16_t tile_span,
                                                 std::uint32_t one_in) {
  check_harness::Rng rng(seed);
  for (TransferRequest& request : requests) {
    if (request.paired || rng.uniform<std::uint32_t>(0, one_in) != 0)
      continue;
    const auto tile = rng.uniform<std::uint16_t>(0, tile_span);
    if (tile != request.source &&
        std::ranges::find(request.receivers, tile) == request.receivers.end())
      request.reserved = {tile};
  }
  return requests;
}

// Both cuts, limits that let the greedy finish, give up halfway and give up at once; the
// builder and the planning on the calling thread, and both on threads of their own.
void expect_as_reference(const std::vector<TransferRequest>& requests) {
  for (const MulticastCut cut : CUTS) {
    SCOPED_TRACE(cut_name(cut));
    auto frozen = reference_result(requests, cut, NEVER_GIVE_UP);
    ASSERT_TRUE(frozen.has_value() && frozen->has_value());
    const std::uint32_t length = (*frozen)->length;
    expect_same_strategy_result(std::move(frozen),
                                greedy(requests, cut, NEVER_GIVE_UP, BuilderThread::Calling, 0));
    for (const std::uint32_t limit : {NEVER_GIVE_UP, length / 2, 0u}) {
      SCOPED_TRACE(limit);
      expect_same_strategy_result(reference_result(requests, cut, limit),
                                  greedy(requests, cut, limit, BuilderThread::Own, 3));
    }
  }
}

TEST(GreedyReference, EveryChoiceIsTheReferencesOnRandomRequestSets) {
  // 24 sets, contended (few tiles) and spread, of 150 to 750 requests, with paired requests
  // among them (none, one in 8, one in 3) and one ordinary request in 5 reserving a tile.
  constexpr std::uint16_t TILE_SPANS[] = {12, 24, 48, 96, 300, 16, 64, 1472};
  constexpr std::uint32_t PAIRED_ONE_IN[] = {1000, 8, 3};
  for (std::uint32_t set = 0; set < 24; ++set) {
    const std::uint64_t seed = 0x6e1a0 + set;
    const std::size_t count = 150 + (set * 97) % 600;
    const std::uint16_t tile_span = TILE_SPANS[set % 8];
    SCOPED_TRACE(testing::Message()
                 << "seed " << seed << ", " << count << " requests over " << tile_span << " tiles");
    const auto requests =
        with_reserved_tiles(test_support::random_requests(Topology::d440(), seed, count, tile_span,
                                                          PAIRED_ONE_IN[set % 3]),
                            seed, tile_span, 5);
    ASSERT_TRUE(std::ranges::any_of(requests, [](const TransferRequest& request) {
      return !request.paired && !request.reserved.empty();
    }));
    expect_as_reference(requests);
  }
}

TEST(GreedyReference, EveryWaitLimitCutsAsTheReferenceCuts) {
  // The cut within slack at wait limits from none (a receiver waits only for receivers of its
  // own key) to no limit but the horizon, on sets whose multicasts have receivers to spare and
  // receivers the phase hangs on; the phases must differ between the limits, or the limit is
  // not compared.
  constexpr std::uint32_t WAIT_PERCENTS[] = {0, 50, DEFAULT_RECEIVER_WAIT_PERCENT, 400,
                                             NO_RECEIVER_WAIT_LIMIT};
  for (const std::uint64_t seed : {0x6e1d1u, 0x6e1d2u, 0x6e1d3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const auto requests = with_reserved_tiles(
        test_support::random_requests(Topology::d440(), seed, 400, 48, 8), seed, 48, 5);
    std::vector<std::uint32_t> lengths;
    for (const std::uint32_t percent : WAIT_PERCENTS) {
      SCOPED_TRACE(testing::Message() << "wait " << percent << " %");
      const std::atomic<std::uint32_t> never{NEVER_GIVE_UP};
      auto frozen = reference::place_greedily(Topology::d440(), requests, MulticastCut::WithinSlack,
                                              never, BuilderThread::Calling, percent);
      ASSERT_TRUE(frozen.has_value() && frozen->has_value());
      lengths.push_back((*frozen)->length);
      expect_same_strategy_result(
          std::move(frozen), place_greedily(Topology::d440(), requests, MulticastCut::WithinSlack,
                                            never, BuilderThread::Own, 2, percent));
    }
    EXPECT_NE(std::ranges::min(lengths), std::ranges::max(lengths));
  }
}

TEST(GreedyReference, ALargePhaseIsChosenAsTheReferenceChoosesIt) {
  // Enough pieces for the builder and the planning to take threads of their own without being
  // told to (BuilderThread::OwnWhenLarge), over the whole card.
  const auto requests = test_support::random_requests(Topology::d440(), 0x6e1b1, 2000, 1472);
  std::size_t pieces = 0;
  for (const TransferRequest& request : requests)
    pieces += request.paired ? 1 : request.receivers.size();
  ASSERT_GE(pieces, PIPELINE_THREAD_PIECES);
  for (const MulticastCut cut : CUTS) {
    SCOPED_TRACE(cut_name(cut));
    expect_same_strategy_result(
        reference_result(requests, cut, NEVER_GIVE_UP),
        greedy(requests, cut, NEVER_GIVE_UP, BuilderThread::OwnWhenLarge, 3));
  }
}

TEST(GreedyReference, APieceThatCannotBePlannedEndsTheGreedyAtTheFirstSuchRequest) {
  // Two requests whose receive addresses do not match their receivers fail to plan while the
  // greedy prepares; the first of them in request order must be named even when the planning
  // runs in blocks on several threads and a later block finishes first.
  const auto good = test_support::random_requests(Topology::d440(), 0x6e1c1, 600, 64);
  for (const auto& [first, second] :
       {std::pair<std::size_t, std::size_t>{5, 590}, {300, 301}, {0, 599}}) {
    SCOPED_TRACE(testing::Message() << "refused at " << first << " and " << second);
    std::vector<TransferRequest> requests = good;
    for (const std::size_t at : {first, second}) {
      TransferRequest& broken = requests[at];
      broken.paired = false;
      broken.reserved.clear();
      broken.receivers = {1, 2, 3};
      broken.receive_byte_addresses = {0x70000, 0x71000};
    }
    for (const MulticastCut cut : CUTS) {
      const auto expected = reference_result(requests, cut, NEVER_GIVE_UP);
      ASSERT_FALSE(expected.has_value());
      EXPECT_EQ(expected.error().request_index, first);
      for (const std::uint32_t helpers : {0u, 1u, 3u}) {
        SCOPED_TRACE(helpers);
        expect_same_strategy_result(
            reference_result(requests, cut, NEVER_GIVE_UP),
            greedy(requests, cut, NEVER_GIVE_UP, BuilderThread::Own, helpers));
      }
    }
  }
}

}  // namespace
}  // namespace ondrix_exchange::scheduling::detail
