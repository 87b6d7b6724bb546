// Host packet headers: the two header words of host-to-tile and tile-to-host packets.
//
// A tile starts every host packet by sending a two-word header toward the host link. A
// host-to-tile header is a read request (the host writes the bytes into the tile's exchange
// window); a tile-to-host header announces the payload words that follow it. This header also
// gives the host mux and the controller tile of a target. Every function is pure.
//
//   auto header = tile_to_host_packet(/*physical_tile=*/0, /*host_offset=*/64, /*bytes=*/64);
//   // header == HostPacketHeader{0xa0000000, 0x00000011}
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>

#include "ondrix/exchange/error.hpp"

namespace ondrix_exchange {

// The header as sent: `word0` first, then `word1`.
struct HostPacketHeader {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;

  friend constexpr bool operator==(const HostPacketHeader&, const HostPacketHeader&) = default;
};
std::ostream& operator<<(std::ostream& out, const HostPacketHeader& header);

// Size class of a packet. Short: 4..=60 bytes in 4-byte units at a 4-aligned host offset.
// Long: 64..=1024 bytes in 64-byte units at a 64-aligned host offset.
enum class HostPacketSize : std::uint8_t { Short = 0, Long = 1 };
std::ostream& operator<<(std::ostream& out, HostPacketSize size);

// The controller tile that sends the transfer request, and the tile whose memory takes part.
struct HostHierarchy {
  std::uint16_t xreq_physical_tile = 0;
  std::uint16_t target_physical_tile = 0;

  friend constexpr bool operator==(const HostHierarchy&, const HostHierarchy&) = default;
};
std::ostream& operator<<(std::ostream& out, const HostHierarchy& hierarchy);

// Highest physical tile that a host header can carry (12 bits).
inline constexpr std::uint16_t MAX_HOST_PHYSICAL_TILE = 4095;
// Tile addresses a host-to-tile header can name: [begin, end), in 32-byte granules.
inline constexpr std::uint32_t TILE_EXCHANGE_WINDOW_BEGIN = 0x50000;
inline constexpr std::uint32_t TILE_EXCHANGE_WINDOW_END = 0x54000;
inline constexpr std::uint32_t TILE_EXCHANGE_GRANULE_BYTES = 32;
inline constexpr std::uint32_t SHORT_PACKET_MAX_BYTES = 60;
inline constexpr std::uint32_t LONG_PACKET_MIN_BYTES = 64;
inline constexpr std::uint32_t LONG_PACKET_MAX_BYTES = 1024;
// Bits 26 and 27 of a host-to-tile `word0`: set in the last header of a request stream.
inline constexpr std::uint32_t HOST_TO_TILE_STREAM_END_BITS = 0x0c000000;
// The incoming mux that makes a tile listen to the host link is this base plus its column bits.
inline constexpr std::uint32_t HOST_MUX_BASE = 0x600;

// Nothing, or HostPacket when the tile is above MAX_HOST_PHYSICAL_TILE.
[[nodiscard]] std::expected<void, ExchangeError> validate_host_tile(std::uint16_t physical_tile);

// Tile bit 0 in bit 15 and tile bits 1..11 in bits 16..26 of `word0`.
[[nodiscard]] std::uint32_t host_route_word0(std::uint16_t physical_tile);
// Tile bit 0 again, in bit 31 of `word1`.
[[nodiscard]] std::uint32_t host_route_word1(std::uint16_t physical_tile);

// The size class that carries `bytes` at `host_offset` (Short first), or HostPacket.
[[nodiscard]] std::expected<HostPacketSize, ExchangeError> host_packet_size(
    std::uint32_t host_offset, std::uint32_t bytes);

// The low 31 bits of `word1`: host offset and length in units of the class. HostPacket when the
// pair does not fit the class `size` or the offset would reach bit 31.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> host_address_length(
    std::uint32_t host_offset, std::uint32_t bytes, HostPacketSize size);

// A read request for `bytes` of host memory at `host_offset` into the tile at `tile_address`.
// The whole destination range must lie in the tile exchange window.
[[nodiscard]] std::expected<HostPacketHeader, ExchangeError> host_to_tile_packet(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// The announcement of `bytes` of payload to be stored at `host_offset`.
[[nodiscard]] std::expected<HostPacketHeader, ExchangeError> tile_to_host_packet(
    std::uint16_t physical_tile, std::uint32_t host_offset, std::uint32_t bytes);

// A Short read request of zero bytes at host offset 0; closes a tile-to-host program.
[[nodiscard]] std::expected<HostPacketHeader, ExchangeError> zero_byte_read_packet(
    std::uint16_t physical_tile, std::uint32_t dummy_tile_address);

// HOST_MUX_BASE + (physical_tile & 0x3d): 0x600..=0x63d.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> host_mux_for_tile(
    std::uint16_t physical_tile);

// The controller of a target is tile `target & 0x3d`, which shares the target's host mux.
[[nodiscard]] std::expected<HostHierarchy, ExchangeError> host_hierarchy(
    std::uint16_t target_physical_tile);

}  // namespace ondrix_exchange
