// The listing of a tile program: one decoded instruction a line, on the tile's timeline.
//
//   7 words, 7 instructions, 122 cycles
//   offset   issue     end  words              instruction
//        0       0       1  64000000           xpic mux=0 (tile 0) after 1
//        1       1      31  40a0001d           delay 30
//        2      31      52  7a840001           send 21 words from 0x20000 dir 1
//        3      52      64  71794000           sendpic 12 words pic=0x50000
//
// The decoder (diagnostic/decoder.hpp) reads the words; the listing only renders what it
// decoded. The number of a delay is its advance in cycles: the control of a PIC or XPIC delay
// takes effect when the advance ends, the controls of a sendpic or sendpicp the cycle after its
// issue. A mux names a physical tile; with the card's map the listing adds its logical number.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <ondrix/exchange/diagnostic/decoder.hpp>
#include <ondrix/exchange/error.hpp>

#include "phase_build.hpp"
#include "phase_file.hpp"

namespace ondrix_phase {

// The readable form of one decoded instruction, e.g. "delay 112", "xpic mux=9 after 113",
// "send 64 words from 0x20000 dir 2" or "sendpicp 52 cycles, no send, pic=0x50000 xpic=9".
// `logical_of_physical[p]` is the logical tile of physical tile p, when known.
using LogicalTiles = std::vector<std::optional<std::uint16_t>>;
[[nodiscard]] LogicalTiles logical_tiles_of(std::span<const std::uint16_t> logical_to_physical);

[[nodiscard]] std::string describe_instruction(
    const ondrix_exchange::diagnostic::DecodedPlanInstruction& instruction,
    const LogicalTiles& logical_of_physical = {});

// The whole listing: a header line, then one line per instruction. Fails as the decoder does.
[[nodiscard]] std::expected<std::string, ondrix_exchange::ExchangeError> render_listing(
    std::span<const std::uint32_t> words, const LogicalTiles& logical_of_physical = {});

// Whether the words read as a tile program: every word decodes to an instruction. The files a
// build writes always do; a file of other bytes, such as text, holds words that are none. The
// error names the first such word: "not a tile program: word 1 (0x3a226472) is no instruction".
[[nodiscard]] std::expected<void, std::string> check_program_words(
    std::span<const std::uint32_t> words);

// What the tile does in a built phase, for the end of its listing:
//
//   tile 12 in the phase: event cycles 134
//     sends    transfers[2]: 12 -> 11, 13 at offset 30, payload [58, 90)
//     receives transfers[1]: 11 -> 10, 12, mux on the source [1, 33), memory written [65, 97)
[[nodiscard]] std::string render_tile_roles(const PhaseDescription& description,
                                            const BuiltPhase& built, std::uint16_t tile);

}  // namespace ondrix_phase
