// Shared fixtures of the workload tests: the card, small settings of every family and a
// generate call that reports its refusal.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "ondrix/exchange/topology.hpp"
#include "ondrix/workloads/families.hpp"

namespace ondrix_exchange::workloads::test_support {

// Supplies the traffic that workload tests run on: a list of family settings, and a generate call
// that turns one entry and a seed into a workload for one shared card. The card is built on the
// first call and lives until the program ends, so references to it stay valid. The card that
// generated() uses is the one tests should also schedule on, since the requests are made for its
// tiles.
inline const Topology& d440() {
  static const Topology topology = Topology::d440();
  return topology;
}

// Small settings of every family: whole-card traffic, few words, so that a phase simulates fast.
struct SmallCase {
  // Holds a view, not a copy; the entries below point at string literals, which outlive every
  // case.
  std::string_view family;
  std::vector<ParameterSetting> settings;
};
// Settings are given by name as numbers, with switches written as 0 or 1, and parameters left out
// take the family's defaults. A family may be listed more than once to reach different settings:
// the second random-sparse case allows up to 4096 words and asks for 60 to 64 receivers.
inline std::vector<SmallCase> small_cases() {
  return {
      {"random-sparse", {{"messages", 2}, {"max-words", 24}, {"max-receivers", 6}}},
      {"random-sparse",
       {{"messages", 1},
        {"max-words", 4096},
        {"log-words", 1},
        {"min-receivers", 60},
        {"max-receivers", 64}}},
      {"wide-multicast", {{"share", 0.05}, {"max-words", 40}, {"max-receivers", 64}}},
      {"hotspot", {{"messages", 1}, {"max-words", 16}, {"max-receivers", 3}}},
      {"neighbours-1d", {{"reach", 2}, {"min-words", 8}, {"max-words", 8}}},
      {"neighbours-1d", {{"multicast", 0}, {"wrap", 0}, {"min-words", 4}, {"max-words", 12}}},
      {"neighbours-2d", {{"diagonals", 1}, {"min-words", 8}, {"max-words", 8}}},
      {"neighbours-2d",
       {{"columns", 46}, {"wrap", 1}, {"multicast", 0}, {"min-words", 4}, {"max-words", 4}}},
      {"all-gather", {{"group-size", 8}, {"min-words", 8}, {"max-words", 8}}},
      {"all-gather", {{"scattered", 1}, {"group-size", 5}, {"min-words", 4}, {"max-words", 9}}},
      {"all-to-all", {{"group-size", 4}, {"min-words", 4}, {"max-words", 8}}},
      {"transpose", {{"min-words", 16}, {"max-words", 16}}},
      {"halves", {{"shift", 5}, {"min-words", 1}, {"max-words", 32}}},
      {"mix",
       {{"messages", 1},
        {"max-words", 24},
        {"paired-share", 0.3},
        {"max-paired-words", 90},
        {"reserved-share", 0.3},
        {"reserved-tiles", 2}}},
  };
}

// EXPECT is used because ASSERT cannot return from a function that has a result. After a refusal
// the test is marked as failed but continues with an empty workload.
inline Workload generated(std::string_view family, const std::vector<ParameterSetting>& settings,
                          std::uint64_t seed) {
  auto workload = generate(d440(), family, settings, seed);
  EXPECT_TRUE(workload.has_value()) << family << ": " << workload.error();
  return workload ? std::move(*workload) : Workload{};
}

}  // namespace ondrix_exchange::workloads::test_support
