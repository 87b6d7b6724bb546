/*
 * Checks how receive controls appear in planned rows and in a paired send. One check draws random
 * multicasts, plans each on the d440 topology and looks in every receiver row for the selection of
 * the neutral mux, then has the row timing reader classify the same row. The other encodes a fixed
 * teardown and pointer set into one two-word send and compares it with a literal pair.
 */
#include "timing_checks.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/receive_controls.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange::tests {
namespace {

constexpr std::uint64_t NEUTRAL_MUX_SEED = 0x6e65757472616c;
constexpr int NEUTRAL_MUX_ITERATIONS = 128;
constexpr std::uint32_t MAXIMUM_RECEIVERS = 4;
constexpr std::uint32_t MAXIMUM_MULTICAST_WORDS = 4148;

// Distinct receivers, none equal to `source`; a clashing draw is drawn again.
std::vector<std::uint16_t> draw_receivers(check_harness::Rng& rng, std::uint16_t source,
                                          std::uint16_t tile_count) {
  // The count is drawn once, before the loop. The loop ends only if tile_count exceeds it, since
  // the source is excluded; 1472 tiles against at most 4 receivers leave ample room.
  const auto receiver_count = rng.uniform_inclusive<std::uint32_t>(1, MAXIMUM_RECEIVERS);
  std::vector<std::uint16_t> receivers;
  while (receivers.size() < receiver_count) {
    const auto tile = rng.uniform<std::uint16_t>(0, tile_count);
    if (tile != source && std::ranges::find(receivers, tile) == receivers.end()) {
      receivers.push_back(tile);
    }
  }
  return receivers;
}

// The opcode is tested as well because the mux bits mean a mux only in a delay XPIC word; in
// another word the same bits could match by chance.
[[nodiscard]] bool selects_neutral_mux(std::uint32_t word) {
  return (word & OPCODE_MASK) == DELAY_XPIC_OPCODE &&
         field::XPIC_MUX.read(word) == TILE_MUX_EXCHANGE;
}

}  // namespace

CHECK_HARNESS_LOCATION(randomized_internal_receives_leave_the_neutral_mux_selected);
void randomized_internal_receives_leave_the_neutral_mux_selected() {
  const Topology topology = Topology::d440();
  const auto tile_count = static_cast<std::uint16_t>(topology.tile_count());
  check_harness::Rng rng(NEUTRAL_MUX_SEED);
  for (int iteration = 0; iteration < NEUTRAL_MUX_ITERATIONS; ++iteration) {
    const auto source = rng.uniform<std::uint16_t>(0, tile_count);
    const std::vector<std::uint16_t> receivers = draw_receivers(rng, source, tile_count);
    const auto words = rng.uniform_inclusive<std::uint32_t>(1, MAXIMUM_MULTICAST_WORDS);
    const MulticastPlan plan = CHECK_OK(topology.multicast(source, receivers, words, 0));
    // Must hold before the loop, which uses one index for both the planned rows and the drawn
    // receivers.
    CHECK_EQ(plan.receivers.size(), receivers.size());
    for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
      const Row& row = plan.receivers[i];
      // Any position from the third word on counts, so the test does not depend on where the
      // transfer length puts the selection. The row needs at least two words for this start to be
      // valid.
      if (!std::any_of(row.begin() + 2, row.end(), selects_neutral_mux)) {
        check_harness::fail_check(
            "every multicast receiver row must hold, after its first two words, a delay XPIC "
            "word selecting TILE_MUX_EXCHANGE (iteration " +
            std::to_string(iteration) + ", source " + std::to_string(source) + ", receiver " +
            std::to_string(receivers[i]) + ", " + std::to_string(words) + " words)");
      }
      // With the teardown in place the row reads as a complete ordinary receive.
      const ReceiveRowTiming timing = CHECK_OK(receive_row_timing(row, 0));
      CHECK_EQ(timing.mode, ReceiveMode::Ordinary);
    }
  }
}

CHECK_HARNESS_LOCATION(paired_send_matches_sdk_full_duplex_oracle);
void paired_send_matches_sdk_full_duplex_oracle() {
  // A teardown and a pointer set at cycle 189, carried by a 43-word send from word 0x14021.
  constexpr ReceiveEvent teardown{189, 0x64000640, ReceiveEventKind::OrdinaryNeutral};
  constexpr ReceiveEvent pointer{189, 0x60015000, ReceiveEventKind::Pointer};
  // The first word holds count 42 from bit 21, 0x14021 from bit 3 and control 1. The second joins
  // both controls: mux 0x640 shifted by 18 is 0x19000000, plus pointer value 0x15000.
  constexpr SendControlPair reference{0xf54a0109, 0x19015000};

  const std::array xpic_first{teardown, pointer};
  CHECK_EQ(CHECK_OK(encode_send_control_pair(42, 0x14021, 1, xpic_first)), reference);
  // The same events in reverse order must give the same pair, so the encoder has to place them by
  // kind and not by position.
  const std::array pic_first{pointer, teardown};
  CHECK_EQ(CHECK_OK(encode_send_control_pair(42, 0x14021, 1, pic_first)), reference);
}

}  // namespace ondrix_exchange::tests
