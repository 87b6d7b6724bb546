// The timeline of a built phase: an SVG picture with one lane per tile, and a text summary.
//
// Each lane shows what its tile does over the phase's cycles, coloured by transfer:
//
//   tile 6  |      [== send payload ==]                 |   upper half: payloads it sends
//           |[.. mux on source ..][## written ##]     ' |   lower half: what it receives
//   tile 7  |   [== send ==]  [.. source ..][## payload ##]   '  the tile's end
//           0                  cycles -->        lower bound :   | phase length
//
// A receive shows two intervals: the cycles its mux holds the source (light) and the cycles its
// memory is written (solid). A reserved tile shows the wait it keeps for its transfer (grey, in
// the upper half, where the partner's 64-bit send drives its lane).
// The tile that sets the phase length is marked in red, the phase's lower bound by a dashed
// line; hovering a bar names its transfer. Lanes come busiest first (longest event cycles), so a
// picture of all 1472 tiles opens with the tiles that decide the phase; with many lanes they are
// a few pixels high and only every few lanes are labelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "phase_build.hpp"
#include "phase_file.hpp"

namespace ondrix_phase {

// Which tiles get a lane: every busy tile, the N busiest, or the listed tiles in their order.
struct LaneChoice {
  enum class Kind : std::uint8_t { All, Busiest, Listed };
  // One item of a list as written: a tile ("7", first == last) or a range ("0-15").
  struct Item {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
    friend bool operator==(const Item&, const Item&) = default;
  };
  Kind kind = Kind::All;
  std::size_t busiest = 0;
  std::vector<std::uint16_t> tiles;  // Listed: every tile once, in the order first named
  std::vector<Item> items;           // Listed: the list as written
};

// "all", "busiest:N" or a list of tiles and ranges ("1,2,3", "0-15,40"); the error is a message
// naming the option.
[[nodiscard]] std::expected<LaneChoice, std::string> parse_lane_choice(std::string_view text);

// The busy tiles (those with a program), busiest first: longest event cycles, then most words
// moved, then the lower tile number.
[[nodiscard]] std::vector<std::uint16_t> busiest_tiles(const PhaseDescription& description,
                                                       const BuiltPhase& built);

// The tiles that get a lane. A listed tile without a program is refused, as `list --tile` refuses
// it, and so is a listed range without one; a range may hold idle tiles among busy ones, which
// get empty lanes. The error is a message naming the option.
[[nodiscard]] std::expected<std::vector<std::uint16_t>, std::string> choose_lanes(
    const PhaseDescription& description, const BuiltPhase& built, const LaneChoice& choice);

// The picture; `title` heads it (e.g. the phase file's name).
[[nodiscard]] std::string render_timeline_svg(const PhaseDescription& description,
                                              const BuiltPhase& built,
                                              std::span<const std::uint16_t> lanes,
                                              std::string_view title);

// "lower bound 136 set by tile 14 receiving", "lower bound 512 set by the word bound".
[[nodiscard]] std::string lower_bound_text(const ondrix_exchange::scheduling::PhaseBound& bound);

// The line `build` prints: what was placed how, the phase length and the tile that sets it, the
// lower bound and what sets it, and the folder written:
//
//   halo.json: 6 transfers placed in file order, 6 busy tiles, 166 cycles set by tile 14
//   (lower bound 136 set by tile 14 receiving); wrote halo/
[[nodiscard]] std::string build_summary(const PhaseDescription& description,
                                        const BuiltPhase& built, std::string_view phase_name,
                                        std::string_view output_name);

// A few lines for standard output: the phase's length and the tile that sets it against the
// bound and what sets that, the busiest tiles, and how many lanes the picture holds.
[[nodiscard]] std::string timeline_summary(const PhaseDescription& description,
                                           const BuiltPhase& built,
                                           std::span<const std::uint16_t> lanes,
                                           std::string_view title);

}  // namespace ondrix_phase
