/*
 * Compares host packet headers, transfer plans and assembled instruction words with literal
 * reference values, and tests timing properties of programs built for seeded random transfers.
 * Results arrive as std::expected: CHECK_OK unwraps the ones that must succeed, while outcome
 * drops the value type so that failures of different calls fit one table. The target checks plan
 * or encode a packet, assemble the program around it, pick out its sends, and compare their
 * addresses before comparing the full word list. Each check builds its own inputs and shares no
 * mutable state, so their order does not matter.
 */
#include "host_checks.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/host_packet.hpp"
#include "ondrix/exchange/host_program.hpp"
#include "ondrix/exchange/host_request.hpp"
#include "ondrix/exchange/host_transfer.hpp"
#include "ondrix/exchange/scalar.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange::tests {
namespace {

using Words = std::vector<std::uint32_t>;
using HeaderResult = std::expected<HostPacketHeader, ExchangeError>;

// Expected directly before the return of a bare target operation, see check_bare_target_operation.
constexpr std::uint32_t SYNC_ZERO = 0x41800000;

// A header builder call and the header it must give.
struct HeaderCase {
  std::string_view call;
  // Holds the whole result, not an unwrapped header, so a call that fails shows up as a mismatch
  // under its own label.
  HeaderResult actual;
  HostPacketHeader expected;
};

// A call that must fail with `expected`.
struct RejectedCase {
  std::string_view call;
  std::expected<void, ExchangeError> actual;
};

// Copies the error if there is one and otherwise returns an empty success. Without T, header and
// plan results can be compared through the same type.
template <class T>
std::expected<void, ExchangeError> outcome(const std::expected<T, ExchangeError>& result) {
  if (!result)
    return std::unexpected(result.error());
  return {};
}

// The default argument is evaluated where the function is called, so `where` names the check that
// passed the table and not this loop.
void check_headers(std::initializer_list<HeaderCase> cases,
                   std::source_location where = std::source_location::current()) {
  for (const HeaderCase& entry : cases)
    check_harness::check_equal(entry.actual, HeaderResult(entry.expected), entry.call,
                               "expected header", where);
}

void check_rejected(std::initializer_list<RejectedCase> cases, ExchangeError expected,
                    std::source_location where = std::source_location::current()) {
  // A call that succeeds holds no error and differs from this value, so a case passes only by
  // failing with exactly the given error.
  const std::expected<void, ExchangeError> refused = std::unexpected(expected);
  for (const RejectedCase& entry : cases)
    check_harness::check_equal(entry.actual, refused, entry.call, "expected error", where);
}

// Only the opcode bits are compared, so sends with different addresses and lengths all match.
bool is_send_word(std::uint32_t word) {
  return (word & LONG_OPCODE_MASK) == SEND_OPCODE;
}
bool is_send_off_word(std::uint32_t word) {
  return (word & LONG_OPCODE_MASK) == SEND_OFF_OPCODE;
}

// Program order is kept; callers index the result to tell header, payload and closing sends apart.
Words send_words(std::span<const std::uint32_t> instructions) {
  Words sends;
  std::ranges::copy_if(instructions, std::back_inserter(sends), is_send_word);
  return sends;
}

// The word right before the final return of a program.
std::uint32_t word_before_return(const Words& instructions) {
  // The reads below need two words: with fewer, size() - 2 would wrap around to a huge index.
  CHECK(instructions.size() >= 2);
  CHECK_EQ(instructions.back(), RETURN_INSTRUCTION);
  return instructions[instructions.size() - 2];
}

// A target program is a bare operation: no host or all-tile sync of a wrapper.
void check_bare_target_operation(const Words& instructions) {
  CHECK_EQ(word_before_return(instructions), SYNC_ZERO);
  CHECK(std::ranges::find(instructions, SYNC_HOST_INSTRUCTION) == instructions.end());
  CHECK(std::ranges::find(instructions, SYNC_ALL_INSTRUCTION) == instructions.end());
}

// A plan covers its range in ascending, contiguous chunks that stay inside host pages and keep
// to the two size classes.
void check_plan_covers(const std::vector<HostTransferChunk>& plan, std::uint32_t tile_address,
                       std::uint32_t host_offset, std::uint32_t bytes,
                       std::uint32_t long_max_bytes) {
  CHECK(!plan.empty());
  // The running positions are 64 bits wide, so adding chunk sizes near the top of the 32-bit range
  // cannot wrap and hide a gap.
  std::uint64_t next_tile = tile_address;
  std::uint64_t next_host = host_offset;
  for (const HostTransferChunk& chunk : plan) {
    CHECK_EQ(std::uint64_t{chunk.tile_address}, next_tile);
    CHECK_EQ(std::uint64_t{chunk.host_offset}, next_host);
    CHECK(chunk.bytes != 0 && chunk.bytes <= long_max_bytes);
    // The first and last byte must share a page. The -1 lets a chunk end exactly on a page
    // boundary; it relies on bytes being nonzero, which the check above requires.
    CHECK_EQ(chunk.host_offset / HOST_PAGE_BYTES,
             (chunk.host_offset + chunk.bytes - 1) / HOST_PAGE_BYTES);
    // A chunk of 64 bytes or more must start on a multiple of 64 and be a multiple of 64 long.
    // Anything smaller may be at most 60 bytes, which rules out 61 to 63.
    if (chunk.bytes >= 64) {
      CHECK_EQ(chunk.host_offset % 64, 0u);
      CHECK_EQ(chunk.bytes % 64, 0u);
    } else {
      CHECK(chunk.bytes <= 60);
    }
    // Both positions advance by the same amount, so the next chunk has to begin where this one
    // ends on the tile and on the host alike.
    next_tile += chunk.bytes;
    next_host += chunk.bytes;
  }
  // Without gaps or overlaps, the distance travelled equals the sum of the chunk sizes; a plan
  // that stops early or runs over fails here.
  CHECK_EQ(next_tile - tile_address, std::uint64_t{bytes});
}

Words chunk_sizes(const std::vector<HostTransferChunk>& plan) {
  Words sizes;
  for (const HostTransferChunk& chunk : plan)
    sizes.push_back(chunk.bytes);
  return sizes;
}

// Gives the words in the order packet_words stores them, word0 first.
Words words_of(HostPacketHeader header) {
  return {header.word0, header.word1};
}

}  // namespace

// Covers the smallest short packet and a 1024-byte long one, then inputs just outside the accepted
// ranges.
CHECK_HARNESS_LOCATION(host_packets_validate_both_size_classes);
void host_packets_validate_both_size_classes() {
  CHECK_EQ(CHECK_OK(host_packet_size(4, 4)), HostPacketSize::Short);
  CHECK_EQ(CHECK_OK(host_packet_size(1024, 1024)), HostPacketSize::Long);
  // The short and long headers must differ in word0 (0x80000000 against 0xa0000000), because word1
  // alone is ambiguous: 4 bytes at offset 4 give 0x11 here, and so do 64 bytes at offset 64 in the
  // next check.
  check_headers({
      {"tile_to_host_packet(0, 4, 4)", tile_to_host_packet(0, 4, 4), {0x80000000, 0x00000011}},
      {"tile_to_host_packet(0, 1024, 1024)",
       tile_to_host_packet(0, 1024, 1024),
       {0xa0000000, 0x00000100}},
  });
  // Each call breaks one rule while its other arguments stay plausible. For example, 64 bytes at
  // offset 32 fail although 32 is a multiple of 4, because a long packet needs an offset that is a
  // multiple of 64.
  check_rejected(
      {
          {"misaligned host offset", outcome(tile_to_host_packet(0, 2, 4))},
          {"zero bytes", outcome(tile_to_host_packet(0, 0, 0))},
          {"1028 bytes", outcome(tile_to_host_packet(0, 0, 1028))},
          {"64 bytes at host offset 32", outcome(tile_to_host_packet(0, 32, 64))},
          {"misaligned tile address", outcome(host_to_tile_packet(0, 0x50124, 64, 64))},
          {"tile address past the window", outcome(host_to_tile_packet(0, 0x54000, 64, 64))},
          {"physical tile 4096", outcome(tile_to_host_packet(4096, 0, 4))},
      },
      ExchangeError::host_packet());
}

// The last vector repeats the first one's offset and size for tile 1409. Both words change, word1
// gaining its top bit, so a tile number that reached only word0 would be caught.
CHECK_HARNESS_LOCATION(host_packets_match_recovered_sdk_vectors);
void host_packets_match_recovered_sdk_vectors() {
  check_headers({
      {"tile_to_host_packet(0, 64, 64)", tile_to_host_packet(0, 64, 64), {0xa0000000, 0x00000011}},
      {"host_to_tile_packet(0, 0x50120, 64, 64)",
       host_to_tile_packet(0, 0x50120, 64, 64),
       {0xec000209, 0x00000011}},
      {"zero_byte_read_packet(2, 0x50180)",
       zero_byte_read_packet(2, 0x50180),
       {0xcc01020c, 0x00000000}},
      {"tile_to_host_packet(1409, 64, 64)",
       tile_to_host_packet(1409, 64, 64),
       {0xa2c08000, 0x80000011}},
  });
}

CHECK_HARNESS_LOCATION(host_mux_uses_the_physical_tile_row_endpoint);
void host_mux_uses_the_physical_tile_row_endpoint() {
  struct MuxCase {
    std::uint16_t tile;
    std::uint32_t mux;
  };
  for (const MuxCase entry : {MuxCase{116, 0x634}, MuxCase{582, 0x604}, MuxCase{1173, 0x615}}) {
    const std::uint32_t mux = CHECK_OK(host_mux_for_tile(entry.tile));
    CHECK_EQ(mux, entry.mux);
    // The mask keeps bits 0 and 2 to 5, so tiles that differ only in bit 1 or above bit 5 share an
    // endpoint. Tile 582 is 0x246; its low six bits are 0x06, and clearing bit 1 leaves 0x04,
    // hence 0x604.
    CHECK_EQ(mux, 0x600u + (entry.tile & 0x3du));
  }
}

CHECK_HARNESS_LOCATION(host_transfer_planner_covers_unaligned_and_large_ranges);
void host_transfer_planner_covers_unaligned_and_large_ranges() {
  // Offset 4 is no multiple of 64, so the first chunk has to be a short one. The range ends at
  // 2204, which is 28 past a multiple of 64, so the last chunk is short too.
  const auto unaligned = CHECK_OK(plan_tile_to_host(2, 0x60004, 4, 2200));
  CHECK_EQ(unaligned.front().host_offset, 4u);
  check_plan_covers(unaligned, 0x60004, 4, 2200, TILE_TO_HOST_MAX_BYTES);

  const auto large = CHECK_OK(plan_tile_to_host(0, 0x60000, 64, 4096));
  check_plan_covers(large, 0x60000, 64, 4096, TILE_TO_HOST_MAX_BYTES);

  // Host offsets 4, 36 and 68 are not multiples of 64, so no long chunk fits. Chunks before the
  // last are 32 bytes long, which keeps the tile addresses at 0x50000, 0x50020 and 0x50040; the
  // last one takes the remaining 36 bytes, since 32 + 32 + 36 = 100.
  const auto small = CHECK_OK(plan_host_to_tile(1409, 0x50000, 4, 100));
  CHECK_EQ(chunk_sizes(small), (Words{32, 32, 36}));
  CHECK_EQ(small.back().tile_address + small.back().bytes, 0x50064u);

  // A tile start that is not suitably aligned is refused by the planner itself, not moved to a
  // nearby address.
  CHECK_EQ(outcome(plan_host_to_tile(0, 0x50004, 0, 4)),
           (std::expected<void, ExchangeError>(std::unexpected(ExchangeError::host_packet()))));
}

// Two addresses must not be mixed up: 0x50120, where the data lands, goes into the packet header,
// while 0x50160, where the header itself is stored, goes into the send instruction.
CHECK_HARNESS_LOCATION(host_to_tile_target_preserves_packet_and_request_addresses);
void host_to_tile_target_preserves_packet_and_request_addresses() {
  const auto program = CHECK_OK(assemble_host_to_tile_target_program(2, 0x50120, 64, 64, 0x50160));
  const auto header = CHECK_OK(host_to_tile_packet(2, 0x50120, 64, 64));
  CHECK_EQ(program.packet_words, words_of(header));
  const Words sends = send_words(program.instructions);
  CHECK_EQ(sends.size(), std::size_t{1});
  CHECK_EQ(send_address(sends.front()), 0x50160u);
  check_bare_target_operation(program.instructions);
  CHECK_EQ(program, (TileToHostProgram{{0x19800010, 0x438080a6, 0x782a02c3, 0x41800000, 0x43a00000},
                                       {0xec010209, 0x00000011}}));
}

// Several packets form one stream: the headers lie one after another in packet_words, and the last
// one alone carries the stream end bits.
CHECK_HARNESS_LOCATION(groups_multi_packet_host_to_tile_as_one_stream_copy);
void groups_multi_packet_host_to_tile_as_one_stream_copy() {
  // The plan has five chunks, one more than 4096 / 1024, so the expected counts below are taken
  // from the plan and not from the byte count.
  const auto plan = CHECK_OK(plan_host_to_tile(63, 0x50000, 64, 4096));
  const auto program =
      CHECK_OK(assemble_host_to_tile_target_program(63, 0x50000, 64, 4096, 0x54000));
  CHECK_EQ(plan.size(), std::size_t{5});
  CHECK_EQ(program.packet_words.size(), 2 * plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const std::uint32_t word0 = program.packet_words[2 * i];
    const bool last = i + 1 == plan.size();
    CHECK_EQ(word0 & HOST_TO_TILE_STREAM_END_BITS, last ? HOST_TO_TILE_STREAM_END_BITS : 0u);
    // The planner encodes each chunk as a packet of its own, with the end bits set. Putting the
    // bits back must therefore restore the planned word0, which shows that nothing else in it was
    // changed.
    CHECK_EQ(word0 | HOST_TO_TILE_STREAM_END_BITS, plan[i].header.word0);
    CHECK_EQ(program.packet_words[2 * i + 1], plan[i].header.word1);
  }
  // The first header leaves with a send that names address 0x54000; each further packet takes one
  // send-off word, four in this case.
  CHECK_EQ(static_cast<std::size_t>(std::ranges::count_if(program.instructions, is_send_off_word)),
           plan.size() - 1);
  CHECK_EQ(program,
           (TileToHostProgram{{0x19800400, 0x438080a6, 0x782a8003, 0x70200003, 0x70200003,
                               0x70200003, 0x70200003, 0x41800000, 0x43a00000},
                              {0xe01f8200, 0x80000010, 0xe01f8220, 0x80000110, 0xe01f8240,
                               0x80000210, 0xe01f8260, 0x8000031f, 0xec1f827e, 0x80000401}}));
}

CHECK_HARNESS_LOCATION(tile_to_host_target_has_no_controller_xreq_or_sync_wrapper);
void tile_to_host_target_has_no_controller_xreq_or_sync_wrapper() {
  const auto plan = CHECK_OK(plan_tile_to_host(2, 0x50120, 64, 64));
  const auto program =
      CHECK_OK(assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0x50160, 0x501a0));
  // One chunk gives one header of two words, and the closing packet adds two more.
  CHECK_EQ(plan.size(), std::size_t{1});
  CHECK_EQ(program.packet_words.size(), std::size_t{4});
  CHECK_EQ(Words(program.packet_words.begin(), program.packet_words.begin() + 2),
           words_of(plan.front().header));
  // The requesting and the all-tile syncs belong to the wrap_ functions, so the bare operation
  // must contain neither.
  check_bare_target_operation(program.instructions);
}

CHECK_HARNESS_LOCATION(tile_to_host_target_preserves_packet_and_payload_addresses);
void tile_to_host_target_preserves_packet_and_payload_addresses() {
  const auto program =
      CHECK_OK(assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0x50160, 0x501a0));
  const Words sends = send_words(program.instructions);
  CHECK_EQ(sends.size(), std::size_t{3});
  Words addresses;
  for (const std::uint32_t send : sends)
    addresses.push_back(send_address(send));
  // Header, payload, closing packet. The closing packet lies at 0x50168, right after the 8 bytes
  // of the one header.
  CHECK_EQ(addresses, (Words{0x50160, 0x50120, 0x50168}));
  // 64 bytes are 16 words, and a send advances one cycle for each word.
  CHECK_EQ(instruction_advance(sends[1]), 16u);
  CHECK_EQ(program.instructions.front(), setzi_m(8, 1));
  const auto payload = std::ranges::find(program.instructions, sends[1]);
  // The two words after the payload send are read next, so they have to exist.
  CHECK(payload + 2 < program.instructions.end());
  // A 16-word payload is shorter than the payload interval, so a delay must separate it from the
  // closing send.
  CHECK_EQ(*(payload + 1), delay(1));
  CHECK_EQ(*(payload + 2), sends[2]);
  // The closing packet names 0x501a0, not its own storage address: its word0 is 0xcc01020d, where
  // zero_byte_read_packet gives 0xcc01020c for 0x50180.
  CHECK_EQ(program, (TileToHostProgram{{0x19800001, 0x438080a6, 0x782a02c3, 0x79ea0243, 0x40a00001,
                                        0x782a02d3, 0x41800000, 0x43a00000},
                                       {0xa0010000, 0x00000011, 0xcc01020d, 0x00000000}}));
}

CHECK_HARNESS_LOCATION(groups_multi_packet_tile_to_host_payloads);
void groups_multi_packet_tile_to_host_payloads() {
  const auto plan = CHECK_OK(plan_tile_to_host(2, 0x52000, 64, 2048));
  // Eight equal chunks out of 2048 bytes are 256 bytes, or 64 words, each.
  CHECK_EQ(chunk_sizes(plan), Words(8, TILE_TO_HOST_MAX_BYTES));
  const auto program =
      CHECK_OK(assemble_tile_to_host_target_program(2, 0x52000, 64, 2048, 0x50160, 0x501a0));
  // Eight headers and the closing packet make 9 * 2 = 18 words. The 21 instructions are two setup
  // words, 17 sends, the sync and the return, which leaves no room for a delay.
  CHECK_EQ(program.packet_words.size(), std::size_t{18});
  CHECK_EQ(program.instructions.size(), std::size_t{21});
  CHECK_EQ(program.instructions.front(), setzi_m(8, 1));
  const Words sends = send_words(program.instructions);
  CHECK_EQ(sends.size(), std::size_t{17});
  // Header, payload, header, payload, ..., close: the sends alternate without delays.
  for (std::size_t i = 0; i < plan.size(); ++i) {
    CHECK_EQ(send_address(sends[2 * i]), 0x50160u + 8u * static_cast<std::uint32_t>(i));
    // The send holds the byte address shifted left by one: 0x52000 becomes 0xa4000, visible in
    // 0x7fea4003. Payloads lie 256 bytes apart, so the word grows by 0x200 each time.
    CHECK_EQ(sends[2 * i + 1], 0x7fea4003u + 0x200u * static_cast<std::uint32_t>(i));
    CHECK_EQ(instruction_advance(sends[2 * i + 1]), TILE_TO_HOST_MAX_BYTES / 4);
  }
  CHECK_EQ(sends.back(), 0x782a0343u);
  // Eight headers of 8 bytes fill 0x40 bytes, which puts the closing packet at 0x50160 + 0x40.
  // That this equals the last argument is a coincidence of the chosen numbers; with one chunk it
  // sits at 0x50168.
  CHECK_EQ(send_address(sends.back()), 0x501a0u);
  CHECK_EQ(Words(program.instructions.end() - 3, program.instructions.end()),
           (Words{0x782a0343, 0x41800000, 0x43a00000}));
}

// Walks each program word by word and requires that a payload and its delay together take at least
// the payload interval. The fixed seed makes a failure repeatable.
CHECK_HARNESS_LOCATION(randomized_tile_to_host_packets_observe_the_payload_interval);
void randomized_tile_to_host_packets_observe_the_payload_interval() {
  check_harness::Rng rng(0x686f73745f706164);
  for (int iteration = 0; iteration < 256; ++iteration) {
    // Multiplying by 4 keeps offset and size valid. The ranges are 0 to 1020 and 4 to 4096 bytes,
    // so plans mix short and long chunks.
    const std::uint32_t host_offset = 4 * rng.uniform_inclusive<std::uint32_t>(0, 255);
    const std::uint32_t bytes = 4 * rng.uniform_inclusive<std::uint32_t>(1, 1024);
    const auto plan = CHECK_OK(plan_tile_to_host(2, 0x52000, host_offset, bytes));
    const auto program = CHECK_OK(
        assemble_tile_to_host_target_program(2, 0x52000, host_offset, bytes, 0x50160, 0x501a0));
    const Words& words = program.instructions;
    // Skips the two setup words at the start of the program.
    std::size_t position = 2;
    for (const HostTransferChunk& chunk : plan) {
      CHECK(position + 1 < words.size());
      ++position;  // the header send
      const std::uint32_t payload = instruction_advance(words[position++]);
      CHECK_EQ(payload, chunk.bytes / 4);
      std::uint32_t interval = payload;
      // A delay word exists only after a payload that is too short. Reading one after a long
      // payload would consume the next header send and put the walk out of step.
      if (payload < HOST_PAYLOAD_INTERVAL_CYCLES) {
        CHECK(position < words.size());
        interval += instruction_advance(words[position++]);
      }
      // The padding must be exact: a short payload is filled up to the interval and no further,
      // and a long one gets no extra cycles.
      CHECK_EQ(interval, std::max(payload, HOST_PAYLOAD_INTERVAL_CYCLES));
    }
    // The closing send, the sync and the return remain. A surplus or missing delay anywhere also
    // shows up as a wrong total.
    CHECK_EQ(words.size(), position + 3);
  }
}

// Requests to several targets merge by OR of their bitmaps. Targets 31 and 81 give 0x2 and 0x4 in
// word 0, while 768 and 1471 give 0x1 and 0x200000 in word 1, hence {0x6, 0x200001}.
CHECK_HARNESS_LOCATION(host_xreq_combines_target_endpoint_bits);
void host_xreq_combines_target_endpoint_bits() {
  constexpr std::array<std::uint16_t, 4> targets{31, 81, 768, 1471};
  const auto combined = CHECK_OK(assemble_host_xreq_program_for_targets(targets, 0x50120));
  Words ored(2, 0);
  for (const std::uint16_t target : targets) {
    const auto single = CHECK_OK(assemble_host_xreq_program(target, 0x50120));
    // The target affects the packet words alone; the instructions depend on where those words are
    // stored.
    CHECK_EQ(single.instructions, combined.instructions);
    CHECK_EQ(single.packet_words.size(), std::size_t{2});
    ored[0] |= single.packet_words[0];
    ored[1] |= single.packet_words[1];
  }
  CHECK_EQ(combined.packet_words, ored);
  CHECK_EQ(combined, (TileToHostProgram{{0x782a0243, 0x43a00000}, {0x00000006, 0x00200001}}));
}

CHECK_HARNESS_LOCATION(host_command_read_encoder_preserves_recovered_packet_and_addresses);
void host_command_read_encoder_preserves_recovered_packet_and_addresses() {
  const auto program = CHECK_OK(assemble_host_command_read_program(0x50160, 0x50180, 0x1000));
  CHECK_EQ(program.packet_words, (Words{0x00000001, 0x00000000, 0xcc00020c, 0x00004001}));
  const auto request = CHECK_OK(host_to_tile_packet(0, 0x50180, 0x1000, 4));
  // The second packet is an ordinary 4-byte host read into tile address 0x50180, so it must equal
  // what the packet encoder gives.
  CHECK_EQ(Words(program.packet_words.begin() + 2, program.packet_words.end()), words_of(request));
  // Guards the fixed indices 5 and 6, where the two packets are sent back to back, 8 bytes apart.
  CHECK(program.instructions.size() > 6);
  CHECK(is_send_word(program.instructions[5]) && is_send_word(program.instructions[6]));
  CHECK_EQ(send_address(program.instructions[5]), 0x50160u);
  CHECK_EQ(send_address(program.instructions[6]), 0x50168u);
  // The last send reads from 0x50180, the address the host read was asked to fill, so it has to
  // come after the syncs that follow the two packet sends.
  CHECK_EQ(send_address(send_words(program.instructions).back()), 0x50180u);
  CHECK_EQ(program.instructions,
           (Words{0x19800600, 0x438080a0, 0x4180000f, 0x19800001, 0x438080a6, 0x782a02c3,
                  0x782a02d3, 0x41800000, 0x41800007, 0x19800640, 0x438080a0, 0x41800003,
                  0x40a00048, 0x780a0303, 0x43a00000}));
}

CHECK_HARNESS_LOCATION(target_operations_match_sdk_logical_tile_100_oracle);
void target_operations_match_sdk_logical_tile_100_oracle() {
  // Physical tile 260 is logical tile 100 of the d440 map; its controller is tile 4.
  CHECK_EQ(CHECK_OK(host_hierarchy(260)), (HostHierarchy{4, 260}));
  // The controller follows the mask of the mux check: 31 is 0x1f, and clearing bit 1 gives 0x1d,
  // which is 29.
  CHECK_EQ(CHECK_OK(host_hierarchy(31)), (HostHierarchy{29, 31}));

  struct XreqCase {
    std::uint16_t target;
    Words bitmap;
  };
  const Words xreq_send{0x782a0243, 0x43a00000};
  for (const XreqCase& entry : {XreqCase{260, {0x00000100, 0}}, XreqCase{31, {0x00000002, 0}},
                                XreqCase{81, {0x00000004, 0}}, XreqCase{768, {0, 0x00000001}},
                                XreqCase{1471, {0, 0x00200000}}}) {
    CHECK_EQ(CHECK_OK(assemble_host_xreq_program(entry.target, 0x50120)),
             (TileToHostProgram{xreq_send, entry.bitmap}));
  }

  // The wrapper drops the operation's own return and ends with a single one; a return left in the
  // middle would cut off the closing words. The first word carries the mux of tile 4, 0x604.
  CHECK_EQ(CHECK_OK(wrap_host_xreq_operation(4, xreq_send)),
           (Words{0x19800604, 0x438080a0, 0x4180000f, 0x782a0243, 0x41800007, 0x19800640,
                  0x438080a0, 0x43a00000}));

  // The instructions equal those for tile 2 above, since the storage and payload addresses match.
  // The target tile and the read address 0x50180 show only in the packet words.
  CHECK_EQ(CHECK_OK(assemble_tile_to_host_target_program(260, 0x50120, 64, 64, 0x50160, 0x50180)),
           (TileToHostProgram{{0x19800001, 0x438080a6, 0x782a02c3, 0x79ea0243, 0x40a00001,
                               0x782a02d3, 0x41800000, 0x43a00000},
                              {0xa0820000, 0x00000011, 0xcc82020c, 0x00000000}}));
  const auto to_tile =
      CHECK_OK(assemble_host_to_tile_target_program(260, 0x50120, 64, 64, 0x50170));
  CHECK_EQ(to_tile, (TileToHostProgram{{0x19800010, 0x438080a6, 0x782a02e3, 0x41800000, 0x43a00000},
                                       {0xec820209, 0x00000011}}));

  // Tile 260 selects the same mux as its controller, 0x604, but its wrapper has no 0x4180000f
  // word. The operation is copied without its return, which moves to the end.
  CHECK_EQ(CHECK_OK(wrap_host_target_operation(260, to_tile.instructions)),
           (Words{0x19800604, 0x438080a0, 0x41800007, 0x19800010, 0x438080a6, 0x782a02e3,
                  0x41800000, 0x41800007, 0x19800640, 0x438080a0, 0x43a00000}));

  // The tile's own packet is stored at 0x50168, leaving the 8 bytes at 0x50160 for the request
  // packet.
  const auto local = CHECK_OK(assemble_host_to_tile_target_program(0, 0x50120, 64, 64, 0x50168));
  // The request send, 0x782a02c3, goes inside the operation, after its two setup words and
  // directly before its own send, 0x782a02d3.
  Words combined{0x19800600, 0x438080a0, 0x4180000f, 0x19800010, 0x438080a6, 0x782a02c3,
                 0x782a02d3, 0x41800000, 0x41800007, 0x19800640, 0x438080a0, 0x43a00000};
  CHECK_EQ(CHECK_OK(wrap_combined_host_operation(0, local.instructions, 0x50160)), combined);
  const auto on_tile_9 = CHECK_OK(wrap_combined_host_operation(9, local.instructions, 0x50160));
  // Moving to tile 9 changes the mux in the first word and nothing else, since the other words
  // hold no tile number.
  combined[0] = 0x19800609;
  CHECK_EQ(on_tile_9, combined);
  CHECK_EQ(send_address(on_tile_9[5]), 0x50160u);
}

}  // namespace ondrix_exchange::tests
