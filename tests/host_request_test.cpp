// Unit tests of the host request programs: the xreq bitmap, the four wrappers, the command read,
// the completion sequence, and their errors in the order they are tested.

#include "ondrix/exchange/host_request.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "check_harness/rng.hpp"
#include "host_test_support.hpp"
#include "ondrix/exchange/host_program.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {
namespace {

using host_test::fails_with;
using host_test::host_packet;
using host_test::send_operand;

using Words = std::vector<std::uint32_t>;
using Tiles = std::vector<std::uint16_t>;
using Program = std::expected<TileToHostProgram, ExchangeError>;
using Instructions = std::expected<Words, ExchangeError>;

// Checks the programs that request host transfers and the wrappers that enclose them. A request is
// a two-word target bitmap plus a send that reads it. The wrappers take an operation ending in a
// return, put the host mux selection in front, and replace the return with the completion sequence
// and a new return. The combined wrapper and the command read also place the request send between
// an operation's two setup words and its first header send. The constants here are the wrappers'
// own errors, which tell a missing return from an unusable prefix.
const ExchangeError TARGET_RETURN = ExchangeError::schedule("host target operation return");
const ExchangeError LOCAL_RETURN = ExchangeError::schedule("local host operation return");
const ExchangeError LOCAL_PREFIX = ExchangeError::schedule("local host operation prefix");

// A target's index is 2 * (tile / 64) plus bit 1 of the tile. The first word holds only indices 0
// to 23; the second starts again at bit 0 with index 24. Tile 1471 is 22 * 64 + 63, so its index
// is 45 and it sets bit 21 of the second word, 0x00200000.
TEST(HostXreqTest, bitmap_words_of_target_sets) {
  struct Case {
    Tiles targets;
    Words bitmap;
  };
  const Case cases[] = {
      {{260}, {0x00000100, 0}},
      {{31}, {0x00000002, 0}},
      {{81}, {0x00000004, 0}},
      {{768}, {0, 0x00000001}},
      {{1471}, {0, 0x00200000}},
      {{31, 81, 768, 1471}, {0x00000006, 0x00200001}},
      // Tiles 0 and 1 share index 0, tiles 2 and 3 index 1; 64 and 66 are indices 2 and 3;
      // 30 shares the index of 31.
      {{0, 1, 2, 3, 64, 66}, {0x0000000f, 0}},
      {{31, 31, 30}, {0x00000002, 0}},
      // The last index of each word: 23 (tile 706) and 55 (tile 1791).
      {{706}, {0x00800000, 0}},
      {{1791}, {0, 0x80000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.targets));
    // The instructions stay the same for all these sets: one send of the two bitmap words from
    // 0x50120, then the return. Only the bitmap depends on the targets.
    EXPECT_EQ(assemble_host_xreq_program_for_targets(c.targets, 0x50120),
              Program(TileToHostProgram{{0x782a0243, RETURN_INSTRUCTION}, c.bitmap}));
  }
  EXPECT_EQ(assemble_host_xreq_program(260, 0x50120),
            assemble_host_xreq_program_for_targets(Tiles{260}, 0x50120));
}

TEST(HostXreqTest, target_order_does_not_matter) {
  // These eleven tiles have eleven different indices, spread over both words, so a lost target
  // would change the bitmap.
  Tiles targets{0, 3, 70, 131, 260, 511, 768, 1023, 1471, 1600, 1791};
  const Program reference = assemble_host_xreq_program_for_targets(targets, 0x60000);
  ASSERT_TRUE(reference.has_value());
  // The fixed seed makes a failing order repeatable. Each round shuffles the order left by the
  // round before.
  check_harness::Rng rng(0x78726571);
  for (int round = 0; round < 20; ++round) {
    rng.shuffle(targets);
    EXPECT_EQ(assemble_host_xreq_program_for_targets(targets, 0x60000), reference);
  }
}

TEST(HostXreqTest, errors) {
  struct Case {
    std::string_view call;
    Program actual;
    ExchangeError expected;
  };
  // A tile can be valid in a packet header and still have no request bit: tile 1792 is 28 * 64,
  // index 56, one past the last. A single such tile refuses the whole set; it is not skipped.
  const Case cases[] = {
      {"no targets", assemble_host_xreq_program_for_targets({}, 0x50120), host_packet()},
      {"misaligned packet area", assemble_host_xreq_program(260, 0x50124), host_packet()},
      {"tile 4096", assemble_host_xreq_program(4096, 0x50120), host_packet()},
      // Indices from 56 up have no bit: the request would name no tile or the wrong one.
      {"tile 1792", assemble_host_xreq_program(1792, 0x50120), host_packet()},
      {"tile 4095", assemble_host_xreq_program(4095, 0x50120), host_packet()},
      {"a refused target among good ones",
       assemble_host_xreq_program_for_targets(Tiles{0, 2000, 31}, 0x50120), host_packet()},
      {"packet area beyond the send field", assemble_host_xreq_program(260, 0x100000),
       send_operand()},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(fails_with(c.actual, c.expected)) << c.call;
}

TEST(HostWrapperTest, reference_wrappers) {
  // Both bodies are host-to-tile programs for 16 words and differ only in the header address,
  // 0x50170 here and 0x50168 in the next. The latter lies right behind a two-word bitmap at
  // 0x50160, as the combined wrapper needs it.
  const Words to_tile_260{0x19800010, 0x438080a6, 0x782a02e3, 0x41800000, 0x43a00000};
  const Words to_tile_0{0x19800010, 0x438080a6, 0x782a02d3, 0x41800000, 0x43a00000};
  struct Case {
    std::string_view call;
    Instructions actual;
    Words expected;
  };
  // The first output word is 0x19800000 plus the host mux of the tile, 0x604 for tile 260. The
  // third word depends on the wrapper: 0x4180000f where a request is sent, 0x41800007 for a plain
  // target operation, or the caller's own word in wrap_host_operation. The body follows without
  // its return, so the wrapped code runs on into the completion words instead of leaving early.
  const Case cases[] = {
      {"wrap_host_xreq_operation(4, xreq)",
       wrap_host_xreq_operation(4, Words{0x782a0243, 0x43a00000}),
       {0x19800604, 0x438080a0, 0x4180000f, 0x782a0243, 0x41800007, 0x19800640, 0x438080a0,
        0x43a00000}},
      {"wrap_host_target_operation(260, to_tile_260)",
       wrap_host_target_operation(260, to_tile_260),
       {0x19800604, 0x438080a0, 0x41800007, 0x19800010, 0x438080a6, 0x782a02e3, 0x41800000,
        0x41800007, 0x19800640, 0x438080a0, 0x43a00000}},
      {"wrap_host_target_operation(0, [return])",
       wrap_host_target_operation(0, Words{0x43a00000}),
       {0x19800600, 0x438080a0, 0x41800007, 0x41800007, 0x19800640, 0x438080a0, 0x43a00000}},
      {"wrap_host_operation(61, [1, return], 0x41800005)",
       wrap_host_operation(61, Words{1, 0x43a00000}, 0x41800005),
       {0x1980063d, 0x438080a0, 0x41800005, 1, 0x41800007, 0x19800640, 0x438080a0, 0x43a00000}},
      {"wrap_combined_host_operation(0, to_tile_0, 0x50160)",
       wrap_combined_host_operation(0, to_tile_0, 0x50160),
       {0x19800600, 0x438080a0, 0x4180000f, 0x19800010, 0x438080a6, 0x782a02c3, 0x782a02d3,
        0x41800000, 0x41800007, 0x19800640, 0x438080a0, 0x43a00000}},
      {"wrap_combined_host_operation(9, to_tile_0, 0x50160)",
       wrap_combined_host_operation(9, to_tile_0, 0x50160),
       {0x19800609, 0x438080a0, 0x4180000f, 0x19800010, 0x438080a6, 0x782a02c3, 0x782a02d3,
        0x41800000, 0x41800007, 0x19800640, 0x438080a0, 0x43a00000}},
      // The shortest body the combined wrapper takes: just the prefix.
      {"wrap_combined_host_operation(0, [1, 2, return], 0x50160)",
       wrap_combined_host_operation(0, Words{1, 2, 0x43a00000}, 0x50160),
       {0x19800600, 0x438080a0, 0x4180000f, 1, 2, 0x782a02c3, 0x41800007, 0x19800640, 0x438080a0,
        0x43a00000}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.actual, Instructions(c.expected)) << c.call;
}

TEST(HostWrapperTest, errors_in_the_order_they_are_tested) {
  struct Case {
    std::string_view call;
    Instructions actual;
    ExchangeError expected;
  };
  // The checks run in the order return, prefix, tile as far as the rows show. The body {1} with
  // area 0x50164 lacks a return, is too short and is misaligned, yet reports only the return. A
  // misaligned request area counts as a prefix error here, while the unwrapped request program
  // reports it as host_packet().
  const Case cases[] = {
      {"empty target operation", wrap_host_target_operation(0, Words{}), TARGET_RETURN},
      {"target operation without return", wrap_host_target_operation(0, Words{1, 2}),
       TARGET_RETURN},
      {"xreq operation without return", wrap_host_xreq_operation(4, Words{0x782a0243}),
       TARGET_RETURN},
      // The return is tested before the tile.
      {"no return on tile 4096", wrap_host_target_operation(4096, Words{1}), TARGET_RETURN},
      {"tile 4096", wrap_host_target_operation(4096, Words{0x43a00000}), host_packet()},
      {"combined body of one word", wrap_combined_host_operation(0, Words{1, 0x43a00000}, 0x50160),
       LOCAL_PREFIX},
      {"combined misaligned xreq area",
       wrap_combined_host_operation(0, Words{1, 2, 0x43a00000}, 0x50164), LOCAL_PREFIX},
      {"combined without return", wrap_combined_host_operation(0, Words{1, 2, 3}, 0x50160),
       LOCAL_RETURN},
      {"combined empty", wrap_combined_host_operation(0, Words{}, 0x50160), LOCAL_RETURN},
      {"combined return before prefix", wrap_combined_host_operation(0, Words{1}, 0x50164),
       LOCAL_RETURN},
      {"combined tile 4096", wrap_combined_host_operation(4096, Words{1, 2, 0x43a00000}, 0x50160),
       host_packet()},
      {"combined xreq area beyond the send field",
       wrap_combined_host_operation(0, Words{1, 2, 0x43a00000}, 0x100000), send_operand()},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(fails_with(c.actual, c.expected)) << c.call;
}

TEST(HostCommandReadTest, reference_program) {
  // The packet words are the bitmap for tile 0, {1, 0}, and then the header that fetches 4 bytes
  // from host offset 0x1000 to 0x50180. The sends read them at 0x50160 and 0x50168. After the
  // completion words, 0x780a0303 sends one word from 0x50180, the place the fetched command was
  // written to, so it has to stay behind the completion.
  EXPECT_EQ(assemble_host_command_read_program(0x50160, 0x50180, 0x1000),
            Program(TileToHostProgram{{0x19800600, 0x438080a0, 0x4180000f, 0x19800001, 0x438080a6,
                                       0x782a02c3, 0x782a02d3, 0x41800000, 0x41800007, 0x19800640,
                                       0x438080a0, 0x41800003, 0x40a00048, 0x780a0303, 0x43a00000},
                                      {0x00000001, 0x00000000, 0xcc00020c, 0x00004001}}));
  // The highest packet area whose request header still fits the send field.
  const Program highest = assemble_host_command_read_program(0xffff0, 0x53fe0, 0x1ffffffc);
  // Fatal, because the checks below read through the result.
  ASSERT_TRUE(highest.has_value());
  // The sends read 0xffff0 and 0xffff8. The next aligned area, 0xffff8, would push the header to
  // 0x100000, beyond the 0xffffc a send can address.
  EXPECT_EQ(highest->instructions[5], 0x783fffe3u);
  EXPECT_EQ(highest->instructions[6], 0x783ffff3u);
  EXPECT_EQ(highest->packet_words, (Words{1, 0, 0xcc0003ff, 0x7ffffff1}));
}

TEST(HostCommandReadTest, errors) {
  struct Case {
    std::string_view call;
    Program actual;
    ExchangeError expected;
  };
  // With the area at 0xfffffff8 the header address wraps to 0, which a send could encode, so the
  // wrapped value must not be accepted. This is reported as send_operand(), whereas the
  // tile-to-host program answers its own overflow with host_packet().
  const Case cases[] = {
      {"misaligned packet area", assemble_host_command_read_program(0x50164, 0x50180, 0x1000),
       host_packet()},
      {"destination not a multiple of 32",
       assemble_host_command_read_program(0x50160, 0x50184, 0x1000), host_packet()},
      {"destination outside the window",
       assemble_host_command_read_program(0x50160, 0x54000, 0x1000), host_packet()},
      {"host offset not a multiple of 4", assemble_host_command_read_program(0x50160, 0x50180, 2),
       host_packet()},
      {"host offset at 512 MiB", assemble_host_command_read_program(0x50160, 0x50180, 0x20000000),
       host_packet()},
      // The request header would sit at 0x100000.
      {"request header beyond the send field",
       assemble_host_command_read_program(0xffff8, 0x50180, 0x1000), send_operand()},
      {"request header past 32 bits",
       assemble_host_command_read_program(0xfffffff8, 0x50180, 0x1000), send_operand()},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(fails_with(c.actual, c.expected)) << c.call;
}

TEST(HostCompletionTest, appends_after_existing_words) {
  Words instructions{0x41800000};
  // The completion words are added behind what is already there, and no return is added. That lets
  // the wrappers finish with a return while the command read continues with its own send.
  append_local_host_completion(instructions);
  EXPECT_EQ(instructions, (Words{0x41800000, 0x41800007, 0x19800640, 0x438080a0}));
}

}  // namespace
}  // namespace ondrix_exchange
