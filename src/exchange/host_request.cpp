/*
 * Assembles, as plain instruction words, the programs by which a tile names target tiles to the
 * host, and wraps finished operations with the setup and closing they need. A wrapper takes the
 * operation's return off, puts a mux load and an entry sync in front, and adds the completion and
 * a new return behind. Programs that send packet words hand them back beside the instructions; the
 * sends read them from the given packet address, so they must be there when the program runs. No
 * state is kept between calls, and a failed check or encoding yields an error in place of a
 * partial program.
 */
#include "ondrix/exchange/host_request.hpp"

#include <array>

#include "host_send.hpp"
#include "ondrix/exchange/host_packet.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {
namespace {

using detail::append_special_load;
using detail::encode_host_send;
using detail::INCOMING_MUX_SPECIAL_REGISTER;
using detail::is_packet_area;

// Used for the bitmap and for the request header alike, since both are two words long.
constexpr std::uint32_t XREQ_PACKET_WORDS = 2;
// Sends one word: the command word that the read brought in.
constexpr std::uint32_t COMMAND_WORDS = 1;
constexpr std::uint32_t COMMAND_BYTES = 4;
// The command read is tied to this tile in its header, its host mux and its bitmap bit; tile 0 has
// index 0, so bit 0 of word 0 is set.
constexpr std::uint16_t COMMAND_READ_TILE = 0;
// delay(72): the read answer lands before the command word is sent on.
constexpr std::uint32_t COMMAND_READ_WAIT_CYCLES = 72;
// Words of the operation before the combined wrapper's xreq send: the special load.
constexpr std::size_t LOCAL_OPERATION_PREFIX_WORDS = 2;

using XreqBitmap = std::array<std::uint32_t, XREQ_PACKET_WORDS>;

// The bitmap index of a target: 2 * (t >> 6) + ((t >> 1) & 1), that is 2 * row + lane on the
// d440 map.
constexpr std::uint32_t xreq_bitmap_index(std::uint16_t physical_tile) {
  // Bit 0 and bits 2 to 5 of the tile do not reach the index, so several tiles share one: 66 and
  // 67 both give 2 * 1 + 1 = 3.
  const std::uint32_t tile = physical_tile;
  return 2 * (tile >> 6) + ((tile >> 1) & 1);
}

// Bitmap layout: [word 0: 31..24 zero | 23..0 indices 0..23][word 1: 31..0 indices 24..55].
std::expected<void, ExchangeError> set_xreq_target(XreqBitmap& bitmap,
                                                   std::uint16_t physical_tile) {
  // The bitmap is touched only after both checks pass. Bits are ORed in, so a repeated target, or
  // a second one with the same index, changes nothing.
  if (auto valid = validate_host_tile(physical_tile); !valid)
    return fail(valid.error());
  const std::uint32_t index = xreq_bitmap_index(physical_tile);
  // Without a bit of its own the request would name no tile, or another tile.
  if (index >= XREQ_BITMAP_INDICES)
    return fail(ExchangeError::host_packet());
  // Index 5 sets bit 5 of word 0; index 30 sets bit 30 - 24 = 6 of word 1. The highest index, 55,
  // gives bit 31, so the shift stays within the word.
  if (index < XREQ_FIRST_WORD_INDICES)
    bitmap[0] |= 1u << index;
  else
    bitmap[1] |= 1u << (index - XREQ_FIRST_WORD_INDICES);
  return {};
}

// The wrapper's opening: incoming mux on the host link, then the entry sync.
std::expected<std::vector<std::uint32_t>, ExchangeError> open_host_wrapper(
    std::uint16_t physical_tile, std::uint32_t entry_sync, std::size_t body_words) {
  const auto mux = host_mux_for_tile(physical_tile);
  if (!mux)
    return fail(mux.error());
  std::vector<std::uint32_t> words;
  // Around the body go two words of mux load, one sync, three words of completion and one return.
  // That is seven, so eight extra places avoid a reallocation.
  words.reserve(body_words + 8);
  append_special_load(words, INCOMING_MUX_SPECIAL_REGISTER, *mux);
  words.push_back(entry_sync);
  return words;
}

// Supplies the return that the wrappers took off the operation. It has to come last, or the
// program would leave before the sync and the mux reset.
void close_host_wrapper(std::vector<std::uint32_t>& words) {
  append_local_host_completion(words);
  words.push_back(RETURN_INSTRUCTION);
}

// The wrappers rely on the empty check too: they compute operation.size() - 1, which would wrap
// around for an empty span.
bool ends_with_return(std::span<const std::uint32_t> operation) {
  return !operation.empty() && operation.back() == RETURN_INSTRUCTION;
}

}  // namespace

// One send carries the bits of all targets, so the program is two instructions long however many
// there are. A single bad target fails the whole call.
std::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program_for_targets(
    std::span<const std::uint16_t> target_physical_tiles, std::uint32_t packet_address) {
  // An empty list is refused because its bitmap would be all zero and name no tile.
  if (target_physical_tiles.empty() || !is_packet_area(packet_address))
    return fail(ExchangeError::host_packet());
  XreqBitmap bitmap{};
  for (const std::uint16_t target : target_physical_tiles) {
    if (auto set = set_xreq_target(bitmap, target); !set)
      return fail(set.error());
  }
  const auto send = encode_host_send(XREQ_PACKET_WORDS, packet_address);
  if (!send)
    return fail(send.error());
  return TileToHostProgram{{*send, RETURN_INSTRUCTION}, {bitmap[0], bitmap[1]}};
}

// The span points at the by-value parameter, which lives until this call returns; the result holds
// no reference to it.
std::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program(
    std::uint16_t target_physical_tile, std::uint32_t packet_address) {
  return assemble_host_xreq_program_for_targets(std::span(&target_physical_tile, 1),
                                                packet_address);
}

// An operation of 5 words, return included, becomes 11: 3 of opening, 4 of body, 3 of completion
// and the new return.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t entry_sync) {
  if (!ends_with_return(operation))
    return schedule_error("host target operation return");
  const auto body = operation.first(operation.size() - 1);
  auto words = open_host_wrapper(physical_tile, entry_sync, body.size());
  if (!words)
    return fail(words.error());
  words->insert(words->end(), body.begin(), body.end());
  close_host_wrapper(*words);
  return words;
}

// Differs from wrap_host_target_operation only in the entry sync, which is SYNC_HOST_INSTRUCTION
// here and SYNC_ALL_INSTRUCTION there.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, SYNC_HOST_INSTRUCTION);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation) {
  return wrap_host_operation(physical_tile, operation, SYNC_ALL_INSTRUCTION);
}

// Splices the xreq send into the operation so that one program does both. A body A B C D comes out
// as opening, A, B, xreq, C, D, completion, return.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t xreq_packet_address) {
  if (!ends_with_return(operation))
    return schedule_error("local host operation return");
  const auto body = operation.first(operation.size() - 1);
  // A body of exactly two words is accepted; the rest is then empty and the xreq send comes
  // directly before the completion.
  if (body.size() < LOCAL_OPERATION_PREFIX_WORDS || !is_packet_area(xreq_packet_address))
    return schedule_error("local host operation prefix");
  auto words = open_host_wrapper(physical_tile, SYNC_HOST_INSTRUCTION, body.size() + 1);
  if (!words)
    return fail(words.error());
  const auto xreq = encode_host_send(XREQ_PACKET_WORDS, xreq_packet_address);
  if (!xreq)
    return fail(xreq.error());
  const auto prefix = body.first(LOCAL_OPERATION_PREFIX_WORDS);
  const auto rest = body.subspan(LOCAL_OPERATION_PREFIX_WORDS);
  words->insert(words->end(), prefix.begin(), prefix.end());
  words->push_back(*xreq);
  words->insert(words->end(), rest.begin(), rest.end());
  close_host_wrapper(*words);
  return words;
}

// The program is requester and target in one: it names its own tile in the bitmap, sends the
// header for a 4-byte read to destination_address, and afterwards sends the word found there.
std::expected<TileToHostProgram, ExchangeError> assemble_host_command_read_program(
    std::uint32_t packet_address, std::uint32_t destination_address, std::uint32_t host_offset) {
  if (!is_packet_area(packet_address))
    return fail(ExchangeError::host_packet());
  const auto request =
      host_to_tile_packet(COMMAND_READ_TILE, destination_address, host_offset, COMMAND_BYTES);
  if (!request)
    return fail(request.error());
  // The packet area holds the xreq bitmap, then the request header.
  const auto xreq = encode_host_send(XREQ_PACKET_WORDS, packet_address);
  if (!xreq)
    return fail(xreq.error());
  // The header follows the 8 bytes of bitmap. The sum is made in 64 bits, so a packet address of
  // 0xFFFFFFF8 gives 2^32 and not address 0.
  const std::uint64_t request_address =
      std::uint64_t{packet_address} + XREQ_PACKET_WORDS * detail::HOST_SEND_WORD_BYTES;
  const auto request_send = encode_host_send(XREQ_PACKET_WORDS, request_address);
  if (!request_send)
    return fail(request_send.error());
  const auto command_send = encode_host_send(COMMAND_WORDS, destination_address);
  if (!command_send)
    return fail(command_send.error());
  const auto host_mux = host_mux_for_tile(COMMAND_READ_TILE);
  if (!host_mux)
    return fail(host_mux.error());

  XreqBitmap bitmap{};
  if (auto set = set_xreq_target(bitmap, COMMAND_READ_TILE); !set)
    return fail(set.error());

  TileToHostProgram program;
  // Exactly the number of words pushed below, where each special load counts two and the
  // completion three.
  program.instructions.reserve(15);
  append_special_load(program.instructions, INCOMING_MUX_SPECIAL_REGISTER, *host_mux);
  program.instructions.push_back(SYNC_HOST_INSTRUCTION);
  append_special_load(program.instructions, HOST_TRANSFER_SPECIAL_REGISTER, 1);
  program.instructions.push_back(*xreq);
  program.instructions.push_back(*request_send);
  program.instructions.push_back(HOST_TARGET_SYNC_INSTRUCTION);
  append_local_host_completion(program.instructions);
  // By now the completion has moved the mux off the host link; this sync opens a second phase that
  // holds just the wait and the command send.
  program.instructions.push_back(ENTRY_SYNC_INSTRUCTION);
  program.instructions.push_back(delay(COMMAND_READ_WAIT_CYCLES));
  program.instructions.push_back(*command_send);
  program.instructions.push_back(RETURN_INSTRUCTION);
  // The order must match the two sends: bitmap at packet_address, header 8 bytes later.
  program.packet_words = {bitmap[0], bitmap[1], request->word0, request->word1};
  return program;
}

// Adds three words. The sync comes before the mux load, so the mux stays on the host link until
// that sync has been passed.
void append_local_host_completion(std::vector<std::uint32_t>& instructions) {
  instructions.push_back(SYNC_ALL_INSTRUCTION);
  append_special_load(instructions, INCOMING_MUX_SPECIAL_REGISTER, TILE_MUX_EXCHANGE);
}

}  // namespace ondrix_exchange
