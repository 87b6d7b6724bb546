// Equality of the phase builder with the reference builder (ondrix_testing): random phases are
// driven through both side by side, and every search, timing, encodability check, append and
// finish must return the same value or the same error, with the same schedules on every tile.
//
// Each phase draws transfers among twenty tiles (RandomPhase): ordinary and paired multicasts,
// reserved tiles, receives that follow on at the previous receive's next address, counts around
// 52 + 2 x row, one-word receives whose control pair can only align at some offsets, and calls
// that fail (duplicate or missing tiles, more words than the sender sends, appends where the
// tiles are taken). Appends go to the searched offset, or to an offset the search did not return.
//
// The suite runs PHASES phases; ONDRIX_LONG_PROPERTY=<n> runs n instead.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/plan.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"
#include "ondrix_testing/random_phase.hpp"
#include "ondrix_testing/reference_phase_builder.hpp"
#include "phase_builder_access.hpp"
#include "test_support.hpp"

namespace ondrix_exchange {
namespace {

using reference::ReferencePhaseProgramBuilder;
using test_support::RandomPhase;
using Tiles = std::vector<std::uint16_t>;

constexpr std::uint16_t TILES = 1472;
constexpr int PHASES = 60;
constexpr std::uint64_t FIRST_SEED = 0x6571756174696f6e;

int phase_count() {
  if (const char* long_run = std::getenv("ONDRIX_LONG_PROPERTY"))
    return std::max(1, std::atoi(long_run));
  return PHASES;
}

// One word from tile to tile: the source select is a timed word straight after the delays, the
// pointer and the teardown one cycle later form a control pair, which aligns only where the
// delays in front of it leave an even word count.
MulticastPlan one_word_plan() {
  MulticastPlan plan;
  plan.sender = Row{ENTRY_SYNC_INSTRUCTION, *encode_send(0, 3, 0), RETURN_INSTRUCTION};
  plan.receivers.push_back(Row{ENTRY_SYNC_INSTRUCTION, delay_xpic(0, 0, 0x40),
                               delay_pic(0, 0, 0x14000), delay_xpic(0, 0, TILE_MUX_EXCHANGE),
                               RETURN_INSTRUCTION});
  return plan;
}

struct Builders {
  PhaseProgramBuilder library = PhaseProgramBuilder::create(TILES);
  ReferencePhaseProgramBuilder reference = ReferencePhaseProgramBuilder::create(TILES);
};

// What the calls of one phase exercised, summed over all phases.
struct Coverage {
  int searches = 0;
  int search_errors = 0;
  int appends = 0;
  int append_errors = 0;
  int appends_off_search = 0;
  int alignment_refusals = 0;
  int finish_errors = 0;
};

std::uint32_t latest_event_cycles(const PhaseProgramBuilder& builder, const RandomPhase& phase) {
  std::uint32_t latest = 0;
  for (const std::uint16_t tile : phase.tiles())
    latest = std::max(latest, builder.tile_states()[tile].event_cycles());
  return latest;
}

void expect_same_finish(const Builders& builders, Coverage& coverage) {
  PhaseProgramBuilder library = builders.library;
  ReferencePhaseProgramBuilder reference = builders.reference;
  const auto library_phase = std::move(library).finish();
  const auto reference_phase = std::move(reference).finish();
  ASSERT_EQ(library_phase.has_value(), reference_phase.has_value())
      << "library " << testing::PrintToString(library_phase) << ", reference "
      << testing::PrintToString(reference_phase);
  if (!library_phase) {
    EXPECT_EQ(library_phase.error(), reference_phase.error());
    ++coverage.finish_errors;
    return;
  }
  EXPECT_TRUE(*library_phase == *reference_phase);
}

void run_phase(std::uint64_t seed, Coverage& coverage) {
  RandomPhase phase(seed, {.counts_near_row_latency = true});
  check_harness::Rng& rng = phase.rng();
  Builders builders;
  const int draws = rng.uniform_inclusive<int>(8, 60);
  for (int draw = 0; draw < draws; ++draw) {
    auto transfer = phase.next();
    if (!transfer)
      continue;
    SCOPED_TRACE(draw);
    if (rng.uniform<int>(0, 40) == 0) {
      transfer->plan = one_word_plan();
      transfer->receivers.resize(1);
      transfer->words = 1;
    }
    // Calls that fail: a tile named twice or beyond the chip, more words than the sender sends.
    Tiles reserved = transfer->reserved;
    std::uint32_t words = transfer->words;
    switch (rng.uniform<int>(0, 16)) {
      case 0:
        reserved.push_back(transfer->receivers.back());
        break;
      case 1:
        reserved.push_back(TILES);
        break;
      case 2:
        words += 1;
        break;
      case 3:
        words = rng.uniform_inclusive<std::uint32_t>(1, words);
        break;
      default:
        break;
    }
    const std::uint32_t latest = latest_event_cycles(builders.library, phase);
    const std::uint32_t requested =
        rng.boolean() ? transfer->requested : rng.uniform_inclusive<std::uint32_t>(0, latest + 64);

    const auto found = builders.library.earliest_transfer_offset(
        transfer->source, reserved, transfer->receivers, transfer->plan, words, requested);
    ASSERT_EQ(found, builders.reference.earliest_transfer_offset(transfer->source, reserved,
                                                                 transfer->receivers,
                                                                 transfer->plan, words, requested));
    ASSERT_EQ(detail::PhaseProgramBuilderAccess::earliest_transfer_offset_impl(
                  builders.library, transfer->source, reserved, transfer->receivers, transfer->plan,
                  words, requested, EncodingValidation::Skip),
              builders.reference.earliest_transfer_offset_impl(
                  transfer->source, reserved, transfer->receivers, transfer->plan, words, requested,
                  EncodingValidation::Skip));
    ++coverage.searches;
    if (!found)
      ++coverage.search_errors;

    std::vector<std::uint32_t> probes = {requested};
    if (found)
      probes.insert(probes.end(), {*found, *found == 0 ? 0 : *found - 1});
    for (const std::uint32_t offset : probes) {
      SCOPED_TRACE(offset);
      const auto encodable = builders.library.transfer_is_encodable_at(
          transfer->source, transfer->receivers, transfer->plan, offset, words);
      ASSERT_EQ(encodable,
                builders.reference.transfer_is_encodable_at(transfer->source, transfer->receivers,
                                                            transfer->plan, offset, words));
      if (!encodable &&
          encodable.error() == ExchangeError::schedule("SENDPICP instruction alignment"))
        ++coverage.alignment_refusals;
      ASSERT_EQ(builders.library.transfer_timing_at(transfer->source, transfer->receivers,
                                                    transfer->plan, offset, words),
                builders.reference.transfer_timing_at(transfer->source, transfer->receivers,
                                                      transfer->plan, offset, words));
    }

    std::uint32_t offset = found ? *found : requested;
    if (!found || rng.uniform<int>(0, 4) == 0) {
      offset = rng.uniform_inclusive<std::uint32_t>(0, latest + 64);
      ++coverage.appends_off_search;
    }
    SCOPED_TRACE(offset);
    const auto appended = builders.library.append_transfer_at(
        transfer->source, reserved, transfer->receivers, transfer->plan, offset, words);
    ASSERT_EQ(appended,
              builders.reference.append_transfer_at(transfer->source, reserved, transfer->receivers,
                                                    transfer->plan, offset, words));
    ++coverage.appends;
    if (!appended)
      ++coverage.append_errors;
    for (const std::uint16_t tile : phase.tiles()) {
      ASSERT_TRUE(reference::same_parts(builders.library.tile_states()[tile],
                                        builders.reference.tile_states()[tile]))
          << "tile " << tile << ": " << builders.library.tile_states()[tile];
    }
    if (draw % 16 == 15)
      expect_same_finish(builders, coverage);
  }
  ASSERT_TRUE(reference::same_tile_states(builders.library, builders.reference));
  expect_same_finish(builders, coverage);
}

// The one-word receive refuses alignment while the words in front of its control pair are odd:
// the timed source select alone, or with 2 or 4... plain delays, for 2^19 offsets at a time.
// The builder moves past such runs at once; it must land exactly where the reference's single
// steps land: at each boundary, with placements in front or behind (near or far), and failing
// alike at the end of the 32-bit range.
//
//   gap to the source select:  1 .. 4096 | 4097 .. 4096 + 2^19 | .. + 2^20 | ...
//   words before the pair:     1 (odd)   | 2 (even)            | 3 (odd)   | ...
//
// With a one-word receive placed later on the source tile (from tile 2), the new message's
// words come before that receive's pair, which is refused while the delays before the message,
// after it (to the receive's timed control, or to a message placed in between) and the
// message take an odd word count in all.
TEST(PhaseBuilderEquality, AnAlignmentRetryLandsWhereSingleStepsLand) {
  constexpr std::uint32_t DELAY = 1u << 19;
  constexpr std::uint32_t LAST = std::numeric_limits<std::uint32_t>::max();
  const MulticastPlan plan = one_word_plan();
  // One-word transfers placed first: source, receiver, offset.
  struct Placement {
    std::uint16_t source;
    std::uint16_t receiver;
    std::uint32_t offset;
  };
  struct Case {
    std::vector<Placement> placed;
    std::uint32_t requested;  // for a transfer from tile 0 to tile 1
  };
  const auto in_front = [](std::uint32_t offset) { return std::vector{Placement{0, 1, offset}}; };
  const auto into_source = [](std::uint32_t offset) {
    return std::vector{Placement{2, 0, offset}};
  };
  // Runs of refused offsets alone: [0, 4096), then [4096 + (2k + 1) 2^19, 4096 + (2k + 2) 2^19).
  const Case cases[] = {
      {{}, 0},
      {{}, 4090},
      {{}, 4096 + DELAY - 1},  // accepted where it starts
      {{}, 4096 + 2 * DELAY - 50},
      {{}, 4096 + 4 * DELAY - 7},
      {{}, LAST - 4096 - 64},
      {{}, LAST - 200},
      {{}, LAST - 3},
      {in_front(4096), 4200},
      {in_front(4096), 4096 + 2 * DELAY - 30},
      {in_front(4096 + DELAY - 1), 4096 + 3 * DELAY + 20},
      {in_front(5 * DELAY), 5 * DELAY + 4096 + DELAY - 20},
      {in_front(5 * DELAY), 4096 + 2 * DELAY - 50},
      {in_front(4096 + 2 * DELAY - 20), 4096 + 2 * DELAY - 50},
      {in_front(4096 + 2 * DELAY + 80), 4096 + 2 * DELAY - 50},
      {into_source(4196 + 2000), 4196},
      {into_source(4196 + 4096 + DELAY + 30), 4196},
      {into_source(4196 + 4096 + DELAY - 30), 4196},
      {into_source(DELAY + 2000), DELAY - 30},
      {into_source(3 * DELAY + 100), 3 * DELAY - 4000},
      // A message from the source tile between the new one and the receive: the plain delay to
      // it takes two words until it is 2^19 cycles long.
      {{{0, 3, 4197 + DELAY + 30}, {2, 0, 4197 + DELAY + 30 + 5000}}, 4196},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "requested " << c.requested << " after " << c.placed.size()
                                    << " placements, the first at "
                                    << (c.placed.empty() ? LAST : c.placed.front().offset));
    Builders builders;
    for (const Placement& placement : c.placed) {
      const Tiles receiver = {placement.receiver};
      ASSERT_EQ(builders.library.append_transfer_at(placement.source, {}, receiver, plan,
                                                    placement.offset, 1),
                builders.reference.append_transfer_at(placement.source, {}, receiver, plan,
                                                      placement.offset, 1));
    }
    const Tiles receivers = {1};
    const auto library =
        builders.library.earliest_transfer_offset(0, {}, receivers, plan, 1, c.requested);
    const auto reference =
        builders.reference.earliest_transfer_offset(0, {}, receivers, plan, 1, c.requested);
    EXPECT_EQ(library, reference);
  }
}

// Two receivers whose control pairs align on opposite halves of every 2^20 cycles never align
// together: tile 2 holds a receive whose pair ends its emission 2^19 cycles later than the
// empty tile 1's. Every offset is refused until the horizons near the last cycle, so the search
// from anywhere in that stretch ends as the reference's single steps end from its last cycles;
// the builder crosses the stretch a whole period at a time.
TEST(PhaseBuilderEquality, AnEndlessRefusalEndsWhereTheCycleRangeEnds) {
  constexpr std::uint32_t DELAY = 1u << 19;
  constexpr std::uint32_t LAST = std::numeric_limits<std::uint32_t>::max();
  MulticastPlan plan = one_word_plan();
  plan.receivers.push_back(plan.receivers.front());
  const Tiles receivers = {1, 2};
  // Its pair at q + 2 holds 64 cycles: the delay to the next receive starts at q + 65.
  const std::uint32_t q = DELAY - 65;
  Builders builders;
  const Tiles tile_2 = {2};
  ASSERT_EQ(builders.library.append_transfer_at(3, {}, tile_2, one_word_plan(), q, 1),
            builders.reference.append_transfer_at(3, {}, tile_2, one_word_plan(), q, 1));
  ASSERT_TRUE(builders.library.tile_states()[2].finish_status().has_value());

  const auto near_the_end =
      builders.reference.earliest_transfer_offset(0, {}, receivers, plan, 1, LAST - 4096 - 200);
  ASSERT_FALSE(near_the_end.has_value()) << "no offset aligns both pairs";
  for (const std::uint32_t requested : {0u, 2 * DELAY + 12345, LAST - 4096 - 200}) {
    SCOPED_TRACE(requested);
    EXPECT_EQ(builders.library.earliest_transfer_offset(0, {}, receivers, plan, 1, requested),
              near_the_end);
  }
}

// A search whose sender the source's lane reservation moves until its payload ends past the
// last cycle: the reserved tiles and the receivers are asked at the moved offset before the
// source's schedule is asked again, so a refusal of theirs is what the search returns; the
// overflow of the send only where they accept. Tile 0 sends one word near the top of the range and
// reserves tile 2's lane for it; tile 2 then searches a 64-word message from 10 cycles before that
// word, which meets the reservation and moves to start right after it.
TEST(PhaseBuilderEquality, ALaneReservationThatMovesThePayloadPastTheLastCycleYieldsToReceivers) {
  constexpr std::uint32_t LAST = std::numeric_limits<std::uint32_t>::max();
  MulticastPlan long_message = one_word_plan();
  long_message.sender[1] = *encode_send(63, 3, 0);
  const auto one_word = sender_row_timing(one_word_plan().sender, 0);
  const auto sixty_four = sender_row_timing(long_message.sender, 0);
  ASSERT_TRUE(one_word && sixty_four);
  const std::uint32_t reserved_at = LAST - one_word->start_cycles - 60;
  const std::uint32_t requested =
      reserved_at + one_word->start_cycles - 10 - sixty_four->start_cycles;
  Builders builders;
  const Tiles tile_1 = {1};
  const Tiles tile_2 = {2};
  ASSERT_EQ(
      builders.library.append_transfer_at(0, tile_2, tile_1, one_word_plan(), reserved_at, 1),
      builders.reference.append_transfer_at(0, tile_2, tile_1, one_word_plan(), reserved_at, 1));
  // The payload at the requested offset fits; moved past the reservation it does not.
  ASSERT_LE(std::uint64_t{sixty_four->end_cycles} + requested, LAST);
  ASSERT_GT(std::uint64_t{sixty_four->end_cycles} + requested + 11, LAST);

  struct Case {
    std::string_view name;
    Tiles reserved;
    Tiles receivers;
    std::uint32_t words;
    ExchangeError refusal;
  };
  const std::vector<Case> cases = {
      {"a receiver whose window runs past the last cycle",
       {},
       {3},
       64,
       ExchangeError::schedule("receive source timing overflow")},
      {"a reserved tile beyond the builder", {TILES}, {3}, 1, ExchangeError::tile(TILES)},
      {"a receiver that accepts the moved offset, which the source then refuses",
       {},
       tile_1,
       1,
       ExchangeError::schedule("send offset overflow")},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto found = builders.library.earliest_transfer_offset(
        2, test.reserved, test.receivers, long_message, test.words, requested);
    EXPECT_EQ(found, builders.reference.earliest_transfer_offset(
                         2, test.reserved, test.receivers, long_message, test.words, requested));
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), test.refusal);
  }
}

// The same two receivers with the second one's emission 2^18 cycles later: their refused
// halves overlap into runs of three quarters of a period, which the builder crosses in several
// moves without taking them for an endless refusal; and one receiver's whole run of 2^19
// refusals. The reference steps 2^19 times or more here (over a second, several under the
// sanitizers), so the case runs with ONDRIX_LONG_PROPERTY only.
TEST(PhaseBuilderEquality, OverlappingRefusalRunsEndWhereSingleStepsEnd) {
  if (std::getenv("ONDRIX_LONG_PROPERTY") == nullptr)
    GTEST_SKIP() << "set ONDRIX_LONG_PROPERTY to run";
  constexpr std::uint32_t DELAY = 1u << 19;
  MulticastPlan plan = one_word_plan();
  plan.receivers.push_back(plan.receivers.front());
  const Tiles receivers = {1, 2};
  const std::uint32_t q = DELAY / 2 - 65;
  Builders builders;
  const Tiles tile_2 = {2};
  ASSERT_EQ(builders.library.append_transfer_at(3, {}, tile_2, one_word_plan(), q, 1),
            builders.reference.append_transfer_at(3, {}, tile_2, one_word_plan(), q, 1));
  for (const std::uint32_t requested : {4096 + DELAY, 4096 + 3 * DELAY + 17}) {
    SCOPED_TRACE(requested);
    EXPECT_EQ(builders.library.earliest_transfer_offset(0, {}, receivers, plan, 1, requested),
              builders.reference.earliest_transfer_offset(0, {}, receivers, plan, 1, requested));
  }
  const Tiles tile_1 = {1};
  EXPECT_EQ(
      builders.library.earliest_transfer_offset(0, {}, tile_1, one_word_plan(), 1, 4096 + DELAY),
      builders.reference.earliest_transfer_offset(0, {}, tile_1, one_word_plan(), 1, 4096 + DELAY));
}

// A tile whose own program already fails at a step before the transfer fails the same way at
// every later offset, so the search counts the refusals in front of it rather than emitting
// each; it ends where the reference's single steps end. Tile 2 sends a long message and, just
// before it, receives one word whose control pair cannot align (its own program refuses).
// A one-word receive on tile 2 is fused into that message until it ends: each offset there is
// refused at tile 2's own pair, and the search must say so without stepping through them.
//
// The same with the broken pair inside the message (at 63 and 64, fused into it): emission fails
// there before it looks at any later control.
TEST(PhaseBuilderEquality, ATileThatFailsBeforeTheTransferAnswersEveryLaterOffsetAlike) {
  for (const std::uint32_t broken_at : {1u, 62u}) {
    SCOPED_TRACE(broken_at);
    const Topology topology = Topology::d440();
    Builders builders;
    const Tiles tile_0 = {0};
    const MulticastPlan long_message = topology.multicast(2, tile_0, 4047, 0).value();
    ASSERT_EQ(builders.library.append_transfer_at(2, {}, tile_0, long_message, 0, 4047),
              builders.reference.append_transfer_at(2, {}, tile_0, long_message, 0, 4047));
    const Tiles tile_2 = {2};
    ASSERT_EQ(builders.library.append_transfer_at(3, {}, tile_2, one_word_plan(), broken_at, 1),
              builders.reference.append_transfer_at(3, {}, tile_2, one_word_plan(), broken_at, 1));
    const TileProgramSchedule& tile = builders.library.tile_states()[2];
    ASSERT_EQ(tile.finish_status(),
              std::unexpected(ExchangeError::schedule("SENDPICP instruction alignment")));
    ASSERT_EQ(tile.senders().size(), 1u);
    const std::uint32_t message_end = tile.senders().front().end_cycles;
    ASSERT_GT(message_end, 4000u);

    for (const std::uint32_t requested : {0u, 100u, message_end - 10, message_end + 10}) {
      SCOPED_TRACE(requested);
      TransferSearchSteps steps;
      const auto library = builders.library.earliest_transfer_offset(1, {}, tile_2, one_word_plan(),
                                                                     1, requested, steps);
      EXPECT_EQ(library, builders.reference.earliest_transfer_offset(1, {}, tile_2, one_word_plan(),
                                                                     1, requested));
      EXPECT_LE(steps.emissions, 32u) << steps.fixed_points << " fixed points";
    }
  }
}

// The refusals of a tile decide the search while it refuses, whatever the tiles after it would
// say. Tile 4 is empty: a one-word receive there leaves its pair on an odd word index at every
// offset below 4096. Tile 2 sends two long messages back to back, so the same receive on it is
// fused into them, where the refusal count knows nothing; coming after tile 4, it must not
// make the search emit each of those offsets.
TEST(PhaseBuilderEquality, TheTilesAfterARefusingOneDoNotShortenItsRun) {
  const Topology topology = Topology::d440();
  Builders builders;
  const Tiles tile_0 = {0};
  const MulticastPlan long_message = topology.multicast(2, tile_0, 4047, 0).value();
  for (const std::uint32_t offset : {0u, 4047u}) {
    ASSERT_EQ(builders.library.append_transfer_at(2, {}, tile_0, long_message, offset, 4047),
              builders.reference.append_transfer_at(2, {}, tile_0, long_message, offset, 4047));
  }
  MulticastPlan plan = one_word_plan();
  plan.receivers.push_back(plan.receivers.front());
  const Tiles receivers = {4, 2};
  for (const std::uint32_t requested : {0u, 134u, 3000u}) {
    SCOPED_TRACE(requested);
    TransferSearchSteps steps;
    const auto library =
        builders.library.earliest_transfer_offset(1, {}, receivers, plan, 1, requested, steps);
    ASSERT_TRUE(library.has_value()) << library.error();
    EXPECT_GE(*library, 4096u);
    EXPECT_EQ(library,
              builders.reference.earliest_transfer_offset(1, {}, receivers, plan, 1, requested));
    EXPECT_LE(steps.emissions, 64u) << steps.fixed_points << " fixed points";
  }
}

// The same receive with tile 2 first: its receive lies inside one of tile 2's messages and
// emits there, and tile 4 after it refuses. The run is passed in whole steps only while the
// message's word counts stay (the payload chunks before the receive, its last chunk, the
// send-offs after it), so messages shorter and longer than a send word's 64, up to the longest
// a transfer has, back to back and apart, searched from offsets inside them, end where the
// single steps end. A receive that straddles a message's start or end, whose pair holds into
// the next message, or that lies close behind a placed control in the message is counted in
// parts: a few single steps at each edge, not one per refused offset of the run.
TEST(PhaseBuilderEquality, AReceiverInsideAMessageBeforeTheRefusingTileEndsWhereSingleStepsEnd) {
  const Topology topology = Topology::d440();
  const Tiles tile_0 = {0};
  MulticastPlan plan = one_word_plan();
  plan.receivers.push_back(plan.receivers.front());
  const Tiles receivers = {2, 4};
  check_harness::Rng rng(FIRST_SEED ^ 0x6d657373616765);
  for (const std::uint32_t words : {60u, 130u, 2000u, 4047u, MAX_TRANSFER_WORDS}) {
    for (const std::uint32_t gap : {0u, 3u, 700u}) {
      SCOPED_TRACE(testing::Message() << words << " words, " << gap << " cycles apart");
      Builders builders;
      const auto planned = topology.multicast(2, tile_0, words, 0);
      ASSERT_TRUE(planned.has_value()) << planned.error();
      const MulticastPlan& long_message = *planned;
      for (const std::uint32_t offset : {0u, words + gap}) {
        ASSERT_EQ(
            builders.library.append_transfer_at(2, {}, tile_0, long_message, offset, words),
            builders.reference.append_transfer_at(2, {}, tile_0, long_message, offset, words));
      }
      std::vector<std::uint32_t> requested = {0, 1, words / 2, words > 70 ? words - 70 : 2,
                                              words + gap};
      for (int draw = 0; draw < 4; ++draw)
        requested.push_back(rng.uniform_inclusive<std::uint32_t>(0, 2 * words + gap));
      // Twice: on the messages alone, then with the first search's receive placed in them.
      for (int round = 0; round < 2; ++round) {
        for (const std::uint32_t from : requested) {
          SCOPED_TRACE(testing::Message() << "round " << round << " from " << from);
          TransferSearchSteps steps;
          const auto library =
              builders.library.earliest_transfer_offset(1, {}, receivers, plan, 1, from, steps);
          EXPECT_EQ(library,
                    builders.reference.earliest_transfer_offset(1, {}, receivers, plan, 1, from));
          EXPECT_LE(steps.emissions, 32u) << steps.fixed_points << " fixed points";
        }
        const auto first = builders.library.earliest_transfer_offset(1, {}, receivers, plan, 1, 0);
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_EQ(builders.library.append_transfer_at(1, {}, receivers, plan, *first, 1),
                  builders.reference.append_transfer_at(1, {}, receivers, plan, *first, 1));
      }
    }
  }
}

// A source whose message carries the placed controls of a long receive on its tile: tile 2
// sends 4079 words to tile 0 from cycle 512, and a one-word transfer placed at an offset no
// search returned leaves tile 2 refusing alignment on its own. A 2563-word message from tile 0
// to tile 2 then meets refusals on tile 2 at every offset up to its end, while the message's
// emission on tile 0 (with the receive's controls inside it) changes only where its word counts
// do: the search must end as the single steps end, without emitting each refused offset there.
TEST(PhaseBuilderEquality, AMessageThatCarriesPlacedControlsEndsWhereSingleStepsEnd) {
  Builders builders;
  const MulticastPlan long_message{
      Row{0x41800003, 0x40a0001a, 0x7fe00001, 0x75cf8001, 0x43a00000},
      {Row{0x41800003, 0x64000040, 0x61994000, 0x67ee8640, 0x40a00038, 0x43a00000}}};
  const Tiles tile_0 = {0};
  ASSERT_EQ(builders.library.append_transfer_at(2, {}, tile_0, long_message, 512, 4079),
            builders.reference.append_transfer_at(2, {}, tile_0, long_message, 512, 4079));
  const Row one_word_receiver = {0x41800003, 0x64000040, 0x60014000, 0x64000640, 0x43a00000};
  const MulticastPlan one_word{Row{0x41800003, 0x78000003, 0x43a00000},
                               {one_word_receiver, one_word_receiver}};
  const Tiles tiles_2_4 = {2, 4};
  ASSERT_EQ(builders.library.append_transfer_at(1, {}, tiles_2_4, one_word, 1, 1),
            builders.reference.append_transfer_at(1, {}, tiles_2_4, one_word, 1, 1));
  const MulticastPlan message{
      Row{0x41800003, 0x40a0001e, 0x7fe00001, 0x7049c001, 0x43a00000},
      {Row{0x41800003, 0x64000000, 0x61a94000, 0x66738640, 0x40a00038, 0x43a00000}}};
  const Tiles tile_2 = {2};
  for (const std::uint32_t requested : {43u, 400u, 2000u, 4000u}) {
    SCOPED_TRACE(requested);
    TransferSearchSteps steps;
    const auto library =
        builders.library.earliest_transfer_offset(0, {}, tile_2, message, 2563, requested, steps);
    EXPECT_EQ(library,
              builders.reference.earliest_transfer_offset(0, {}, tile_2, message, 2563, requested));
    EXPECT_LE(steps.emissions, 32u) << steps.fixed_points << " fixed points";
  }
}

TEST(PhaseBuilderEquality, EveryCallReturnsWhatTheReferenceBuilderReturns) {
  const int phases = phase_count();
  Coverage coverage;
  check_harness::Rng seeds(FIRST_SEED);
  for (int index = 0; index < phases; ++index) {
    const std::uint64_t seed = seeds.next_u64();
    SCOPED_TRACE(testing::Message() << "phase " << index << " seed 0x" << std::hex << seed);
    run_phase(seed, coverage);
    if (testing::Test::HasFatalFailure())
      return;
  }
  // The phases reached the paths that matter: failing searches and appends, appends away from
  // the search, offsets refused for alignment, phases that do not finish.
  EXPECT_GT(coverage.search_errors, 0);
  EXPECT_GT(coverage.append_errors, 0);
  EXPECT_GT(coverage.appends_off_search, 0);
  EXPECT_GT(coverage.alignment_refusals, 0);
  EXPECT_GT(coverage.finish_errors, 0);
  std::cout << "[ phases ] " << phases << " phases, " << coverage.searches << " searches ("
            << coverage.search_errors << " failed), " << coverage.appends << " appends ("
            << coverage.append_errors << " failed, " << coverage.appends_off_search
            << " away from the search), " << coverage.alignment_refusals << " alignment refusals, "
            << coverage.finish_errors << " failed finishes\n";
}

}  // namespace
}  // namespace ondrix_exchange
