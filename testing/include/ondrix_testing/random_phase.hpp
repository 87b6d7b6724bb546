// RandomPhase: random transfers among a few d440 tiles, for the properties of the phase builder
// and its equality with the reference builder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/topology.hpp"

namespace ondrix_exchange::test_support {

// Extra draws of a RandomPhase, off by default so that a seed draws the same phase with and
// without them.
struct RandomPhaseOptions {
  // A third of the multicasts take 50 + 2 x row + 0..4 words, row 0..31.
  bool counts_near_row_latency = false;
};

// Draws transfers among a small set of d440 tiles, so that every tile sends and receives many
// times: multicasts of 1 to 600 words to 1 to 4 receivers, and paired multicasts to one or two
// receiving pairs with the sender's partner reserved. Receive addresses often follow on from the
// tile's previous receive.
class RandomPhase {
 public:
  struct Transfer {
    std::uint16_t source = 0;
    std::vector<std::uint16_t> reserved;
    std::vector<std::uint16_t> receivers;
    MulticastPlan plan;
    std::uint32_t words = 0;
    std::uint32_t requested = 0;
    // The byte addresses patched into the rows: the sender's, and each receiver's in order.
    std::uint32_t send_byte_address = 0;
    std::vector<std::uint32_t> receive_byte_addresses;
  };

  using Options = RandomPhaseOptions;

  explicit RandomPhase(std::uint64_t seed, Options options = {})
      : rng_(seed), options_(options), topology_(Topology::d440()) {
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

  // The next transfer; empty when the planner refused the draw (a paired count whose controls
  // coincide, for instance).
  std::optional<Transfer> next() {
    return rng_.uniform<int>(0, 4) == 0 ? next_paired() : next_multicast();
  }

  check_harness::Rng& rng() { return rng_; }
  std::span<const std::uint16_t> tiles() const { return tiles_; }
  const Topology& topology() const { return topology_; }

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
    if (options_.counts_near_row_latency && rng_.uniform<int>(0, 3) == 0) {
      // 52 + 2 x row words and its neighbours: the counts at which a receive's pointer and
      // teardown meet, and the 52-word row shape.
      const std::uint32_t row = rng_.uniform_inclusive<std::uint32_t>(0, 31);
      transfer.words = 50 + 2 * row + rng_.uniform_inclusive<std::uint32_t>(0, 4);
    }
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

  // A random send address; per receiver, the address after its previous receive (half of the
  // time) or a fresh one.
  bool patch_addresses(Transfer& transfer, std::uint32_t word_bytes) {
    const std::uint32_t bytes = transfer.words * word_bytes;
    const std::uint32_t source_address = word_bytes * rng_.uniform<std::uint32_t>(0, 0x8000);
    if (!patch_sender_address(transfer.plan.sender, source_address))
      return false;
    transfer.send_byte_address = source_address;
    for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
      std::uint32_t& next = next_address_[transfer.receivers[i]];
      if (next == 0 || next % word_bytes != 0 || next + bytes > 0xf0000 || rng_.boolean())
        next = 0x40000 + 8 * rng_.uniform<std::uint32_t>(0, 0x8000);
      if (!patch_receiver_address(transfer.plan.receivers[i], next))
        return false;
      transfer.receive_byte_addresses.push_back(next);
      next += bytes;
    }
    return true;
  }

  check_harness::Rng rng_;
  Options options_;
  Topology topology_;
  std::vector<std::uint16_t> pairs_;  // the lower tile of each pair
  std::vector<std::uint16_t> tiles_;
  std::map<std::uint16_t, std::uint32_t> next_address_;
};

}  // namespace ondrix_exchange::test_support
