/*
 * Builds the instruction and packet words that a tile runs for its side of a host transfer, in
 * either direction. Each assembler takes the planned chunks, lays their two-word headers out in
 * order in the packet words, and emits sends that read them from the packet address, so the packet
 * words must lie there when the program runs. Towards the tile only headers are sent; towards the
 * host each header is followed by its payload, and a zero-byte read header closes the stream. Both
 * programs end with a sync and a return.
 */
#include "ondrix/exchange/host_program.hpp"

#include <limits>
#include <ostream>
#include <utility>

#include "host_send.hpp"
#include "ondrix/exchange/host_packet.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {
namespace {

using detail::append_special_load;
using detail::encode_host_send;
using detail::HOST_SEND_WORD_BYTES;
using detail::is_packet_area;

constexpr std::uint32_t HEADER_WORDS = 2;
constexpr std::uint32_t HEADER_BYTES = HEADER_WORDS * HOST_SEND_WORD_BYTES;

void append_header_words(std::vector<std::uint32_t>& words, HostPacketHeader header) {
  words.push_back(header.word0);
  words.push_back(header.word1);
}

// Relies on the caller having set the stream to hexadecimal; only the prefix is written here.
void print_words(std::ostream& out, const std::vector<std::uint32_t>& words) {
  out << '[';
  for (std::size_t i = 0; i < words.size(); ++i)
    out << (i == 0 ? "0x" : ", 0x") << words[i];
  out << ']';
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const TileToHostProgram& program) {
  // The base set below is sticky, so the caller's flags are saved and put back.
  const auto flags = out.flags();
  out << std::hex << "TileToHostProgram { instructions: ";
  print_words(out, program.instructions);
  out << ", packet_words: ";
  print_words(out, program.packet_words);
  out << " }";
  out.flags(flags);
  return out;
}

std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address) {
  const auto chunks = plan_host_to_tile(physical_tile, tile_address, host_offset, bytes);
  if (!chunks)
    return fail(chunks.error());
  if (!is_packet_area(packet_address))
    return fail(ExchangeError::host_packet());

  // m8 carries the word count of the whole transfer: the host writes that many words back.
  TileToHostProgram program;
  // The header sends, the sync and the return take chunks + 2 words, which leaves two for the
  // register load.
  program.instructions.reserve(chunks->size() + 4);
  append_special_load(program.instructions, HOST_TRANSFER_SPECIAL_REGISTER,
                      bytes / HOST_SEND_WORD_BYTES);
  const auto first_header = encode_host_send(HEADER_WORDS, packet_address);
  if (!first_header)
    return fail(first_header.error());
  program.instructions.push_back(*first_header);
  // The send-offs continue the stream from the packet area, one header each.
  for (std::size_t i = 1; i < chunks->size(); ++i)
    program.instructions.push_back(send_off(HEADER_WORDS - 1, HOST_SEND_CONTROL, 0));
  program.instructions.push_back(HOST_TARGET_SYNC_INSTRUCTION);
  program.instructions.push_back(RETURN_INSTRUCTION);

  // Only the last header of the stream keeps its stream-end bits.
  program.packet_words.reserve(HEADER_WORDS * chunks->size());
  // The last chunk is recognised by its address, so the loop must go by reference; a copied chunk
  // would never match and every header would lose its bits.
  for (const HostTransferChunk& chunk : *chunks) {
    HostPacketHeader header = chunk.header;
    if (&chunk != &chunks->back())
      header.word0 &= ~HOST_TO_TILE_STREAM_END_BITS;
    append_header_words(program.packet_words, header);
  }
  return program;
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t command_address) {
  const auto chunks = plan_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  if (!chunks)
    return fail(chunks.error());
  if (!is_packet_area(packet_address))
    return fail(ExchangeError::host_packet());

  TileToHostProgram program;
  // One header more than there are chunks, for the close header.
  program.packet_words.reserve(HEADER_WORDS * (chunks->size() + 1));
  for (const HostTransferChunk& chunk : *chunks)
    append_header_words(program.packet_words, chunk.header);

  // The close header lies directly after the chunk headers.
  const std::uint64_t headers_bytes =
      std::uint64_t{HOST_SEND_WORD_BYTES} * program.packet_words.size();
  // Summed in 64 bits so that running past the 32-bit range is seen rather than wrapped. It must
  // be worked out before the close header is appended: three chunks fill words 0 to 5, so that
  // header starts at word 6.
  const std::uint64_t close_address = packet_address + headers_bytes;
  if (close_address > std::numeric_limits<std::uint32_t>::max())
    return fail(ExchangeError::host_packet());
  // Fails unless the command address is granule-aligned and inside the tile exchange window.
  const auto close = zero_byte_read_packet(physical_tile, command_address);
  if (!close)
    return fail(close.error());
  append_header_words(program.packet_words, *close);

  auto instructions = tile_to_host_target_instructions(*chunks, packet_address,
                                                       static_cast<std::uint32_t>(close_address));
  if (!instructions)
    return fail(instructions.error());
  program.instructions = std::move(*instructions);
  return program;
}

// Expects the chunk headers back to back at the packet address, in the order of the chunks, since
// the header address simply steps by one header per chunk. An empty list is refused, as is a chunk
// that is empty or not a whole number of words.
std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address,
    std::uint32_t close_address) {
  if (chunks.empty() || !is_packet_area(packet_address))
    return fail(ExchangeError::host_packet());

  std::vector<std::uint32_t> instructions;
  instructions.reserve(3 * chunks.size() + 5);
  append_special_load(instructions, HOST_TRANSFER_SPECIAL_REGISTER, 1);
  // Kept in 64 bits so that stepping past the last header cannot wrap to a low address.
  std::uint64_t header_address = packet_address;
  for (const HostTransferChunk& chunk : chunks) {
    // A payload send carries whole words only; a partial word would be dropped silently.
    if (chunk.bytes == 0 || chunk.bytes % HOST_SEND_WORD_BYTES != 0)
      return fail(ExchangeError::host_packet());
    const auto header = encode_host_send(HEADER_WORDS, header_address);
    if (!header)
      return fail(header.error());
    // A payload of n words below the interval gets a delay of interval - n cycles, which fills it
    // exactly. At or above the interval no delay is added, and the unsigned subtraction is never
    // reached.
    const std::uint32_t payload_words = chunk.bytes / HOST_SEND_WORD_BYTES;
    const auto payload = encode_host_send(payload_words, chunk.tile_address);
    if (!payload)
      return fail(payload.error());
    instructions.push_back(*header);
    instructions.push_back(*payload);
    // A short payload is padded so that send and delay take the payload interval together:
    // delay(n) advances n + 1 cycles.
    if (payload_words < HOST_PAYLOAD_INTERVAL_CYCLES)
      instructions.push_back(delay(HOST_PAYLOAD_INTERVAL_CYCLES - 1 - payload_words));
    header_address += HEADER_BYTES;
  }
  // Sent after the last payload, from the address the caller gives; this function does not check
  // that it follows the chunk headers.
  const auto close = encode_host_send(HEADER_WORDS, close_address);
  if (!close)
    return fail(close.error());
  instructions.push_back(*close);
  instructions.push_back(HOST_TARGET_SYNC_INSTRUCTION);
  instructions.push_back(RETURN_INSTRUCTION);
  return instructions;
}

// The base field counts words, so it is scaled back to a byte address. The word is not checked to
// be a send.
std::uint32_t send_address(std::uint32_t word) {
  return field::SEND_BASE.read(word) * HOST_SEND_WORD_BYTES;
}

}  // namespace ondrix_exchange
