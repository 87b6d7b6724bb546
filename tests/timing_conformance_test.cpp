// Conformance tables for row timing, receive windows, receive-control emission and the decoder:
// every control encoding a receiver row may use, the precedence of errors when several rules are
// broken at once, mode decisions at their boundaries, and exact emitted words where a timed
// control or a control pair sits on the limit of what its word can hold.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "ondrix/exchange/diagnostic/decoder.hpp"
#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/receive_controls.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/words.hpp"
#include "test_support.hpp"

namespace ondrix_exchange {
namespace {

using test_support::CONTROL_PAIR_ROW;
using test_support::error_of;
// The ordinary receiver row O.
constexpr const Row& ORDINARY_ROW = test_support::REFERENCE_RECEIVER_ROW;

using Kind = ReceiveEventKind;
using Words = std::vector<std::uint32_t>;
// Written as a literal, as are the rows below, so the expected words do not depend on the
// encoders.
constexpr std::uint32_t ENTRY = 0x41800003;
constexpr std::uint32_t RET = 0x43a00000;
// Used as a start offset it leaves no cycle before 32-bit overflow, so a row that takes any time
// at all must fail.
constexpr std::uint32_t MAX = 0xffffffff;

ExchangeError schedule(std::string_view text) {
  return ExchangeError::schedule(text);
}

// Paired receive carried by two SENDPICP pairs: paired source and format start on cycle 1, the
// pointer on 6, paired teardown and format end on 7, horizon 10.
constexpr Row PAIRED_BY_PAIRS_ROW{ENTRY,      0xf8600000, 0x80140001, 0x60098000, 0xf8600000,
                                  0x99000000, RET,        0,          0};
// Ordinary source and teardown inside a format window: the format start makes the row paired.
constexpr Row ORDINARY_MUX_IN_FORMAT_ROW{ENTRY,      0x64000000, 0x64008640, 0x61a40001, 0x60098000,
                                         0x61a40000, RET,        0,          0};

// Traced: the first pair issues at 0, acts at 1 and lasts 4 cycles. The PIC word advances 2, to
// cycle 6. The second pair issues at 6, acts at 7 and lasts until 10. A pair's controls act one
// cycle after its issue, not at its end, so the horizon lies past the last event.
ReceiveRowTiming paired_by_pairs_timing() {
  ReceiveRowTiming t;
  t.mode = ReceiveMode::Paired64;
  // Controls taken from a pair are written as one-cycle XPIC and PIC words. The data word
  // 0x80140001 splits into bit 31 (paired), 0x140000 >> 18 = 5 for the mux, and the low 18 bits,
  // 1, for the format start.
  t.events = {{1, 0x64002005, Kind::PairedSource},
              {1, 0x60040001, Kind::Format},
              {6, 0x60098000, Kind::Pointer},
              {7, 0x64002640, Kind::PairedNeutral},
              {7, 0x60040000, Kind::Format}};
  t.source_cycles = 1;
  t.neutral_cycles = 7;
  t.format_start_cycles = 1;
  t.format_end_cycles = 7;
  t.pointer_cycles = 6;
  // The pointer word holds a word number in its low 18 bits, and the timing reports bytes: 0x18000
  // x 4 = 0x60000.
  t.pointer_address = 0x60000;
  t.horizon_cycles = 10;
  return t;
}

// The pair issues at cycle 1, right after the source word, so its teardown and pointer both act on
// 2. Its data word 0x19014000 holds mux 0x640 above bit 18 and pointer value 0x14000 below.
ReceiveRowTiming teardown_by_pair_timing() {
  ReceiveRowTiming t;
  t.mode = ReceiveMode::Ordinary;
  t.events = {{1, 0x64000000, Kind::OrdinarySource},
              {2, 0x64000640, Kind::OrdinaryNeutral},
              {2, 0x60014000, Kind::Pointer}};
  t.source_cycles = 1;
  t.neutral_cycles = 2;
  t.pointer_cycles = 2;
  t.pointer_address = 0x50000;
  t.horizon_cycles = 2;
  return t;
}

ReceiveRowTiming ordinary_with_format_end_timing() {
  ReceiveRowTiming t;
  t.mode = ReceiveMode::Ordinary;
  // Stand-alone controls act at the end of their own advance, and the event keeps the word with
  // its count. The advances 1, 3, 49 and 1 put the events on 1, 4, 53 and 54.
  t.events = {{1, 0x64000000, Kind::OrdinarySource},
              {4, 0x64008640, Kind::OrdinaryNeutral},
              {53, 0x61814000, Kind::Pointer},
              {54, 0x60040000, Kind::Format}};
  t.source_cycles = 1;
  t.neutral_cycles = 4;
  // The end is recorded while the format start stays empty, a combination that only an ordinary
  // row may have.
  t.format_end_cycles = 54;
  t.pointer_cycles = 53;
  t.pointer_address = 0x50000;
  t.horizon_cycles = 54;
  return t;
}

ReceiveRowTiming ordinary_mux_in_format_timing() {
  ReceiveRowTiming t;
  // The mode comes from the format start, yet the source and teardown keep their ordinary kinds. A
  // reader must not derive the kind of a mux event from the mode of the row.
  t.mode = ReceiveMode::Paired64;
  t.events = {{1, 0x64000000, Kind::OrdinarySource},
              {4, 0x64008640, Kind::OrdinaryNeutral},
              {57, 0x61a40001, Kind::Format},
              {59, 0x60098000, Kind::Pointer},
              {112, 0x61a40000, Kind::Format}};
  t.source_cycles = 1;
  t.neutral_cycles = 4;
  t.format_start_cycles = 57;
  t.format_end_cycles = 112;
  t.pointer_cycles = 59;
  t.pointer_address = 0x60000;
  t.horizon_cycles = 112;
  return t;
}

ReceiveRowTiming send_words_as_time_timing() {
  ReceiveRowTiming t;
  t.mode = ReceiveMode::Ordinary;
  // The SENDPIC and the send take 3 cycles each, moving the clock from 1 to 7. The teardown word
  // adds 3 and lands on 10, and the pointer word adds 49 and lands on 59.
  t.events = {{1, 0x64000000, Kind::OrdinarySource},
              {10, 0x64008640, Kind::OrdinaryNeutral},
              {59, 0x61814000, Kind::Pointer}};
  t.source_cycles = 1;
  t.neutral_cycles = 10;
  t.pointer_cycles = 59;
  t.pointer_address = 0x50000;
  t.horizon_cycles = 59;
  return t;
}

// --- receive_row_timing --------------------------------------------------------------------

TEST(TimingConformanceRowTiming, receive_rows_read_every_control_encoding) {
  struct Case {
    std::string_view name;
    Row row;
    ReceiveRowTiming expected;
  };
  const Case cases[] = {
      // Bit 27 of a pair word makes its PIC control a format control; bit 31 of its data word
      // is the XPIC paired flag, and mux 0x640 there is a teardown.
      {"paired receive carried by control pairs", PAIRED_BY_PAIRS_ROW, paired_by_pairs_timing()},
      {"ordinary teardown and pointer in one pair",
       {ENTRY, 0x64000000, 0xf0000000, 0x19014000, RET, 0, 0, 0, 0},
       teardown_by_pair_timing()},
      // Only a format start or a paired XPIC control makes a row paired.
      {"a format end alone leaves the row ordinary",
       {ENTRY, 0x64000000, 0x64008640, 0x61814000, 0x60040000, RET, 0, 0, 0},
       ordinary_with_format_end_timing()},
      {"a format start makes a row with ordinary mux controls paired", ORDINARY_MUX_IN_FORMAT_ROW,
       ordinary_mux_in_format_timing()},
      // A SENDPIC word (its control a pointer) and a send move time and give no event.
      {"SENDPIC and send words count only as time",
       {ENTRY, 0x64000000, 0x70595000, 0x78400001, 0x64008640, 0x61814000, RET, 0, 0},
       send_words_as_time_timing()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(receive_row_timing(c.row, 0), c.expected) << c.name;
    // The same row read later is the base timing shifted.
    const auto late = receive_row_timing(c.row, 1000);
    ASSERT_TRUE(late) << c.name;
    EXPECT_EQ(late->horizon_cycles, c.expected.horizon_cycles + 1000) << c.name;
    EXPECT_EQ(late->events.front().cycles, c.expected.events.front().cycles + 1000) << c.name;
  }
}

// Each row breaks more than one rule or sits close to another one, so the message shows which
// check runs first. Controls are judged in row order as they are read; completeness is judged only
// after the whole row.
TEST(TimingConformanceRowTiming, receive_row_errors_take_precedence_in_rule_order) {
  struct Case {
    std::string_view name;
    Row row;
    // Zero except where the overflow is wanted: a 31-cycle delay starting at 0xffffffff cannot be
    // represented.
    std::uint32_t offset;
    std::string_view message;
  };
  // A format control allows the values 0, 1 and 2 only, both in a stand-alone word (0x61a40003
  // holds 3) and in a pair, where bit 27 marks the format and the low bits of the data word hold
  // the value.
  const Case cases[] = {
      {"entry is checked before the return word",
       {0, 0, 0, 0, 0, 0, 0, 0, 0},
       0,
       "receive row entry"},
      {"overflow beats a missing mux",
       {ENTRY, 0x40a0001e, RET},
       MAX,
       "receive event horizon overflow"},
      {"a row without controls is an incomplete ordinary row",
       {ENTRY, 0x40a0001e, RET},
       0,
       "incomplete ordinary receive mux"},
      {"a format value earlier in the row beats duplicate sources",
       {ENTRY, 0x61a40003, 0x64000000, 0x64000000, RET},
       0,
       "paired receive format value"},
      {"duplicate sources earlier in the row beat a format value",
       {ENTRY, 0x64000000, 0x64000000, 0x61a40003, RET},
       0,
       "multiple receive sources"},
      {"duplicate teardowns earlier in the row beat duplicate pointers",
       {ENTRY, 0x64008640, 0x64008640, 0x61814000, 0x61814000, RET},
       0,
       "multiple receive teardowns"},
      {"a pair's source repeats an earlier source",
       {ENTRY, 0x64000000, 0xf0000000, 0x00014000, 0x64008640, RET},
       0,
       "multiple receive sources"},
      {"a pair's format value other than 0, 1, 2",
       {ENTRY, 0xf8000000, 0x00000003, 0x61a40000, RET},
       0,
       "paired receive format value"},
      {"a format end alone without mux controls is an incomplete ordinary row",
       {ENTRY, 0x61a40000, RET},
       0,
       "incomplete ordinary receive mux"},
      {"a paired row without format start",
       {ENTRY, 0x64002000, 0x60098000, 0x61a40000, RET},
       0,
       "incomplete paired receive format"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(receive_row_timing(c.row, c.offset)), schedule(c.message)) << c.name;
  }
}

// --- sender_row_timing ---------------------------------------------------------------------

TEST(TimingConformanceRowTiming, sender_rows_count_control_words_as_time_only) {
  // cycle: 0..3 SENDPIC | 3..6 send | 6..7 SENDPIC | return at 7
  const Row row{ENTRY, 0x70595000, 0x78400001, 0x70195000, RET, 0, 0, 0, 0};
  // The three numbers are payload start, payload end and horizon. Only the send itself counts as
  // payload; the SENDPIC after it moves just the horizon, from 6 to 7.
  EXPECT_EQ(sender_row_timing(row, 0), (SenderRowTiming{3, 6, 7}));
  EXPECT_EQ(sender_row_timing(row, 100), (SenderRowTiming{103, 106, 107}));
  // The scheduled form must report the same cycles as the row timing taken at that offset.
  EXPECT_EQ(scheduled_sender_timing(row, 100), (ScheduledSenderTiming{103, 106, 107}));
}

TEST(TimingConformanceRowTiming, sender_row_errors_take_precedence_in_rule_order) {
  struct Case {
    std::string_view name;
    Row row;
    std::uint32_t offset;
    std::string_view message;
  };
  // As with receiver rows, the entry word comes first and time overflow is reported before a
  // missing payload. The last row has a SENDPIC and a control pair, which take time but send
  // nothing that counts.
  const Case cases[] = {
      {"entry is checked before the return word",
       {0, 0, 0, 0, 0, 0, 0, 0, 0},
       0,
       "sender row entry"},
      {"overflow beats a missing payload",
       {ENTRY, 0x40a0001e, RET},
       MAX,
       "sender event horizon overflow"},
      {"control words alone carry no payload",
       {ENTRY, 0x70595000, 0xf0600801, 0x00000000, RET},
       0,
       "sender payload"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(sender_row_timing(c.row, c.offset)), schedule(c.message)) << c.name;
  }
}

// --- scheduled_receive_window --------------------------------------------------------------

TEST(TimingConformanceWindow, windows_of_further_rows) {
  // The base timings are taken at offset 0, because scheduled_receive_window adds the offset
  // itself. The table refers to these objects by reference, so they have to outlive it.
  const ReceiveRowTiming paired_by_pairs = receive_row_timing(PAIRED_BY_PAIRS_ROW, 0).value();
  const ReceiveRowTiming mux_in_format = receive_row_timing(ORDINARY_MUX_IN_FORMAT_ROW, 0).value();
  const ReceiveRowTiming ordinary = receive_row_timing(ORDINARY_ROW, 0).value();
  const ReceiveRowTiming control_pair = receive_row_timing(CONTROL_PAIR_ROW, 0).value();

  // A copy is shifted, so the base events stay unchanged for the case at offset 0.
  std::vector<ReceiveEvent> paired_by_pairs_late = paired_by_pairs.events;
  for (ReceiveEvent& event : paired_by_pairs_late)
    event.cycles += 1000;

  struct Case {
    std::string_view name;
    const ReceiveRowTiming& base;
    std::uint32_t offset;
    std::uint32_t words;
    std::optional<ReceiveStream> previous;
    // In order: the events, source cycle, teardown cycle, pointer cycle, payload end, horizon and
    // byte address.
    ScheduledReceiverWindow expected;
  };
  // The payload ends at pointer plus words, and the horizon never falls before it: at offset 1000,
  // 1006 + 64 = 1070 replaces the row's own 1010. In the last case the previous stream already
  // supplies address 0x50000, so the pointer event is dropped, and the teardown moves from 7 to 1
  // + 4 = 5 while the horizon stays at 7.
  const Case cases[] = {
      // Guard 10 - max(7, 9) = 1 keeps the row's last cycle.
      {"paired pairs, 3 words: two shared cycles, one-cycle tail",
       paired_by_pairs,
       0,
       3,
       std::nullopt,
       {paired_by_pairs.events, 1, 7, 6, 9, 10, 0x60000}},
      {"paired pairs at 1000, 64 words: the payload outlasts the row",
       paired_by_pairs,
       1000,
       64,
       std::nullopt,
       {paired_by_pairs_late, 1001, 1007, 1006, 1070, 1070, 0x60000}},
      // The ordinary teardown follows the source end in every mode; here the source interval
      // ends with the format window, so the teardown joins the format end.
      {"ordinary teardown in a paired row moves to the format end",
       mux_in_format,
       0,
       2,
       std::nullopt,
       {{{1, 0x64000000, Kind::OrdinarySource},
         {57, 0x61a40001, Kind::Format},
         {59, 0x60098000, Kind::Pointer},
         {112, 0x64008640, Kind::OrdinaryNeutral},
         {112, 0x61a40000, Kind::Format}},
        1,
        112,
        59,
        61,
        112,
        0x60000}},
      {"a previous stream without next address keeps the pointer",
       ordinary,
       10,
       3,
       ReceiveStream{ReceiveMode::Ordinary, 9, 9, std::nullopt},
       {{{11, 0x64000000, Kind::OrdinarySource},
         {14, 0x64008640, Kind::OrdinaryNeutral},
         {63, 0x61814000, Kind::Pointer}},
        11,
        14,
        63,
        66,
        66,
        0x50000}},
      // The carried pointer was shared with the source on cycle 1; the source stays alone.
      {"a carried pointer leaves its cycle to the source",
       control_pair,
       0,
       4,
       ReceiveStream{ReceiveMode::Ordinary, 0, 0, 0x50000},
       {{{1, 0x64000005, Kind::OrdinarySource}, {5, 0x64008640, Kind::OrdinaryNeutral}},
        1,
        5,
        1,
        5,
        7,
        0x50000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scheduled_receive_window(c.base, c.offset, c.words, c.previous), c.expected)
        << c.name;
  }
}

// --- append_receive_events -----------------------------------------------------------------

struct Cursor {
  // The emitter appends to this list, and the position in it decides whether a pair is aligned.
  Words words;
  // The cycle up to which the words already account for time. A successful call moves it to the
  // horizon.
  std::uint32_t event_cycles = 0;
};

TEST(TimingConformanceEmission, timed_controls_at_the_limit_of_their_advance) {
  struct Case {
    std::string_view name;
    ReceiveEvent event;
    Words words;
  };
  // A timed word can wait by itself for as long as its count field allows, so a delay is added
  // only for the excess. For 129 cycles a one-cycle delay 0x40a00000 is followed by a PIC word
  // with count 127: 127 << 19 = 0x3f80000.
  const Case cases[] = {
      {"PIC one cycle ahead", {1, 0x60015000, Kind::Pointer}, {0x60015000}},
      {"PIC 128 cycles ahead needs no delay", {128, 0x60015000, Kind::Pointer}, {0x63f95000}},
      {"PIC 129 cycles ahead waits one cycle",
       {129, 0x60015000, Kind::Pointer},
       {0x40a00000, 0x63f95000}},
      {"XPIC 4096 cycles ahead needs no delay",
       {4096, 0x64000640, Kind::OrdinaryNeutral},
       {0x67ffc640}},
      {"XPIC 4097 cycles ahead waits one cycle",
       {4097, 0x64000640, Kind::OrdinaryNeutral},
       {0x40a00000, 0x67ffc640}},
      {"the event word's own advance is replaced", {1, 0x63f95000, Kind::Pointer}, {0x60015000}},
  };
  for (const Case& c : cases) {
    Cursor cursor;
    const std::array events{c.event};
    // The horizon equals the event's cycle, so no trailing delay appears in the words. Even
    // alignment has no effect here, as a single control needs no pair.
    ASSERT_TRUE(append_receive_events(cursor.words, cursor.event_cycles, events, c.event.cycles,
                                      PairAlignment::EvenWordIndex))
        << c.name;
    EXPECT_EQ(cursor.words, c.words) << c.name;
    EXPECT_EQ(cursor.event_cycles, c.event.cycles) << c.name;
  }
}

TEST(TimingConformanceEmission, control_pairs_on_adjacent_cycles_and_after_a_long_pair) {
  const ReceiveEvent source{10, 0x64000007, Kind::OrdinarySource};
  const ReceiveEvent pointer{10, 0x60014000, Kind::Pointer};
  const ReceiveEvent teardown{11, 0x64000640, Kind::OrdinaryNeutral};
  const ReceiveEvent next_pointer{11, 0x60014010, Kind::Pointer};
  // Far enough that neither the pair, with at most 64 cycles, nor the PIC word, with at most 128,
  // can cover the gap.
  const ReceiveEvent far_pointer{300, 0x60015000, Kind::Pointer};
  struct Case {
    std::string_view name;
    std::vector<ReceiveEvent> events;
    std::uint32_t horizon;
    PairAlignment alignment;
    Words words;
  };
  // A pair for cycle 10 must issue on 9. One delay of 9 cycles would put it at word index 1, so
  // the aligned form splits the delay into 8 + 1 and the pair starts at index 2. The second pair
  // then lasts to the horizon: 10 cycles, stored as 9 << 21 = 0x1200000.
  const Case cases[] = {
      // cycle: 0..8 9 | pair 9..10 | pair 10..20
      {"adjacent pairs, aligned",
       {source, pointer, teardown, next_pointer},
       20,
       PairAlignment::EvenWordIndex,
       {0x40a00007, 0x40a00000, 0xf0000000, 0x001d4000, 0xf1200000, 0x19014010}},
      {"adjacent pairs, unaligned",
       {source, pointer, teardown, next_pointer},
       20,
       PairAlignment::Unaligned,
       {0x40a00008, 0xf0000000, 0x001d4000, 0xf1200000, 0x19014010}},
      // The pair holds 9..73; a plain delay covers 73..172, the PIC word 172..300.
      {"a far control after a pair that holds 64 cycles",
       {source, pointer, far_pointer},
       300,
       PairAlignment::Unaligned,
       {0x40a00008, 0xf7e00000, 0x001d4000, 0x40a00062, 0x63f95000}},
  };
  for (const Case& c : cases) {
    Cursor cursor;
    ASSERT_TRUE(
        append_receive_events(cursor.words, cursor.event_cycles, c.events, c.horizon, c.alignment))
        << c.name;
    EXPECT_EQ(cursor.words, c.words) << c.name;
    // The clock must end on the horizon even where the last word was the PIC control at 300 or a
    // pair stretched to 20.
    EXPECT_EQ(cursor.event_cycles, c.horizon) << c.name;
  }
}

TEST(TimingConformanceEmission, emission_errors_take_precedence_in_step_order) {
  // A send is not a receive control, so its word would be refused on its own. It shows whether
  // timing is checked before the word.
  const ReceiveEvent send_word_at_5{5, 0x78400001, Kind::Pointer};
  const ReceiveEvent send_word_at_10{10, 0x78400001, Kind::Pointer};
  const ReceiveEvent source_at_1{1, 0x64000007, Kind::OrdinarySource};
  const ReceiveEvent pointer_at_1{1, 0x60014000, Kind::Pointer};
  const ReceiveEvent source_at_10{10, 0x64000007, Kind::OrdinarySource};
  const ReceiveEvent pointer_at_10{10, 0x60014000, Kind::Pointer};
  // Together with the source on the same cycle this makes two mux controls, which one pair cannot
  // carry.
  const ReceiveEvent teardown_at_10{10, 0x64000640, Kind::OrdinaryNeutral};
  struct Case {
    std::string_view name;
    std::vector<ReceiveEvent> events;
    std::uint32_t start;
    // Sets the word index at which emission begins; an odd number leaves the next pair misaligned
    // unless a delay can be split.
    std::size_t initial_words;
    std::uint32_t horizon;
    PairAlignment alignment;
    std::string_view message;
  };
  // Two events on cycle 10 issue as a pair on 9, so starting at 10 is already too late. With one
  // initial word and the event on cycle 1, the issue cycle is 0 and there is no waiting time to
  // split for alignment.
  const Case cases[] = {
      {"a past event is refused before its word is looked at",
       {send_word_at_5},
       10,
       0,
       20,
       PairAlignment::Unaligned,
       "receive event order"},
      {"an event on the issue cycle is refused before its word is looked at",
       {send_word_at_10},
       10,
       0,
       20,
       PairAlignment::Unaligned,
       "receive control issue interval"},
      {"a pair whose issue cycle has passed",
       {source_at_10, pointer_at_10},
       10,
       0,
       20,
       PairAlignment::Unaligned,
       "plan delay order"},
      {"an aligned pair whose issue cycle has passed",
       {source_at_10, pointer_at_10},
       10,
       0,
       20,
       PairAlignment::EvenWordIndex,
       "plan delay order"},
      // Horizon on the issue cycle: the alignment fails first when aligned, the empty interval
      // when not.
      {"alignment is checked before the pair interval",
       {source_at_1, pointer_at_1},
       0,
       1,
       0,
       PairAlignment::EvenWordIndex,
       "SENDPICP instruction alignment"},
      {"an empty pair interval without alignment",
       {source_at_1, pointer_at_1},
       0,
       1,
       0,
       PairAlignment::Unaligned,
       "empty SENDPICP interval"},
      {"the pair interval is checked before the pair's controls",
       {source_at_10, teardown_at_10},
       0,
       0,
       9,
       PairAlignment::Unaligned,
       "empty SENDPICP interval"},
  };
  for (const Case& c : cases) {
    // The filler words only shift the index at which the next word lands.
    Cursor cursor{Words(c.initial_words, RET), c.start};
    EXPECT_EQ(error_of(append_receive_events(cursor.words, cursor.event_cycles, c.events, c.horizon,
                                             c.alignment)),
              schedule(c.message))
        << c.name;
  }
}

// --- decoder -------------------------------------------------------------------------------

// Longest plain delays: 8191 x 524288 + 524287 cycles = 0xffffffff, in 8192 words.
Words delays_to_the_last_cycle() {
  // Each of these words advances 0x7ffff + 1 = 524288 cycles. The last word is one count shorter,
  // so the total stops exactly at 0xffffffff instead of wrapping to 0.
  Words words(8191, 0x40a7ffff);
  words.push_back(0x40a7fffe);
  return words;
}

TEST(TimingConformanceDecoder, program_errors_take_precedence_in_step_order) {
  // With base 0xffff8000 word 8191 sits at 0xfffffffc and word 8192 has no address.
  constexpr std::uint32_t base = 0xffff8000;
  // This program uses up the cycles and the addresses at the same word, so a single further word
  // exceeds both limits.
  const Words fits = delays_to_the_last_cycle();
  const auto last = diagnostic::diagnose_plan_program(fits, base);
  ASSERT_TRUE(last.has_value());
  // Word 8191 lies 8191 x 4 = 0x7ffc bytes above the base, which gives the last aligned 32-bit
  // address.
  EXPECT_EQ(last->instructions.back().address, 0xfffffffcu);
  EXPECT_EQ(last->event_cycles, MAX);

  struct Case {
    std::string_view name;
    Words words;
    std::string_view message;
  };
  Words both_overflow = fits;
  // Advances one cycle, the smallest possible step, which is already too much after 0xffffffff.
  both_overflow.push_back(0x40a00000);
  Words truncated_without_address = fits;
  // The first word of a pair without its data word; it also stands at index 8192, where no address
  // is left.
  truncated_without_address.push_back(0xf0000000);
  const Case cases[] = {
      {"the cycle overflow is reported before the address overflow", both_overflow,
       "diagnostic event horizon overflow"},
      {"a truncated pair is reported before its address overflow", truncated_without_address,
       "truncated SENDPICP payload"},
  };
  for (const Case& c : cases) {
    // Both programs use the same base as the one that fits, so the single extra word is the sole
    // cause of each error.
    EXPECT_EQ(error_of(diagnostic::diagnose_plan_program(c.words, base)), schedule(c.message))
        << c.name;
  }
}

}  // namespace
}  // namespace ondrix_exchange
