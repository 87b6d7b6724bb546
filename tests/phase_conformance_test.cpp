// Reference tables for the road of a transfer through one exchange phase: emitted programs around
// control groups and pair alignment, the tile searches at the 32-bit limit and their minimality,
// the order in which the phase builder and the validator report errors, and one relay from plans
// to a finished phase on the d440 card.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/diagnostic/decoder.hpp"
#include "ondrix/exchange/diagnostic/validator.hpp"
#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/log.hpp"
#include "ondrix/exchange/log_consumers.hpp"
#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/program_emission.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/tile_schedule.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"
#include "test_support.hpp"

namespace ondrix_exchange {
namespace {

namespace logging = ondrix_exchange::logging;
using Kind = ReceiveEventKind;
using Tiles = std::vector<std::uint16_t>;
using Words = std::vector<std::uint32_t>;

// The 32-bit cycle limit. S ends 26 cycles after its offset, so MAX - 26 is the last offset whose
// end still fits: MAX - 26 + 26 = MAX.
constexpr std::uint32_t MAX = std::numeric_limits<std::uint32_t>::max();

// Send word 0x7FEA0001 (64 words, direction 1, source word 0x14000), then send_off(35, 1, 0):
// a 100-word message.
constexpr Row HUNDRED_WORD_ROW = {
    ENTRY_SYNC_INSTRUCTION, 0x7FEA0001, 0x74600001, RETURN_INSTRUCTION, 0, 0, 0, 0, 0};
// S: payload [23, 26), horizon 26; O: source 1, teardown 4, pointer 53, horizon 53.
constexpr const Row& S = test_support::REFERENCE_SENDER_ROW;
constexpr const Row& O = test_support::REFERENCE_RECEIVER_ROW;

// The three plans differ only in how many copies of O they carry. A case can thus pair a plan with
// a receiver list of another length to get the row count refusal, or match the lengths and repeat
// a tile.
const MulticastPlan ONE_RECEIVER{S, {O}};
const MulticastPlan TWO_RECEIVERS{S, {O, O}};
const MulticastPlan THREE_RECEIVERS{S, {O, O, O}};
// Stands for an empty list of reserved tiles in the builder calls.
const Tiles NONE;

// The delay field of the event word is zero; emission fills in the wait. A control at cycle c is
// issued by the instruction that starts on c - 1, so at cycle 111 after a message ending on 110
// the word goes out unchanged, while at cycle 50 from the start of a program it becomes
// 0x640C4005, with 49 in the delay field.
constexpr ReceiveEvent source_mux_5(std::uint32_t cycles) {
  return {cycles, 0x64000005, Kind::OrdinarySource};
}
// A neutral select competes with a source select for the same place in an instruction, so the two
// on one cycle are refused as incompatible. Either of them can share a pair with a pointer.
constexpr ReceiveEvent teardown(std::uint32_t cycles) {
  return {cycles, 0x64000640, Kind::OrdinaryNeutral};
}
constexpr ReceiveEvent pointer_0x15000(std::uint32_t cycles) {
  return {cycles, 0x60015000, Kind::Pointer};
}

// The interval is half-open: a start of 10 gives [10, 110). The row's first send begins on its own
// cycle 0, so the start needs no correction for a lead time, unlike S, whose payload begins 23
// cycles after its offset.
ScheduledSenderRow hundred_words_at(std::uint32_t start_cycles) {
  return {HUNDRED_WORD_ROW, start_cycles, start_cycles + 100};
}

// Gives the tables a complete error value, so that comparisons cover both the error's category and
// its text.
ExchangeError schedule_text(std::string_view text) {
  return ExchangeError::schedule(text);
}

// Copies the states out of the builder. The copy stays as it was when later appends change the
// builder, and it can still be read after finish() has consumed the builder.
std::vector<TileProgramSchedule> snapshot(const PhaseProgramBuilder& builder) {
  return {builder.tile_states().begin(), builder.tile_states().end()};
}

// ---------------------------------------------------------------------------------------------
// Emission
// ---------------------------------------------------------------------------------------------

struct EmittedProgram {
  std::string_view name;
  std::vector<ScheduledSenderRow> senders;
  std::vector<ReceiveEvent> events;
  // The cycle on which the program must end. The remainder after the last message or control is
  // filled with delays, or with the cycles of a closing controls-only pair.
  std::uint32_t horizon_cycles;
  // Holds either the exact words or the refusal, so one comparison serves both sorts of case.
  std::expected<Words, ExchangeError> program;
};

TEST(PhaseConformanceEmission, ControlGroupsInsideAndAroundAMessage) {
  // A delay word with field n lasts n + 1 cycles, and the send counts are stored less one in the
  // same way. For the control at 20 in [10, 110): 0x40A00009 waits until 10, 9 words fill [10,
  // 19), the SENDPIC word fills [19, 83) and sets its control on its first cycle, 27 words fill
  // [83, 110), and ten more cycles reach the horizon 120.
  const std::vector<EmittedProgram> cases = {
      // 9 words in the send word; the SENDPIC word stops at 64 and a send-off carries the 27 left.
      {"a SENDPIC word carries at most 64 words",
       {hundred_words_at(10)},
       {source_mux_5(20)},
       120,
       Words{0x40A00009, 0x790A0001, 0x77F00005, 0x73400001, 0x40A00009, RETURN_INSTRUCTION}},
      // Issued on cycle 109 with the last payload word.
      {"a control on the message's end cycle rides on its last word",
       {hundred_words_at(10)},
       {source_mux_5(110)},
       120,
       Words{0x40A00009, 0x7FEA0001, 0x74400001, 0x70100005, 0x40A00009, RETURN_INSTRUCTION}},
      {"a control one cycle after the message is a timed word",
       {hundred_words_at(10)},
       {source_mux_5(111)},
       120,
       Words{0x40A00009, 0x7FEA0001, 0x74600001, 0x64000005, 0x40A00008, RETURN_INSTRUCTION}},
      // A single control needs no even index: the first SENDPIC word holds all 30 cycles.
      {"two single controls in one message",
       {hundred_words_at(10)},
       {source_mux_5(50), teardown(80)},
       120,
       Words{0x40A00009, 0x7CCA0001, 0x73B00005, 0x73D00640, 0x40A00009, RETURN_INSTRUCTION}},
      //   words: delay | send 39 | SENDPIC 29 (ends on index 3) | send-off 1 | pair at index 4
      // The SENDPIC word gives up one cycle so that a one-word send-off restores the parity.
      {"a SENDPIC word before a pair leaves one cycle for a send-off",
       {hundred_words_at(10)},
       {source_mux_5(50), pointer_0x15000(80), teardown(80)},
       120,
       Words{0x40A00009, 0x7CCA0001, 0x73900005, 0x70000001, 0xF3CA0229, 0x19015000, 0x40A00009,
             RETURN_INSTRUCTION}},
      // Each pair restarts the source: 0x14000 + 39, then 0x14000 + 69.
      {"two pairs in one message",
       {hundred_words_at(10)},
       {source_mux_5(50), pointer_0x15000(50), teardown(80), pointer_0x15000(80)},
       120,
       Words{0x40A00009, 0x7CCA0001, 0xF3AA0139, 0x00155000, 0xF3CA0229, 0x19015000, 0x40A00009,
             RETURN_INSTRUCTION}},
      // Delays of 3 and 1 cycles put the controls-only pair (send control 0) on index 2; it
      // holds the timeline from cycle 4 to the message's start.
      {"a pair before the message starts at an even index",
       {hundred_words_at(10)},
       {pointer_0x15000(5), source_mux_5(5)},
       120,
       Words{0x40A00002, 0x40A00000, 0xF0A00000, 0x00155000, 0x7FEA0001, 0x74600001, 0x40A00009,
             RETURN_INSTRUCTION}},
      {"a pair after the message starts at an even index",
       {hundred_words_at(0)},
       {source_mux_5(105), pointer_0x15000(105)},
       120,
       Words{0x7FEA0001, 0x74600001, 0x40A00002, 0x40A00000, 0xF1E00000, 0x00155000,
             RETURN_INSTRUCTION}},
      // The SENDPIC word holds cycle 49 alone; the pair would start on index 3.
      {"a pair on the cycle after a SENDPIC word cannot be aligned",
       {hundred_words_at(10)},
       {source_mux_5(50), pointer_0x15000(51), teardown(51)},
       120,
       std::unexpected(schedule_text("SENDPICP instruction alignment"))},
      {"overlapping messages are found before the controls are validated",
       {hundred_words_at(0), hundred_words_at(99)},
       {source_mux_5(250), teardown(250)},
       300,
       std::unexpected(schedule_text("overlapping outgoing messages"))},
      {"overlapping messages in the other order",
       {hundred_words_at(99), hundred_words_at(0)},
       {},
       300,
       std::unexpected(schedule_text("overlapping outgoing messages"))},
      {"incompatible controls without any message",
       {},
       {source_mux_5(50), teardown(50)},
       120,
       std::unexpected(schedule_text("incompatible simultaneous receive controls"))},
  };
  for (const EmittedProgram& test : cases) {
    SCOPED_TRACE(test.name);
    // The comparison is word for word, so another split of the same timeline fails here even if it
    // would send the same words on the same cycles.
    EXPECT_EQ(build_scheduled_program(test.senders, test.events, test.horizon_cycles),
              test.program);
  }
}

TEST(PhaseConformanceEmission, EveryAcceptedProgramValidatesAgainstItsSchedule) {
  // One control, or a pair, on every cycle of and around a message, behind programs of zero, one
  // and two words before the message and beside a pair inside it: every program that emits holds
  // its pairs on even indices and validates, and every refusal is one that the search avoids (a
  // control on the send's start or the cycle after) or that the phase builder retries.
  struct Layout {
    std::string_view name;
    std::uint32_t start_cycles;
    // Controls present in each run of the layout, next to the one that sweeps over the cycles.
    std::vector<ReceiveEvent> fixed;
  };
  // The layouts move the swept pair to different word indices. With the message at 0 no word
  // precedes it, at 10 one delay does, and a timed control at 3 adds a second word, so both
  // parities are met before the first send.
  const std::vector<Layout> layouts = {
      {"message at 0", 0, {}},
      {"message at 10", 10, {}},
      {"timed control at 3, message at 10", 10, {{3, 0x64000007, Kind::OrdinarySource}}},
      {"message at 10 with a pair at 60", 10, {pointer_0x15000(60), teardown(60)}},
  };
  for (const Layout& layout : layouts) {
    // The sweep starts at 1 because a control is issued on the cycle before it takes effect. It
    // runs to 129, about twenty cycles past the end of the later message, and leaves room before
    // the horizon 140.
    for (std::uint32_t cycles = 1; cycles < 130; ++cycles) {
      // A cycle that already has a fixed control is left out. A second source select at 3, or a
      // source select beside the teardown at 60, would be refused as incompatible, which is not
      // among the refusals expected below.
      if (std::ranges::any_of(layout.fixed,
                              [&](const ReceiveEvent& event) { return event.cycles == cycles; })) {
        continue;
      }
      for (const bool pair : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << layout.name << ", cycles " << cycles << (pair ? " pair" : " single"));
        // A fresh copy for each run, so the single and the pair of one cycle never add up.
        std::vector<ReceiveEvent> events = layout.fixed;
        events.push_back(source_mux_5(cycles));
        if (pair)
          events.push_back(pointer_0x15000(cycles));
        // The controls are passed in the order they were added, not by cycle: with the fixed pair
        // at 60 and a swept control at 20, the later cycle comes first in the list.
        const TileProgramSchedule schedule = TileProgramSchedule::from_parts(
            {hundred_words_at(layout.start_cycles)}, events, 140, std::nullopt);
        const auto program = schedule.finish();
        if (!program) {
          // The expected refusal depends on the cycle alone. On the start the control would have
          // to be issued before the first payload word; on the next cycle it would have to ride on
          // that first word. For the message at 10 these are cycles 10 and 11, and elsewhere only
          // the alignment of a pair may fail.
          if (cycles == layout.start_cycles) {
            EXPECT_EQ(program.error(), schedule_text("send control order"));
          } else if (cycles == layout.start_cycles + 1) {
            EXPECT_EQ(program.error(), schedule_text("unencodable initial send control"));
          } else {
            EXPECT_EQ(program.error(), schedule_text("SENDPICP instruction alignment"));
          }
          continue;
        }
        // The converse of the branch above: a program that was emitted must not have had its
        // control on either of the two refused cycles. Without these checks, a wrongly accepted
        // control would go unnoticed here.
        EXPECT_NE(cycles, layout.start_cycles);
        EXPECT_NE(cycles, layout.start_cycles + 1);
        EXPECT_EQ(plan_event_cycles(*program), 140u);
        for (std::size_t index = 0; index < program->size(); ++index) {
          // A pair occupies two words and its first must stand on an even index. The extra
          // increment passes over the second word, which holds the pair's further data and must
          // not be tested as an instruction of its own.
          if (is_send_control_pair((*program)[index])) {
            EXPECT_EQ(index % 2, 0u) << "pair at word " << index;
            ++index;
          }
        }
        // The validator decodes the words and compares them with the schedule, which ties emission
        // and decoding together without a table of expected words.
        EXPECT_TRUE(diagnostic::validate_tile_program(0, schedule, *program).has_value());
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Tile schedule
// ---------------------------------------------------------------------------------------------

// O at offset 10 receiving three words: (11 source), (14 teardown), (63 pointer), horizon 66.
TileProgramSchedule receiving_o_at_10() {
  // The offset shifts O's own cycles: 1 + 10 = 11 for the source, 1 + 10 + 3 = 14 for the
  // teardown, 53 + 10 = 63 for the pointer, and three words from there give 66.
  TileProgramSchedule schedule;
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_TRUE(schedule.append_receiver_at(O, 10, 3).has_value());
  return schedule;
}

TEST(PhaseConformanceSchedule, SenderSearchAtTheLastCycles) {
  struct Case {
    std::string_view name;
    TileProgramSchedule schedule;
    // The search may return this offset or a later one, never an earlier one.
    std::uint32_t requested;
    std::expected<std::uint32_t, ExchangeError> offset;
  };
  // An offset k puts S on [k + 23, k + 26). In the last case the request MAX - 50 gives [MAX - 27,
  // MAX - 24), which meets the placed message; starting at its end MAX - 26 means the offset MAX -
  // 26 - 23 = MAX - 49.
  const std::vector<Case> cases = {
      // S's payload [23, 26) ends exactly on the last cycle.
      {"the last offset that fits", {}, MAX - 26, MAX - 26},
      {"one offset later", {}, MAX - 25, std::unexpected(schedule_text("send offset overflow"))},
      // A control on MAX - 2 is the cycle after the start MAX - 3: the step leaves 32 bits.
      {"a control steps the offset past the limit",
       TileProgramSchedule::from_parts({}, {source_mux_5(MAX - 2)}, MAX, std::nullopt), MAX - 26,
       std::unexpected(schedule_text("send offset overflow"))},
      // The jump to the end of [MAX - 5, MAX) would end S three cycles beyond the limit.
      {"a placed message pushes the offset past the limit",
       TileProgramSchedule::from_parts({{S, MAX - 5, MAX}}, {}, MAX, std::nullopt), MAX - 30,
       std::unexpected(schedule_text("send offset overflow"))},
      // [MAX - 27, MAX - 24) meets [MAX - 30, MAX - 26): S then starts where that one ends.
      {"a placed message that ends in time",
       TileProgramSchedule::from_parts({{S, MAX - 30, MAX - 26}}, {}, MAX - 26, std::nullopt),
       MAX - 50, MAX - 49},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The search only reads the schedule. A result past the limit must come back as an error, not
    // as an offset that has wrapped round to a small number.
    EXPECT_EQ(test.schedule.earliest_sender_offset(S, test.requested), test.offset);
  }
}

TEST(PhaseConformanceSchedule, TheReceiverAppendLeavesSendStartsToTheSearch) {
  // S sends [23, 26). The append takes O where its source select falls on the send's start or
  // the cycle after; only the finished program refuses it. The search steps over both.
  TileProgramSchedule sending;
  // The payload occupies [23, 26), so the two cycles a control must avoid are 23 and 24.
  ASSERT_TRUE(sending.append_sender_at(S, 0).has_value());
  // O selects its source one cycle after its offset. The request 22 gives cycle 23 and 23 gives
  // cycle 24, both refused; 24 gives cycle 25, inside the message, where a control can ride on a
  // payload word.
  EXPECT_EQ(sending.earliest_receiver_offset(O, 3, 22), 24u);
  struct Case {
    std::uint32_t offset;
    std::expected<void, ExchangeError> finished;
  };
  for (const Case& test : {Case{22, std::unexpected(schedule_text("send control order"))},
                           Case{23, std::unexpected(schedule_text("unencodable initial send "
                                                                  "control"))},
                           Case{24, {}}}) {
    SCOPED_TRACE(test.offset);
    // Each offset starts from the schedule with S alone, as three receives on one tile would
    // refuse each other.
    TileProgramSchedule schedule = sending;
    ASSERT_TRUE(schedule.append_receiver_at(O, test.offset, 3).has_value());
    const auto program = schedule.finish();
    // The two expected types hold different values, so they cannot be compared whole. Success is
    // compared first, and the errors only when both sides have one.
    EXPECT_EQ(program.has_value(), test.finished.has_value());
    if (!program && !test.finished) {
      EXPECT_EQ(program.error(), test.finished.error());
    }
  }
}

TEST(PhaseConformanceSchedule, ASenderAppendKeepsTheStreamAndNeverLowersTheHorizon) {
  // The receive comes first and sets the horizon 66, which lets one send end below it and one
  // above it.
  TileProgramSchedule schedule = receiving_o_at_10();
  // Taken by value, like the list of events below, so that the checks compare with the state
  // before the appends and not with the live schedule.
  const std::optional<ReceiveStream> stream = schedule.receive_stream();
  const std::vector<ReceiveEvent> events(schedule.receive_events().begin(),
                                         schedule.receive_events().end());
  // S at 0 ends on 26, before the receive's horizon 66.
  ASSERT_TRUE(schedule.append_sender_at(S, 0).has_value());
  // The horizon is the larger of the old one and the message's end: max(66, 26) = 66 here, and
  // max(66, 126) = 126 after the second append. Lowering it to 26 would cut off the receive's
  // controls.
  EXPECT_EQ(schedule.event_cycles(), 66u);
  EXPECT_EQ(schedule.receive_stream(), stream);
  EXPECT_EQ(std::vector(schedule.receive_events().begin(), schedule.receive_events().end()),
            events);
  // S at 100 ends on 126 and raises it.
  ASSERT_TRUE(schedule.append_sender_at(S, 100).has_value());
  EXPECT_EQ(schedule.event_cycles(), 126u);
  // Only receives move the stream bounds. If a send changed them, the next receive would be placed
  // against the wrong source and pointer ends.
  EXPECT_EQ(schedule.receive_stream(), stream);
}

TEST(PhaseConformanceSchedule, AppendsRefusedByTheTimingChangeNothing) {
  TileProgramSchedule schedule = receiving_o_at_10();
  // A full copy, so the equality checks below cover the messages, the controls, the stream and the
  // horizon together.
  const TileProgramSchedule before = schedule;

  const auto sender = schedule.append_sender_at(S, MAX);
  ASSERT_FALSE(sender.has_value());
  // The expected error is taken from the timing function itself. This pins that the append passes
  // the error on unchanged, and leaves its wording to that function's own tests.
  EXPECT_EQ(sender.error(), sender_row_timing(S, MAX).error());
  EXPECT_EQ(schedule, before);

  // The timing at offset 0 is the form that the window function takes; it applies the offset MAX
  // itself, and that is the step which is refused.
  const ReceiveRowTiming base = receive_row_timing(O, 0).value();
  const auto receiver = schedule.append_receiver_at(O, MAX, 3);
  ASSERT_FALSE(receiver.has_value());
  EXPECT_EQ(receiver.error(),
            scheduled_receive_window(base, MAX, 3, schedule.receive_stream()).error());
  // A refused append must leave the schedule as it was, since a caller may go on and use it with
  // another offset.
  EXPECT_EQ(schedule, before);
}

// The receive at `offset` meets the stream bounds and none of its controls lands on a placed
// control it cannot share an instruction with (a source select on the teardown it replaces
// excepted) or on a placed send's start cycle or the cycle after.
bool receive_fits_at(const TileProgramSchedule& schedule, const ReceiveRowTiming& base,
                     std::uint32_t words, std::uint32_t offset) {
  // An offset for which no window can be computed counts as not fitting, so the caller need not
  // tell that refusal from a collision.
  const auto window = scheduled_receive_window(base, offset, words, schedule.receive_stream());
  if (!window)
    return false;
  const std::optional<ReceiveStream>& stream = schedule.receive_stream();
  bool replaces_teardown = false;
  if (stream) {
    // The source and the pointer have separate bounds, because a row selects its source long
    // before its payload arrives. After O at 10 with three words the source is held over [11, 14)
    // and the payload over [63, 66). A later receive must clear both, though it may select its
    // source while the earlier payload is still arriving.
    if (window->source_start < stream->source_end_cycles ||
        window->payload_start < stream->pointer_end_cycles) {
      return false;
    }
    // The handover of one ordinary receive to the next: if the new source select falls exactly on
    // the end of the old source, it takes the place of the old teardown. After O at 10, a second O
    // at 13 selects its source on cycle 14, where the first would have torn down. A gap of even
    // one cycle leaves the teardown standing.
    replaces_teardown = stream->mode == ReceiveMode::Ordinary &&
                        base.mode == ReceiveMode::Ordinary &&
                        window->source_start == stream->source_end_cycles;
  }
  for (const ReceiveEvent& added : window->events) {
    for (const ReceiveEvent& placed : schedule.receive_events()) {
      if (placed.cycles != added.cycles)
        continue;
      // The exception covers this one combination. Other controls of the new receive, such as its
      // pointer, are still checked against what is placed on their cycle.
      if (replaces_teardown && added.kind == Kind::OrdinarySource &&
          placed.kind == Kind::OrdinaryNeutral) {
        continue;
      }
      // One instruction can hold a PIC control together with a pointer, but not two of the same
      // sort. A source select and a pointer on one cycle therefore pass, while a source select and
      // a teardown, or two pointers, do not.
      if (is_pic(added.kind) == is_pic(placed.kind))
        return false;
    }
    for (const ScheduledSenderRow& sender : schedule.senders()) {
      // Needed here because the receiver append does not refuse these two cycles; only the search
      // avoids them. The rest of the message is open to controls.
      if (added.cycles == sender.start_cycles || added.cycles == sender.start_cycles + 1)
        return false;
    }
  }
  return true;
}

TEST(PhaseConformanceSchedule, SearchesReturnTheLeastAcceptableOffset) {
  // Random receives (often at the address where the previous one stopped) and sends on one d440
  // tile: every offset that a search skips is refused, and the one it returns is taken.
  const Topology topology = Topology::d440();
  // Tile numbers are 16 bits wide in the schedule and builder calls, so the count is narrowed once
  // for the draws below.
  const auto tile_count = static_cast<std::uint16_t>(topology.tile_count());
  // The fixed seed repeats the same draws in each run, so the iteration and step in a failure's
  // trace are enough to find it again.
  check_harness::Rng rng(0x7365617263686573);
  // Counts the tiles on which a control met a send, or whose pair could not be aligned. It guards
  // against a run in which the interesting cases never came up.
  int fused_or_aligned = 0;
  for (int iteration = 0; iteration < 24; ++iteration) {
    SCOPED_TRACE(iteration);
    const auto tile = rng.uniform<std::uint16_t>(0, tile_count);
    TileProgramSchedule schedule;
    for (int step = 0; step < 8; ++step) {
      SCOPED_TRACE(step);
      // Drawn again until it differs from the tile under test, since a transfer needs two
      // different ends.
      auto other = rng.uniform<std::uint16_t>(0, tile_count);
      while (other == tile)
        other = rng.uniform<std::uint16_t>(0, tile_count);
      // Lengths above 64 need more than one send word and those below fit in one, so controls meet
      // both forms of message.
      const auto words = rng.uniform_inclusive<std::uint32_t>(1, 120);
      // Half of the searches start at 0 and must find their way past what is already placed. The
      // others start somewhere up to the present horizon, which tests that the request is a true
      // lower bound.
      const std::uint32_t requested =
          rng.boolean() ? 0 : rng.uniform_inclusive<std::uint32_t>(0, schedule.event_cycles());
      if (rng.boolean()) {
        const Row row = topology.multicast(tile, Tiles{other}, words, 0).value().sender;
        const auto offset = schedule.earliest_sender_offset(row, requested);
        ASSERT_TRUE(offset.has_value()) << offset.error();
        ASSERT_GE(*offset, requested);
        // A send can be tested by the append itself, because the append refuses the same offsets
        // that the search steps over. The trial works on a copy; otherwise a wrongly accepted
        // append would change the schedule that the later checks use.
        for (std::uint32_t skipped = requested; skipped < *offset; ++skipped) {
          TileProgramSchedule trial = schedule;
          ASSERT_FALSE(trial.append_sender_at(row, skipped).has_value()) << "offset " << skipped;
        }
        ASSERT_TRUE(schedule.append_sender_at(row, *offset).has_value());
        continue;
      }
      // The roles are swapped against the sending branch: here the other tile sends, and the
      // single receiver row belongs to the tile under test.
      Row row = topology.multicast(other, Tiles{tile}, words, 0).value().receivers[0];
      const auto& stream = schedule.receive_stream();
      // The step of 4 keeps the address on a word boundary. The draws cover 0x40000 to 0x5FFFC.
      std::uint32_t address = 0x40000 + 4 * rng.uniform<std::uint32_t>(0, 0x8000);
      // The order of the tests matters: the stream and its next address must exist before they are
      // read. The bound is for the whole payload, so 120 words need 480 bytes above the next
      // address. Where it holds, half of the receives continue at that address, which lets the
      // schedule do without a new pointer control.
      if (stream && stream->next_address && *stream->next_address + 4 * words <= 0xfffff &&
          rng.boolean()) {
        address = *stream->next_address;
      }
      // The address must be in the row before the timing and the search read it, because whether a
      // pointer control is needed depends on where the row writes.
      ASSERT_TRUE(patch_receiver_address(row, address).has_value());
      const ReceiveRowTiming base = receive_row_timing(row, 0).value();
      const auto offset = schedule.earliest_receiver_offset(row, words, requested);
      ASSERT_TRUE(offset.has_value()) << offset.error();
      ASSERT_GE(*offset, requested);
      // Receives are checked with receive_fits_at and not with the append. The append accepts a
      // source select on a send's start cycle, so it would take some of the offsets that the
      // search rightly skips.
      for (std::uint32_t skipped = requested; skipped < *offset; ++skipped)
        ASSERT_FALSE(receive_fits_at(schedule, base, words, skipped)) << "offset " << skipped;
      ASSERT_TRUE(receive_fits_at(schedule, base, words, *offset));
      // The reference `stream` is not used after this append, which moves the stream bounds. The
      // next step fetches it anew.
      ASSERT_TRUE(schedule.append_receiver_at(row, *offset, words).has_value());
    }
    // The searches leave open only what the phase builder retries.
    const auto program = schedule.finish();
    // The searches look at cycles and not at word indices, so an alignment refusal can still
    // appear for the finished tile. Another error here would mean that a search returned an offset
    // it should have skipped.
    if (!program) {
      EXPECT_EQ(program.error(), schedule_text("SENDPICP instruction alignment"));
      ++fused_or_aligned;
      continue;
    }
    EXPECT_EQ(plan_event_cycles(*program), schedule.event_cycles());
    EXPECT_TRUE(diagnostic::validate_tile_program(tile, schedule, *program).has_value());
    // Looks for a control that rides on a send, alone or in a pair. Tiles whose controls all
    // missed their messages do not count.
    if (std::ranges::any_of(*program, [](std::uint32_t word) {
          return is_send_control(word) || is_send_control_pair(word);
        })) {
      ++fused_or_aligned;
    }
  }
  // Controls met the sends often enough to be fused (or refused for alignment).
  EXPECT_GT(fused_or_aligned, 0);
}

// ---------------------------------------------------------------------------------------------
// Phase builder
// ---------------------------------------------------------------------------------------------

// Six tiles; tile 0 sends S at offset 10 ([33, 36)) and tile 2 receives O there (source
// [11, 14), payload [63, 66)), so tile 0 refuses S and tile 2 refuses O at offset 10 again.
PhaseProgramBuilder six_tiles_with_one_transfer() {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(6);
  // The arguments are source, reserved tiles, receivers, plan, offset and words. Repeating the
  // append at offset 10 with tile 0 as source, or tile 2 as receiver, collides with what stands
  // there.
  EXPECT_TRUE(builder.append_transfer_at(0, NONE, Tiles{2}, ONE_RECEIVER, 10, 3).has_value());
  return builder;
}

struct OrderedRefusal {
  std::string_view name;
  // The builder has six tiles, so the numbers from 6 up name missing ones.
  std::uint16_t source;
  Tiles reserved;
  Tiles receivers;
  MulticastPlan plan;
  // Most cases carry two faults at once; this is the one that must be reported, and it shows which
  // check comes first.
  ExchangeError error;
};

TEST(PhaseConformanceBuilder, AppendReportsTheTimingStepFirstThenSourceReservedReceivers) {
  // The order that follows from the cases: row count, source tile, each receiver's existence and
  // difference from the source, the send itself, then reserved tiles in list order, then receivers
  // in list order. With source 3, reserved {4, 4} and receiver 2, for instance, tile 2 would
  // refuse the receive, but the repeated tile 4 is reported. Moving a check changes the error a
  // caller sees.
  const std::vector<OrderedRefusal> cases = {
      {"row count before the source tile",
       9,
       NONE,
       {1},
       TWO_RECEIVERS,
       schedule_text("receiver row count")},
      {"source tile before the receivers", 9, NONE, {7}, ONE_RECEIVER, ExchangeError::tile(9)},
      {"a receiver equal to the source before a later missing one",
       3,
       NONE,
       {3, 7},
       TWO_RECEIVERS,
       ExchangeError::duplicate_tile()},
      {"a missing receiver before a later one equal to the source",
       3,
       NONE,
       {7, 3},
       TWO_RECEIVERS,
       ExchangeError::tile(7)},
      {"a missing receiver before the source's refusal",
       0,
       NONE,
       {7},
       ONE_RECEIVER,
       ExchangeError::tile(7)},
      {"a receiver equal to the source before a missing reserved tile",
       3,
       {9},
       {3},
       ONE_RECEIVER,
       ExchangeError::duplicate_tile()},
      {"the source's refusal before a reserved duplicate",
       0,
       {0},
       {1},
       ONE_RECEIVER,
       schedule_text("overlapping outgoing messages")},
      {"a missing reserved tile before a repeated receiver",
       3,
       {9},
       {1, 1},
       TWO_RECEIVERS,
       ExchangeError::tile(9)},
      {"a missing reserved tile before a later reserved duplicate",
       3,
       {9, 3},
       {1},
       ONE_RECEIVER,
       ExchangeError::tile(9)},
      {"a reserved duplicate before a later missing reserved tile",
       3,
       {3, 9},
       {1},
       ONE_RECEIVER,
       ExchangeError::duplicate_tile()},
      {"a reserved duplicate before a receiver's refusal",
       3,
       {4, 4},
       {2},
       ONE_RECEIVER,
       ExchangeError::duplicate_tile()},
      {"a receiver's refusal before a later repeated receiver",
       3,
       NONE,
       {2, 2},
       TWO_RECEIVERS,
       schedule_text("overlapping receive streams")},
      {"a repeated receiver before a later receiver's refusal",
       3,
       NONE,
       {1, 1, 2},
       THREE_RECEIVERS,
       ExchangeError::duplicate_tile()},
  };
  // One builder serves the whole table, which only works because refused appends leave it
  // unchanged.
  PhaseProgramBuilder builder = six_tiles_with_one_transfer();
  const std::vector<TileProgramSchedule> before = snapshot(builder);
  for (const OrderedRefusal& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(
        builder.append_transfer_at(test.source, test.reserved, test.receivers, test.plan, 10, 3),
        std::unexpected(test.error));
    // Some cases fail late: with receivers {1, 1, 2}, the send on tile 3 and the first receive on
    // tile 1 are acceptable by themselves. If they were kept after the refusal, the next case
    // would meet a tile 3 that already sends.
    EXPECT_EQ(snapshot(builder), before);
  }
}

TEST(PhaseConformanceBuilder, SearchAsksSourceThenReservedThenReceivers) {
  // Unlike the append, the search looks at reserved tiles before it looks up receivers: with
  // reserved 8 and receiver 7 both missing, it names tile 8.
  const std::vector<OrderedRefusal> cases = {
      {"row count before the source tile",
       9,
       NONE,
       {1},
       TWO_RECEIVERS,
       schedule_text("receiver row count")},
      {"source tile before reserved and receivers",
       9,
       {8},
       {7},
       ONE_RECEIVER,
       ExchangeError::tile(9)},
      {"reserved tiles before receivers", 3, {8}, {7}, ONE_RECEIVER, ExchangeError::tile(8)},
      {"receivers in order", 3, NONE, {1, 7}, TWO_RECEIVERS, ExchangeError::tile(7)},
  };
  const PhaseProgramBuilder builder = six_tiles_with_one_transfer();
  for (const OrderedRefusal& test : cases) {
    SCOPED_TRACE(test.name);
    // The last two arguments are the words and then the requested offset, while the append takes
    // the offset and then the words. Both are plain integers, so a swap would compile.
    EXPECT_EQ(builder.earliest_transfer_offset(test.source, test.reserved, test.receivers,
                                               test.plan, 3, 0),
              std::unexpected(test.error));
  }
  // The source's own search fails before a missing reserved tile is looked at.
  EXPECT_EQ(builder.earliest_transfer_offset(3, Tiles{8}, Tiles{1}, ONE_RECEIVER, 3, MAX),
            std::unexpected(schedule_text("send offset overflow")));

  // Duplicates are the append's business: the search finds an offset, the append refuses it.
  PhaseProgramBuilder placing = six_tiles_with_one_transfer();
  // Tile 3 is source, reserved tile and receiver at once. The search questions it in each role
  // separately and finds an offset, so a caller must be ready for the append to refuse an offset
  // that the search returned.
  const auto offset = placing.earliest_transfer_offset(3, Tiles{3}, Tiles{3}, ONE_RECEIVER, 3, 0);
  ASSERT_TRUE(offset.has_value()) << offset.error();
  EXPECT_EQ(placing.append_transfer_at(3, Tiles{3}, Tiles{3}, ONE_RECEIVER, *offset, 3),
            std::unexpected(ExchangeError::duplicate_tile()));
}

TEST(PhaseConformanceBuilder, EncodabilityTriesEachTileOnItsOwnCopyInOrder) {
  struct Case {
    std::string_view name;
    std::uint16_t source;
    Tiles receivers;
    MulticastPlan plan;
    std::expected<void, ExchangeError> result;
  };
  // The tiles are tried one after the other at offset 10, source first and then receivers in list
  // order, and the first failure ends the attempt. Receivers {2, 7} therefore report tile 2's
  // refusal, and {7, 2} the missing tile 7.
  const std::vector<Case> cases = {
      {"row count", 3, {1}, TWO_RECEIVERS, std::unexpected(schedule_text("receiver row count"))},
      {"missing source", 9, {1}, ONE_RECEIVER, std::unexpected(ExchangeError::tile(9))},
      // Unlike the timing step, the source is tried before any receiver is looked up.
      {"the source's refusal before a missing receiver",
       0,
       {7},
       ONE_RECEIVER,
       std::unexpected(schedule_text("overlapping outgoing messages"))},
      {"a receiver's refusal before a later missing one",
       3,
       {2, 7},
       TWO_RECEIVERS,
       std::unexpected(schedule_text("overlapping receive streams"))},
      {"a missing receiver before a later refusal",
       3,
       {7, 2},
       TWO_RECEIVERS,
       std::unexpected(ExchangeError::tile(7))},
      {"a tile named twice is tried twice", 3, {1, 1}, TWO_RECEIVERS, {}},
      {"a receiver equal to the source is tried on its own copy", 3, {3}, ONE_RECEIVER, {}},
  };
  const PhaseProgramBuilder builder = six_tiles_with_one_transfer();
  const std::vector<TileProgramSchedule> before = snapshot(builder);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Two receives of O at one offset would collide on a shared schedule, so the success with
    // receivers {1, 1} shows that each is tried on a separate copy. An answer of yes does not
    // promise that the append accepts the tile list.
    EXPECT_EQ(builder.transfer_is_encodable_at(test.source, test.receivers, test.plan, 10, 3),
              test.result);
    // Trying a transfer must leave no trace in the builder, even where the first tiles accepted
    // it.
    EXPECT_EQ(snapshot(builder), before);
  }
}

TEST(PhaseConformanceBuilder, AReservedTileOnlyEverGainsEventCycles) {
  PhaseProgramBuilder builder = six_tiles_with_one_transfer();
  // A copy, not a reference, because it is compared with the builder's live state after two more
  // appends.
  const TileProgramSchedule receiving = builder.tile_states()[2];
  ASSERT_EQ(receiving.event_cycles(), 66u);

  // The search waits for the reserved tile; the append does not, and keeps its 66 against the
  // sender horizon 26.
  EXPECT_EQ(builder.earliest_transfer_offset(3, Tiles{2}, Tiles{4}, ONE_RECEIVER, 3, 0), 66u);
  // The transfer is placed at 0 although tile 2 is busy until 66. Its horizon becomes max(66, 26),
  // so the early send leaves the reserved tile exactly as it was.
  const auto early = builder.append_transfer_at(3, Tiles{2}, Tiles{4}, ONE_RECEIVER, 0, 3);
  ASSERT_TRUE(early.has_value()) << early.error();
  EXPECT_EQ(early->sender_horizon, 26u);
  EXPECT_EQ(builder.tile_states()[2], receiving);

  // A later sender horizon raises it, and nothing else of the schedule changes.
  const auto late = builder.append_transfer_at(1, Tiles{2}, Tiles{5}, ONE_RECEIVER, 100, 3);
  ASSERT_TRUE(late.has_value()) << late.error();
  const TileProgramSchedule& reserved = builder.tile_states()[2];
  EXPECT_EQ(reserved.event_cycles(), 126u);
  EXPECT_EQ(std::vector(reserved.receive_events().begin(), reserved.receive_events().end()),
            std::vector(receiving.receive_events().begin(), receiving.receive_events().end()));
  EXPECT_EQ(reserved.receive_stream(), receiving.receive_stream());
  // Reserving a tile holds its time but gives it no message and no control.
  EXPECT_TRUE(reserved.senders().empty());
}

TEST(PhaseConformanceBuilder, FinishReportsTheFirstFailingTileInTileOrder) {
  // Tiles 1 and 2 each send S at offset 0 ([23, 26)); appends placed without the search then
  // put a source select on tile 1's send start (cycle 23) and on the cycle after tile 2's (24).
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(6);
  ASSERT_TRUE(builder.append_transfer_at(1, NONE, Tiles{0}, ONE_RECEIVER, 0, 3).has_value());
  ASSERT_TRUE(builder.append_transfer_at(2, NONE, Tiles{3}, ONE_RECEIVER, 0, 3).has_value());
  // Copied before tile 1 gets its conflict, so that tile 2 is the only failing tile in this
  // builder and its own error can be seen.
  PhaseProgramBuilder only_tile_2 = builder;
  // At offset 22 the source select on tile 1 falls on 23, the start of its send. At offset 23 on
  // tile 2 it falls on 24, one cycle after the start.
  ASSERT_TRUE(builder.append_transfer_at(0, NONE, Tiles{1}, ONE_RECEIVER, 22, 3).has_value());
  ASSERT_TRUE(builder.append_transfer_at(4, NONE, Tiles{2}, ONE_RECEIVER, 23, 3).has_value());
  ASSERT_TRUE(only_tile_2.append_transfer_at(4, NONE, Tiles{2}, ONE_RECEIVER, 23, 3).has_value());

  // The per-tile results are read first because finish() consumes the builder below. They show
  // that both tiles fail, with different texts, so the phase's error tells which tile it came
  // from.
  EXPECT_EQ(builder.tile_states()[1].finish().error(), schedule_text("send control order"));
  EXPECT_EQ(builder.tile_states()[2].finish().error(),
            schedule_text("unencodable initial send control"));
  EXPECT_EQ(std::move(builder).finish(), std::unexpected(schedule_text("send control order")));
  EXPECT_EQ(std::move(only_tile_2).finish(),
            std::unexpected(schedule_text("unencodable initial send control")));
}

TEST(PhaseConformanceBuilder, ARelayFromPlansToAFinishedPhase) {
  // Tile 0 multicasts 64 words to 736 and 1286; then 736 relays 64 words to 1286, whose second
  // receive writes on after the first.
  const Topology topology = Topology::d440();
  const auto tile_count = static_cast<std::uint16_t>(topology.tile_count());
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(tile_count);

  const Tiles first_receivers = {736, 1286};
  // The plan comes with rows whose addresses are still to be set. They are patched before the
  // search, which takes the rows as they are.
  MulticastPlan first = topology.multicast(0, first_receivers, 64, 0).value();
  ASSERT_TRUE(patch_sender_address(first.sender, 0x52040).has_value());
  ASSERT_TRUE(patch_receiver_address(first.receivers[0], 0x60000).has_value());
  ASSERT_TRUE(patch_receiver_address(first.receivers[1], 0x70000).has_value());
  const auto first_offset =
      builder.earliest_transfer_offset(0, NONE, first_receivers, first, 64, 0);
  ASSERT_TRUE(first_offset.has_value()) << first_offset.error();
  // Asks for the timing without placing anything. The append at the same offset must return the
  // same values, so a caller can weigh an offset before committing to it.
  const auto first_timing =
      builder.transfer_timing_at(0, first_receivers, first, *first_offset, 64);
  ASSERT_TRUE(first_timing.has_value()) << first_timing.error();
  EXPECT_EQ(builder.append_transfer_at(0, NONE, first_receivers, first, *first_offset, 64),
            first_timing);
  // The three tiles were empty before, so each tile's horizon is exactly its own part of the
  // transfer and not a maximum with earlier work.
  EXPECT_EQ(builder.tile_states()[0].event_cycles(), first_timing->sender_horizon);
  EXPECT_EQ(builder.tile_states()[736].event_cycles(), first_timing->receiver_horizons[0]);
  EXPECT_EQ(builder.tile_states()[1286].event_cycles(), first_timing->receiver_horizons[1]);
  EXPECT_EQ(first_timing->horizon,
            std::max({first_timing->sender_horizon, first_timing->receiver_horizons[0],
                      first_timing->receiver_horizons[1]}));

  const Tiles second_receivers = {1286};
  MulticastPlan second = topology.multicast(736, second_receivers, 64, 0).value();
  // Tile 736 sends from 0x60000, the address at which it received the first 64 words.
  ASSERT_TRUE(patch_sender_address(second.sender, 0x60000).has_value());
  // 64 words are 256 bytes, so the second receive starts at 0x70100, just where the first one
  // stopped.
  ASSERT_TRUE(patch_receiver_address(second.receivers[0], 0x70000 + 4 * 64).has_value());
  const auto second_offset =
      builder.earliest_transfer_offset(736, NONE, second_receivers, second, 64, 0);
  ASSERT_TRUE(second_offset.has_value()) << second_offset.error();
  // The offset is one on which every involved tile agrees at once.
  EXPECT_EQ(builder.tile_states()[736].earliest_sender_offset(second.sender, *second_offset),
            *second_offset);
  EXPECT_EQ(
      builder.tile_states()[1286].earliest_receiver_offset(second.receivers[0], 64, *second_offset),
      *second_offset);
  const auto second_timing =
      builder.append_transfer_at(736, NONE, second_receivers, second, *second_offset, 64);
  ASSERT_TRUE(second_timing.has_value()) << second_timing.error();
  // The second receive continues the first one's pointer: one pointer control on tile 1286.
  const auto& relay_events = builder.tile_states()[1286].receive_events();
  // The write pointer already stands at 0x70100 after the first receive, so no second control is
  // needed. With another address the count would be 2.
  EXPECT_EQ(std::ranges::count(relay_events, Kind::Pointer, &ReceiveEvent::kind), 1);

  // The states are copied before finish() takes the builder, because the loop below compares each
  // program with its schedule.
  const std::vector<TileProgramSchedule> schedules = snapshot(builder);
  const auto phase = std::move(builder).finish();
  ASSERT_TRUE(phase.has_value()) << phase.error();
  ASSERT_EQ(phase->programs.size(), tile_count);
  ASSERT_EQ(phase->tile_event_cycles.size(), tile_count);
  // Gathers the largest horizon over the tiles, as a check on the phase's total that does not use
  // the builder's own sum.
  std::uint32_t largest = 0;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    const TileProgramSchedule& schedule = schedules[tile];
    EXPECT_EQ(phase->tile_event_cycles[tile], schedule.event_cycles()) << tile;
    largest = std::max(largest, schedule.event_cycles());
    const bool busy = tile == 0 || tile == 736 || tile == 1286;
    // A tile without part in a transfer has no program at all, rather than an empty one or a lone
    // return word. ASSERT, because the program is dereferenced next.
    ASSERT_EQ(phase->programs[tile].has_value(), busy) << tile;
    if (!busy)
      continue;
    const Words& program = *phase->programs[tile];
    EXPECT_EQ(program, schedule.finish().value()) << tile;
    EXPECT_EQ(program.back(), RETURN_INSTRUCTION);
    // The plan's rows may open with an entry sync, as HUNDRED_WORD_ROW does, but this word must
    // not be carried over into the programs of a phase.
    EXPECT_EQ(std::ranges::count(program, ENTRY_SYNC_INSTRUCTION), 0);
    EXPECT_EQ(plan_event_cycles(program), schedule.event_cycles());
    EXPECT_TRUE(diagnostic::validate_tile_program(tile, schedule, program).has_value());
  }
  EXPECT_EQ(phase->event_cycles, largest);
  // The same total reached from the transfers' side. The phase lasts until its later horizon,
  // whichever transfer that belongs to.
  EXPECT_EQ(phase->event_cycles, std::max(first_timing->horizon, second_timing->horizon));
}

// ---------------------------------------------------------------------------------------------
// Validator
// ---------------------------------------------------------------------------------------------

// The 100-word message at [10, 110), one source select (mux 5) at cycle 50, horizon 120.
TileProgramSchedule message_with_one_control() {
  // The matching program is 0x40A00009, 0x7CCA0001, 0x77900005, 0x40A00009 and the return: wait
  // until 10, send 39 words until 49, send 61 with the control on cycle 50 until 110, wait until
  // 120. The validator tables change single words of it.
  return TileProgramSchedule::from_parts({hundred_words_at(10)}, {source_mux_5(50)}, 120,
                                         std::nullopt);
}

struct Validation {
  std::string_view name;
  TileProgramSchedule schedule;
  // Written by hand and not emitted, since the emitter would not produce these mismatches.
  Words program;
  std::expected<void, ExchangeError> result;
};

TEST(PhaseConformanceValidator, TheFirstFailingTestDecides) {
  const TileProgramSchedule message = message_with_one_control();
  // Each program has two faults. Apart from the first case, the words still add up to 120 cycles,
  // as otherwise the horizon test would answer first: in the last case 10 + 39 + 60 + 1 + 1 + 9 =
  // 120. A program corrected in one place needs the same balance in its last delay.
  const std::vector<Validation> cases = {
      {"horizon before an unknown word",
       message,
       {0x40A00009, 0x7CCA0001, 0x77900005, 0x40A00008, RETURN_INSTRUCTION, 0},
       std::unexpected(schedule_text("encoded tile horizon mismatch"))},
      {"an unknown word before the controls",
       message,
       {0x40A00009, 0x7CCA0001, 0x77900006, 0x40A00009, RETURN_INSTRUCTION, 0},
       std::unexpected(schedule_text("unknown encoded exchange instruction"))},
      // Payload [11, 111) and mux 6.
      {"controls before the sender interval",
       message,
       {0x40A0000A, 0x7CAA0001, 0x77B00006, 0x40A00008, RETURN_INSTRUCTION},
       std::unexpected(schedule_text("encoded incoming-control mismatch"))},
      // Payload [10, 109), then one word at [110, 111) outside the sender.
      {"the sender interval before an unexpected interval",
       message,
       {0x40A00009, 0x7CCA0001, 0x77700005, 0x40A00000, 0x78000001, 0x40A00008, RETURN_INSTRUCTION},
       std::unexpected(schedule_text("encoded sender interval mismatch"))},
  };
  for (const Validation& test : cases) {
    SCOPED_TRACE(test.name);
    const auto result = diagnostic::validate_tile_program(0, test.schedule, test.program);
    // ASSERT, since error() may only be read on a result that holds one.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), test.result.error());
  }
}

TEST(PhaseConformanceValidator, OutgoingIntervalsAgainstTheSenders) {
  const TileProgramSchedule message = message_with_one_control();
  // Two controls on cycle 5, no message, horizon 10.
  const TileProgramSchedule pair_only =
      TileProgramSchedule::from_parts({}, {source_mux_5(5), pointer_0x15000(5)}, 10, std::nullopt);
  // The last delay makes up for each change, so the programs reach the schedule's horizon and the
  // interval tests are the ones that decide. A payload cut to 60 words ends on 109, so the delay
  // is 0x40A0000A, eleven cycles. In the last case the sends run through [0, 200) without a gap,
  // and both messages are accepted as parts of that run.
  const std::vector<Validation> cases = {
      // A timed XPIC word takes the control to cycle 50; nothing is sent.
      {"nothing sent",
       message,
       {0x640C4005, 0x40A00045, RETURN_INSTRUCTION},
       std::unexpected(schedule_text("encoded sender interval mismatch"))},
      {"payload ends one cycle early",
       message,
       {0x40A00009, 0x7CCA0001, 0x77700005, 0x40A0000A, RETURN_INSTRUCTION},
       std::unexpected(schedule_text("encoded sender interval mismatch"))},
      {"payload runs one cycle past the end",
       message,
       {0x40A00009, 0x7CCA0001, 0x77B00005, 0x40A00008, RETURN_INSTRUCTION},
       std::unexpected(schedule_text("encoded sender interval mismatch"))},
      {"a separate word right after the message",
       message,
       {0x40A00009, 0x7CCA0001, 0x77900005, 0x78000001, 0x40A00008, RETURN_INSTRUCTION},
       std::unexpected(schedule_text("unexpected encoded outgoing interval"))},
      {"a controls-only pair is no outgoing interval",
       pair_only,
       {0x40A00002, 0x40A00000, 0xF0A00000, 0x00155000, RETURN_INSTRUCTION},
       {}},
      {"a pair that sends is one",
       pair_only,
       {0x40A00002, 0x40A00000, 0xF0A00001, 0x00155000, RETURN_INSTRUCTION},
       std::unexpected(schedule_text("unexpected encoded outgoing interval"))},
      {"two messages covered by one run of sends",
       TileProgramSchedule::from_parts({hundred_words_at(0), hundred_words_at(100)}, {}, 200,
                                       std::nullopt),
       {0x7FEA0001, 0x74600001, 0x7FEA0001, 0x74600001, RETURN_INSTRUCTION},
       {}},
  };
  for (const Validation& test : cases) {
    SCOPED_TRACE(test.name);
    const auto result = diagnostic::validate_tile_program(0, test.schedule, test.program);
    EXPECT_EQ(result.has_value(), test.result.has_value());
    if (!result && !test.result) {
      EXPECT_EQ(result.error(), test.result.error());
    }
  }
}

TEST(PhaseConformanceValidator, TheLogWindowHoldsThreeControlsOnEachSide) {
  // Ten sources at cycles 10, 20, ..., 100; the program selects mux 99 instead of mux 5 on
  // cycle 50, the fifth control: the window is [1, 8) on both sides.
  std::vector<ReceiveEvent> events;
  // The mux equals the control's number, so each entry in the log text shows its position.
  for (std::uint32_t i = 1; i <= 10; ++i)
    events.push_back({10 * i, delay_xpic(0, 0, i), Kind::OrdinarySource});
  const TileProgramSchedule schedule =
      TileProgramSchedule::from_parts({}, events, 110, std::nullopt);
  Words program = schedule.finish().value();
  // The controls are ten cycles apart, which puts 9 in the delay field. The replacement keeps that
  // delay and changes the mux alone: the horizon stays 110 and the words stay known, so the
  // control comparison is reached.
  const auto fifth = std::ranges::find(program, delay_xpic(9, 0, 5));
  ASSERT_NE(fifth, program.end());
  *fifth = delay_xpic(9, 0, 99);

  // The capture takes the diagnostic module's events from debug level up, and only from this
  // thread, so other threads' logging cannot disturb the count below. It must be installed before
  // the validator runs.
  const auto capture = std::make_shared<logging::CapturingConsumer>(
      logging::Filter("ondrix_exchange::diagnostic=debug"), logging::CaptureScope::ThisThread);
  const auto registration = logging::install(capture);
  EXPECT_EQ(diagnostic::validate_tile_program(12, schedule, program).error(),
            schedule_text("encoded incoming-control mismatch"));
  const std::vector<logging::Event> logged = capture->events();
  ASSERT_EQ(logged.size(), 1u);
  const logging::Event& event = logged.front();

  // Builds the text through the stream operator of the control type, so the test fixes the layout
  // of the window and not the way a single control is printed.
  const auto timed = [](std::uint32_t cycle, std::uint32_t mux) {
    std::ostringstream out;
    out << '(' << cycle << ", "
        << diagnostic::IncomingControl{diagnostic::IncomingControlStream::Xpic, mux} << ')';
    return out.str();
  };
  const auto window = [&](std::uint32_t changed_mux) {
    std::string text = "[";
    // The window reaches from three controls before the mismatch to three after it. With index 4
    // this is [1, 8) counted from zero, which are the controls 2 to 8 at cycles 20 to 80.
    for (std::uint32_t i = 2; i <= 8; ++i)
      text += (i == 2 ? "" : ", ") + timed(10 * i, i == 5 ? changed_mux : i);
    return text + "]";
  };
  EXPECT_EQ(event.field_value("tile"), "12");
  // The index counts from zero, so the fifth control is 4.
  EXPECT_EQ(event.field_value("first_mismatch"), "4");
  EXPECT_EQ(event.field_value("actual_len"), "10");
  EXPECT_EQ(event.field_value("expected_len"), "10");
  EXPECT_EQ(event.field_value("actual"), timed(50, 99));
  EXPECT_EQ(event.field_value("expected"), timed(50, 5));
  EXPECT_EQ(event.field_value("actual_window"), window(99));
  EXPECT_EQ(event.field_value("expected_window"), window(5));
  ASSERT_EQ(event.fields.size(), 8u);
  // The last four fields are addressed by position, so their place in the event is fixed too.
  // Adding or moving a field in the validator's log call changes what this loop looks at.
  for (std::size_t i = 4; i < 8; ++i)
    EXPECT_EQ(event.fields[i].form, logging::FieldForm::Debug) << event.fields[i].name;
}

}  // namespace
}  // namespace ondrix_exchange
