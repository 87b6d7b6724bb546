// The fabric model on the reference transfers of the planners: each one, alone on the chip,
// delivers exactly its words to exactly its buffer, both as the planner's rows run directly and
// as the phase builder places and emits them.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "ondrix/exchange/plan.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/simulation/delivery.hpp"
#include "ondrix/simulation/fabric.hpp"
#include "phase_fixture.hpp"

namespace ondrix_exchange::simulation {
namespace {

using fixture::Tiles;

// Send and receive buffers sit in separate address ranges, so a written word can't be mistaken for
// a source word. The longest transfer here, 4148 words, takes 16592 bytes and ends at 0x240D0,
// well below the receive address. Keep that distance when adding longer cases.
constexpr std::uint32_t SEND_BYTE_ADDRESS = 0x20000;
constexpr std::uint32_t PAIRED_SEND_BYTE_ADDRESS = 0x50000;
constexpr std::uint32_t RECEIVE_BYTE_ADDRESS = 0x60000;

using Programs = std::vector<std::optional<std::vector<std::uint32_t>>>;

// Copies a planner row into the word vector that a Programs slot holds. Programs is indexed by
// logical tile number, and an empty optional means the tile runs nothing.
std::vector<std::uint32_t> program_of(const Row& row) {
  return {row.begin(), row.end()};
}

// Simulates the programs, requires a clean run and checks the transfer's delivery.
void expect_delivered(const Programs& programs, const IntendedTransfer& transfer) {
  // The event cycles are left empty, for phases from the builder as well as for bare rows. A
  // failed ASSERT here leaves only this helper, so the calling loop goes on to its next case.
  const auto simulation = simulate_phase(fixture::d440(), programs, {});
  ASSERT_TRUE(simulation.has_value()) << simulation.error();
  EXPECT_TRUE(simulation->faults.empty()) << *simulation;
  EXPECT_TRUE(simulation->idle_selections.empty()) << *simulation;
  const std::vector<IntendedTransfer> transfers = {transfer};
  const DeliveryReport report = verify_delivery(*simulation, transfers);
  EXPECT_TRUE(report.delivered()) << report;
  // A word counts once per receiver: 52 words to three receivers must give 156. This catches a
  // report that found nothing wrong because it checked too few words.
  EXPECT_EQ(report.words_delivered(), std::uint64_t{transfer.words} * transfer.receivers.size());
  // Nothing but the buffers was written: every written word is a delivered one.
  const std::uint64_t parts = transfer.paired ? 2 : 1;
  // Sums the writes of every tile, not just the receivers, so a stray write on a tile outside the
  // transfer also upsets the total.
  std::uint64_t written = 0;
  for (const TileActivity& tile : simulation->tiles)
    written += tile.writes().size();
  // A paired transfer records two writes for each delivered word. For 64 words to tiles 2 and 3,
  // 128 words are delivered and 256 writes are expected; an unpaired transfer of that size would
  // expect 128.
  EXPECT_EQ(written, report.words_delivered() * parts);
}

// Tiles are logical numbers, the numbering the planner and the program slots use.
struct PointCase {
  std::uint16_t sender;
  std::uint16_t receiver;
  std::uint32_t count;
};
std::ostream& operator<<(std::ostream& out, const PointCase& c) {
  return out << c.sender << " -> " << c.receiver << ", " << c.count << " words";
}

// The point-to-point reference plans: the receiver selects at 113, its pointer is set at
// 165 + 2 x row (164 + 2 x row for 52 words), the sender's first word leaves at 112 - mux time.
const std::vector<PointCase> POINT_CASES = {
    {0, 1286, 3}, {736, 100, 52}, {1286, 1471, 65}, {32, 0, 4148}, {274, 1286, 64},
    {0, 1286, 1}, {0, 1286, 51},  {0, 1286, 52},    {0, 1286, 53}, {0, 1286, 4148},
};

// Runs the planner's two rows without the phase builder, so a failure here points at the rows or
// the fabric model and not at placement.
TEST(ReferenceTransfers, PointToPointRowsDeliverWhenRunDirectly) {
  const Topology topology = Topology::d440();
  for (const PointCase& c : POINT_CASES) {
    SCOPED_TRACE(testing::Message() << c);
    Plan plan = topology.point_to_point(c.sender, c.receiver, c.count).value();
    ASSERT_TRUE(patch_sender_address(plan.sender, SEND_BYTE_ADDRESS).has_value());
    // The planned receiver row still has to be given its sender, and by physical number, while the
    // planner took logical ones. The result is a new row, so the receive address has to be patched
    // into that one, not into plan.receiver.
    Row receiver =
        finalize_point_receiver(plan.receiver, topology.physical(c.sender).value()).value();
    ASSERT_TRUE(patch_receiver_address(receiver, RECEIVE_BYTE_ADDRESS).has_value());
    // One slot per tile of the chip, all empty at first. Only the two tiles set below run a
    // program.
    Programs programs(1472);
    programs[c.sender] = program_of(plan.sender);
    programs[c.receiver] = program_of(receiver);
    expect_delivered(
        programs,
        {c.sender, {c.receiver}, c.count, SEND_BYTE_ADDRESS, {RECEIVE_BYTE_ADDRESS}, false});
  }
}

TEST(ReferenceTransfers, APointToPointTransferFollowsTheFabricTimeline) {
  // Physical 32 (logical 736) to physical 260 (logical 100, row 4), time to mux 49: sent at 63
  // to 65, past the mux at 113 to 115, written at 173 to 175 (52 + 2 x 4 later).
  const Topology topology = Topology::d440();
  Plan plan = topology.point_to_point(736, 100, 3).value();
  ASSERT_TRUE(patch_sender_address(plan.sender, SEND_BYTE_ADDRESS).has_value());
  // 32 is the physical number of logical tile 736. Passing 736 here would mix up the two
  // numberings.
  Row receiver = finalize_point_receiver(plan.receiver, 32).value();
  ASSERT_TRUE(patch_receiver_address(receiver, RECEIVE_BYTE_ADDRESS).has_value());
  Programs programs(1472);
  programs[736] = program_of(plan.sender);
  programs[100] = program_of(receiver);
  const auto simulation = simulate_phase(fixture::d440(), programs, {});
  ASSERT_TRUE(simulation.has_value());
  const TileActivity& activity = simulation->tiles[100];
  // Each capture is the cycle, the source tile and the source byte address. The first cycle
  // matches the receiver's select at 113, and the address moves on by 4 bytes per word.
  EXPECT_EQ(activity.captures(),
            (std::vector<Capture>{{113, 736, 0x20000}, {114, 736, 0x20004}, {115, 736, 0x20008}}));
  // Each word is written 60 cycles after its capture: 113 + 52 + 2 x 4 = 173 for the first.
  EXPECT_EQ(activity.writes(), (std::vector<MemoryWrite>{{173, 0x60000, 736, 0x20000},
                                                         {174, 0x60004, 736, 0x20004},
                                                         {175, 0x60008, 736, 0x20008}}));
  // The final image carries the same facts as the writes, but by address and with the write cycle
  // last.
  EXPECT_EQ(activity.final_image(), (std::vector<ImageWord>{{0x60000, 736, 0x20000, 173},
                                                            {0x60004, 736, 0x20004, 174},
                                                            {0x60008, 736, 0x20008, 175}}));
  // Three captures in consecutive cycles from consecutive source addresses fold into a single run
  // that starts at 113.
  EXPECT_EQ(activity.capture_runs, (std::vector<CaptureRun>{{113, 3, 736, 0x20000, 4}}));
  EXPECT_EQ(simulation->sent_words, 3u);
  EXPECT_TRUE(simulation->tiles[736].capture_runs.empty());
}

// Serves the plain and the paired cases alike; which planner call is used depends on the helper
// that takes the case.
struct MulticastCase {
  std::uint16_t sender;
  Tiles receivers;
  std::uint32_t count;
};
std::ostream& operator<<(std::ostream& out, const MulticastCase& c) {
  out << c.sender << " -> [";
  for (const std::uint16_t receiver : c.receivers)
    out << receiver << ' ';
  return out << "], " << c.count << " words";
}

// The multicast reference plans, and one receiver at every row shape boundary.
const std::vector<MulticastCase> MULTICAST_CASES = {
    {0, {274, 1286}, 3}, {736, {100, 900}, 52},    {0, {274}, 70},  {0, {1, 2}, 4096},
    {0, {736, 1286}, 1}, {0, {736, 1286}, 1024},   {0, {1286}, 1},  {0, {1286}, 51},
    {0, {1286}, 52},     {0, {1286}, 53},          {0, {1286}, 64}, {0, {1286}, 65},
    {0, {1286}, 4148},   {1471, {0, 46, 900}, 52},
};

// Plans a case and gives every receiver the same buffer address, which works because each tile has
// its own memory. The patch check is an EXPECT because gtest's ASSERT macros can't be used in a
// function that returns a value.
MulticastPlan patched_multicast(const MulticastCase& c, std::uint32_t send_byte_address) {
  MulticastPlan plan = Topology::d440().multicast(c.sender, c.receivers, c.count, 0).value();
  const std::vector<std::uint32_t> receives(c.receivers.size(), RECEIVE_BYTE_ADDRESS);
  EXPECT_TRUE(fixture::patch(plan, send_byte_address, receives).has_value());
  return plan;
}

// Unlike the point-to-point rows, multicast receiver rows need no finalizing step: once patched
// they run as they are. Row i of the plan belongs to receiver i of the case, so the order of the
// receivers matters.
TEST(ReferenceTransfers, MulticastRowsDeliverWhenRunDirectly) {
  for (const MulticastCase& c : MULTICAST_CASES) {
    SCOPED_TRACE(testing::Message() << c);
    const MulticastPlan plan = patched_multicast(c, SEND_BYTE_ADDRESS);
    Programs programs(1472);
    programs[c.sender] = program_of(plan.sender);
    for (std::size_t i = 0; i < c.receivers.size(); ++i)
      programs[c.receivers[i]] = program_of(plan.receivers[i]);
    expect_delivered(
        programs,
        {c.sender, c.receivers, c.count, SEND_BYTE_ADDRESS, {RECEIVE_BYTE_ADDRESS}, false});
  }
}

TEST(ReferenceTransfers, MulticastsPlacedByTheBuilderDeliver) {
  for (const MulticastCase& c : MULTICAST_CASES) {
    SCOPED_TRACE(testing::Message() << c);
    const MulticastPlan plan = patched_multicast(c, SEND_BYTE_ADDRESS);
    // A new recorder for each case keeps transfers from sharing a phase; finish() also consumes
    // it.
    fixture::PhaseRecorder recorder;
    const IntendedTransfer intended{
        c.sender, c.receivers, c.count, SEND_BYTE_ADDRESS, {RECEIVE_BYTE_ADDRESS}, false};
    // Nothing is reserved, since an unpaired send occupies no tile beside its sender.
    ASSERT_TRUE(recorder.place(c.sender, {}, c.receivers, plan, c.count, intended).has_value());
    const auto placed = std::move(recorder).finish();
    ASSERT_TRUE(placed.has_value()) << placed.error();
    expect_delivered(placed->phase.programs, intended);
  }
}

// The paired reference transfers: a near pair, the same pair in reverse and a far pair.
const std::vector<MulticastCase> PAIRED_CASES = {
    {0, {2, 3}, 64},
    {2, {0, 1}, 64},
    {0, {46, 47}, 64},
    {0, {2, 3}, 300},
    {1471, {0, 1, 900, 901}, 129},
};

// Receivers are listed as whole pairs, such as 2 and 3, yet each tile of a pair has its own row
// and is patched separately.
MulticastPlan patched_paired(const MulticastCase& c) {
  MulticastPlan plan = Topology::d440().paired_multicast(c.sender, c.receivers, c.count).value();
  const std::vector<std::uint32_t> receives(c.receivers.size(), RECEIVE_BYTE_ADDRESS);
  EXPECT_TRUE(fixture::patch(plan, PAIRED_SEND_BYTE_ADDRESS, receives).has_value());
  return plan;
}

// The sender's partner gets no program: for sender 0 and receivers 2 and 3, the slot of tile 1
// stays empty.
TEST(ReferenceTransfers, PairedRowsDeliverWhenRunDirectly) {
  for (const MulticastCase& c : PAIRED_CASES) {
    SCOPED_TRACE(testing::Message() << c);
    const MulticastPlan plan = patched_paired(c);
    Programs programs(1472);
    programs[c.sender] = program_of(plan.sender);
    for (std::size_t i = 0; i < c.receivers.size(); ++i)
      programs[c.receivers[i]] = program_of(plan.receivers[i]);
    expect_delivered(
        programs,
        {c.sender, c.receivers, c.count, PAIRED_SEND_BYTE_ADDRESS, {RECEIVE_BYTE_ADDRESS}, true});
  }
}

TEST(ReferenceTransfers, PairedMulticastsPlacedByTheBuilderDeliver) {
  const Topology topology = Topology::d440();
  for (const MulticastCase& c : PAIRED_CASES) {
    SCOPED_TRACE(testing::Message() << c);
    const MulticastPlan plan = patched_paired(c);
    fixture::PhaseRecorder recorder;
    const IntendedTransfer intended{
        c.sender, c.receivers, c.count, PAIRED_SEND_BYTE_ADDRESS, {RECEIVE_BYTE_ADDRESS}, true};
    // The paired send also drives the lane of the sender's partner, so the builder must be told to
    // reserve that tile: 1 for sender 0, 1470 for sender 1471.
    const Tiles reserved = {topology.paired_logical(c.sender).value()};
    ASSERT_TRUE(recorder.place(c.sender, reserved, c.receivers, plan, c.count, intended));
    const auto placed = std::move(recorder).finish();
    ASSERT_TRUE(placed.has_value()) << placed.error();
    expect_delivered(placed->phase.programs, intended);
  }
}

}  // namespace
}  // namespace ondrix_exchange::simulation
