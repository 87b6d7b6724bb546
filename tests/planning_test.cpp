// Unit tests of transfer planning: point-to-point and multicast rows, offsets and patching.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/log.hpp"
#include "ondrix/exchange/log_consumers.hpp"
#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/plan.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"
#include "test_support.hpp"

namespace ondrix_exchange {
namespace {

using test_support::error_of;
using test_support::HexRow;

namespace logging = ondrix_exchange::logging;

std::optional<ExchangeError> schedule(std::string_view message) {
  return ExchangeError::schedule(message);
}

// --- point-to-point reference rows -------------------------------------------------------

struct PointToPointCase {
  std::uint16_t sender;
  std::uint16_t receiver;
  std::uint32_t count;
  Row sender_row;
  Row receiver_row;
};

const PointToPointCase POINT_TO_POINT_CASES[] = {
    {0,
     1286,
     3,
     {0x41800003, 0x40a00086, 0x78400001, 0x43a00000, 0, 0, 0, 0, 0},
     {1, 0x41800003, 0x641c0000, 0x64008640, 0x61800000, 0x40a00007, 0x43a00000, 0, 0}},
    {736,
     100,
     52,
     {0x41800003, 0x40a0003e, 0x7e600002, 0x43a00000, 0, 0, 0, 0, 0},
     {1, 0x41800003, 0x641c0000, 0x61d00000, 0x64000640, 0x40a00038, 0x43a00000, 0, 0}},
    {274,
     1286,
     64,
     {0x41800003, 0x40a00088, 0x7fe00002, 0x43a00000, 0, 0, 0, 0, 0},
     {1, 0x41800003, 0x641c0000, 0x61980000, 0x6402c640, 0x40a00038, 0x43a00000, 0, 0}},
    {1286,
     1471,
     65,
     {0x41800003, 0x40a0007d, 0x7fe00002, 0x70000002, 0x43a00000, 0, 0, 0, 0},
     {1, 0x41800003, 0x641c0000, 0x61980000, 0x64030640, 0x40a00038, 0x43a00000, 0, 0}},
    {32,
     0,
     4148,
     {0x41800003, 0x40a0006c, 0x7fe00001, 0x766fc001, 0x43a00000, 0, 0, 0, 0},
     {1, 0x41800003, 0x641c0000, 0x61980000, 0x67ffc640, 0x40a00038, 0x43a00000, 0, 0}},
};

TEST(PlanningPointToPoint, ReproducesReferenceRows) {
  const Topology topology = Topology::d440();
  for (const PointToPointCase& c : POINT_TO_POINT_CASES) {
    SCOPED_TRACE(testing::Message() << c.sender << " -> " << c.receiver << ", " << c.count);
    EXPECT_EQ(topology.point_to_point(c.sender, c.receiver, c.count),
              (Plan{c.sender_row, c.receiver_row}));
  }
}

TEST(PlanningPointToPoint, ReceiverWordsFollowTheCountShape) {
  struct Shape {
    std::uint32_t count;
    std::uint32_t words[3];  // receiver row indices 3, 4 and 5
  };
  // Receiver 1286 is physical 53, row 0: receiver phase 0.
  const Shape shapes[] = {
      {1, {0x64000640, 0x61900000, 0x40a00005}},   // teardown at 114, pointer at 165
      {51, {0x640c8640, 0x60000000, 0x40a00037}},  // pointer delay down to advance 1
      {52, {0x61900000, 0x64000640, 0x40a00038}},  // pointer one cycle before the teardown
      {53, {0x61980000, 0x64000640, 0x40a00038}},
  };
  const Topology topology = Topology::d440();
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << "count " << shape.count);
    const Plan plan = topology.point_to_point(0, 1286, shape.count).value();
    EXPECT_EQ(plan.receiver[3], shape.words[0]);
    EXPECT_EQ(plan.receiver[4], shape.words[1]);
    EXPECT_EQ(plan.receiver[5], shape.words[2]);
  }
}

TEST(PlanningPointToPoint, FinalizedReceiverTakesTheSourceTile) {
  const Topology topology = Topology::d440();
  const Plan plan = topology.point_to_point(274, 1286, 64).value();
  EXPECT_EQ(
      HexRow{finalize_point_receiver(plan.receiver, 9).value()},
      (HexRow{{0x41800003, 0x641c0009, 0x61980000, 0x6402c640, 0x40a00038, 0x43a00000, 0, 0, 0}}));

  // The largest mux value keeps the word's upper bits; index 7 is the last the row can name.
  Row last_index = plan.receiver;
  last_index[0] = 7;
  last_index[8] = 0x641c0000;
  const Row finalized = finalize_point_receiver(last_index, 8191).value();
  EXPECT_EQ(finalized[7], 0x641c0000u | 8191u);
  EXPECT_EQ(finalized[8], 0u);
}

// --- multicast reference rows ------------------------------------------------------------

struct MulticastCase {
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  std::uint32_t count;
  std::uint32_t schedule_offset;
  Row sender_row;
  std::vector<Row> receiver_rows;
};

const MulticastCase& multicast_case(std::size_t index) {
  static const std::vector<MulticastCase> cases = {
      {0,
       {274, 1286},
       3,
       0,
       {0x41800003, 0x40a00016, 0x78400003, 0x43a00000, 0, 0, 0, 0, 0},
       {{0x41800003, 0x64000000, 0x64008640, 0x61814000, 0x40a00007, 0x43a00000, 0, 0, 0},
        {0x41800003, 0x64000000, 0x64008640, 0x61814000, 0x40a00007, 0x43a00000, 0, 0, 0}}},
      {736,
       {100, 900},
       52,
       0,
       {0x41800003, 0x40a00021, 0x7e600003, 0x43a00000, 0, 0, 0, 0, 0},
       {{0x41800003, 0x6414c020, 0x61d14000, 0x64000640, 0x40a00038, 0x43a00000, 0, 0, 0},
        {0x41800003, 0x64000020, 0x62214000, 0x64000640, 0x40a00038, 0x43a00000, 0, 0, 0}}},
      // A single receiver sends in its route direction (1), the send-off too.
      {0,
       {274},
       70,
       0,
       {0x41800003, 0x40a00016, 0x7fe00001, 0x70a00001, 0x43a00000, 0, 0, 0, 0},
       {{0x41800003, 0x64000000, 0x61994000, 0x64044640, 0x40a00038, 0x43a00000, 0, 0, 0}}},
  };
  return cases[index];
}

TEST(PlanningMulticast, ReproducesReferenceRows) {
  const Topology topology = Topology::d440();
  for (std::size_t index = 0; index < 3; ++index) {
    const MulticastCase& c = multicast_case(index);
    SCOPED_TRACE(testing::Message() << "case " << index);
    EXPECT_EQ(topology.multicast(c.sender, c.receivers, c.count, c.schedule_offset),
              (MulticastPlan{c.sender_row, c.receiver_rows}));
  }
}

TEST(PlanningMulticast, ScheduleOffsetReachesTheStartAndReceiveCycleLimits) {
  const Topology topology = Topology::d440();
  const std::uint16_t near[] = {274, 1286};
  // Natural start 23: offset 4072 starts the send at cycle 4095, the last one expressible.
  const MulticastPlan latest = topology.multicast(0, near, 3, 4072).value();
  EXPECT_EQ(latest.sender[1], 0x40a00ffeu);
  EXPECT_EQ(latest.receivers[0][1], 0x67fa0000u);  // receive cycle 4095 - 23
  EXPECT_EQ(error_of(topology.multicast(0, near, 3, 4073)), schedule("multicast start cycle"));

  // Natural start 34; the first receiver (mux time 49) reaches receive cycle 4095 first.
  const std::uint16_t spread[] = {100, 900};
  const MulticastPlan spread_latest = topology.multicast(736, spread, 52, 4012).value();
  EXPECT_EQ(spread_latest.sender[1], delay(4046 - 1));
  EXPECT_EQ(spread_latest.receivers[0][1], delay_xpic(4095, 0, 32));
  EXPECT_EQ(error_of(topology.multicast(736, spread, 52, 4013)),
            schedule("multicast receive cycle"));

  // An offset whose sum with the natural start leaves 32 bits is refused, not wrapped.
  EXPECT_EQ(error_of(topology.multicast(0, near, 3, 0xffffffff)),
            schedule("multicast start cycle"));
}

// A single-receiver multicast scheduled to start where the point-to-point sender starts
// (cycle 112 - mux time) plans the same sender row and, once the point-to-point receiver is
// finalized and both pointers are patched alike, the same receiver row: the two planners differ
// only in how they are timed and where the source tile and receive address go.
TEST(PlanningMulticast, SharesTheRowShapesOfPointToPointAcrossCounts) {
  struct Pair {
    std::uint16_t sender;
    std::uint16_t receiver;
  };
  const Pair pairs[] = {{0, 1286}, {736, 100}, {1286, 1471}, {32, 0}, {274, 1286}, {1471, 45}};
  const std::uint32_t counts[] = {1, 2, 50, 51, 52, 53, 64, 65, 128, 4148};
  const Topology topology = Topology::d440();
  for (const Pair& pair : pairs) {
    const std::uint32_t source = topology.physical(pair.sender).value();
    const std::int32_t mux = time_to_mux(source, topology.physical(pair.receiver).value());
    const std::int32_t natural_start = mux < 0 ? -mux : 0;
    const auto offset = static_cast<std::uint32_t>(112 - mux - natural_start);
    for (const std::uint32_t count : counts) {
      SCOPED_TRACE(testing::Message() << pair.sender << " -> " << pair.receiver << ", " << count);
      const Plan point = topology.point_to_point(pair.sender, pair.receiver, count).value();
      const std::uint16_t receivers[] = {pair.receiver};
      MulticastPlan multicast = topology.multicast(pair.sender, receivers, count, offset).value();
      EXPECT_EQ(HexRow{multicast.sender}, HexRow{point.sender});

      Row point_receiver =
          finalize_point_receiver(point.receiver, static_cast<std::uint16_t>(source)).value();
      ASSERT_TRUE(patch_receiver_address(point_receiver, 0x50000).has_value());
      EXPECT_EQ(HexRow{multicast.receivers.at(0)}, HexRow{point_receiver});
    }
  }
}

// --- planner errors ------------------------------------------------------------------------

TEST(PlanningErrors, PointToPointChecksInOrder) {
  const Topology topology = Topology::d440();
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  const Case cases[] = {
      {0, 1286, 0, ExchangeError::count(0)},      {0, 1286, 4149, ExchangeError::count(4149)},
      {5, 5, 0, ExchangeError::count(0)},  // the count is checked before the tiles
      {5, 5, 1, ExchangeError::duplicate_tile()}, {1472, 1472, 1, ExchangeError::duplicate_tile()},
      {0, 1472, 1, ExchangeError::tile(1472)},    {1472, 0, 1, ExchangeError::tile(1472)},
      {1473, 1472, 1, ExchangeError::tile(1473)},  // the sender is looked up first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sender << " -> " << c.receiver << ", " << c.count);
    EXPECT_EQ(error_of(topology.point_to_point(c.sender, c.receiver, c.count)), c.error);
  }
}

TEST(PlanningErrors, MulticastChecksInOrder) {
  const Topology topology = Topology::d440();
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    ExchangeError error;
  };
  const Case cases[] = {
      {1472, {1472}, 0, ExchangeError::count(0)},  // before any tile is looked up
      {0, {1}, 4149, ExchangeError::count(4149)},
      {1472, {1}, 1, ExchangeError::tile(1472)},
      {1472, {}, 1, ExchangeError::tile(1472)},  // the sender before the receiver set
      {0, {}, 1, ExchangeError::receiver_set()},
      {0, {0}, 1, ExchangeError::receiver_set()},
      {0, {1, 0}, 1, ExchangeError::receiver_set()},
      {0, {5, 5}, 1, ExchangeError::receiver_set()},
      {0, {1, 1}, 1, ExchangeError::receiver_set()},
      {0, {1472}, 1, ExchangeError::receiver_set()},
      {0, {1, 65535}, 1, ExchangeError::receiver_set()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sender " << c.sender << ", count " << c.count);
    EXPECT_EQ(error_of(topology.multicast(c.sender, c.receivers, c.count, 0)), c.error);
  }
}

// Maps that the d440 does not hold: physical rows beyond the card reach times to mux and
// receiver phases that the row fields cannot carry, and are refused instead of wrapped.
TEST(PlanningErrors, RefusesTilesTheRowFieldsCannotCarry) {
  // 2016 -> 0 has time to mux 130: the sender would have to start before its entry.
  const Topology far_rows({2016, 0});
  EXPECT_EQ(error_of(far_rows.point_to_point(0, 1, 1)), schedule("sender delay"));

  // Row 39 needs a pointer delay of 2 * 39 + 51 = 129 cycles, one more than a PIC delay holds;
  // row 38 (physical 2432..2495) still fits.
  const Topology deep_receiver({0, 2496, 2495});
  EXPECT_EQ(error_of(deep_receiver.point_to_point(0, 1, 1)), schedule("receiver phase"));
  EXPECT_TRUE(deep_receiver.point_to_point(0, 2, 1).has_value());
  const std::uint16_t deep[] = {1};
  EXPECT_EQ(error_of(deep_receiver.multicast(0, deep, 1, 0)), schedule("receiver phase"));

  // A source beyond the 13-bit mux field would select another tile.
  const Topology wide_source({8192, 1});
  const std::uint16_t one[] = {1};
  EXPECT_EQ(error_of(wide_source.multicast(0, one, 1, 0)), schedule("multicast source tile"));
}

TEST(PlanningErrors, FinalizeRefusesPatchIndexAndSourceOutOfRange) {
  const Topology topology = Topology::d440();
  const Plan plan = topology.point_to_point(274, 1286, 64).value();
  Row index_eight = plan.receiver;
  index_eight[0] = 8;
  EXPECT_EQ(error_of(finalize_point_receiver(index_eight, 9)),
            schedule("point receiver patch index"));
  EXPECT_EQ(error_of(finalize_point_receiver(plan.receiver, 8192)),
            schedule("point receiver patch index"));
}

// --- set_sender_control ------------------------------------------------------------------

TEST(PlanningSenderControl, RewritesEverySendingWordOnly) {
  const Topology topology = Topology::d440();
  const std::uint16_t one[] = {274};
  Row row = topology.multicast(0, one, 70, 0).value().sender;
  ASSERT_TRUE(set_sender_control(row, 7).has_value());
  EXPECT_EQ(HexRow{row},
            (HexRow{{0x41800003, 0x40a00016, 0x7fe00007, 0x70a00007, 0x43a00000, 0, 0, 0, 0}}));

  // A sending SENDPICP takes the control; one that sends nothing (bits 1..0 clear) keeps its
  // bits, and its second word is data even when it looks like a send.
  Row pairs = {ENTRY_SYNC_INSTRUCTION, 0xf0000001, 0x78000001, 0xf0000004, 0x78000001,
               RETURN_INSTRUCTION};
  ASSERT_TRUE(set_sender_control(pairs, 5).has_value());
  EXPECT_EQ(HexRow{pairs}, (HexRow{{ENTRY_SYNC_INSTRUCTION, 0xf0000005, 0x78000001, 0xf0000004,
                                    0x78000001, RETURN_INSTRUCTION, 0, 0, 0}}));
}

TEST(PlanningSenderControl, FailuresLeaveTheRowUnchanged) {
  const Topology topology = Topology::d440();
  const std::uint16_t one[] = {274};
  const Row sender = topology.multicast(0, one, 70, 0).value().sender;
  const Row silent_pair = {ENTRY_SYNC_INSTRUCTION, 0xf0000004, 0x19000000, RETURN_INSTRUCTION};
  const Row entry_and_return = {ENTRY_SYNC_INSTRUCTION, RETURN_INSTRUCTION};
  struct Case {
    Row row;
    std::uint8_t control;
    ExchangeError error;
  };
  const Case cases[] = {
      {sender, 0, ExchangeError::schedule("send control")},
      {sender, 8, ExchangeError::schedule("send control")},
      {entry_and_return, 3, ExchangeError::schedule("sender payload")},
      {silent_pair, 3, ExchangeError::schedule("sender payload")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "control " << int{c.control});
    Row row = c.row;
    EXPECT_EQ(error_of(set_sender_control(row, c.control)), c.error);
    EXPECT_EQ(HexRow{row}, HexRow{c.row});
  }
}

// --- offset_plan ---------------------------------------------------------------------------

TEST(PlanningOffset, InsertsFullChunksFirst) {
  const Topology topology = Topology::d440();
  const Row sender = topology.point_to_point(0, 1286, 3).value().sender;
  struct Case {
    std::uint32_t cycles;
    Row expected;
  };
  const Case cases[] = {
      {0, sender},
      {5, {0x41800003, 0x40a00004, 0x40a00086, 0x78400001, 0x43a00000, 0, 0, 0, 0}},
      {1, {0x41800003, 0x40a00000, 0x40a00086, 0x78400001, 0x43a00000, 0, 0, 0, 0}},
      {524288, {0x41800003, 0x40a7ffff, 0x40a00086, 0x78400001, 0x43a00000, 0, 0, 0, 0}},
      {524289, {0x41800003, 0x40a7ffff, 0x40a00000, 0x40a00086, 0x78400001, 0x43a00000, 0, 0, 0}},
      // Five delays fill all five free words after the return.
      {5 * 524288,
       {0x41800003, 0x40a7ffff, 0x40a7ffff, 0x40a7ffff, 0x40a7ffff, 0x40a7ffff, 0x40a00086,
        0x78400001, 0x43a00000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cycles " << c.cycles);
    Row row = sender;
    ASSERT_TRUE(offset_plan(row, c.cycles).has_value());
    EXPECT_EQ(HexRow{row}, HexRow{c.expected});
    EXPECT_EQ(plan_event_cycles(row).value(), plan_event_cycles(sender).value() + c.cycles);
  }
}

TEST(PlanningOffset, FailuresLeaveTheRowUnchanged) {
  const Topology topology = Topology::d440();
  const Plan point = topology.point_to_point(0, 1286, 3).value();
  const std::uint16_t receivers[] = {1, 2};
  Row shifted = topology.multicast(0, receivers, 4096, 0).value().sender;
  ASSERT_TRUE(offset_plan(shifted, 524358).has_value());
  const Row no_return = {ENTRY_SYNC_INSTRUCTION, 0x40a00086, 0x78400001};
  // The return in the last word leaves no free word at all.
  const Row full = {ENTRY_SYNC_INSTRUCTION, 0, 0, 0, 0, 0, 0, 0, RETURN_INSTRUCTION};
  struct Case {
    Row row;
    std::uint32_t cycles;
    ExchangeError error;
  };
  const Case cases[] = {
      {point.receiver, 1, ExchangeError::schedule("plan offset entry")},
      {no_return, 1, ExchangeError::schedule("plan offset return")},
      {shifted, 1048577, ExchangeError::plan_offset_range(1048577, 1048576)},
      {full, 1, ExchangeError::plan_offset_range(1, 0)},
      {point.sender, 0xffffffff, ExchangeError::plan_offset_range(0xffffffff, 5 * 524288)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cycles " << c.cycles);
    Row row = c.row;
    EXPECT_EQ(error_of(offset_plan(row, c.cycles)), c.error);
    EXPECT_EQ(HexRow{row}, HexRow{c.row});
  }
  // An unfinalized point-to-point receiver row takes a zero offset unchanged.
  Row receiver = point.receiver;
  EXPECT_TRUE(offset_plan(receiver, 0).has_value());
  EXPECT_EQ(HexRow{receiver}, HexRow{point.receiver});
}

// --- address patching ----------------------------------------------------------------------

TEST(PlanningPatch, SenderAddressesScaleWithTheSendWidth) {
  struct Case {
    std::uint32_t instruction;
    std::uint32_t byte_address;
    std::optional<std::uint32_t> patched;  // empty: Address(byte_address)
  };
  const std::uint32_t narrow = 0x78400003;  // 32-bit send, two words
  const std::uint32_t wide = 0x7fe00005;    // 64-bit send (control bit 2)
  const std::uint32_t sending_pair = 0xf0e00003;
  const Case cases[] = {
      {narrow, 0, narrow},
      {narrow, 0x52040, 0x78400003 | (0x52040u >> 2 << 3)},
      {narrow, 0xffffc, 0x78400003 | (0x3ffffu << 3)},
      {narrow, 0x100000, std::nullopt},  // word address beyond 18 bits
      {narrow, 0x52042, std::nullopt},   // not a multiple of 4
      {wide, 0x50000, 0x7fe50005},
      {wide, 0x1ffff8, 0x7fe00005 | (0x3ffffu << 3)},
      {wide, 0x1ffffc, std::nullopt},  // a 64-bit send needs a multiple of 8
      {wide, 0x200000, std::nullopt},
      {sending_pair, 0x52040, 0xf0e00003 | (0x52040u >> 2 << 3)},
      {0xf0e00000, 0x52040, std::nullopt},  // a pair that sends nothing has no address
      {0x70000002, 0, std::nullopt},        // send-off
      {0x70100000, 0, std::nullopt},        // SENDPIC
      {0x40a00086, 0, std::nullopt},        // plain delay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.instruction << " @ " << c.byte_address);
    std::uint32_t word = c.instruction;
    const auto result = patch_sender_instruction(word, c.byte_address);
    if (c.patched) {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(word, *c.patched);
    } else {
      EXPECT_EQ(error_of(result), ExchangeError::address(c.byte_address));
      EXPECT_EQ(word, c.instruction);
    }
  }
}

TEST(PlanningPatch, SenderAddressGoesIntoTheFirstSendWord) {
  const Topology topology = Topology::d440();
  const std::uint16_t one[] = {274};
  Row sender = topology.multicast(0, one, 65, 0).value().sender;
  ASSERT_TRUE(patch_sender_address(sender, 335936).has_value());
  EXPECT_EQ(sender[2] & field::SEND_BASE.mask(), 671872u);
  EXPECT_EQ(sender[3], 0x70000001u);  // the send-off keeps its zero offset

  const Row without_send = {ENTRY_SYNC_INSTRUCTION, 0x70000002, RETURN_INSTRUCTION};
  Row row = without_send;
  EXPECT_EQ(error_of(patch_sender_address(row, 0x1000)), ExchangeError::address(0x1000));
  EXPECT_EQ(HexRow{row}, HexRow{without_send});

  // A misaligned address fails on the send word and leaves the row as it was.
  const Row before = sender;
  EXPECT_EQ(error_of(patch_sender_address(sender, 6)), ExchangeError::address(6));
  EXPECT_EQ(HexRow{sender}, HexRow{before});
}

TEST(PlanningPatch, ReceiverAddressGoesIntoTheFirstPointerOnly) {
  const std::uint32_t format_pair = 0xf8000000;  // PIC selector 1: a format control
  const std::uint32_t pointer_pair = 0xf0000000;
  const std::uint32_t sendpic_pointer = 0x70180000 | 0x123;  // SENDPIC with a PIC pointer
  struct Case {
    Row row;
    std::uint32_t byte_address;
    Row expected;
  };
  const Case cases[] = {
      // Two pointer delays: only the first moves.
      {{ENTRY_SYNC_INSTRUCTION, 0x61814000, 0x61814000, RETURN_INSTRUCTION},
       0x60000,
       {ENTRY_SYNC_INSTRUCTION, 0x61818000, 0x61814000, RETURN_INSTRUCTION}},
      // A format pair and its data word are stepped over; the SENDPIC pointer is never touched;
      // the format PIC delay (selector 1) is no pointer.
      {{ENTRY_SYNC_INSTRUCTION, format_pair, 0x60000000, sendpic_pointer, 0x60040001, pointer_pair,
        0x19000000, RETURN_INSTRUCTION},
       0x8f000,
       {ENTRY_SYNC_INSTRUCTION, format_pair, 0x60000000, sendpic_pointer, 0x60040001, pointer_pair,
        0x19023c00, RETURN_INSTRUCTION}},
      // The largest receive address.
      {{ENTRY_SYNC_INSTRUCTION, 0x61800000, RETURN_INSTRUCTION},
       0xffffc,
       {ENTRY_SYNC_INSTRUCTION, 0x6183ffff, RETURN_INSTRUCTION}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "address " << c.byte_address);
    Row row = c.row;
    ASSERT_TRUE(patch_receiver_address(row, c.byte_address).has_value());
    EXPECT_EQ(HexRow{row}, HexRow{c.expected});
  }
}

TEST(PlanningPatch, ReceiverFailuresLeaveTheRowUnchanged) {
  const Row pointer = {ENTRY_SYNC_INSTRUCTION, 0x61814000, RETURN_INSTRUCTION};
  const Row no_pointer = {ENTRY_SYNC_INSTRUCTION, 0x60040001, 0x70180123, RETURN_INSTRUCTION};
  const Row truncated = {ENTRY_SYNC_INSTRUCTION,
                         0x61814000 | (1u << 18),
                         0,
                         0,
                         0,
                         0,
                         0,
                         RETURN_INSTRUCTION,
                         0xf0000000};
  struct Case {
    Row row;
    std::uint32_t byte_address;
    ExchangeError error;
  };
  const Case cases[] = {
      {pointer, 0x100000, ExchangeError::address(0x100000)},
      {pointer, 0x50002, ExchangeError::address(0x50002)},
      {no_pointer, 0x50000, ExchangeError::address(0x50000)},
      {truncated, 0x50000, ExchangeError::schedule("truncated SENDPICP payload")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "address " << c.byte_address);
    Row row = c.row;
    EXPECT_EQ(error_of(patch_receiver_address(row, c.byte_address)), c.error);
    EXPECT_EQ(HexRow{row}, HexRow{c.row});
  }
}

// --- normalization and event horizon -------------------------------------------------------

TEST(PlanningNormalize, ClearsExactlyTheAddressFields) {
  const std::vector<std::uint32_t> row = {
      ENTRY_SYNC_INSTRUCTION,
      0x782d0243,            // send: address cleared
      0x70100000 | 0x80123,  // SENDPIC with a PIC pointer control: value cleared
      0x70100000 | 0xc0123,  // SENDPIC with a PIC format control: kept
      0x70100000 | 0x00640,  // SENDPIC with an XPIC control: kept
      0x61814000,            // pointer PIC delay: value cleared
      0x61854000,            // format PIC delay: kept
      0x70000a02,            // send-off: its offset stays
      0xf8ed0253,
      0x19015000,  // format pair: sending address cleared, PIC value kept
      0xf0ed0250,
      0x19015000,  // pair that sends nothing: address kept, pointer cleared
      0xf0ed0253,  // a pointer pair cut off at the end: its address still clears
  };
  const std::vector<std::uint32_t> expected = {
      ENTRY_SYNC_INSTRUCTION,
      0x78200003,
      0x70180000,
      0x701c0123,
      0x70100640,
      0x61800000,
      0x61854000,
      0x70000a02,
      0xf8e00003,
      0x19015000,
      0xf0ed0250,
      0x19000000,
      0xf0e00003,
  };
  EXPECT_EQ(normalized_exchange_address_words(row), expected);
  EXPECT_TRUE(normalized_exchange_address_words({}).empty());
}

TEST(PlanningEventCycles, SumsAdvancesAndStepsOverPairData) {
  struct Case {
    std::vector<std::uint32_t> words;
    std::uint32_t cycles;
  };
  const Case cases[] = {
      {{}, 0},
      // Patch index and entry 0, XPIC 113, teardown 3, pointer 49, delay 8, return 0.
      {{1, 0x41800003, 0x641c0000, 0x64008640, 0x61800000, 0x40a00007, 0x43a00000}, 173},
      // A SENDPICP pair of 4 words whose data word reads like a long delay adds 4.
      {{0xf0600003, 0x40a7ffff}, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_event_cycles(c.words).value(), c.cycles);
  }

  // 8191 full delays and one of 524287 cycles reach 2^32 - 1 exactly; one cycle more overflows.
  std::vector<std::uint32_t> longest(8191, delay(524287));
  longest.push_back(delay(524286));
  EXPECT_EQ(plan_event_cycles(longest).value(), 0xffffffffu);
  longest.back() = delay(524287);
  EXPECT_EQ(error_of(plan_event_cycles(longest)), schedule("plan event horizon overflow"));
}

TEST(PlanningEventCycles, MulticastHorizonsMatchReference) {
  const Topology topology = Topology::d440();
  const std::uint16_t receivers[] = {736, 1286};
  struct Case {
    std::uint32_t count;
    std::uint32_t sender;
    std::uint32_t first;
    std::uint32_t second;
  };
  for (const Case c : {Case{1, 24, 78, 59}, Case{1024, 1047, 1101, 1082}}) {
    const MulticastPlan plan = topology.multicast(0, receivers, c.count, 0).value();
    EXPECT_EQ(plan_event_cycles(plan.sender).value(), c.sender);
    EXPECT_EQ(plan_event_cycles(plan.receivers[0]).value(), c.first);
    EXPECT_EQ(plan_event_cycles(plan.receivers[1]).value(), c.second);
  }
}

// --- log events ------------------------------------------------------------------------------

std::shared_ptr<logging::CapturingConsumer> debug_capture() {
  return std::make_shared<logging::CapturingConsumer>(logging::Filter("ondrix_exchange=debug"),
                                                      logging::CaptureScope::ThisThread);
}

logging::Field display_field(std::string_view name, std::string value) {
  return {name, logging::FieldForm::Display, std::move(value)};
}

// A receiver selects its source by the sender's physical number, and the neutral mux value
// (1600) reads as a teardown: a plan from a tile of that number gave receiver rows with two
// teardowns. The planners refuse such a sender; its neighbours plan ordinary receives. Physical
// numbers of a fuzzed map need not be d440 tiles.
TEST(PlanningSourceTile, ASenderNumberedAsTheNeutralMuxIsRefused) {
  for (const std::uint16_t sender :
       {std::uint16_t{1599}, std::uint16_t{1600}, std::uint16_t{1601}}) {
    SCOPED_TRACE(testing::Message() << "sender physical " << sender);
    const Topology topology(std::vector<std::uint16_t>{sender, 1});
    const std::vector<std::uint16_t> receiver = {1};
    const auto multicast = topology.multicast(0, receiver, 10, 0);
    const auto point = topology.point_to_point(0, 1, 10);
    if (sender == TILE_MUX_EXCHANGE) {
      EXPECT_EQ(error_of(multicast), schedule("multicast source tile"));
      EXPECT_EQ(error_of(point), schedule("point source tile"));
      continue;
    }
    ASSERT_TRUE(multicast.has_value()) << multicast.error();
    ASSERT_TRUE(point.has_value()) << point.error();
    const auto executable = finalize_point_receiver(point->receiver, sender);
    ASSERT_TRUE(executable.has_value()) << executable.error();
    for (const Row& row : {multicast->receivers.front(), *executable}) {
      const auto timing = receive_row_timing(row, 0);
      ASSERT_TRUE(timing.has_value())
          << timing.error() << ' ' << testing::PrintToString(HexRow{row});
      EXPECT_EQ(timing->mode, ReceiveMode::Ordinary);
      EXPECT_TRUE(timing->source_cycles && timing->neutral_cycles);
    }
  }
}

// An early receiver of a paired multicast selects the lane of the sender's pair that its own lane
// bit names: from sender 1602, receiver 34 (lane bit set) selects 1600, the neutral mux, which
// its row would read as a second teardown. With receivers 64 and 66 both rows read as paired
// receives.
TEST(PlanningSourceTile, APairedReceiverSelectingTheNeutralMuxLaneIsRefused) {
  const std::vector<std::uint16_t> pair = {2, 3};
  const Topology selects_1600(std::vector<std::uint16_t>{1602, 1600, 32, 34});
  EXPECT_EQ(error_of(selects_1600.paired_multicast(0, pair, 64)),
            schedule("multicast source tile"));
  const Topology selects_no_lane(std::vector<std::uint16_t>{1602, 1600, 64, 66});
  const auto plan = selects_no_lane.paired_multicast(0, pair, 64);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  for (const Row& row : plan->receivers) {
    const auto timing = receive_row_timing(row, 0);
    ASSERT_TRUE(timing.has_value()) << timing.error();
    EXPECT_EQ(timing->mode, ReceiveMode::Paired64);
  }
}

TEST(PlanningLog, PointToPointReportsItsArgumentsOnSuccessOnly) {
  const Topology topology = Topology::d440();
  const auto capture = debug_capture();
  const auto registration = logging::install(capture);

  ASSERT_TRUE(topology.point_to_point(0, 1286, 3).has_value());
  EXPECT_FALSE(topology.point_to_point(0, 1286, 0).has_value());
  EXPECT_FALSE(topology.point_to_point(0, 1472, 3).has_value());

  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Debug);
  EXPECT_EQ(events[0].target, "ondrix_exchange");
  EXPECT_EQ(events[0].message, "assembled point-to-point exchange");
  const std::vector<logging::Field> expected = {display_field("sender_logical", "0"),
                                                display_field("receiver_logical", "1286"),
                                                display_field("count", "3")};
  EXPECT_EQ(events[0].fields, expected);
}

TEST(PlanningLog, MulticastReportsTheReceiverListOnSuccessOnly) {
  const Topology topology = Topology::d440();
  const auto capture = debug_capture();
  const auto registration = logging::install(capture);

  const std::uint16_t receivers[] = {100, 900};
  ASSERT_TRUE(topology.multicast(736, receivers, 52, 17).has_value());
  const std::uint16_t repeated[] = {100, 100};
  EXPECT_FALSE(topology.multicast(736, repeated, 52, 0).has_value());
  EXPECT_FALSE(topology.multicast(736, receivers, 52, 4013).has_value());

  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Debug);
  EXPECT_EQ(events[0].target, "ondrix_exchange");
  EXPECT_EQ(events[0].message, "assembled multicast exchange");
  const std::vector<logging::Field> expected = {
      display_field("sender_logical", "736"),
      {"receiver_logical", logging::FieldForm::Debug, "[100, 900]"},
      display_field("count", "52"),
      display_field("schedule_offset", "17"),
  };
  EXPECT_EQ(events[0].fields, expected);
}

TEST(PlanningLog, NothingIsCapturedWithoutADebugConsumer) {
  const Topology topology = Topology::d440();
  const auto info_only = std::make_shared<logging::CapturingConsumer>(
      logging::Filter("ondrix_exchange=info"), logging::CaptureScope::ThisThread);
  const auto registration = logging::install(info_only);
  const std::uint16_t receivers[] = {274};
  ASSERT_TRUE(topology.multicast(0, receivers, 3, 0).has_value());
  ASSERT_TRUE(topology.point_to_point(0, 274, 3).has_value());
  EXPECT_TRUE(info_only->events().empty());
}

}  // namespace
}  // namespace ondrix_exchange
