// Unit tests of the target model: exchange words, scalar encoders and the tile topology.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/scalar.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"
#include "ondrix/target/topology.hpp"

namespace ondrix_exchange {
namespace {

namespace target = ondrix_target::topology;

using Encoded = std::expected<std::uint32_t, ExchangeError>;

// --- topology -----------------------------------------------------------------------------

struct RouteCase {
  std::uint32_t source;
  std::uint32_t destination;
  std::int32_t displacement;
  // Goes with the sign of the displacement: 13 (tile 0 to 53) gives 1, and -41 (tile 32 to 260)
  // gives 2.
  std::uint32_t direction;
  std::int32_t time_to_mux;
  // Covers the destination and the tile whose number differs from it in bit 1, so it can exceed
  // time_to_mux: source 1024 to destination 0 gives 3 and 4, while 32 to 260 gives 49 for both.
  std::int32_t paired_time_to_mux;
};

// Tiles are physical numbers. A time cannot be had by mirroring the opposite route: 0 to 9 has
// displacement 17 and time -23, while 9 to 0 has displacement -17 but time -3. That is why both
// ways are listed.
constexpr RouteCase ROUTE_CASES[] = {
    // source  dest  displacement  direction  time to mux  paired
    {0, 53, 13, 1, -23, -22},      {32, 260, -41, 2, 49, 49}, {53, 63, -10, 2, -14, -13},
    {1024, 0, 1, 1, 3, 4},         {0, 9, 17, 1, -23, -23},   {9, 0, -17, 2, -3, -3},
    {0, 2, 2, 1, -28, -28},        {1471, 0, 1, 1, 31, 32},   {0, 1471, 2, 1, -72, -72},
    {1409, 1410, -4, 2, -26, -25},
};

TEST(TargetTopology, RouteTimingMatchesReferenceTable) {
  for (const RouteCase& c : ROUTE_CASES) {
    // The expectations below print only the compared values, so the trace adds the tile pair that
    // identifies the failing row.
    SCOPED_TRACE(testing::Message() << "source " << c.source << " destination " << c.destination);
    EXPECT_EQ(target::route_displacement(c.source, c.destination), c.displacement);
    EXPECT_EQ(target::direction(c.source, c.destination), c.direction);
    EXPECT_EQ(target::time_to_mux(c.source, c.destination), c.time_to_mux);
    EXPECT_EQ(target::paired_time_to_mux(c.source, c.destination), c.paired_time_to_mux);
    // The exchange forms forward unchanged.
    EXPECT_EQ(direction(c.source, c.destination), c.direction);
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.time_to_mux);
    EXPECT_EQ(paired_time_to_mux(c.source, c.destination), c.paired_time_to_mux);
  }
}

TEST(TargetTopology, RouteFunctionsIgnoreBitsAboveThePhysicalFields) {
  // Only bits 10..0 name a tile; anything above must not change the result.
  constexpr std::uint32_t HIGH_BITS = 0xfffff800;
  for (const RouteCase& c : ROUTE_CASES) {
    SCOPED_TRACE(testing::Message() << "source " << c.source << " destination " << c.destination);
    // The mask leaves bits 10..0 clear, so the OR keeps the tile number and sets the 21 bits above
    // it: 53 becomes 0xfffff835. Eleven bits are enough because the highest tile, 1471, is below
    // 2048.
    EXPECT_EQ(target::route_displacement(c.source | HIGH_BITS, c.destination | HIGH_BITS),
              c.displacement);
    EXPECT_EQ(target::time_to_mux(c.source | HIGH_BITS, c.destination | HIGH_BITS), c.time_to_mux);
  }
}

// Walks all 1472 x 1472 = 2,166,784 pairs and keeps the extremes. Comparing the extremes for
// equality catches a value outside the range as well as a bound that is no longer reached.
TEST(TargetTopology, RouteTimingStaysInRangeOverEveryD440Pair) {
  // Starting from zero works only because each expected range lies on both sides of zero. If the
  // times ever became all positive, this minimum would stay 0 instead of showing the smallest one.
  std::int32_t lowest_time = 0;
  std::int32_t highest_time = 0;
  std::int32_t lowest_displacement = 0;
  std::int32_t highest_displacement = 0;
  for (std::uint32_t source = 0; source < target::D440_TILE_COUNT; ++source) {
    for (std::uint32_t destination = 0; destination < target::D440_TILE_COUNT; ++destination) {
      const std::int32_t displacement = target::route_displacement(source, destination);
      const std::int32_t time = target::time_to_mux(source, destination);
      // The loops include source == destination, so a route from a tile to itself must also have a
      // non-zero displacement; otherwise the sign could not settle the direction. ASSERT ends the
      // test at the first bad pair, where EXPECT could print millions of failures.
      ASSERT_NE(displacement, 0) << source << " -> " << destination;
      ASSERT_EQ(target::direction(source, destination), displacement > 0 ? 1u : 2u)
          << source << " -> " << destination;
      lowest_time = std::min(lowest_time, time);
      highest_time = std::max(highest_time, time);
      lowest_displacement = std::min(lowest_displacement, displacement);
      highest_displacement = std::max(highest_displacement, displacement);
    }
  }
  // The card reaches both bounds of each range.
  EXPECT_EQ(lowest_time, -78);
  EXPECT_EQ(highest_time, 112);
  // The displacement range is symmetric around zero while the time range, -78 to 112, is not, so
  // each range needs its own two checks.
  EXPECT_EQ(lowest_displacement, -47);
  EXPECT_EQ(highest_displacement, 47);
}

TEST(TargetTopology, PairedTimeToMuxIsTheLaterLane) {
  // The stride keeps 40 sources, 0 to 1443, which makes 58,880 pairs instead of over two million.
  // Each of those sources is still checked against all destinations.
  for (std::uint32_t source = 0; source < target::D440_TILE_COUNT; source += 37) {
    for (std::uint32_t destination = 0; destination < target::D440_TILE_COUNT; ++destination) {
      const std::int32_t paired = target::paired_time_to_mux(source, destination);
      // Flipping bit 1 must not change the paired time, since both tiles belong to one pair. The
      // flipped number stays on the card because 1472 is a multiple of 4: destination 1471 becomes
      // 1469.
      ASSERT_EQ(paired, target::paired_time_to_mux(source, destination ^ 2u));
      // The paired time may not be earlier than either tile's own time, so a word timed by it is
      // not early for one of the two.
      ASSERT_GE(paired, target::time_to_mux(source, destination));
      ASSERT_GE(paired, target::time_to_mux(source, destination ^ 2u));
    }
  }
}

TEST(TargetTopology, D440LogicalToPhysicalMatchesReferenceValues) {
  struct Case {
    std::uint16_t logical;
    std::uint16_t physical;
  };
  // The values fit row x 64 + column x 4 + lane, with 46 logical tiles in each run of 23 rows.
  // Rows climb on lanes 0 and 2, then descend on lanes 1 and 3: 45 is row 22, lane 2, so 22 x 64 +
  // 2 = 1410, and 46 starts the way down at 22 x 64 + 1 = 1409. For 900, run 19 begins at 874 and
  // the remainder 26 is the 13th step down from row 22, so 9 x 64 + 9 x 4 + 1 = 613.
  constexpr Case CASES[] = {
      {0, 0},     {1, 2},   {2, 64},   {45, 1410}, {46, 1409}, {47, 1411}, {91, 3},    {92, 4},
      {100, 260}, {274, 9}, {275, 11}, {736, 32},  {900, 613}, {1286, 53}, {1471, 63}, {32, 1024},
  };
  for (const Case& c : CASES) {
    EXPECT_EQ(target::d440_logical_to_physical(c.logical), c.physical) << "logical " << c.logical;
    // The exchange function must give the same answer as the target function on each row, so a
    // change to one of them alone fails here.
    EXPECT_EQ(d440_logical_to_physical(c.logical), c.physical) << "logical " << c.logical;
  }
}

TEST(TargetTopology, D440LogicalToPhysicalIsTotalOnSixteenBits) {
  // Past the card the formula runs on: the column leaves its four-bit field and carries into
  // the row bits (1472 lands on physical 64), but the 16-bit result never truncates.
  EXPECT_EQ(target::d440_logical_to_physical(1472), 64);
  // 65535 = 1424 x 46 + 31. Run 1424 climbs in column 712, and remainder 31 is row 15, lane 2: 15
  // x 64 + 712 x 4 + 2 = 3810. The column must be added and not ORed, because 2848 and 960 share
  // bits.
  EXPECT_EQ(target::d440_logical_to_physical(65535), 3810);
}

// Proves a permutation by counting: 1472 lookups that are all below 1472 and all different must
// hit each physical tile exactly once, so no separate check for gaps is needed.
TEST(TargetTopology, D440TopologyIsThePermutationOfTheCard) {
  const target::Topology topology = target::Topology::d440();
  ASSERT_EQ(topology.tile_count(), 1472u);
  std::vector<bool> seen(1472, false);
  for (std::uint16_t logical = 0; logical < 1472; ++logical) {
    const auto physical = topology.physical(logical);
    // The order of these checks matters: the value must exist before it is dereferenced, and be
    // below 1472 before it indexes the vector of that size.
    ASSERT_TRUE(physical.has_value()) << logical;
    ASSERT_LT(*physical, 1472) << logical;
    ASSERT_FALSE(seen[*physical]) << "physical " << *physical << " repeated";
    seen[*physical] = true;
  }
}

TEST(TargetTopology, CreateKeepsAValidMapUnchanged) {
  // A valid map needs distinct entries, not small or sorted ones: 1400 is accepted although the
  // map has four tiles.
  const std::vector<std::uint16_t> map = {7, 3, 1400, 0};
  const auto topology = target::Topology::create(map);
  ASSERT_TRUE(topology.has_value());
  EXPECT_EQ(topology->tile_count(), 4u);
  // The iterators come from two separate calls, so both calls must expose the same storage. The
  // copy into a vector allows an element-by-element comparison with the input.
  EXPECT_EQ(std::vector<std::uint16_t>(topology->logical_to_physical().begin(),
                                       topology->logical_to_physical().end()),
            map);
  EXPECT_EQ(topology->physical(2), std::uint16_t{1400});
}

TEST(TargetTopology, CreateRefusesARepeatedPhysicalTile) {
  // The repeats lie apart here (5 at indexes 0 and 2) and next to each other at the very end
  // below, so comparing neighbours alone, or stopping one entry early, would fail the test.
  const std::vector<std::uint16_t> repeated_first = {5, 6, 5};
  const std::vector<std::uint16_t> repeated_last = {0, 1, 2, 3, 3};
  EXPECT_EQ(target::Topology::create(repeated_first).error(),
            target::TopologyError::invalid_mapping());
  EXPECT_EQ(target::Topology::create(repeated_last).error(),
            target::TopologyError::invalid_mapping());
}

TEST(TargetTopology, CreateAcceptsAtMostSixteenBitsOfLogicalTiles) {
  // The identity map over all 16-bit values is the largest map without a repeat. The loop index is
  // a size_t because a 16-bit counter would wrap to 0 before reaching 65536.
  std::vector<std::uint16_t> full(65536);
  for (std::size_t i = 0; i < full.size(); ++i)
    full[i] = static_cast<std::uint16_t>(i);
  const auto largest = target::Topology::create(full);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->tile_count(), 65536u);
  EXPECT_EQ(largest->physical(65535), std::uint16_t{65535});

  // With all 65536 values in use, a 65537th entry must repeat one, so this map breaks the size
  // limit and the uniqueness rule together; both lead to the same error.
  full.push_back(0);
  EXPECT_EQ(target::Topology::create(full).error(), target::TopologyError::invalid_mapping());
}

TEST(TargetTopology, PhysicalRefusesALogicalTileNotBelowTheCount) {
  const target::Topology topology = target::Topology::d440();
  EXPECT_EQ(topology.physical(1471), std::uint16_t{63});
  // 1472 is the first index past the map, and the error carries the requested logical tile, not
  // the count. The d440 formula would still give 64 for it, so the refusal has to come from the
  // bounds check.
  EXPECT_EQ(topology.physical(1472).error(), target::TopologyError::tile(1472));
  EXPECT_EQ(topology.physical(65535).error(), target::TopologyError::tile(65535));
}

TEST(TargetTopology, TopologyErrorsPrintReadably) {
  EXPECT_EQ(target::to_string(target::TopologyError::invalid_mapping()),
            "invalid logical-to-physical mapping");
  EXPECT_EQ(target::to_string(target::TopologyError::tile(1472)), "tile 1472 is not mapped");
  // Equality includes the tile number, which the error comparisons in the other tests rely on.
  EXPECT_NE(target::TopologyError::tile(1), target::TopologyError::tile(2));
}

TEST(ExchangeTopology, D440LookupsAndTheirErrors) {
  const Topology topology = Topology::d440();
  EXPECT_EQ(topology.tile_count(), 1472u);
  EXPECT_EQ(topology.physical(46), std::uint16_t{1409});
  EXPECT_EQ(topology.physical(1472).error(), ExchangeError::tile(1472));
  // Logical 274 and 275 sit on physical 9 and 11, which differ only in bit 1, so each is the
  // other's partner.
  EXPECT_EQ(topology.paired_logical(274), std::uint16_t{275});
  EXPECT_EQ(topology.paired_logical(275), std::uint16_t{274});
  EXPECT_EQ(topology.paired_logical(1472).error(), ExchangeError::tile(1472));

  const target::Topology reference = target::Topology::d440();
  for (std::uint16_t logical = 0; logical < 1472; ++logical) {
    ASSERT_EQ(topology.physical(logical), *reference.physical(logical)) << logical;
    // On this card the partners are neighbours in logical order, which makes the search equal to
    // flipping bit 0. The cast is needed because logical ^ 1u has type unsigned int.
    ASSERT_EQ(topology.paired_logical(logical), std::uint16_t(logical ^ 1u)) << logical;
  }
}

TEST(ExchangeTopology, PairedLogicalSearchesTheMap) {
  // Partner of physical 0 is physical 2; when it is missing the requested tile is reported.
  const Topology without_partner({0, 64, 66});
  EXPECT_EQ(without_partner.paired_logical(0).error(), ExchangeError::tile(0));
  // Logical 2 is physical 66, and 66 ^ 2 = 64 stands at index 1. The same map therefore answers
  // for one tile and fails for another.
  EXPECT_EQ(without_partner.paired_logical(2), std::uint16_t{1});
  // An unchecked map may name the partner twice: the first index wins.
  const Topology partner_twice({0, 9, 2, 2});
  EXPECT_EQ(partner_twice.paired_logical(0), std::uint16_t{2});
  // Index 4 is past the four entries, so it is refused before there is a physical tile whose
  // partner could be searched.
  EXPECT_EQ(partner_twice.paired_logical(4).error(), ExchangeError::tile(4));
}

// --- exchange words -----------------------------------------------------------------------

struct WordCase {
  // Holds the call as text for the failure message, since the encoder has already run by the time
  // the table is built.
  std::string_view call;
  std::uint32_t actual;
  std::uint32_t expected;
};

TEST(ExchangeWords, RawEncodersMatchReferenceWords) {
  // The fields can be read off the words. An XPIC delay keeps its count from bit 14 up, the paired
  // flag in bit 13 and the value below: 2 << 14 = 0x8000 plus 1600 = 0x640 gives 0x64008640. A PIC
  // delay keeps its count from bit 19, so 58 << 19 = 0x1d00000.
  const WordCase cases[] = {
      {"delay(134)", delay(134), 0x40a00086},
      {"delay(7)", delay(7), 0x40a00007},
      {"delay(0x7ffff)", delay(0x7ffff), 0x40a7ffff},
      {"encode_exchange_delay(134)", encode_exchange_delay(134), 0x40a00086},
      {"delay_xpic(112, 0, 0)", delay_xpic(112, 0, 0), 0x641c0000},
      {"delay_xpic(2, 0, 1600)", delay_xpic(2, 0, 1600), 0x64008640},
      {"delay_xpic(0, 0, 1600)", delay_xpic(0, 0, 1600), 0x64000640},
      {"delay_xpic(4095, 0, 1600)", delay_xpic(4095, 0, 1600), 0x67ffc640},
      {"delay_xpic(0, 1, 1600)", delay_xpic(0, 1, 1600), 0x64002640},
      {"encode_exchange_delay_xpic(2, 0, 1600)", encode_exchange_delay_xpic(2, 0, 1600),
       0x64008640},
      {"delay_pic(48, 0, 0)", delay_pic(48, 0, 0), 0x61800000},
      {"delay_pic(58, 0, 0x14000)", delay_pic(58, 0, 0x14000), 0x61d14000},
      {"delay_pic(127, 1, 0x3ffff)", delay_pic(127, 1, 0x3ffff), 0x63ffffff},
      {"encode_exchange_delay_pic(48, 0, 0)", encode_exchange_delay_pic(48, 0, 0), 0x61800000},
      {"send_off(0, 2, 0)", send_off(0, 2, 0), 0x70000002},
      {"send_off(4083, 1, 0)", send_off(4083, 1, 0), 0x766fc001},
      {"send_off(4095, 7, 0x7ff)", send_off(4095, 7, 0x7ff), 0x77efffff},
  };
  for (const WordCase& c : cases)
    EXPECT_EQ(c.actual, c.expected) << c.call;
}

TEST(ExchangeWords, RawEncodersMaskEveryOperandToItsField) {
  // An all-ones operand fills exactly its own field; the opcode and every other field stay as
  // they were, so no operand spills into its neighbour.
  constexpr std::uint32_t ALL = 0xffffffff;
  // send_off splits its count: the low six bits go to bits 26..21 and the high six to bits 19..14,
  // leaving bit 20 clear. That is why all ones give 0x77efc000. 4096 has only bit 12 set, so
  // masking leaves a count of 0.
  const WordCase cases[] = {
      {"delay(all)", delay(ALL), 0x40a7ffff},
      {"delay_pic(all, 0, 0)", delay_pic(ALL, 0, 0), 0x63f80000},
      {"delay_pic(0, all, 0)", delay_pic(0, ALL, 0), 0x60040000},
      {"delay_pic(0, 0, all)", delay_pic(0, 0, ALL), 0x6003ffff},
      {"delay_xpic(all, 0, 0)", delay_xpic(ALL, 0, 0), 0x67ffc000},
      {"delay_xpic(0, all, 0)", delay_xpic(0, ALL, 0), 0x64002000},
      {"delay_xpic(0, 0, all)", delay_xpic(0, 0, ALL), 0x64001fff},
      {"send_off(all, 0, 0)", send_off(ALL, 0, 0), 0x77efc000},
      {"send_off(0, all, 0)", send_off(0, ALL, 0), 0x70000007},
      {"send_off(0, 0, all)", send_off(0, 0, ALL), 0x70003ff8},
      {"send_off(4096, 0, 0)", send_off(4096, 0, 0), 0x70000000},
      {"setzi_m(all, 0)", setzi_m(ALL, 0), 0x19f00000},
      {"setzi_m(0, all)", setzi_m(0, ALL), 0x190fffff},
      {"br_m(all)", br_m(ALL), 0x43f00000},
      {"put_special_from_m8(all)", put_special_from_m8(ALL), 0x438080ff},
  };
  for (const WordCase& c : cases)
    EXPECT_EQ(c.actual, c.expected) << c.call;
}

TEST(ExchangeWords, EncodeSendPlacesFieldsAndRejectsOperandsPastTheirRange) {
  // One error serves all three operands, so the message does not tell which of them was out of
  // range.
  const Encoded send_error = std::unexpected(ExchangeError::schedule("send instruction operand"));
  struct Case {
    std::uint32_t count_minus_one, direction, base_word;
    Encoded expected;
  };
  // Unlike the raw encoders, encode_send refuses instead of masking. The limits are 63, 7 and
  // 0x3ffff, each tested at the limit and one past it. 0xffffffff is what a word count of 0
  // becomes after subtracting one. Traced: 1 << 21, 82041 << 3 = 0xa03c8 and direction 3 add up to
  // 0x782a03cb.
  const Case cases[] = {
      {1, 3, 82041, 0x782a03cb},    {1, 3, 82043, 0x782a03db},      {63, 2, 0, 0x7fe00002},
      {63, 7, 0x3ffff, 0x7fffffff}, {64, 3, 0, send_error},         {1, 8, 0, send_error},
      {1, 3, 0x40000, send_error},  {0xffffffff, 0, 0, send_error},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_send(c.count_minus_one, c.direction, c.base_word), c.expected)
        << c.count_minus_one << ", " << c.direction << ", " << c.base_word;
  }
}

TEST(ExchangeWords, InstructionAdvanceOfEveryClass) {
  // The count field holds the advance minus one. In the send-off 0x766fc001, bits 26..21 hold 51
  // and bits 19..14 hold 63, so it advances 63 x 64 + 51 + 1 = 4084 cycles. Bit 20 turns such a
  // word into a SENDPIC, whose advance comes from the upper six bits alone and stops at 64. Words
  // that are neither delays nor sends give 0.
  const WordCase cases[] = {
      {"plain delay", instruction_advance(0x40a00086), 135},
      {"plain delay, largest", instruction_advance(0x40a7ffff), 524288},
      {"PIC delay", instruction_advance(0x61800000), 49},
      {"PIC delay, largest", instruction_advance(0x63ffffff), 128},
      {"XPIC delay", instruction_advance(0x641c0000), 113},
      {"XPIC delay, largest", instruction_advance(0x67ffc640), 4096},
      {"send", instruction_advance(0x78400001), 3},
      {"send, largest", instruction_advance(0x7fffffff), 64},
      {"SENDPICP first word", instruction_advance(0xf0000001), 1},
      {"SENDPICP first word, largest", instruction_advance(0xffffffff), 64},
      {"SENDPIC", instruction_advance(0x70100000), 1},
      {"SENDPIC, largest", instruction_advance(0x77ffffff), 64},
      {"send-off", instruction_advance(0x70000002), 1},
      {"send-off 4084", instruction_advance(0x766fc001), 4084},
      {"send-off, largest", instruction_advance(0x77efffff), 4096},
      {"entry sync", instruction_advance(ENTRY_SYNC_INSTRUCTION), 0},
      {"sync all", instruction_advance(SYNC_ALL_INSTRUCTION), 0},
      {"sync host", instruction_advance(SYNC_HOST_INSTRUCTION), 0},
      {"return", instruction_advance(RETURN_INSTRUCTION), 0},
      {"setzi", instruction_advance(0x19ffffff), 0},
      {"zero word", instruction_advance(0), 0},
  };
  for (const WordCase& c : cases)
    EXPECT_EQ(c.actual, c.expected) << c.call;
}

TEST(ExchangeWords, EncodedDelaysAndSendsAdvanceByTheirOperands) {
  // Round trip: the advance read back equals the operand the encoder was given, plus one.
  for (std::uint32_t n : {0u, 1u, 63u, 127u}) {
    // The other operands are set to all ones so that an advance read from too wide a field would
    // come out wrong.
    EXPECT_EQ(instruction_advance(delay_pic(n, 1, 0x3ffff)), n + 1) << n;
  }
  for (std::uint32_t n : {0u, 1u, 2047u, 4095u}) {
    EXPECT_EQ(instruction_advance(delay_xpic(n, 1, 0x1fff)), n + 1) << n;
    EXPECT_EQ(instruction_advance(send_off(n, 7, 0x7ff)), n + 1) << n;
  }
  for (std::uint32_t n : {0u, 1u, 0x40000u, 0x7ffffu}) {
    EXPECT_EQ(instruction_advance(delay(n)), n + 1) << n;
  }
}

TEST(ExchangeWords, ClassPredicates) {
  struct Case {
    std::uint32_t word;
    bool send_off, send_control, send_control_pair, payload_send, neutral_teardown;
  };
  // A payload send is a send or a send-off, but not a SENDPIC or a SENDPICP pair. A neutral
  // teardown is an XPIC delay whose 13-bit value is 1600, whatever its count and paired flag; the
  // same low bits in a PIC or plain delay do not count.
  constexpr Case CASES[] = {
      // word         off    SENDPIC pair   payload teardown
      {0x78400001, false, false, false, true, false},   // send
      {0x70000002, true, false, false, true, false},    // send-off
      {0x70100000, false, true, false, false, false},   // SENDPIC
      {0xf0000001, false, false, true, false, false},   // SENDPICP first word
      {0x64000640, false, false, false, false, true},   // XPIC neutral
      {0x64002640, false, false, false, false, true},   // XPIC neutral, paired selector
      {0x67ffc640, false, false, false, false, true},   // XPIC neutral, longest advance
      {0x641c0000, false, false, false, false, false},  // XPIC selecting tile 0
      {0x60000640, false, false, false, false, false},  // PIC with value 1600
      {0x40a00640, false, false, false, false, false},  // plain delay
      {RETURN_INSTRUCTION, false, false, false, false, false},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << c.word);
    EXPECT_EQ(is_send_off(c.word), c.send_off);
    EXPECT_EQ(is_send_control(c.word), c.send_control);
    EXPECT_EQ(is_send_control_pair(c.word), c.send_control_pair);
    EXPECT_EQ(is_payload_send(c.word), c.payload_send);
    EXPECT_EQ(is_neutral_mux_teardown(c.word), c.neutral_teardown);
  }
}

TEST(ExchangeWords, MaximumTimedInstructionAdvance) {
  // The limit belongs to the instruction class, not to the word's current count: seven count bits
  // allow 128 cycles and twelve allow 4096. A plain delay reports no limit here although
  // set_instruction_advance can resize it.
  EXPECT_EQ(maximum_timed_instruction_advance(0x61800000), 128u);
  EXPECT_EQ(maximum_timed_instruction_advance(0x641c0000), 4096u);
  EXPECT_EQ(maximum_timed_instruction_advance(0x40a00086), std::nullopt);
  EXPECT_EQ(maximum_timed_instruction_advance(0x78400001), std::nullopt);
  EXPECT_EQ(maximum_timed_instruction_advance(ENTRY_SYNC_INSTRUCTION), std::nullopt);
}

TEST(ExchangeWords, SetInstructionAdvanceRewritesOnlyTheAdvanceOrLeavesTheWord) {
  using Result = std::expected<std::uint32_t, ExchangeError>;
  // The explicit return type is needed because std::unexpected alone would not turn into a Result
  // that carries the value type.
  const auto rule = [](std::string_view text) -> Result {
    return std::unexpected(ExchangeError::schedule(text));
  };
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
    Result expected;
  };
  // The field receives the advance minus one, so advance 5 must equal delay_xpic with count 4,
  // with selector and value kept. The last rows fix the order of the rules: advance 0 is reported
  // first, even for an entry sync or a send that would be refused anyway.
  const Case cases[] = {
      {0x641c0000, 4096, 0x67ffc000},
      {0x641c0000, 1, 0x64000000},
      {delay_xpic(112, 1, 1600), 5, delay_xpic(4, 1, 1600)},
      {0x641c0000, 4097, rule("XPIC delay advance overflow")},
      {0x61800000, 128, 0x63f80000},
      {delay_pic(48, 1, 0x14000), 1, delay_pic(0, 1, 0x14000)},
      {0x61800000, 129, rule("PIC delay advance overflow")},
      {delay(134), 524288, 0x40a7ffff},
      {delay(134), 1, 0x40a00000},
      {delay(134), 524289, rule("delay advance overflow")},
      {0x78400001, 3, rule("scheduled offset truncates a send")},
      {0x70000002, 1, rule("scheduled offset truncates a send")},
      {0x70100000, 1, rule("scheduled offset truncates a send")},
      {0xf0000001, 1, rule("first scheduled event is not a delay")},
      {ENTRY_SYNC_INSTRUCTION, 1, rule("first scheduled event is not a delay")},
      {RETURN_INSTRUCTION, 7, rule("first scheduled event is not a delay")},
      {delay(134), 0, rule("zero event advance")},
      {ENTRY_SYNC_INSTRUCTION, 0, rule("zero event advance")},
      {0x78400001, 0, rule("zero event advance")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << "word 0x" << c.word << std::dec << " advance " << c.advance);
    // The call edits the word in place, so each case works on a copy and the original stays
    // available for the comparison after a failure.
    std::uint32_t word = c.word;
    const auto result = set_instruction_advance(word, c.advance);
    if (c.expected.has_value()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(word, *c.expected);
      // Reads the new word back through the decoder of advances, so the setter and the reader must
      // agree on field and offset.
      EXPECT_EQ(instruction_advance(word), c.advance);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.expected.error());
      EXPECT_EQ(word, c.word) << "a failed call must leave the word unchanged";
    }
  }
}

TEST(ExchangeWords, ResizeSendReplacesOnlyTheCount) {
  const Encoded size_error = std::unexpected(ExchangeError::schedule("initial send size"));
  struct Case {
    std::uint32_t word;
    std::uint32_t words;
    Encoded expected;
  };
  // Sizes 1 to 64 are valid and are stored minus one: resizing 0x782a03cb to 10 words puts 9 << 21
  // = 0x1200000 in the count and keeps the low bits 0xa03cb, which gives 0x792a03cb. Only a plain
  // send can be resized.
  const Case cases[] = {
      {0x78400001, 64, 0x7fe00001}, {0x78400001, 1, 0x78000001}, {0x7fffffff, 1, 0x781fffff},
      {0x782a03cb, 10, 0x792a03cb}, {0x78400001, 0, size_error}, {0x78400001, 65, size_error},
      {0x70000002, 2, size_error},  // send-off
      {0x70100000, 2, size_error},  // SENDPIC
      {0xf0000001, 2, size_error},  // SENDPICP first word
      {delay(3), 2, size_error},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resize_send(c.word, c.words), c.expected)
        << std::hex << "word 0x" << c.word << std::dec << " words " << c.words;
  }
}

// --- scalar encoders ----------------------------------------------------------------------

TEST(ScalarEncoders, MatchReferenceWords) {
  struct Case {
    std::string_view call;
    Encoded actual;
    std::uint32_t expected;
  };
  // The call and brz targets are byte addresses stored as word numbers: 0x4c100 / 4 = 0x13040. For
  // ld32, st32, and, and shl, the second operand lands in bits 23..20 and the first in bits
  // 19..16, so ld32(8, 11, 15, 1) contains b8, not 8b. A negative add immediate is kept as 16-bit
  // two's complement: -32 becomes 0xffe0.
  const Case cases[] = {
      {"setzi(15, 0xfffff)", encode_setzi_m(15, 0xfffff), 0x19ffffff},
      {"put_special(166, 8)", encode_put_special_m(166, 8), 0x438080a6},
      {"br(10)", encode_br_m(10), RETURN_INSTRUCTION},
      {"call(10, 0x4c100)", encode_call_m_immediate(10, 0x4c100), 0x18a13040},
      {"call(15, 0x1ffffc)", encode_call_m_immediate(15, 0x1ffffc), 0x18f7ffff},
      {"brz(0, 0x4c100)", encode_brz_m_immediate(0, 0x4c100), 0x13013040},
      {"ld32(8, 11, 15, 1)", encode_ld32_m_immediate(8, 11, 15, 1), 0x01b8f001},
      {"ld32(15, 15, 15, 4095)", encode_ld32_m_immediate(15, 15, 15, 4095), 0x01ffffff},
      {"st32(2, 11, 15, 0)", encode_st32_m_immediate(2, 11, 15, 0), 0x4fb2f000},
      {"add(11, 11, -32)", encode_add_m_immediate(11, 11, -32), 0x22bbffe0},
      {"add(0, 0, -32768)", encode_add_m_immediate(0, 0, -32768), 0x22008000},
      {"add(0, 0, 32767)", encode_add_m_immediate(0, 0, 32767), 0x22007fff},
      {"and(0, 8, 1)", encode_and_m_immediate(0, 8, 1), 0x42800001},
      {"shl(10, 7, 2)", encode_shl_m_immediate(10, 7, 2), 0x427aa002},
      {"shl(15, 15, 4095)", encode_shl_m_immediate(15, 15, 4095), 0x42ffafff},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.actual, c.expected) << c.call;
  // The raw forms must produce the same words as the checked encoders above when the operands are
  // in range.
  EXPECT_EQ(put_special_from_m8(166), 0x438080a6u);
  EXPECT_EQ(setzi_m(15, 0xfffff), 0x19ffffffu);
  EXPECT_EQ(br_m(10), RETURN_INSTRUCTION);
}

TEST(ScalarEncoders, RejectOperandsPastTheirRangeWithTheirMessage) {
  struct Case {
    std::string_view call;
    Encoded actual;
    std::string_view message;
  };
  // Registers stop at 15. Branch targets must be multiples of 4 below 1 << 21, so both 2 and
  // 0x4c102 fail on alignment while 1 << 21 fails on size.
  const Case cases[] = {
      {"setzi(16, 0)", encode_setzi_m(16, 0), "setzi operand"},
      {"setzi(0, 1 << 20)", encode_setzi_m(0, 1u << 20), "setzi operand"},
      {"put_special(0, 16)", encode_put_special_m(0, 16), "put source register"},
      {"br(16)", encode_br_m(16), "branch register"},
      {"call(16, 0)", encode_call_m_immediate(16, 0), "call operand"},
      {"call(0, 2)", encode_call_m_immediate(0, 2), "call operand"},
      {"call(0, 1 << 21)", encode_call_m_immediate(0, 1u << 21), "call operand"},
      {"brz(16, 0)", encode_brz_m_immediate(16, 0), "brz operand"},
      {"brz(0, 0x4c102)", encode_brz_m_immediate(0, 0x4c102), "brz operand"},
      {"brz(0, 1 << 21)", encode_brz_m_immediate(0, 1u << 21), "brz operand"},
      {"ld32(16, 0, 0, 0)", encode_ld32_m_immediate(16, 0, 0, 0), "ld32 operand"},
      {"ld32(0, 16, 0, 0)", encode_ld32_m_immediate(0, 16, 0, 0), "ld32 operand"},
      {"ld32(0, 0, 16, 0)", encode_ld32_m_immediate(0, 0, 16, 0), "ld32 operand"},
      {"ld32(0, 0, 0, 4096)", encode_ld32_m_immediate(0, 0, 0, 4096), "ld32 operand"},
      {"st32(16, 0, 0, 0)", encode_st32_m_immediate(16, 0, 0, 0), "st32 operand"},
      {"st32(0, 0, 0, 4096)", encode_st32_m_immediate(0, 0, 0, 4096), "st32 operand"},
      {"add(0, 0, 32768)", encode_add_m_immediate(0, 0, 32768), "add immediate operand"},
      {"add(0, 0, -32769)", encode_add_m_immediate(0, 0, -32769), "add immediate operand"},
      // The immediate is checked before the registers.
      {"add(16, 16, 32768)", encode_add_m_immediate(16, 16, 32768), "add immediate operand"},
      {"add(16, 0, 0)", encode_add_m_immediate(16, 0, 0), "add register operand"},
      {"add(0, 16, 0)", encode_add_m_immediate(0, 16, 0), "add register operand"},
      {"and(16, 0, 0)", encode_and_m_immediate(16, 0, 0), "and operand"},
      {"and(0, 0, 4096)", encode_and_m_immediate(0, 0, 4096), "and operand"},
      {"shl(0, 16, 0)", encode_shl_m_immediate(0, 16, 0), "shift-left operand"},
      {"shl(0, 0, 1 << 12)", encode_shl_m_immediate(0, 0, 1u << 12), "shift-left operand"},
  };
  for (const Case& c : cases) {
    // Comparing whole results checks two things at once: that the call failed and that it gave
    // this message.
    EXPECT_EQ(c.actual, Encoded(std::unexpected(ExchangeError::schedule(c.message)))) << c.call;
  }
}

}  // namespace
}  // namespace ondrix_exchange
