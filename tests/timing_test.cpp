// Unit tests of row timing, receive windows and receive-control emission: reference rows and
// windows, the error tables in their order, delay and control emission, and a read-back property
// of append_receive_events.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/receive_controls.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/tile_schedule.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"
#include "receive_window_stepwise.hpp"
#include "test_support.hpp"

namespace ondrix_exchange {
namespace {

using test_support::CONTROL_PAIR_ROW;
using test_support::error_of;
// The ordinary receiver row O.
constexpr const Row& ORDINARY_ROW = test_support::REFERENCE_RECEIVER_ROW;

using Kind = ReceiveEventKind;
using Words = std::vector<std::uint32_t>;
constexpr std::uint32_t ENTRY = ENTRY_SYNC_INSTRUCTION;
constexpr std::uint32_t RET = RETURN_INSTRUCTION;
// Largest cycle a 32-bit count can hold. The overflow cases place a sum exactly on it, or one past
// it, to pin where rows and windows stop fitting.
constexpr std::uint32_t MAX = 0xffffffff;

// The paired receiver row P: source 1, format start 54, pointer 0x60000 at 56, teardown 65,
// format end 118, a 7-cycle tail, horizon 125.
constexpr Row PAIRED_ROW{ENTRY,      0x64002000, 0x61a40001, 0x60098000, 0x64022640,
                         0x61a40000, 0x40a00006, RET,        0};
// P's partner tile: the format window and the pointer, no XPIC control at all.
constexpr Row PAIRED_PARTNER_ROW{ENTRY, 0x61ac0001, 0x60098000, 0x61ec0000, 0x40a00006,
                                 RET,   0,          0,          0};

// Wraps the expected text in the error type the library returns, so a comparison pins the message
// as well as the kind of error.
ExchangeError schedule(std::string_view text) {
  return ExchangeError::schedule(text);
}

// Goes through the value's own stream operator rather than the test framework's printer, so the
// string comparisons below check what a log line would show.
template <class T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// --- receive event kinds -------------------------------------------------------------------

TEST(TimingTest, event_kinds_split_into_xpic_and_pic_and_print_by_name) {
  // The two predicates are expected to be exact complements, which is why one flag serves both
  // checks: a kind that answered true or false to both would fail one of them. The emission code
  // relies on this split, since a shared cycle takes one control of each class.
  struct Case {
    Kind kind;
    bool xpic;
    std::string_view name;
  };
  for (const Case& c :
       {Case{Kind::OrdinarySource, true, "OrdinarySource"},
        Case{Kind::OrdinaryNeutral, true, "OrdinaryNeutral"},
        Case{Kind::PairedSource, true, "PairedSource"},
        Case{Kind::PairedNeutral, true, "PairedNeutral"}, Case{Kind::Pointer, false, "Pointer"},
        Case{Kind::Format, false, "Format"}}) {
    EXPECT_EQ(is_xpic(c.kind), c.xpic) << c.name;
    EXPECT_EQ(is_pic(c.kind), !c.xpic) << c.name;
    EXPECT_EQ(printed(c.kind), c.name);
  }
  EXPECT_EQ(printed(ReceiveMode::Paired64), "Paired64");
  EXPECT_EQ(printed(ReceiveEvent{11, 0x64000000, Kind::OrdinarySource}),
            "ReceiveEvent { cycles: 11, instruction: 0x64000000, kind: OrdinarySource }");
}

TEST(TimingTest, delay_control_kind_reads_selector_and_neutral_mux) {
  struct Case {
    std::uint32_t word;
    std::optional<Kind> kind;
  };
  // Bit 13 of an XPIC word is the paired selector and the 13 bits below it the mux. 0x64022640
  // carries control 0x2640, so the selector is 1 and the mux 0x640 = 1600, the neutral value. In a
  // PIC word bit 18 separates a format control from a pointer, so 0x61a40001 is a format with
  // value 1. The plain delay and the first word of a SENDPICP pair have no single kind.
  for (const Case& c :
       {Case{0x64000000, Kind::OrdinarySource}, Case{0x64008640, Kind::OrdinaryNeutral},
        Case{0x64002000, Kind::PairedSource}, Case{0x64022640, Kind::PairedNeutral},
        Case{0x61814000, Kind::Pointer}, Case{0x61a40001, Kind::Format},
        Case{0x60000640, Kind::Pointer},  // a PIC value of 1600 is no teardown
        Case{0x40a00006, std::nullopt}, Case{0xf0600801, std::nullopt}}) {
    EXPECT_EQ(delay_control_kind(c.word), c.kind) << std::hex << c.word;
  }
}

// --- receive_row_timing --------------------------------------------------------------------

ReceiveRowTiming ordinary_timing(std::uint32_t offset) {
  ReceiveRowTiming t;
  t.mode = ReceiveMode::Ordinary;
  // Each word takes effect after its advance field plus one cycles. The fields here are 0, 2 and
  // 48, so the controls land at 1, 1 + 3 = 4 and 4 + 49 = 53.
  t.events = {{1 + offset, 0x64000000, Kind::OrdinarySource},
              {4 + offset, 0x64008640, Kind::OrdinaryNeutral},
              {53 + offset, 0x61814000, Kind::Pointer}};
  t.source_cycles = 1 + offset;
  t.neutral_cycles = 4 + offset;
  t.pointer_cycles = 53 + offset;
  // The pointer word carries 0x14000, counted in 4-byte words: 0x14000 * 4 = 0x50000.
  t.pointer_address = 0x50000;
  t.horizon_cycles = 53 + offset;
  return t;
}

// Expected reading of row P. Its advances of 1, 53, 2, 9 and 53 cycles give the event cycles 1,
// 54, 56, 65 and 118. A format control with value 1 opens the format window and one with value 0
// closes it.
ReceiveRowTiming paired_timing() {
  ReceiveRowTiming t;
  t.mode = ReceiveMode::Paired64;
  t.events = {{1, 0x64002000, Kind::PairedSource},
              {54, 0x61a40001, Kind::Format},
              {56, 0x60098000, Kind::Pointer},
              {65, 0x64022640, Kind::PairedNeutral},
              {118, 0x61a40000, Kind::Format}};
  t.source_cycles = 1;
  t.neutral_cycles = 65;
  t.format_start_cycles = 54;
  t.format_end_cycles = 118;
  t.pointer_cycles = 56;
  t.pointer_address = 0x60000;
  // The trailing plain delay adds 7 cycles after the format end: 118 + 7 = 125. It yields no
  // event, yet it counts towards the horizon.
  t.horizon_cycles = 125;
  return t;
}

// The source and neutral cycles stay unset because this row has no XPIC word. The mode is still
// paired, so the format controls alone must be enough for the reader to tell.
ReceiveRowTiming paired_partner_timing() {
  ReceiveRowTiming t;
  t.mode = ReceiveMode::Paired64;
  t.events = {{54, 0x61ac0001, Kind::Format},
              {56, 0x60098000, Kind::Pointer},
              {118, 0x61ec0000, Kind::Format}};
  t.format_start_cycles = 54;
  t.format_end_cycles = 118;
  t.pointer_cycles = 56;
  t.pointer_address = 0x60000;
  t.horizon_cycles = 125;
  return t;
}

// A SENDPICP pair is reported as two ordinary delay words with advance 0, so later code can treat
// them like single controls. The payload 0x00154000 splits into mux 5 above bit 18 and pointer
// value 0x14000 below it.
ReceiveRowTiming control_pair_timing() {
  ReceiveRowTiming t;
  t.mode = ReceiveMode::Ordinary;
  // Both controls take effect one cycle after the pair is issued at 0, although the pair holds the
  // timeline for 4 cycles. The teardown's 3 cycles count from the end of that hold: 4 + 3 = 7.
  t.events = {{1, 0x64000005, Kind::OrdinarySource},
              {1, 0x60014000, Kind::Pointer},
              {7, 0x64008640, Kind::OrdinaryNeutral}};
  t.source_cycles = 1;
  t.neutral_cycles = 7;
  t.pointer_cycles = 1;
  t.pointer_address = 0x50000;
  t.horizon_cycles = 7;
  return t;
}

TEST(TimingTest, receive_row_timing_reads_reference_rows) {
  struct Case {
    std::string_view name;
    Row row;
    std::uint32_t offset;
    ReceiveRowTiming expected;
  };
  // The second case reads the same row at offset 10, which checks that the reader adds the offset
  // while scanning and leaves the pointer address alone.
  const Case cases[] = {
      {"ordinary row at 0", ORDINARY_ROW, 0, ordinary_timing(0)},
      {"ordinary row at 10", ORDINARY_ROW, 10, ordinary_timing(10)},
      {"paired row", PAIRED_ROW, 0, paired_timing()},
      {"paired partner without XPIC", PAIRED_PARTNER_ROW, 0, paired_partner_timing()},
      {"SENDPICP controls, XPIC first", CONTROL_PAIR_ROW, 0, control_pair_timing()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(receive_row_timing(c.row, c.offset), c.expected) << c.name;
  }
}

TEST(TimingTest, control_pair_before_the_return_takes_the_return_word_as_its_payload) {
  // teardown at 3; the pair issued at 3 reads RET as payload: mux 0x10e8 and pointer 0 at 4.
  const Row row{ENTRY, 0x64008640, 0xf0000000, RET, 0, 0, 0, 0, 0};
  const auto timing = receive_row_timing(row, 0);
  ASSERT_TRUE(timing) << *error_of(timing);
  // The pair's count field is 0, so it holds a single cycle and the row ends at 4, the cycle on
  // which its two controls take effect. The return word shifted right by 18 gives the mux 0x10e8.
  // That is not the neutral value, so the control counts as a source, and the low 18 bits give
  // pointer value 0.
  const std::vector<ReceiveEvent> expected{{3, 0x64008640, Kind::OrdinaryNeutral},
                                           {4, delay_xpic(0, 0, 0x10e8), Kind::OrdinarySource},
                                           {4, delay_pic(0, 0, 0), Kind::Pointer}};
  EXPECT_EQ(timing->events, expected);
  EXPECT_EQ(timing->horizon_cycles, 4u);
  EXPECT_EQ(timing->pointer_address, 0u);
}

TEST(TimingTest, receive_row_timing_reports_the_first_broken_rule) {
  struct Case {
    std::string_view name;
    Row row;
    std::uint32_t offset;
    std::string_view message;
  };
  // The cases fix the precedence of the checks. In the overflow case that also has a second
  // source, the teardown word advances 4096 cycles, and 0xfffff000 + 2 + 4096 no longer fits in 32
  // bits, so the scan stops before the sources are counted. For format controls, values 1 and 2
  // both count as a start and 0 as the end, which is why a 1 followed by a 2 is a second start.
  const Case cases[] = {
      {"no entry word", {0, 0x64000000, 0x64008640, 0x61814000, RET}, 0, "receive row entry"},
      {"no return word",
       {ENTRY, 0x64000000, 0x64008640, 0x61814000, 0, 0, 0, 0, 0},
       0,
       "receive row return"},
      {"cycle sum leaves 32 bits", ORDINARY_ROW, MAX, "receive event horizon overflow"},
      {"pair control cycle leaves 32 bits", CONTROL_PAIR_ROW, MAX,
       "receive event horizon overflow"},
      // The scan fails before the fold sees the duplicate source.
      {"overflow beats a later fold error",
       {ENTRY, 0x64000000, 0x64000001, 0x67ffc640, RET},
       0xfffff000,
       "receive event horizon overflow"},
      {"two sources",
       {ENTRY, 0x64000000, 0x64000001, 0x64008640, 0x61814000, RET},
       0,
       "multiple receive sources"},
      {"two teardowns",
       {ENTRY, 0x64000000, 0x64008640, 0x64008640, 0x61814000, RET},
       0,
       "multiple receive teardowns"},
      {"two pointers",
       {ENTRY, 0x64000000, 0x64008640, 0x61814000, 0x61814000, RET},
       0,
       "multiple receive pointers"},
      {"format value 3",
       {ENTRY, 0x61a40003, 0x60098000, 0x61a40000, RET},
       0,
       "paired receive format value"},
      {"two format ends",
       {ENTRY, 0x61a40001, 0x61a40000, 0x60098000, 0x61a40000, RET},
       0,
       "multiple paired format ends"},
      {"two format starts",
       {ENTRY, 0x61a40001, 0x61a40002, 0x60098000, 0x61a40000, RET},
       0,
       "multiple paired format starts"},
      // Pointers are duplicated before sources in row order: the earlier offence wins.
      {"earliest fold error wins",
       {ENTRY, 0x61814000, 0x61814000, 0x64000000, 0x64000001, RET},
       0,
       "multiple receive pointers"},
      // A fold error wins over the mode check, which runs only after the whole fold.
      {"fold error beats incomplete mux",
       {ENTRY, 0x64000000, 0x61814000, 0x61814000, RET},
       0,
       "multiple receive pointers"},
      {"ordinary row without teardown",
       {ENTRY, 0x64000000, 0x61814000, RET},
       0,
       "incomplete ordinary receive mux"},
      {"ordinary row without source",
       {ENTRY, 0x64008640, 0x61814000, RET},
       0,
       "incomplete ordinary receive mux"},
      {"paired row without format end",
       {ENTRY, 0x64002000, 0x61a40001, 0x60098000, 0x64022640, 0x40a00006, RET},
       0,
       "incomplete paired receive format"},
      {"paired XPIC flag makes an ordinary row paired",
       {ENTRY, 0x64002000, 0x64008640, 0x61814000, RET},
       0,
       "incomplete paired receive format"},
  };
  for (const Case& c : cases) {
    // Comparing errors alone also catches a row that is wrongly accepted: a value turns into an
    // empty optional, which cannot equal the expected error.
    EXPECT_EQ(error_of(receive_row_timing(c.row, c.offset)), schedule(c.message)) << c.name;
  }
}

// The builder may read a row once at offset 0 and shift the record afterwards. That is correct
// only if the shift and a fresh read agree in each field, including the fields that must stay
// unset, so the rows cover both modes, a row without XPIC and one with a control pair.
TEST(TimingTest, shifting_a_base_timing_equals_reading_at_the_offset) {
  for (const Row& row : {ORDINARY_ROW, PAIRED_ROW, PAIRED_PARTNER_ROW, CONTROL_PAIR_ROW}) {
    const ReceiveRowTiming base = receive_row_timing(row, 0).value();
    for (std::uint32_t offset : {0u, 1u, 10u, 4095u, 0x12345678u}) {
      EXPECT_EQ(receive_row_timing_from_base(base, offset), receive_row_timing(row, offset))
          << "offset " << offset;
    }
  }
}

TEST(TimingTest, shifting_a_base_timing_stops_at_32_bits) {
  const ReceiveRowTiming base = receive_row_timing(ORDINARY_ROW, 0).value();
  // Row O ends at 53, and 0xffffffca + 53 = 0xffffffff, the last value that fits. One cycle more
  // must be refused, and with the shift's own message rather than the one the row reader gives.
  const auto last = receive_row_timing_from_base(base, 0xffffffca);
  ASSERT_TRUE(last) << *error_of(last);
  EXPECT_EQ(last->horizon_cycles, MAX);
  EXPECT_EQ(last->pointer_address, 0x50000u);
  EXPECT_EQ(error_of(receive_row_timing_from_base(base, 0xffffffcb)),
            schedule("receive offset overflow"));
  // A hand-built record whose only late cycle is an event is refused as well.
  ReceiveRowTiming late_event;
  // The horizon is left at its default here, so a check on the horizon alone would let this record
  // pass and the event's cycle would wrap to 0.
  late_event.events = {{MAX, 0x64000000, Kind::OrdinarySource}};
  EXPECT_EQ(error_of(receive_row_timing_from_base(late_event, 1)),
            schedule("receive offset overflow"));
}

// --- sender_row_timing ---------------------------------------------------------------------

TEST(TimingTest, sender_row_timing_spans_the_payload_sends) {
  struct Case {
    std::string_view name;
    Row row;
    std::uint32_t offset;
    SenderRowTiming expected;
  };
  // 0x40a0001e waits 30 + 1 = 31 cycles and 0x7fe00005 sends 63 + 1 = 64 words, one per cycle,
  // which gives 31 and 95. In the send-off case the payload runs 5 + 64 + 36 = 105, so the
  // send-off belongs to the interval, while the last delay only moves the horizon to 108.
  const Case cases[] = {
      // delay 31, a 64-word send.
      {"paired sender row", {ENTRY, 0x40a0001e, 0x7fe00005, RET}, 0, {31, 95, 95}},
      {"paired sender row at 10", {ENTRY, 0x40a0001e, 0x7fe00005, RET}, 10, {41, 105, 105}},
      // delay 5, 64 words, send-off of 36 words, trailing delay 3.
      {"send, send-off and tail",
       {ENTRY, 0x40a00004, 0x7fe00003, send_off(35, 3, 0), 0x40a00002, RET},
       0,
       {5, 105, 108}},
      // A 3-word send, then a pair holding 4 cycles whose data word looks like a send: it is
      // stepped over and extends nothing.
      {"SENDPICP data is not read as a send",
       {ENTRY, 0x78400001, 0xf0600801, 0x78400001, RET},
       0,
       {0, 3, 7}},
      {"words after the return are ignored",
       {ENTRY, 0x78400001, RET, 0x40a00100, 0x78400001},
       0,
       {0, 3, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sender_row_timing(c.row, c.offset), c.expected) << c.name;
    const ScheduledSenderTiming scheduled{c.expected.start_cycles, c.expected.end_cycles,
                                          c.expected.horizon_cycles};
    // The schedule has a timing function of its own for sender rows. Checking it on the same rows
    // keeps the two readings from drifting apart, here for the values and in the next test for the
    // errors.
    EXPECT_EQ(scheduled_sender_timing(c.row, c.offset), scheduled) << c.name;
  }
}

TEST(TimingTest, sender_row_timing_rejects_malformed_rows) {
  struct Case {
    std::string_view name;
    Row row;
    std::uint32_t offset;
    std::string_view message;
  };
  // The low two bits of a send's control name the route and bit 2 is the 64-bit flag. 0x7fe00004
  // therefore has the flag but no direction and is refused just like 0x7fe00000. In the overflow
  // case the horizon 95 is added to 0xffffffa1, which gives exactly 2^32.
  const Case cases[] = {
      {"no entry word", {0x40a0001e, 0x7fe00005, RET}, 0, "sender row entry"},
      {"no return word", {ENTRY, 0x40a0001e, 0x7fe00005}, 0, "sender row return"},
      {"delays only", {ENTRY, 0x40a0001e, 0x64008640, RET}, 0, "sender payload"},
      {"payload after the return", {ENTRY, RET, 0x7fe00005}, 0, "sender payload"},
      {"send without a route direction", {ENTRY, 0x7fe00000, RET}, 0, "sender payload route"},
      {"64-bit send without a route direction",
       {ENTRY, 0x40a0001e, 0x7fe00004, send_off(35, 3, 0), RET},
       0,
       "sender payload route"},
      {"cycle sum leaves 32 bits",
       {ENTRY, 0x40a0001e, 0x7fe00005, RET},
       0xffffffa1,
       "sender event horizon overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(sender_row_timing(c.row, c.offset)), schedule(c.message)) << c.name;
    EXPECT_EQ(error_of(scheduled_sender_timing(c.row, c.offset)), schedule(c.message)) << c.name;
  }
  // The largest offset that still fits: the horizon lands on 0xffffffff.
  EXPECT_EQ(sender_row_timing({ENTRY, 0x40a0001e, 0x7fe00005, RET}, 0xffffffa0),
            (SenderRowTiming{0xffffffbf, MAX, MAX}));
}

// Shifting a sender row's base timing equals reading the row at the offset, up to and past the
// largest offset whose horizon still fits, over hand-written rows and planned ones.
TEST(TimingTest, shifting_a_sender_base_timing_equals_reading_at_the_offset) {
  // These four rows cover a plain send, a send-off with a tail, a control pair after the send and
  // words behind the return. The loop below fills the list to 64 with rows the planner makes for
  // random tile pairs.
  std::vector<Row> rows = {
      {ENTRY, 0x40a0001e, 0x7fe00005, RET},
      {ENTRY, 0x40a00004, 0x7fe00003, send_off(35, 3, 0), 0x40a00002, RET},
      {ENTRY, 0x78400001, 0xf0600801, 0x78400001, RET},
      {ENTRY, 0x78400001, RET, 0x40a00100, 0x78400001},
  };
  const Topology topology = Topology::d440();
  check_harness::Rng rng(0x73656e6465725f62);
  while (rows.size() < 64) {
    const auto source = rng.uniform<std::uint16_t>(0, 1472);
    const auto receiver = rng.uniform<std::uint16_t>(0, 1472);
    const auto words = rng.uniform_inclusive<std::uint32_t>(1, 300);
    if (receiver == source)
      continue;
    // A draw the planner refuses is dropped and drawn again. The loop counts collected rows, not
    // attempts, so the test still runs on 64 rows.
    if (const auto plan =
            topology.multicast(source, std::vector<std::uint16_t>{receiver}, words, 0)) {
      rows.push_back(plan->sender);
    }
  }
  for (const Row& row : rows) {
    const SenderRowTiming base = sender_row_timing(row, 0).value();
    // The last offset whose horizon still fits: for a horizon of 95 it is 0xffffffa0. A row with a
    // payload has a horizon of at least 1, so the last + 1 used below cannot wrap.
    const std::uint32_t last = MAX - base.horizon_cycles;
    std::vector<std::uint32_t> offsets = {0, 1, last - 1, last, last + 1, MAX};
    for (int i = 0; i < 32; ++i)
      offsets.push_back(rng.uniform_inclusive<std::uint32_t>(0, MAX));
    for (const std::uint32_t offset : offsets) {
      // The results are compared as a whole, so past the limit both sides must return the same
      // error and not merely both fail.
      EXPECT_EQ(sender_row_timing_from_base(base, offset), sender_row_timing(row, offset))
          << "offset " << offset << ", horizon " << base.horizon_cycles;
    }
  }
}

// The window moved from the base's equals the window placed step by step (the base timing moved,
// then measured) on every row, word count, stream and offset, errors included: hand-written
// rows, planned ones at random addresses and records no row yields, at random offsets and at
// each side of the last offset before a cycle leaves 32 bits.
TEST(TimingTest, a_moved_receive_window_equals_the_one_placed_step_by_step) {
  // Holds timing records read at offset 0, which is what the function under test expects as its
  // base: 4 hand-written rows, 44 planned ones, then 3 altered records.
  std::vector<ReceiveRowTiming> bases;
  for (const Row& row : {ORDINARY_ROW, PAIRED_ROW, PAIRED_PARTNER_ROW, CONTROL_PAIR_ROW})
    bases.push_back(receive_row_timing(row, 0).value());
  const Topology topology = Topology::d440();
  check_harness::Rng rng(0x77696e646f777321);
  while (bases.size() < 48) {
    const auto source = rng.uniform<std::uint16_t>(0, 1472);
    const auto receiver = rng.uniform<std::uint16_t>(0, 1472);
    if (receiver == source)
      continue;
    auto plan = topology.multicast(source, std::vector<std::uint16_t>{receiver},
                                   rng.uniform_inclusive<std::uint32_t>(1, 512), 0);
    if (!plan)
      continue;
    Row row = plan->receivers[0];
    // Spreads the receive addresses over 0x50000 to 0x6fffc in steps of 4 bytes, so the comparison
    // does not rest on a single pointer value. The row is a copy, which leaves the plan as it was.
    if (!patch_receiver_address(row, 0x50000 + 4 * rng.uniform<std::uint32_t>(0, 0x8000)))
      continue;
    bases.push_back(receive_row_timing(row, 0).value());
  }
  // Records that fail or sit at the top of the range: no pointer, no format end, a late event.
  ReceiveRowTiming no_pointer = bases[0];
  no_pointer.pointer_cycles.reset();
  ReceiveRowTiming no_format_end = receive_row_timing(PAIRED_ROW, 0).value();
  no_format_end.format_end_cycles.reset();
  ReceiveRowTiming late_event = bases[0];
  // The added event lies far beyond the record's horizon, so the horizon does not show how late
  // the record really runs. It still fits at offset 3 and leaves 32 bits at offset 4, where both
  // implementations must refuse it.
  late_event.events.push_back({MAX - 3, 0x64000000, Kind::OrdinarySource});
  bases.insert(bases.end(), {no_pointer, no_format_end, late_event});

  for (const ReceiveRowTiming& base : bases) {
    // The previous stream decides whether the pointer control can be left out. The four cases are
    // no stream, an ordinary one that ends exactly at this row's address, one that ends at
    // 0x4fff0, below each address used here, and a paired one with the matching address.
    const std::vector<std::optional<ReceiveStream>> streams = {
        std::nullopt,
        ReceiveStream{ReceiveMode::Ordinary, 7, 9, base.pointer_address},
        ReceiveStream{ReceiveMode::Ordinary, 7, 9, 0x4fff0},
        ReceiveStream{ReceiveMode::Paired64, 7, 9, base.pointer_address},
    };
    // Zero words puts an ordinary row's teardown on its source cycle. The two counts near the top
    // make the sums of start and length overflow, for some rows already at offset 0, so the order
    // of the errors is compared too.
    for (const std::uint32_t words :
         {0u, 1u, 3u, 64u, rng.uniform_inclusive<std::uint32_t>(1, 600), MAX - 40, MAX}) {
      std::vector<std::uint32_t> offsets = {0, 1, MAX};
      for (int i = 0; i < 8; ++i)
        offsets.push_back(rng.uniform_inclusive<std::uint32_t>(0, MAX));
      // Each side of the last offset whose horizon and cycles still fit.
      const auto at_zero = detail::scheduled_receive_window_stepwise(base, 0, words, {});
      // The two limits differ once the words run past the row: row O ends at 53, but with 64 words
      // its window ends at 53 + 64 = 117. Trying both covers the offset where the record stops
      // fitting and the one where the payload does.
      for (const std::uint32_t top :
           {base.horizon_cycles, at_zero ? at_zero->horizon : base.horizon_cycles}) {
        // Yields MAX - top - 1, MAX - top and MAX - top + 1: two offsets that fit and the first
        // that does not. The arithmetic is unsigned, so a very large top merely wraps to some
        // other offset, which is still a valid input for the comparison.
        for (std::uint32_t step = 0; step < 3; ++step)
          offsets.push_back(MAX - top - 1 + step);
      }
      for (const std::optional<ReceiveStream>& previous : streams) {
        for (const std::uint32_t offset : offsets) {
          EXPECT_EQ(scheduled_receive_window(base, offset, words, previous),
                    detail::scheduled_receive_window_stepwise(base, offset, words, previous))
              << base << ", offset " << offset << ", words " << words;
        }
      }
    }
  }
}

// --- validate_receive_events ---------------------------------------------------------------

TEST(TimingTest, only_one_pic_and_one_xpic_control_share_a_cycle) {
  // Four controls share cycle 5, two of them XPIC and two PIC, so the table can form each kind of
  // clash from them. The pointer on cycle 6 shows that the limit applies per cycle and not to the
  // whole list.
  const ReceiveEvent source{5, 0x64000000, Kind::OrdinarySource};
  const ReceiveEvent neutral{5, 0x64000640, Kind::OrdinaryNeutral};
  const ReceiveEvent pointer{5, 0x60014000, Kind::Pointer};
  const ReceiveEvent format{5, 0x60040001, Kind::Format};
  const ReceiveEvent later_pointer{6, 0x60014000, Kind::Pointer};
  struct Case {
    std::string_view name;
    std::vector<ReceiveEvent> events;
    bool valid;
  };
  // A shared cycle becomes one SENDPICP pair, which has room for one XPIC and one PIC control. Two
  // of a class or three in total cannot be encoded. The last case has a valid pair on cycle 5 and
  // two PIC controls on cycle 6, so checking must go on after the first good cycle.
  const Case cases[] = {
      {"empty", {}, true},
      {"one event", {pointer}, true},
      {"pointer and source", {pointer, source}, true},
      {"format and teardown", {neutral, format}, true},
      {"pointer and format", {pointer, format}, false},
      {"source and teardown", {source, neutral}, false},
      {"three events", {source, pointer, {5, 0x64002000, Kind::PairedSource}}, false},
      {"three events of mixed classes", {pointer, source, format}, false},
      {"two cycles", {source, later_pointer}, true},
      {"two PIC on different cycles", {pointer, later_pointer}, true},
      {"a good pair, then a bad one",
       {source, pointer, later_pointer, {6, 0, Kind::Format}},
       false},
  };
  for (const Case& c : cases) {
    const auto result = validate_receive_events(c.events);
    if (c.valid) {
      EXPECT_TRUE(result) << c.name;
    } else {
      EXPECT_EQ(error_of(result), schedule("incompatible simultaneous receive controls")) << c.name;
    }
    // The pairwise predicate is stricter than list validity: a source on 5 and a pointer on 6 form
    // a valid list but cannot share an instruction. Hence the extra condition that the cycles are
    // equal.
    if (c.events.size() == 2) {
      EXPECT_EQ(receive_events_can_share_instruction(c.events[0], c.events[1]),
                c.valid && c.events[0].cycles == c.events[1].cycles)
          << c.name;
    }
  }
}

// --- scheduled_receive_window --------------------------------------------------------------

TEST(TimingTest, receive_windows_of_reference_rows) {
  const ReceiveRowTiming ordinary = receive_row_timing(ORDINARY_ROW, 0).value();
  const ReceiveRowTiming paired = receive_row_timing(PAIRED_ROW, 0).value();
  const ReceiveRowTiming partner = receive_row_timing(PAIRED_PARTNER_ROW, 0).value();
  // Format start at 10 precedes the source select at 15: the source interval opens at 10.
  const Row early_format_row{
      ENTRY, delay_pic(9, 1, 1), delay_xpic(4, 1, 5), delay_pic(1, 0, 0x18000), delay_pic(49, 1, 0),
      RET};
  const ReceiveRowTiming early_format = receive_row_timing(early_format_row, 0).value();
  const ReceiveRowTiming control_pair = receive_row_timing(CONTROL_PAIR_ROW, 0).value();

  // The fields are the mode, the end of the source interval, the end of the pointer interval and
  // the next address. Both ends are 9, before the row at offset 10 selects its source, so the
  // three streams differ only in what decides whether the pointer can be carried on.
  const ReceiveStream contiguous{ReceiveMode::Ordinary, 9, 9, 0x50000};
  const ReceiveStream gap{ReceiveMode::Ordinary, 9, 9, 0x50004};
  const ReceiveStream after_paired{ReceiveMode::Paired64, 9, 9, 0x50000};

  const ReceiveEvent o_source{11, 0x64000000, Kind::OrdinarySource};
  const ReceiveEvent o_pointer{63, 0x61814000, Kind::Pointer};
  // The window's fields after the events are source start and end, payload start and end, horizon
  // and address. At offset 10 the source opens at 11 and the three words close it at 14. The
  // pointer is set at 63 and the payload ends at 63 + 3 = 66, which is later than the row's own
  // end of 63 and becomes the horizon.
  const ScheduledReceiverWindow o_10_3{
      {o_source, {14, 0x64008640, Kind::OrdinaryNeutral}, o_pointer}, 11, 14, 63, 66, 66, 0x50000};
  // Carrying the pointer over drops the pointer event and nothing else. The payload interval 63 to
  // 66 and the address stay in the window, because the stream after this one is still judged by
  // them.
  ScheduledReceiverWindow o_10_3_carried = o_10_3;
  o_10_3_carried.events = {o_source, {14, 0x64008640, Kind::OrdinaryNeutral}};

  struct Case {
    std::string_view name;
    const ReceiveRowTiming& base;
    std::uint32_t offset;
    std::uint32_t words;
    std::optional<ReceiveStream> previous;
    ScheduledReceiverWindow expected;
  };
  // An ordinary teardown moves to source start plus words: with 100 words from 4 to 101, behind
  // the pointer, so the events need sorting again. A paired row keeps its controls where they are.
  // With one word P's teardown stays at 65 and the source ends with the format window at 118.
  // Horizons are the latest of row end, source end and payload end, so P at 100 gives 225 from the
  // row's tail, not 220 from its payload.
  const Case cases[] = {
      {"O at 10, 3 words", ordinary, 10, 3, std::nullopt, o_10_3},
      {"O at 10, 2 words: teardown follows the words",
       ordinary,
       10,
       2,
       std::nullopt,
       {{o_source, {13, 0x64008640, Kind::OrdinaryNeutral}, o_pointer},
        11,
        13,
        63,
        65,
        65,
        0x50000}},
      {"O at 0, 100 words: the teardown re-sorts behind the pointer",
       ordinary,
       0,
       100,
       std::nullopt,
       {{{1, 0x64000000, Kind::OrdinarySource},
         {53, 0x61814000, Kind::Pointer},
         {101, 0x64008640, Kind::OrdinaryNeutral}},
        1,
        101,
        53,
        153,
        153,
        0x50000}},
      {"O after a contiguous stream keeps its pointer", ordinary, 10, 3, contiguous,
       o_10_3_carried},
      {"O after a gap sets its pointer", ordinary, 10, 3, gap, o_10_3},
      {"O after a paired stream sets its pointer", ordinary, 10, 3, after_paired, o_10_3},
      {"P at 100, 64 words: the row's tail survives",
       paired,
       100,
       64,
       std::nullopt,
       {{{101, 0x64002000, Kind::PairedSource},
         {154, 0x61a40001, Kind::Format},
         {156, 0x60098000, Kind::Pointer},
         {165, 0x64022640, Kind::PairedNeutral},
         {218, 0x61a40000, Kind::Format}},
        101,
        218,
        156,
        220,
        225,
        0x60000}},
      {"P at 0, 1 word", paired, 0, 1, std::nullopt, {paired.events, 1, 118, 56, 57, 125, 0x60000}},
      {"P after a contiguous stream: paired receives always set their pointer",
       paired,
       0,
       1,
       ReceiveStream{ReceiveMode::Ordinary, 0, 0, 0x60000},
       {paired.events, 1, 118, 56, 57, 125, 0x60000}},
      {"partner tile: the format window bounds the source",
       partner,
       0,
       64,
       std::nullopt,
       {partner.events, 54, 118, 56, 120, 125, 0x60000}},
      {"format start before the source select",
       early_format,
       0,
       8,
       std::nullopt,
       {{{10, delay_pic(9, 1, 1), Kind::Format},
         {15, delay_xpic(4, 1, 5), Kind::PairedSource},
         {17, delay_pic(1, 0, 0x18000), Kind::Pointer},
         {67, delay_pic(49, 1, 0), Kind::Format}},
        10,
        67,
        17,
        25,
        67,
        0x60000}},
      {"simultaneous controls keep row order, XPIC first",
       control_pair,
       0,
       4,
       std::nullopt,
       {{{1, 0x64000005, Kind::OrdinarySource},
         {1, 0x60014000, Kind::Pointer},
         {5, 0x64008640, Kind::OrdinaryNeutral}},
        1,
        5,
        1,
        5,
        7,
        0x50000}},
      {"a teardown moved onto the pointer cycle shares it",
       ordinary,
       0,
       52,
       std::nullopt,
       {{{1, 0x64000000, Kind::OrdinarySource},
         {53, 0x64008640, Kind::OrdinaryNeutral},
         {53, 0x61814000, Kind::Pointer}},
        1,
        53,
        53,
        105,
        105,
        0x50000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scheduled_receive_window(c.base, c.offset, c.words, c.previous), c.expected)
        << c.name;
  }
}

// Repeats the horizon rule of the table above over random word counts and offsets. The ranges stay
// small enough that no sum can overflow, so a refusal at any draw is a failure.
TEST(TimingTest, receive_window_horizon_is_the_latest_of_row_and_intervals) {
  check_harness::Rng rng(0x686f72697a6f6e);
  for (const Row& row : {ORDINARY_ROW, PAIRED_ROW, PAIRED_PARTNER_ROW, CONTROL_PAIR_ROW}) {
    const ReceiveRowTiming base = receive_row_timing(row, 0).value();
    for (int i = 0; i < 200; ++i) {
      const auto offset = rng.uniform_inclusive<std::uint32_t>(0, 100000);
      const auto words = rng.uniform_inclusive<std::uint32_t>(1, 4148);
      const auto window = scheduled_receive_window(base, offset, words, std::nullopt);
      ASSERT_TRUE(window) << *error_of(window);
      const ReceiveRowTiming timing = receive_row_timing(row, offset).value();
      // Reading the row again at the offset gives its own end without using the window code. Both
      // interval ends come from the window itself, so this line checks how they are combined and
      // the next one checks the payload's length.
      EXPECT_EQ(window->horizon,
                std::max({timing.horizon_cycles, window->source_end, window->payload_end}));
      EXPECT_EQ(window->payload_end - window->payload_start, words);
      // An ordinary teardown moves with the word count and may pass the pointer. The emitter takes
      // its events in cycle order and refuses a list that goes backwards.
      EXPECT_TRUE(std::ranges::is_sorted(window->events, {}, &ReceiveEvent::cycles));
    }
  }
}

// A captured word is written an even 52 + 2 x row cycles after it passes the mux. The 52-word
// row sets its pointer one cycle before its first write, so its payload interval (the pointer
// must stay valid until the last write) ends one cycle after pointer + words; the rows for 51
// and 53 words set the pointer on the first write. The horizon keeps the row's own end.
TEST(TimingTest, the_52_word_receive_keeps_its_pointer_until_its_last_write) {
  const Topology topology = Topology::d440();
  struct Case {
    std::uint32_t planned;
    std::uint32_t received;
    std::uint32_t lead;
  };
  // The lead belongs to the planned row and not to the number of words received. The 52-word row
  // has it even when 10 words or 1 arrive, while the rows planned for 53 and 4148 words do not
  // have it when they receive 52.
  for (const Case c : {Case{52, 52, 1}, Case{52, 10, 1}, Case{52, 1, 1}, Case{51, 51, 0},
                       Case{53, 53, 0}, Case{53, 52, 0}, Case{4148, 52, 0}}) {
    SCOPED_TRACE(testing::Message() << c.planned << "-word row receiving " << c.received);
    // The distance between sender and receiver shifts a row's controls, so the rule is checked for
    // receivers near both ends of the tile numbers and for one close to the sender's number.
    for (const std::uint16_t receiver :
         {std::uint16_t{1}, std::uint16_t{1471}, std::uint16_t{700}}) {
      const auto plan = topology.multicast(736, std::vector<std::uint16_t>{receiver}, c.planned, 0);
      ASSERT_TRUE(plan) << plan.error();
      const ReceiveRowTiming base = receive_row_timing(plan->receivers[0], 0).value();
      const auto window = scheduled_receive_window(base, 1000, c.received, std::nullopt);
      ASSERT_TRUE(window) << *error_of(window);
      EXPECT_EQ(window->payload_start, *base.pointer_cycles + 1000);
      // With the 52-word row receiving 10 words the interval is 10 + 1 = 11 cycles long. Without
      // the extra cycle, a following receive could move the pointer before the last word is
      // written.
      EXPECT_EQ(window->payload_end, window->payload_start + c.received + c.lead);
      EXPECT_EQ(window->horizon,
                std::max({base.horizon_cycles + 1000, window->source_end, window->payload_end}));
    }
  }
}

TEST(TimingTest, receive_window_reports_errors_in_order) {
  const ReceiveRowTiming ordinary = receive_row_timing(ORDINARY_ROW, 0).value();
  const ReceiveRowTiming paired = receive_row_timing(PAIRED_ROW, 0).value();
  // The altered records often lack more than one thing, so that the message shows which check runs
  // first. This one has neither pointer cycle nor address and is used at three settings, of which
  // just the last gets as far as the missing pointer.
  ReceiveRowTiming no_pointer = ordinary;
  no_pointer.pointer_cycles.reset();
  no_pointer.pointer_address.reset();
  ReceiveRowTiming no_format_start = paired;
  // Start and end are both cleared, and the error must name the start. The record after it keeps
  // its start and so reaches the check for the end.
  no_format_start.format_start_cycles.reset();
  no_format_start.format_end_cycles.reset();
  ReceiveRowTiming no_format_end = paired;
  no_format_end.format_end_cycles.reset();
  ReceiveRowTiming no_source = ordinary;
  // The pointer is missing as well, yet the source must be reported, because the source interval
  // is worked out before the payload interval.
  no_source.source_cycles.reset();
  no_source.pointer_cycles.reset();
  // Two PIC controls (format start and pointer) on cycle 10.
  ReceiveRowTiming clashing;
  clashing.mode = ReceiveMode::Paired64;
  clashing.events = {{10, 0x60040001, Kind::Format},
                     {10, 0x60014000, Kind::Pointer},
                     {20, 0x60040000, Kind::Format}};
  clashing.format_start_cycles = 10;
  clashing.format_end_cycles = 20;
  clashing.pointer_cycles = 10;
  clashing.pointer_address = 0x50000;
  clashing.horizon_cycles = 20;

  struct Case {
    std::string_view name;
    const ReceiveRowTiming& base;
    std::uint32_t offset;
    std::uint32_t words;
    std::string_view message;
  };
  // Order shown by the table: shifting the record, the source interval with its own overflow, the
  // missing pointer, the payload overflow. With MAX - 30 words, 1 + words still fits and 53 +
  // words does not, which separates the two overflow messages. With zero words the teardown lands
  // on 1 + 0 = 1, the source's cycle, and two XPIC controls cannot share it.
  const Case cases[] = {
      {"offset leaves 32 bits", ordinary, 0xffffffcb, 1, "receive offset overflow"},
      {"offset overflow before the missing pointer", no_pointer, MAX, 1, "receive offset overflow"},
      {"paired without format start", no_format_start, 0, 1, "paired receive format start"},
      {"paired without format end", no_format_end, 0, 1, "paired receive format end"},
      {"ordinary without source", no_source, 0, 1, "receive source timing"},
      {"source plus words", ordinary, 10, MAX, "receive source timing overflow"},
      {"source overflow before the missing pointer", no_pointer, 10, MAX,
       "receive source timing overflow"},
      {"no pointer", no_pointer, 0, 1, "receive pointer event"},
      // source 1 + words fits, pointer 53 + words does not.
      {"pointer plus words", ordinary, 0, MAX - 30, "receive payload timing overflow"},
      {"zero words put the teardown on the source cycle", ordinary, 0, 0,
       "incompatible simultaneous receive controls"},
      {"two PIC controls on one cycle", clashing, 0, 1,
       "incompatible simultaneous receive controls"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(scheduled_receive_window(c.base, c.offset, c.words, std::nullopt)),
              schedule(c.message))
        << c.name;
  }
}

// The first cycle the mux is held for a receive, from the rows' own controls: an ordinary row's
// source select even when its pointer comes first, a paired row's source select or format start,
// whichever is earlier, and a partner tile's format start. The window and the tile schedule's
// stream bound both start the source interval there, at every offset.
TEST(TimingTest, receive_source_start_is_the_first_cycle_the_mux_is_held) {
  // Ordinary, pointer first: pointer 1, source 22, teardown 23.
  const Row pointer_first_row{ENTRY, delay_pic(0, 0, 0x14000), delay_xpic(20, 0, 5),
                              delay_xpic(0, 0, TILE_MUX_EXCHANGE), RET};
  // Paired, format start 10 before the source select 15.
  const Row early_format_row{
      ENTRY, delay_pic(9, 1, 1), delay_xpic(4, 1, 5), delay_pic(1, 0, 0x18000), delay_pic(49, 1, 0),
      RET};
  struct Case {
    std::string_view name;
    const Row& row;
    std::uint32_t words;
    std::uint32_t start;
  };
  // The start column holds the expected cycle at offset 0. In the pointer-first row the pointer at
  // 1 does not hold the mux, so the answer is 1 + 21 = 22, the source select.
  const Case cases[] = {
      {"ordinary: the source select", ORDINARY_ROW, 3, 1},
      {"ordinary, pointer first: still the source select", pointer_first_row, 3, 22},
      {"paired, source select before format start", PAIRED_ROW, 64, 1},
      {"paired, format start before source select", early_format_row, 8, 10},
      {"pair partner without a source select: the format start", PAIRED_PARTNER_ROW, 64, 54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReceiveRowTiming base = receive_row_timing(c.row, 0).value();
    EXPECT_EQ(receive_source_start(base), c.start);
    // The start is taken from a row read at the offset and from a window moved from the base, and
    // both must agree with the hand-written cycle. The largest offset lies near the top of the
    // range but leaves room for these rows' horizons.
    for (const std::uint32_t offset : {0u, 1u, 1000u, 0xfff00000u}) {
      const ReceiveRowTiming timing = receive_row_timing(c.row, offset).value();
      EXPECT_EQ(receive_source_start(timing), c.start + offset) << "at " << offset;
      const auto window = scheduled_receive_window(base, offset, c.words, std::nullopt);
      ASSERT_TRUE(window) << *error_of(window);
      EXPECT_EQ(window->source_start, c.start + offset) << "at " << offset;
    }
    // On a tile whose stream's source interval ended at 500 (and whose payload ended long
    // before), the receive's source interval starts exactly there.
    const TileProgramSchedule after_500 = TileProgramSchedule::from_parts(
        {}, {}, 500, ReceiveStream{ReceiveMode::Ordinary, 500, 0, std::nullopt});
    // The row can be placed so that the cycle it first holds the mux meets the end of the previous
    // stream, with no idle gap. For the pointer-first row that is 500 - 22 = 478, which puts its
    // pointer on cycle 479 while the earlier stream still has the mux.
    const auto offset = after_500.earliest_receiver_offset(base, c.words, 0);
    ASSERT_TRUE(offset) << offset.error();
    EXPECT_EQ(*offset, 500 - c.start);
  }

  // Timings no reader returns: a paired one needs its format start even with a source select,
  // an ordinary one its source select even with a format start.
  ReceiveRowTiming paired_without_format = receive_row_timing(PAIRED_ROW, 0).value();
  paired_without_format.format_start_cycles.reset();
  ReceiveRowTiming ordinary_without_source = receive_row_timing(ORDINARY_ROW, 0).value();
  ordinary_without_source.source_cycles.reset();
  // A format start is added on purpose: an ordinary record must not fall back on it when its
  // source is missing.
  ordinary_without_source.format_start_cycles = 1;
  EXPECT_EQ(error_of(receive_source_start(paired_without_format)),
            schedule("paired receive format start"));
  EXPECT_EQ(error_of(receive_source_start(ordinary_without_source)),
            schedule("receive source timing"));
}

// --- SENDPIC and SENDPICP encoders ---------------------------------------------------------

constexpr ReceiveEvent TEARDOWN_189{189, 0x64000640, Kind::OrdinaryNeutral};
constexpr ReceiveEvent POINTER_189{189, 0x60015000, Kind::Pointer};

TEST(TimingTest, encode_send_control_places_selector_and_operand) {
  struct Case {
    std::uint32_t count_minus_one;
    ReceiveEvent event;
    std::uint32_t word;
  };
  // The count sits in bits 21 to 26, a selector in bits 18 to 20 and the operand below. The
  // selector is 4 for an ordinary XPIC control, 5 for a paired one, 6 for a pointer and 7 for a
  // format. A count field of 5 with a paired mux 5 gives 0x70000000 + 0xa00000 + 0x140000 + 5 =
  // 0x70b40005.
  for (const Case& c : {
           Case{0, POINTER_189, 0x70195000},
           Case{0, TEARDOWN_189, 0x70100640},
           Case{63, TEARDOWN_189, 0x77f00640},
           // The advance field of the event's word is not part of the control.
           Case{0, {1, 0x67ffc640, Kind::OrdinaryNeutral}, 0x70100640},
           Case{5, {1, 0x64002005, Kind::PairedSource}, 0x70b40005},
           Case{0, {1, 0x63fc0002, Kind::Format}, 0x701c0002},
           Case{0, {1, 0x6003ffff, Kind::Pointer}, 0x701bffff},
       }) {
    EXPECT_EQ(encode_send_control(c.count_minus_one, c.event), c.word) << c.event;
    // The built word must also be recognised by the word helpers. Its advance is the count field
    // plus one, as the control travels with that many payload words.
    ASSERT_TRUE(is_send_control(c.word));
    EXPECT_EQ(instruction_advance(c.word), c.count_minus_one + 1);
  }
  // The count field has 6 bits, so 64 would spill into the opcode. The encoder refuses it instead
  // of masking it.
  EXPECT_EQ(error_of(encode_send_control(64, POINTER_189)), schedule("SENDPIC count"));
}

TEST(TimingTest, encode_send_control_pair_matches_reference_and_checks_in_order) {
  const std::array both{TEARDOWN_189, POINTER_189};
  // First word: 42 << 21 is 0x5400000, the source 0x14021 << 3 is 0xa0108 and the send control
  // adds 1, which under the opcode gives 0xf54a0109. Second word: the mux 0x640 << 18 is
  // 0x19000000 and the pointer value adds 0x15000.
  EXPECT_EQ(encode_send_control_pair(42, 0x14021, 1, both),
            (SendControlPair{0xf54a0109, 0x19015000}));
  // Field maxima, and a format control's selector in bit 27 with a paired XPIC control.
  const std::array format_pair{ReceiveEvent{3, 0x60040002, Kind::Format},
                               ReceiveEvent{3, 0x64003fff, Kind::PairedSource}};
  EXPECT_EQ(encode_send_control_pair(63, 0x3ffff, 7, format_pair),
            (SendControlPair{0xffffffff, 0xfffc0002}));

  const ReceiveEvent later_pointer{190, 0x60015000, Kind::Pointer};
  struct Case {
    std::string_view name;
    std::uint32_t count_minus_one;
    std::uint32_t source;
    std::uint32_t send_control;
    std::vector<ReceiveEvent> events;
    std::string_view message;
  };
  // Ranges and the number of events are checked before the kinds, and the kinds before the cycles.
  // The message names the control that is missing: two XPIC events lack a PIC control, and two PIC
  // events lack an XPIC control.
  const Case cases[] = {
      {"count 64", 64, 0x14021, 1, {TEARDOWN_189, POINTER_189}, "SENDPICP operand"},
      {"source beyond 18 bits", 42, 0x40000, 1, {TEARDOWN_189, POINTER_189}, "SENDPICP operand"},
      {"send control 8", 42, 0x14021, 8, {TEARDOWN_189, POINTER_189}, "SENDPICP operand"},
      {"three events",
       42,
       0x14021,
       1,
       {TEARDOWN_189, POINTER_189, POINTER_189},
       "SENDPICP operand"},
      {"one event", 42, 0x14021, 1, {POINTER_189}, "SENDPICP operand"},
      {"operand before kinds", 64, 0x14021, 1, {TEARDOWN_189, TEARDOWN_189}, "SENDPICP operand"},
      {"two XPIC", 42, 0x14021, 1, {TEARDOWN_189, TEARDOWN_189}, "SENDPICP PIC control"},
      {"two PIC", 42, 0x14021, 1, {POINTER_189, POINTER_189}, "SENDPICP XPIC control"},
      {"different cycles", 42, 0x14021, 1, {TEARDOWN_189, later_pointer}, "SENDPICP event time"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        error_of(encode_send_control_pair(c.count_minus_one, c.source, c.send_control, c.events)),
        schedule(c.message))
        << c.name;
  }
}

// --- plain delays --------------------------------------------------------------------------

struct Cursor {
  Words words;
  std::uint32_t event_cycles = 0;
};

// Returns the raw cycle fields, each one less than the cycles its word waits. A word that is not a
// plain delay fails the test, but its field is still listed, so the mismatch in the result is
// printed as well.
std::vector<std::uint32_t> delay_fields(const Words& words) {
  std::vector<std::uint32_t> fields;
  for (std::uint32_t word : words) {
    EXPECT_EQ(word & DELAY_MASK, DELAY_OPCODE) << std::hex << word;
    fields.push_back(field::DELAY_CYCLES.read(word));
  }
  return fields;
}

TEST(TimingTest, plain_delays_cover_the_distance_in_maximal_words) {
  struct Case {
    std::uint32_t from;
    std::uint32_t to;
    std::vector<std::uint32_t> fields;
  };
  // A word covers at most 2^19 = 524288 cycles, with field 0x7ffff. For 1048577 cycles that means
  // two full words and one of a single cycle. No distance gives no word, and the last case ends
  // exactly on the top of the range, where stepping past the target would wrap.
  for (const Case& c :
       {Case{0, 0, {}}, Case{0, 1, {0}}, Case{7, 142, {134}}, Case{0, 524288, {0x7ffff}},
        Case{0, 524289, {0x7ffff, 0}}, Case{0, 1048577, {0x7ffff, 0x7ffff, 0}},
        Case{MAX - 524288, MAX, {0x7ffff}}}) {
    Cursor cursor{{}, c.from};
    ASSERT_TRUE(append_plain_delay(cursor.words, cursor.event_cycles, c.to)) << c.to;
    EXPECT_EQ(delay_fields(cursor.words), c.fields) << c.from << " -> " << c.to;
    EXPECT_EQ(cursor.event_cycles, c.to);
  }
  // A target before the current cycle is an error, since the unsigned difference would otherwise
  // turn into a very long delay.
  Cursor behind{{}, 10};
  EXPECT_EQ(error_of(append_plain_delay(behind.words, behind.event_cycles, 5)),
            schedule("plan delay order"));
}

TEST(TimingTest, aligned_delays_end_on_the_requested_parity) {
  struct Case {
    std::string_view name;
    std::size_t initial_words;
    std::uint32_t from;
    std::uint32_t to;
    WordParity parity;
    std::optional<std::vector<std::uint32_t>> fields;  // empty: "SENDPICP instruction alignment"
  };
  // Each word takes at least one cycle, so the parity can be fixed by splitting a delay only if
  // there are enough cycles. Five cycles in two words become 4 + 1, with fields 3 and 0. For
  // 524289 cycles two words would do, but odd parity asks for a third: 524287 + 1 + 1, so the
  // first field falls to 0x7fffe.
  const Case cases[] = {
      {"one cycle, odd", 0, 0, 1, WordParity::Odd, std::vector<std::uint32_t>{0}},
      {"one cycle cannot hold two words", 0, 0, 1, WordParity::Even, std::nullopt},
      {"no distance, wrong parity", 0, 0, 0, WordParity::Odd, std::nullopt},
      {"no distance, right parity", 0, 0, 0, WordParity::Even, std::vector<std::uint32_t>{}},
      {"no distance after one word", 1, 3, 3, WordParity::Odd, std::vector<std::uint32_t>{}},
      {"five cycles in two words, the last short", 0, 0, 5, WordParity::Even,
       std::vector<std::uint32_t>{3, 0}},
      {"five cycles in one word", 1, 0, 5, WordParity::Even, std::vector<std::uint32_t>{4}},
      {"two words needed anyway", 0, 0, 524289, WordParity::Even,
       std::vector<std::uint32_t>{0x7ffff, 0}},
      {"a third word for parity", 0, 0, 524289, WordParity::Odd,
       std::vector<std::uint32_t>{0x7fffe, 0, 0}},
      {"near the top of the range", 0, MAX - 9, MAX, WordParity::Even,
       std::vector<std::uint32_t>{7, 0}},
  };
  for (const Case& c : cases) {
    // Words that are already there count towards the parity. With one in front, five cycles need a
    // single word to reach an even length. The filler's value does not matter, just how many there
    // are.
    Cursor cursor{Words(c.initial_words, RET), c.from};
    const auto result =
        append_plain_delay_aligned(cursor.words, cursor.event_cycles, c.to, c.parity);
    if (!c.fields) {
      EXPECT_EQ(error_of(result), schedule("SENDPICP instruction alignment")) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << *error_of(result);
    EXPECT_EQ(
        delay_fields(Words(cursor.words.begin() + static_cast<std::ptrdiff_t>(c.initial_words),
                           cursor.words.end())),
        *c.fields)
        << c.name;
    EXPECT_EQ(cursor.event_cycles, c.to) << c.name;
    // The enum's numeric value is the remainder it stands for, 0 for even and 1 for odd, so it can
    // be compared directly with the length of the whole list, filler included.
    EXPECT_EQ(cursor.words.size() % 2, static_cast<std::size_t>(c.parity)) << c.name;
  }
  Cursor behind{{}, 10};
  EXPECT_EQ(
      error_of(append_plain_delay_aligned(behind.words, behind.event_cycles, 5, WordParity::Even)),
      schedule("plan delay order"));
}

// --- append_receive_events -----------------------------------------------------------------

TEST(TimingTest, a_distant_timed_control_waits_in_plain_delays_first) {
  Cursor cursor;
  const std::array events{ReceiveEvent{300, 0x60015000, Kind::Pointer}};
  ASSERT_TRUE(append_receive_events(cursor.words, cursor.event_cycles, events, 400,
                                    PairAlignment::EvenWordIndex));
  // A PIC word can wait 128 cycles at most. The control is due at 300, so a plain delay first
  // covers 300 - 128 = 172 cycles, and 100 more after it reach the horizon of 400.
  EXPECT_EQ(cursor.words, (Words{delay(171), delay_pic(127, 0, 0x15000), delay(99)}));
  EXPECT_EQ(cursor.event_cycles, 400u);

  // An XPIC word reaches 4096 cycles ahead; the earlier cycles go to a plain delay.
  Cursor xpic;
  const std::array teardown{ReceiveEvent{5000, 0x64000640, Kind::OrdinaryNeutral}};
  ASSERT_TRUE(append_receive_events(xpic.words, xpic.event_cycles, teardown, 5000,
                                    PairAlignment::Unaligned));
  // Here 5000 - 4096 = 904 cycles go ahead of the control. The horizon is the control's own cycle,
  // so no delay follows it.
  EXPECT_EQ(xpic.words, (Words{delay(903), delay_xpic(4095, 0, 1600)}));
}

TEST(TimingTest, simultaneous_controls_become_one_aligned_control_pair) {
  // cycle: 0........8 9 ........18 19 20 .. 25
  // words: [delay 8][1][pair holds 9..18][xpic][delay to 25]
  const std::array events{ReceiveEvent{10, 0x64000007, Kind::OrdinarySource},
                          ReceiveEvent{10, 0x60014000, Kind::Pointer},
                          ReceiveEvent{20, 0x64000640, Kind::OrdinaryNeutral}};
  // Source 0 and send control 0 make a pair that sends nothing. Its effect comes one cycle after
  // issue, so it is issued at 9. It must end at 19, because the word for the control at 20 needs
  // one cycle itself, which leaves a hold of 10 cycles and a count field of 9.
  const SendControlPair pair =
      encode_send_control_pair(9, 0, 0, std::span(events).first(2)).value();

  Cursor aligned;
  ASSERT_TRUE(append_receive_events(aligned.words, aligned.event_cycles, events, 25,
                                    PairAlignment::EvenWordIndex));
  // A single delay of 9 cycles would put the pair at word index 1. The emitter splits it into 8 +
  // 1 cycles, which moves the pair to index 2 without changing when it is issued.
  EXPECT_EQ(aligned.words, (Words{delay(7), delay(0), pair.instruction, pair.payload,
                                  delay_xpic(0, 0, 1600), delay(4)}));
  EXPECT_EQ(aligned.event_cycles, 25u);

  Cursor unaligned;
  ASSERT_TRUE(append_receive_events(unaligned.words, unaligned.event_cycles, events, 25,
                                    PairAlignment::Unaligned));
  EXPECT_EQ(unaligned.words,
            (Words{delay(8), pair.instruction, pair.payload, delay_xpic(0, 0, 1600), delay(4)}));
}

TEST(TimingTest, a_control_pair_holds_at_most_64_cycles) {
  // Both controls are due at cycle 1, so the pair is issued at 0 with no delay before it and
  // already sits on an even index. The pointer comes first in the list, an order the emitter has
  // to accept too.
  const std::array events{ReceiveEvent{1, 0x60014000, Kind::Pointer},
                          ReceiveEvent{1, 0x64000007, Kind::OrdinarySource}};
  Cursor cursor;
  ASSERT_TRUE(append_receive_events(cursor.words, cursor.event_cycles, events, 200,
                                    PairAlignment::EvenWordIndex));
  // The count field ends at 63, so the pair covers 64 of the 200 cycles and a plain delay covers
  // the other 136.
  const SendControlPair pair = encode_send_control_pair(63, 0, 0, events).value();
  EXPECT_EQ(cursor.words, (Words{pair.instruction, pair.payload, delay(135)}));
  EXPECT_EQ(cursor.event_cycles, 200u);
}

TEST(TimingTest, append_receive_events_rejects_unemittable_controls) {
  const ReceiveEvent pointer_at_0{0, 0x60014000, Kind::Pointer};
  const ReceiveEvent source_at_0{0, 0x64000007, Kind::OrdinarySource};
  const ReceiveEvent pointer_at_10{10, 0x60014000, Kind::Pointer};
  const ReceiveEvent source_at_10{10, 0x64000007, Kind::OrdinarySource};
  const ReceiveEvent pointer_at_5{5, 0x60014000, Kind::Pointer};
  struct Case {
    std::string_view name;
    std::vector<ReceiveEvent> events;
    std::uint32_t horizon;
    PairAlignment alignment;
    std::size_t initial_words;
    std::string_view message;
  };
  // A single control needs a word of at least one cycle before it takes effect, and a pair is
  // issued one cycle before its effect, so neither can act at cycle 0. The pair due at 10 is
  // issued at 9: a horizon of 8 lies before that issue, and a horizon of 9 leaves the pair no
  // cycle to hold. In the alignment case the pair is due at 1, so no cycle is free for a delay
  // that would shift its index.
  const Case cases[] = {
      {"timed control at phase entry",
       {pointer_at_0},
       10,
       PairAlignment::Unaligned,
       0,
       "receive control issue interval"},
      {"pair at phase entry",
       {source_at_0, pointer_at_0},
       10,
       PairAlignment::Unaligned,
       0,
       "receive control at phase entry"},
      {"events out of order",
       {pointer_at_10, pointer_at_5},
       20,
       PairAlignment::Unaligned,
       0,
       "receive event order"},
      {"not a delay word",
       {{5, 0x78400001, Kind::Pointer}},
       20,
       PairAlignment::Unaligned,
       0,
       "receive timed event"},
      {"horizon before the pair",
       {source_at_10, pointer_at_10},
       8,
       PairAlignment::Unaligned,
       0,
       "receive control order"},
      {"horizon on the pair's issue cycle",
       {source_at_10, pointer_at_10},
       9,
       PairAlignment::Unaligned,
       0,
       "empty SENDPICP interval"},
      {"horizon before a timed control",
       {pointer_at_10},
       9,
       PairAlignment::Unaligned,
       0,
       "plan delay order"},
      {"pair on an odd word index without room to realign",
       {{1, 0x64000007, Kind::OrdinarySource}, {1, 0x60014000, Kind::Pointer}},
       10,
       PairAlignment::EvenWordIndex,
       1,
       "SENDPICP instruction alignment"},
      {"two XPIC controls on one cycle",
       {source_at_10, {10, 0x64000640, Kind::OrdinaryNeutral}},
       20,
       PairAlignment::Unaligned,
       0,
       "SENDPICP PIC control"},
      {"three controls on one cycle",
       {source_at_10, pointer_at_10, {10, 0x60040001, Kind::Format}},
       20,
       PairAlignment::Unaligned,
       0,
       "incompatible simultaneous receive controls"},
  };
  for (const Case& c : cases) {
    // The filler words set the index at which emission starts, which matters just for the
    // alignment case. The others begin with an empty list.
    Cursor cursor{Words(c.initial_words, RET), 0};
    EXPECT_EQ(error_of(append_receive_events(cursor.words, cursor.event_cycles, c.events, c.horizon,
                                             c.alignment)),
              schedule(c.message))
        << c.name;
  }
}

// A control as a reader of the emitted words sees it: effect cycle, class and control value.
struct PerformedControl {
  std::uint32_t cycles;
  bool xpic;
  std::uint32_t value;  // XPIC: selector and mux (14 bits); PIC: selector and value (19 bits)

  friend bool operator==(const PerformedControl&, const PerformedControl&) = default;
};

std::ostream& operator<<(std::ostream& out, const PerformedControl& control) {
  // The stream is set back to decimal after the value. Otherwise the cycles of the next control in
  // a printed list would come out in hex.
  return out << '(' << control.cycles << ", " << (control.xpic ? "XPIC" : "PIC") << ", 0x"
             << std::hex << control.value << std::dec << ')';
}

// Reduces an input event to the same form that the replay takes from the emitted words, so both
// lists can be compared directly.
PerformedControl performed(const ReceiveEvent& event) {
  const bool xpic = is_xpic(event.kind);
  return {event.cycles, xpic,
          xpic ? field::XPIC_CONTROL.read(event.instruction)
               : field::PIC_CONTROL.read(event.instruction)};
}

// What a tile executing `words` from cycle `start` does: the controls in effect order (XPIC
// before PIC on a shared cycle), the cycle it ends at, and where control pairs start.
struct Replay {
  std::vector<PerformedControl> controls;
  std::uint32_t end_cycles = 0;
  std::vector<std::size_t> pair_indices;
};

// Decodes the words without using the emitter, so an error in the emitter cannot hide itself. A
// plain delay just moves time, a timed control acts at the end of its own delay, and a pair acts
// one cycle after its issue and then holds for its full count.
Replay replay(const Words& words, std::uint32_t start) {
  using namespace send_control_field;
  Replay result;
  std::uint64_t cycles = start;  // wide, so an overrun shows instead of wrapping
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::uint32_t word = words[i];
    const std::uint64_t before = cycles;
    if ((word & DELAY_MASK) == DELAY_OPCODE) {
      cycles += field::DELAY_CYCLES.read(word) + 1u;
    } else if ((word & OPCODE_MASK) == DELAY_PIC_OPCODE) {
      cycles += field::PIC_ADVANCE.read(word) + 1u;
      result.controls.push_back(
          {static_cast<std::uint32_t>(cycles), false, field::PIC_CONTROL.read(word)});
    } else if ((word & OPCODE_MASK) == DELAY_XPIC_OPCODE) {
      cycles += field::XPIC_ADVANCE.read(word) + 1u;
      result.controls.push_back(
          {static_cast<std::uint32_t>(cycles), true, field::XPIC_CONTROL.read(word)});
    } else if ((word & PAIR_OPCODE_MASK) == PAIR_OPCODE_MASK) {
      EXPECT_LT(i + 1, words.size()) << "a pair needs its second word";
      EXPECT_EQ(PAIR_SEND_CONTROL.read(word), 0u) << "a control-only pair sends nothing";
      if (i + 1 >= words.size())
        break;
      // Advancing the index here skips the second word in the loop. It is data, and its bits could
      // otherwise be taken for a delay or another control.
      const std::uint32_t payload = words[++i];
      const auto effect = static_cast<std::uint32_t>(before + 1);
      result.pair_indices.push_back(i - 1);
      result.controls.push_back({effect, true, PAYLOAD_XPIC.read(payload)});
      // The pair keeps the PIC selector in its first word and the 18-bit value in its second.
      // Placing the selector at bit 18 restores the 19-bit control that a plain PIC word carries,
      // so a format control compares equal in both forms.
      result.controls.push_back(
          {effect, false, (PAIR_PIC_SELECTOR.read(word) << 18) | PAYLOAD_PIC.read(payload)});
      cycles += PAIR_COUNT.read(word) + 1u;
    } else {
      ADD_FAILURE() << "unexpected word 0x" << std::hex << word;
    }
  }
  // Checked while the count is still 64 bits wide, since the next line cuts it to 32.
  EXPECT_LE(cycles, MAX);
  result.end_cycles = static_cast<std::uint32_t>(cycles);
  return result;
}

// Sorted, validated events: single controls and PIC/XPIC pairs in either order, with gaps from
// one cycle up to beyond a plain delay word, and random advance fields in their words.
std::vector<ReceiveEvent> random_events(check_harness::Rng& rng, std::uint32_t first_cycle) {
  const auto random_xpic = [&](std::uint32_t cycles) {
    const std::uint32_t paired = rng.boolean() ? 1 : 0;
    // Half of the muxes are the neutral value and the rest lie below it. The upper bound is
    // exclusive, so the second draw cannot produce a teardown by chance, and the kind is derived
    // from the same mux as the word.
    const std::uint32_t mux =
        rng.boolean() ? TILE_MUX_EXCHANGE : rng.uniform<std::uint32_t>(0, TILE_MUX_EXCHANGE);
    return ReceiveEvent{cycles, delay_xpic(rng.uniform<std::uint32_t>(0, 4096), paired, mux),
                        xpic_event_kind(paired, mux)};
  };
  const auto random_pic = [&](std::uint32_t cycles) {
    const bool format = rng.boolean();
    // Format values stay within 0 to 2, the ones a receive row may carry. Pointer values use the
    // full 18 bits.
    const std::uint32_t value = format ? rng.uniform_inclusive<std::uint32_t>(0, 2)
                                       : rng.uniform<std::uint32_t>(0, 1u << 18);
    return ReceiveEvent{cycles,
                        delay_pic(rng.uniform<std::uint32_t>(0, 128), format ? 1 : 0, value),
                        format ? Kind::Format : Kind::Pointer};
  };
  std::vector<ReceiveEvent> events;
  const auto count = rng.uniform_inclusive<std::uint32_t>(0, 12);
  // Kept in 64 bits because a start near the top plus several long gaps can pass 2^32. In 32 bits
  // the sum would wrap and the events would no longer be in order.
  std::uint64_t cycles = first_cycle;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i > 0) {
      // The draw is 0 to 3, so the default branch takes a quarter of the gaps. Its limit of
      // 1100000 exceeds 2 * 524288, which forces runs of up to three plain delay words. The short
      // gaps press a pair against the next control.
      switch (rng.uniform<int>(0, 4)) {
        case 0:
          cycles += rng.uniform_inclusive<std::uint32_t>(1, 3);
          break;
        case 1:
          cycles += rng.uniform_inclusive<std::uint32_t>(1, 70);
          break;
        case 2:
          cycles += rng.uniform_inclusive<std::uint32_t>(1, 5000);
          break;
        default:
          cycles += rng.uniform_inclusive<std::uint32_t>(1, 1100000);
          break;
      }
    }
    // Leaves room for the caller, which sets its horizon up to 150 cycles after the last event.
    if (cycles > MAX - 200)
      break;
    const auto at = static_cast<std::uint32_t>(cycles);
    if (rng.boolean()) {
      // One control of each class on the same cycle, in random order, which keeps the list valid
      // and makes the emitter sort out the classes itself.
      std::array pair{random_xpic(at), random_pic(at)};
      if (rng.boolean())
        std::swap(pair[0], pair[1]);
      events.insert(events.end(), pair.begin(), pair.end());
    } else {
      events.push_back(rng.boolean() ? random_xpic(at) : random_pic(at));
    }
  }
  return events;
}

TEST(TimingTest, emitted_receive_controls_replay_exactly_at_their_cycles) {
  check_harness::Rng rng(0x7265706c6179);
  int aligned_emissions = 0;
  for (int iteration = 0; iteration < 2000; ++iteration) {
    const std::uint32_t start = rng.boolean() ? 0 : rng.uniform<std::uint32_t>(0, 0xfff00000u);
    // At least one cycle after the start, since no control can take effect on the cycle where
    // emission begins.
    const std::uint32_t first_cycle = start + rng.uniform_inclusive<std::uint32_t>(1, 200);
    const std::vector<ReceiveEvent> events = random_events(rng, first_cycle);
    ASSERT_TRUE(validate_receive_events(events));
    const std::uint32_t last = events.empty() ? start : events.back().cycles;
    // The horizon may equal the last event's cycle. That works even for a pair, which is issued
    // one cycle earlier and then holds for exactly one cycle.
    const std::uint32_t horizon = last + rng.uniform_inclusive<std::uint32_t>(0, 150);

    std::vector<PerformedControl> expected;
    for (const ReceiveEvent& event : events)
      expected.push_back(performed(event));
    // A reader sees the two controls of a pair XPIC first.
    std::ranges::stable_sort(expected, [](const PerformedControl& l, const PerformedControl& r) {
      return l.cycles < r.cycles || (l.cycles == r.cycles && l.xpic && !r.xpic);
    });

    for (PairAlignment alignment : {PairAlignment::Unaligned, PairAlignment::EvenWordIndex}) {
      // Zero to three words in front, so aligned emission starts on odd as well as even indexes
      // and sometimes has to split a delay.
      const std::size_t initial_words = rng.uniform_inclusive<std::size_t>(0, 3);
      Cursor cursor{Words(initial_words, delay(0)), start};
      const auto result =
          append_receive_events(cursor.words, cursor.event_cycles, events, horizon, alignment);
      if (alignment == PairAlignment::EvenWordIndex && !result) {
        // An aligned emission may refuse an offset; nothing else may fail.
        EXPECT_EQ(result.error(), schedule("SENDPICP instruction alignment"));
        continue;
      }
      ASSERT_TRUE(result) << "iteration " << iteration << ": " << result.error();
      // Counts the aligned runs that succeeded. Refusals are skipped above, so an emitter that
      // refused everything would pass the loop, and the check after it is what catches that.
      aligned_emissions += alignment == PairAlignment::EvenWordIndex ? 1 : 0;
      // Removes the filler words before the replay. Each is a one-cycle delay and would shift the
      // replayed cycles against the events.
      const Words emitted(cursor.words.begin() + static_cast<std::ptrdiff_t>(initial_words),
                          cursor.words.end());
      const Replay seen = replay(emitted, start);
      EXPECT_EQ(seen.controls, expected) << "iteration " << iteration;
      EXPECT_EQ(seen.end_cycles, horizon) << "iteration " << iteration;
      EXPECT_EQ(cursor.event_cycles, horizon) << "iteration " << iteration;
      if (alignment == PairAlignment::EvenWordIndex) {
        for (std::size_t index : seen.pair_indices) {
          // Alignment concerns the index in the whole list, so the filler removed above is added
          // back.
          EXPECT_EQ((index + initial_words) % 2, 0u) << "iteration " << iteration;
        }
      }
    }
  }
  EXPECT_GT(aligned_emissions, 1000);
}

TEST(TimingTest, debug_forms_show_every_field) {
  // The exact strings are pinned because failed comparisons print these records. Cycles are shown
  // in decimal, instruction words and addresses in hex, and optional fields as Some(...) or None.
  EXPECT_EQ(printed(ScheduledReceiverWindow{
                {{11, 0x64000000, Kind::OrdinarySource}}, 11, 14, 63, 66, 66, 0x50000}),
            "ScheduledReceiverWindow { events: [ReceiveEvent { cycles: 11, instruction: "
            "0x64000000, kind: OrdinarySource }], source_start: 11, source_end: 14, "
            "payload_start: 63, payload_end: 66, horizon: 66, pointer_address: Some(0x50000) }");
  EXPECT_EQ(printed(ReceiveStream{ReceiveMode::Ordinary, 14, 66, std::nullopt}),
            "ReceiveStream { mode: Ordinary, source_end_cycles: 14, pointer_end_cycles: 66, "
            "next_address: None }");
  EXPECT_EQ(printed(SendControlPair{0xf54a0109, 0x19015000}),
            "SendControlPair { instruction: 0xf54a0109, payload: 0x19015000 }");
  EXPECT_EQ(printed(SenderRowTiming{31, 95, 95}),
            "SenderRowTiming { start_cycles: 31, end_cycles: 95, horizon_cycles: 95 }");
  // A row timing has many fields, so three pieces are looked for instead of the full text: the
  // mode, an unset field and a set one.
  const std::string timing = printed(ordinary_timing(0));
  EXPECT_NE(timing.find("mode: Ordinary"), std::string::npos) << timing;
  EXPECT_NE(timing.find("format_start_cycles: None"), std::string::npos) << timing;
  EXPECT_NE(timing.find("pointer_cycles: Some(53)"), std::string::npos) << timing;
}

}  // namespace
}  // namespace ondrix_exchange
