/*
 * Turns logical tile numbers into physical ones through a table indexed by logical number, and
 * finds a tile's lane partner by searching that table backwards.
 */
#include "ondrix/exchange/topology.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "ondrix/target/topology.hpp"

namespace ondrix_exchange {
namespace {

// Logical numbers are 16-bit: entries past this index cannot be named.
constexpr std::size_t MAXIMUM_NAMEABLE_TILES = std::size_t{1} << 16;

}  // namespace

std::uint16_t d440_logical_to_physical(std::uint16_t logical) {
  return ondrix_target::topology::d440_logical_to_physical(logical);
}

Topology Topology::d440() {
  std::vector<std::uint16_t> map(ondrix_target::topology::D440_TILE_COUNT);
  for (std::size_t logical = 0; logical < map.size(); ++logical) {
    map[logical] = d440_logical_to_physical(static_cast<std::uint16_t>(logical));
  }
  return Topology(std::move(map));
}

std::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical_.size())
    return fail(ExchangeError::tile(logical));
  return logical_to_physical_[logical];
}

std::expected<std::uint16_t, ExchangeError> Topology::paired_logical(std::uint16_t logical) const {
  const auto own = physical(logical);
  if (!own)
    return fail(own.error());
  // Flipping one bit is its own inverse, so the partner's partner is the tile itself. The XOR is
  // done in int, hence the cast.
  const auto paired_physical =
      static_cast<std::uint16_t>(*own ^ ondrix_target::topology::PHYSICAL_LANE_BIT);
  // With 70000 entries only indices 0 to 65535 are searched; index 65536 would wrap to 0 in the
  // cast below and name the wrong tile.
  const std::size_t searched = std::min(logical_to_physical_.size(), MAXIMUM_NAMEABLE_TILES);
  for (std::size_t index = 0; index < searched; ++index) {
    if (logical_to_physical_[index] == paired_physical)
      return static_cast<std::uint16_t>(index);
  }
  // The error carries the logical number asked about, since the partner has none.
  return fail(ExchangeError::tile(logical));
}

}  // namespace ondrix_exchange
