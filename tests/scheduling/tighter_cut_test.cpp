// Strategy 4, strategy 1 rerun with a tighter wait limit: where it wins, its phase is exactly
// strategy 1's at that limit, it is never longer than strategy 1's at the call's own limit,
// and it delivers; where it cannot differ from strategy 1 it does not run.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "expect_delivered.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/schedule.hpp"
#include "ondrix/workloads/families.hpp"
#include "threaded_schedule.hpp"
#include "tighter_cut.hpp"

namespace ondrix_exchange::scheduling {
namespace {

namespace workloads = ondrix_exchange::workloads;

const Topology& d440() {
  static const Topology topology = Topology::d440();
  return topology;
}

// Small wide multicasts over the card: 74 senders of 16 to 32 words to 16 to 64 receivers each,
// where many multicasts meet on every receiver.
std::vector<TransferRequest> wide_multicasts(std::uint64_t seed) {
  const workloads::ParameterSetting settings[] = {
      {"share", 0.05}, {"max-words", 32}, {"max-receivers", 64}};
  auto workload = workloads::generate(d440(), "wide-multicast", settings, seed);
  EXPECT_TRUE(workload.has_value());
  return workload ? std::move(workload->requests) : std::vector<TransferRequest>{};
}

// Strategy 1 alone (effort 2) at `wait_percent`.
ScheduledPhase greedy_alone(const std::vector<TransferRequest>& requests,
                            std::uint32_t wait_percent) {
  ScheduleOptions options;
  options.effort = 2;
  options.receiver_wait_percent = wait_percent;
  auto scheduled = schedule_phase(d440(), requests, options);
  EXPECT_TRUE(scheduled.has_value()) << scheduled.error();
  return scheduled ? std::move(*scheduled) : ScheduledPhase{};
}

TEST(TighterCut, WinsOnWideMulticastsWithStrategyOnesPhaseAtTheTighterLimit) {
  const std::uint32_t tighter = detail::tighter_wait_percent(DEFAULT_RECEIVER_WAIT_PERCENT);
  ASSERT_LT(tighter, DEFAULT_RECEIVER_WAIT_PERCENT);
  std::size_t wins = 0;
  for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const auto requests = wide_multicasts(seed);
    ASSERT_FALSE(requests.empty());
    const auto scheduled = schedule_phase(d440(), requests);
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error();
    // Never worse than what the greedy gave at the call's own limit.
    const ScheduledPhase first = greedy_alone(requests, DEFAULT_RECEIVER_WAIT_PERCENT);
    EXPECT_LE(scheduled->phase.event_cycles, first.phase.event_cycles);
    EXPECT_GE(scheduled->phase.event_cycles, scheduled->lower_bound.cycles);
    if (scheduled->strategy != Strategy::GreedyTighterCut)
      continue;
    ++wins;
    EXPECT_LT(scheduled->phase.event_cycles, first.phase.event_cycles);
    // The rerun is strategy 1 itself at the tighter limit: same pieces, same programs.
    const ScheduledPhase rerun = greedy_alone(requests, tighter);
    EXPECT_EQ(rerun.strategy, Strategy::GreedyCut);
    EXPECT_EQ(scheduled->placements, rerun.placements);
    EXPECT_TRUE(scheduled->phase == rerun.phase) << "the programs differ";
    // With four threads the rerun runs beside strategy 1 below the largest effort; on one thread
    // it runs in its turn.
    for (const std::uint32_t effort : {DEFAULT_SCHEDULE_EFFORT, MAX_SCHEDULE_EFFORT - 1}) {
      ScheduleOptions beside;
      beside.effort = effort;
      ScheduleOptions one_thread = beside;
      one_thread.threads = 1;
      const auto both = test_support::schedule_threaded(d440(), requests, beside);
      const auto alone = schedule_phase(d440(), requests, one_thread);
      ASSERT_TRUE(both.has_value()) << both.error();
      ASSERT_TRUE(alone.has_value()) << alone.error();
      EXPECT_TRUE(*alone == *both) << "effort " << effort << ": one thread and four differ";
      EXPECT_LE(both->phase.event_cycles, scheduled->phase.event_cycles) << "effort " << effort;
    }
    test_support::expect_delivered(requests, *scheduled);
  }
  EXPECT_GT(wins, 0u) << "strategy 4 never won on the wide multicasts";
}

TEST(TighterCut, DoesNotRunWhereItWouldRepeatStrategyOne) {
  // With multicasts whole, or no wait at all, the rerun would place strategy 1's pieces again.
  struct Case {
    bool split;
    std::uint32_t wait_percent;
  };
  const Case cases[] = {{false, DEFAULT_RECEIVER_WAIT_PERCENT}, {true, 0}};
  const auto requests = wide_multicasts(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "split " << c.split << " wait " << c.wait_percent);
    ScheduleOptions options;
    options.split_multicasts = c.split;
    options.receiver_wait_percent = c.wait_percent;
    EXPECT_FALSE(detail::tighter_cut_differs(options));
    options.effort = MAX_SCHEDULE_EFFORT;
    const auto scheduled = schedule_phase(d440(), requests, options);
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error();
    EXPECT_NE(scheduled->strategy, Strategy::GreedyTighterCut);
  }
  ScheduleOptions small;
  small.receiver_wait_percent = 3;
  EXPECT_TRUE(detail::tighter_cut_differs(small)) << "3 % becomes 0 %";
  ScheduleOptions unlimited;
  unlimited.receiver_wait_percent = NO_RECEIVER_WAIT_LIMIT;
  EXPECT_TRUE(detail::tighter_cut_differs(unlimited));
  EXPECT_EQ(detail::tighter_wait_percent(NO_RECEIVER_WAIT_LIMIT),
            detail::tighter_wait_percent(DEFAULT_RECEIVER_WAIT_PERCENT));
}

}  // namespace
}  // namespace ondrix_exchange::scheduling
