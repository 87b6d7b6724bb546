#include "ondrix/exchange/host_packet.hpp"

#include <iomanip>
#include <ostream>

namespace ondrix_exchange {
namespace {

// Host-to-tile `word0`, fields combined by OR:
//   [31..30 kind 1,1 | 29 size class | 28 zero | 27..26 stream end | 25..16 tile bits 1..10 |
//    15 tile bit 0 | 14..10 zero | 9 marker 1 | 8..0 exchange address in 32-byte granules]
// A tile of 2048 or more puts its bit 11 on bit 26, which the opcode already sets.
constexpr std::uint32_t HOST_TO_TILE_SHORT_OPCODE = 0xcc000200;
constexpr std::uint32_t HOST_TO_TILE_LONG_OPCODE = 0xec000200;
// Tile-to-host `word0`:
//   [31..30 kind 1,0 | 29 size class | 28..27 zero | 26..16 tile bits 1..11 | 15 tile bit 0 |
//    14..0 zero]
constexpr std::uint32_t TILE_TO_HOST_SHORT_OPCODE = 0x80000000;
constexpr std::uint32_t TILE_TO_HOST_LONG_OPCODE = 0xa0000000;
static_assert((HOST_TO_TILE_LONG_OPCODE ^ HOST_TO_TILE_SHORT_OPCODE) == (1u << 29));
static_assert((TILE_TO_HOST_LONG_OPCODE ^ TILE_TO_HOST_SHORT_OPCODE) == (1u << 29));
static_assert((HOST_TO_TILE_SHORT_OPCODE & HOST_TO_TILE_STREAM_END_BITS) ==
              HOST_TO_TILE_STREAM_END_BITS);

// `word1` of both kinds:
//   [31 tile bit 0 | 30..4 host offset in units | 3..0 length in units]
// A Short unit is 4 bytes, a Long unit 64; a Long length of 16 units (1024 bytes) is written 0.
constexpr std::uint32_t LENGTH_BITS = 4;
constexpr std::uint32_t LENGTH_MASK = (1u << LENGTH_BITS) - 1u;
constexpr std::uint64_t ADDRESS_LENGTH_MAXIMUM = 0x7fffffff;
constexpr std::uint32_t SHORT_UNIT_SHIFT = 2;
constexpr std::uint32_t LONG_UNIT_SHIFT = 6;
constexpr std::uint32_t SHORT_UNIT_BYTES = 1u << SHORT_UNIT_SHIFT;
constexpr std::uint32_t LONG_UNIT_BYTES = 1u << LONG_UNIT_SHIFT;
static_assert(SHORT_PACKET_MAX_BYTES / SHORT_UNIT_BYTES == LENGTH_MASK);
static_assert(LONG_PACKET_MAX_BYTES / LONG_UNIT_BYTES == LENGTH_MASK + 1u);

constexpr std::uint32_t TILE_BIT_0 = 1;
constexpr std::uint32_t ROUTE_WORD0_BIT_0_SHIFT = 15;
constexpr std::uint32_t ROUTE_WORD0_HIGH_SHIFT = 16;
constexpr std::uint32_t ROUTE_WORD1_BIT_0_SHIFT = 31;
// Tile bits 0 and 2..5: the column of a d440 tile, which picks its host link.
constexpr std::uint16_t HOST_COLUMN_BITS = 0x3d;

constexpr std::uint32_t GRANULE_SHIFT = 5;
static_assert((1u << GRANULE_SHIFT) == TILE_EXCHANGE_GRANULE_BYTES);
// The 9-bit exchange address covers exactly the window.
static_assert(((TILE_EXCHANGE_WINDOW_END - TILE_EXCHANGE_WINDOW_BEGIN) >> GRANULE_SHIFT) == 512);

constexpr bool fits_size_class(std::uint32_t host_offset, std::uint32_t bytes,
                               HostPacketSize size) {
  switch (size) {
    case HostPacketSize::Short:
      return bytes >= SHORT_UNIT_BYTES && bytes <= SHORT_PACKET_MAX_BYTES &&
             host_offset % SHORT_UNIT_BYTES == 0 && bytes % SHORT_UNIT_BYTES == 0;
    case HostPacketSize::Long:
      return bytes >= LONG_PACKET_MIN_BYTES && bytes <= LONG_PACKET_MAX_BYTES &&
             host_offset % LONG_UNIT_BYTES == 0 && bytes % LONG_UNIT_BYTES == 0;
  }
  return false;
}

constexpr std::uint32_t unit_shift(HostPacketSize size) {
  switch (size) {
    case HostPacketSize::Short:
      return SHORT_UNIT_SHIFT;
    case HostPacketSize::Long:
      return LONG_UNIT_SHIFT;
  }
  return SHORT_UNIT_SHIFT;
}

// The exchange address of a tile address inside the window, checked in the order: at or above
// the window start, granule-aligned, below the window end.
std::expected<std::uint32_t, ExchangeError> exchange_address(std::uint32_t tile_address) {
  if (tile_address < TILE_EXCHANGE_WINDOW_BEGIN || tile_address % TILE_EXCHANGE_GRANULE_BYTES != 0)
    return fail(ExchangeError::host_packet());
  const std::uint32_t granule = (tile_address - TILE_EXCHANGE_WINDOW_BEGIN) >> GRANULE_SHIFT;
  if (tile_address >= TILE_EXCHANGE_WINDOW_END)
    return fail(ExchangeError::host_packet());
  return granule;
}

std::ostream& print_hex_word(std::ostream& out, std::uint32_t word) {
  const auto flags = out.flags();
  const auto fill = out.fill();
  out << "0x" << std::hex << std::setw(8) << std::setfill('0') << word;
  out.flags(flags);
  out.fill(fill);
  return out;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const HostPacketHeader& header) {
  out << "HostPacketHeader { word0: ";
  print_hex_word(out, header.word0) << ", word1: ";
  return print_hex_word(out, header.word1) << " }";
}

std::ostream& operator<<(std::ostream& out, HostPacketSize size) {
  switch (size) {
    case HostPacketSize::Short:
      return out << "Short";
    case HostPacketSize::Long:
      return out << "Long";
  }
  return out << "HostPacketSize(" << static_cast<int>(size) << ')';
}

std::ostream& operator<<(std::ostream& out, const HostHierarchy& hierarchy) {
  return out << "HostHierarchy { xreq_physical_tile: " << hierarchy.xreq_physical_tile
             << ", target_physical_tile: " << hierarchy.target_physical_tile << " }";
}

std::expected<void, ExchangeError> validate_host_tile(std::uint16_t physical_tile) {
  if (physical_tile > MAX_HOST_PHYSICAL_TILE)
    return fail(ExchangeError::host_packet());
  return {};
}

std::uint32_t host_route_word0(std::uint16_t physical_tile) {
  const std::uint32_t tile = physical_tile;
  return ((tile >> 1) << ROUTE_WORD0_HIGH_SHIFT) | ((tile & TILE_BIT_0) << ROUTE_WORD0_BIT_0_SHIFT);
}

std::uint32_t host_route_word1(std::uint16_t physical_tile) {
  const std::uint32_t tile = physical_tile;
  return (tile & TILE_BIT_0) << ROUTE_WORD1_BIT_0_SHIFT;
}

std::expected<HostPacketSize, ExchangeError> host_packet_size(std::uint32_t host_offset,
                                                              std::uint32_t bytes) {
  if (fits_size_class(host_offset, bytes, HostPacketSize::Short))
    return HostPacketSize::Short;
  if (fits_size_class(host_offset, bytes, HostPacketSize::Long))
    return HostPacketSize::Long;
  return fail(ExchangeError::host_packet());
}

std::expected<std::uint32_t, ExchangeError> host_address_length(std::uint32_t host_offset,
                                                                std::uint32_t bytes,
                                                                HostPacketSize size) {
  // A count or offset outside the class would be cut to units silently, or would spill an
  // oversized length into the offset field.
  if (!fits_size_class(host_offset, bytes, size))
    return fail(ExchangeError::host_packet());
  const std::uint32_t shift = unit_shift(size);
  const std::uint32_t length = (bytes >> shift) & LENGTH_MASK;  // 1024 Long bytes become 0
  const std::uint64_t value =
      (static_cast<std::uint64_t>(host_offset >> shift) << LENGTH_BITS) | length;
  if (value > ADDRESS_LENGTH_MAXIMUM)
    return fail(ExchangeError::host_packet());
  return static_cast<std::uint32_t>(value);
}

std::expected<HostPacketHeader, ExchangeError> host_to_tile_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t tile_address,
                                                                   std::uint32_t host_offset,
                                                                   std::uint32_t bytes) {
  if (auto valid = validate_host_tile(physical_tile); !valid)
    return fail(valid.error());
  const auto granule = exchange_address(tile_address);
  if (!granule)
    return fail(granule.error());
  const auto size = host_packet_size(host_offset, bytes);
  if (!size)
    return fail(size.error());
  // The header names only the start, but the host writes all `bytes` from there: a request
  // running past the window would land outside it. Both terms are small here, so no overflow.
  if (tile_address + bytes > TILE_EXCHANGE_WINDOW_END)
    return fail(ExchangeError::host_packet());
  const auto address_length = host_address_length(host_offset, bytes, *size);
  if (!address_length)
    return fail(address_length.error());
  const std::uint32_t opcode =
      *size == HostPacketSize::Long ? HOST_TO_TILE_LONG_OPCODE : HOST_TO_TILE_SHORT_OPCODE;
  return HostPacketHeader{opcode | host_route_word0(physical_tile) | *granule,
                          host_route_word1(physical_tile) | *address_length};
}

std::expected<HostPacketHeader, ExchangeError> tile_to_host_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t host_offset,
                                                                   std::uint32_t bytes) {
  if (auto valid = validate_host_tile(physical_tile); !valid)
    return fail(valid.error());
  const auto size = host_packet_size(host_offset, bytes);
  if (!size)
    return fail(size.error());
  const auto address_length = host_address_length(host_offset, bytes, *size);
  if (!address_length)
    return fail(address_length.error());
  const std::uint32_t opcode =
      *size == HostPacketSize::Long ? TILE_TO_HOST_LONG_OPCODE : TILE_TO_HOST_SHORT_OPCODE;
  return HostPacketHeader{opcode | host_route_word0(physical_tile),
                          host_route_word1(physical_tile) | *address_length};
}

std::expected<HostPacketHeader, ExchangeError> zero_byte_read_packet(
    std::uint16_t physical_tile, std::uint32_t dummy_tile_address) {
  if (auto valid = validate_host_tile(physical_tile); !valid)
    return fail(valid.error());
  const auto granule = exchange_address(dummy_tile_address);
  if (!granule)
    return fail(granule.error());
  return HostPacketHeader{HOST_TO_TILE_SHORT_OPCODE | host_route_word0(physical_tile) | *granule,
                          host_route_word1(physical_tile)};
}

std::expected<std::uint32_t, ExchangeError> host_mux_for_tile(std::uint16_t physical_tile) {
  if (auto valid = validate_host_tile(physical_tile); !valid)
    return fail(valid.error());
  return HOST_MUX_BASE + static_cast<std::uint32_t>(physical_tile & HOST_COLUMN_BITS);
}

std::expected<HostHierarchy, ExchangeError> host_hierarchy(std::uint16_t target_physical_tile) {
  if (auto valid = validate_host_tile(target_physical_tile); !valid)
    return fail(valid.error());
  return HostHierarchy{static_cast<std::uint16_t>(target_physical_tile & HOST_COLUMN_BITS),
                       target_physical_tile};
}

}  // namespace ondrix_exchange
