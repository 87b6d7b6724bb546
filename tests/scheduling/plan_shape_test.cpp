// Unit tests of the scheduler's reading of plans at offset 0 (plan_shape.hpp): over random
// ordinary and paired plans, whole and cut to one receiver, plan_at_zero times every row as the
// builder's transfer_timing_at does at offset 0 with nothing placed, errors included, and
// plan_shape's shifts and ends are those figures as far after the sender's payload start.

#include "plan_shape.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/transfer_request.hpp"
#include "request_sets.hpp"

namespace ondrix_exchange::scheduling::detail {
namespace {

struct Timed {
  TransferRequest request;
  std::vector<std::uint16_t> receivers;  // tiles
  MulticastPlan plan;
  std::uint32_t words = 0;
};

// Every random request planned whole, and each ordinary one also cut to its first receiver; the
// words are the request's, or a prefix of them for an ordinary whole plan of more than one word.
std::vector<Timed> random_timed_plans(const Topology& topology) {
  std::vector<Timed> timed;
  for (const std::uint64_t seed : {0x7a65726fULL, 0x6f6666ULL, 0x736574ULL}) {
    for (const TransferRequest& request :
         test_support::random_requests(topology, seed, 120, 40, /*paired_one_in=*/3)) {
      auto whole = plan_request(topology, request);
      EXPECT_TRUE(whole.has_value()) << request;
      if (!whole)
        continue;
      const std::uint32_t words =
          !request.paired && request.words > 1 ? request.words - 1 : request.words;
      timed.push_back({request, request.receivers, *std::move(whole), words});
      if (request.paired)
        continue;
      const std::uint16_t first[] = {0};
      auto single = plan_request_piece(topology, request, first);
      EXPECT_TRUE(single.has_value()) << request;
      if (single)
        timed.push_back({request, {request.receivers[0]}, *std::move(single), request.words});
    }
  }
  return timed;
}

TEST(PlanAtZero, TimesEveryRowAsTheBuilderDoesWithNothingPlaced) {
  const Topology topology = Topology::d440();
  const PhaseProgramBuilder empty =
      PhaseProgramBuilder::create(static_cast<std::uint16_t>(topology.tile_count()));
  std::size_t paired = 0;
  for (const Timed& t : random_timed_plans(topology)) {
    SCOPED_TRACE(testing::Message() << t.request << ", " << t.words << " words");
    paired += t.request.paired ? 1 : 0;
    const auto builder =
        empty.transfer_timing_at(t.request.source, t.receivers, t.plan, 0, t.words);
    const auto at_zero = plan_at_zero(t.plan, t.words);
    ASSERT_TRUE(at_zero.has_value()) << at_zero.error();
    ASSERT_EQ(at_zero->receivers.size(), t.receivers.size());
    if (!builder) {
      // Only a window can fail where the rows read; it is the first failing one.
      const ReceiverAtZero* failing = nullptr;
      for (const ReceiverAtZero& receiver : at_zero->receivers) {
        if (!receiver.window) {
          failing = &receiver;
          break;
        }
      }
      ASSERT_NE(failing, nullptr) << builder.error();
      EXPECT_EQ(failing->window.error(), builder.error());
      continue;
    }
    EXPECT_EQ(at_zero->sender.start_cycles, builder->payload_start);
    EXPECT_EQ(at_zero->sender.end_cycles, builder->payload_end);
    EXPECT_EQ(at_zero->sender.horizon_cycles, builder->sender_horizon);
    const auto shape = plan_shape(t.plan, t.words);
    ASSERT_TRUE(shape.has_value()) << shape.error();
    EXPECT_EQ(shape->send_start, builder->payload_start);
    const auto start = static_cast<std::int64_t>(builder->payload_start);
    EXPECT_EQ(shape->sender.payload_end, builder->payload_end - start);
    EXPECT_EQ(shape->sender.horizon, builder->sender_horizon - start);
    for (std::size_t i = 0; i < t.receivers.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "receiver " << i);
      const auto& window = at_zero->receivers[i].window;
      ASSERT_TRUE(window.has_value()) << window.error();
      EXPECT_EQ(window->payload_start, builder->receiver_payload_starts[i]);
      EXPECT_EQ(window->payload_end, builder->receiver_payload_ends[i]);
      EXPECT_EQ(window->horizon, builder->receiver_horizons[i]);
      // The greedy's key terms: where the sender's payload starts after the receiver's source
      // and payload starts, and where the receiver's intervals end after it.
      EXPECT_EQ(shape->receivers[i].source, start - window->source_start);
      EXPECT_EQ(shape->receivers[i].payload, start - window->payload_start);
      EXPECT_EQ(shape->ends[i].source_end, window->source_end - start);
      EXPECT_EQ(shape->ends[i].payload_end, window->payload_end - start);
      EXPECT_EQ(shape->ends[i].horizon, window->horizon - start);
    }
  }
  EXPECT_GT(paired, 0u);
}

}  // namespace
}  // namespace ondrix_exchange::scheduling::detail
