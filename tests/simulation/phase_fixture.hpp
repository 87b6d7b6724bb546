// Fixtures of the simulator tests: transfers placed through the phase builder and recorded as
// their caller meant them, and the random phases of the builder's property tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/simulation/delivery.hpp"
#include "ondrix/simulation/fabric.hpp"
#include "ondrix/target/topology.hpp"
#include "ondrix_testing/random_phase.hpp"
#include "test_support.hpp"  // prints results in failed assertions

namespace ondrix_exchange::simulation::fixture {

using Tiles = std::vector<std::uint16_t>;

struct PlacedPhase {
  PhasePrograms phase;
  std::vector<IntendedTransfer> transfers;
};

// Patches the send address and one receive address per receiver into the plan.
inline std::expected<void, ExchangeError> patch(MulticastPlan& plan, std::uint32_t send,
                                                std::span<const std::uint32_t> receives) {
  if (auto patched = patch_sender_address(plan.sender, send); !patched)
    return patched;
  for (std::size_t i = 0; i < receives.size(); ++i) {
    if (auto patched = patch_receiver_address(plan.receivers[i], receives[i]); !patched)
      return patched;
  }
  return {};
}

// Places patched plans at their earliest offsets, one after another, and keeps each placed
// transfer as an IntendedTransfer.
class PhaseRecorder {
 public:
  explicit PhaseRecorder(std::uint16_t tile_count = 1472)
      : builder_(PhaseProgramBuilder::create(tile_count)) {}

  std::expected<std::uint32_t, ExchangeError> place(std::uint16_t source, const Tiles& reserved,
                                                    const Tiles& receivers,
                                                    const MulticastPlan& plan, std::uint32_t words,
                                                    IntendedTransfer intended,
                                                    std::uint32_t requested = 0) {
    const auto offset =
        builder_.earliest_transfer_offset(source, reserved, receivers, plan, words, requested);
    if (!offset)
      return offset;
    if (auto timing =
            builder_.append_transfer_at(source, reserved, receivers, plan, *offset, words);
        !timing)
      return std::unexpected(timing.error());
    transfers_.push_back(std::move(intended));
    return offset;
  }

  PhaseProgramBuilder& builder() { return builder_; }

  std::expected<PlacedPhase, ExchangeError> finish() && {
    auto phase = std::move(builder_).finish();
    if (!phase)
      return std::unexpected(phase.error());
    return PlacedPhase{*std::move(phase), std::move(transfers_)};
  }

 private:
  PhaseProgramBuilder builder_;
  std::vector<IntendedTransfer> transfers_;
};

inline const ondrix_target::topology::Topology& d440() {
  static const ondrix_target::topology::Topology topology =
      ondrix_target::topology::Topology::d440();
  return topology;
}

inline std::expected<Simulation, ExchangeError> simulate(const PlacedPhase& placed) {
  return simulate_phase(d440(), placed.phase.programs, placed.phase.tile_event_cycles);
}

// Where the receives of a random phase put their words.
enum class Buffers : std::uint8_t {
  AsDrawn,      // the phase's own addresses: mostly apart, often one after another
  Overlapping,  // 0x50000 plus 0 to 47 8-byte words: most receives share words with others
};

// Draws `draws` transfers of one random phase and places every one the planner accepts.
inline std::expected<PlacedPhase, ExchangeError> random_phase(std::uint64_t seed, int draws,
                                                              Buffers buffers = Buffers::AsDrawn) {
  // The random phases of the builder's property tests, draw for draw (the same seed gives the
  // same transfers): multicasts of 1 to 600 words to 1 to 4 receivers among 20 tiles, and paired
  // multicasts to one or two receiving pairs with the sender's partner reserved; receive
  // addresses often follow on from the tile's previous receive.
  test_support::RandomPhase phase(seed);
  check_harness::Rng buffer_rng(~seed);
  PhaseRecorder recorder;
  for (int draw = 0; draw < draws; ++draw) {
    auto transfer = phase.next();
    if (!transfer)
      continue;
    if (buffers == Buffers::Overlapping) {
      for (std::size_t i = 0; i < transfer->receivers.size(); ++i) {
        const std::uint32_t address = 0x50000 + 8 * buffer_rng.uniform<std::uint32_t>(0, 48);
        if (auto patched = patch_receiver_address(transfer->plan.receivers[i], address); !patched)
          return std::unexpected(patched.error());
        transfer->receive_byte_addresses[i] = address;
      }
    }
    const bool paired =
        !transfer->plan.receivers.empty() &&
        receive_row_timing(transfer->plan.receivers[0], 0).value().mode == ReceiveMode::Paired64;
    const IntendedTransfer intended{transfer->source,
                                    transfer->receivers,
                                    transfer->words,
                                    transfer->send_byte_address,
                                    transfer->receive_byte_addresses,
                                    paired};
    if (auto placed =
            recorder.place(transfer->source, transfer->reserved, transfer->receivers,
                           transfer->plan, transfer->words, intended, transfer->requested);
        !placed)
      return std::unexpected(placed.error());
  }
  return std::move(recorder).finish();
}

}  // namespace ondrix_exchange::simulation::fixture
