// Host target programs: the code a target tile runs to send the packets of a host transfer.
//
// A target program is a bare operation: it loads special register 166, sends the planned packet
// headers (and, toward the host, each chunk's payload), then ends with sync 0 and return. It
// selects no incoming mux and holds no host or all-tile sync; the wrappers of host_request.hpp
// add those. The caller places `packet_words` in tile memory from `packet_address` on; the send
// words of the program read them there.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/host_transfer.hpp"

namespace ondrix_exchange {

// The result of every host program builder.
struct TileToHostProgram {
  std::vector<std::uint32_t> instructions;  // in execution order, ending with RETURN_INSTRUCTION
  std::vector<std::uint32_t> packet_words;  // word i goes to packet_address + 4 * i

  friend bool operator==(const TileToHostProgram&, const TileToHostProgram&) = default;
};
std::ostream& operator<<(std::ostream& out, const TileToHostProgram& program);

// A payload send and its padding delay take at least this many cycles per chunk.
inline constexpr std::uint32_t HOST_PAYLOAD_INTERVAL_CYCLES = 18;
// Every send of a host program routes both ways.
inline constexpr std::uint32_t HOST_SEND_CONTROL = 3;
inline constexpr std::uint32_t HOST_PACKET_AREA_ALIGNMENT = 8;
// The sync word that ends every target program.
inline constexpr std::uint32_t HOST_TARGET_SYNC_INSTRUCTION = 0x41800000;
// Special register that a target program loads before its sends.
inline constexpr std::uint32_t HOST_TRANSFER_SPECIAL_REGISTER = 166;

// The read requests of plan_host_to_tile, sent as one stream: one send of the first header and a
// send-off for each further one. Every header but the last has its stream-end bits cleared.
// Plan errors pass through; HostPacket for a packet area not 8-aligned; Schedule("send
// instruction operand") for a packet area at 0x100000 or above.
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address);

// The chunks of plan_tile_to_host, each header followed by its payload, then a zero-byte read of
// `command_address` that closes the transfer. Its header lies right after the chunk headers.
[[nodiscard]] std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t command_address);

// The instruction part of a tile-to-host program: chunk i's header is read at
// packet_address + 8 * i, its payload at its tile address, the close header at `close_address`.
// HostPacket for no chunks, a packet area not 8-aligned, or a chunk whose byte count is not a
// non-zero multiple of 4.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError>
tile_to_host_target_instructions(std::span<const HostTransferChunk> chunks,
                                 std::uint32_t packet_address, std::uint32_t close_address);

// A header as the two packet words that carry it.
[[nodiscard]] constexpr std::array<std::uint32_t, 2> host_packet_words(std::uint32_t word0,
                                                                       std::uint32_t word1) {
  return {word0, word1};
}

// The byte address held in the base field of a send word.
[[nodiscard]] std::uint32_t send_address(std::uint32_t word);

}  // namespace ondrix_exchange
