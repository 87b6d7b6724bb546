/*
 * Translates logical tile numbers to physical ones and computes, from the bit fields of two
 * physical numbers, the signed displacement, direction and time of a route between them. A
 * Topology holds the translation map, either checked for repeats by create() or calculated for the
 * d440 card, and physical() looks numbers up in it. The route functions are plain arithmetic and
 * never consult the map, so a caller must translate logical numbers first.
 */
#include "ondrix/target/topology.hpp"

#include <cstddef>
#include <cstdlib>
#include <ostream>
#include <vector>

namespace ondrix_target::topology {
namespace {

// The d440 card walks 46 logical tiles (23 rows of lane pairs) per block.
constexpr std::uint32_t D440_ROWS = 23;

// Logical numbers are 16-bit, so a map indexes at most this many tiles.
constexpr std::size_t MAXIMUM_MAP_ENTRIES = std::size_t{1} << 16;

constexpr std::int32_t raw_column(std::uint32_t tile) {
  return static_cast<std::int32_t>((tile >> PHYSICAL_RAW_COLUMN_SHIFT) & PHYSICAL_RAW_COLUMN_MASK);
}

constexpr std::int32_t row_of(std::uint32_t tile) {
  return static_cast<std::int32_t>((tile >> PHYSICAL_ROW_SHIFT) & PHYSICAL_ROW_MASK);
}

// Columns folded onto 0..7, the upper half mirrored.
constexpr std::int32_t folded_column(std::int32_t raw) {
  // For 8..15, raw ^ 15 equals 15 - raw: 8 gives 7 and 15 gives 0.
  return raw <= 7 ? raw : raw ^ 15;
}

// Distance of a column from the chip edge of its half, in fabric stages.
constexpr std::int32_t edge_distance(std::int32_t raw) {
  // For 8..15 the XOR with 60 equals 60 - 4 * raw: 8 gives 28 and 15 gives 0.
  return raw <= 7 ? 4 * raw : (4 * raw) ^ 60;
}

// Reduces a masked bit to 0 or 1 whatever its position, so that it can be compared with a half,
// XORed or multiplied.
constexpr std::int32_t bit(std::uint32_t tile, std::uint32_t mask) {
  return (tile & mask) != 0 ? 1 : 0;
}

}  // namespace

std::uint16_t d440_logical_to_physical(std::uint16_t logical) {
  const std::uint32_t pair = logical / 2u;
  const std::uint32_t lane = logical % 2u;
  const std::uint32_t block = pair / D440_ROWS;
  std::uint32_t row = pair % D440_ROWS;
  if (block % 2u == 1u)
    row = D440_ROWS - 1u - row;  // odd blocks run back up the column
  // Two successive blocks share four columns: bit 0 tells them apart and bit 1 is the lane.
  // Logical 47 is pair 23, lane 1, block 1, with row 0 turned to 22, hence 22 * 64 + 1 + 2 = 1411.
  const std::uint32_t column = (block / 2u) * 4u + block % 2u;
  // At most 22 * 64 + 2849 + 2 for the largest 16-bit input, so the result fits 16 bits.
  return static_cast<std::uint16_t>(row * 64u + column + lane * 2u);
}

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = raw_column(source);
  const std::int32_t destination_raw = raw_column(destination);
  const std::int32_t source_mux = folded_column(source_raw) + ((source_raw >> 3) ^ bit(source, 1));
  const std::int32_t base = 6 * (folded_column(destination_raw) - source_mux);

  const std::uint32_t destination_lane = destination & 3u;
  const std::int32_t destination_half = destination_raw >> 3;
  // The addend ends as 1, 2, 4 or 5 on top of a multiple of 6, so the displacement is never 0 and
  // direction() needs no case for a tie. A folded destination of 1 against a source_mux of 2 gives
  // at most -6 + 5 = -1.
  std::int32_t addend = 0;
  if (destination_lane <= 1u) {
    addend = destination_half == static_cast<std::int32_t>(destination_lane) ? 1 : 5;
  } else {
    addend = destination_half == bit(destination, PHYSICAL_PARITY_BIT) ? 2 : 4;
  }
  return base + addend;
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) >= 1 ? 1u : 2u;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = raw_column(source);
  const std::int32_t destination_raw = raw_column(destination);
  const std::int32_t source_low = source_raw & 7;
  const std::int32_t displacement = route_displacement(source, destination);

  const std::int32_t local =
      bit(source, PHYSICAL_HALF_BIT) * 8 + static_cast<std::int32_t>((source >> 3) & 3u);
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = bit(source, PHYSICAL_HALF_BIT) == bit(destination, PHYSICAL_HALF_BIT);
  // Lies in 1..8 within a region and in 9..16 between regions.
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta = 2 * (row_of(source) - row_of(destination));

  return crossing + edge_distance(source_raw) + turn - edge_distance(destination_raw) +
         group_delta + std::abs(displacement) - 34;
}

// The XOR switches between the two lanes in both directions, so naming either tile of the pair as
// the destination gives the same result, the larger time.
std::int32_t paired_time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t first = time_to_mux(source, destination);
  const std::int32_t second = time_to_mux(source, destination ^ PHYSICAL_LANE_BIT);
  return first > second ? first : second;
}

std::string to_string(const TopologyError& error) {
  switch (error.kind()) {
    case TopologyError::Kind::InvalidMapping:
      return "invalid logical-to-physical mapping";
    case TopologyError::Kind::Tile:
      return "tile " + std::to_string(error.tile_number()) + " is not mapped";
  }
  return "unknown topology error";
}

std::ostream& operator<<(std::ostream& out, const TopologyError& error) {
  return out << to_string(error);
}

std::expected<Topology, TopologyError> Topology::create(
    std::span<const std::uint16_t> logical_to_physical) {
  // A longer map would have to repeat a 16-bit physical number, so it is refused before the flags
  // are allocated.
  if (logical_to_physical.size() > MAXIMUM_MAP_ENTRIES) {
    return std::unexpected(TopologyError::invalid_mapping());
  }
  std::vector<bool> seen(MAXIMUM_MAP_ENTRIES, false);
  for (const std::uint16_t physical_tile : logical_to_physical) {
    if (seen[physical_tile])
      return std::unexpected(TopologyError::invalid_mapping());
    seen[physical_tile] = true;
  }
  return Topology(
      std::vector<std::uint16_t>(logical_to_physical.begin(), logical_to_physical.end()));
}

Topology Topology::d440() {
  // No check for repeats here: the numbers are distinct while D440_TILE_COUNT is at most 32 * 46 =
  // 1472, since column plus lane offset then stays below 64. Logical 1472 would get 64, the number
  // logical 2 already has.
  std::vector<std::uint16_t> map(D440_TILE_COUNT);
  for (std::uint16_t logical = 0; logical < D440_TILE_COUNT; ++logical) {
    map[logical] = d440_logical_to_physical(logical);
  }
  return Topology(std::move(map));
}

std::expected<std::uint16_t, TopologyError> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical_.size()) {
    return std::unexpected(TopologyError::tile(logical));
  }
  return logical_to_physical_[logical];
}

}  // namespace ondrix_target::topology
