// Unit tests of the host target programs: reference programs, the program shapes that follow
// from a plan, the error order, and the small send and packet-word readers.

#include "ondrix/exchange/host_program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <sstream>
#include <string_view>
#include <vector>

#include "host_test_support.hpp"
#include "ondrix/exchange/host_transfer.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {
namespace {

using host_test::fails_with;
using host_test::host_packet;
using host_test::send_operand;

using Words = std::vector<std::uint32_t>;
using Program = std::expected<TileToHostProgram, ExchangeError>;

// Checks the instruction and packet words of transfers between a tile and the host, partly against
// literal programs and partly against rules derived from the plan. The plan cuts a request into
// chunks with one header each; the assemblers store those headers as packet words and emit sends
// that read them by address. Towards the host, a chunk's header is followed by its payload, and a
// closing zero-byte read comes last. Towards the tile, the headers leave as one stream with its
// end marked. The packet area address must therefore be where the packet words will lie.
bool is_send_word(std::uint32_t word) {
  return (word & LONG_OPCODE_MASK) == SEND_OPCODE;
}

// A send word holds its word count minus one from bit 21 up and its byte address shifted left by
// one, with 3 in the lowest bits. So 0x782a02c3 sends the two words of a header from 0x50160, and
// 0x79ea0243 sends 16 payload words from 0x50120.
TEST(HostTargetProgramTest, reference_programs) {
  struct Case {
    std::string_view call;
    Program actual;
    TileToHostProgram expected;
  };
  // The rows also show where a plan cuts. For tile 63, 4096 bytes from offset 64 become three
  // chunks of 1024, then 960 so that the chunk ends at offset 4096, then 64. For tile 1409, 100
  // bytes from offset 4 become 32, 32 and 36, which keeps the tile addresses in the host-to-tile
  // headers on 32-byte granules.
  const Case cases[] = {
      {"tile_to_host(260, 0x50120, 64, 64, 0x50160, 0x50180)",
       assemble_tile_to_host_target_program(260, 0x50120, 64, 64, 0x50160, 0x50180),
       {{0x19800001, 0x438080a6, 0x782a02c3, 0x79ea0243, 0x40a00001, 0x782a02d3, 0x41800000,
         0x43a00000},
        {0xa0820000, 0x00000011, 0xcc82020c, 0x00000000}}},
      {"host_to_tile(260, 0x50120, 64, 64, 0x50170)",
       assemble_host_to_tile_target_program(260, 0x50120, 64, 64, 0x50170),
       {{0x19800010, 0x438080a6, 0x782a02e3, 0x41800000, 0x43a00000}, {0xec820209, 0x00000011}}},
      {"host_to_tile(2, 0x50120, 64, 64, 0x50160)",
       assemble_host_to_tile_target_program(2, 0x50120, 64, 64, 0x50160),
       {{0x19800010, 0x438080a6, 0x782a02c3, 0x41800000, 0x43a00000}, {0xec010209, 0x00000011}}},
      {"host_to_tile(63, 0x50000, 64, 4096, 0x54000)",
       assemble_host_to_tile_target_program(63, 0x50000, 64, 4096, 0x54000),
       {{0x19800400, 0x438080a6, 0x782a8003, 0x70200003, 0x70200003, 0x70200003, 0x70200003,
         0x41800000, 0x43a00000},
        {0xe01f8200, 0x80000010, 0xe01f8220, 0x80000110, 0xe01f8240, 0x80000210, 0xe01f8260,
         0x8000031f, 0xec1f827e, 0x80000401}}},
      // Hand-assembled from the header layout: three Short headers, stream end on the last.
      {"host_to_tile(1409, 0x50000, 4, 100, 0x50160)",
       assemble_host_to_tile_target_program(1409, 0x50000, 4, 100, 0x50160),
       {{0x19800019, 0x438080a6, 0x782a02c3, 0x70200003, 0x70200003, 0x41800000, 0x43a00000},
        {0xc2c08200, 0x80000018, 0xc2c08201, 0x80000098, 0xcec08202, 0x80000119}}},
      {"tile_to_host(2, 0x50120, 64, 64, 0x50160, 0x501a0)",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0x50160, 0x501a0),
       {{0x19800001, 0x438080a6, 0x782a02c3, 0x79ea0243, 0x40a00001, 0x782a02d3, 0x41800000,
         0x43a00000},
        {0xa0010000, 0x00000011, 0xcc01020d, 0x00000000}}},
      {"tile_to_host(1409, 0x52000, 4, 100, 0x50160, 0x501a0)",
       assemble_tile_to_host_target_program(1409, 0x52000, 4, 100, 0x50160, 0x501a0),
       {{0x19800001, 0x438080a6, 0x782a02c3, 0x78ea4003, 0x40a00009, 0x782a02d3, 0x78ea4043,
         0x40a00009, 0x782a02e3, 0x790a4083, 0x40a00008, 0x782a02f3, 0x41800000, 0x43a00000},
        {0x82c08000, 0x80000018, 0x82c08000, 0x80000098, 0x82c08000, 0x80000119, 0xcec0820d,
         0x80000000}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.actual, Program(c.expected)) << c.call;
}

// A payload below 18 words is followed by a delay of 17 minus its word count: in the reference
// programs 16 words give 0x40a00001 and 8 words give 0x40a00009. The 64-word payloads here are
// long enough for the next header to follow directly.
TEST(HostTargetProgramTest, eight_full_payloads_need_no_delays) {
  const Program program =
      assemble_tile_to_host_target_program(2, 0x52000, 64, 2048, 0x50160, 0x501a0);
  ASSERT_TRUE(program.has_value());
  Words expected{0x19800001, 0x438080a6};
  // Addresses sit in the send word shifted left by one, so a step of 8 bytes appears as i << 4 and
  // a step of 256 bytes as i << 9.
  for (std::uint32_t i = 0; i < 8; ++i) {
    expected.push_back(0x782a02c3 + (i << 4));  // header i at 0x50160 + 8 * i
    expected.push_back(0x7fea4003 + (i << 9));  // 64 words from 0x52000 + 256 * i
  }
  // The close header lies behind the eight chunk headers, at 0x50160 + 64 = 0x501a0, which encodes
  // as 0x782a0343.
  expected.insert(expected.end(), {0x782a0343, 0x41800000, 0x43a00000});
  EXPECT_EQ(program->instructions, expected);
  EXPECT_EQ(program->packet_words.size(), 18u);
}

// The shape follows from the plan: 2 + 2 * chunks + (short payloads) + 3 instruction words and
// two packet words per chunk plus the close header, which the last send reads.
TEST(HostTargetProgramTest, tile_to_host_shape_follows_the_plan) {
  struct Case {
    std::uint32_t host_offset;
    std::uint32_t bytes;
  };
  // The sizes are picked to be cut differently: 4036 + 200 runs across offset 4096, and 72 bytes
  // fit neither a Short nor a Long header as a whole.
  for (const Case c :
       {Case{4, 2200}, Case{64, 4096}, Case{4036, 200}, Case{0, 4}, Case{0, 72}, Case{60, 4}}) {
    SCOPED_TRACE(testing::Message() << c.host_offset << " + " << c.bytes);
    // Built from the same transfer arguments as the program, so the two must agree chunk for
    // chunk. The packet area and the close address play no part in the plan.
    const auto plan = plan_tile_to_host(9, 0x60000, c.host_offset, c.bytes);
    const Program program =
        assemble_tile_to_host_target_program(9, 0x60000, c.host_offset, c.bytes, 0x50400, 0x50020);
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(program.has_value());
    const auto short_payloads = std::ranges::count_if(
        *plan, [](const HostTransferChunk& chunk) { return chunk.bytes / 4 < 18; });
    // A single 64-byte chunk gives 2 + 2 + 1 + 3 = 8 words, the length of the first reference
    // program.
    EXPECT_EQ(program->instructions.size(),
              2 + 2 * plan->size() + static_cast<std::size_t>(short_payloads) + 3);
    // Fatal, because the loop below indexes the packet words by chunk.
    ASSERT_EQ(program->packet_words.size(), 2 * plan->size() + 2);
    for (std::size_t i = 0; i < plan->size(); ++i) {
      EXPECT_EQ(program->packet_words[2 * i], (*plan)[i].header.word0);
      EXPECT_EQ(program->packet_words[2 * i + 1], (*plan)[i].header.word1);
    }
    // Two fixed words follow the close send, which puts it third from the end.
    const std::uint32_t close_send = program->instructions[program->instructions.size() - 3];
    EXPECT_TRUE(is_send_word(close_send));
    EXPECT_EQ(send_address(close_send), 0x50400 + 8 * plan->size());
  }
}

TEST(HostTargetProgramTest, host_to_tile_stream_marks_only_its_last_header) {
  const auto plan = plan_host_to_tile(5, 0x50000, 0, 4000);
  const Program program = assemble_host_to_tile_target_program(5, 0x50000, 0, 4000, 0x60000);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(program.has_value());
  ASSERT_EQ(plan->size(), 5u);  // 1024, 1024, 1024, 896, 32
  ASSERT_EQ(program->packet_words.size(), 10u);
  for (std::size_t i = 0; i < plan->size(); ++i) {
    const bool last = i + 1 == plan->size();
    const std::uint32_t word0 = program->packet_words[2 * i];
    // The planned headers all carry the end bits, as if each were a stream of its own, and the
    // assembler clears them in all but the last. Left in an earlier header, they would mark the
    // stream as ended too soon. ORing them back must restore the planned word, which shows that
    // nothing else was changed.
    EXPECT_EQ(word0 & HOST_TO_TILE_STREAM_END_BITS, last ? HOST_TO_TILE_STREAM_END_BITS : 0u) << i;
    EXPECT_EQ(word0 | HOST_TO_TILE_STREAM_END_BITS, (*plan)[i].header.word0) << i;
  }
  // m8 holds the words of the whole transfer; one send, then a send-off per further header.
  EXPECT_EQ(program->instructions,
            (Words{0x198003e8, 0x438080a6, 0x78200003 | (0x60000 >> 2 << 3), 0x70200003, 0x70200003,
                   0x70200003, 0x70200003, 0x41800000, 0x43a00000}));
}

TEST(HostTargetProgramTest, errors_in_the_order_they_are_tested) {
  struct Case {
    std::string_view call;
    Program actual;
    ExchangeError expected;
  };
  // Rows with two faults reveal the order through the kind of error: a payload at 0x100000 alone
  // gives send_operand(), so host_packet() means that the packet area or close packet was tested
  // first. In the overflow row, 0xfffffff8 + 8 wraps to 0 in 32 bits and is reported as
  // host_packet(), not as an operand too large.
  const Case cases[] = {
      {"misaligned packet area",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0x50164, 0x501a0), host_packet()},
      {"close packet outside the granules",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0x50160, 0x501b0), host_packet()},
      {"close packet outside the window",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0x50160, 0x54000), host_packet()},
      {"packet area beyond the send field",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0x100000, 0x501a0), send_operand()},
      {"payload beyond the send field",
       assemble_tile_to_host_target_program(2, 0x100000, 64, 64, 0x50160, 0x501a0), send_operand()},
      {"host-to-tile packet area beyond the send field",
       assemble_host_to_tile_target_program(2, 0x50120, 64, 64, 0x100000), send_operand()},
      {"host-to-tile misaligned packet area",
       assemble_host_to_tile_target_program(2, 0x50120, 64, 64, 0x50164), host_packet()},
      {"host-to-tile plan", assemble_host_to_tile_target_program(2, 0x50124, 64, 64, 0x50160),
       host_packet()},
      {"tile-to-host plan",
       assemble_tile_to_host_target_program(4096, 0x50120, 64, 64, 0x50160, 0x501a0),
       host_packet()},
      // The packet area and the close packet are tested before any send is encoded.
      {"misaligned packet area before the payload",
       assemble_tile_to_host_target_program(2, 0x100000, 64, 64, 0x100004, 0x501a0), host_packet()},
      {"close packet before the payload",
       assemble_tile_to_host_target_program(2, 0x100000, 64, 64, 0x50160, 0x501b0), host_packet()},
      // The close header would sit past the 32-bit address space.
      {"close address overflow",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0xfffffff8, 0x501a0),
       host_packet()},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(fails_with(c.actual, c.expected)) << c.call;
}

TEST(HostTargetInstructionsTest, refuses_what_the_payload_sends_cannot_carry) {
  // The header words can stay zero here, since the instructions refer to headers by address and
  // never contain them.
  const HostTransferChunk chunk{{0, 0}, 0x50000, 0, 64};
  EXPECT_TRUE(fails_with(tile_to_host_target_instructions({}, 0x50160, 0x50180), host_packet()));
  const std::array one{chunk};
  EXPECT_TRUE(fails_with(tile_to_host_target_instructions(one, 0x50164, 0x50180), host_packet()));
  EXPECT_TRUE(fails_with(tile_to_host_target_instructions(one, 0x50160, 0x100000), send_operand()));
  struct Case {
    std::uint32_t bytes;
    ExchangeError expected;
  };
  // 0 and 6 bytes are not a positive whole number of words. 260 bytes are 65 words, one more than
  // the longest payload send takes, and so fail as an operand instead.
  for (const Case c : {Case{0, host_packet()}, Case{6, host_packet()}, Case{260, send_operand()}}) {
    const std::array odd{HostTransferChunk{{0, 0}, 0x50000, 0, c.bytes}};
    EXPECT_TRUE(fails_with(tile_to_host_target_instructions(odd, 0x50160, 0x50180), c.expected))
        << c.bytes;
  }
  // Payload sizes at the interval boundary: 17 words get delay(0), 18 words none.
  const std::array boundary{HostTransferChunk{{0, 0}, 0x50000, 0, 68},
                            HostTransferChunk{{0, 0}, 0x50044, 68, 72}};
  // The close send uses the address passed in, 0x50180, although the two headers end at 0x50170. A
  // caller must therefore keep that argument in step with where it places the close header.
  EXPECT_EQ(tile_to_host_target_instructions(boundary, 0x50160, 0x50180),
            (std::expected<Words, ExchangeError>(
                Words{0x19800001, 0x438080a6, 0x782a02c3, 0x7a0a0003, 0x40a00000, 0x782a02d3,
                      0x7a2a008b, 0x782a0303, 0x41800000, 0x43a00000})));
}

TEST(HostProgramReadersTest, send_address_and_packet_words) {
  struct Case {
    std::uint32_t word;
    std::uint32_t byte_address;
  };
  // The reader takes the 18 bits from bit 3 up and multiplies by 4, which makes 0xffffc the
  // highest address. It does not look at the opcode: 0xffffffff gives an address as well, so
  // callers have to know that the word is a send.
  for (const Case c : {Case{0x782a02c3, 0x50160}, Case{0x7fea4e03, 0x52700}, Case{0x78000003, 0},
                       Case{0x781ffffb, 0xffffc}, Case{0xffffffff, 0xffffc}}) {
    EXPECT_EQ(send_address(c.word), c.byte_address) << std::hex << c.word;
  }
  EXPECT_EQ(host_packet_words(0xa0000000, 0x11), (std::array<std::uint32_t, 2>{0xa0000000, 0x11}));
}

TEST(HostProgramPrintTest, debug_form_names_both_sequences) {
  std::ostringstream out;
  // Sequence words print without padding, as 0x1, unlike the eight digits of a printed header.
  out << TileToHostProgram{{0x43a00000}, {0x1, 0x2}};
  EXPECT_EQ(out.str(),
            "TileToHostProgram { instructions: [0x43a00000], packet_words: [0x1, 0x2] }");
}

}  // namespace
}  // namespace ondrix_exchange
