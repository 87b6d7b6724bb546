// Topology: the logical-to-physical map of a card, with the tile lookups and the planners.
//
// Callers name tiles by logical number; the instruction words name physical tiles. The
// planners (point-to-point, multicast, paired multicast) are methods of this type and build
// the rows of one transfer from the map and the route timing.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "ondrix/exchange/error.hpp"

namespace ondrix_exchange {

[[nodiscard]] std::uint16_t d440_logical_to_physical(std::uint16_t logical);

class Topology {
 public:
  [[nodiscard]] static Topology d440();
  // A topology over any map; the map's consistency is the caller's business here (the
  // checked constructor lives in ondrix_target::topology).
  explicit Topology(std::vector<std::uint16_t> logical_to_physical)
      : logical_to_physical_(std::move(logical_to_physical)) {}

  [[nodiscard]] std::uint32_t tile_count() const {
    return static_cast<std::uint32_t>(logical_to_physical_.size());
  }
  [[nodiscard]] std::span<const std::uint16_t> logical_to_physical() const {
    return logical_to_physical_;
  }
  // Tile(logical) when `logical` is not below the tile count.
  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;
  // The logical tile that shares this tile's pair (differs in the lane bit).
  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> paired_logical(
      std::uint16_t logical) const;

  // --- planners (plan.hpp, multicast.hpp, paired_multicast.hpp hold their result types) ---

 private:
  std::vector<std::uint16_t> logical_to_physical_;
};

}  // namespace ondrix_exchange
