// The simulator on the two delivery faults the builder was mended for. Each case fails on the
// builder before its mend and passes after it.
//
// 1. A 52-word receiver row sets its pointer one cycle before its first write. Two 52-word
//    receives back to back on one tile, into separate buffers: the second one's pointer may not
//    take effect before the first one's last write.
//
//      receive A   src |==== 52 ====|
//                  ptr  ^p          writes p+1 ... p+52
//      receive B                   src |==== 52 ====|
//                  ptr              ^ at p+52 the last word of A would land in B's buffer
//
// 2. A receive of more words than the sender sends holds its mux past the message and counts the
//    missing words in its stream, so the next contiguous receive on the tile is written short of
//    its buffer. The builder refuses such a receive; a schedule built directly shows the fault.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/tile_schedule.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/simulation/delivery.hpp"
#include "ondrix/simulation/fabric.hpp"
#include "phase_fixture.hpp"

namespace ondrix_exchange::simulation {
namespace {

using fixture::Tiles;

struct Call {
  std::uint16_t source;
  Tiles receivers;
  std::uint32_t words;
  std::uint32_t send_byte_address;
  std::uint32_t receive_byte_address;
};

// Places the calls in order at their earliest offsets; the phase with its transfers.
fixture::PlacedPhase place(const std::vector<Call>& calls) {
  const Topology topology = Topology::d440();
  fixture::PhaseRecorder recorder;
  for (const Call& call : calls) {
    MulticastPlan plan = topology.multicast(call.source, call.receivers, call.words, 0).value();
    const std::vector<std::uint32_t> receives(call.receivers.size(), call.receive_byte_address);
    EXPECT_TRUE(fixture::patch(plan, call.send_byte_address, receives).has_value());
    const auto offset = recorder.place(call.source, {}, call.receivers, plan, call.words,
                                       {call.source,
                                        call.receivers,
                                        call.words,
                                        call.send_byte_address,
                                        {call.receive_byte_address},
                                        false});
    EXPECT_TRUE(offset.has_value()) << offset.error();
  }
  return std::move(recorder).finish().value();
}

TEST(Mends, TwoBackToBack52WordReceivesIntoSeparateBuffersDeliver) {
  // Before the mend the second receive was placed at offset 52 with its pointer on the first
  // one's last write: that word landed at 0x60000 and every word of the second one a word late.
  const fixture::PlacedPhase placed =
      place({{5, {0}, 52, 0x20000, 0x50000}, {6, {0}, 52, 0x21000, 0x60000}});
  const auto simulation = fixture::simulate(placed);
  ASSERT_TRUE(simulation.has_value());
  EXPECT_TRUE(simulation->faults.empty()) << *simulation;
  const DeliveryReport report = verify_delivery(*simulation, placed.transfers);
  EXPECT_TRUE(report.delivered()) << report;
  EXPECT_EQ(report.words_delivered(), 104u);
}

TEST(Mends, ARandomPhaseThatLost52WordReceivesDelivers) {
  // Found by simulating random phases on the builder before the mend: 427 words of this phase
  // were missing, wrong or stray, starting with the last word of a 52-word multicast.
  const auto placed = fixture::random_phase(0x6d656e6400000001ull, 250);
  ASSERT_TRUE(placed.has_value()) << placed.error();
  const auto simulation = fixture::simulate(*placed);
  ASSERT_TRUE(simulation.has_value());
  const DeliveryReport report = verify_delivery(*simulation, placed->transfers);
  EXPECT_TRUE(report.delivered()) << report;
}

TEST(Mends, AReceiveLongerThanTheMessageShiftsTheNextContiguousReceive) {
  const Topology topology = Topology::d440();
  const Tiles receiver = {0};
  MulticastPlan first = topology.multicast(5, receiver, 40, 0).value();
  MulticastPlan second = topology.multicast(6, receiver, 40, 0).value();
  // The first receive takes 48 words of a 40-word message; the second one follows on at the
  // address its stream counts, 0x50000 + 48 x 4.
  const std::vector<std::uint32_t> first_buffer = {0x50000};
  const std::vector<std::uint32_t> second_buffer = {0x500c0};
  ASSERT_TRUE(fixture::patch(first, 0x20000, first_buffer).has_value());
  ASSERT_TRUE(fixture::patch(second, 0x21000, second_buffer).has_value());

  // The builder refuses the over-long receive before it looks at any tile.
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(1472);
  EXPECT_EQ(builder.earliest_transfer_offset(5, {}, receiver, first, 48, 0),
            std::unexpected(ExchangeError::count(48)));
  EXPECT_EQ(builder.append_transfer_at(5, {}, receiver, first, 0, 48),
            std::unexpected(ExchangeError::count(48)));
  EXPECT_TRUE(builder.earliest_transfer_offset(5, {}, receiver, first, 40, 0).has_value());

  // Built directly on the tile schedules, it is accepted and misdelivers.
  TileProgramSchedule sender_5;
  TileProgramSchedule sender_6;
  TileProgramSchedule receiving;
  ASSERT_TRUE(sender_5.append_sender_at(first.sender, 0).has_value());
  ASSERT_TRUE(receiving.append_receiver_at(first.receivers[0], 0, 48).has_value());
  const auto offset = receiving.earliest_receiver_offset(second.receivers[0], 40, 0);
  ASSERT_TRUE(offset.has_value()) << offset.error();
  ASSERT_EQ(sender_6.earliest_sender_offset(second.sender, *offset), *offset);
  ASSERT_TRUE(sender_6.append_sender_at(second.sender, *offset).has_value());
  ASSERT_TRUE(receiving.append_receiver_at(second.receivers[0], *offset, 40).has_value());

  std::vector<std::optional<std::vector<std::uint32_t>>> programs(1472);
  std::vector<std::uint32_t> event_cycles(1472, 0);
  for (const auto& [tile, schedule] :
       {std::pair<std::uint16_t, const TileProgramSchedule*>{5, &sender_5},
        {6, &sender_6},
        {0, &receiving}}) {
    programs[tile] = schedule->finish().value();
    event_cycles[tile] = schedule->event_cycles();
  }
  const auto simulation = simulate_phase(fixture::d440(), programs, event_cycles);
  ASSERT_TRUE(simulation.has_value());
  EXPECT_TRUE(simulation->faults.empty()) << *simulation;
  const std::vector<IntendedTransfer> transfers = {
      {5, receiver, 40, 0x20000, first_buffer, false},
      {6, receiver, 40, 0x21000, second_buffer, false}};
  const DeliveryReport report = verify_delivery(*simulation, transfers);
  // The 40 words that came arrive; the second message lands 8 words early, over nothing that a
  // transfer meant (stray) and short of the end of its own buffer (wrong and missing).
  EXPECT_EQ(report.transfers[0].words_delivered, 40u);
  EXPECT_EQ(report.transfers[1].words_delivered, 0u) << report;
  const auto count = [&](MismatchKind kind) {
    return std::ranges::count_if(report.mismatches,
                                 [&](const DeliveryMismatch& m) { return m.kind == kind; });
  };
  EXPECT_EQ(count(MismatchKind::Stray), 8);
  EXPECT_EQ(count(MismatchKind::Wrong), 32);
  EXPECT_EQ(count(MismatchKind::Missing), 8);
}

}  // namespace
}  // namespace ondrix_exchange::simulation

namespace ondrix_exchange::simulation {
namespace {

// A paired receive keeps its row's teardown and format window whatever words it takes, so a
// prefix of a paired message still writes every word: here 28 words past each buffer.
TEST(BuilderFaults, APairedReceiveOfAPrefixWritesTheWholeMessage) {
  const Topology topology = Topology::d440();
  const Tiles pair = {2, 3};
  const Tiles partner = {901};
  MulticastPlan plan = topology.paired_multicast(900, pair, 128).value();
  const std::vector<std::uint32_t> buffers = {0x60000, 0x70000};
  ASSERT_TRUE(fixture::patch(plan, 0x30000, buffers).has_value());

  // The builder takes a paired message whole or refuses it.
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(1472);
  EXPECT_EQ(builder.earliest_transfer_offset(900, partner, pair, plan, 100, 0),
            std::unexpected(ExchangeError::count(100)));
  EXPECT_EQ(builder.append_transfer_at(900, partner, pair, plan, 0, 100),
            std::unexpected(ExchangeError::count(100)));
  EXPECT_EQ(builder.earliest_transfer_offset(900, partner, pair, plan, 128, 0), 0u);

  // On the tile schedules directly the prefix is accepted and writes past its buffers.
  std::vector<std::optional<std::vector<std::uint32_t>>> programs(1472);
  TileProgramSchedule sender;
  ASSERT_TRUE(sender.append_sender_at(plan.sender, 0).has_value());
  programs[900] = sender.finish().value();
  for (std::size_t i = 0; i < pair.size(); ++i) {
    TileProgramSchedule receiving;
    ASSERT_TRUE(receiving.append_receiver_at(plan.receivers[i], 0, 100).has_value());
    programs[pair[i]] = receiving.finish().value();
  }
  const auto simulation = simulate_phase(fixture::d440(), programs, {});
  ASSERT_TRUE(simulation.has_value());
  EXPECT_TRUE(simulation->faults.empty()) << *simulation;
  const std::vector<IntendedTransfer> transfers = {{900, pair, 100, 0x30000, buffers, true}};
  const DeliveryReport report = verify_delivery(*simulation, transfers);
  EXPECT_EQ(report.transfers[0].words_delivered, 200u);
  ASSERT_EQ(report.mismatches.size(), 2u * 28u * 2u) << report;  // 2 tiles, 28 words of 8 bytes
  for (const DeliveryMismatch& mismatch : report.mismatches)
    EXPECT_EQ(mismatch.kind, MismatchKind::Stray) << mismatch;
}

}  // namespace
}  // namespace ondrix_exchange::simulation

namespace ondrix_exchange::simulation {
namespace {

TEST(Mends, PrefixReceivesBackToBackDeliverTheirWords) {
  // A receiver may take the first words of a message. The 52-word row keeps its early pointer
  // for a prefix too, so its last write still falls on pointer + words; receives of 52-word rows
  // taking 30 words, then others, each into its own buffer, placed as early as they fit.
  const Topology topology = Topology::d440();
  fixture::PhaseRecorder recorder;
  const Tiles receiver = {0};
  const struct {
    std::uint16_t source;
    std::uint32_t count;
    std::uint32_t words;
  } receives[] = {{5, 52, 30}, {6, 52, 30}, {7, 100, 30}, {8, 52, 52}, {9, 52, 1}, {5, 53, 40}};
  std::uint32_t buffer = 0x50000;
  for (const auto& receive : receives) {
    MulticastPlan plan = topology.multicast(receive.source, receiver, receive.count, 0).value();
    const std::vector<std::uint32_t> buffers = {buffer};
    ASSERT_TRUE(fixture::patch(plan, 0x20000, buffers).has_value());
    ASSERT_TRUE(recorder.place(receive.source, {}, receiver, plan, receive.words,
                               {receive.source, receiver, receive.words, 0x20000, buffers, false}));
    buffer += 0x1000;
  }
  const auto placed = std::move(recorder).finish();
  ASSERT_TRUE(placed.has_value()) << placed.error();
  const auto simulation = fixture::simulate(*placed);
  ASSERT_TRUE(simulation.has_value());
  EXPECT_TRUE(simulation->faults.empty()) << *simulation;
  const DeliveryReport report = verify_delivery(*simulation, placed->transfers);
  EXPECT_TRUE(report.delivered()) << report;
  EXPECT_EQ(report.words_delivered(), 30u + 30 + 30 + 52 + 1 + 40);
}

}  // namespace
}  // namespace ondrix_exchange::simulation
