// Unit tests of scheduled program emission: golden programs, control fusion into sends, the
// SENDPICP parity split, payload chunking and every refusal.

#include "ondrix/exchange/program_emission.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/receive_controls.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/tile_schedule.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {
namespace {

using Words = std::vector<std::uint32_t>;
using Kind = ReceiveEventKind;

// Send word 0x7FEA0001 (64 words, direction 1, source word 0x14000) and send_off(35, 1, 0):
// a 100-word message.
constexpr Row HUNDRED_WORD_ROW = {
    ENTRY_SYNC_INSTRUCTION, 0x7FEA0001, 0x74600001, RETURN_INSTRUCTION, 0, 0, 0, 0, 0};

// Inside a message this control is not emitted as a word of its own: it is fused into the send, as
// in 0x77900005, whose low bits carry the 5.
constexpr ReceiveEvent source_mux_5(std::uint32_t cycles) {
  return {cycles, 0x64000005, Kind::OrdinarySource};
}
// On the same cycle as source_mux_5 the two become one SENDPICP pair, which takes two program
// words.
constexpr ReceiveEvent pointer_0x15000(std::uint32_t cycles) {
  return {cycles, 0x60015000, Kind::Pointer};
}

// The interval is half open and exactly as long as the row's payload, 64 + 36 words at one word
// per cycle. Cases that need a shorter interval spell out the ScheduledSenderRow themselves.
ScheduledSenderRow hundred_words_at(std::uint32_t start_cycles) {
  return {HUNDRED_WORD_ROW, start_cycles, start_cycles + 100};
}

ExchangeError schedule(std::string_view text) {
  return ExchangeError::schedule(text);
}

// --- golden programs -----------------------------------------------------------------------

struct GoldenProgram {
  std::string_view name;
  std::vector<ScheduledSenderRow> senders;
  std::vector<ReceiveEvent> events;
  std::uint32_t horizon_cycles;
  // The complete expected program, including the final return.
  Words program;
};

// Delay and send words store their count less one, which is how the cycles add up. In the first
// case 0x40A00009 waits 10 cycles, the send word carries 64 words, 0x74600001 carries 36 and the
// last delay waits 10 more: 10 + 64 + 36 + 10 = 120, the horizon.
std::vector<GoldenProgram> golden_programs() {
  // A control for cycle 50 is issued on cycle 49. With the message starting at 10, 39 words go out
  // first and 61 remain; starting at 0 it is 49 and 51. In the odd-index case a single 49-word
  // send would leave the pair at index 1, so one word is split off and the pair moves to index 2.
  // The restarted source is the start plus the words already sent: 0x14000 + 49 = 0x14031, held
  // shifted left by 3 in 0xF64A0189.
  return {
      {"no control: delay, send word, send-off, delay",
       {hundred_words_at(10)},
       {},
       120,
       {0x40A00009, 0x7FEA0001, 0x74600001, 0x40A00009, RETURN_INSTRUCTION}},
      {"one control: 39 words, then a SENDPIC word with the other 61",
       {hundred_words_at(10)},
       {source_mux_5(50)},
       120,
       {0x40A00009, 0x7CCA0001, 0x77900005, 0x40A00009, RETURN_INSTRUCTION}},
      {"control pair: the SENDPICP restarts the source at 0x14000 + 39",
       {hundred_words_at(10)},
       {source_mux_5(50), pointer_0x15000(50)},
       120,
       {0x40A00009, 0x7CCA0001, 0xF78A0139, 0x00155000, 0x40A00009, RETURN_INSTRUCTION}},
      {"control pair at an odd index: the 49 words split into 1 + 48",
       {hundred_words_at(0)},
       {pointer_0x15000(50), source_mux_5(50)},
       120,
       {0x780A0001, 0x75E00001, 0xF64A0189, 0x00155000, 0x40A00013, RETURN_INSTRUCTION}},
      {"a message may start on the cycle the previous one ends",
       {hundred_words_at(100), hundred_words_at(0)},
       {},
       200,
       {0x7FEA0001, 0x74600001, 0x7FEA0001, 0x74600001, RETURN_INSTRUCTION}},
      {"controls before the send are timed words, the horizon a trailing delay",
       {hundred_words_at(10)},
       {{5, 0x64000007, Kind::OrdinarySource}, {130, 0x64000640, Kind::OrdinaryNeutral}},
       140,
       {0x64010007, 0x40A00004, 0x7FEA0001, 0x74600001, 0x6404C640, 0x40A00009,
        RETURN_INSTRUCTION}},
  };
}

TEST(EmissionGolden, BuildsTheReferencePrograms) {
  for (const GoldenProgram& golden : golden_programs()) {
    SCOPED_TRACE(golden.name);
    const auto program =
        build_scheduled_program(golden.senders, golden.events, golden.horizon_cycles);
    ASSERT_TRUE(program.has_value()) << program.error();
    EXPECT_EQ(*program, golden.program);
  }
}

// Rules that hold for every golden case whatever its exact words: the only return is the last
// word, the entry sync of the sender row is not copied, and the cycles sum to the horizon.
TEST(EmissionGolden, EveryProgramEndsAtItsHorizonWithOneSendWordPerMessage) {
  for (const GoldenProgram& golden : golden_programs()) {
    SCOPED_TRACE(golden.name);
    const auto program =
        build_scheduled_program(golden.senders, golden.events, golden.horizon_cycles);
    ASSERT_TRUE(program.has_value()) << program.error();
    EXPECT_EQ(program->back(), RETURN_INSTRUCTION);
    EXPECT_EQ(std::ranges::count(*program, RETURN_INSTRUCTION), 1);
    EXPECT_EQ(std::ranges::count(*program, ENTRY_SYNC_INSTRUCTION), 0);
    // Later chunks and fused controls use other opcodes, so a split message still counts once: 1 +
    // 48 words before a pair are one send word and one send-off.
    const auto send_words = std::ranges::count_if(
        *program, [](std::uint32_t word) { return (word & LONG_OPCODE_MASK) == SEND_OPCODE; });
    EXPECT_EQ(static_cast<std::size_t>(send_words), golden.senders.size());
    EXPECT_EQ(plan_event_cycles(*program), golden.horizon_cycles);
  }
}

TEST(EmissionGolden, ControlPairsStartAtEvenWordIndices) {
  // Pairs at every cycle from 12 to 110 inside the message [10, 110): each program either
  // places the pair at an even index or refuses the offset with the alignment error.
  for (std::uint32_t cycles = 12; cycles <= 110; ++cycles) {
    SCOPED_TRACE(cycles);
    const std::vector<ScheduledSenderRow> senders = {hundred_words_at(10)};
    const std::vector<ReceiveEvent> events = {source_mux_5(cycles), pointer_0x15000(cycles)};
    const auto program = build_scheduled_program(senders, events, 120);
    // Either outcome passes, so this loop pins the alignment rule but not which offsets can be
    // encoded.
    if (!program) {
      EXPECT_EQ(program.error(), schedule("SENDPICP instruction alignment"));
      continue;
    }
    const auto pair = std::ranges::find_if(*program, is_send_control_pair);
    ASSERT_NE(pair, program->end());
    // The index counts from the start of the whole program, so the leading delay and all chunks
    // before the pair shift its parity.
    EXPECT_EQ((pair - program->begin()) % 2, 0);
    EXPECT_EQ(plan_event_cycles(*program), 120u);
  }
}

// --- refusals ------------------------------------------------------------------------------

struct RefusedProgram {
  std::string_view name;
  std::vector<ScheduledSenderRow> senders;
  std::vector<ReceiveEvent> events;
  std::uint32_t horizon_cycles;
  ExchangeError error;
};

TEST(EmissionRefusals, ReportsTheRuleThatFails) {
  // Each copy differs from the good row in one slot: the send-off in slot 2 becomes a second send
  // word, and the send word in slot 1 becomes a delay.
  Row two_sends = HUNDRED_WORD_ROW;
  two_sends[2] = 0x78400001;
  Row no_send = HUNDRED_WORD_ROW;
  no_send[1] = 0x40A00009;
  // Because a control is issued one cycle early, a message starting at 10 gives three outcomes:
  // cycle 12 has one word ahead of it, cycle 11 has none and cannot be encoded, and cycle 10 would
  // be issued on 9, before the message. At phase entry there is no earlier cycle at all. The
  // overlap case starts its second message on 99, one cycle before the first one ends.
  const std::vector<RefusedProgram> cases = {
      {"control on the cycle after the start",
       {hundred_words_at(10)},
       {source_mux_5(11)},
       120,
       schedule("unencodable initial send control")},
      {"control on the start cycle",
       {hundred_words_at(10)},
       {source_mux_5(10)},
       120,
       schedule("send control order")},
      {"control at the phase entry",
       {hundred_words_at(0)},
       {source_mux_5(0)},
       120,
       schedule("send control at phase entry")},
      {"message beyond the horizon", {hundred_words_at(10)}, {}, 100, schedule("plan delay order")},
      {"overlapping messages",
       {hundred_words_at(0), hundred_words_at(99)},
       {},
       300,
       schedule("overlapping outgoing messages")},
      {"one-word payload before a pair at an odd index",
       {hundred_words_at(0)},
       {source_mux_5(2), pointer_0x15000(2)},
       120,
       schedule("SENDPICP instruction alignment")},
      {"interval shorter than the payload",
       {{HUNDRED_WORD_ROW, 10, 105}},
       {},
       120,
       schedule("sender payload horizon")},
      {"two XPIC controls on one cycle",
       {hundred_words_at(10)},
       {source_mux_5(50), {50, 0x64000640, Kind::OrdinaryNeutral}},
       120,
       schedule("incompatible simultaneous receive controls")},
      {"row with two send words",
       {{two_sends, 10, 110}},
       {},
       120,
       schedule("multiple initial sends")},
      {"row without a send word", {{no_send, 10, 110}}, {}, 120, schedule("sender payload")},
  };
  for (const RefusedProgram& refused : cases) {
    SCOPED_TRACE(refused.name);
    const auto program =
        build_scheduled_program(refused.senders, refused.events, refused.horizon_cycles);
    // The streamed text is evaluated only when the assertion fails, that is when a program exists,
    // so the dereference is valid.
    ASSERT_FALSE(program.has_value()) << "program of " << program->size() << " words";
    EXPECT_EQ(program.error(), refused.error);
  }
}

// Calls append_sender_message directly, which reaches refusals that the full builder can report
// differently: a short interval is a "sender payload horizon" error there, but an empty
// continuation here.
TEST(EmissionRefusals, MessageControlsBeyondThePayload) {
  struct Case {
    std::string_view name;
    ScheduledSenderRow sender;
    std::vector<ReceiveEvent> controls;
    ExchangeError error;
  };
  const std::vector<Case> cases = {
      // The control would be issued on cycle 110, when no payload word is left to carry it.
      {"control after the last word",
       hundred_words_at(10),
       {source_mux_5(111)},
       schedule("send control beyond payload")},
      // An interval that ends before the payload leaves the control instruction no cycle.
      {"interval ends where the control is issued",
       {HUNDRED_WORD_ROW, 10, 50},
       {source_mux_5(51)},
       schedule("empty receive-control continuation")},
      {"controls out of order",
       hundred_words_at(10),
       {source_mux_5(60), pointer_0x15000(40)},
       schedule("send control order")},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Words words;
    std::uint32_t event_cycles = 0;
    const auto done = append_sender_message(words, event_cycles, test.sender, test.controls);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), test.error);
  }
}

TEST(EmissionPayload, SenderPayloadReadsTheSendWordAndTheTotal) {
  EXPECT_EQ(sender_payload(HUNDRED_WORD_ROW), (SenderPayload{0x7FEA0001, 100}));
  // A row that adds a second send-off of 4096 words: the total is summed, not the first word's.
  Row longer = HUNDRED_WORD_ROW;
  // This overwrites the return in slot 3, so the next line puts it back one slot later. Counts are
  // stored less one, so 4095 adds 4096 words: 64 + 36 + 4096 = 4196.
  longer[3] = send_off(4095, 1, 0);
  longer[4] = RETURN_INSTRUCTION;
  EXPECT_EQ(sender_payload(longer), (SenderPayload{0x7FEA0001, 4196}));
}

// Every chunk of a message goes out with its send word's control, so a send word without a
// route direction is refused wherever the payload reader finds it, here after the return, where
// sender_row_timing does not look: taken for the message, it emitted a program that sends
// nothing in the row's interval [0, 13).
TEST(EmissionPayload, ASendWordWithoutARouteDirectionIsRefused) {
  const Row send_after_return = {ENTRY_SYNC_INSTRUCTION, send_off(4, 3, 0),  0x40A00002,
                                 send_off(4, 3, 0),      RETURN_INSTRUCTION, *encode_send(2, 0, 0)};
  // The words before the return take 5 + 3 + 5 = 13 cycles; the sync adds none and the send word
  // behind the return is not counted.
  ASSERT_EQ(sender_row_timing(send_after_return, 0), (SenderRowTiming{0, 13, 13}));
  const auto unrouted = std::unexpected(schedule("sender payload route"));
  EXPECT_EQ(sender_payload(send_after_return), unrouted);
  TileProgramSchedule tile;
  // Appending accepts the row; the refusal comes only from finish().
  ASSERT_TRUE(tile.append_sender_at(send_after_return, 0).has_value());
  EXPECT_EQ(tile.finish(), unrouted);

  // The 64-bit flag alone routes nothing either; with a direction beside it the row sends.
  Row row = HUNDRED_WORD_ROW;
  row[1] = field::SEND_CONTROL.replace(row[1], 4);
  EXPECT_EQ(sender_payload(row), unrouted);
  // 5 is the flag 4 together with direction 1, the direction the row had at first.
  row[1] = field::SEND_CONTROL.replace(row[1], 5);
  EXPECT_EQ(sender_payload(row), (SenderPayload{0x7FEA0005, 100}));
}

// --- payload chunking ----------------------------------------------------------------------

struct ChunkCase {
  std::string_view name;
  // Only the number of these words matters: it sets the parity at which the new chunks begin.
  Words words_before;
  // False means that the first chunk must be the send word, with at most 64 words; true means that
  // only send-offs follow, with up to 4096 each.
  bool started;
  std::uint32_t count;
  // Parity wanted for the size of the whole program after the call, not for the number of words
  // appended; empty means no constraint.
  std::optional<WordParity> parity;
  Words appended;
};

TEST(EmissionPayload, EmitSenderWordsChunksAndSplitsForParity) {
  constexpr std::uint32_t SEND = 0x7FEA0001;  // direction 1
  // Splitting one chunk adds one instruction and so flips the parity. Forty words fit one send
  // word, which ends at size 1; Even needs 1 + 39. Sixty-five words take 64 + 1, size 2; Odd needs
  // 1 + 63 + 1, since the final single word cannot be divided. With one word already there, five
  // words in one send-off would end at size 2, so Odd needs 1 + 4.
  const std::vector<ChunkCase> cases = {
      {"send word holds at most 64", {}, false, 65, std::nullopt, {0x7FEA0001, send_off(0, 1, 0)}},
      {"send-offs hold 4096 each",
       {},
       true,
       8193,
       std::nullopt,
       {send_off(4095, 1, 0), send_off(4095, 1, 0), send_off(0, 1, 0)}},
      {"parity already right", {}, false, 65, WordParity::Even, {0x7FEA0001, send_off(0, 1, 0)}},
      {"last chunk split", {}, false, 40, WordParity::Even, {0x780A0001, send_off(38, 1, 0)}},
      // The last chunk has one word: the chunk before it is split instead.
      {"earlier chunk split",
       {},
       false,
       65,
       WordParity::Odd,
       {0x780A0001, send_off(62, 1, 0), send_off(0, 1, 0)}},
      {"odd start", {0}, true, 5, WordParity::Odd, {send_off(0, 1, 0), send_off(3, 1, 0)}},
  };
  for (const ChunkCase& test : cases) {
    SCOPED_TRACE(test.name);
    Words words = test.words_before;
    // The counters start at distinct nonzero values, so the checks below show that they are
    // advanced by the count rather than overwritten.
    std::uint32_t event_cycles = 7;
    std::uint32_t remaining = test.count + 3;
    std::uint32_t sent = 11;
    bool started = test.started;
    const auto done = emit_sender_words(words, event_cycles, SEND, 1, remaining, sent, started,
                                        test.count, test.parity);
    ASSERT_TRUE(done.has_value()) << done.error();
    const Words appended(words.begin() + static_cast<std::ptrdiff_t>(test.words_before.size()),
                         words.end());
    EXPECT_EQ(appended, test.appended);
    EXPECT_EQ(event_cycles, 7 + test.count);
    EXPECT_EQ(remaining, 3u);
    EXPECT_EQ(sent, 11 + test.count);
    EXPECT_TRUE(started);
    if (test.parity) {
      // The cast relies on WordParity::Even being 0 and WordParity::Odd being 1.
      EXPECT_EQ(words.size() % 2, static_cast<std::size_t>(*test.parity));
    }
  }
}

TEST(EmissionPayload, EmitSenderWordsRefusals) {
  struct Case {
    std::string_view name;
    bool started;
    std::uint32_t remaining;
    std::uint32_t count;
    std::optional<WordParity> parity;
    ExchangeError error;
  };
  // Parity can be corrected only by splitting a chunk of two or more words. Zero words leave the
  // size at 0, which cannot become odd, and one word leaves it at 1, which cannot become even. A
  // count of 0 before the send word is the same refusal as a control on the cycle after a message
  // starts.
  const std::vector<Case> cases = {
      {"more words than remain", true, 4, 5, std::nullopt, schedule("sender payload overflow")},
      {"no word before the send word", false, 4, 0, std::nullopt,
       schedule("unencodable initial send control")},
      {"nothing to emit at the wrong parity", true, 4, 0, WordParity::Odd,
       schedule("SENDPICP instruction alignment")},
      {"a single word cannot be split", false, 4, 1, WordParity::Even,
       schedule("SENDPICP instruction alignment")},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Words words;
    std::uint32_t event_cycles = 0;
    std::uint32_t remaining = test.remaining;
    std::uint32_t sent = 0;
    bool started = test.started;
    const auto done = emit_sender_words(words, event_cycles, 0x7FEA0001, 1, remaining, sent,
                                        started, test.count, test.parity);
    // Only the error is checked; the test promises nothing about the words or counters after a
    // refusal.
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), test.error);
  }
  // Nothing to emit after the send word, at the right parity, succeeds without a word.
  Words words;
  std::uint32_t event_cycles = 0;
  std::uint32_t remaining = 4;
  std::uint32_t sent = 0;
  bool started = true;
  ASSERT_TRUE(emit_sender_words(words, event_cycles, 0x7FEA0001, 1, remaining, sent, started, 0,
                                WordParity::Even));
  EXPECT_TRUE(words.empty());
}

}  // namespace
}  // namespace ondrix_exchange
