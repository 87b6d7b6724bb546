// Unit tests of the phase program builder: transfer timing, reserved tiles, refusals that leave
// every tile unchanged, the fixed-point search and its alignment retry, and two properties over
// random phases on the d440 topology.

#include "ondrix/exchange/phase_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/diagnostic/decoder.hpp"
#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/reserved_tiles.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"
#include "ondrix_testing/random_phase.hpp"
#include "ondrix_testing/refusal_run_phase.hpp"
#include "phase_builder_access.hpp"
#include "test_support.hpp"

namespace ondrix_exchange {
namespace {

using test_support::RandomPhase;
using Tiles = std::vector<std::uint16_t>;

// S: payload [23, 26), horizon 26; O: source 1, teardown 4, pointer 53, horizon 53.
constexpr const Row& S = test_support::REFERENCE_SENDER_ROW;
constexpr const Row& O = test_support::REFERENCE_RECEIVER_ROW;

const MulticastPlan ONE_RECEIVER{S, {O}};
const MulticastPlan TWO_RECEIVERS{S, {O, O}};
const Tiles NONE;

ExchangeError schedule_text(std::string_view text) {
  return ExchangeError::schedule(text);
}

std::vector<TileProgramSchedule> snapshot(const PhaseProgramBuilder& builder) {
  return {builder.tile_states().begin(), builder.tile_states().end()};
}

std::vector<std::uint32_t> event_cycles_of(const PhaseProgramBuilder& builder) {
  std::vector<std::uint32_t> cycles;
  for (const TileProgramSchedule& schedule : builder.tile_states())
    cycles.push_back(schedule.event_cycles());
  return cycles;
}

// S on tile 0 and O on tile 1 at offset 10, receiving three words: tile 1 selects the source
// at 11 and holds it over [11, 14).
const PhaseTransferTiming TIMING_AT_10{33, 36, 36, {63}, {66}, {66}, 66, {11}, {14}};

// --- timing and placement ------------------------------------------------------------------

TEST(PhaseBuilderTiming, TimingAtAnOffsetChangesNothing) {
  const PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  EXPECT_EQ(builder.transfer_timing_at(0, Tiles{1}, ONE_RECEIVER, 10, 3), TIMING_AT_10);
  EXPECT_EQ(snapshot(builder), std::vector<TileProgramSchedule>(4));
}

TEST(PhaseBuilderTiming, AppendPlacesRowsAndReservesWithoutRows) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  EXPECT_EQ(builder.append_transfer_at(0, Tiles{2}, Tiles{1}, ONE_RECEIVER, 10, 3), TIMING_AT_10);
  EXPECT_EQ(event_cycles_of(builder), (std::vector<std::uint32_t>{36, 66, 36, 0}));
  const TileProgramSchedule& reserved = builder.tile_states()[2];
  EXPECT_TRUE(reserved.senders().empty());
  EXPECT_TRUE(reserved.receive_events().empty());
  EXPECT_FALSE(reserved.receive_stream().has_value());

  const auto phase = std::move(builder).finish();
  ASSERT_TRUE(phase.has_value()) << phase.error();
  EXPECT_EQ(phase->tile_event_cycles, (std::vector<std::uint32_t>{36, 66, 36, 0}));
  EXPECT_EQ(phase->event_cycles, 66u);
  ASSERT_EQ(phase->programs.size(), 4u);
  EXPECT_TRUE(phase->programs[0].has_value());
  EXPECT_TRUE(phase->programs[1].has_value());
  // The reserved tile only waits until the sender's horizon.
  EXPECT_EQ(phase->programs[2], (std::vector<std::uint32_t>{delay(35), RETURN_INSTRUCTION}));
  EXPECT_FALSE(phase->programs[3].has_value());
}

// The form that writes over a kept timing: the same timing as the returning form, none of a
// timing it overwrites left behind (a two-receiver transfer before a one-receiver one), and the
// same refusal, which changes no tile.
TEST(PhaseBuilderTiming, AnAppendIntoAKeptTimingEqualsTheReturningForm) {
  PhaseProgramBuilder returning = PhaseProgramBuilder::create(4);
  PhaseProgramBuilder kept = PhaseProgramBuilder::create(4);
  PhaseTransferTiming timing;
  const auto first = returning.append_transfer_at(3, NONE, Tiles{1, 2}, TWO_RECEIVERS, 0, 3);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(kept.append_transfer_at(3, NONE, Tiles{1, 2}, TWO_RECEIVERS, 0, 3, timing));
  EXPECT_EQ(timing, *first);
  ASSERT_EQ(timing.receiver_source_starts.size(), 2u);

  const auto second = returning.append_transfer_at(0, NONE, Tiles{2}, ONE_RECEIVER, 200, 3);
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_TRUE(kept.append_transfer_at(0, NONE, Tiles{2}, ONE_RECEIVER, 200, 3, timing));
  EXPECT_EQ(timing, *second);

  const auto before = snapshot(kept);
  const auto refused = kept.append_transfer_at(0, NONE, Tiles{0}, ONE_RECEIVER, 400, 3, timing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            returning.append_transfer_at(0, NONE, Tiles{0}, ONE_RECEIVER, 400, 3).error());
  EXPECT_EQ(snapshot(kept), before);
  EXPECT_EQ(std::move(kept).finish(), std::move(returning).finish());
}

TEST(PhaseBuilderTiming, AnEmptyPhaseHasNoPrograms) {
  const auto phase = PhaseProgramBuilder::create(3).finish();
  ASSERT_TRUE(phase.has_value());
  EXPECT_EQ(phase->programs, (std::vector<std::optional<std::vector<std::uint32_t>>>(3)));
  EXPECT_EQ(phase->event_cycles, 0u);
  EXPECT_EQ(PhaseProgramBuilder::create(0).finish()->event_cycles, 0u);
}

// --- refusals --------------------------------------------------------------------------------

struct RefusedTransfer {
  std::string_view name;
  std::uint16_t source;
  Tiles reserved;
  Tiles receivers;
  MulticastPlan plan;
  ExchangeError error;
};

TEST(PhaseBuilderRefusals, AFailedAppendChangesNoTile) {
  // Tile 2 already receives O at offset 10 (its source interval is [11, 14)).
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  ASSERT_TRUE(builder.append_transfer_at(0, NONE, Tiles{2}, ONE_RECEIVER, 10, 3).has_value());
  const std::vector<RefusedTransfer> cases = {
      {"reserved source", 3, {3}, {1}, ONE_RECEIVER, ExchangeError::duplicate_tile()},
      {"reserved receiver", 3, {1}, {1}, ONE_RECEIVER, ExchangeError::duplicate_tile()},
      {"receiver is the source", 3, NONE, {3}, ONE_RECEIVER, ExchangeError::duplicate_tile()},
      {"receiver twice", 3, NONE, {1, 1}, TWO_RECEIVERS, ExchangeError::duplicate_tile()},
      {"reserved twice", 3, {0, 0}, {1}, ONE_RECEIVER, ExchangeError::duplicate_tile()},
      {"source beyond the tiles", 4, NONE, {1}, ONE_RECEIVER, ExchangeError::tile(4)},
      {"reserved beyond the tiles", 3, {9}, {1}, ONE_RECEIVER, ExchangeError::tile(9)},
      {"receiver beyond the tiles", 3, NONE, {5}, ONE_RECEIVER, ExchangeError::tile(5)},
      {"rows and receivers differ",
       3,
       NONE,
       {1},
       TWO_RECEIVERS,
       schedule_text("receiver row count")},
      // Source 3 and receiver 1 take their rows; receiver 2's stream refuses the overlap.
      {"last receiver refuses",
       3,
       {0},
       {1, 2},
       TWO_RECEIVERS,
       schedule_text("overlapping receive streams")},
      {"source refuses",
       0,
       NONE,
       {1},
       ONE_RECEIVER,
       schedule_text("overlapping outgoing messages")},
  };
  for (const RefusedTransfer& test : cases) {
    SCOPED_TRACE(test.name);
    const std::vector<TileProgramSchedule> before = snapshot(builder);
    const auto placed =
        builder.append_transfer_at(test.source, test.reserved, test.receivers, test.plan, 10, 3);
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error(), test.error);
    EXPECT_EQ(snapshot(builder), before);
  }
}

TEST(PhaseBuilderRefusals, TimingErrorsComeBeforeAppendErrors) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  // The reserved tile is also the source (an append error), and receiver 7 does not exist (a
  // timing error): the timing error is reported.
  EXPECT_EQ(builder.append_transfer_at(0, Tiles{0}, Tiles{7}, ONE_RECEIVER, 10, 3),
            std::unexpected(ExchangeError::tile(7)));
  EXPECT_EQ(builder.transfer_timing_at(0, Tiles{0}, ONE_RECEIVER, 10, 3),
            std::unexpected(ExchangeError::duplicate_tile()));
}

TEST(PhaseBuilderRefusals, TheSearchChecksTilesButNotDuplicates) {
  const PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  EXPECT_EQ(builder.earliest_transfer_offset(4, NONE, Tiles{1}, ONE_RECEIVER, 3, 0),
            std::unexpected(ExchangeError::tile(4)));
  EXPECT_EQ(builder.earliest_transfer_offset(0, Tiles{8}, Tiles{1}, ONE_RECEIVER, 3, 0),
            std::unexpected(ExchangeError::tile(8)));
  EXPECT_EQ(builder.earliest_transfer_offset(0, NONE, Tiles{6}, ONE_RECEIVER, 3, 0),
            std::unexpected(ExchangeError::tile(6)));
  EXPECT_EQ(builder.earliest_transfer_offset(0, NONE, Tiles{1}, TWO_RECEIVERS, 3, 0),
            std::unexpected(schedule_text("receiver row count")));
  // Each receiver is tried on its own copy: a tile named twice is searched twice.
  EXPECT_EQ(builder.earliest_transfer_offset(0, NONE, Tiles{1, 1}, TWO_RECEIVERS, 3, 0), 0u);
}

// S sends three words: a receiver may take a prefix of them, never more. The words are checked
// right after the row count, before any tile.
TEST(PhaseBuilderRefusals, MoreWordsThanTheSenderSendsAreRefused) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  EXPECT_EQ(builder.earliest_transfer_offset(0, NONE, Tiles{1}, ONE_RECEIVER, 4, 0),
            std::unexpected(ExchangeError::count(4)));
  EXPECT_EQ(builder.earliest_transfer_offset(9, Tiles{8}, Tiles{7}, ONE_RECEIVER, 4, 0),
            std::unexpected(ExchangeError::count(4)));
  EXPECT_EQ(builder.earliest_transfer_offset(0, NONE, Tiles{1}, TWO_RECEIVERS, 4, 0),
            std::unexpected(schedule_text("receiver row count")));
  EXPECT_EQ(builder.append_transfer_at(9, Tiles{8}, Tiles{7}, ONE_RECEIVER, 10, 4),
            std::unexpected(ExchangeError::count(4)));
  EXPECT_EQ(builder.append_transfer_at(0, NONE, Tiles{1}, TWO_RECEIVERS, 10, 4),
            std::unexpected(schedule_text("receiver row count")));
  EXPECT_EQ(snapshot(builder), std::vector<TileProgramSchedule>(4));

  EXPECT_EQ(builder.earliest_transfer_offset(0, NONE, Tiles{1}, ONE_RECEIVER, 3, 0), 0u);
  EXPECT_EQ(builder.earliest_transfer_offset(0, NONE, Tiles{1}, ONE_RECEIVER, 2, 0), 0u);
  ASSERT_TRUE(builder.append_transfer_at(0, NONE, Tiles{1}, ONE_RECEIVER, 10, 2).has_value());
  EXPECT_EQ(builder.tile_states()[1].receive_stream()->next_address, 0x50008u);
}

// --- the search ------------------------------------------------------------------------------

TEST(PhaseBuilderSearch, ReservedTilesBoundTheStart) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
  // S at 14 ends at 40: the reserved tile 2 then lasts until 40.
  ASSERT_TRUE(builder.append_transfer_at(0, Tiles{2}, Tiles{1}, ONE_RECEIVER, 14, 3).has_value());
  ASSERT_EQ(builder.tile_states()[2].event_cycles(), 40u);
  EXPECT_EQ(builder.earliest_transfer_offset(4, NONE, Tiles{5}, ONE_RECEIVER, 3, 0), 0u);
  EXPECT_EQ(builder.earliest_transfer_offset(4, Tiles{2}, Tiles{5}, ONE_RECEIVER, 3, 0), 40u);
}

// reserved_tile_use is what an append takes on each reserved tile, and what the scheduler's
// model predicts: S at 14 takes the lane for its payload [37, 40) and the program until its
// horizon 40; a payload that sends nothing takes no lane.
TEST(PhaseBuilderSearch, AnAppendTakesOnAReservedTileWhatReservedTileUseSays) {
  const ReservedTileUse at_14 = reserved_tile_use(sender_row_timing(S, 14).value());
  EXPECT_EQ(at_14, (ReservedTileUse{ReservedTileUse::Lane{37, 40}, 40}));
  std::ostringstream printed;
  printed << at_14;
  EXPECT_EQ(printed.str(), "ReservedTileUse { lane: Some([37, 40)), program_end: 40 }");

  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
  ASSERT_TRUE(builder.append_transfer_at(0, Tiles{2}, Tiles{1}, ONE_RECEIVER, 14, 3).has_value());
  EXPECT_EQ(builder.tile_states()[2].event_cycles(), at_14.program_end);
  // S from tile 2 sends [23 + offset, 26 + offset): ending on the lane's start it fits; one
  // cycle later it moves to start on the lane's end.
  EXPECT_EQ(builder.earliest_transfer_offset(2, NONE, Tiles{5}, ONE_RECEIVER, 3, 11),
            at_14.lane->start - 26);
  EXPECT_EQ(builder.earliest_transfer_offset(2, NONE, Tiles{5}, ONE_RECEIVER, 3, 12),
            at_14.lane->end - 23);

  EXPECT_EQ(reserved_tile_use(SenderRowTiming{5, 5, 9}), (ReservedTileUse{std::nullopt, 9}));
  EXPECT_EQ(reserved_tile_use(SenderRowTiming{5, 6, 9}),
            (ReservedTileUse{ReservedTileUse::Lane{5, 6}, 9}));
}

// A transfer with reserved tiles keeps their lanes taken for its payload (a paired sender drives
// its partner's lane): a later send from a reserved tile misses that interval, and an append
// that would share a lane is refused.
TEST(PhaseBuilderSearch, AReservedLaneStaysTakenForThePayload) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
  // S at 14 sends [37, 40) and reserves tile 2's lane for it.
  ASSERT_TRUE(builder.append_transfer_at(0, Tiles{2}, Tiles{1}, ONE_RECEIVER, 14, 3).has_value());
  struct Search {
    std::string_view name;
    std::uint32_t requested;
    std::uint32_t offset;
  };
  const std::vector<Search> searches = {
      {"before the reservation", 0, 0},  // [23, 26)
      {"ending at its start", 11, 11},   // [34, 37)
      {"meeting its start", 12, 17},     // [35, 38) moves to [40, 43)
      {"inside it", 15, 17},             // [38, 41)
      {"at its end", 17, 17},            // [40, 43)
  };
  for (const Search& search : searches) {
    SCOPED_TRACE(search.name);
    EXPECT_EQ(
        builder.earliest_transfer_offset(2, NONE, Tiles{5}, ONE_RECEIVER, 3, search.requested),
        search.offset);
  }
  // Tile 2's own send at 18 ([41, 44)) and the reservation push a search from 12 in turn: to
  // 17 past the reservation, to 21 past the send.
  ASSERT_TRUE(builder.append_transfer_at(2, NONE, Tiles{6}, ONE_RECEIVER, 18, 3).has_value());
  EXPECT_EQ(builder.earliest_transfer_offset(2, NONE, Tiles{5}, ONE_RECEIVER, 3, 12), 21u);

  // Tile 4 sends [23, 26).
  ASSERT_TRUE(builder.append_transfer_at(4, NONE, Tiles{7}, ONE_RECEIVER, 0, 3).has_value());
  struct SharedLane {
    std::string_view name;
    std::uint16_t source;
    Tiles reserved;
    std::uint32_t offset;
  };
  const std::vector<SharedLane> refused = {
      {"a send from a reserved lane", 2, NONE, 14},       // [37, 40)
      {"reserving a lane that sends", 3, {4}, 0},         // [23, 26)
      {"reserving a lane reserved already", 3, {2}, 13},  // [36, 39)
  };
  for (const SharedLane& test : refused) {
    SCOPED_TRACE(test.name);
    const std::vector<TileProgramSchedule> before = snapshot(builder);
    const auto placed = builder.append_transfer_at(test.source, test.reserved, Tiles{5},
                                                   ONE_RECEIVER, test.offset, 3);
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error(), schedule_text("overlapping outgoing messages"));
    EXPECT_EQ(snapshot(builder), before);
  }
  // Nothing was reserved by the refusals: tile 2 may still send right before [37, 40), and tile
  // 4's lane may be reserved right after its send.
  EXPECT_EQ(builder.earliest_transfer_offset(2, NONE, Tiles{5}, ONE_RECEIVER, 3, 11), 11u);
  EXPECT_TRUE(builder.append_transfer_at(3, Tiles{4}, Tiles{5}, ONE_RECEIVER, 3, 3).has_value());
  EXPECT_TRUE(std::move(builder).finish().has_value());
}

TEST(PhaseBuilderSearch, AReceiverThatPushesTheOffsetSendsTheSearchBackToTheSource) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(6);
  // Tile 0 sends [53, 56); tile 1 receives O at 27: source [28, 31), payload [80, 83).
  ASSERT_TRUE(builder.append_transfer_at(0, NONE, Tiles{2}, ONE_RECEIVER, 30, 3).has_value());
  ASSERT_TRUE(builder.append_transfer_at(3, NONE, Tiles{1}, ONE_RECEIVER, 27, 3).has_value());

  //   tile 1 alone: 30 (stream bounds 31 - 1 and 83 - 53)
  //   tile 0 at 30: [53, 56) is taken, so 33; tile 1 accepts 33 too.
  EXPECT_EQ(builder.tile_states()[0].earliest_sender_offset(S, 0), 0u);
  EXPECT_EQ(builder.tile_states()[1].earliest_receiver_offset(O, 3, 0), 30u);
  EXPECT_EQ(builder.tile_states()[0].earliest_sender_offset(S, 30), 33u);
  const auto offset = builder.earliest_transfer_offset(0, NONE, Tiles{1}, ONE_RECEIVER, 3, 0);
  ASSERT_EQ(offset, 33u);
  EXPECT_TRUE(builder.append_transfer_at(0, NONE, Tiles{1}, ONE_RECEIVER, *offset, 3).has_value());
  EXPECT_TRUE(std::move(builder).finish().has_value());
}

TEST(PhaseBuilderSearch, AnUnalignedControlPairMovesTheTransferOneCycleLater) {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  // Tile 0 receives 52 words of O: source at 1, then pointer and teardown together on 53.
  Row sender_of_52 = S;
  sender_of_52[2] = *resize_send(S[2], 52);
  const MulticastPlan fifty_two_words{sender_of_52, {O}};
  ASSERT_TRUE(builder.append_transfer_at(3, NONE, Tiles{0}, fifty_two_words, 0, 52).has_value());

  // Sending from tile 0 at 28 puts the pair one word into the message ([51, 54)) at an odd
  // word index: the offset is refused, 29 and 30 would start the send on or next to cycle 53,
  // and 31 fits.
  EXPECT_EQ(detail::PhaseProgramBuilderAccess::earliest_transfer_offset_impl(
                builder, 0, NONE, Tiles{1}, ONE_RECEIVER, 3, 28, EncodingValidation::Skip),
            28u);
  EXPECT_EQ(builder.transfer_is_encodable_at(0, Tiles{1}, ONE_RECEIVER, 28, 3),
            std::unexpected(schedule_text("SENDPICP instruction alignment")));
  const auto offset = builder.earliest_transfer_offset(0, NONE, Tiles{1}, ONE_RECEIVER, 3, 28);
  ASSERT_EQ(offset, 31u);
  EXPECT_TRUE(builder.transfer_is_encodable_at(0, Tiles{1}, ONE_RECEIVER, 31, 3).has_value());
  EXPECT_TRUE(builder.append_transfer_at(0, NONE, Tiles{1}, ONE_RECEIVER, 31, 3).has_value());
  EXPECT_TRUE(std::move(builder).finish().has_value());
}

// An append at an offset the search did not return can leave a tile whose own program cannot
// align a control pair. The search then cannot succeed past that tile's end and must say so
// instead of stepping through every later cycle.
TEST(PhaseBuilderSearch, ATileThatAlreadyRefusesAlignmentEndsTheSearch) {
  MulticastPlan plan;
  plan.sender = Row{ENTRY_SYNC_INSTRUCTION, *encode_send(0, 3, 0), RETURN_INSTRUCTION};
  // One word: source at 1, pointer at 2, teardown moved to 2 with it.
  plan.receivers.push_back(Row{ENTRY_SYNC_INSTRUCTION, delay_xpic(0, 0, 0x40),
                               delay_pic(0, 0, 0x14000), delay_xpic(0, 0, TILE_MUX_EXCHANGE),
                               RETURN_INSTRUCTION});
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  ASSERT_TRUE(builder.append_transfer_at(0, NONE, Tiles{1}, plan, 0, 1).has_value());
  const auto alignment = std::unexpected(schedule_text("SENDPICP instruction alignment"));
  ASSERT_EQ(builder.tile_states()[1].finish(), alignment);

  EXPECT_EQ(builder.earliest_transfer_offset(0, NONE, Tiles{1}, plan, 1, 0), alignment);
  // A transfer on other tiles is not held up by the broken one.
  EXPECT_TRUE(builder.earliest_transfer_offset(2, NONE, Tiles{3}, plan, 1, 0).has_value());
  EXPECT_EQ(std::move(builder).finish(), alignment);
}

// The same one-word receive on empty tiles: its source select (a timed XPIC word straight after
// the plain delays) and the pointer/teardown pair on the next cycle leave the pair on an odd
// word index at every offset below 4096, where the first long delay changes the word count. The
// search steps through each of them and returns the first offset that emits.
TEST(PhaseBuilderSearch, TheAlignmentRetryStepsUntilTheDelayWordsRestoreParity) {
  MulticastPlan plan;
  plan.sender = Row{ENTRY_SYNC_INSTRUCTION, *encode_send(0, 3, 0), RETURN_INSTRUCTION};
  plan.receivers.push_back(Row{ENTRY_SYNC_INSTRUCTION, delay_xpic(0, 0, 0x40),
                               delay_pic(0, 0, 0x14000), delay_xpic(0, 0, TILE_MUX_EXCHANGE),
                               RETURN_INSTRUCTION});
  const PhaseProgramBuilder builder = PhaseProgramBuilder::create(4);
  const auto alignment = std::unexpected(schedule_text("SENDPICP instruction alignment"));
  for (const std::uint32_t refused : {0u, 1u, 2048u, 4095u}) {
    EXPECT_EQ(builder.transfer_is_encodable_at(0, Tiles{1}, plan, refused, 1), alignment)
        << "offset " << refused;
  }
  EXPECT_EQ(builder.earliest_transfer_offset(0, NONE, Tiles{1}, plan, 1, 0), 4096u);
}

// A tile whose own program already fails inside a message fails the same way for every
// transfer placed wholly after that message (ondrix_testing/refusal_run_phase.hpp): the search
// takes the alignment refusals of the source first and the failure of tile 0 once the source emits,
// and must reach that answer by counting the refusals, not by emitting each of them.
TEST(PhaseBuilderSearch, ATileThatFailsBeforeTheTransferIsNotEmittedOnceARefusalRun) {
  const test_support::RefusalRunPhase phase = test_support::refusal_run_phase();
  const PhaseProgramBuilder& builder = phase.builder;
  const auto horizon = std::unexpected(schedule_text("sender payload horizon"));
  ASSERT_EQ(builder.tile_states()[0].finish(), horizon);
  const auto alignment = std::unexpected(schedule_text("SENDPICP instruction alignment"));
  ASSERT_EQ(builder.tile_states()[1].finish(), alignment);

  const MulticastPlan& multicast = phase.multicast;
  const std::uint32_t requested = phase.requested;
  for (const std::uint32_t refused : {requested, requested + 100'000, requested + 199'000}) {
    EXPECT_EQ(builder.transfer_is_encodable_at(1, phase.receivers, multicast, refused, 8),
              alignment)
        << "offset " << refused;
  }

  TransferSearchSteps steps;
  EXPECT_EQ(builder.earliest_transfer_offset(1, phase.reserved, phase.receivers, multicast, 8,
                                             requested, steps),
            horizon);
  EXPECT_LE(steps.emissions, 8u) << steps.fixed_points << " fixed points";
  // Without the broken tile the same refusal run ends where tile 1 first emits: there the
  // transfer meets tile 0's failure, one offset earlier still the refusal.
  const Tiles others = {2, 6, 7};
  const MulticastPlan without_tile_0{
      multicast.sender, {multicast.receivers[1], multicast.receivers[2], multicast.receivers[3]}};
  const auto emits =
      builder.earliest_transfer_offset(1, phase.reserved, others, without_tile_0, 8, requested);
  ASSERT_TRUE(emits.has_value()) << emits.error();
  EXPECT_GT(*emits, requested + 199'000);
  EXPECT_EQ(builder.transfer_is_encodable_at(1, phase.receivers, multicast, *emits, 8), horizon);
  EXPECT_EQ(builder.transfer_is_encodable_at(1, phase.receivers, multicast, *emits - 1, 8),
            alignment);
}

// A receiver that emits inside a long message before the refusing tile
// (ondrix_testing/refusal_run_phase.hpp): the search must pass the run in whole steps bounded
// by the tiles up to the refusing one, not emit once per refused offset.
TEST(PhaseBuilderSearch, AReceiverInsideALongMessageBeforeTheRefusingTileKeepsTheRunWhole) {
  const test_support::MessageRefusalRunPhase phase = test_support::message_refusal_run_phase();
  const PhaseProgramBuilder& builder = phase.builder;
  ASSERT_EQ(builder.tile_states()[2].senders().size(), 2u);
  const MulticastPlan& multicast = phase.multicast;
  const std::uint32_t requested = phase.requested;
  const auto alignment = std::unexpected(schedule_text("SENDPICP instruction alignment"));
  ASSERT_EQ(builder.transfer_is_encodable_at(1, phase.receivers, multicast, requested, 1),
            alignment);
  const MulticastPlan to_tile_2{multicast.sender, {multicast.receivers[0]}};
  ASSERT_TRUE(builder.transfer_is_encodable_at(1, Tiles{2}, to_tile_2, requested, 1).has_value());

  TransferSearchSteps steps;
  const auto offset =
      builder.earliest_transfer_offset(1, NONE, phase.receivers, multicast, 1, requested, steps);
  ASSERT_TRUE(offset.has_value()) << offset.error();
  EXPECT_GT(*offset, requested + 3'000);
  EXPECT_TRUE(builder.transfer_is_encodable_at(1, phase.receivers, multicast, *offset, 1));
  EXPECT_EQ(builder.transfer_is_encodable_at(1, phase.receivers, multicast, *offset - 1, 1),
            alignment);
  EXPECT_LE(steps.emissions, 8u) << steps.fixed_points << " fixed points";

  // The same multicast once more from the phase's start, with the first one placed: its run
  // lies in the second message, after the placed receive there, and is passed in whole steps
  // close behind that receive's controls (the placed control's chunk reaches the new one) as
  // well as past them.
  PhaseProgramBuilder placed = builder;
  ASSERT_TRUE(placed.append_transfer_at(1, NONE, phase.receivers, multicast, *offset, 1));
  TransferSearchSteps again;
  const auto second =
      placed.earliest_transfer_offset(1, NONE, phase.receivers, multicast, 1, 2, again);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_GT(*second, *offset);
  EXPECT_LE(again.emissions, 16u) << again.fixed_points << " fixed points";
}

TEST(PhaseBuilderSearch, A52WordReceiveAtTheNextAddressIsPlacedWhereItFits) {
  // Planner rows: a 52-word receiver row sets its pointer one cycle earlier relative to its
  // source than a 53-word one. Written on at the contiguous address, it must still start its
  // payload after the previous one ends.
  const Topology topology = Topology::d440();
  const Tiles receivers = {0};
  const MulticastPlan first = topology.multicast(5, receivers, 53, 0).value();
  MulticastPlan second = topology.multicast(6, receivers, 52, 0).value();
  ASSERT_TRUE(patch_receiver_address(second.receivers[0], 0x50000 + 4 * 53).has_value());

  PhaseProgramBuilder builder = PhaseProgramBuilder::create(1472);
  const auto first_offset = builder.earliest_transfer_offset(5, NONE, receivers, first, 53, 0);
  ASSERT_TRUE(first_offset.has_value()) << first_offset.error();
  ASSERT_TRUE(builder.append_transfer_at(5, NONE, receivers, first, *first_offset, 53));

  const auto offset = builder.earliest_transfer_offset(6, NONE, receivers, second, 52, 0);
  ASSERT_TRUE(offset.has_value()) << offset.error();
  ASSERT_GT(*offset, 0u);
  PhaseProgramBuilder one_earlier = builder;
  EXPECT_EQ(one_earlier.append_transfer_at(6, NONE, receivers, second, *offset - 1, 52),
            std::unexpected(schedule_text("overlapping receive streams")));
  ASSERT_TRUE(builder.append_transfer_at(6, NONE, receivers, second, *offset, 52).has_value());
  const auto phase = std::move(builder).finish();
  ASSERT_TRUE(phase.has_value()) << phase.error();
  EXPECT_TRUE(phase->programs[0].has_value());
}

// --- properties over random phases -----------------------------------------------------------

TEST(PhaseBuilderProperties, EverySearchedOffsetIsAcceptedAndEveryProgramValidates) {
  for (const std::uint64_t seed : {0x7068617365ull, 0x62756c6b31ull, 0x62756c6b32ull}) {
    SCOPED_TRACE(seed);
    RandomPhase phase(seed);
    PhaseProgramBuilder builder = PhaseProgramBuilder::create(1472);
    int placed = 0;
    for (int draw = 0; draw < 250; ++draw) {
      const auto transfer = phase.next();
      if (!transfer)
        continue;
      SCOPED_TRACE(draw);
      const auto offset = builder.earliest_transfer_offset(transfer->source, transfer->reserved,
                                                           transfer->receivers, transfer->plan,
                                                           transfer->words, transfer->requested);
      ASSERT_TRUE(offset.has_value()) << offset.error();
      EXPECT_GE(*offset, transfer->requested);
      const auto timing = builder.transfer_timing_at(transfer->source, transfer->receivers,
                                                     transfer->plan, *offset, transfer->words);
      ASSERT_TRUE(timing.has_value()) << timing.error();
      const auto appended =
          builder.append_transfer_at(transfer->source, transfer->reserved, transfer->receivers,
                                     transfer->plan, *offset, transfer->words);
      ASSERT_TRUE(appended.has_value()) << appended.error();
      EXPECT_EQ(*appended, *timing);
      ++placed;
    }
    EXPECT_GT(placed, 200);
    const std::vector<std::uint32_t> cycles = event_cycles_of(builder);
    const auto finished = std::move(builder).finish();
    ASSERT_TRUE(finished.has_value()) << finished.error();
    EXPECT_EQ(finished->tile_event_cycles, cycles);
    EXPECT_EQ(finished->event_cycles, *std::ranges::max_element(cycles));
    for (std::size_t tile = 0; tile < cycles.size(); ++tile) {
      EXPECT_EQ(finished->programs[tile].has_value(), cycles[tile] != 0) << tile;
      // Event cycles mean one thing: the program's words, decoded, last exactly that long.
      if (finished->programs[tile]) {
        const auto decoded = diagnostic::diagnose_plan_program(*finished->programs[tile], {});
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(decoded->event_cycles, cycles[tile]) << tile;
      }
    }
  }
}

// An append right after the search that returned its offset takes what the search computed
// there; it must return and leave exactly what the same append returns and leaves on a copy
// that was not searched (a copy is another builder: the search's results stay with the one it
// searched). The calls that differ from the search (a tile named twice, a receiver that is the
// source, another word count or offset) must not take them.
TEST(PhaseBuilderProperties, AnAppendAfterItsSearchEqualsOneWithout) {
  RandomPhase phase(0x6d656d6f);
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(1472);
  int compared = 0;
  for (int draw = 0; draw < 300; ++draw) {
    const auto transfer = phase.next();
    if (!transfer)
      continue;
    SCOPED_TRACE(draw);
    const auto offset =
        builder.earliest_transfer_offset(transfer->source, transfer->reserved, transfer->receivers,
                                         transfer->plan, transfer->words, 0);
    ASSERT_TRUE(offset.has_value()) << offset.error();
    Tiles doubled = transfer->reserved;
    doubled.push_back(transfer->receivers.back());
    Tiles with_source = transfer->receivers;
    with_source.back() = transfer->source;
    const std::uint32_t fewer_words = transfer->words > 1 ? transfer->words - 1 : 1;
    struct Variant {
      const Tiles& reserved;
      const Tiles& receivers;
      std::uint32_t offset;
      std::uint32_t words;
    };
    const Variant variants[] = {
        {doubled, transfer->receivers, *offset, transfer->words},
        {transfer->reserved, with_source, *offset, transfer->words},
        {transfer->reserved, transfer->receivers, *offset + 1, transfer->words},
        {transfer->reserved, transfer->receivers, *offset, fewer_words},
        {transfer->reserved, transfer->receivers, *offset, transfer->words},
    };
    for (const Variant& variant : variants) {
      // Each variant on a copy that is searched just before it, the last one on the builder.
      const bool last = &variant == &variants[std::size(variants) - 1];
      PhaseProgramBuilder copy = builder;
      PhaseProgramBuilder& searched = last ? builder : copy;
      PhaseProgramBuilder unsearched = builder;
      ASSERT_EQ(searched.earliest_transfer_offset(transfer->source, transfer->reserved,
                                                  transfer->receivers, transfer->plan,
                                                  transfer->words, 0),
                offset);
      const auto appended =
          searched.append_transfer_at(transfer->source, variant.reserved, variant.receivers,
                                      transfer->plan, variant.offset, variant.words);
      const auto expected =
          unsearched.append_transfer_at(transfer->source, variant.reserved, variant.receivers,
                                        transfer->plan, variant.offset, variant.words);
      ASSERT_EQ(appended, expected);
      ASSERT_EQ(snapshot(searched), snapshot(unsearched));
      ++compared;
    }
  }
  EXPECT_GT(compared, 1000);
  EXPECT_TRUE(std::move(builder).finish().has_value());
}

TEST(PhaseBuilderProperties, AFailedAppendLeavesEveryScheduleAsItWas) {
  RandomPhase phase(0x6661696c6564);
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(1472);
  std::map<std::string_view, int> refusals;
  int receiver_step_refusals = 0;
  for (int draw = 0; draw < 300; ++draw) {
    const auto transfer = phase.next();
    if (!transfer)
      continue;
    SCOPED_TRACE(draw);
    // Try the transfer where it likely collides, and with a tile named twice.
    const auto horizon = std::ranges::max(event_cycles_of(builder));
    const std::uint32_t early = phase.rng().uniform_inclusive<std::uint32_t>(0, horizon);
    Tiles doubled = transfer->reserved;
    doubled.push_back(transfer->receivers.back());
    const std::vector<TileProgramSchedule> before = snapshot(builder);
    for (const auto& [reserved, offset] :
         {std::pair{transfer->reserved, early}, std::pair{doubled, early + 1}}) {
      const auto attempt = builder.append_transfer_at(
          transfer->source, reserved, transfer->receivers, transfer->plan, offset, transfer->words);
      if (attempt.has_value())
        break;  // it fitted there; the snapshot no longer applies
      EXPECT_EQ(snapshot(builder), before) << attempt.error();
      ++refusals[attempt.error().message()];
      if (attempt.error() == schedule_text("overlapping receive streams"))
        ++receiver_step_refusals;
    }
    const auto offset =
        builder.earliest_transfer_offset(transfer->source, transfer->reserved, transfer->receivers,
                                         transfer->plan, transfer->words, 0);
    ASSERT_TRUE(offset.has_value()) << offset.error();
    ASSERT_TRUE(builder.append_transfer_at(transfer->source, transfer->reserved,
                                           transfer->receivers, transfer->plan, *offset,
                                           transfer->words));
  }
  // Refusals from the tile appends (the sender's and a receiver's, after the source took its
  // row on its copy) and from duplicate tiles all occurred.
  EXPECT_GT(refusals["overlapping outgoing messages"], 0);
  EXPECT_GT(receiver_step_refusals, 0);
  EXPECT_GT(refusals[""], 0);  // DuplicateTile carries no text
  EXPECT_TRUE(std::move(builder).finish().has_value());
}

}  // namespace
}  // namespace ondrix_exchange
