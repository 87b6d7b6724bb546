// Host transfer planning: cutting one contiguous byte range into host packets.
//
// A plan is a sequence of chunks in ascending address order, one packet each; no chunk crosses a
// HOST_PAGE_BYTES boundary of host memory. The planner takes its packet builder as a callable, so
// the same cutting serves both directions:
//
//   auto plan = plan_host_transfer(tile_address, host_offset, bytes, /*long_max_bytes=*/256,
//       [&](std::uint32_t, std::uint32_t offset, std::uint32_t count) {
//         return tile_to_host_packet(physical_tile, offset, count);
//       });
//
// Every successful plan is contiguous in both address spaces, sums to `bytes`, and each chunk of
// 64 bytes or more starts 64-aligned in host memory and is a multiple of 64; smaller chunks hold
// at most 60 bytes. On failure no chunk is returned.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <limits>
#include <type_traits>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/host_packet.hpp"

namespace ondrix_exchange {

// One packet of a plan: its header and the byte range it carries.
struct HostTransferChunk {
  HostPacketHeader header;
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;

  friend constexpr bool operator==(const HostTransferChunk&, const HostTransferChunk&) = default;
};
std::ostream& operator<<(std::ostream& out, const HostTransferChunk& chunk);

inline constexpr std::uint32_t HOST_PAGE_BYTES = 4096;
inline constexpr std::uint32_t TILE_TO_HOST_MAX_BYTES = 256;
inline constexpr std::uint32_t HOST_TO_TILE_MAX_BYTES = LONG_PACKET_MAX_BYTES;
// The chunk cut when the host offset is not 64-aligned and more than a Short packet is left.
inline constexpr std::uint32_t HOST_FALLBACK_CHUNK_BYTES = 32;

// A builder of chunk headers: (tile address, host offset, count) -> header or error.
template <class Builder>
concept HostPacketBuilder = std::invocable<Builder&, std::uint32_t, std::uint32_t, std::uint32_t> &&
    std::convertible_to<std::invoke_result_t<Builder&, std::uint32_t, std::uint32_t, std::uint32_t>,
                        std::expected<HostPacketHeader, ExchangeError>>;

namespace detail {

// The size of the next chunk at `host_offset` with `remaining` bytes left (both non-zero):
//
//   host page      |.......... host_offset ---- available ---->|  page end
//   64-aligned and available >= 64 : min(available, long max) rounded down to 64
//   available <= 60                : available (one Short packet)
//   otherwise                      : 32 (moves a 32-aligned offset onto 64 alignment)
constexpr std::uint32_t host_chunk_bytes(std::uint32_t host_offset, std::uint32_t remaining,
                                         std::uint32_t long_max_bytes) {
  const std::uint32_t page_bytes = HOST_PAGE_BYTES - host_offset % HOST_PAGE_BYTES;
  const std::uint32_t available = std::min(remaining, page_bytes);
  if (host_offset % LONG_PACKET_MIN_BYTES == 0 && available >= LONG_PACKET_MIN_BYTES) {
    const std::uint32_t count = std::min(available, long_max_bytes);
    return count - count % LONG_PACKET_MIN_BYTES;
  }
  if (available <= SHORT_PACKET_MAX_BYTES)
    return available;
  return HOST_FALLBACK_CHUNK_BYTES;
}

// Moves `address` past `count` bytes; false when the end leaves the 32-bit range.
constexpr bool advance_host_address(std::uint32_t& address, std::uint32_t count) {
  const std::uint64_t end = std::uint64_t{address} + count;
  if (end > std::numeric_limits<std::uint32_t>::max())
    return false;
  address = static_cast<std::uint32_t>(end);
  return true;
}

}  // namespace detail

// Cuts [tile_address, tile_address + bytes) / [host_offset, host_offset + bytes) into chunks and
// calls `packet` once per chunk, in order. Returns the first error of `packet` unchanged;
// HostPacket when `long_max_bytes` is below 64 (no Long chunk could be cut) or when either address
// leaves the 32-bit range after a chunk.
template <HostPacketBuilder Builder>
[[nodiscard]] std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_transfer(
    std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t long_max_bytes, Builder&& packet) {
  if (long_max_bytes < LONG_PACKET_MIN_BYTES)
    return fail(ExchangeError::host_packet());
  std::vector<HostTransferChunk> chunks;
  for (std::uint32_t remaining = bytes; remaining != 0;) {
    const std::uint32_t count = detail::host_chunk_bytes(host_offset, remaining, long_max_bytes);
    std::expected<HostPacketHeader, ExchangeError> header =
        packet(tile_address, host_offset, count);
    if (!header)
      return fail(header.error());
    chunks.push_back(HostTransferChunk{*header, tile_address, host_offset, count});
    if (!detail::advance_host_address(tile_address, count) ||
        !detail::advance_host_address(host_offset, count))
      return fail(ExchangeError::host_packet());
    remaining -= count;
  }
  return chunks;
}

// Read requests for `bytes` of host memory into the tile: 1024-byte chunks at most. HostPacket
// when `bytes` is 0 or not a multiple of 4, `tile_address` not a multiple of 32 or `host_offset`
// not a multiple of 4, and for every header that host_to_tile_packet refuses.
[[nodiscard]] std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// Writes of `bytes` of tile memory to the host: TILE_TO_HOST_MAX_BYTES chunks at most. HostPacket
// when `bytes` is 0 or not a multiple of 4, `tile_address` or `host_offset` not a multiple of 4,
// and for every header that tile_to_host_packet refuses.
[[nodiscard]] std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

}  // namespace ondrix_exchange
