/*
 * Checks the rows that Topology::paired_multicast builds for one sender and pairs of receiving
 * tiles. Fixed references go through early or late selection and placement on a phase builder, and
 * the near one is also compared word for word. Random multicasts are decoded with
 * receive_row_timing and compared with cycles computed here from physical tile numbers. Both
 * random checks rest on one relation: formatting starts ROW_PHASE_LEAD_CYCLES plus 2 * (physical
 * >> 6) cycles after a receiver's source event.
 */
#include "paired_multicast_checks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange::tests {
namespace {

// The fixed part of the distance from a receiver's source event to its format start; the part that
// depends on the tile is added where it is used.
constexpr std::uint32_t ROW_PHASE_LEAD_CYCLES = 51;

struct PairedReference {
  std::uint16_t sender;
  std::array<std::uint16_t, 2> receivers;
  // The logical tile of the pair whose row selects the source; the other receiver is the late one.
  std::uint16_t early;
};

// A near pair, the same pair in reverse, and a far pair, each of 64 words.
constexpr std::array<PairedReference, 3> PAIRED_REFERENCES = {{
    {0, {2, 3}, 2},
    {2, {0, 1}, 0},
    {0, {46, 47}, 47},
}};

// Rows have a fixed length, so the entries after the return 0x43A00000 are zero. The send still
// has address 0 here and is patched later.
constexpr Row NEAR_SENDER = {0x41800003, 0x40A0001E, 0x7FE00005, 0x43A00000, 0, 0, 0, 0, 0};
// The early row has two words more than the late one, 0x64002000 and 0x64022640. This fits the
// random check, where only the early receiver has source and neutral cycles.
constexpr Row NEAR_EARLY_RECEIVER = {0x41800003, 0x64002000, 0x61A40001, 0x60080000, 0x64022640,
                                     0x61A40000, 0x40A00006, 0x43A00000, 0};
constexpr Row NEAR_LATE_RECEIVER = {0x41800003, 0x61AC0001, 0x60080000, 0x61EC0000, 0x40A00006,
                                    0x43A00000, 0,          0,          0};

// Places the plan on a fresh builder with the sender's partner reserved and requires a
// validated program for the sender, its partner and every receiver.
void place_on_fresh_phase(const Topology& topology, const PairedReference& reference,
                          const MulticastPlan& plan) {
  const std::uint16_t partner = CHECK_OK(topology.paired_logical(reference.sender));
  // Must equal the count the plan was built with, because the rows already contain timing for 64
  // words.
  constexpr std::uint32_t WORDS = 64;
  auto builder = PhaseProgramBuilder::create(static_cast<std::uint16_t>(topology.tile_count()));
  const std::array<std::uint16_t, 1> reserved = {partner};
  // The builder is asked for the earliest offset first, and the append then uses the same tiles,
  // plan and count, so the offset found is valid for it.
  const std::uint32_t offset = CHECK_OK(builder.earliest_transfer_offset(
      reference.sender, reserved, reference.receivers, plan, WORDS, 0));
  CHECK_OK(builder.append_transfer_at(reference.sender, reserved, reference.receivers, plan, offset,
                                      WORDS));
  // finish is called on an rvalue, so the builder must not be used after this.
  const PhasePrograms phase = CHECK_OK(std::move(builder).finish());
  CHECK(phase.programs[reference.sender].has_value());
  // The partner neither sends nor receives, yet being reserved it must get a program too.
  CHECK(phase.programs[partner].has_value());
  for (const std::uint16_t receiver : reference.receivers) {
    CHECK(phase.programs[receiver].has_value());
  }
}

}  // namespace

CHECK_HARNESS_LOCATION(paired_multicast64_matches_near_reverse_and_far_sdk_rows);
void paired_multicast64_matches_near_reverse_and_far_sdk_rows() {
  const Topology topology = Topology::d440();
  for (const PairedReference& reference : PAIRED_REFERENCES) {
    // Not const, because the near case patches addresses into the rows before they are placed.
    MulticastPlan plan =
        CHECK_OK(topology.paired_multicast(reference.sender, reference.receivers, 64));
    CHECK_EQ(plan.receivers.size(), std::size_t{2});
    for (const std::uint16_t receiver : reference.receivers) {
      const bool early = CHECK_OK(topology.paired_receiver_is_early(receiver, reference.sender));
      // Requires the early answer for one receiver and the late answer for the other, so a pair
      // with two early tiles fails.
      CHECK_EQ(early, receiver == reference.early);
    }
    // The far reference has sender 0 as well, so the first receiver is needed to pick out the near
    // pair.
    if (reference.sender == 0 && reference.receivers[0] == 2) {
      CHECK_EQ(plan.sender, NEAR_SENDER);
      CHECK_EQ(plan.receivers[0], NEAR_EARLY_RECEIVER);
      CHECK_EQ(plan.receivers[1], NEAR_LATE_RECEIVER);
      CHECK_OK(patch_sender_address(plan.sender, 0x50000));
      CHECK_EQ(plan.sender[2], 0x7FE50005u);
      // The send address counts units of 8 bytes: 0x50000 / 8 = 0xA000. The length is given as 63
      // for 64 words.
      CHECK_EQ(plan.sender[2], CHECK_OK(encode_send(63, 5, 0xA000)));
      for (Row& row : plan.receivers) {
        CHECK_OK(patch_receiver_address(row, 0x60000));
        // The pointer word is searched for because its slot differs: index 3 in the early row,
        // index 2 in the late one. 0x60000 / 4 = 0x18000, added to 0x60080000, gives 0x60098000.
        CHECK(std::find(row.begin(), row.end(), 0x60098000u) != row.end());
      }
      CHECK_EQ(delay_pic(1, 0, 0x18000), 0x60098000u);
    }
    place_on_fresh_phase(topology, reference, plan);
  }
}

CHECK_HARNESS_LOCATION(randomized_paired_multicasts_preserve_route_relative_timing);
void randomized_paired_multicasts_preserve_route_relative_timing() {
  constexpr std::uint32_t COUNT = 512;
  constexpr int ITERATIONS = 64;
  constexpr std::size_t MAXIMUM_PAIRS = 12;
  const Topology topology = Topology::d440();
  const std::uint32_t tile_count = topology.tile_count();

  // Every pair once, as [lower logical, partner].
  std::vector<std::array<std::uint16_t, 2>> pairs;
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    const auto logical = static_cast<std::uint16_t>(tile);
    const std::uint16_t partner = CHECK_OK(topology.paired_logical(logical));
    // Each pair is met twice, once from either tile; keeping the lower one stores it once and
    // prevents duplicate receivers.
    if (logical < partner)
      pairs.push_back({logical, partner});
  }

  check_harness::Rng rng(0x7061697265643634);
  // Near and far pairs get separate passes, so a multicast of far pairs alone also occurs and
  // leaves the epoch unshifted more often than a mixture would.
  for (const bool near_pass : {true, false}) {
    for (int iteration = 0; iteration < ITERATIONS; ++iteration) {
      const auto sender = rng.uniform<std::uint16_t>(0, static_cast<std::uint16_t>(tile_count));
      const std::uint16_t sender_partner = CHECK_OK(topology.paired_logical(sender));
      const std::uint32_t sender_physical = CHECK_OK(topology.physical(sender));
      std::vector<std::array<std::uint16_t, 2>> candidates;
      for (const auto& pair : pairs) {
        // A pair that contains the sender or the sender's partner cannot receive from it.
        if (pair[0] == sender || pair[1] == sender || pair[0] == sender_partner ||
            pair[1] == sender_partner) {
          continue;
        }
        const std::int32_t mux =
            paired_time_to_mux(sender_physical, CHECK_OK(topology.physical(pair[0])));
        if ((mux < 2) == near_pass)
          candidates.push_back(pair);
      }
      // Without candidates the range below would run from 1 to 0.
      if (candidates.empty())
        continue;
      rng.shuffle(std::span(candidates));
      const std::size_t pair_count =
          rng.uniform_inclusive<std::size_t>(1, std::min(MAXIMUM_PAIRS, candidates.size()));
      std::vector<std::uint16_t> receivers;
      // Both tiles of a pair are added together, as a paired multicast needs complete pairs.
      for (std::size_t i = 0; i < pair_count; ++i) {
        receivers.push_back(candidates[i][0]);
        receivers.push_back(candidates[i][1]);
      }

      const MulticastPlan plan = CHECK_OK(topology.paired_multicast(sender, receivers, COUNT));
      std::int32_t minimum_double_mux = INT32_MAX;
      for (const std::uint16_t receiver : receivers) {
        minimum_double_mux =
            std::min(minimum_double_mux,
                     paired_time_to_mux(sender_physical, CHECK_OK(topology.physical(receiver))));
      }
      // Moves the whole multicast so that its earliest event falls on cycle 1 or later. With a
      // minimum of -3 the shift is 4 and the earliest event lands on 1; with a minimum of 5 it is
      // 0. One shift for all receivers keeps their relative timing.
      const std::int64_t epoch_shift = std::max<std::int64_t>(1 - minimum_double_mux, 0);
      for (std::size_t i = 0; i < receivers.size(); ++i) {
        const std::uint32_t receiver_physical = CHECK_OK(topology.physical(receivers[i]));
        const auto source_event = static_cast<std::uint32_t>(
            paired_time_to_mux(sender_physical, receiver_physical) + epoch_shift);
        // For physical tile 130, 130 >> 6 is 2, so formatting starts 51 + 4 = 55 cycles after the
        // source event.
        const std::uint32_t format_start =
            source_event + ROW_PHASE_LEAD_CYCLES + 2 * (receiver_physical >> 6);
        const ReceiveRowTiming timing = CHECK_OK(receive_row_timing(plan.receivers[i], 0));
        CHECK_EQ(timing.mode, ReceiveMode::Paired64);
        CHECK_EQ(timing.format_start_cycles, std::optional<std::uint32_t>(format_start));
        CHECK_EQ(timing.pointer_cycles, std::optional<std::uint32_t>(format_start + 2));
        CHECK_EQ(timing.format_end_cycles, std::optional<std::uint32_t>(format_start + COUNT));
        const bool early = CHECK_OK(topology.paired_receiver_is_early(receivers[i], sender));
        // The early row selects the source and returns to neutral COUNT cycles later. The late row
        // must report neither event, not merely different cycles.
        if (early) {
          CHECK_EQ(timing.source_cycles, std::optional<std::uint32_t>(source_event));
          CHECK_EQ(timing.neutral_cycles, std::optional<std::uint32_t>(source_event + COUNT));
        } else {
          CHECK(!timing.source_cycles.has_value());
          CHECK(!timing.neutral_cycles.has_value());
        }
      }
    }
  }
}

// Picks the count so that two controls of the early receiver fall on the same cycle: neutral comes
// count cycles after the source event, and format start comes 51 + 2 * (physical >> 6) cycles
// after it.
CHECK_HARNESS_LOCATION(randomized_coincident_paired_controls_are_rejected);
void randomized_coincident_paired_controls_are_rejected() {
  constexpr int DRAWS = 10000;
  constexpr int REQUIRED_CASES = 64;
  const Topology topology = Topology::d440();
  const auto tile_count = static_cast<std::uint16_t>(topology.tile_count());
  check_harness::Rng rng(0x636f696e63696465);
  int cases = 0;
  // The draw limit ends the loop even if suitable cases are rare.
  for (int draw = 0; draw < DRAWS && cases < REQUIRED_CASES; ++draw) {
    const auto sender = rng.uniform<std::uint16_t>(0, tile_count);
    const auto receiver = rng.uniform<std::uint16_t>(0, tile_count);
    const std::uint16_t partner = CHECK_OK(topology.paired_logical(receiver));
    const std::uint16_t sender_partner = CHECK_OK(topology.paired_logical(sender));
    // Accepts a pair only when its lower tile was drawn, which gives the receivers a fixed order.
    if (receiver > partner)
      continue;
    if (sender == receiver || sender == partner || sender_partner == receiver ||
        sender_partner == partner) {
      continue;
    }
    const bool receiver_early = CHECK_OK(topology.paired_receiver_is_early(receiver, sender));
    const std::uint16_t early = receiver_early ? receiver : partner;
    const std::uint32_t early_physical = CHECK_OK(topology.physical(early));
    const std::uint32_t count = ROW_PHASE_LEAD_CYCLES + 2 * (early_physical >> 6);
    // Drops early tiles whose count would be too small: physical >> 6 of 6 gives 63 and is
    // skipped, 7 gives 65 and is kept.
    if (count < 64)
      continue;
    const std::array<std::uint16_t, 2> receivers = {receiver, partner};
    CHECK_EQ(topology.paired_multicast(sender, receivers, count),
             (std::expected<MulticastPlan, ExchangeError>(
                 std::unexpect, ExchangeError::schedule("paired receive coincident controls"))));
    ++cases;
  }
  // Fails when the draws ran out first, so the check cannot pass with few or no cases tried.
  CHECK_EQ(cases, REQUIRED_CASES);
}

}  // namespace ondrix_exchange::tests
