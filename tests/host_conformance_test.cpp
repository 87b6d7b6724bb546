// Golden tables of the host transfer code at its boundaries: the largest encodable offset and
// length, chunking across several host pages and across the Short offset limit, the stream-end
// mask on high tiles, the highest packet areas, bodies the wrappers must pass through untouched,
// and which error wins when a HostPacket and a send-operand fault meet in one call.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "host_test_support.hpp"
#include "ondrix/exchange/host_packet.hpp"
#include "ondrix/exchange/host_program.hpp"
#include "ondrix/exchange/host_request.hpp"
#include "ondrix/exchange/host_transfer.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {
namespace {

using host_test::fails_with;
using host_test::host_packet;
using host_test::send_operand;

using Words = std::vector<std::uint32_t>;
using Header = std::expected<HostPacketHeader, ExchangeError>;
using Plan = std::expected<std::vector<HostTransferChunk>, ExchangeError>;
using Program = std::expected<TileToHostProgram, ExchangeError>;
using Instructions = std::expected<Words, ExchangeError>;

const ExchangeError LOCAL_PREFIX = ExchangeError::schedule("local host operation prefix");

Words repeated(std::size_t times, std::uint32_t value) {
  return Words(times, value);
}

Words joined(std::initializer_list<Words> parts) {
  Words all;
  for (const Words& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(HostConformancePacketTest, headers_at_the_field_limits) {
  struct Case {
    std::string_view call;
    Header actual;
    HostPacketHeader expected;
  };
  const Case cases[] = {
      // Offset and length fill bits 30..0 exactly: the largest value that leaves bit 31 free.
      {"tile_to_host_packet(1, 0x1ffffffc, 60)",
       tile_to_host_packet(1, 0x1ffffffc, 60),
       {0x80008000, 0xffffffff}},
      {"host_to_tile_packet(1, 0x50000, 0xffffffc0, 64)",
       host_to_tile_packet(1, 0x50000, 0xffffffc0, 64),
       {0xec008200, 0xbffffff1}},
      // 1024 bytes at host offset 0: offset and length fields are both 0.
      {"host_to_tile_packet(1409, 0x50400, 0, 1024)",
       host_to_tile_packet(1409, 0x50400, 0, 1024),
       {0xeec08220, 0x80000000}},
      {"zero_byte_read_packet(4095, 0x53fe0)",
       zero_byte_read_packet(4095, 0x53fe0),
       {0xcfff83ff, 0x80000000}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.actual, Header(c.expected)) << c.call;

  EXPECT_EQ(host_address_length(0x1ffffffc, 60, HostPacketSize::Short),
            (std::expected<std::uint32_t, ExchangeError>(0x7fffffff)));
  EXPECT_TRUE(fails_with(host_to_tile_packet(0, 0, 0, 4), host_packet()));
}

TEST(HostConformancePlanTest, chunks_across_pages_and_the_short_offset_limit) {
  struct Case {
    std::string_view call;
    Plan actual;
    std::vector<HostTransferChunk> expected;
  };
  const Case cases[] = {
      // The Short limit binds only Short chunks: the 64-byte chunk at 512 MiB is Long.
      {"plan_tile_to_host(0, 0x60000, 0x1ffffffc, 68)",
       plan_tile_to_host(0, 0x60000, 0x1ffffffc, 68),
       {{{0x80000000, 0x7ffffff1}, 0x60000, 0x1ffffffc, 4},
        {{0xa0000000, 0x08000001}, 0x60004, 0x20000000, 64}}},
      {"plan_host_to_tile(0, 0x50000, 0x1fffffe0, 96)",
       plan_host_to_tile(0, 0x50000, 0x1fffffe0, 96),
       {{{0xcc000200, 0x7fffff88}, 0x50000, 0x1fffffe0, 32},
        {{0xec000201, 0x08000001}, 0x50020, 0x20000000, 64}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.actual, Plan(c.expected)) << c.call;

  // Here the rest after the page end is a Short chunk at 512 MiB, which no header can carry.
  EXPECT_TRUE(fails_with(plan_tile_to_host(0, 0x60000, 0x1ffffffc, 8), host_packet()));

  // A misaligned start stays on 32-byte chunks until the page end leaves 60 bytes; the next page
  // starts aligned and is cut into full chunks.
  const Plan pages = plan_tile_to_host(0, 0x60000, 4, 8200);
  ASSERT_TRUE(pages.has_value()) << pages.error();
  Words sizes;
  for (const HostTransferChunk& chunk : *pages)
    sizes.push_back(chunk.bytes);
  EXPECT_EQ(sizes, joined({repeated(126, 32), {60}, repeated(16, 256), {12}}));
  EXPECT_EQ((*pages)[127].host_offset, 4096u);
  EXPECT_EQ((*pages)[127].tile_address, 0x60ffcu);
  EXPECT_EQ(pages->back().host_offset, 8192u);
}

TEST(HostConformanceProgramTest, reference_programs_at_the_boundaries) {
  struct Case {
    std::string_view call;
    Program actual;
    TileToHostProgram expected;
  };
  const Case cases[] = {
      // The stream-end mask 0xf3ffffff also clears bit 26, which tile 4095 shares with its bit 11.
      {"host_to_tile(4095, 0x50000, 4064, 64, 0x50160)",
       assemble_host_to_tile_target_program(4095, 0x50000, 4064, 64, 0x50160),
       {{0x19800010, 0x438080a6, 0x782a02c3, 0x70200003, 0x41800000, 0x43a00000},
        {0xc3ff8200, 0x80003f88, 0xcfff8201, 0x80004008}}},
      // One payload word: the longest padding delay, delay(16).
      {"tile_to_host(0, 0x50000, 0, 4, 0x50160, 0x50180)",
       assemble_tile_to_host_target_program(0, 0x50000, 0, 4, 0x50160, 0x50180),
       {{0x19800001, 0x438080a6, 0x782a02c3, 0x780a0003, 0x40a00010, 0x782a02d3, 0x41800000,
         0x43a00000},
        {0x80000000, 0x00000001, 0xcc00020c, 0x00000000}}},
      // The highest packet area whose close header still fits the send field.
      {"tile_to_host(2, 0x50120, 64, 64, 0xffff0, 0x501a0)",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0xffff0, 0x501a0),
       {{0x19800001, 0x438080a6, 0x783fffe3, 0x79ea0243, 0x40a00001, 0x783ffff3, 0x41800000,
         0x43a00000},
        {0xa0010000, 0x00000011, 0xcc01020d, 0x00000000}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.actual, Program(c.expected)) << c.call;
}

TEST(HostConformanceProgramTest, host_packet_faults_come_before_send_faults) {
  struct Case {
    std::string_view call;
    Program actual;
    ExchangeError expected;
  };
  const Case cases[] = {
      // The plan and the packet area are tested before the first send is encoded.
      {"host-to-tile plan with the packet area beyond the send field",
       assemble_host_to_tile_target_program(2, 0x50124, 64, 64, 0x100000), host_packet()},
      {"host-to-tile misaligned packet area beyond the send field",
       assemble_host_to_tile_target_program(2, 0x50120, 64, 64, 0x100004), host_packet()},
      {"tile-to-host plan with the packet area beyond the send field",
       assemble_tile_to_host_target_program(4096, 0x50120, 64, 64, 0x100000, 0x501a0),
       host_packet()},
      // The close header right after the only header lands at 0x100000.
      {"close header beyond the send field",
       assemble_tile_to_host_target_program(2, 0x50120, 64, 64, 0xffff8, 0x501a0), send_operand()},
      // The second chunk's header lands at 0x100000.
      {"second header beyond the send field",
       assemble_tile_to_host_target_program(2, 0x52000, 0, 512, 0xffff8, 0x501a0), send_operand()},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(fails_with(c.actual, c.expected)) << c.call;

  const std::vector<HostTransferChunk> none;
  EXPECT_TRUE(
      fails_with(tile_to_host_target_instructions(none, 0x100000, 0x100000), host_packet()));
  const std::vector<HostTransferChunk> beyond{{{0, 0}, 0x100000, 0, 64}};
  EXPECT_TRUE(
      fails_with(tile_to_host_target_instructions(beyond, 0x100004, 0x100000), host_packet()));
}

TEST(HostConformanceXreqTest, bitmaps_and_packet_areas_at_their_limits) {
  // Every tile of the d440 map has a bit: indices 0..45, all set when every tile takes part.
  const Topology d440 = Topology::d440();
  const auto physical = d440.logical_to_physical();
  const std::vector<std::uint16_t> every_tile(physical.begin(), physical.end());
  EXPECT_EQ(assemble_host_xreq_program_for_targets(every_tile, 0x50120),
            Program(TileToHostProgram{{0x782a0243, RETURN_INSTRUCTION}, {0x00ffffff, 0x003fffff}}));

  EXPECT_EQ(assemble_host_xreq_program(0, 0xffff8),
            Program(TileToHostProgram{{0x783ffff3, RETURN_INSTRUCTION}, {1, 0}}));

  struct Case {
    std::string_view call;
    Program actual;
  };
  // The targets are tested before the send: a refused target wins over a packet area that the
  // send field cannot hold.
  const Case cases[] = {
      {"no targets", assemble_host_xreq_program_for_targets({}, 0x100000)},
      {"tile 4096", assemble_host_xreq_program(4096, 0x100000)},
      {"tile 1792", assemble_host_xreq_program(1792, 0x100000)},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(fails_with(c.actual, host_packet())) << c.call;
}

TEST(HostConformanceWrapperTest, bodies_pass_through_untouched) {
  const Words to_host_2{0x19800001, 0x438080a6, 0x782a02c3, 0x79ea0243,
                        0x40a00001, 0x782a02d3, 0x41800000, 0x43a00000};
  struct Case {
    std::string_view call;
    Instructions actual;
    Words expected;
  };
  const Case cases[] = {
      // Only the last word is taken off: a return or sync inside the body stays.
      {"wrap_host_target_operation(5, [return, sync all, return])",
       wrap_host_target_operation(5, Words{0x43a00000, 0x41800007, 0x43a00000}),
       {0x19800605, 0x438080a0, 0x41800007, 0x43a00000, 0x41800007, 0x41800007, 0x19800640,
        0x438080a0, 0x43a00000}},
      {"wrap_host_target_operation(0, [return, return])",
       wrap_host_target_operation(0, Words{0x43a00000, 0x43a00000}),
       {0x19800600, 0x438080a0, 0x41800007, 0x43a00000, 0x41800007, 0x19800640, 0x438080a0,
        0x43a00000}},
      {"wrap_host_xreq_operation(4095, [sync host, return])",
       wrap_host_xreq_operation(4095, Words{0x4180000f, 0x43a00000}),
       {0x1980063d, 0x438080a0, 0x4180000f, 0x4180000f, 0x41800007, 0x19800640, 0x438080a0,
        0x43a00000}},
      {"wrap_combined_host_operation(61, [return, return, return], 0x50000)",
       wrap_combined_host_operation(61, Words{0x43a00000, 0x43a00000, 0x43a00000}, 0x50000),
       {0x1980063d, 0x438080a0, 0x4180000f, 0x43a00000, 0x43a00000, 0x782a0003, 0x41800007,
        0x19800640, 0x438080a0, 0x43a00000}},
      // A tile-to-host target as its own controller: the xreq send goes between the special load
      // and the first header send, everything after it follows unchanged.
      {"wrap_combined_host_operation(2, to_host_2, 0x50150)",
       wrap_combined_host_operation(2, to_host_2, 0x50150),
       {0x19800600, 0x438080a0, 0x4180000f, 0x19800001, 0x438080a6, 0x782a02a3, 0x782a02c3,
        0x79ea0243, 0x40a00001, 0x782a02d3, 0x41800000, 0x41800007, 0x19800640, 0x438080a0,
        0x43a00000}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.actual, Instructions(c.expected)) << c.call;

  // The prefix is tested before the tile, and the tile before the xreq send.
  EXPECT_TRUE(
      fails_with(wrap_combined_host_operation(4096, Words{1, 0x43a00000}, 0x50160), LOCAL_PREFIX));
  EXPECT_TRUE(fails_with(wrap_combined_host_operation(4096, Words{1, 2, 0x43a00000}, 0x100000),
                         host_packet()));
}

TEST(HostConformanceCommandReadTest, highest_destination_and_error_order) {
  EXPECT_EQ(assemble_host_command_read_program(0x50000, 0x53fe0, 0),
            Program(TileToHostProgram{{0x19800600, 0x438080a0, 0x4180000f, 0x19800001, 0x438080a6,
                                       0x782a0003, 0x782a0013, 0x41800000, 0x41800007, 0x19800640,
                                       0x438080a0, 0x41800003, 0x40a00048, 0x780a7fc3, 0x43a00000},
                                      {0x00000001, 0x00000000, 0xcc0003ff, 0x00000001}}));

  struct Case {
    std::string_view call;
    Program actual;
    ExchangeError expected;
  };
  // The request header is built before any send, so its faults win over a packet area that the
  // send field cannot hold.
  const Case cases[] = {
      {"destination not a multiple of 32, request header at 0x100000",
       assemble_host_command_read_program(0xffff8, 0x50184, 0x1000), host_packet()},
      {"host offset at 512 MiB, request header at 0x100000",
       assemble_host_command_read_program(0xffff8, 0x50180, 0x20000000), host_packet()},
      {"host offset not a multiple of 4, packet area at 0x100000",
       assemble_host_command_read_program(0x100000, 0x50180, 2), host_packet()},
      {"packet area at 0x100000", assemble_host_command_read_program(0x100000, 0x50180, 0x1000),
       send_operand()},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(fails_with(c.actual, c.expected)) << c.call;
}

}  // namespace
}  // namespace ondrix_exchange
