// Transfer planning at its limits: rows at the card's timing extremes, the timelines the rows
// encode, check order of the paired planner, receiver-row limits, offsets and patches of the less
// common word forms, printers and the log events around failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/log.hpp"
#include "ondrix/exchange/log_consumers.hpp"
#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/plan.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"
#include "test_support.hpp"

namespace ondrix_exchange {
namespace {

using test_support::error_of;
using test_support::HexRow;

namespace logging = ondrix_exchange::logging;

const Topology& d440() {
  static const Topology topology = Topology::d440();
  return topology;
}

std::uint32_t physical_of(std::uint16_t logical) {
  return d440().physical(logical).value();
}

// One incoming control of a row: the cycle at which it takes effect (the end of its word's
// advance) and its class and control value.
struct TimedControl {
  std::uint32_t cycles;
  bool pic;               // PIC (pointer or format) rather than XPIC (mux)
  std::uint32_t control;  // PIC: bits 18..0; XPIC: bits 13..0
  friend bool operator==(const TimedControl&, const TimedControl&) = default;
  friend void PrintTo(const TimedControl& c, std::ostream* out) {
    *out << (c.pic ? "PIC" : "XPIC") << " 0x" << std::hex << c.control << std::dec << " at "
         << c.cycles;
  }
};

// Walks a row from `first` with the instruction advances of the words and lists its PIC and XPIC
// controls in order; `horizon` receives the total advance.
std::vector<TimedControl> timed_controls(const Row& row, std::size_t first,
                                         std::uint32_t* horizon = nullptr) {
  std::vector<TimedControl> controls;
  std::uint32_t cycles = 0;
  for (std::size_t index = first; index < row.size(); ++index) {
    const std::uint32_t word = row[index];
    cycles += instruction_advance(word);
    if ((word & OPCODE_MASK) == DELAY_PIC_OPCODE)
      controls.push_back({cycles, true, word & 0x7ffffu});
    if ((word & OPCODE_MASK) == DELAY_XPIC_OPCODE)
      controls.push_back({cycles, false, word & 0x3fffu});
  }
  if (horizon != nullptr)
    *horizon = cycles;
  return controls;
}

// The cycle at which the row's first send word is issued.
std::optional<std::uint32_t> first_send_cycles(const Row& row) {
  std::uint32_t cycles = 0;
  for (const std::uint32_t word : row) {
    if ((word & LONG_OPCODE_MASK) == SEND_OPCODE)
      return cycles;
    cycles += instruction_advance(word);
  }
  return std::nullopt;
}

// --- point-to-point and multicast rows at the card's extremes -------------------------------

struct PointToPointRows {
  std::uint16_t sender;
  std::uint16_t receiver;
  std::uint32_t count;
  Row sender_row;
  Row receiver_row;
};

// 780 -> 0 has the card's largest time to mux (112): the sender starts at cycle 0 with no delay
// word, and its trailing delay shrinks to 0 at count 5 and vanishes at count 6. 90 -> 136 has the
// smallest (-78, sender delay 189) and a receiver in row 22, the largest receiver phase (44).
const PointToPointRows POINT_TO_POINT_EXTREMES[] = {
    {780,
     0,
     3,
     {0x41800003, 0x78400002, 0x40a00002, 0x43a00000, 0, 0, 0, 0, 0},
     {1, 0x41800003, 0x641c0000, 0x64008640, 0x61800000, 0x40a00007, 0x43a00000, 0, 0}},
    {780,
     0,
     5,
     {0x41800003, 0x78800002, 0x40a00000, 0x43a00000, 0, 0, 0, 0, 0},
     {1, 0x41800003, 0x641c0000, 0x64010640, 0x61700000, 0x40a00009, 0x43a00000, 0, 0}},
    {780,
     0,
     6,
     {0x41800003, 0x78a00002, 0x43a00000, 0, 0, 0, 0, 0, 0},
     {1, 0x41800003, 0x641c0000, 0x64014640, 0x61680000, 0x40a0000a, 0x43a00000, 0, 0}},
    {90,
     136,
     1,
     {0x41800003, 0x40a000bd, 0x78000001, 0x43a00000, 0, 0, 0, 0, 0},
     {1, 0x41800003, 0x641c0000, 0x64000640, 0x62f00000, 0x40a00005, 0x43a00000, 0, 0}},
    {90,
     136,
     200,
     {0x41800003, 0x40a000bd, 0x7fe00001, 0x70e08001, 0x43a00000, 0, 0, 0, 0},
     {1, 0x41800003, 0x641c0000, 0x62f80000, 0x6424c640, 0x40a00038, 0x43a00000, 0, 0}},
};

TEST(PlanningConformanceRows, PointToPointAtTheLargestAndSmallestTimeToMux) {
  ASSERT_EQ(time_to_mux(physical_of(780), physical_of(0)), 112);
  ASSERT_EQ(time_to_mux(physical_of(90), physical_of(136)), -78);
  for (const PointToPointRows& c : POINT_TO_POINT_EXTREMES) {
    SCOPED_TRACE(testing::Message() << c.sender << " -> " << c.receiver << ", " << c.count);
    const auto plan = d440().point_to_point(c.sender, c.receiver, c.count);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(HexRow{plan->sender}, HexRow{c.sender_row});
    EXPECT_EQ(HexRow{plan->receiver}, HexRow{c.receiver_row});
  }
}

TEST(PlanningConformanceRows, SenderDelayRangeEndsOneCyclePastTheLargestCardMuxTime) {
  // Physical 1504 (row 23, beyond the card) -> 2 has time to mux 113: sender delay -2.
  ASSERT_EQ(time_to_mux(1504, 2), 113);
  const Topology beyond({1504, 2});
  EXPECT_EQ(error_of(beyond.point_to_point(0, 1, 1)), ExchangeError::schedule("sender delay"));
  // Time to mux 112 (the d440 tiles of logical 780 and 0) is the last one that plans.
  const Topology at_limit({1440, 0});
  EXPECT_TRUE(at_limit.point_to_point(0, 1, 1).has_value());
}

struct MulticastRows {
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  std::uint32_t count;
  std::uint32_t schedule_offset;
  Row sender_row;
  std::vector<Row> receiver_rows;
};

TEST(PlanningConformanceRows, MulticastStartingAtCycleZeroOrOne) {
  // 736 -> 100 has time to mux 49, so the natural start is cycle 0: no sender delay word and a
  // trailing delay of 4 + 1 - count. One cycle of offset brings a delay(0).
  const std::vector<MulticastRows> cases = {
      {736,
       {100},
       3,
       0,
       {0x41800003, 0x78400002, 0x40a00002, 0x43a00000, 0, 0, 0, 0, 0},
       {{0x41800003, 0x640c4020, 0x64008640, 0x61c14000, 0x40a00007, 0x43a00000, 0, 0, 0}}},
      {736,
       {100},
       3,
       1,
       {0x41800003, 0x40a00000, 0x78400002, 0x40a00001, 0x43a00000, 0, 0, 0, 0},
       {{0x41800003, 0x640c8020, 0x64008640, 0x61c14000, 0x40a00007, 0x43a00000, 0, 0, 0}}},
  };
  for (const MulticastRows& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.schedule_offset);
    EXPECT_EQ(d440().multicast(c.sender, c.receivers, c.count, c.schedule_offset),
              (MulticastPlan{c.sender_row, c.receiver_rows}));
  }
}

TEST(PlanningConformanceRows, MulticastSourceTileFillsTheWholeMuxField) {
  // 8191 is the largest source the 13-bit mux field holds (time to mux 53 to physical 1).
  const Topology widest({8191, 1});
  const std::uint16_t receivers[] = {1};
  EXPECT_EQ(widest.multicast(0, receivers, 1, 0),
            (MulticastPlan{{0x41800003, 0x78000001, 0x40a00004, 0x43a00000, 0, 0, 0, 0, 0},
                           {{0x41800003, 0x640d5fff, 0x64000640, 0x61914000, 0x40a00005, 0x43a00000,
                             0, 0, 0}}}));
}

// --- the timelines the rows encode -----------------------------------------------------------

// Point-to-point: the sender's first word leaves at 112 - mux time, the receiver selects at 113;
// the sender row ends at cycle 6 or with its block; the teardown and the pointer follow the count
// shape. Swept over every count for a near receiver in row 0 and a far one in row 22, and over
// every receiver of the card at the shape boundaries.
TEST(PlanningConformanceTimeline, PointToPointRowsEncodeTheirTimeline) {
  const auto check = [](std::uint16_t sender, std::uint16_t receiver, std::uint32_t count) {
    const auto plan = d440().point_to_point(sender, receiver, count);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const std::int32_t mux = time_to_mux(physical_of(sender), physical_of(receiver));
    const std::uint32_t phase = (physical_of(receiver) >> 6) * 2;
    const auto start = static_cast<std::uint32_t>(112 - mux);
    EXPECT_EQ(first_send_cycles(plan->sender), start);
    EXPECT_EQ(plan_event_cycles(plan->sender).value(), std::max(6u, start + count));

    std::uint32_t neutral = 0;
    std::uint32_t pointer = 0;
    if (count <= 51) {
      neutral = 113 + count;
      pointer = 165 + phase;
    } else if (count == 52) {
      pointer = 164 + phase;
      neutral = 165 + phase;
    } else {
      pointer = 165 + phase;
      neutral = 113 + count + phase;
    }
    const TimedControl select{113, false, 0};  // the mux placeholder before finalization
    const TimedControl teardown{neutral, false, TILE_MUX_EXCHANGE};
    const TimedControl set_pointer{pointer, true, 0};
    const std::vector<TimedControl> expected =
        neutral < pointer ? std::vector<TimedControl>{select, teardown, set_pointer}
                          : std::vector<TimedControl>{select, set_pointer, teardown};
    EXPECT_EQ(timed_controls(plan->receiver, 1), expected);
  };
  for (std::uint32_t count = 1; count <= MAX_TRANSFER_WORDS; ++count) {
    SCOPED_TRACE(testing::Message() << "count " << count);
    check(0, 1286, count);
    check(90, 136, count);
    if (testing::Test::HasFailure())
      return;
  }
  for (std::uint16_t receiver = 1; receiver < 1472; ++receiver) {
    for (const std::uint32_t count : {1u, 51u, 52u, 53u, 4148u}) {
      SCOPED_TRACE(testing::Message() << "0 -> " << receiver << ", count " << count);
      check(0, receiver, count);
    }
    if (testing::Test::HasFailure())
      return;
  }
}

// Multicast: the send leaves at the start cycle, max(-smallest mux time, 0) plus the offset, and
// every receiver selects the source mux time + 1 cycles later; the pointer carries 0x14000.
TEST(PlanningConformanceTimeline, MulticastReceiversSelectMuxTimePlusOneAfterTheSend) {
  const std::uint16_t senders[] = {0, 90, 736, 780, 1471};
  for (const std::uint16_t sender : senders) {
    std::vector<std::uint16_t> receivers;
    std::int32_t smallest = 0;
    for (std::uint16_t receiver = 0; receiver < 1472; receiver += 7) {
      if (receiver == sender)
        continue;
      receivers.push_back(receiver);
      smallest = std::min(smallest, time_to_mux(physical_of(sender), physical_of(receiver)));
    }
    for (const std::uint32_t offset : {0u, 5u}) {
      SCOPED_TRACE(testing::Message() << "sender " << sender << ", offset " << offset);
      const auto plan = d440().multicast(sender, receivers, 60, offset);
      ASSERT_TRUE(plan.has_value()) << plan.error();
      const auto start = static_cast<std::uint32_t>(-smallest) + offset;
      ASSERT_EQ(first_send_cycles(plan->sender), start);
      for (std::size_t i = 0; i < receivers.size(); ++i) {
        const std::int32_t mux = time_to_mux(physical_of(sender), physical_of(receivers[i]));
        const std::vector<TimedControl> controls = timed_controls(plan->receivers[i], 0);
        ASSERT_EQ(controls.size(), 3u) << "receiver " << receivers[i];
        EXPECT_EQ(
            controls[0],
            (TimedControl{static_cast<std::uint32_t>(static_cast<std::int32_t>(start) + mux) + 1,
                          false, physical_of(sender)}))
            << "receiver " << receivers[i];
        EXPECT_EQ(controls[1].control, MULTICAST_RECEIVE_WORD_ADDRESS)
            << "receiver " << receivers[i];
      }
    }
  }
}

// --- paired multicast ------------------------------------------------------------------------

TEST(PlanningConformancePaired, ReceiverSetFaultsBeforeAndAfterTheSendersPartnerLookup) {
  // Physical 0 has no partner (physical 2) in this map: looking the partner up fails with the
  // sender's tile, but a list that holds the sender itself is refused before that lookup.
  const Topology no_partner({0, 64, 66});
  struct Case {
    const char* name;
    const Topology* topology;
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    ExchangeError error;
  };
  const Case cases[] = {
      {"list holds the sender", &no_partner, 0, {0, 1}, ExchangeError::receiver_set()},
      {"partner missing", &no_partner, 0, {1, 2}, ExchangeError::tile(0)},
      {"off-card sender in the list", &d440(), 1472, {1472, 1473}, ExchangeError::receiver_set()},
      {"off-card sender", &d440(), 1472, {4, 5}, ExchangeError::tile(1472)},
      // Incomplete pairs are found only after the sender's partner was looked up.
      {"off-card sender, incomplete pairs", &d440(), 1472, {2, 4}, ExchangeError::tile(1472)},
      {"list holds the partner", &d440(), 0, {2, 1}, ExchangeError::receiver_set()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.topology->paired_multicast(c.sender, c.receivers, 64)), c.error) << c.name;
  }
}

TEST(PlanningConformancePaired, ReceiverRowFillsAllNineWordsAtAFarEpoch) {
  // A minimum of -100000 shifts the early receiver 2 (paired mux time -30 from physical 0) to
  // source 99971; format start 99971 + 51 + 2 = 100024, pointer 100026, teardown 99971 + 4148,
  // format end 100024 + 4148, horizon + 7. That needs a plain delay before the source selection.
  const auto row = d440().paired_receiver_row(0, 2, 4148, -100000);
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ((*row)[0], ENTRY_SYNC_INSTRUCTION);
  EXPECT_EQ((*row)[8], RETURN_INSTRUCTION);
  std::uint32_t horizon = 0;
  const std::vector<TimedControl> expected = {
      {99971, false, 0x2000 | 0},                   // paired source, lane of physical 0
      {100024, true, 0x40000 | direction(0, 64)},   // format start with the route direction
      {100026, true, 0},                            // pointer
      {104119, false, 0x2000 | TILE_MUX_EXCHANGE},  // paired teardown
      {104172, true, 0x40000},                      // format end
  };
  EXPECT_EQ(timed_controls(*row, 0, &horizon), expected);
  EXPECT_EQ(horizon, 104179u);
}

TEST(PlanningConformancePaired, ReceiverRowLimits) {
  struct Case {
    const char* name;
    std::uint16_t receiver;
    std::uint32_t count;
    std::int32_t minimum_double_mux;
    ExchangeError error;
  };
  // Receiver 2 is the early one of its pair from sender 0 (paired mux time -30, source at 1,
  // format start 54): its format end lies at 54 + count, the horizon 7 cycles later.
  const Case cases[] = {
      // Far epoch and a teardown more than one XPIC advance after the pointer: ten words.
      {"ten words", 2, 10000, -100000, ExchangeError::schedule("paired receive row capacity")},
      // Horizon exactly 2^32 - 1: it fits, but no row of nine words spans it.
      {"largest horizon", 2, 0xffffffc2, -30,
       ExchangeError::schedule("paired receive row capacity")},
      {"horizon past 32 bits", 2, 0xffffffc3, -30,
       ExchangeError::schedule("paired receive horizon overflow")},
      {"format end past 32 bits", 3, 0xffffffff, -30,
       ExchangeError::schedule("paired receive horizon overflow")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(d440().paired_receiver_row(0, c.receiver, c.count, c.minimum_double_mux)),
              c.error)
        << c.name;
  }
}

// --- offsets and patches -----------------------------------------------------------------------

TEST(PlanningConformanceOffset, FreeWordsAfterTheReturnCountWhateverTheyHold) {
  const std::uint32_t a = delay(10);
  const std::uint32_t b = 0x78400001;
  struct Case {
    Row row;
    std::uint32_t cycles;
    std::optional<Row> expected;  // empty: the error below
    std::optional<ExchangeError> error;
  };
  const Row junk_tail = {
      ENTRY_SYNC_INSTRUCTION, a, b, RETURN_INSTRUCTION, 0x11, 0x22, 0x33, 0x44, 0x55};
  const Row seven_free = {ENTRY_SYNC_INSTRUCTION, RETURN_INSTRUCTION, 0, 0, 0, 0, 0, 0, 0};
  const Row two_returns = {ENTRY_SYNC_INSTRUCTION, RETURN_INSTRUCTION, b, RETURN_INSTRUCTION};
  const std::uint32_t full = 0x40a7ffff;
  const Case cases[] = {
      // Words past the moved ones keep their values.
      {junk_tail, 1,
       Row{ENTRY_SYNC_INSTRUCTION, 0x40a00000, a, b, RETURN_INSTRUCTION, 0x22, 0x33, 0x44, 0x55},
       std::nullopt},
      {junk_tail, 5 * 524288,
       Row{ENTRY_SYNC_INSTRUCTION, full, full, full, full, full, a, b, RETURN_INSTRUCTION},
       std::nullopt},
      {junk_tail, 5 * 524288 + 1, std::nullopt, ExchangeError::plan_offset_range(2621441, 2621440)},
      {seven_free, 7 * 524288,
       Row{ENTRY_SYNC_INSTRUCTION, full, full, full, full, full, full, full, RETURN_INSTRUCTION},
       std::nullopt},
      {seven_free, 7 * 524288 + 1, std::nullopt,
       ExchangeError::plan_offset_range(3670017, 3670016)},
      // The first return ends the program.
      {two_returns, 2,
       Row{ENTRY_SYNC_INSTRUCTION, delay(1), RETURN_INSTRUCTION, RETURN_INSTRUCTION, 0, 0, 0, 0, 0},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cycles " << c.cycles);
    Row row = c.row;
    const auto result = offset_plan(row, c.cycles);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(HexRow{row}, HexRow{*c.expected});
    } else {
      EXPECT_EQ(error_of(result), c.error);
      EXPECT_EQ(HexRow{row}, HexRow{c.row});
    }
  }
}

TEST(PlanningConformanceOffset, RangeErrorPrintsItsFieldNames) {
  const Row full = {ENTRY_SYNC_INSTRUCTION, 0, 0, 0, 0, 0, 0, 0, RETURN_INSTRUCTION};
  Row row = full;
  const auto result = offset_plan(row, 9);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(to_string(result.error()), "PlanOffsetRange { cycles: 9, maximum: 0 }");
}

TEST(PlanningConformancePatch, SendingPairsTakeAddressesByTheirSendWidth) {
  struct Case {
    std::uint32_t instruction;
    std::uint32_t byte_address;
    std::optional<std::uint32_t> patched;  // empty: Address(byte_address)
  };
  const Case cases[] = {
      // A 64-bit sending pair counts 8-byte units.
      {0xf0e00005, 0x50000, 0xf0e50005},
      {0xf0e00005, 0x1ffff8, 0xf0e00005 | (0x3ffffu << 3)},
      {0xf0e00005, 0x50004, std::nullopt},
      // Send control 4 has no route bit but is not 0: the pair still sends, 64 bits wide.
      {0xf0e00004, 0x50000, 0xf0e50004},
      // The PIC selector bit does not matter to the address.
      {0xf8e00003, 0x52040, 0xf8e00003 | (0x52040u >> 2 << 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.instruction << " @ " << c.byte_address);
    std::uint32_t word = c.instruction;
    const auto result = patch_sender_instruction(word, c.byte_address);
    if (c.patched) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(word, *c.patched);
    } else {
      EXPECT_EQ(error_of(result), ExchangeError::address(c.byte_address));
      EXPECT_EQ(word, c.instruction);
    }
  }
}

TEST(PlanningConformancePatch, ReceiverScanStopsAtTheRowEnd) {
  // A format pair in the last word is stepped over like any other: no pointer, no truncation.
  const Row format_pair_last = {ENTRY_SYNC_INSTRUCTION, 0x60040001, 0, 0, 0, 0, 0,
                                RETURN_INSTRUCTION,     0xf8000000};
  Row row = format_pair_last;
  EXPECT_EQ(error_of(patch_receiver_address(row, 0x50000)), ExchangeError::address(0x50000));
  EXPECT_EQ(HexRow{row}, HexRow{format_pair_last});

  // A pointer pair's second word takes the address even when it reads like another pointer.
  Row pair_first = {ENTRY_SYNC_INSTRUCTION, 0xf0000001, 0x61814000, 0x61814000, RETURN_INSTRUCTION};
  ASSERT_TRUE(patch_receiver_address(pair_first, 0x60000).has_value());
  EXPECT_EQ(HexRow{pair_first}, (HexRow{{ENTRY_SYNC_INSTRUCTION, 0xf0000001, 0x61818000, 0x61814000,
                                         RETURN_INSTRUCTION, 0, 0, 0, 0}}));
}

TEST(PlanningConformancePatch, NormalizingClearsAPairThatSendsWithControlFour) {
  const std::vector<std::uint32_t> row = {0xf0ed0254, 0x19015000, 0xf0ed0250, 0x19015000};
  const std::vector<std::uint32_t> expected = {0xf0e00004, 0x19000000, 0xf0ed0250, 0x19000000};
  EXPECT_EQ(normalized_exchange_address_words(row), expected);
}

// --- printers ---------------------------------------------------------------------------------

std::string printed_row(const Row& row) {
  std::ostringstream out;
  print_row(out, row);
  return out.str();
}

TEST(PlanningConformancePrint, PlansShowEveryRow) {
  const Plan plan = d440().point_to_point(0, 1286, 3).value();
  std::ostringstream point;
  point << plan;
  const std::string point_text = point.str();
  const std::size_t sender_at = point_text.find(printed_row(plan.sender));
  const std::size_t receiver_at = point_text.find(printed_row(plan.receiver));
  ASSERT_NE(sender_at, std::string::npos) << point_text;
  ASSERT_NE(receiver_at, std::string::npos) << point_text;
  EXPECT_LT(sender_at, receiver_at) << point_text;

  const std::uint16_t receivers[] = {100, 900};
  const MulticastPlan multicast = d440().multicast(736, receivers, 52, 0).value();
  std::ostringstream spread;
  spread << multicast;
  const std::string spread_text = spread.str();
  std::size_t previous = spread_text.find(printed_row(multicast.sender));
  ASSERT_NE(previous, std::string::npos) << spread_text;
  for (const Row& row : multicast.receivers) {
    const std::size_t at = spread_text.find(printed_row(row), previous + 1);
    ASSERT_NE(at, std::string::npos) << spread_text;
    previous = at;
  }
}

// --- log events ---------------------------------------------------------------------------------

std::shared_ptr<logging::CapturingConsumer> debug_capture() {
  return std::make_shared<logging::CapturingConsumer>(logging::Filter("ondrix_exchange=debug"),
                                                      logging::CaptureScope::ThisThread);
}

TEST(PlanningConformanceLog, NoFailingPlanLogs) {
  const auto capture = debug_capture();
  const auto registration = logging::install(capture);
  const std::uint16_t near[] = {274, 1286};
  const std::uint16_t one[] = {1};
  const std::vector<std::optional<ExchangeError>> failures = {
      error_of(d440().point_to_point(5, 5, 1)),
      error_of(d440().point_to_point(1472, 0, 1)),
      error_of(d440().point_to_point(0, 1472, 1)),
      error_of(Topology({1504, 2}).point_to_point(0, 1, 1)),
      error_of(Topology({0, 2496}).point_to_point(0, 1, 1)),
      error_of(d440().multicast(0, near, 0, 0)),
      error_of(d440().multicast(1472, near, 3, 0)),
      error_of(d440().multicast(0, near, 3, 4073)),
      error_of(Topology({8192, 1}).multicast(0, one, 1, 0)),
      error_of(Topology({0, 2496}).multicast(0, one, 1, 0)),
  };
  for (const auto& failure : failures)
    EXPECT_TRUE(failure.has_value());
  EXPECT_TRUE(capture->events().empty());
}

TEST(PlanningConformanceLog, PairedMulticastLogsOnlyItsMulticast) {
  const auto capture = debug_capture();
  const auto registration = logging::install(capture);
  const std::uint16_t receivers[] = {2, 3};
  ASSERT_TRUE(d440().paired_multicast(0, receivers, 64).has_value());
  // Refused before the multicast is planned: nothing more is logged.
  const std::uint16_t incomplete[] = {2, 4};
  EXPECT_FALSE(d440().paired_multicast(0, incomplete, 64).has_value());

  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "assembled multicast exchange");
  EXPECT_EQ(events[0].field_value("sender_logical"), "0");
  EXPECT_EQ(events[0].field_value("receiver_logical"), "[2, 3]");
  EXPECT_EQ(events[0].field_value("count"), "64");
  EXPECT_EQ(events[0].field_value("schedule_offset"), "0");
}

}  // namespace
}  // namespace ondrix_exchange
