// Host request programs and wrappers: the xreq program of a controller tile, the wrappers that
// point a tile at the host link around an operation, and the command read of tile 0.
//
// A controller tile sends the xreq packet, a two-word bitmap naming the target tiles; each target
// runs its target program (host_program.hpp). Both run inside a wrapper:
//
//   host mux -> incoming mux | entry sync | operation body | sync all | exchange mux | return
//
// A tile that is its own controller uses the combined wrapper, which sends the xreq packet right
// after the operation's two-word prefix.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/host_program.hpp"

namespace ondrix_exchange {

// Bitmap indices the two xreq words can hold: 0..=23 in the first word, 24..=55 in the second.
inline constexpr std::uint32_t XREQ_FIRST_WORD_INDICES = 24;
inline constexpr std::uint32_t XREQ_BITMAP_INDICES = 56;

// The xreq program naming every target: one two-word send from `packet_address`, then return;
// its packet words are the bitmap. Target t has bitmap index 2 * (t >> 6) + ((t >> 1) & 1).
// HostPacket for no targets, a packet area not 8-aligned, a target above 4095, or a target whose
// index the bitmap cannot hold (physical tiles from 1792 up).
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError>
assemble_host_xreq_program_for_targets(std::span<const std::uint16_t> target_physical_tiles,
                                       std::uint32_t packet_address);
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program(
    std::uint16_t target_physical_tile, std::uint32_t packet_address);

// Wraps `operation`, which must end with RETURN_INSTRUCTION, for `physical_tile` with the given
// entry sync. Schedule("host target operation return") for an operation without that last word.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t entry_sync);
// The controller's wrapper: entry sync SYNC_HOST_INSTRUCTION.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);
// The target's wrapper: entry sync SYNC_ALL_INSTRUCTION.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);

// A target that is its own controller: the xreq send from `xreq_packet_address` becomes the
// sixth word. Schedule("local host operation return") without the final return,
// Schedule("local host operation prefix") for a body under two words or a packet area not
// 8-aligned.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t xreq_packet_address);

// Tile 0 reads one word of host memory at `host_offset` into `destination_address`, then sends
// it. Packet words: the xreq bitmap of tile 0, then the read request header.
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError> assemble_host_command_read_program(
    std::uint32_t packet_address, std::uint32_t destination_address, std::uint32_t host_offset);

// Appends sync all and the restore of the exchange mux.
void append_local_host_completion(std::vector<std::uint32_t>& instructions);

}  // namespace ondrix_exchange
