// Unit tests of the tile program schedule: sender conflicts, send starts kept off control cycles,
// receive stream cutovers, refused appends that change nothing, copies and moves that keep their
// own index, search results the append accepts, and the receive-stream control counts of the
// built-in check.

#include "ondrix/exchange/tile_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"
#include "schedule_checks.hpp"
#include "test_support.hpp"
#include "tile_schedule_internal.hpp"

namespace ondrix_exchange {
namespace {

using Kind = ReceiveEventKind;

// S: payload [23, 26), horizon 26; O: source 1, teardown 4, pointer 53, horizon 53.
constexpr const Row& S = test_support::REFERENCE_SENDER_ROW;
constexpr const Row& O = test_support::REFERENCE_RECEIVER_ROW;
// O writing at 0x5000c, just past three words at 0x50000.
constexpr Row O_NEXT = {
    ENTRY_SYNC_INSTRUCTION, 0x64000000, 0x64008640, 0x61814003, RETURN_INSTRUCTION, 0, 0, 0, 0};

ExchangeError schedule_text(std::string_view text) {
  return ExchangeError::schedule(text);
}

// O at offset 10 receiving three words: (11 source), (14 teardown), (63 pointer), horizon 66.
TileProgramSchedule receiving_o_at_10() {
  TileProgramSchedule schedule;
  EXPECT_TRUE(schedule.append_receiver_at(O, 10, 3).has_value());
  return schedule;
}

tests::StreamControlCounts program_controls(const TileProgramSchedule& schedule) {
  const auto program = schedule.finish();
  EXPECT_TRUE(program.has_value()) << program.error();
  if (!program)
    return {};
  const auto counts = tests::performed_stream_controls(*program);
  EXPECT_TRUE(counts.has_value()) << counts.error();
  return counts.value_or(tests::StreamControlCounts{});
}

// --- senders ---------------------------------------------------------------------------

TEST(TileScheduleSenders, AMessageStartsWherePlacedOnesEnd) {
  TileProgramSchedule schedule;
  EXPECT_EQ(schedule.earliest_sender_offset(S, 0), 0u);
  ASSERT_TRUE(schedule.append_sender_at(S, 0).has_value());
  ASSERT_EQ(schedule.senders().size(), 1u);
  EXPECT_EQ(schedule.senders()[0], (ScheduledSenderRow{S, 23, 26}));
  EXPECT_EQ(schedule.event_cycles(), 26u);
  // [23, 26) is taken: the next copy starts at 26, offset 3.
  EXPECT_EQ(schedule.earliest_sender_offset(S, 0), 3u);

  const TileProgramSchedule before = schedule;
  const auto refused = schedule.append_sender_at(S, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), schedule_text("overlapping outgoing messages"));
  EXPECT_EQ(schedule, before);
}

TEST(TileScheduleSenders, SendStartsStayOffReceiveControls) {
  TileProgramSchedule schedule = receiving_o_at_10();
  const std::vector<ReceiveEvent> events = {
      {11, 0x64000000, Kind::OrdinarySource},
      {14, 0x64008640, Kind::OrdinaryNeutral},
      {63, 0x61814000, Kind::Pointer},
  };
  EXPECT_EQ(std::vector(schedule.receive_events().begin(), schedule.receive_events().end()),
            events);
  EXPECT_EQ(schedule.event_cycles(), 66u);
  EXPECT_EQ(schedule.receive_stream(), (ReceiveStream{ReceiveMode::Ordinary, 14, 66, 0x5000c}));

  // Offsets 39 and 40 would issue the send on cycle 62 or 63, just before or on the pointer.
  struct Case {
    std::uint32_t requested;
    std::uint32_t offset;
  };
  for (const Case test : {Case{38, 38}, Case{39, 41}, Case{40, 41}, Case{41, 41}}) {
    SCOPED_TRACE(test.requested);
    EXPECT_EQ(schedule.earliest_sender_offset(S, test.requested), test.offset);
  }

  const TileProgramSchedule before = schedule;
  const auto refused = schedule.append_sender_at(S, 40);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), schedule_text("unencodable initial send control"));
  EXPECT_EQ(schedule, before);
  EXPECT_TRUE(schedule.append_sender_at(S, 41).has_value());
  EXPECT_TRUE(schedule.finish().has_value());
}

// --- receive streams ---------------------------------------------------------------------

TEST(TileScheduleStreams, ContiguousCutoverKeepsOnePointerAndOneTeardown) {
  TileProgramSchedule schedule = receiving_o_at_10();
  // previous source [11, 14): O_NEXT's source at 1 + 13 takes over on cycle 14.
  EXPECT_EQ(schedule.earliest_receiver_offset(O_NEXT, 3, 0), 13u);
  ASSERT_TRUE(schedule.append_receiver_at(O_NEXT, 13, 3).has_value());

  const std::vector<ReceiveEvent> events = {
      {11, 0x64000000, Kind::OrdinarySource},
      {63, 0x61814000, Kind::Pointer},
      {14, 0x64000000, Kind::OrdinarySource},
      {17, 0x64008640, Kind::OrdinaryNeutral},
  };
  EXPECT_EQ(std::vector(schedule.receive_events().begin(), schedule.receive_events().end()),
            events);
  EXPECT_EQ(schedule.event_cycles(), 69u);
  EXPECT_EQ(schedule.receive_stream(), (ReceiveStream{ReceiveMode::Ordinary, 17, 69, 0x50018}));
  EXPECT_EQ(program_controls(schedule),
            (tests::StreamControlCounts{.teardowns = 1, .xpic_controls = 3, .pointer_writes = 1}));
}

TEST(TileScheduleStreams, NonContiguousCutoverWritesThePointerAgain) {
  TileProgramSchedule schedule = receiving_o_at_10();
  // The pointer bound 66 - 53 equals the source bound 14 - 1.
  EXPECT_EQ(schedule.earliest_receiver_offset(O, 3, 0), 13u);
  ASSERT_TRUE(schedule.append_receiver_at(O, 13, 3).has_value());
  const auto events = schedule.receive_events();
  EXPECT_TRUE(std::ranges::find(events, ReceiveEvent{66, 0x61814000, Kind::Pointer}) !=
              events.end());
  EXPECT_TRUE(std::ranges::find(events, ReceiveEvent{14, 0x64008640, Kind::OrdinaryNeutral}) ==
              events.end());
  EXPECT_EQ(program_controls(schedule),
            (tests::StreamControlCounts{.teardowns = 1, .xpic_controls = 3, .pointer_writes = 2}));
}

TEST(TileScheduleStreams, RefusedOverlapLeavesTheStreamUnchanged) {
  TileProgramSchedule schedule = receiving_o_at_10();
  const TileProgramSchedule before = schedule;
  const auto refused = schedule.append_receiver_at(O_NEXT, 12, 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), schedule_text("overlapping receive streams"));
  EXPECT_EQ(schedule, before);
}

TEST(TileScheduleStreams, ReceiveControlsStayOffSendStarts) {
  TileProgramSchedule schedule;
  ASSERT_TRUE(schedule.append_sender_at(S, 0).has_value());
  // O's controls at 1, 4 and 53 plus the offset may not land on cycle 23 or 24.
  struct Case {
    std::uint32_t requested;
    std::uint32_t offset;
  };
  for (const Case test :
       {Case{0, 0}, Case{19, 21}, Case{20, 21}, Case{21, 21}, Case{22, 24}, Case{23, 24}}) {
    SCOPED_TRACE(test.requested);
    EXPECT_EQ(schedule.earliest_receiver_offset(O, 3, test.requested), test.offset);
  }
}

TEST(TileScheduleStreams, AddressOverflowIsReportedBeforeTheStreamOverlap) {
  TileProgramSchedule schedule = receiving_o_at_10();
  // Offset 12 overlaps the stream, and 0x3fffffff words past 0x5000c leave 32 bits.
  const TileProgramSchedule before = schedule;
  const auto refused = schedule.append_receiver_at(O_NEXT, 12, 0x3fffffff);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), schedule_text("receive address overflow"));
  EXPECT_EQ(schedule, before);
}

// --- value semantics -----------------------------------------------------------------------

// What the searches and checks of `schedule` answer from a range of requested offsets. They read
// the schedule's index, which equality of the parts does not compare.
std::vector<std::string> answers(const TileProgramSchedule& schedule) {
  std::vector<std::string> out;
  const auto text = [&](const auto& result) {
    std::ostringstream line;
    if (result) {
      if constexpr (!std::is_void_v<typename std::remove_cvref_t<decltype(result)>::value_type>)
        line << *result;
      else
        line << "ok";
    } else {
      line << result.error();
    }
    out.push_back(line.str());
  };
  for (const std::uint32_t requested : {0u, 3u, 10u, 12u, 20u, 40u, 66u, 100u}) {
    text(schedule.earliest_sender_offset(S, requested));
    text(schedule.earliest_receiver_offset(O_NEXT, 3, requested));
    text(schedule.sender_is_encodable_at(S, requested));
    text(schedule.receiver_is_encodable_at(O_NEXT, requested, 3));
  }
  text(schedule.finish_status());
  return out;
}

TEST(TileScheduleValue, CopiesAndMovesCarryTheirOwnIndex) {
  const TileProgramSchedule fresh = receiving_o_at_10();
  const TileProgramSchedule original = receiving_o_at_10();
  TileProgramSchedule copy = original;
  const auto send_offset = copy.earliest_sender_offset(S, 0);
  ASSERT_TRUE(send_offset.has_value()) << send_offset.error();
  ASSERT_TRUE(copy.append_sender_at(S, *send_offset).has_value());
  const auto receive_offset = copy.earliest_receiver_offset(O_NEXT, 3, 0);
  ASSERT_TRUE(receive_offset.has_value()) << receive_offset.error();
  ASSERT_TRUE(copy.append_receiver_at(O_NEXT, *receive_offset, 3).has_value());
  // The copy's changes reach neither the original's parts nor its index.
  EXPECT_EQ(original, fresh);
  EXPECT_EQ(answers(original), answers(fresh));
  const std::vector<std::string> changed = answers(copy);
  EXPECT_NE(changed, answers(fresh));

  // Assignment over a schedule with more placed than the one assigned, and from an empty one.
  TileProgramSchedule assigned = copy;
  assigned = original;
  EXPECT_EQ(answers(assigned), answers(fresh));
  assigned = TileProgramSchedule{};
  EXPECT_EQ(answers(assigned), answers(TileProgramSchedule{}));
  EXPECT_NE(answers(assigned), answers(fresh));

  // A move takes the index along; the schedule moved from takes a copy again.
  TileProgramSchedule moved = std::move(copy);
  EXPECT_EQ(answers(moved), changed);
  copy = original;
  EXPECT_EQ(answers(copy), answers(fresh));
  assigned = std::move(moved);
  EXPECT_EQ(answers(assigned), changed);
}

// --- search results the append accepts ----------------------------------------------------

// A previous receive and the next one on the same tile. `written_rule_offset` is the least offset
// the stream bounds allow when the payload bound is dropped for a row at the stream's next
// address, or the source select alone is taken as the source start: the append refuses it.
struct AcceptedSearchCase {
  std::string_view name;
  Row previous;
  std::uint32_t previous_words;
  Row next;
  std::uint32_t next_words;
  std::uint32_t offset;
  std::uint32_t written_rule_offset;
};

std::vector<AcceptedSearchCase> accepted_search_cases() {
  const std::uint32_t entry = ENTRY_SYNC_INSTRUCTION;
  const std::uint32_t ret = RETURN_INSTRUCTION;
  // Ordinary: source 1, pointer 100 (0x50000), teardown 101.
  const Row late_pointer = {entry,
                            delay_xpic(0, 0, 0),
                            delay_pic(98, 0, 0x14000),
                            delay_xpic(0, 0, TILE_MUX_EXCHANGE),
                            ret,
                            0,
                            0,
                            0,
                            0};
  // Paired partner row without mux controls: format start 54, pointer 56 at 0x5000c, format end
  // 118, horizon 125.
  const Row paired_at_next = {entry,
                              delay_pic(53, 1, 1),
                              delay_pic(1, 0, 0x14003),
                              delay_pic(61, 1, 0),
                              delay(6),
                              ret,
                              0,
                              0,
                              0};
  // Paired, 128 words: format start 54, pointer 56 at 0x60000, format end 182.
  const Row paired_128 = {entry,
                          delay_pic(53, 1, 1),
                          delay_pic(1, 0, 0x18000),
                          delay_pic(125, 1, 0),
                          delay(5),
                          ret,
                          0,
                          0,
                          0};
  // Ordinary, pointer before source: pointer 1 at 0x60400 (0x60000 + 128 * 8), source 22,
  // teardown 23.
  const Row early_pointer_at_next = {entry,
                                     delay_pic(0, 0, 0x18100),
                                     delay_xpic(20, 0, 5),
                                     delay_xpic(0, 0, TILE_MUX_EXCHANGE),
                                     ret,
                                     0,
                                     0,
                                     0,
                                     0};
  // The 52-word multicast shape: pointer one cycle earlier relative to its source (1 -> 52)
  // than O's (1 -> 53); at 0x5000c.
  const Row fifty_two_at_next = {entry,
                                 delay_xpic(0, 0, 0),
                                 delay_pic(50, 0, 0x14003),
                                 delay_xpic(0, 0, TILE_MUX_EXCHANGE),
                                 delay(55),
                                 ret,
                                 0,
                                 0,
                                 0};
  // Ordinary, pointer first: pointer 1 at 0x50000, source 22, teardown 23.
  const Row early_pointer = {entry,
                             delay_pic(0, 0, 0x14000),
                             delay_xpic(20, 0, 5),
                             delay_xpic(0, 0, TILE_MUX_EXCHANGE),
                             ret,
                             0,
                             0,
                             0,
                             0};
  // Paired with the format start (1) before the source (11): pointer 13, teardown 20, format
  // end 30.
  const Row format_first = {entry,
                            delay_pic(0, 1, 1),
                            delay_xpic(9, 1, 5),
                            delay_pic(1, 0, 0x15000),
                            delay_xpic(6, 1, TILE_MUX_EXCHANGE),
                            delay_pic(9, 1, 0),
                            ret,
                            0,
                            0};
  return {
      // late_pointer's pointer follows its source by an odd 99 cycles, so its last word is
      // written on 103 and the previous payload ends at 104: 104 - 56 = 48, though the address
      // follows on.
      {"paired row at the next address of an ordinary stream", late_pointer, 3, paired_at_next, 3,
       48, 0},
      // previous payload [56, 184), source end 182: 184 - 1 = 183 beats 182 - 22 = 160.
      {"ordinary row at the next address of a paired stream", paired_128, 128,
       early_pointer_at_next, 3, 183, 160},
      // previous payload ends at 56: 56 - 52 = 4 beats the source bound 4 - 1 = 3.
      {"52-word row at the next address of a 3-word receive", O, 3, fifty_two_at_next, 3, 4, 3},
      // previous source ends at 22 + 40 = 62: 62 - 1 (format start) = 61, not 62 - 11 = 51.
      {"format start before the source select", early_pointer, 40, format_first, 3, 61, 51},
  };
}

TEST(TileScheduleSearch, EveryReceiverOffsetFoundIsAccepted) {
  for (const AcceptedSearchCase& test : accepted_search_cases()) {
    SCOPED_TRACE(test.name);
    TileProgramSchedule schedule;
    ASSERT_TRUE(schedule.append_receiver_at(test.previous, 0, test.previous_words).has_value());

    const auto offset = schedule.earliest_receiver_offset(test.next, test.next_words, 0);
    ASSERT_TRUE(offset.has_value()) << offset.error();
    EXPECT_EQ(*offset, test.offset);

    TileProgramSchedule written_rule = schedule;
    const auto refused =
        written_rule.append_receiver_at(test.next, test.written_rule_offset, test.next_words);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), schedule_text("overlapping receive streams"));

    ASSERT_TRUE(schedule.append_receiver_at(test.next, *offset, test.next_words).has_value());
    EXPECT_TRUE(schedule.finish().has_value());
  }
}

TEST(TileScheduleSearch, OnlyAnOrdinaryReceiveReplacesTheTeardownItMeets) {
  // Previous: pointer 1, source [22, 25), teardown 25. Next: a paired row (it has a format
  // window) whose source select carries no paired flag, on 1; its source start 1 + 24 meets the
  // teardown on 25. The append keeps that teardown (the row is not Ordinary), so the search may
  // not count the meeting as a replacement: it steps on to 25.
  const Row early_pointer = {ENTRY_SYNC_INSTRUCTION,
                             delay_pic(0, 0, 0x14000),
                             delay_xpic(20, 0, 5),
                             delay_xpic(0, 0, TILE_MUX_EXCHANGE),
                             RETURN_INSTRUCTION,
                             0,
                             0,
                             0,
                             0};
  // Source 1, format start 2, pointer 3, format end 4, teardown 14.
  const Row paired_with_ordinary_source = {ENTRY_SYNC_INSTRUCTION,
                                           delay_xpic(0, 0, 5),
                                           delay_pic(0, 1, 1),
                                           delay_pic(0, 0, 0x15000),
                                           delay_pic(0, 1, 0),
                                           delay_xpic(9, 0, TILE_MUX_EXCHANGE),
                                           RETURN_INSTRUCTION,
                                           0,
                                           0};
  TileProgramSchedule schedule;
  ASSERT_TRUE(schedule.append_receiver_at(early_pointer, 0, 3).has_value());
  EXPECT_EQ(schedule.earliest_receiver_offset(paired_with_ordinary_source, 3, 0), 25u);

  TileProgramSchedule meeting = schedule;
  ASSERT_TRUE(meeting.append_receiver_at(paired_with_ordinary_source, 24, 3).has_value());
  EXPECT_EQ(meeting.finish().error(), schedule_text("incompatible simultaneous receive controls"));
  ASSERT_TRUE(schedule.append_receiver_at(paired_with_ordinary_source, 25, 3).has_value());
  EXPECT_TRUE(schedule.finish().has_value());
}

TEST(TileScheduleSearch, ReceiverSearchReportsRowsItCannotBound) {
  TileProgramSchedule schedule = receiving_o_at_10();
  // No pointer control: with a stream present the payload bound cannot be taken.
  const Row no_pointer = {
      ENTRY_SYNC_INSTRUCTION, 0x64000000, 0x64008640, RETURN_INSTRUCTION, 0, 0, 0, 0, 0};
  EXPECT_EQ(schedule.earliest_receiver_offset(no_pointer, 3, 0),
            std::unexpected(schedule_text("receive pointer event")));
  EXPECT_EQ(schedule.earliest_receiver_offset(O, 3, 0xffffffff),
            std::unexpected(schedule_text("receive offset overflow")));
}

TEST(TileScheduleSearch, AStepPastTheLastCycleReportsTheWindowError) {
  // At the requested offset O's payload ends exactly on the last cycle; a placed source on its
  // source cycle forces one more step, where the payload no longer fits in 32 bits.
  constexpr std::uint32_t requested = 0xffffffff - 56;
  const TileProgramSchedule schedule = TileProgramSchedule::from_parts(
      {}, {{requested + 1, 0x64000007, Kind::OrdinarySource}}, 0xffffffff, std::nullopt);
  EXPECT_EQ(schedule.earliest_receiver_offset(O, 3, requested),
            std::unexpected(schedule_text("receive payload timing overflow")));
  EXPECT_EQ(schedule.earliest_receiver_offset(O, 3, requested - 1), requested - 1);
}

// The lookups that gallop back from the end land where the binary searches land: on empty
// ranges, before the first and past the last record, on runs of equal cycles, at every distance
// from the end.
TEST(TileScheduleSearch, LookupsFromTheEndFindTheBinarySearchBounds) {
  check_harness::Rng rng(0x7a11);
  for (int round = 0; round < 400; ++round) {
    std::vector<ReceiveEvent> events(rng.uniform_inclusive<std::size_t>(0, 69));
    std::uint32_t cycles = 0;
    for (ReceiveEvent& event : events) {
      cycles += rng.uniform_inclusive<std::uint32_t>(0, 2);  // runs of equal cycles
      event.cycles = cycles;
    }
    for (std::uint32_t key = 0; key <= cycles + 2; ++key) {
      SCOPED_TRACE(testing::Message() << events.size() << " events, key " << key);
      EXPECT_EQ(detail::lower_bound_near_end(events, key),
                std::ranges::lower_bound(events, key, {}, &ReceiveEvent::cycles));
      EXPECT_EQ(detail::upper_bound_near_end(events, key),
                std::ranges::upper_bound(events, key, {}, &ReceiveEvent::cycles));
    }
  }
}

// --- receive-stream control counts (the built-in check's property) -------------------------

TEST(ReceiverStreamControls, PointerAndNextSourceShareOnePair) {
  // With words = 52 + 2 * row, a receive's pointer takes effect on its source end, where the
  // next back-to-back receive selects its source: one SENDPICP pair carries both.
  const Topology topology = Topology::d440();
  const std::uint16_t receiver = 100;
  const std::uint16_t physical = topology.physical(receiver).value();
  const std::uint32_t words = 52 + 2 * (physical >> 6);
  ASSERT_GE(words, 53u);
  const std::array<tests::StreamReceive, 3> receives = {{{0, 0}, {1, 0}, {2, 0}}};
  const auto outcome = tests::place_receiver_stream(topology, receiver, words, 0x50000, receives);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->expected,
            (tests::StreamControlCounts{.teardowns = 1, .xpic_controls = 4, .pointer_writes = 1}));
  EXPECT_EQ(outcome->performed, outcome->expected);
  EXPECT_EQ(outcome->program_event_cycles, outcome->schedule_event_cycles);

  // The pair is there, so counting delay XPIC words alone misses a source selection.
  const auto& program = outcome->program;
  EXPECT_TRUE(std::ranges::any_of(
      program, [](std::uint32_t word) { return is_send_control_pair(word) && (word & 7) == 0; }));
  const auto delay_xpic_words = std::ranges::count_if(
      program, [](std::uint32_t word) { return (word & OPCODE_MASK) == DELAY_XPIC_OPCODE; });
  EXPECT_EQ(delay_xpic_words, 3);
}

TEST(ReceiverStreamControls, FarSourceAfterTheSourceEndKeepsTheTeardown) {
  // Tile 1 reaches tile 0 at once (time to mux below 0); tile 780 needs 112 cycles, so its
  // source select at 113 lies after the first receive's source end 54 even at offset 0.
  const Topology topology = Topology::d440();
  ASSERT_LE(time_to_mux(topology.physical(1).value(), topology.physical(0).value()), 0);
  ASSERT_EQ(time_to_mux(topology.physical(780).value(), topology.physical(0).value()), 112);
  const std::array<tests::StreamReceive, 2> receives = {{{1, 0}, {780, 0}}};
  const auto outcome = tests::place_receiver_stream(topology, 0, 53, 0x50000, receives);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->expected,
            (tests::StreamControlCounts{.teardowns = 2, .xpic_controls = 4, .pointer_writes = 1}));
  EXPECT_EQ(outcome->performed, outcome->expected);
}

TEST(ReceiverStreamControls, AddressGapsWriteThePointerAgain) {
  const Topology topology = Topology::d440();
  const std::array<tests::StreamReceive, 4> receives = {{{5, 0}, {6, 0}, {7, 3}, {8, 0}}};
  const auto outcome = tests::place_receiver_stream(topology, 300, 64, 0x52000, receives);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->expected.pointer_writes, 2u);
  EXPECT_EQ(outcome->performed, outcome->expected);
}

TEST(ReceiverStreamControls, SignaturesFoldKindsToPointerOrMux) {
  struct Case {
    std::uint32_t word;
    tests::ControlSignature receive;
    tests::ControlSignature send;
  };
  const Case cases[] = {
      // delay PIC pointer; as a SENDPIC word its selector bits 19..18 are 0, a mux
      {0x61814000, {Kind::Pointer, 0x14000}, {Kind::OrdinarySource, 0}},
      // delay PIC format start folds into Pointer
      {0x61a40001, {Kind::Pointer, 1}, {Kind::OrdinarySource, 1}},
      {0x64008640, {Kind::OrdinaryNeutral, 0x640}, {Kind::OrdinaryNeutral, 0x640}},
      // paired source (bit 13) folds into the ordinary kind
      {0x64002005, {Kind::OrdinarySource, 5}, {Kind::OrdinarySource, 5}},
      // SENDPIC with a pointer (selector 2) and with a format control (selector 3)
      {0x70195000, {Kind::OrdinarySource, 0x1000}, {Kind::Pointer, 0x15000}},
      {0x701c0001, {Kind::OrdinarySource, 1}, {Kind::Pointer, 1}},
      // SENDPIC with a teardown (selector 0)
      {0x70100640, {Kind::OrdinaryNeutral, 0x640}, {Kind::OrdinaryNeutral, 0x640}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.word);
    EXPECT_EQ(tests::receive_control_signature(test.word), test.receive);
    EXPECT_EQ(tests::send_control_signature(test.word), test.send);
  }
}

}  // namespace
}  // namespace ondrix_exchange
