// Tile topology of the target: logical-to-physical maps, route displacement, send direction
// and the time to mux between two physical tiles.
//
// Physical tile number: [10..6 row | 5..2 raw column (bit 5: chip half) | 1 lane | 0 parity].
// The functions are total on every 32-bit input: fields are masked before use.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ondrix_target::topology {

inline constexpr std::uint16_t D440_TILE_COUNT = 1472;

// The fields of a physical tile number, drawn above; the one home of the layout for every
// library (the planners read a receiver's row and a tile's lane partner from them).
inline constexpr std::uint32_t PHYSICAL_ROW_SHIFT = 6;
inline constexpr std::uint32_t PHYSICAL_ROW_MASK = 31;
inline constexpr std::uint32_t PHYSICAL_RAW_COLUMN_SHIFT = 2;
inline constexpr std::uint32_t PHYSICAL_RAW_COLUMN_MASK = 15;
// The two tiles of a lane pair differ only in this bit.
inline constexpr std::uint32_t PHYSICAL_LANE_BIT = 2;
inline constexpr std::uint32_t PHYSICAL_PARITY_BIT = 1;
// The high bit of the raw column: the chip half.
inline constexpr std::uint32_t PHYSICAL_HALF_BIT = 0x20;
static_assert(((PHYSICAL_ROW_MASK << PHYSICAL_ROW_SHIFT) &
               (PHYSICAL_RAW_COLUMN_MASK << PHYSICAL_RAW_COLUMN_SHIFT)) == 0);
static_assert(((PHYSICAL_RAW_COLUMN_MASK << PHYSICAL_RAW_COLUMN_SHIFT) &
               (PHYSICAL_LANE_BIT | PHYSICAL_PARITY_BIT)) == 0);
static_assert((PHYSICAL_LANE_BIT & PHYSICAL_PARITY_BIT) == 0);
static_assert(PHYSICAL_HALF_BIT == (8u << PHYSICAL_RAW_COLUMN_SHIFT));

[[nodiscard]] std::uint16_t d440_logical_to_physical(std::uint16_t logical);
[[nodiscard]] std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);
// 1 when the displacement is positive, else 2.
[[nodiscard]] std::uint32_t direction(std::uint32_t source, std::uint32_t destination);
[[nodiscard]] std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);
// The later of the two lanes of the destination pair.
[[nodiscard]] std::int32_t paired_time_to_mux(std::uint32_t source, std::uint32_t destination);

class TopologyError {
 public:
  enum class Kind : std::uint8_t { InvalidMapping, Tile };

  [[nodiscard]] static constexpr TopologyError invalid_mapping() {
    return TopologyError(Kind::InvalidMapping, 0);
  }
  [[nodiscard]] static constexpr TopologyError tile(std::uint16_t tile) {
    return TopologyError(Kind::Tile, tile);
  }
  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  [[nodiscard]] constexpr std::uint16_t tile_number() const { return tile_; }
  friend constexpr bool operator==(const TopologyError&, const TopologyError&) = default;

 private:
  constexpr TopologyError(Kind kind, std::uint16_t tile) : kind_(kind), tile_(tile) {}
  Kind kind_;
  std::uint16_t tile_;
};

// Human-readable form, e.g. "invalid logical-to-physical mapping" or "tile 1472 is not mapped".
[[nodiscard]] std::string to_string(const TopologyError& error);
std::ostream& operator<<(std::ostream& out, const TopologyError& error);

// A logical-to-physical map, indexed by logical tile number; immutable after construction.
class Topology {
 public:
  // Refuses a map that repeats a physical tile or is longer than 16-bit logical numbers index.
  [[nodiscard]] static std::expected<Topology, TopologyError> create(
      std::span<const std::uint16_t> logical_to_physical);
  [[nodiscard]] static Topology d440();

  [[nodiscard]] std::expected<std::uint16_t, TopologyError> physical(std::uint16_t logical) const;
  [[nodiscard]] std::uint32_t tile_count() const {
    return static_cast<std::uint32_t>(logical_to_physical_.size());
  }
  [[nodiscard]] std::span<const std::uint16_t> logical_to_physical() const {
    return logical_to_physical_;
  }

 private:
  explicit Topology(std::vector<std::uint16_t> map) : logical_to_physical_(std::move(map)) {}
  std::vector<std::uint16_t> logical_to_physical_;
};

}  // namespace ondrix_target::topology
