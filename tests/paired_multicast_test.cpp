// Paired 64-bit multicast: reference rows, the error table and placement through a phase.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/topology.hpp"

namespace ondrix_exchange {
namespace {

// Checks paired multicast plans at three levels: exact row words, the error chosen for each bad
// input, and placement of whole plans through a phase builder. The tests share one const d440
// topology, built on first use, and otherwise keep no common state, so they can run in any order.
// The last test joins the parts: a plan goes to the offset search, the offset found goes to the
// append, and finishing the builder yields a program per tile.
const Topology& d440() {
  static const Topology topology = Topology::d440();
  return topology;
}

TEST(PairedMulticast, NearPairMatchesReferenceRows) {
  const std::array<std::uint16_t, 2> receivers = {2, 3};
  const auto plan = d440().paired_multicast(0, receivers, 64);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // Each expected row is a full nine words with zeros after 0x43A00000, so a change in row length
  // fails as surely as a changed word.
  EXPECT_EQ(plan->sender, (Row{0x41800003, 0x40A0001E, 0x7FE00005, 0x43A00000, 0, 0, 0, 0, 0}));
  EXPECT_EQ(plan->receivers[0], (Row{0x41800003, 0x64002000, 0x61A40001, 0x60080000, 0x64022640,
                                     0x61A40000, 0x40A00006, 0x43A00000, 0}));
  EXPECT_EQ(plan->receivers[1],
            (Row{0x41800003, 0x61AC0001, 0x60080000, 0x61EC0000, 0x40A00006, 0x43A00000, 0, 0, 0}));
}

TEST(PairedMulticast, SendControlCarriesTheDirectionOrBothForSeveralPairs) {
  // Two receivers: the route direction to the first with the 64-bit bit; more: 7.
  const std::array<std::uint16_t, 2> one_pair = {2, 3};
  const std::array<std::uint16_t, 4> two_pairs = {2, 3, 46, 47};
  const auto single = d440().paired_multicast(0, one_pair, 65);
  const auto several = d440().paired_multicast(0, two_pairs, 65);
  ASSERT_TRUE(single.has_value());
  ASSERT_TRUE(several.has_value());
  // The receiver's logical number is translated before the direction is looked up. Or-ing in 4
  // sets bit 2, so a direction of 1 would be expected as 5.
  const std::uint32_t expected_single = direction(0, d440_logical_to_physical(2)) | 4u;
  for (const std::uint32_t word : single->sender) {
    // The low three bits are compared only in payload sends; other words, such as the zero tail,
    // do not hold this field.
    if (is_payload_send(word)) {
      EXPECT_EQ(word & 7u, expected_single);
    }
  }
  for (const std::uint32_t word : several->sender) {
    if (is_payload_send(word)) {
      EXPECT_EQ(word & 7u, 7u);
    }
  }
}

struct PairedErrorCase {
  const char* name;
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;
  std::uint32_t count;
  ExchangeError error;
};

TEST(PairedMulticast, RejectsCountsAndReceiverSetsInOrder) {
  // A zero count with an empty receiver list must report the count, which pins the order of those
  // checks. A receiver off the card is reported as a bad set, while a sender off the card is
  // reported as a tile.
  const std::vector<PairedErrorCase> cases = {
      {"count below one block", 0, {2, 3}, 63, ExchangeError::count(63)},
      {"count zero before receivers", 0, {}, 0, ExchangeError::count(0)},
      {"count above the limit", 0, {2, 3}, 4149, ExchangeError::count(4149)},
      {"one receiver", 0, {2}, 64, ExchangeError::receiver_set()},
      {"odd receiver list", 0, {2, 3, 4}, 64, ExchangeError::receiver_set()},
      {"empty receiver list", 0, {}, 64, ExchangeError::receiver_set()},
      {"the sender's own pair", 0, {0, 1}, 64, ExchangeError::receiver_set()},
      {"the sender's partner with another tile", 0, {1, 2}, 64, ExchangeError::receiver_set()},
      {"incomplete pairs", 0, {2, 4}, 64, ExchangeError::receiver_set()},
      {"a repeated tile", 0, {2, 2}, 64, ExchangeError::receiver_set()},
      {"a receiver off the card", 0, {1472, 1473}, 64, ExchangeError::receiver_set()},
      {"a sender off the card", 1472, {2, 3}, 64, ExchangeError::tile(1472)},
  };
  for (const PairedErrorCase& c : cases) {
    const auto plan = d440().paired_multicast(c.sender, c.receivers, c.count);
    // Must stop the test on failure, since reading error() from a result that holds a plan is
    // undefined.
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error(), c.error) << c.name;
  }
}

TEST(PairedMulticast, ReceiverRowErrors) {
  // A minimum above the receiver's own paired time to mux moves its source before cycle 1:
  // at cycle 0 no control word can take effect, before it the timing itself is refused.
  const std::int32_t mux = paired_time_to_mux(0, d440_logical_to_physical(2));
  // A minimum equal to mux leaves the source at cycle 1; mux + 1 moves it to 0 and mux + 2 to -1.
  EXPECT_TRUE(d440().paired_receiver_row(0, 2, 64, mux).has_value());
  EXPECT_EQ(d440().paired_receiver_row(0, 2, 64, mux + 1).error(),
            ExchangeError::schedule("receive control issue interval"));
  EXPECT_EQ(d440().paired_receiver_row(0, 2, 64, mux + 2).error(),
            ExchangeError::schedule("paired source timing"));
  EXPECT_EQ(d440().paired_receiver_row(1472, 2, 64, 0).error(), ExchangeError::tile(1472));
  EXPECT_EQ(d440().paired_receiver_row(0, 1472, 64, 0).error(), ExchangeError::tile(1472));
  // This query takes the receiver first, the reverse of paired_receiver_row, so 1472 is the
  // receiver here.
  EXPECT_EQ(d440().paired_receiver_is_early(1472, 0).error(), ExchangeError::tile(1472));
}

TEST(PairedMulticast, ExactlyOneTileOfEveryPairIsEarly) {
  for (const std::uint16_t sender : {std::uint16_t{0}, std::uint16_t{700}, std::uint16_t{1471}}) {
    // Visits all 736 pairs, including the sender's own, which paired_multicast would refuse as
    // receivers.
    for (std::uint16_t receiver = 0; receiver < 1472; receiver += 2) {
      const auto first = d440().paired_receiver_is_early(receiver, sender);
      const auto second =
          d440().paired_receiver_is_early(static_cast<std::uint16_t>(receiver + 1), sender);
      ASSERT_TRUE(first.has_value() && second.has_value());
      EXPECT_NE(*first, *second) << "sender " << sender << " receiver " << receiver;
    }
  }
}

// Random paired multicasts placed with the sender's partner reserved finish with validated
// programs for every tile involved.
TEST(PairedMulticast, RandomPhasesFinishWithProgramsForEveryInvolvedTile) {
  check_harness::Rng rng(0x5041495245445048);
  for (int phase_index = 0; phase_index < 8; ++phase_index) {
    auto builder = PhaseProgramBuilder::create(1472);
    std::vector<std::uint16_t> involved;
    for (int transfer = 0; transfer < 12; ++transfer) {
      const auto sender = rng.uniform<std::uint16_t>(0, 1472);
      // Flipping the lowest bit gives the other tile of the pair: 6 gives 7, and 7 gives 6.
      const auto partner = static_cast<std::uint16_t>(sender ^ 1);
      std::vector<std::uint16_t> receivers;
      const auto pair_count = rng.uniform_inclusive<int>(1, 4);
      while (static_cast<int>(receivers.size()) < 2 * pair_count) {
        const auto lower = static_cast<std::uint16_t>(rng.uniform<std::uint16_t>(0, 736) * 2);
        // Clearing the lowest bit gives the even tile of the sender's pair, 6 for sender 7.
        // Drawing that pair would cause a receiver set error, which the check after planning does
        // not accept.
        if (lower == (sender & ~1u))
          continue;
        // Looking for the even tile is enough, because both tiles of a pair are added together. A
        // rejected draw leaves the size unchanged, so the loop draws again.
        if (std::find(receivers.begin(), receivers.end(), lower) != receivers.end())
          continue;
        receivers.push_back(lower);
        receivers.push_back(static_cast<std::uint16_t>(lower + 1));
      }
      const auto count = rng.uniform_inclusive<std::uint32_t>(64, 600);
      const auto plan = d440().paired_multicast(sender, receivers, count);
      if (!plan) {
        // Some counts make an early receiver's teardown meet its format start.
        ASSERT_EQ(plan.error(), ExchangeError::schedule("paired receive coincident controls"));
        // Nothing has been placed or recorded yet, so skipping here leaves the builder and the
        // involved list consistent.
        continue;
      }
      const std::array<std::uint16_t, 1> reserved = {partner};
      const auto offset =
          builder.earliest_transfer_offset(sender, reserved, receivers, *plan, count, 0);
      ASSERT_TRUE(offset.has_value()) << offset.error();
      // The offset was found against the builder's present state, so no other append may come
      // between the search and this call.
      const auto placed =
          builder.append_transfer_at(sender, reserved, receivers, *plan, *offset, count);
      ASSERT_TRUE(placed.has_value()) << placed.error();
      involved.push_back(sender);
      involved.push_back(partner);
      involved.insert(involved.end(), receivers.begin(), receivers.end());
    }
    // Finishing consumes the builder, which is why each phase creates its own.
    auto phase = std::move(builder).finish();
    ASSERT_TRUE(phase.has_value()) << phase.error();
    for (const std::uint16_t tile : involved) {
      // The partner gets no row, yet it needs a program too, because a reserved tile has to wait
      // out the sender's horizon. Tiles listed more than once are simply checked again.
      EXPECT_TRUE(phase->programs[tile].has_value()) << "tile " << tile;
    }
  }
}

}  // namespace
}  // namespace ondrix_exchange
