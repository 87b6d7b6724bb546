// Unit tests of schedule_phase: list order reproduces the builder call for call, optimized
// phases finish, never lose to list order and account for every receiver, refusals name their
// request, and the same input gives the same phase.

#include "ondrix/scheduling/schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/log.hpp"
#include "ondrix/exchange/log_consumers.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix_testing/scheduled_pieces.hpp"
#include "piece_pipeline.hpp"
#include "request_sets.hpp"
#include "threaded_schedule.hpp"

namespace ondrix_exchange::scheduling {
namespace {

using test_support::random_requests;
using test_support::run_builder_loop;
using test_support::schedule_threaded;

constexpr std::uint64_t SEEDS[] = {0x5ced01, 0x5ced02, 0x5ced03, 0x5ced04, 0x5ced05, 0x5ced06,
                                   0x5ced07, 0x5ced08, 0x5ced09, 0x5ced0a, 0x5ced0b, 0x5ced0c};
constexpr std::size_t REQUESTS_PER_SET = 72;
constexpr std::uint16_t TILE_SPAN = 40;

const Topology& d440() {
  static const Topology topology = Topology::d440();
  return topology;
}

std::vector<TransferRequest> request_set(std::uint64_t seed) {
  return random_requests(d440(), seed, REQUESTS_PER_SET, TILE_SPAN);
}

ScheduleOptions as_given() {
  ScheduleOptions options;
  options.order = PlacementOrder::AsGiven;
  return options;
}

// Appends every placed piece again, in placement order, at its recorded offset on a fresh
// builder; the rebuilt phase must equal the scheduled one.
void expect_placements_rebuild_the_phase(const std::vector<TransferRequest>& requests,
                                         const ScheduledPhase& scheduled) {
  const std::vector<test_support::SequencedPiece> steps =
      test_support::pieces_in_sequence(scheduled);
  auto builder = PhaseProgramBuilder::create(static_cast<std::uint16_t>(d440().tile_count()));
  for (std::size_t position = 0; position < steps.size(); ++position) {
    const TransferRequest& request = requests[steps[position].request];
    const PlacedPiece& piece = *steps[position].piece;
    ASSERT_EQ(piece.sequence, position);
    const auto indices = test_support::receiver_indices(request, piece);
    ASSERT_TRUE(indices.has_value()) << piece;
    const auto plan = plan_request_piece(d440(), request, *indices);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const auto timing = builder.append_transfer_at(
        request.source, request.reserved, piece.receivers, *plan, piece.offset, request.words);
    ASSERT_TRUE(timing.has_value()) << timing.error();
    EXPECT_EQ(*timing, piece.timing);
  }
  const auto rebuilt = std::move(builder).finish();
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_EQ(*rebuilt, scheduled.phase);
}

// Every receiver of every request in exactly one piece, with all the request's words: the
// sender sends them once per piece and each receiver's payload lasts them (one cycle more for
// the 52-word row shape, which sets its pointer a cycle early).
void expect_pieces_cover_every_receiver(const std::vector<TransferRequest>& requests,
                                        const ScheduledPhase& scheduled) {
  ASSERT_EQ(scheduled.placements.size(), requests.size());
  for (std::size_t index = 0; index < requests.size(); ++index) {
    const TransferRequest& request = requests[index];
    const auto& pieces = scheduled.placements[index].pieces;
    std::vector<std::uint16_t> covered;
    for (const PlacedPiece& piece : pieces) {
      covered.insert(covered.end(), piece.receivers.begin(), piece.receivers.end());
      EXPECT_EQ(piece.timing.payload_end - piece.timing.payload_start, request.words);
      ASSERT_EQ(piece.timing.receiver_payload_starts.size(), piece.receivers.size());
      for (std::size_t i = 0; i < piece.receivers.size(); ++i) {
        const std::uint32_t lasts =
            piece.timing.receiver_payload_ends[i] - piece.timing.receiver_payload_starts[i];
        EXPECT_TRUE(lasts == request.words || lasts == request.words + 1)
            << "request " << index << " receiver " << piece.receivers[i] << " lasts " << lasts;
      }
    }
    if (request.paired) {
      EXPECT_EQ(pieces.size(), 1u) << "paired request " << index << " was cut";
    }
    std::vector<std::uint16_t> expected = request.receivers;
    std::ranges::sort(covered);
    std::ranges::sort(expected);
    EXPECT_EQ(covered, expected) << "request " << index;
  }
}

// --- list order ----------------------------------------------------------------------------

TEST(ScheduleAsGiven, ReproducesTheBuilderLoopCallForCall) {
  for (const std::uint64_t seed : SEEDS) {
    SCOPED_TRACE(seed);
    const auto requests = request_set(seed);
    const auto loop = run_builder_loop(d440(), requests);
    ASSERT_TRUE(loop.phase.has_value()) << loop.phase.error();

    const auto scheduled = schedule_phase(d440(), requests, as_given());
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error();
    EXPECT_EQ(scheduled->phase, *loop.phase);
    EXPECT_EQ(scheduled->strategy, Strategy::ListOrder);
    for (std::size_t index = 0; index < requests.size(); ++index) {
      const auto& pieces = scheduled->placements[index].pieces;
      ASSERT_EQ(pieces.size(), 1u);
      EXPECT_EQ(pieces[0].receivers, requests[index].receivers);
      EXPECT_EQ(pieces[0].offset, loop.offsets[index]);
      EXPECT_EQ(pieces[0].timing, loop.timings[index]);
      EXPECT_EQ(pieces[0].sequence, index);
    }
    // One strategy of effort is list order alone.
    ScheduleOptions one_strategy;
    one_strategy.effort = 1;
    const auto optimized = schedule_phase(d440(), requests, one_strategy);
    ASSERT_TRUE(optimized.has_value());
    EXPECT_EQ(optimized->phase, *loop.phase);
  }
}

// --- optimized order -----------------------------------------------------------------------

TEST(ScheduleOptimized, FinishesNeverLosesToListOrderAndAccountsForEveryPiece) {
  std::uint64_t listed_total = 0;
  std::uint64_t optimized_total = 0;
  for (const std::uint64_t seed : SEEDS) {
    SCOPED_TRACE(seed);
    const auto requests = request_set(seed);
    const auto listed = schedule_phase(d440(), requests, as_given());
    const auto optimized = schedule_phase(d440(), requests);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_TRUE(optimized.has_value()) << optimized.error();

    EXPECT_LE(optimized->phase.event_cycles, listed->phase.event_cycles);
    EXPECT_EQ(optimized->lower_bound, phase_lower_bound(d440(), requests));
    EXPECT_GE(optimized->phase.event_cycles, optimized->lower_bound.cycles);
    EXPECT_DOUBLE_EQ(optimized->ratio, static_cast<double>(optimized->phase.event_cycles) /
                                           optimized->lower_bound.cycles);
    expect_pieces_cover_every_receiver(requests, *optimized);
    expect_placements_rebuild_the_phase(requests, *optimized);
    listed_total += listed->phase.event_cycles;
    optimized_total += optimized->phase.event_cycles;
  }
  EXPECT_LT(optimized_total, listed_total) << "no set was improved";
}

TEST(ScheduleOptimized, EveryStrategyAloneFinishesAndCoversEveryReceiver) {
  // Effort n ends with the n-th strategy unless an earlier one reached the bound; the result is
  // the best so far, so each effort level must hold the same properties.
  const auto requests = request_set(SEEDS[0]);
  std::uint32_t previous = 0;
  for (std::uint32_t effort = 1; effort <= MAX_SCHEDULE_EFFORT; ++effort) {
    SCOPED_TRACE(effort);
    ScheduleOptions options;
    options.effort = effort;
    const auto scheduled = schedule_phase(d440(), requests, options);
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error();
    expect_pieces_cover_every_receiver(requests, *scheduled);
    expect_placements_rebuild_the_phase(requests, *scheduled);
    if (effort > 1) {
      EXPECT_LE(scheduled->phase.event_cycles, previous);
    }
    previous = scheduled->phase.event_cycles;
  }
}

TEST(ScheduleOptimized, WideMulticastsAmongSmallTransfersCoverEveryReceiver) {
  // Multicasts to 30 receivers (more than the greedy keeps stream bounds for) among small
  // transfers on the same 64 tiles: cut or whole, every receiver gets the words once.
  auto requests = random_requests(d440(), 0x31de, 60, 64);
  check_harness::Rng rng(0x31de);
  for (std::uint16_t source : {std::uint16_t{1}, std::uint16_t{17}, std::uint16_t{40}}) {
    TransferRequest wide;
    wide.source = source;
    wide.words = 96;
    wide.send_byte_address = test_support::SEND_BYTE_ADDRESS;
    while (wide.receivers.size() < 30) {
      const auto tile = rng.uniform<std::uint16_t>(0, 64);
      if (tile != source && std::ranges::find(wide.receivers, tile) == wide.receivers.end())
        wide.receivers.push_back(tile);
    }
    wide.receive_byte_addresses = {0x80000};
    requests.insert(requests.begin() + source, std::move(wide));
  }
  const auto listed = schedule_phase(d440(), requests, as_given());
  const auto optimized = schedule_phase(d440(), requests);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_TRUE(optimized.has_value()) << optimized.error();
  EXPECT_LE(optimized->phase.event_cycles, listed->phase.event_cycles);
  expect_pieces_cover_every_receiver(requests, *optimized);
  expect_placements_rebuild_the_phase(requests, *optimized);
}

TEST(ScheduleOptimized, WithoutSplittingEveryMulticastStaysWhole) {
  const auto requests = request_set(SEEDS[1]);
  ScheduleOptions options;
  options.split_multicasts = false;
  const auto scheduled = schedule_phase(d440(), requests, options);
  ASSERT_TRUE(scheduled.has_value()) << scheduled.error();
  for (std::size_t index = 0; index < requests.size(); ++index) {
    ASSERT_EQ(scheduled->placements[index].pieces.size(), 1u);
    EXPECT_EQ(scheduled->placements[index].pieces[0].receivers, requests[index].receivers);
  }
  expect_placements_rebuild_the_phase(requests, *scheduled);
}

TEST(ScheduleOptimized, SameRequestsGiveTheSamePhase) {
  const auto requests = request_set(SEEDS[2]);
  const auto first = schedule_phase(d440(), requests);
  const auto second = schedule_phase(d440(), requests);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*first == *second);
}

// A random set with one multicast to `wide_receivers` tiles: cut into many pieces, it makes its
// sender send far more than the rest, so that strategy 2 is skipped and strategy 3, which keeps
// it whole, runs at the default effort (and often wins).
std::vector<TransferRequest> set_with_a_wide_multicast(std::uint64_t seed,
                                                       std::size_t wide_receivers) {
  auto requests = random_requests(d440(), seed, 80, 96);
  check_harness::Rng rng(seed ^ 0x3de);
  TransferRequest wide;
  wide.source = rng.uniform<std::uint16_t>(0, 96);
  wide.words = rng.uniform_inclusive<std::uint32_t>(200, 400);
  wide.send_byte_address = test_support::SEND_BYTE_ADDRESS;
  while (wide.receivers.size() < wide_receivers) {
    const auto tile = rng.uniform<std::uint16_t>(0, 96);
    if (tile != wide.source && std::ranges::find(wide.receivers, tile) == wide.receivers.end())
      wide.receivers.push_back(tile);
  }
  wide.receive_byte_addresses = {0xa0000};
  requests.insert(requests.begin() + rng.uniform<std::ptrdiff_t>(0, 80), std::move(wide));
  return requests;
}

// A ring exchange over the first `ring` tiles: every tile sends 48 words to each of its
// neighbours one and two steps away on either side, one receiver per request.
std::vector<TransferRequest> ring_exchange(std::uint16_t ring) {
  std::vector<TransferRequest> exchange;
  std::vector<std::uint32_t> next_address(ring, test_support::FIRST_RECEIVE_BYTE_ADDRESS);
  for (std::uint16_t tile = 0; tile < ring; ++tile) {
    for (const std::uint16_t step :
         {std::uint16_t{1}, std::uint16_t{2}, static_cast<std::uint16_t>(ring - 1),
          static_cast<std::uint16_t>(ring - 2)}) {
      TransferRequest request;
      request.source = tile;
      request.receivers = {static_cast<std::uint16_t>((tile + step) % ring)};
      request.words = 48;
      request.send_byte_address = test_support::SEND_BYTE_ADDRESS;
      request.receive_byte_addresses = {next_address[request.receivers[0]]};
      next_address[request.receivers[0]] += request.words * 4;
      exchange.push_back(std::move(request));
    }
  }
  return exchange;
}

TEST(ScheduleOptimized, TheNumberOfThreadsDoesNotChangeThePhase) {
  // The greedy strategies place through a builder on a thread of their own; at the largest
  // effort strategy 3 runs beside strategy 1 and is stopped or handed over as the others
  // finish; strategy 2 places its two sequences at once when a thread is left. From one thread
  // to five, the phase must be the same, whichever strategy wins. The sets are small enough
  // that a call keeps them on the calling thread: the threaded calls run with every part
  // threaded. The sets cover the ways strategy 3 ends: taken and kept, taken and beaten,
  // stopped unused.
  std::vector<std::vector<TransferRequest>> sets;
  for (const std::uint64_t seed : SEEDS)
    sets.push_back(request_set(seed));
  for (std::uint64_t seed = 0x7ead0; seed < 0x7ead0 + 12; ++seed)
    sets.push_back(set_with_a_wide_multicast(seed, 40));
  // One where strategy 3 is taken and kept at the largest effort.
  sets.push_back(set_with_a_wide_multicast(0x7ead0 + 28, 40));
  // Neighbour exchanges, where the conflict-free classes win: every tile of a ring sends to its
  // neighbours one and two steps away.
  for (const std::uint16_t ring : {std::uint16_t{24}, std::uint16_t{64}})
    sets.push_back(ring_exchange(ring));
  std::map<Strategy, std::uint32_t> wins;
  for (std::size_t set = 0; set < sets.size(); ++set) {
    for (const std::uint32_t effort : {3u, MAX_SCHEDULE_EFFORT}) {
      SCOPED_TRACE(testing::Message() << "set " << set << " effort " << effort);
      ScheduleOptions one;
      one.effort = effort;
      one.threads = 1;
      const auto alone = schedule_phase(d440(), sets[set], one);
      ASSERT_TRUE(alone.has_value()) << alone.error();
      for (const std::uint32_t threads : {2u, 3u, 4u, 5u}) {
        ScheduleOptions more = one;
        more.threads = threads;
        const auto beside = schedule_threaded(d440(), sets[set], more);
        ASSERT_TRUE(beside.has_value()) << beside.error();
        EXPECT_TRUE(*alone == *beside) << threads << " threads";
      }
      ++wins[alone->strategy];
    }
  }
  // Else the second thread's phase was never the one handed on, or strategy 2 (which may split
  // its work over two threads) never won.
  EXPECT_GT(wins[Strategy::GreedyWhole], 0u);
  EXPECT_GT(wins[Strategy::ConflictFreeClasses], 0u);
}

TEST(ScheduleOptimized, ALargePhaseIsTheSameWithItsBuildersOnThreadsOfTheirOwn) {
  // From PIPELINE_THREAD_PIECES pieces on, a greedy strategy places through a builder on a
  // thread of its own when one is left (the sets above are smaller and keep theirs on the
  // calling thread). Whether the greedy wins with strategy 1 (cut) or strategy 3 (whole), one
  // thread and the default must give the same phase, at both efforts.
  const auto requests = random_requests(d440(), 0x1a43f, 2400, 1472);
  std::size_t pieces = 0;
  for (const TransferRequest& request : requests)
    pieces += request.paired ? 1 : request.receivers.size();
  ASSERT_GE(pieces, detail::PIPELINE_THREAD_PIECES) << "the builders stay on the calling thread";
  for (const std::uint32_t effort : {DEFAULT_SCHEDULE_EFFORT, MAX_SCHEDULE_EFFORT}) {
    SCOPED_TRACE(testing::Message() << "effort " << effort);
    ScheduleOptions one;
    one.effort = effort;
    one.threads = 1;
    const auto alone = schedule_phase(d440(), requests, one);
    ASSERT_TRUE(alone.has_value()) << alone.error();
    EXPECT_TRUE(alone->strategy == Strategy::GreedyCut || alone->strategy == Strategy::GreedyWhole)
        << "strategy " << alone->strategy << " wins: the greedy's phase is not compared";
    ScheduleOptions defaults;
    defaults.effort = effort;
    const auto beside = schedule_phase(d440(), requests, defaults);
    ASSERT_TRUE(beside.has_value()) << beside.error();
    EXPECT_TRUE(*alone == *beside)
        << alone->phase.event_cycles << " cycles against " << beside->phase.event_cycles;
    // The same with the greedy's planning on its helpers too, which the call gives them only
    // on larger phases.
    const auto helped = schedule_threaded(d440(), requests, defaults);
    ASSERT_TRUE(helped.has_value()) << helped.error();
    EXPECT_TRUE(*alone == *helped)
        << alone->phase.event_cycles << " cycles against " << helped->phase.event_cycles;
  }
}

TEST(ScheduleOptimized, ClassesPreparedBesideTheGreedyGiveTheSamePhase) {
  // With three threads or more below the largest effort, strategy 2 is made up to its
  // placements beside strategy 1 when the words it would make a tile send lie below the bound:
  // here every ordinary request has one receiver, so they are at most the word bound. The
  // random sets bring paired requests (placed whole before the classes, the give-up checked
  // after each); on the rings strategy 2 wins. One thread prepares nothing beside: the phases
  // must be the same.
  std::vector<std::vector<TransferRequest>> sets = {ring_exchange(24), ring_exchange(64)};
  for (const std::uint64_t seed : {0xbe51de1u, 0xbe51de2u, 0xbe51de3u, 0xbe51de4u}) {
    auto requests = random_requests(d440(), seed, seed % 2 != 0 ? 400 : 120, 16, 4);
    for (TransferRequest& request : requests) {
      if (!request.paired) {
        request.receivers.resize(1);
        request.receive_byte_addresses.resize(1);
      }
    }
    sets.push_back(std::move(requests));
  }
  std::map<Strategy, std::uint32_t> wins;
  for (std::size_t set = 0; set < sets.size(); ++set) {
    SCOPED_TRACE(testing::Message() << "set " << set);
    const std::vector<TransferRequest>& requests = sets[set];
    ASSERT_LT(detail::words_sent_when_cut(d440(), requests),
              phase_lower_bound(d440(), requests).cycles)
        << "strategy 2 is not prepared beside";
    ScheduleOptions one;
    one.threads = 1;
    const auto alone = schedule_phase(d440(), requests, one);
    ASSERT_TRUE(alone.has_value()) << alone.error();
    ++wins[alone->strategy];
    for (const std::uint32_t threads : {3u, 4u}) {
      ScheduleOptions more;
      more.threads = threads;
      const auto beside = schedule_threaded(d440(), requests, more);
      ASSERT_TRUE(beside.has_value()) << beside.error();
      EXPECT_TRUE(*alone == *beside) << threads << " threads";
    }
  }
  EXPECT_GT(wins[Strategy::ConflictFreeClasses], 0u) << "strategy 2's phase is not compared";
}

TEST(ScheduleOptimized, DebugEventsComeOnTheCallingThreadInOneOrder) {
  // While debug events are wanted every strategy runs on the calling thread, builders included:
  // a consumer that captures only that thread sees the events a single-threaded call logs, in
  // the same order, even under a rule that would thread the set whatever its size. The set needs
  // strategy 3, which runs beside strategy 1 at the largest effort; with no wait, strategy 4
  // would repeat strategy 1 and does not run.
  const auto requests = set_with_a_wide_multicast(0x7ead0, 40);
  const auto events_of = [&](std::uint32_t threads, std::uint32_t effort) {
    auto capture = std::make_shared<logging::CapturingConsumer>(
        logging::Filter("ondrix_exchange=debug"), logging::CaptureScope::ThisThread);
    const auto registration = logging::install(capture);
    ScheduleOptions options;
    options.threads = threads;
    options.effort = effort;
    options.receiver_wait_percent = 0;
    const auto scheduled = schedule_threaded(d440(), requests, options);
    if (!scheduled) {
      ADD_FAILURE() << scheduled.error();
      return std::vector<logging::Event>{};
    }
    EXPECT_EQ(scheduled->strategy, Strategy::GreedyWhole)
        << "the set does not need the whole-multicast greedy";
    return capture->events();
  };
  for (const std::uint32_t effort : {DEFAULT_SCHEDULE_EFFORT, MAX_SCHEDULE_EFFORT}) {
    SCOPED_TRACE(testing::Message() << "effort " << effort);
    const auto alone = events_of(1, effort);
    const auto beside = events_of(DEFAULT_SCHEDULE_THREADS, effort);
    EXPECT_FALSE(alone.empty());
    EXPECT_TRUE(alone == beside) << alone.size() << " events against " << beside.size();
  }
}

TEST(ScheduleOptimized, CutsAMulticastWhoseReceiversAreFreeAtDifferentTimes) {
  // Tile 1 is busy receiving 400 words from tile 3; tile 2 is free. A 64-word multicast from 0 to
  // both waits for tile 1 when whole; cut, tile 2 receives at once and the phase is no longer.
  const auto request = [](std::uint16_t source, std::vector<std::uint16_t> receivers,
                          std::uint32_t words, std::uint32_t receive_byte_address) {
    TransferRequest made;
    made.source = source;
    made.receivers = std::move(receivers);
    made.words = words;
    made.send_byte_address = 0x20000;
    made.receive_byte_addresses = {receive_byte_address};
    return made;
  };
  const std::vector<TransferRequest> requests = {request(3, {1}, 400, 0x50000),
                                                 request(0, {1, 2}, 64, 0x60000),
                                                 request(4, {2}, 400, 0x70000)};
  const auto listed = schedule_phase(d440(), requests, as_given());
  const auto optimized = schedule_phase(d440(), requests);
  ASSERT_TRUE(listed.has_value());
  ASSERT_TRUE(optimized.has_value());
  EXPECT_LT(optimized->phase.event_cycles, listed->phase.event_cycles);
  EXPECT_EQ(optimized->placements[1].pieces.size(), 2u);
  expect_pieces_cover_every_receiver(requests, *optimized);
}

TEST(ScheduleOptimized, NoRequestsGiveAnEmptyPhase) {
  const auto scheduled = schedule_phase(d440(), {});
  ASSERT_TRUE(scheduled.has_value());
  EXPECT_EQ(scheduled->phase.event_cycles, 0u);
  EXPECT_EQ(scheduled->lower_bound.cycles, 0u);
  EXPECT_EQ(scheduled->ratio, 1.0);
  EXPECT_TRUE(std::ranges::none_of(scheduled->phase.programs,
                                   [](const auto& program) { return program.has_value(); }));
}

// --- refusals ------------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::function<void(TransferRequest&)> spoil;
  ExchangeError expected;
};

TEST(ScheduleRefusal, NamesTheRequestAndItsErrorInBothOrders) {
  const RefusalCase cases[] = {
      {"no words", [](TransferRequest& r) { r.words = 0; }, ExchangeError::count(0)},
      {"no receivers", [](TransferRequest& r) { r.receivers.clear(); },
       ExchangeError::receiver_set()},
      {"receiver beyond the card", [](TransferRequest& r) { r.receivers[1] = 1472; },
       ExchangeError::receiver_set()},
      {"source beyond the card", [](TransferRequest& r) { r.source = 1500; },
       ExchangeError::tile(1500)},
      {"misaligned send address", [](TransferRequest& r) { r.send_byte_address = 0x20002; },
       ExchangeError::address(0x20002)},
      {"receive address beyond 20 bits",
       [](TransferRequest& r) { r.receive_byte_addresses = {0x100000}; },
       ExchangeError::address(0x100000)},
      {"three addresses for two receivers",
       [](TransferRequest& r) {
         r.receive_byte_addresses = {0x50000, 0x51000, 0x52000};
       },
       ExchangeError::schedule("receive address count")},
      {"no address", [](TransferRequest& r) { r.receive_byte_addresses.clear(); },
       ExchangeError::schedule("receive address count")},
      {"reserved receiver", [](TransferRequest& r) { r.reserved = {r.receivers[0]}; },
       ExchangeError::duplicate_tile()},
      {"reserved tile beyond the card", [](TransferRequest& r) { r.reserved = {1472}; },
       ExchangeError::tile(1472)},
      {"paired to half a pair",
       [](TransferRequest& r) {
         r.paired = true;
         r.receivers.pop_back();
       },
       ExchangeError::receiver_set()},
  };
  constexpr std::size_t SPOILED = 3;
  for (const RefusalCase& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    auto requests = random_requests(d440(), 0xbad, 6, TILE_SPAN, /*paired_one_in=*/1000);
    requests[SPOILED].receivers = {20, 21};
    requests[SPOILED].receive_byte_addresses = {0x58000};
    requests[SPOILED].words = 64;
    requests[SPOILED].source = 22;
    refusal.spoil(requests[SPOILED]);
    for (const ScheduleOptions& options : {as_given(), ScheduleOptions{}}) {
      const auto scheduled = schedule_phase(d440(), requests, options);
      ASSERT_FALSE(scheduled.has_value());
      EXPECT_EQ(scheduled.error(), (ScheduleError{SPOILED, refusal.expected}));
    }
  }
}

TEST(ScheduleRefusal, TheFirstRefusalInListOrderWins) {
  // The builder refuses request 2 (its reserved tile is also a receiver); request 4 cannot even
  // be planned. Both orders report request 2, as the builder loop meets it first.
  auto requests = random_requests(d440(), 0xbad, 6, TILE_SPAN, /*paired_one_in=*/1000);
  requests[2].reserved = {requests[2].receivers[0]};
  requests[4].words = 0;
  for (const ScheduleOptions& options : {as_given(), ScheduleOptions{}}) {
    const auto scheduled = schedule_phase(d440(), requests, options);
    ASSERT_FALSE(scheduled.has_value());
    EXPECT_EQ(scheduled.error(), (ScheduleError{2, ExchangeError::duplicate_tile()}));
  }
}

TEST(ScheduleRefusal, PrintsTheIndexAndTheError) {
  std::ostringstream out;
  out << ScheduleError{7, ExchangeError::count(0)};
  EXPECT_EQ(out.str(), "ScheduleError { request_index: 7, error: Count(0) }");
}

TEST(ScheduleStrategy, PrintsItsNameAndKeepsTheNumberPhaseRecordsCarry) {
  // The numbers are the ones written into phase.json and handed to Python.
  const struct {
    Strategy strategy;
    const char* name;
    std::uint32_t number;
  } cases[] = {
      {Strategy::ListOrder, "ListOrder", 0},
      {Strategy::GreedyCut, "GreedyCut", 1},
      {Strategy::ConflictFreeClasses, "ConflictFreeClasses", 2},
      {Strategy::GreedyWhole, "GreedyWhole", 3},
      {Strategy::GreedyTighterCut, "GreedyTighterCut", 4},
      {static_cast<Strategy>(9), "Strategy(9)", 9},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    out << c.strategy;
    EXPECT_EQ(out.str(), c.name);
    EXPECT_EQ(strategy_number(c.strategy), c.number) << c.name;
  }
}

}  // namespace
}  // namespace ondrix_exchange::scheduling
