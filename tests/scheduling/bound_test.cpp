// Unit tests of phase_lower_bound: exact for a transfer alone, the word bound per direction, the
// terms of the lane, the source intervals and the later-released subsets, and the property that
// no phase the builder or the scheduler produces is shorter than the bound.

#include "ondrix/scheduling/lower_bound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "check_harness/rng.hpp"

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
    const std::vector requests = {test_support::ordinary_request(c.source, {c.receiver}, c.words)};
    const PhaseBound bound = phase_lower_bound(d440(), requests);
    EXPECT_EQ(bound.word_bound, c.words);
    EXPECT_EQ(bound.cycles, bound.tile_bound);
    EXPECT_EQ(bound.cycles, phase_cycles(requests));
  }
  // A paired transfer stays whole, so its bound is exact as well.
  std::vector paired = {test_support::ordinary_request(0, {2, 3}, 64)};
  paired[0].paired = true;
  paired[0].reserved = {1};
  EXPECT_EQ(phase_lower_bound(d440(), paired).cycles, phase_cycles(paired));
}

TEST(PhaseLowerBound, CountsEveryDirectionOfEveryTile) {
  // Tile 0 sends 3 x 100 words; tile 9 receives 2 x 200 + 100.
  const std::vector requests = {
      test_support::ordinary_request(0, {9}, 100), test_support::ordinary_request(0, {8}, 100),
      test_support::ordinary_request(0, {7}, 100), test_support::ordinary_request(1, {9}, 200),
      test_support::ordinary_request(2, {9}, 200)};
  const PhaseBound bound = phase_lower_bound(d440(), requests);
  EXPECT_EQ(bound.word_bound, 500u);
  EXPECT_GT(bound.tile_bound, 500u);
  EXPECT_EQ(bound.tile, 9u);
  EXPECT_EQ(bound.direction, TransferDirection::Receiving);
  EXPECT_EQ(bound.cycles, bound.tile_bound);
  EXPECT_LE(bound.cycles, phase_cycles(requests));
}

TEST(PhaseLowerBound, ARequestThatCannotBePlannedOnlyAddsItsWords) {
  std::vector requests = {test_support::ordinary_request(0, {9}, 100)};
  const PhaseBound alone = phase_lower_bound(d440(), requests);
  requests.push_back(test_support::ordinary_request(3, {9, 1472}, 1000));
  const PhaseBound with_refused = phase_lower_bound(d440(), requests);
  EXPECT_EQ(with_refused.word_bound, 1100u);
  EXPECT_EQ(with_refused.tile_bound, alone.tile_bound);
  EXPECT_EQ(with_refused.cycles, 1100u);
}

TransferRequest paired(std::uint16_t source, std::vector<std::uint16_t> receivers,
                       std::uint32_t words) {
  TransferRequest request = test_support::ordinary_request(source, std::move(receivers), words);
  request.paired = true;
  request.reserved = {*d440().paired_logical(source)};
  return request;
}

// Every phase the scheduler makes of `requests` at every effort, cut and whole, and list order
// when it places them: none is shorter than `bound`. Returns the shortest.
std::uint32_t expect_no_phase_beats(const std::vector<TransferRequest>& requests,
                                    const PhaseBound& bound) {
  std::uint32_t shortest = std::numeric_limits<std::uint32_t>::max();
  ScheduleOptions as_given;
  as_given.order = PlacementOrder::AsGiven;
  if (const auto listed = schedule_phase(d440(), requests, as_given)) {
    EXPECT_GE(listed->phase.event_cycles, bound.cycles) << "list order";
    shortest = listed->phase.event_cycles;
  }
  for (const std::uint32_t effort : {2u, DEFAULT_SCHEDULE_EFFORT, MAX_SCHEDULE_EFFORT}) {
    for (const bool split : {true, false}) {
      ScheduleOptions options;
      options.effort = effort;
      options.split_multicasts = split;
      const auto scheduled = schedule_phase(d440(), requests, options);
      if (!scheduled) {
        ADD_FAILURE() << scheduled.error();
        continue;
      }
      EXPECT_GE(scheduled->phase.event_cycles, bound.cycles)
          << "effort " << effort << (split ? ", cut" : ", whole");
      EXPECT_EQ(scheduled->lower_bound, bound);
      shortest = std::min(shortest, scheduled->phase.event_cycles);
    }
  }
  return shortest;
}

TEST(PhaseLowerBound, CountsTheSourceIntervalsOfEarlyPairedReceivers) {
  // The early receiver of a paired transfer holds its mux from the select to the format end,
  // 51 + 2 x row cycles beyond the words, and its receives follow each other by those intervals:
  //   588 mux  [sel ....... format end)[sel ....... format end) ...
  //   588 mem        [ptr .. 64 ..)          [ptr .. 64 ..)
  // Eight senders for which 588 is the early receiver send 64 double words each.
  std::vector<TransferRequest> requests;
  for (std::uint16_t source = 0; requests.size() < 8 && source < 580; source += 2) {
    if (*d440().paired_receiver_is_early(588, source))
      requests.push_back(paired(source, {588, 589}, 64));
  }
  ASSERT_EQ(requests.size(), 8u);
  const PhaseBound bound = phase_lower_bound(d440(), requests);
  EXPECT_EQ(bound.word_bound, 8u * 64);
  EXPECT_GE(bound.cycles, 8u * (64 + 51));
  EXPECT_EQ(bound.tile, 588u);
  EXPECT_EQ(bound.direction, TransferDirection::Receiving);
  expect_no_phase_beats(requests, bound);
}

TEST(PhaseLowerBound, CountsTheTransfersThatReserveATileOnItsLane) {
  // Tile 700 sends 2 x 150 words; three transfers of 150 words from elsewhere reserve it, and
  // the builder keeps its lane taken for their payloads, so its lane carries 750 words.
  std::vector requests = {test_support::ordinary_request(700, {10}, 150),
                          test_support::ordinary_request(700, {20}, 150)};
  for (const std::uint16_t source : {std::uint16_t{100}, std::uint16_t{200}, std::uint16_t{300}}) {
    requests.push_back(
        test_support::ordinary_request(source, {static_cast<std::uint16_t>(source + 300)}, 150));
    requests.back().reserved = {700};
  }
  const PhaseBound bound = phase_lower_bound(d440(), requests);
  EXPECT_EQ(bound.word_bound, 300u);
  EXPECT_GE(bound.cycles, 750u);
  EXPECT_EQ(bound.tile, 700u);
  EXPECT_EQ(bound.direction, TransferDirection::Sending);
  expect_no_phase_beats(requests, bound);
}

TEST(PhaseLowerBound, TakesTheLaterStartingSendsWithoutAnEarlyShortOne) {
  // Tile 736 sends one word to the receiver whose send can start earliest and 200 words to each
  // of three receivers whose sends start latest (payload starts of each alone, from list order):
  //   early  |x|
  //   late              |#### 200 ####|#### 200 ####|#### 200 ####|
  // The three late ones alone need their start plus 600 cycles, more than the earliest start
  // plus all 601 words.
  struct Start {
    std::uint32_t cycles;
    std::uint16_t receiver;
  };
  std::vector<Start> starts;
  for (std::uint16_t receiver = 0; receiver < 1472; receiver += 23) {
    if (receiver == 736)
      continue;
    const std::vector alone = {test_support::ordinary_request(736, {receiver}, 200)};
    ScheduleOptions as_given;
    as_given.order = PlacementOrder::AsGiven;
    const auto listed = schedule_phase(d440(), alone, as_given);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    starts.push_back({listed->placements[0].pieces[0].timing.payload_start, receiver});
  }
  std::ranges::sort(starts, {}, &Start::cycles);
  const Start early = starts.front();
  const std::vector late(starts.end() - 3, starts.end());
  ASSERT_GT(late.front().cycles, early.cycles + 1) << "no spread of send starts";

  std::vector requests = {test_support::ordinary_request(736, {early.receiver}, 1)};
  for (const Start& start : late)
    requests.push_back(test_support::ordinary_request(736, {start.receiver}, 200));
  const PhaseBound bound = phase_lower_bound(d440(), requests);
  EXPECT_GE(bound.cycles, late.front().cycles + 600);
  EXPECT_EQ(bound.tile, 736u);
  EXPECT_EQ(bound.direction, TransferDirection::Sending);
  expect_no_phase_beats(requests, bound);
}

// `count` requests among the tiles below `tile_span`: one in three a wide multicast of 16..=64
// receivers (as many as the span holds) and 16..=128 words, one in three a paired request of
// 64..=128 double words to one to three whole pairs (refused counts kept: the optimized schedule
// carries them), the rest ordinary requests of 1..=300 words to 1..=4 receivers, one in four of
// those reserving one or two other tiles. Receive buffers follow each other per tile.
std::vector<TransferRequest> varied_requests(std::uint64_t seed, std::size_t count,
                                             std::uint16_t tile_span) {
  check_harness::Rng rng(seed);
  std::map<std::uint16_t, std::uint32_t> next_address;
  const auto draw_tiles = [&](TransferRequest& request, std::uint32_t wanted,
                              std::vector<std::uint16_t>& into) {
    for (std::uint32_t attempt = 0; attempt < 8 * wanted && into.size() < wanted; ++attempt) {
      const auto tile = rng.uniform<std::uint16_t>(0, tile_span);
      const bool taken = tile == request.source ||
                         std::ranges::find(request.receivers, tile) != request.receivers.end() ||
                         std::ranges::find(request.reserved, tile) != request.reserved.end();
      if (!taken)
        into.push_back(tile);
    }
  };
  std::vector<TransferRequest> requests;
  while (requests.size() < count) {
    TransferRequest request;
    request.source = rng.uniform<std::uint16_t>(0, tile_span);
    request.send_byte_address = test_support::SEND_BYTE_ADDRESS;
    const std::uint32_t kind = rng.uniform<std::uint32_t>(0, 3);
    if (kind == 0) {
      request.words = rng.uniform_inclusive<std::uint32_t>(16, 128);
      draw_tiles(request, rng.uniform_inclusive<std::uint32_t>(16, 64), request.receivers);
    } else if (kind == 1) {
      request.paired = true;
      request.words = rng.uniform_inclusive<std::uint32_t>(64, 128);
      request.reserved = {*d440().paired_logical(request.source)};
      const std::uint32_t pairs = rng.uniform_inclusive<std::uint32_t>(1, 3);
      for (std::uint32_t attempt = 0; attempt < 32 && request.receivers.size() < 2 * pairs;
           ++attempt) {
        const auto even =
            static_cast<std::uint16_t>(rng.uniform<std::uint16_t>(0, tile_span) & ~1u);
        if (even / 2 != request.source / 2 && even + 1 < tile_span &&
            std::ranges::find(request.receivers, even) == request.receivers.end())
          request.receivers.insert(request.receivers.end(),
                                   {even, static_cast<std::uint16_t>(even + 1)});
      }
    } else {
      request.words = rng.uniform_inclusive<std::uint32_t>(1, 300);
      draw_tiles(request, rng.uniform_inclusive<std::uint32_t>(1, 4), request.receivers);
      if (rng.uniform<std::uint32_t>(0, 4) == 0) {
        std::vector<std::uint16_t> reserved;
        draw_tiles(request, rng.uniform_inclusive<std::uint32_t>(1, 2), reserved);
        request.reserved = std::move(reserved);
      }
    }
    if (request.receivers.empty())
      continue;
    const std::uint32_t bytes = request.words * (request.paired ? 8 : 4);
    for (const std::uint16_t tile : request.receivers) {
      auto [slot, inserted] =
          next_address.try_emplace(tile, test_support::FIRST_RECEIVE_BYTE_ADDRESS);
      request.receive_byte_addresses.push_back(slot->second);
      slot->second += bytes;
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

TEST(PhaseLowerBound, NoPhaseIsShorterWithWideMulticastsPairsAndReservedTiles) {
  std::size_t carried_sets = 0;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    const std::uint16_t spans[] = {72, 128, 300, 1472};
    const std::uint16_t span = spans[seed % 4];
    const auto requests = varied_requests(0xbd00 + seed, 20 + (seed * 13) % 60, span);
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << requests.size()
                                    << " requests among " << span << " tiles");
    const PhaseBound bound = phase_lower_bound(d440(), requests);
    const bool every_pair_plans = std::ranges::all_of(requests, [](const TransferRequest& r) {
      return !r.paired || d440().paired_multicast(r.source, r.receivers, r.words).has_value();
    });
    carried_sets += every_pair_plans ? 0 : 1;
    if (every_pair_plans) {
      const auto loop = run_builder_loop(d440(), requests);
      ASSERT_TRUE(loop.phase.has_value()) << loop.phase.error();
      EXPECT_GE(loop.phase->event_cycles, bound.cycles);
    }
    expect_no_phase_beats(requests, bound);
  }
  EXPECT_GT(carried_sets, 0u) << "no set holds a pair the planner refuses";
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
