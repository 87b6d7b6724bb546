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
#include "ondrix/exchange/topology.hpp"
#include "ondrix/simulation/delivery.hpp"
#include "ondrix/simulation/fabric.hpp"
#include "ondrix/target/topology.hpp"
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

// The random phases of the builder's property tests, draw for draw (the same seed gives the
// same transfers): multicasts of 1 to 600 words to 1 to 4 receivers among 20 tiles, and paired
// multicasts to one or two receiving pairs with the sender's partner reserved; receive addresses
// often follow on from the tile's previous receive. Each transfer also comes as intended.
class RandomPhase {
 public:
  struct Transfer {
    std::uint16_t source = 0;
    Tiles reserved;
    Tiles receivers;
    MulticastPlan plan;
    std::uint32_t words = 0;
    std::uint32_t requested = 0;
    IntendedTransfer intended;
  };

  explicit RandomPhase(std::uint64_t seed) : rng_(seed), topology_(Topology::d440()) {
    constexpr std::size_t PAIRS = 10;
    while (pairs_.size() < PAIRS) {
      const auto tile = rng_.uniform<std::uint16_t>(0, 1472);
      const std::uint16_t partner = topology_.paired_logical(tile).value();
      const std::uint16_t lower = std::min(tile, partner);
      if (std::ranges::find(pairs_, lower) == pairs_.end())
        pairs_.push_back(lower);
    }
    for (const std::uint16_t lower : pairs_) {
      tiles_.push_back(lower);
      tiles_.push_back(topology_.paired_logical(lower).value());
    }
  }

  std::optional<Transfer> next() {
    return rng_.uniform<int>(0, 4) == 0 ? next_paired() : next_multicast();
  }

 private:
  std::optional<Transfer> next_multicast() {
    Transfer transfer;
    transfer.source = pick_tile();
    const auto receiver_count = rng_.uniform_inclusive<std::size_t>(1, 4);
    while (transfer.receivers.size() < receiver_count) {
      const std::uint16_t tile = pick_tile();
      if (tile != transfer.source &&
          std::ranges::find(transfer.receivers, tile) == transfer.receivers.end()) {
        transfer.receivers.push_back(tile);
      }
    }
    transfer.words = rng_.boolean() ? rng_.uniform_inclusive<std::uint32_t>(1, 600)
                                    : rng_.uniform_inclusive<std::uint32_t>(50, 56);
    auto plan = topology_.multicast(transfer.source, transfer.receivers, transfer.words, 0);
    if (!plan)
      return std::nullopt;
    transfer.plan = *std::move(plan);
    if (!patch_addresses(transfer, /*word_bytes=*/4))
      return std::nullopt;
    if (rng_.uniform<int>(0, 4) == 0) {
      const std::uint16_t tile = pick_tile();
      if (tile != transfer.source &&
          std::ranges::find(transfer.receivers, tile) == transfer.receivers.end()) {
        transfer.reserved.push_back(tile);
      }
    }
    transfer.requested =
        rng_.uniform<std::uint32_t>(0, 4) == 0 ? rng_.uniform<std::uint32_t>(0, 400) : 0;
    return transfer;
  }

  std::optional<Transfer> next_paired() {
    Transfer transfer;
    const std::size_t source_pair = rng_.uniform<std::size_t>(0, pairs_.size());
    transfer.source = rng_.boolean() ? pairs_[source_pair]
                                     : topology_.paired_logical(pairs_[source_pair]).value();
    const auto pair_count = rng_.uniform_inclusive<std::size_t>(1, 2);
    std::vector<std::size_t> chosen;
    while (chosen.size() < pair_count) {
      const std::size_t pair = rng_.uniform<std::size_t>(0, pairs_.size());
      if (pair != source_pair && std::ranges::find(chosen, pair) == chosen.end())
        chosen.push_back(pair);
    }
    for (const std::size_t pair : chosen) {
      transfer.receivers.push_back(pairs_[pair]);
      transfer.receivers.push_back(topology_.paired_logical(pairs_[pair]).value());
    }
    transfer.reserved.push_back(topology_.paired_logical(transfer.source).value());
    transfer.words = rng_.uniform_inclusive<std::uint32_t>(64, 300);
    auto plan = topology_.paired_multicast(transfer.source, transfer.receivers, transfer.words);
    if (!plan)
      return std::nullopt;
    transfer.plan = *std::move(plan);
    if (!patch_addresses(transfer, /*word_bytes=*/8))
      return std::nullopt;
    return transfer;
  }

  std::uint16_t pick_tile() { return tiles_[rng_.uniform<std::size_t>(0, tiles_.size())]; }

  bool patch_addresses(Transfer& transfer, std::uint32_t word_bytes) {
    const std::uint32_t bytes = transfer.words * word_bytes;
    const std::uint32_t source_address = word_bytes * rng_.uniform<std::uint32_t>(0, 0x8000);
    if (!patch_sender_address(transfer.plan.sender, source_address))
      return false;
    transfer.intended = {transfer.source, transfer.receivers, transfer.words, source_address, {},
                         word_bytes == 8};
    for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
      std::uint32_t& next = next_address_[transfer.receivers[i]];
      if (next == 0 || next % word_bytes != 0 || next + bytes > 0xf0000 || rng_.boolean())
        next = 0x40000 + 8 * rng_.uniform<std::uint32_t>(0, 0x8000);
      if (!patch_receiver_address(transfer.plan.receivers[i], next))
        return false;
      transfer.intended.receive_byte_addresses.push_back(next);
      next += bytes;
    }
    return true;
  }

  check_harness::Rng rng_;
  Topology topology_;
  std::vector<std::uint16_t> pairs_;  // the lower tile of each pair
  Tiles tiles_;
  std::map<std::uint16_t, std::uint32_t> next_address_;
};

// Draws `draws` transfers of one random phase and places every one the planner accepts.
inline std::expected<PlacedPhase, ExchangeError> random_phase(std::uint64_t seed, int draws) {
  RandomPhase phase(seed);
  PhaseRecorder recorder;
  for (int draw = 0; draw < draws; ++draw) {
    auto transfer = phase.next();
    if (!transfer)
      continue;
    if (auto placed = recorder.place(transfer->source, transfer->reserved, transfer->receivers,
                                     transfer->plan, transfer->words, transfer->intended,
                                     transfer->requested);
        !placed)
      return std::unexpected(placed.error());
  }
  return std::move(recorder).finish();
}

}  // namespace ondrix_exchange::simulation::fixture
