// Which parts of a schedule_phase call get threads: the size of the phase in pieces decides,
// at the rule's boundaries, and a phase on either side of the boundary is the same on one
// thread and on the default four; so is one whose strategy 4 beside strategy 1 is stopped as
// soon as the bound shows that it cannot run.
#include "thread_rule.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "greedy_keys.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/schedule.hpp"
#include "ondrix_testing/phase_workloads.hpp"
#include "piece_pipeline.hpp"
#include "request_sets.hpp"
#include "strategies.hpp"

namespace ondrix_exchange::scheduling::detail {
namespace {

using test_support::random_requests;

const Topology& d440() {
  static const Topology topology = Topology::d440();
  return topology;
}

TEST(ThreadRule, APairedRequestIsOnePieceAndAnOrdinaryOneAPiecePerReceiver) {
  struct Case {
    bool paired;
    std::size_t receivers;
    std::size_t pieces;
  };
  const Case cases[] = {{false, 1, 1}, {false, 4, 4}, {false, 1471, 1471}, {true, 1, 1}};
  std::vector<TransferRequest> requests;
  std::size_t total = 0;
  for (const Case& c : cases) {
    TransferRequest request;
    request.paired = c.paired;
    request.receivers.assign(c.receivers, 1);
    EXPECT_EQ(pieces_at_most(std::span(&request, 1)), c.pieces)
        << (c.paired ? "paired" : "ordinary") << ", " << c.receivers << " receivers";
    requests.push_back(request);
    total += c.pieces;
  }
  EXPECT_EQ(pieces_at_most(requests), total);
  EXPECT_EQ(pieces_at_most({}), 0u);
}

TEST(ThreadRule, APhaseBelowTheThreadedSizeRunsOnTheCallingThreadAlone) {
  const ThreadRule rule;
  const std::size_t at = rule.threaded_phase_pieces;
  struct Case {
    std::uint32_t threads;
    std::size_t pieces;
    std::uint32_t used;
  };
  const Case cases[] = {{DEFAULT_SCHEDULE_THREADS, 0, 1},
                        {DEFAULT_SCHEDULE_THREADS, 1, 1},
                        {DEFAULT_SCHEDULE_THREADS, at - 1, 1},
                        {DEFAULT_SCHEDULE_THREADS, at, DEFAULT_SCHEDULE_THREADS},
                        {DEFAULT_SCHEDULE_THREADS, 400'000, DEFAULT_SCHEDULE_THREADS},
                        {0, at, 1},
                        {1, at, 1},
                        {2, at, 2},
                        {7, at - 1, 1},
                        {7, at, 7}};
  for (const Case& c : cases) {
    ScheduleOptions options;
    options.threads = c.threads;
    EXPECT_EQ(threads_for(options, c.pieces, rule), c.used)
        << c.threads << " threads, " << c.pieces << " pieces";
  }
  // A rule without a boundary threads every phase.
  ScheduleOptions options;
  EXPECT_EQ(threads_for(options, 0, ThreadRule{.threaded_phase_pieces = 0}),
            DEFAULT_SCHEDULE_THREADS);
}

TEST(ThreadRule, PhasesOnBothSidesOfTheBoundaryAreTheSameOnOneThread) {
  // The first requests of one random set, cut just below and just above the threaded size
  // (and its first request alone): the default call threads only the larger, and both give the
  // phase that one thread gives, at the default effort and the largest.
  const ThreadRule rule;
  const auto all = random_requests(d440(), 0x7b0d, 800, 256);
  // The longest prefix of `all` with at most `bound` pieces.
  const auto prefix = [&](std::size_t bound) {
    std::vector<TransferRequest> set;
    std::size_t pieces = 0;
    for (const TransferRequest& request : all) {
      pieces += pieces_at_most(std::span(&request, 1));
      if (pieces > bound)
        break;
      set.push_back(request);
    }
    return set;
  };
  const std::vector<std::vector<TransferRequest>> sets = {{all.front()},
                                                          prefix(rule.threaded_phase_pieces - 1),
                                                          prefix(rule.threaded_phase_pieces + 64)};
  ASSERT_LT(pieces_at_most(sets[1]), rule.threaded_phase_pieces);
  ASSERT_GE(pieces_at_most(sets[2]), rule.threaded_phase_pieces) << "the set is too small";
  for (const auto& set : sets) {
    for (const std::uint32_t effort : {DEFAULT_SCHEDULE_EFFORT, MAX_SCHEDULE_EFFORT}) {
      SCOPED_TRACE(testing::Message() << pieces_at_most(set) << " pieces, effort " << effort);
      ScheduleOptions one;
      one.effort = effort;
      one.threads = 1;
      ScheduleOptions defaults;
      defaults.effort = effort;
      const auto alone = schedule_phase(d440(), set, one);
      const auto beside = schedule_phase(d440(), set, defaults);
      ASSERT_TRUE(alone.has_value()) << alone.error();
      ASSERT_TRUE(beside.has_value()) << beside.error();
      EXPECT_TRUE(*alone == *beside);
    }
  }
}

TEST(ThreadRule, StrategyFourStoppedOnceTheBoundIsKnownLeavesThePhaseAsOnOneThread) {
  // At the default effort and four threads, strategy 4 starts beside strategy 1 when the words
  // strategy 2 would make a tile send exceed the word bound; when they lie below the lower
  // bound, strategy 2 is sure to run and takes the last turn, and the background stops strategy
  // 4 as soon as it has the bound. Four rounds of random_sparse lie between the two.
  const auto requests = ondrix_bench::requests_of(
      d440(), ondrix_bench::random_sparse(d440(), 4, ondrix_bench::WORKLOAD_SEED));
  const std::uint64_t words_cut = words_sent_when_cut(d440(), requests);
  ASSERT_GT(words_cut, WorkLeft(d440().tile_count(), requests).horizon())
      << "strategy 4 does not start beside strategy 1";
  ASSERT_LT(words_cut, phase_lower_bound(d440(), requests).cycles)
      << "strategy 2 is not sure to run";
  // One effort more, strategy 4 runs after strategy 2 and is not stopped.
  for (const std::uint32_t effort : {DEFAULT_SCHEDULE_EFFORT, DEFAULT_SCHEDULE_EFFORT + 1}) {
    SCOPED_TRACE(testing::Message() << "effort " << effort);
    ScheduleOptions defaults;
    defaults.effort = effort;
    ScheduleOptions one = defaults;
    one.threads = 1;
    const auto alone = schedule_phase(d440(), requests, one);
    const auto beside = schedule_phase(d440(), requests, defaults);
    ASSERT_TRUE(alone.has_value()) << alone.error();
    ASSERT_TRUE(beside.has_value()) << beside.error();
    EXPECT_TRUE(*alone == *beside)
        << alone->phase.event_cycles << " cycles against " << beside->phase.event_cycles;
  }
}

}  // namespace
}  // namespace ondrix_exchange::scheduling::detail
