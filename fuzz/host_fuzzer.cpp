// Fuzz target: host packets, host transfer planning and the host program builders on arbitrary
// tiles, addresses, offsets and counts.
//
// Input: operations until the input ends (at most MAX_OPERATIONS), each an opcode byte, a shape
// byte and the operands the opcode reads. Shape bits widen the operands from the usual ranges
// (tiles up to 4095, tile addresses in the exchange window, small offsets and counts) to any
// 16- or 32-bit value (byte counts to 20 bits), so that both the accepted and the refused
// arguments are reached.
//
// Every result is compared with a model written from the formats: the header words, the size
// classes, the cutting of a transfer, and the instruction and packet words of each program. On
// top of that, every successful plan is checked to be contiguous in both address spaces, to stay
// inside host pages, to keep the packet size rules and to sum to the byte count.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "ondrix/exchange/diagnostic/decoder.hpp"
#include "ondrix/exchange/host_packet.hpp"
#include "ondrix/exchange/host_program.hpp"
#include "ondrix/exchange/host_request.hpp"
#include "ondrix/exchange/host_transfer.hpp"
#include "ondrix/exchange/scalar.hpp"
#include "ondrix/exchange/words.hpp"

namespace {

using namespace ondrix_exchange;
using ondrix_fuzz::hex_words;
using ondrix_fuzz::outcome;

// Bounds the work of one input. Bytes left over after the last allowed operation are ignored.
constexpr std::size_t MAX_OPERATIONS = 16;
// The models add in 64 bits and compare with this limit, so a sum past the 32-bit range shows up
// as a refusal instead of wrapping to a small address.
constexpr std::uint64_t WORD_LIMIT = std::numeric_limits<std::uint32_t>::max();
// Counted in words, not bytes: the highest byte address a send reaches is 0xfffff. The 18-bit
// value fills bits 3 to 20 of the send word, right below the count that model_send puts at bit 21.
constexpr std::uint32_t LARGEST_SEND_WORD_ADDRESS = 0x3ffff;

using Words = std::vector<std::uint32_t>;
template <class T>
using Result = std::expected<T, ExchangeError>;

// The two errors are told apart by the comparison, so a model that can return both has to test its
// arguments in the same order as the library.
const ExchangeError HOST_PACKET = ExchangeError::host_packet();
const ExchangeError SEND_OPERAND = ExchangeError::schedule("send instruction operand");

// Two results agree only when both succeed with equal values or both fail with equal errors. A
// refusal for a different reason therefore counts as a mismatch too.
template <class T>
bool same(const Result<T>& actual, const Result<T>& expected) {
  if (actual.has_value() != expected.has_value())
    return false;
  return actual ? *actual == *expected : actual.error() == expected.error();
}

// --- the model ---------------------------------------------------------------------------------

std::uint32_t model_route0(std::uint32_t tile) {
  // Tile 5 gives (2 << 16) | (1 << 15) = 0x28000: the upper tile bits start at bit 16 and the
  // lowest one lands in bit 15.
  return ((tile >> 1) << 16) | ((tile & 1) << 15);
}
// Repeats the tile's lowest bit at the top of the second header word. The address and length value
// below it is held to 31 bits by model_address_length, so the two never overlap.
std::uint32_t model_route1(std::uint32_t tile) {
  return (tile & 1) << 31;
}

// A byte count of at most 60 here and at least 64 in fits_long means that no request belongs to
// both classes.
bool fits_short(std::uint32_t host_offset, std::uint32_t bytes) {
  return bytes >= 4 && bytes <= 60 && host_offset % 4 == 0 && bytes % 4 == 0;
}
bool fits_long(std::uint32_t host_offset, std::uint32_t bytes) {
  return bytes >= 64 && bytes <= 1024 && host_offset % 64 == 0 && bytes % 64 == 0;
}

// Some requests fit neither class: 128 bytes at host offset 32 are too many for a short packet and
// misaligned for a long one. The cutting in model_plan exists to avoid such pieces.
Result<HostPacketSize> model_size(std::uint32_t host_offset, std::uint32_t bytes) {
  if (fits_short(host_offset, bytes))
    return HostPacketSize::Short;
  if (fits_long(host_offset, bytes))
    return HostPacketSize::Long;
  return std::unexpected(HOST_PACKET);
}

// Packs the host offset above a four-bit length, both counted in units of the class: 4 bytes for
// short, 64 for long. A long packet of 256 bytes at host offset 0x1000 gives (0x40 << 4) | 4 =
// 0x404.
Result<std::uint32_t> model_address_length(std::uint32_t host_offset, std::uint32_t bytes,
                                           HostPacketSize size) {
  const bool is_long = size == HostPacketSize::Long;
  // The class is tested again because check_packets asks for both classes, whichever one the
  // request really fits.
  if (!(is_long ? fits_long(host_offset, bytes) : fits_short(host_offset, bytes)))
    return std::unexpected(HOST_PACKET);
  const unsigned shift = is_long ? 6 : 2;
  // 1024 bytes are 16 units, one more than four bits hold, so the full packet is written as length
  // 0. That stays unambiguous because a request of zero bytes has already been refused.
  const std::uint64_t length = is_long && bytes == 1024 ? 0 : bytes >> shift;
  const std::uint64_t value = (std::uint64_t{host_offset >> shift} << 4) | length;
  // Only short packets can fail here. Offset 0x20000000 becomes (0x8000000 << 4) = 0x80000000, one
  // past the limit, while the largest 32-bit offset in 64-byte units stays far below it.
  if (value > 0x7fffffff)
    return std::unexpected(HOST_PACKET);
  return static_cast<std::uint32_t>(value);
}

// Turns a tile address into a 32-byte slot number inside the window: 0x50040 gives 2. The window
// holds 0x200 slots, so the result stays below bit 9, which the host-to-tile opcodes already set.
Result<std::uint32_t> model_exchange_address(std::uint32_t tile_address) {
  if (tile_address < 0x50000 || tile_address % 32 != 0 || tile_address >= 0x54000)
    return std::unexpected(HOST_PACKET);
  return (tile_address - 0x50000) >> 5;
}

// For tile 5, tile address 0x50040, host offset 0x1000 and 256 bytes the header is 0xec028202,
// 0x80000404. All refusals carry the same error, so the order of the tests cannot be seen from
// outside.
Result<HostPacketHeader> model_host_to_tile(std::uint32_t tile, std::uint32_t tile_address,
                                            std::uint32_t host_offset, std::uint32_t bytes) {
  if (tile > 4095)
    return std::unexpected(HOST_PACKET);
  const auto exchange = model_exchange_address(tile_address);
  if (!exchange)
    return std::unexpected(exchange.error());
  const auto size = model_size(host_offset, bytes);
  if (!size)
    return std::unexpected(size.error());
  // The host writes every requested byte from the start address on: all of them must land in
  // the window.
  if (std::uint64_t{tile_address} + bytes > TILE_EXCHANGE_WINDOW_END)
    return std::unexpected(HOST_PACKET);
  const auto length = model_address_length(host_offset, bytes, *size);
  if (!length)
    return std::unexpected(length.error());
  const std::uint32_t opcode = *size == HostPacketSize::Long ? 0xec000200 : 0xcc000200;
  return HostPacketHeader{opcode | model_route0(tile) | *exchange, model_route1(tile) | *length};
}

// The header names no tile address, because the tile sends the payload itself. The address travels
// only in the chunk, from which model_tile_to_host_instructions builds the payload send.
Result<HostPacketHeader> model_tile_to_host(std::uint32_t tile, std::uint32_t host_offset,
                                            std::uint32_t bytes) {
  if (tile > 4095)
    return std::unexpected(HOST_PACKET);
  const auto size = model_size(host_offset, bytes);
  if (!size)
    return std::unexpected(size.error());
  const auto length = model_address_length(host_offset, bytes, *size);
  if (!length)
    return std::unexpected(length.error());
  const std::uint32_t opcode = *size == HostPacketSize::Long ? 0xa0000000 : 0x80000000;
  return HostPacketHeader{opcode | model_route0(tile), model_route1(tile) | *length};
}

// Uses the short host-to-tile opcode with host offset and length left at zero. It is built
// directly because model_host_to_tile refuses a count of zero. model_tile_to_host_program places
// this packet last, as its closing packet.
Result<HostPacketHeader> model_zero_byte_read(std::uint32_t tile, std::uint32_t tile_address) {
  if (tile > 4095)
    return std::unexpected(HOST_PACKET);
  const auto exchange = model_exchange_address(tile_address);
  if (!exchange)
    return std::unexpected(exchange.error());
  return HostPacketHeader{0xcc000200 | model_route0(tile) | *exchange, model_route1(tile)};
}

// The cutting of one transfer, with `packet` building the headers.
template <class Packet>
Result<std::vector<HostTransferChunk>> model_plan(std::uint32_t tile_address,
                                                  std::uint32_t host_offset, std::uint32_t bytes,
                                                  std::uint32_t long_max, Packet packet) {
  // A smaller maximum would round a long chunk down to zero bytes, and the loop below would never
  // end.
  if (long_max < 64)
    return std::unexpected(HOST_PACKET);
  std::vector<HostTransferChunk> chunks;
  std::uint64_t tile = tile_address;
  std::uint64_t host = host_offset;
  // Example: 200 bytes from host offset 0x20 are cut into 32 bytes up to the 64-byte boundary,
  // then 128 as a long packet, then the remaining 40 as a short one. Zero bytes give an empty
  // plan, which only check_custom_planner can reach, since both direction planners refuse zero
  // first.
  for (std::uint64_t remaining = bytes; remaining != 0;) {
    // Bytes left in the current host page. The result lies between 1 and 4096, with a full page at
    // a page boundary, so a chunk cannot cross a page and there is always something to cut.
    const std::uint64_t page = 4096 - host % 4096;
    const std::uint64_t available = std::min(remaining, page);
    std::uint64_t count = 0;
    // Takes the largest multiple of 64 that the maximum, the page and the remainder allow. A
    // maximum of 100 therefore cuts chunks of 64 bytes.
    if (host % 64 == 0 && available >= 64) {
      count = std::min<std::uint64_t>(available, long_max);
      count -= count % 64;
    } else if (available <= 60) {
      // The rest of the transfer or of the page fits into one short packet.
      count = available;
    } else {
      // Steps of 32 keep the tile address on the 32-byte grid that host-to-tile headers require.
      // From an offset halfway between two 64-byte boundaries one step is enough to reach long
      // packets; from an offset such as 4 the short steps go on until the page or the transfer
      // ends.
      count = 32;
    }
    // Called once for each chunk, in address order, and its first error ends the plan. The casts
    // lose nothing, because both addresses were held to 32 bits after the previous chunk.
    const auto header = packet(static_cast<std::uint32_t>(tile), static_cast<std::uint32_t>(host),
                               static_cast<std::uint32_t>(count));
    if (!header)
      return std::unexpected(header.error());
    chunks.push_back({*header, static_cast<std::uint32_t>(tile), static_cast<std::uint32_t>(host),
                      static_cast<std::uint32_t>(count)});
    tile += count;
    host += count;
    // Tested after the last chunk as well, so a transfer whose end is exactly 2^32 is refused
    // although each of its bytes has a 32-bit address.
    if (tile > WORD_LIMIT || host > WORD_LIMIT)
      return std::unexpected(HOST_PACKET);
    remaining -= count;
  }
  return chunks;
}

Result<std::vector<HostTransferChunk>> model_plan_host_to_tile(std::uint32_t tile,
                                                               std::uint32_t tile_address,
                                                               std::uint32_t host_offset,
                                                               std::uint32_t bytes) {
  // Only the start and the total are tested here. Whether a chunk stays in the tile window is
  // decided by model_host_to_tile for each packet, so a transfer that runs out of the window fails
  // at the first chunk that leaves it.
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 32 != 0 || host_offset % 4 != 0)
    return std::unexpected(HOST_PACKET);
  return model_plan(tile_address, host_offset, bytes, 1024,
                    [&](std::uint32_t address, std::uint32_t offset, std::uint32_t count) {
                      return model_host_to_tile(tile, address, offset, count);
                    });
}

Result<std::vector<HostTransferChunk>> model_plan_tile_to_host(std::uint32_t tile,
                                                               std::uint32_t tile_address,
                                                               std::uint32_t host_offset,
                                                               std::uint32_t bytes) {
  // The tile address needs only word alignment in this direction, as it goes into a send
  // instruction and not into a 32-byte slot number.
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 4 != 0 || host_offset % 4 != 0)
    return std::unexpected(HOST_PACKET);
  // The maximum of 256 bytes is 64 words, the longest send that model_send accepts.
  return model_plan(tile_address, host_offset, bytes, 256,
                    [&](std::uint32_t, std::uint32_t offset, std::uint32_t count) {
                      return model_tile_to_host(tile, offset, count);
                    });
}

// A host send of `words` words from `byte_address`, send control 3.
Result<std::uint32_t> model_send(std::uint32_t words, std::uint64_t byte_address) {
  // The address arrives in 64 bits, so an address computed past 2^32 is refused here instead of
  // wrapping. Its two lowest bits are dropped by the division rather than refused.
  if (words == 0 || words > 64 || byte_address / 4 > LARGEST_SEND_WORD_ADDRESS)
    return std::unexpected(SEND_OPERAND);
  // The count is stored less one. Two words from 0x50008 give (1 << 21) | (0x14002 << 3) | 3 =
  // 0x2a0013 on top of the opcode.
  return SEND_OPCODE | ((words - 1) << 21) | (static_cast<std::uint32_t>(byte_address / 4) << 3) |
         3;
}

// After two setup words, each chunk contributes a send of its two header words, a send of its
// payload and, for a short payload, a delay. One more header send from close_address, a sync and
// the return end the program.
Result<Words> model_tile_to_host_instructions(std::span<const HostTransferChunk> chunks,
                                              std::uint32_t packet_address,
                                              std::uint32_t close_address) {
  if (chunks.empty() || packet_address % 8 != 0)
    return std::unexpected(HOST_PACKET);
  Words words = {setzi_m(8, 1), put_special_from_m8(166)};
  std::uint64_t header_address = packet_address;
  for (const HostTransferChunk& chunk : chunks) {
    // Planned chunks cannot get here, but check_chunk_instructions passes counts of zero and
    // counts that are no multiple of 4.
    if (chunk.bytes == 0 || chunk.bytes % 4 != 0)
      return std::unexpected(HOST_PACKET);
    const auto header = model_send(2, header_address);
    if (!header)
      return std::unexpected(header.error());
    const auto payload = model_send(chunk.bytes / 4, chunk.tile_address);
    if (!payload)
      return std::unexpected(payload.error());
    words.push_back(*header);
    words.push_back(*payload);
    // Fills a short payload up to 18 cycles. A delay lasts one cycle more than its operand: 8
    // words get operand 9, so 8 + 10 = 18. With 17 words the operand is 0 and the delay lasts one
    // cycle; from 18 words on there is none.
    if (chunk.bytes / 4 < 18)
      words.push_back(DELAY_OPCODE | (17 - chunk.bytes / 4));
    // Headers lie back to back in the packet memory, two words each, in chunk order. The packet
    // words laid out by model_tile_to_host_program must keep that order.
    header_address += 8;
  }
  const auto close = model_send(2, close_address);
  if (!close)
    return std::unexpected(close.error());
  words.push_back(*close);
  words.push_back(SYNC_OPCODE);
  words.push_back(RETURN_INSTRUCTION);
  return words;
}

// The instructions send only request headers, one pair of words for each chunk. The first send
// names packet_address, and each later chunk adds one send in the offset form.
Result<TileToHostProgram> model_host_to_tile_program(std::uint32_t tile, std::uint32_t tile_address,
                                                     std::uint32_t host_offset, std::uint32_t bytes,
                                                     std::uint32_t packet_address) {
  const auto chunks = model_plan_host_to_tile(tile, tile_address, host_offset, bytes);
  if (!chunks)
    return std::unexpected(chunks.error());
  if (packet_address % 8 != 0)
    return std::unexpected(HOST_PACKET);
  TileToHostProgram program;
  program.instructions = {setzi_m(8, bytes / 4), put_special_from_m8(166)};
  const auto first = model_send(2, packet_address);
  if (!first)
    return std::unexpected(first.error());
  program.instructions.push_back(*first);
  for (std::size_t i = 1; i < chunks->size(); ++i)
    program.instructions.push_back(0x70200003);  // send_off(1, 3, 0)
  program.instructions.push_back(SYNC_OPCODE);
  program.instructions.push_back(RETURN_INSTRUCTION);
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const HostPacketHeader& header = (*chunks)[i].header;
    // Clears bits 26 and 27 in the first word of each header but the last: 0xec028202 becomes
    // 0xe0028202. A transfer of one chunk keeps its header unchanged.
    program.packet_words.push_back(i + 1 < chunks->size() ? header.word0 & 0xf3ffffff
                                                          : header.word0);
    program.packet_words.push_back(header.word1);
  }
  return program;
}

// The packet words are the chunk headers followed by the closing packet, which the last send of
// the instructions reads. The plan and the closing header are tested before the sends, so a bad
// command address is reported ahead of a send operand out of range.
Result<TileToHostProgram> model_tile_to_host_program(std::uint32_t tile, std::uint32_t tile_address,
                                                     std::uint32_t host_offset, std::uint32_t bytes,
                                                     std::uint32_t packet_address,
                                                     std::uint32_t command_address) {
  const auto chunks = model_plan_tile_to_host(tile, tile_address, host_offset, bytes);
  if (!chunks)
    return std::unexpected(chunks.error());
  if (packet_address % 8 != 0)
    return std::unexpected(HOST_PACKET);
  TileToHostProgram program;
  for (const HostTransferChunk& chunk : *chunks) {
    program.packet_words.push_back(chunk.header.word0);
    program.packet_words.push_back(chunk.header.word1);
  }
  // Must be computed before the closing packet is appended, because it is the end of the chunk
  // headers. Three chunks make six words, so the closing packet lies at packet_address + 24.
  const std::uint64_t close_address =
      packet_address + 4 * std::uint64_t{program.packet_words.size()};
  if (close_address > WORD_LIMIT)
    return std::unexpected(HOST_PACKET);
  const auto close = model_zero_byte_read(tile, command_address);
  if (!close)
    return std::unexpected(close.error());
  program.packet_words.push_back(close->word0);
  program.packet_words.push_back(close->word1);
  auto instructions = model_tile_to_host_instructions(*chunks, packet_address,
                                                      static_cast<std::uint32_t>(close_address));
  if (!instructions)
    return std::unexpected(instructions.error());
  program.instructions = std::move(*instructions);
  return program;
}

// Builds a two-word bitmap with one bit for each group of targets, and a program that sends just
// these two words. An empty list is refused; repeated targets, or targets of one group, set the
// same bit again.
Result<TileToHostProgram> model_xreq(std::span<const std::uint16_t> targets,
                                     std::uint32_t packet_address) {
  if (targets.empty() || packet_address % 8 != 0)
    return std::unexpected(HOST_PACKET);
  std::array<std::uint32_t, 2> bitmap{};
  for (const std::uint32_t target : targets) {
    if (target > 4095)
      return std::unexpected(HOST_PACKET);
    // Target 66 gives 2 * 1 + 1 = 3. The other tile bits do not matter, so 2 and 3 share an index.
    // The limit of 56 is reached at target 0x700, the bound check_requests uses for its usual
    // targets.
    const std::uint32_t index = 2 * (target >> 6) + ((target >> 1) & 1);
    if (index >= 56)
      return std::unexpected(HOST_PACKET);
    // The first word takes 24 indices and the second the remaining 32, so index 24 is bit 0 of the
    // second word.
    if (index < 24)
      bitmap[0] |= 1u << index;
    else
      bitmap[1] |= 1u << (index - 24);
  }
  const auto send = model_send(2, packet_address);
  if (!send)
    return std::unexpected(send.error());
  return TileToHostProgram{{*send, RETURN_INSTRUCTION}, {bitmap[0], bitmap[1]}};
}

// The mask drops bit 1 and everything from bit 6 up: tile 0x43 selects 0x601. check_packets holds
// host_mux_for_tile to the same formula.
Words wrapper_head(std::uint32_t tile, std::uint32_t entry_sync) {
  return {setzi_m(8, 0x600 + (tile & 0x3d)), put_special_from_m8(160), entry_sync};
}
// Writes TILE_MUX_EXCHANGE to the special register that wrapper_head set to the host mux, and only
// after the sync. The return comes last, as nothing behind it would run.
void wrapper_tail(Words& words) {
  words.insert(words.end(), {SYNC_ALL_INSTRUCTION, setzi_m(8, TILE_MUX_EXCHANGE),
                             put_special_from_m8(160), RETURN_INSTRUCTION});
}

// The operation's own return is cut off and wrapper_tail supplies a new one; left in place, it
// would end the program before the mux is switched. An operation that is only a return becomes
// seven words. The missing return is reported before a bad tile, and the two errors differ.
Result<Words> model_wrap(std::uint32_t tile, std::span<const std::uint32_t> operation,
                         std::uint32_t entry_sync) {
  if (operation.empty() || operation.back() != RETURN_INSTRUCTION)
    return std::unexpected(ExchangeError::schedule("host target operation return"));
  if (tile > 4095)
    return std::unexpected(HOST_PACKET);
  Words words = wrapper_head(tile, entry_sync);
  words.insert(words.end(), operation.begin(), operation.end() - 1);
  wrapper_tail(words);
  return words;
}

// Puts the xreq send between the operation's first two words, its setup, and the rest. At least
// three words are needed, two of setup and the return, and an operation of n words grows to n + 7.
Result<Words> model_wrap_combined(std::uint32_t tile, std::span<const std::uint32_t> operation,
                                  std::uint32_t xreq_packet_address) {
  if (operation.empty() || operation.back() != RETURN_INSTRUCTION)
    return std::unexpected(ExchangeError::schedule("local host operation return"));
  if (operation.size() < 3 || xreq_packet_address % 8 != 0)
    return std::unexpected(ExchangeError::schedule("local host operation prefix"));
  if (tile > 4095)
    return std::unexpected(HOST_PACKET);
  const auto xreq = model_send(2, xreq_packet_address);
  if (!xreq)
    return std::unexpected(xreq.error());
  Words words = wrapper_head(tile, SYNC_HOST_INSTRUCTION);
  words.insert(words.end(), operation.begin(), operation.begin() + 2);
  words.push_back(*xreq);
  words.insert(words.end(), operation.begin() + 2, operation.end() - 1);
  wrapper_tail(words);
  return words;
}

// Models the program by which tile 0 asks for its own command word: it sends an xreq and a 4-byte
// read request, syncs, switches the mux and then sends out the word at destination_address. That
// address must therefore suit both a packet slot and a send.
Result<TileToHostProgram> model_command_read(std::uint32_t packet_address,
                                             std::uint32_t destination_address,
                                             std::uint32_t host_offset) {
  if (packet_address % 8 != 0)
    return std::unexpected(HOST_PACKET);
  const auto request = model_host_to_tile(0, destination_address, host_offset, 4);
  if (!request)
    return std::unexpected(request.error());
  const auto xreq = model_send(2, packet_address);
  // The request header follows the two xreq words, hence 8 bytes further on.
  const auto request_send = model_send(2, std::uint64_t{packet_address} + 8);
  const auto command = model_send(1, destination_address);
  for (const auto* send : {&xreq, &request_send, &command}) {
    if (!*send)
      return std::unexpected(send->error());
  }
  TileToHostProgram program;
  program.instructions = {setzi_m(8, 0x600),
                          put_special_from_m8(160),
                          SYNC_HOST_INSTRUCTION,
                          setzi_m(8, 1),
                          put_special_from_m8(166),
                          *xreq,
                          *request_send,
                          SYNC_OPCODE,
                          SYNC_ALL_INSTRUCTION,
                          setzi_m(8, TILE_MUX_EXCHANGE),
                          put_special_from_m8(160),
                          ENTRY_SYNC_INSTRUCTION,
                          DELAY_OPCODE | 72,
                          *command,
                          RETURN_INSTRUCTION};
  // The first two words are the xreq bitmap for target 0, which has index 0; the other two are the
  // read request. The two sends above depend on this order.
  program.packet_words = {1, 0, request->word0, request->word1};
  return program;
}

// --- operands ----------------------------------------------------------------------------------

struct Operands {
  std::uint16_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  std::uint32_t packet_address = 0;
  std::uint32_t command_address = 0;
};

// Usual ranges unless the shape bits widen an operand to any value.
Operands read_operands(ondrix_fuzz::FuzzInput& input, std::uint8_t shape) {
  Operands operands;
  // All six operands are read in full before the shape is applied. Each operation thus takes the
  // same 22 bytes here, and changing a shape bit does not shift the operands that follow.
  const std::uint16_t tile = input.u16();
  const std::uint32_t tile_address = input.u32();
  const std::uint32_t host_offset = input.u32();
  const std::uint32_t bytes = input.u32();
  const std::uint32_t packet_address = input.u32();
  const std::uint32_t command_address = input.u32();
  operands.tile = (shape & 0x01) != 0 ? tile : static_cast<std::uint16_t>(tile & 0xfff);
  // The usual address is a multiple of 4 up to 0x53ffc, inside the window. Shape bit 7 doubles the
  // distance from the window's start, up to 0x57ff8, so that transfers also begin past its end.
  operands.tile_address =
      (shape & 0x02) != 0 ? tile_address : 0x50000 + (tile_address & 0x3ffc) * ((shape >> 7) + 1);
  operands.host_offset = (shape & 0x04) != 0 ? host_offset : (host_offset & 0x3fff) * 4;
  // Widened counts stay below 1 MiB: a tile-to-host plan cuts any count into chunks of at most
  // 256 bytes, so a 32-bit count would only measure the allocator.
  operands.bytes = (shape & 0x08) != 0 ? bytes & 0xfffff : (bytes & 0x1fff) * 4;
  // Usual packet addresses are multiples of 8, which the program builders demand; otherwise most
  // programs would be refused at that first test.
  operands.packet_address =
      (shape & 0x10) != 0 ? packet_address : 0x50000 + (packet_address & 0x3ff8);
  // Usual command addresses are multiples of 32 inside the window, so the closing packet can be
  // built.
  operands.command_address =
      (shape & 0x20) != 0 ? command_address : 0x50000 + (command_address & 0x3fe0);
  if ((shape & 0x40) != 0)
    operands.host_offset |= 0xfffff000;  // near the end of the host address space
  return operands;
}

// --- checks ------------------------------------------------------------------------------------

void check_packets(const Operands& o) {
  // The route words are compared for tiles above 4095 too, since these two functions return plain
  // numbers and have no way to refuse.
  FUZZ_CHECK(host_route_word0(o.tile) == model_route0(o.tile) &&
             host_route_word1(o.tile) == model_route1(o.tile))
      << o.tile;
  const auto size = host_packet_size(o.host_offset, o.bytes);
  FUZZ_CHECK(same(size, model_size(o.host_offset, o.bytes)))
      << outcome(size) << " for " << o.host_offset << ", " << o.bytes;
  // One of the two classes, or both, does not fit the request, so each pass also covers a refusal.
  for (const HostPacketSize klass : {HostPacketSize::Short, HostPacketSize::Long}) {
    const auto length = host_address_length(o.host_offset, o.bytes, klass);
    FUZZ_CHECK(same(length, model_address_length(o.host_offset, o.bytes, klass)))
        << outcome(length) << " for " << o.host_offset << ", " << o.bytes << ' ' << klass;
  }
  const auto to_tile = host_to_tile_packet(o.tile, o.tile_address, o.host_offset, o.bytes);
  FUZZ_CHECK(same(to_tile, model_host_to_tile(o.tile, o.tile_address, o.host_offset, o.bytes)))
      << outcome(to_tile) << " host_to_tile_packet(" << o.tile << ", " << o.tile_address << ", "
      << o.host_offset << ", " << o.bytes << ')';
  const auto to_host = tile_to_host_packet(o.tile, o.host_offset, o.bytes);
  FUZZ_CHECK(same(to_host, model_tile_to_host(o.tile, o.host_offset, o.bytes)))
      << outcome(to_host) << " tile_to_host_packet(" << o.tile << ", " << o.host_offset << ", "
      << o.bytes << ')';
  const auto zero = zero_byte_read_packet(o.tile, o.command_address);
  FUZZ_CHECK(same(zero, model_zero_byte_read(o.tile, o.command_address)))
      << outcome(zero) << " zero_byte_read_packet(" << o.tile << ", " << o.command_address << ')';
  const auto valid = validate_host_tile(o.tile);
  FUZZ_CHECK(valid.has_value() == (o.tile <= 4095)) << o.tile;
  const auto mux = host_mux_for_tile(o.tile);
  const auto hierarchy = host_hierarchy(o.tile);
  // The mux and the hierarchy must accept exactly the tiles that validate_host_tile accepts. The
  // block below relies on this when it reads the hierarchy after testing only the mux.
  FUZZ_CHECK(mux.has_value() == valid.has_value() && hierarchy.has_value() == valid.has_value())
      << o.tile;
  if (mux) {
    FUZZ_CHECK(*mux == 0x600u + (o.tile & 0x3du) && *mux <= 0x63d) << *mux;
    FUZZ_CHECK(hierarchy->xreq_physical_tile == (o.tile & 0x3d) &&
               hierarchy->target_physical_tile == o.tile)
        << *hierarchy;
    // The controller shares its target's host mux.
    const auto controller_mux = host_mux_for_tile(hierarchy->xreq_physical_tile);
    // Holds because masking with 0x3d twice gives the same result as masking once.
    FUZZ_CHECK(controller_mux && *controller_mux == *mux) << outcome(controller_mux);
  }
}

// The properties every successful plan has, whatever the model says.
void check_plan_shape(std::span<const HostTransferChunk> chunks, std::uint32_t tile_address,
                      std::uint32_t host_offset, std::uint32_t bytes, std::uint32_t long_max) {
  // An empty plan is right only for zero bytes, a case that just the custom planner lets through.
  FUZZ_CHECK(chunks.empty() == (bytes == 0))
      << chunks.size() << " chunks for " << bytes << " bytes";
  std::uint64_t tile = tile_address;
  std::uint64_t host = host_offset;
  std::uint64_t total = 0;
  for (const HostTransferChunk& chunk : chunks) {
    FUZZ_CHECK(chunk.tile_address == tile && chunk.host_offset == host)
        << "gap before " << chunk << " (expected tile 0x" << std::hex << tile << ", host 0x" << host
        << ')';
    FUZZ_CHECK(chunk.bytes != 0 && chunk.bytes <= std::max<std::uint32_t>(long_max, 60)) << chunk;
    // A chunk may end exactly at the page boundary: offset 0xfc0 with 64 bytes sums to 4096 and
    // passes.
    FUZZ_CHECK(chunk.host_offset % HOST_PAGE_BYTES + std::uint64_t{chunk.bytes} <= HOST_PAGE_BYTES)
        << "chunk crosses a host page: " << chunk;
    if (chunk.bytes >= 64) {
      FUZZ_CHECK(chunk.host_offset % 64 == 0 && chunk.bytes % 64 == 0) << chunk;
    } else {
      FUZZ_CHECK(chunk.bytes <= 60) << chunk;
    }
    tile += chunk.bytes;
    host += chunk.bytes;
    total += chunk.bytes;
  }
  FUZZ_CHECK(total == bytes) << "chunks sum to " << total << " of " << bytes;
}

void check_plans(const Operands& o) {
  const auto to_tile = plan_host_to_tile(o.tile, o.tile_address, o.host_offset, o.bytes);
  FUZZ_CHECK(same(to_tile, model_plan_host_to_tile(o.tile, o.tile_address, o.host_offset, o.bytes)))
      << outcome(to_tile) << " plan_host_to_tile(" << o.tile << ", 0x" << std::hex << o.tile_address
      << ", 0x" << o.host_offset << ", 0x" << o.bytes << ')';
  if (to_tile) {
    check_plan_shape(*to_tile, o.tile_address, o.host_offset, o.bytes, HOST_TO_TILE_MAX_BYTES);
    for (const HostTransferChunk& chunk : *to_tile) {
      FUZZ_CHECK(chunk.tile_address >= TILE_EXCHANGE_WINDOW_BEGIN &&
                 chunk.tile_address + chunk.bytes <= TILE_EXCHANGE_WINDOW_END &&
                 chunk.tile_address % 32 == 0)
          << chunk;
    }
  }
  const auto to_host = plan_tile_to_host(o.tile, o.tile_address, o.host_offset, o.bytes);
  FUZZ_CHECK(same(to_host, model_plan_tile_to_host(o.tile, o.tile_address, o.host_offset, o.bytes)))
      << outcome(to_host) << " plan_tile_to_host(" << o.tile << ", 0x" << std::hex << o.tile_address
      << ", 0x" << o.host_offset << ", 0x" << o.bytes << ')';
  if (to_host)
    check_plan_shape(*to_host, o.tile_address, o.host_offset, o.bytes, TILE_TO_HOST_MAX_BYTES);

  // Arguments inside every limit always plan.
  const bool plain_tile_to_host = o.tile <= 4095 && o.bytes != 0 && o.bytes % 4 == 0 &&
                                  o.tile_address % 4 == 0 && o.host_offset % 4 == 0 &&
                                  std::uint64_t{o.host_offset} + o.bytes <= 0x20000000 &&
                                  std::uint64_t{o.tile_address} + o.bytes <= WORD_LIMIT;
  // Without this test a refusal shared by library and model would pass unnoticed. The host limit
  // of 0x20000000 is where short packets run out of address bits, and the tile end must stay
  // within WORD_LIMIT because the planner refuses a transfer ending at 2^32.
  if (plain_tile_to_host) {
    FUZZ_CHECK(to_host.has_value()) << outcome(to_host) << " for valid arguments";
  }
}

// Runs the generic planner with a header builder that records its arguments and refuses the call
// numbered failing_chunk, counted from 0. When the plan has no more chunks than that number, the
// refusal never happens and the whole plan is compared.
void check_custom_planner(const Operands& o, std::uint32_t long_max, std::uint32_t failing_chunk) {
  std::vector<HostTransferChunk> seen;
  // Carries the chunk number, so the planner has to hand back the builder's own error and not one
  // of its own.
  const ExchangeError refusal = ExchangeError::count(failing_chunk);
  const auto plan = plan_host_transfer(
      o.tile_address, o.host_offset, o.bytes, long_max,
      [&](std::uint32_t address, std::uint32_t offset,
          std::uint32_t count) -> Result<HostPacketHeader> {
        if (seen.size() == failing_chunk)
          return std::unexpected(refusal);
        // The made-up header holds the two addresses of the call, which ties each chunk of the
        // plan to the call that produced it.
        seen.push_back({HostPacketHeader{address, offset}, address, offset, count});
        return HostPacketHeader{address, offset};
      });
  std::size_t calls = 0;
  const auto expected = model_plan(
      o.tile_address, o.host_offset, o.bytes, long_max,
      [&](std::uint32_t address, std::uint32_t offset, std::uint32_t) -> Result<HostPacketHeader> {
        if (calls++ == failing_chunk)
          return std::unexpected(refusal);
        return HostPacketHeader{address, offset};
      });
  FUZZ_CHECK(same(plan, expected))
      << outcome(plan) << " vs model " << outcome(expected) << " for long maximum " << long_max;
  if (plan) {
    check_plan_shape(*plan, o.tile_address, o.host_offset, o.bytes, long_max);
    // Also shows that the builder was called once for each chunk and in plan order.
    FUZZ_CHECK(std::ranges::equal(*plan, seen)) << "the plan differs from the builder calls";
  }
}

void check_programs(const Operands& o) {
  const auto to_tile = assemble_host_to_tile_target_program(o.tile, o.tile_address, o.host_offset,
                                                            o.bytes, o.packet_address);
  FUZZ_CHECK(same(to_tile, model_host_to_tile_program(o.tile, o.tile_address, o.host_offset,
                                                      o.bytes, o.packet_address)))
      << outcome(to_tile) << " assemble_host_to_tile_target_program(" << o.tile << ", 0x"
      << std::hex << o.tile_address << ", 0x" << o.host_offset << ", 0x" << o.bytes << ", 0x"
      << o.packet_address << ')';
  const auto to_host = assemble_tile_to_host_target_program(
      o.tile, o.tile_address, o.host_offset, o.bytes, o.packet_address, o.command_address);
  FUZZ_CHECK(
      same(to_host, model_tile_to_host_program(o.tile, o.tile_address, o.host_offset, o.bytes,
                                               o.packet_address, o.command_address)))
      << outcome(to_host) << " assemble_tile_to_host_target_program(" << o.tile << ", 0x"
      << std::hex << o.tile_address << ", 0x" << o.host_offset << ", 0x" << o.bytes << ", 0x"
      << o.packet_address << ", 0x" << o.command_address << ')';
  if (!to_host)
    return;
  // Every payload send and its padding delay together take the payload interval.
  const auto decoded = diagnostic::diagnose_plan_program(to_host->instructions, std::nullopt);
  FUZZ_CHECK(decoded.has_value()) << outcome(decoded);
  const auto& instructions = decoded->instructions;
  // Instructions 0 and 1 are the setup and 2 is the first header send, so the first payload is at
  // 3. The bound leaves out the closing send, the sync and the return.
  for (std::size_t i = 3; i + 3 < instructions.size(); ++i) {
    const auto* header = std::get_if<diagnostic::Send>(&instructions[i - 1].operation);
    const auto* payload = std::get_if<diagnostic::Send>(&instructions[i].operation);
    // Keeps only a send that directly follows a two-word header send. A payload of two words
    // cannot be mistaken for a header, as its padding delay stands between it and the next send.
    if (header == nullptr || payload == nullptr || header->words != 2)
      continue;
    std::uint32_t cycles = payload->words;
    if (std::holds_alternative<diagnostic::Delay>(instructions[i + 1].operation))
      cycles += instructions[i + 1].end_cycle - instructions[i + 1].start_cycle;
    // A payload longer than the interval takes its own length and carries no delay.
    FUZZ_CHECK(cycles == std::max<std::uint32_t>(payload->words, HOST_PAYLOAD_INTERVAL_CYCLES))
        << "payload interval " << cycles << " at instruction " << i << ": "
        << hex_words(to_host->instructions);
  }
}

void check_chunk_instructions(ondrix_fuzz::FuzzInput& input, std::uint8_t shape) {
  // Builds up to five chunks by hand, without the planner, to reach counts and addresses that no
  // plan contains. The headers stay at their defaults, because the model's instructions depend
  // only on the tile address and the byte count.
  std::vector<HostTransferChunk> chunks(input.below(6));
  for (HostTransferChunk& chunk : chunks) {
    chunk.tile_address = (shape & 0x02) != 0 ? input.u32() : 0x50000 + (input.u16() & 0xfffc);
    // The usual counts are multiples of 4 from 0 to 508, which includes both refusals: an empty
    // chunk, and one above the 256 bytes a send can carry.
    chunk.bytes = (shape & 0x08) != 0 ? input.u32() : input.u16() & 0x1fc;
    chunk.host_offset = input.u32();
  }
  const std::uint32_t packet_address =
      (shape & 0x10) != 0 ? input.u32() : 0x50000 + (input.u16() & 0x3ff8);
  const std::uint32_t close_address = (shape & 0x20) != 0 ? input.u32() : packet_address + 0x100;
  const auto words = tile_to_host_target_instructions(chunks, packet_address, close_address);
  FUZZ_CHECK(same(words, model_tile_to_host_instructions(chunks, packet_address, close_address)))
      << outcome(words) << " for " << chunks.size() << " chunks at 0x" << std::hex
      << packet_address;
}

void check_requests(ondrix_fuzz::FuzzInput& input, const Operands& o) {
  // The list may be empty, which must be refused.
  std::vector<std::uint16_t> targets(input.below(6));
  for (std::uint16_t& target : targets)
    target = input.u16() % (o.tile > 0x800 ? 0x10000 : 0x700);
  const auto xreq = assemble_host_xreq_program_for_targets(targets, o.packet_address);
  FUZZ_CHECK(same(xreq, model_xreq(targets, o.packet_address)))
      << outcome(xreq) << " xreq for " << targets.size() << " targets at 0x" << std::hex
      << o.packet_address;
  // The version for one tile must give the same result as a list holding just that tile.
  const auto single = assemble_host_xreq_program(o.tile, o.packet_address);
  const std::uint16_t one[1] = {o.tile};
  FUZZ_CHECK(same(single, model_xreq(one, o.packet_address))) << outcome(single);

  // An operation: fuzzed words, usually ending with the return.
  Words operation(input.below(8));
  for (std::uint32_t& word : operation)
    word = input.u32();
  // The flag is read only for a non-empty operation. Operations without the return stay in the
  // mix, so that their refusal is compared as well.
  if (!operation.empty() && input.flag())
    operation.back() = RETURN_INSTRUCTION;
  // The two named wrappers differ only in the sync they enter with, so one model serves both.
  for (const std::uint32_t entry_sync : {SYNC_HOST_INSTRUCTION, SYNC_ALL_INSTRUCTION}) {
    const auto wrapped = entry_sync == SYNC_HOST_INSTRUCTION
                             ? wrap_host_xreq_operation(o.tile, operation)
                             : wrap_host_target_operation(o.tile, operation);
    FUZZ_CHECK(same(wrapped, model_wrap(o.tile, operation, entry_sync)))
        << outcome(wrapped) << " wrapping " << hex_words(operation);
  }
  // The general wrapper takes any word as its entry sync and must copy it through unchanged.
  const std::uint32_t entry_sync = input.u32();
  const auto wrapped = wrap_host_operation(o.tile, operation, entry_sync);
  FUZZ_CHECK(same(wrapped, model_wrap(o.tile, operation, entry_sync))) << outcome(wrapped);
  const auto combined = wrap_combined_host_operation(o.tile, operation, o.packet_address);
  FUZZ_CHECK(same(combined, model_wrap_combined(o.tile, operation, o.packet_address)))
      << outcome(combined) << " combining " << hex_words(operation) << " at 0x" << std::hex
      << o.packet_address;

  const auto command =
      assemble_host_command_read_program(o.packet_address, o.command_address, o.host_offset);
  FUZZ_CHECK(same(command, model_command_read(o.packet_address, o.command_address, o.host_offset)))
      << outcome(command) << " command read at 0x" << std::hex << o.packet_address << ", 0x"
      << o.command_address << ", 0x" << o.host_offset;

  // Starts from zero to three words, to see that the completion is appended behind existing words.
  // It consists of the first three words of wrapper_tail, without the return.
  Words completed(input.below(4), 0);
  const std::size_t before = completed.size();
  append_local_host_completion(completed);
  FUZZ_CHECK(completed.size() == before + 3 && completed[before] == SYNC_ALL_INSTRUCTION &&
             completed[before + 1] == setzi_m(8, TILE_MUX_EXCHANGE) &&
             completed[before + 2] == put_special_from_m8(160))
      << hex_words(completed);
}

}  // namespace

// Runs the operations one after another. An input that ends inside an operation still runs it,
// with the missing operands read as zeros. A mismatch does not return but traps inside FUZZ_CHECK.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ondrix_fuzz::FuzzInput input(data, size);
  for (std::size_t step = 0; step < MAX_OPERATIONS && !input.empty(); ++step) {
    const std::uint8_t opcode = input.u8();
    const std::uint8_t shape = input.u8();
    // Read for each opcode, even though check_chunk_instructions makes no use of them, so the
    // layout of an operation's first 24 bytes does not depend on its opcode.
    const Operands operands = read_operands(input, shape);
    switch (opcode % 6) {
      case 0:
        check_packets(operands);
        break;
      case 1:
        check_plans(operands);
        break;
      case 2: {
        // Reaches maxima below 64, which are refused, values that are no multiple of 64, and
        // values above the 1024 bytes of the largest real packet.
        const std::uint32_t long_max = input.u16() % 2048;
        check_custom_planner(operands, long_max, input.below(40));
        break;
      }
      case 3:
        check_programs(operands);
        break;
      case 4:
        check_chunk_instructions(input, shape);
        break;
      default:
        check_requests(input, operands);
        break;
    }
  }
  return 0;
}
