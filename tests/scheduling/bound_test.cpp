// Unit tests of phase_lower_bound: exact for a transfer alone, the word bound per direction, and
// the property that no phase the builder or the scheduler produces is shorter than the bound.

#include "ondrix/scheduling/lower_bound.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/schedule.hpp"
#include "request_sets.hpp"

namespace ondrix_exchange::scheduling {
namespace {

using test_support::random_requests;
using test_support::run_builder_loop;

const Topology& d440() {
  static const Topology topology = Topology::d440();
  return topology;
}

TransferRequest ordinary(std::uint16_t source, std::vector<std::uint16_t> receivers,
                         std::uint32_t words) {
  TransferRequest request;
  request.source = source;
  request.receivers = std::move(receivers);
  request.words = words;
  request.send_byte_address = 0x20000;
  request.receive_byte_addresses = {0x50000};
  return request;
}

std::uint32_t phase_cycles(const std::vector<TransferRequest>& requests) {
  ScheduleOptions as_given;
  as_given.order = PlacementOrder::AsGiven;
  const auto scheduled = schedule_phase(d440(), requests, as_given);
  EXPECT_TRUE(scheduled.has_value());
  return scheduled ? scheduled->phase.event_cycles : 0;
}

TEST(PhaseLowerBound, IsExactForATransferAlone) {
  // Alone at offset 0 a transfer lasts until its latest row's horizon, which is the bound of
  // that row's tile: its payload start, its words and its tail. Word counts cover the short,
  // the 52-word and the long receive shapes and the send-off of sends beyond 64 words.
  struct Case {
    std::uint16_t source;
    std::uint16_t receiver;
    std::uint32_t words;
  };
  for (const Case c : {Case{0, 274, 1}, Case{0, 274, 3}, Case{736, 100, 52}, Case{736, 900, 53},
                       Case{5, 1400, 64}, Case{1400, 5, 65}, Case{700, 701, 4148}}) {
    SCOPED_TRACE(testing::Message() << c.source << " -> " << c.receiver << ", " << c.words);
    const std::vector requests = {ordinary(c.source, {c.receiver}, c.words)};
    const PhaseBound bound = phase_lower_bound(d440(), requests);
    EXPECT_EQ(bound.word_bound, c.words);
    EXPECT_EQ(bound.cycles, bound.tile_bound);
    EXPECT_EQ(bound.cycles, phase_cycles(requests));
  }
  // A paired transfer stays whole, so its bound is exact as well.
  std::vector paired = {ordinary(0, {2, 3}, 64)};
  paired[0].paired = true;
  paired[0].reserved = {1};
  EXPECT_EQ(phase_lower_bound(d440(), paired).cycles, phase_cycles(paired));
}

TEST(PhaseLowerBound, CountsEveryDirectionOfEveryTile) {
  // Tile 0 sends 3 x 100 words; tile 9 receives 2 x 200 + 100.
  const std::vector requests = {ordinary(0, {9}, 100), ordinary(0, {8}, 100), ordinary(0, {7}, 100),
                                ordinary(1, {9}, 200), ordinary(2, {9}, 200)};
  const PhaseBound bound = phase_lower_bound(d440(), requests);
  EXPECT_EQ(bound.word_bound, 500u);
  EXPECT_GT(bound.tile_bound, 500u);
  EXPECT_EQ(bound.tile, 9u);
  EXPECT_EQ(bound.direction, TransferDirection::Receiving);
  EXPECT_EQ(bound.cycles, bound.tile_bound);
  EXPECT_LE(bound.cycles, phase_cycles(requests));
}

TEST(PhaseLowerBound, ARequestThatCannotBePlannedOnlyAddsItsWords) {
  std::vector requests = {ordinary(0, {9}, 100)};
  const PhaseBound alone = phase_lower_bound(d440(), requests);
  requests.push_back(ordinary(3, {9, 1472}, 1000));
  const PhaseBound with_refused = phase_lower_bound(d440(), requests);
  EXPECT_EQ(with_refused.word_bound, 1100u);
  EXPECT_EQ(with_refused.tile_bound, alone.tile_bound);
  EXPECT_EQ(with_refused.cycles, 1100u);
}

TEST(PhaseLowerBound, NoPhaseOfTheBuilderOrTheSchedulerIsShorter) {
  // Few tiles and many words make the receiving side bind; many tiles and single receivers the
  // sending side; the scheduler's phases include cut multicasts (and, every fifth set, none).
  struct Case {
    std::uint64_t seed;
    std::size_t requests;
    std::uint16_t tile_span;
    std::uint32_t paired_one_in;
  };
  std::vector<Case> cases = {{0xb0, 60, 12, 8},   {0xb1, 60, 24, 8},  {0xb2, 90, 64, 8},
                             {0xb3, 40, 1472, 8}, {0xb4, 120, 32, 8}, {0xb5, 50, 8, 8}};
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    cases.push_back({0xb000 + seed, 20 + seed % 150,
                     static_cast<std::uint16_t>(8 + (seed * 7) % 200),
                     static_cast<std::uint32_t>(1 + seed % 9)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const auto requests = random_requests(d440(), c.seed, c.requests, c.tile_span, c.paired_one_in);
    const PhaseBound bound = phase_lower_bound(d440(), requests);
    EXPECT_GE(bound.tile_bound, bound.word_bound);

    const auto loop = run_builder_loop(d440(), requests);
    ASSERT_TRUE(loop.phase.has_value()) << loop.phase.error();
    EXPECT_GE(loop.phase->event_cycles, bound.cycles);
    for (const std::uint32_t effort : {2u, MAX_SCHEDULE_EFFORT}) {
      ScheduleOptions options;
      options.effort = effort;
      options.split_multicasts = c.seed % 5 != 0;
      const auto scheduled = schedule_phase(d440(), requests, options);
      ASSERT_TRUE(scheduled.has_value()) << scheduled.error();
      EXPECT_GE(scheduled->phase.event_cycles, bound.cycles) << "effort " << effort;
      EXPECT_LE(scheduled->phase.event_cycles, loop.phase->event_cycles) << "effort " << effort;
    }
  }
}

}  // namespace
}  // namespace ondrix_exchange::scheduling
