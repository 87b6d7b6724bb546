/*
 * Plans point-to-point and multicast transfers on the d440 topology and compares the rows with
 * exact reference words, or with properties that must hold for seeded random transfers. Plans come
 * from Topology; library calls then finalize, patch or offset a row, and horizon() measures its
 * cycles. CHECK_OK unwraps a result that must succeed, while error_of() does the reverse for one
 * that must fail. The checks share no mutable state, so none depends on another having run.
 */
#include "planning_checks.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/plan.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange::tests {
namespace {

std::uint32_t horizon(const Row& row) {
  return CHECK_OK(plan_event_cycles(row));
}

// The error of a result that must have failed.
template <class T>
ExchangeError error_of(const std::expected<T, ExchangeError>& result,
                       std::source_location where = std::source_location::current()) {
  // Calling error() is allowed only on an expected that holds no value, so an unwanted success is
  // reported first. The default argument is evaluated at the call, which makes the report point at
  // the calling check and not at this helper.
  if (result)
    check_harness::fail_check("this result must be an error", where);
  return result.error();
}

// A point-to-point transfer and the rows it must plan to.
struct PointToPointVector {
  std::uint16_t sender;
  std::uint16_t receiver;
  std::uint32_t count;
  Row sender_row;
  Row receiver_row;
};

}  // namespace

CHECK_HARNESS_LOCATION(point_to_point_matches_cpp_oracle_vectors);
void point_to_point_matches_cpp_oracle_vectors() {
  const Topology topology = Topology::d440();
  // Rows are compared in full, so the zero words after the return instruction are part of the
  // expectation. Receiver rows here start with the word 1 ahead of the entry word;
  // finalize_point_receiver() turns such a row into one that starts with the entry word.
  const PointToPointVector vectors[] = {
      // A short transfer: the trailing delay closes the sender row at cycle 6.
      {0,
       1286,
       3,
       {0x41800003, 0x40a00086, 0x78400001, 0x43a00000, 0, 0, 0, 0, 0},
       {1, 0x41800003, 0x641c0000, 0x64008640, 0x61800000, 0x40a00007, 0x43a00000, 0, 0}},
      // Count 52: the pointer moves one cycle ahead of the teardown.
      {736,
       100,
       52,
       {0x41800003, 0x40a0003e, 0x7e600002, 0x43a00000, 0, 0, 0, 0, 0},
       {1, 0x41800003, 0x641c0000, 0x61d00000, 0x64000640, 0x40a00038, 0x43a00000, 0, 0}},
      // Just past one send block: a send-off carries word 65, no trailing delay.
      {1286,
       1471,
       65,
       {0x41800003, 0x40a0007d, 0x7fe00002, 0x70000002, 0x43a00000, 0, 0, 0, 0},
       {1, 0x41800003, 0x641c0000, 0x61980000, 0x64030640, 0x40a00038, 0x43a00000, 0, 0}},
      // The largest count fills the teardown's 12-bit advance.
      {32,
       0,
       4148,
       {0x41800003, 0x40a0006c, 0x7fe00001, 0x766fc001, 0x43a00000, 0, 0, 0, 0},
       {1, 0x41800003, 0x641c0000, 0x61980000, 0x67ffc640, 0x40a00038, 0x43a00000, 0, 0}},
  };
  for (const PointToPointVector& vector : vectors) {
    const Plan plan =
        CHECK_OK(topology.point_to_point(vector.sender, vector.receiver, vector.count));
    CHECK_EQ(plan, (Plan{vector.sender_row, vector.receiver_row}));
  }
}

CHECK_HARNESS_LOCATION(finalizes_point_receiver_for_direct_execution);
void finalizes_point_receiver_for_direct_execution() {
  const Topology topology = Topology::d440();
  const Plan plan = CHECK_OK(topology.point_to_point(274, 1286, 64));
  const std::uint16_t source = CHECK_OK(topology.physical(274));
  CHECK_EQ(source, std::uint16_t{9});

  // Finalizing drops the leading word, so the return instruction lands at index 5 instead of 6,
  // and writes the source into the mux field of the first control: 0x641c0009. That field takes
  // the physical tile 9, not the logical tile 274.
  const Row program = CHECK_OK(finalize_point_receiver(plan.receiver, source));
  CHECK_EQ(program[0], ENTRY_SYNC_INSTRUCTION);
  CHECK_EQ(program[1] & OPCODE_MASK, DELAY_XPIC_OPCODE);
  CHECK_EQ(field::XPIC_MUX.read(program[1]), std::uint32_t{source});
  CHECK_EQ(program[5], RETURN_INSTRUCTION);
  CHECK_EQ(program,
           (Row{0x41800003, 0x641c0009, 0x61980000, 0x6402c640, 0x40a00038, 0x43a00000, 0, 0, 0}));
}

CHECK_HARNESS_LOCATION(multicast_matches_cpp_oracle_vectors);
void multicast_matches_cpp_oracle_vectors() {
  const Topology topology = Topology::d440();

  // Mux times -23 and -23: the send starts at cycle 23 with both route directions.
  const std::uint16_t near_receivers[] = {274, 1286};
  // A plain delay stores one less than the cycles it waits, so a start at cycle 23 appears as
  // 0x16, which is 22.
  const MulticastPlan near = CHECK_OK(topology.multicast(0, near_receivers, 3, 0));
  CHECK_EQ(near.sender, (Row{0x41800003, 0x40a00016, 0x78400003, 0x43a00000, 0, 0, 0, 0, 0}));
  CHECK_EQ(near.receivers.size(), std::size_t{2});
  CHECK_EQ(near.receivers[0],
           (Row{0x41800003, 0x64000000, 0x64008640, 0x61814000, 0x40a00007, 0x43a00000, 0, 0, 0}));

  // Mux times 49 and -34: start cycle 34, the first receiver selects at cycle 83.
  const std::uint16_t spread_receivers[] = {100, 900};
  // The start is the earliest cycle at which no receiver has to select before cycle 0: 34 - 34 = 0
  // for the second receiver, which leaves 34 + 49 = 83 for the first.
  const MulticastPlan spread = CHECK_OK(topology.multicast(736, spread_receivers, 52, 0));
  CHECK_EQ(spread.sender, (Row{0x41800003, 0x40a00021, 0x7e600003, 0x43a00000, 0, 0, 0, 0, 0}));
  CHECK_EQ(spread.receivers.size(), std::size_t{2});
  CHECK_EQ(spread.receivers[0],
           (Row{0x41800003, 0x6414c020, 0x61d14000, 0x64000640, 0x40a00038, 0x43a00000, 0, 0, 0}));
}

CHECK_HARNESS_LOCATION(single_receiver_uses_the_directional_route_for_every_payload_instruction);
void single_receiver_uses_the_directional_route_for_every_payload_instruction() {
  constexpr std::uint64_t SEED = 0x726f7574696e67;
  constexpr int ITERATIONS = 128;
  constexpr std::uint32_t SEND_CLASS_TOP_BITS = 0x7;  // 0111: send or send-off
  const Topology topology = Topology::d440();
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());
  check_harness::Rng rng(SEED);

  for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
    const auto source = rng.uniform<std::uint16_t>(0, tiles);
    std::uint16_t receiver = rng.uniform<std::uint16_t>(0, tiles);
    while (receiver == source)
      receiver = rng.uniform<std::uint16_t>(0, tiles);
    // One send carries at most 64 words, so from 65 words on the sender row needs a send followed
    // by a send-off, which is why exactly two payload words are expected below.
    const auto count = rng.uniform_inclusive<std::uint32_t>(65, MAX_TRANSFER_WORDS);

    const std::uint16_t receivers[] = {receiver};
    const MulticastPlan plan = CHECK_OK(topology.multicast(source, receivers, count, 0));
    const std::uint32_t route =
        direction(CHECK_OK(topology.physical(source)), CHECK_OK(topology.physical(receiver)));
    std::vector<std::uint32_t> payload;
    for (const std::uint32_t word : plan.sender) {
      // The shift keeps the top four bits: words such as 0x7fe00001 and 0x70000002 both give 7,
      // while entry, plain delay and return words give 4 and the zero padding gives 0.
      if (word >> 28 == SEND_CLASS_TOP_BITS)
        payload.push_back(word);
    }
    CHECK_EQ(payload.size(), std::size_t{2});
    for (const std::uint32_t word : payload)
      CHECK_EQ(word & 0x7u, route);
  }
}

CHECK_HARNESS_LOCATION(validates_limits_and_patches_addresses);
void validates_limits_and_patches_addresses() {
  const Topology topology = Topology::d440();
  CHECK_EQ(error_of(topology.point_to_point(0, 1, 0)), ExchangeError::count(0));
  const std::uint16_t repeated[] = {1, 1};
  CHECK_EQ(error_of(topology.multicast(0, repeated, 1, 0)), ExchangeError::receiver_set());

  const std::uint16_t receivers[] = {274};
  MulticastPlan plan = CHECK_OK(topology.multicast(0, receivers, 65, 0));
  CHECK_OK(patch_sender_address(plan.sender, 335936));
  // The patch takes a byte address and stores a word index: 335936 / 4 = 83984. The masked value
  // is the same index still in its place three bits up, 83984 * 8 = 671872.
  CHECK_EQ(plan.sender[2] & field::SEND_BASE.mask(), 671872u);
  CHECK_EQ(field::SEND_BASE.read(plan.sender[2]), 83984u);

  Row& receiver = plan.receivers[0];
  CHECK_OK(patch_receiver_address(receiver, 340096));
  // Index 2 is the pointer control for this 65-word transfer. In a very short one, such as the
  // 3-word multicast row above, the teardown comes first and the pointer control moves to index 3.
  CHECK_EQ(field::PIC_VALUE.read(receiver[2]), 85024u);
  // Patching the same row again must replace the earlier index, not merge with it: 0x8f000 / 4 =
  // 0x23c00, with no bits left over from 85024.
  CHECK_OK(patch_receiver_address(receiver, 0x8f000));
  CHECK_EQ(field::PIC_VALUE.read(receiver[2]), 0x23c00u);

  const Row before = receiver;
  // A rejected address must leave the row as it was, so a caller can go on using it after the
  // error.
  CHECK_EQ(error_of(patch_receiver_address(receiver, 0x100000)), ExchangeError::address(0x100000));
  CHECK_EQ(receiver, before);
}

CHECK_HARNESS_LOCATION(normalizes_all_sender_address_fields);
void normalizes_all_sender_address_fields() {
  // Unlike the patch functions, encode_send() takes its base as a word index: 106568 is 0x1a048,
  // which shifted up three bits is 0xd0240, and together with 0x78200003 gives 0x782d0243.
  const std::uint32_t send = CHECK_OK(encode_send(1, 3, 106568));
  CHECK_EQ(send, 0x782d0243u);
  // Entry, a send, a SENDPICP pair (sending, pointer control, neutral mux), return.
  const std::vector<std::uint32_t> row = {ENTRY_SYNC_INSTRUCTION, send, 0xf0ed0253, 0x19015000,
                                          RETURN_INSTRUCTION};
  const std::vector<std::uint32_t> expected = {ENTRY_SYNC_INSTRUCTION, 0x78200003, 0xf0e00003,
                                               0x19000000, RETURN_INSTRUCTION};
  // Normalizing clears the addresses and keeps the rest, so rows that differ just in where their
  // data lies compare equal. In the second word of the pair the pointer 0x15000 goes, but the
  // neutral mux above it stays.
  CHECK_EQ(normalized_exchange_address_words(row), expected);
}

CHECK_HARNESS_LOCATION(plan_offsets_extend_beyond_route_timing_fields);
void plan_offsets_extend_beyond_route_timing_fields() {
  constexpr std::uint32_t OFFSET = 524358;  // one full plain delay and 70 cycles more
  const Topology topology = Topology::d440();
  const std::uint16_t receivers[] = {1, 2};
  MulticastPlan plan = CHECK_OK(topology.multicast(0, receivers, 4096, 0));
  Row& sender = plan.sender;
  Row& receiver = plan.receivers[0];
  CHECK_EQ(sender, (Row{0x41800003, 0x40a0001e, 0x7fe00003, 0x77ef8003, 0x43a00000, 0, 0, 0, 0}));
  CHECK_EQ(receiver,
           (Row{0x41800003, 0x6400c000, 0x61994000, 0x67f2c640, 0x40a00038, 0x43a00000, 0, 0, 0}));
  // The horizons must be taken now, because offset_plan() changes the rows in place.
  const std::uint32_t sender_horizon = horizon(sender);
  const std::uint32_t receiver_horizon = horizon(receiver);
  CHECK_EQ(sender_horizon, 4127u);
  CHECK_EQ(receiver_horizon, 4157u);

  CHECK_OK(offset_plan(sender, OFFSET));
  CHECK_OK(offset_plan(receiver, OFFSET));
  // The offset goes in as two plain delays right after the entry word: 0x7ffff waits 524288 cycles
  // and 0x45 waits 70, in total 524358. The later words only shift by two places, which uses up
  // trailing zeros; the receiver row then has one of its nine words left.
  CHECK_EQ(sender, (Row{0x41800003, 0x40a7ffff, 0x40a00045, 0x40a0001e, 0x7fe00003, 0x77ef8003,
                        0x43a00000, 0, 0}));
  CHECK_EQ(receiver, (Row{0x41800003, 0x40a7ffff, 0x40a00045, 0x6400c000, 0x61994000, 0x67f2c640,
                          0x40a00038, 0x43a00000, 0}));
  CHECK_EQ(horizon(sender), sender_horizon + OFFSET);
  CHECK_EQ(horizon(receiver), receiver_horizon + OFFSET);
}

CHECK_HARNESS_LOCATION(event_horizon_tracks_transfer_size_and_route);
void event_horizon_tracks_transfer_size_and_route() {
  const Topology topology = Topology::d440();
  const std::uint16_t receivers[] = {736, 1286};
  // The sender's horizon comes first, then those of the receivers in the order they were passed,
  // so indices 1 and 2 below stand for tiles 736 and 1286.
  auto horizons_of = [&](std::uint32_t count) {
    const MulticastPlan plan = CHECK_OK(topology.multicast(0, receivers, count, 0));
    std::vector<std::uint32_t> horizons = {horizon(plan.sender)};
    for (const Row& row : plan.receivers)
      horizons.push_back(horizon(row));
    return horizons;
  };

  const std::vector<std::uint32_t> short_transfer = horizons_of(1);
  const std::vector<std::uint32_t> long_transfer = horizons_of(1024);
  CHECK_EQ(short_transfer, (std::vector<std::uint32_t>{24, 78, 59}));
  // One more word costs one more cycle in all three rows: 1023 extra words turn 24, 78 and 59 into
  // 1047, 1101 and 1082.
  CHECK_EQ(long_transfer, (std::vector<std::uint32_t>{1047, 1101, 1082}));
  CHECK(std::ranges::max(long_transfer) > std::ranges::max(short_transfer));
  // The two receivers lie at different distances from the sender.
  CHECK(short_transfer[1] != short_transfer[2]);
  CHECK(long_transfer[1] != long_transfer[2]);
}

}  // namespace ondrix_exchange::tests
