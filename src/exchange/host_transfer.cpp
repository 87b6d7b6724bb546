/*
 * Checks size and alignment of a host transfer, then leaves the split into chunks to
 * plan_host_transfer. Each direction passes its own byte limit and a callback that makes the
 * header for a chunk from that chunk's offset and size, with the tile number captured once for the
 * whole transfer.
 */
#include "ondrix/exchange/host_transfer.hpp"

#include <ostream>

namespace ondrix_exchange {
namespace {

constexpr std::uint32_t HOST_WORD_BYTES = 4;

// Zero needs its own test because 0 % 4 is 0 as well. 8 passes, 6 does not.
constexpr bool is_whole_word_count(std::uint32_t bytes) {
  return bytes != 0 && bytes % HOST_WORD_BYTES == 0;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const HostTransferChunk& chunk) {
  // std::hex and std::dec change the stream for good, so the caller's flags are saved here and put
  // back after printing.
  const auto flags = out.flags();
  out << "HostTransferChunk { header: " << chunk.header << ", tile_address: 0x" << std::hex
      << chunk.tile_address << ", host_offset: 0x" << chunk.host_offset << std::dec
      << ", bytes: " << chunk.bytes << " }";
  out.flags(flags);
  return out;
}

// The tile address must sit on a whole exchange granule, while the host offset needs word
// alignment only.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  if (!is_whole_word_count(bytes) || tile_address % TILE_EXCHANGE_GRANULE_BYTES != 0 ||
      host_offset % HOST_WORD_BYTES != 0)
    return fail(ExchangeError::host_packet());
  return plan_host_transfer(tile_address, host_offset, bytes, HOST_TO_TILE_MAX_BYTES,
                            [physical_tile](std::uint32_t chunk_tile_address,
                                            std::uint32_t chunk_host_offset, std::uint32_t count) {
                              return host_to_tile_packet(physical_tile, chunk_tile_address,
                                                         chunk_host_offset, count);
                            });
}

// Here word alignment is enough for the tile address too, unlike in plan_host_to_tile.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  if (!is_whole_word_count(bytes) || tile_address % HOST_WORD_BYTES != 0 ||
      host_offset % HOST_WORD_BYTES != 0)
    return fail(ExchangeError::host_packet());
  // A tile-to-host header does not carry the tile address of its payload.
  return plan_host_transfer(
      tile_address, host_offset, bytes, TILE_TO_HOST_MAX_BYTES,
      [physical_tile](std::uint32_t, std::uint32_t chunk_host_offset, std::uint32_t count) {
        return tile_to_host_packet(physical_tile, chunk_host_offset, count);
      });
}

}  // namespace ondrix_exchange
