// The listing of tile programs: every instruction form rendered line by line, and the mux
// named by its logical tile.
#include "listing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <ondrix/exchange/topology.hpp>

#include "tool_runner.hpp"

namespace ondrix_phase {
namespace {

using test_support::lines_of;

// A reference program with every word class the decoder knows. Cycles and forms worked out by
// hand from the word layouts: physical tile 130 is logical 5, physical 192 logical 6.
TEST(listing, reference_program_lists_line_by_line) {
  const std::vector<std::uint32_t> program = {
      0x41800003,              // sync 3
      0x64000082,              // XPIC delay, advance 1, mux 130
      0x40a00032,              // plain delay of 50 + 1 cycles
      0xf6600000, 0x03014048,  // SENDPICP, 52 words, no route: xpic 192, pointer word 0x14048
      0x78400001,              // send 3 words from word 0, direction 1
      0x766fc001,              // send-off, 4084 words
      0x70195000,              // SENDPIC 1 word, pointer word 0x15000
      0x70100640,              // SENDPIC 1 word, neutral mux
      0xf54a0109, 0x19015000,  // SENDPICP 43 words from word 0x14021, dir 1, neutral, 0x15000
      0x61a40001,              // PIC format start 1 after 53
      0x60098000,              // PIC pointer word 0x18000 after 2
      0x64022640,              // XPIC paired neutral after 9
      0x61a40000,              // PIC format end after 53
      0x7fe50005,              // 64-bit send of 64 words from 8-byte unit 0xa000, dir 1
      0x00000000,              // not an instruction
      0x43a00000,              // return
  };
  const std::vector<std::string> expected = {
      "18 words, 16 instructions, 4417 cycles",
      "offset   issue     end  words              instruction",
      "     0       0       0  41800003           sync 3",
      "     1       0       1  64000082           xpic mux=130 (tile 5) after 1",
      "     2       1      52  40a00032           delay 51",
      "     3      52     104  f6600000 03014048  sendpicp 52 cycles, no send, pic=0x50120 "
      "xpic=192 (tile 6)",
      "     5     104     107  78400001           send 3 words from 0x0 dir 1",
      "     6     107    4191  766fc001           sendoff 4084 words offset 0 dir 1",
      "     7    4191    4192  70195000           sendpic 1 word pic=0x54000",
      "     8    4192    4193  70100640           sendpic 1 word xpic=neutral",
      "     9    4193    4236  f54a0109 19015000  sendpicp 43 words from 0x50084 dir 1 "
      "pic=0x54000 xpic=neutral",
      "    11    4236    4289  61a40001           pic format-start=1 after 53",
      "    12    4289    4291  60098000           pic pointer=0x60000 after 2",
      "    13    4291    4300  64022640           xpic paired mux=neutral after 9",
      "    14    4300    4353  61a40000           pic format-end after 53",
      "    15    4353    4417  7fe50005           send 64 words from 0x50000 dir 1 64-bit",
      "    16    4417    4417  00000000           .word 0x0",
      "    17    4417    4417  43a00000           return",
  };
  const auto listing = render_listing(
      program, logical_tiles_of(ondrix_exchange::Topology::d440().logical_to_physical()));
  ASSERT_TRUE(listing.has_value()) << listing.error();
  const auto lines = lines_of(*listing);
  ASSERT_EQ(lines.size(), expected.size()) << *listing;
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(lines[i], expected[i]) << "line " << i;
}

TEST(listing, mux_without_a_map_and_paired_source_forms) {
  const std::vector<std::uint32_t> program = {0x64002080, 0xf0000000, 0x80000001};
  const auto listing = render_listing(program);
  ASSERT_TRUE(listing.has_value()) << listing.error();
  const auto lines = lines_of(*listing);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "     0       0       1  64002080           xpic paired mux=128 after 1");
  // A pair whose XPIC half has the paired bit and mux 0 and whose PIC half points at word 1.
  EXPECT_EQ(lines[3],
            "     1       1       2  f0000000 80000001  sendpicp 1 cycle, no send, "
            "pic=0x4 xpic=paired:0");
}

TEST(listing, counts_in_the_header_are_singular_for_one) {
  struct Case {
    std::vector<std::uint32_t> program;
    std::string header;
  };
  const std::vector<Case> table = {
      {{0x43a00000}, "1 word, 1 instruction, 0 cycles"},
      {{0x40a00000, 0x43a00000}, "2 words, 2 instructions, 1 cycle"},
      {{0x40a00001, 0x40a00000, 0x43a00000}, "3 words, 3 instructions, 3 cycles"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.header);
    const auto listing = render_listing(c.program);
    ASSERT_TRUE(listing.has_value()) << listing.error();
    EXPECT_EQ(lines_of(*listing).front(), c.header);
  }
}

// Words the decoder knows, or the first that is no instruction: the bytes of a text file read
// as words are mostly none.
TEST(listing, a_program_holds_only_instructions) {
  EXPECT_TRUE(check_program_words(std::vector<std::uint32_t>{0x40a00032, 0x43a00000}).has_value());
  EXPECT_TRUE(check_program_words(std::vector<std::uint32_t>{}).has_value());
  struct Case {
    std::vector<std::uint32_t> program;
    std::string refusal;
  };
  const std::vector<Case> table = {
      {{0x40a00032, 0x00000000, 0x43a00000}, "not a tile program: word 1 (0x0) is no instruction"},
      {{0x6163227b, 0x3a226472}, "not a tile program: word 1 (0x3a226472) is no instruction"},
      // A pair's second word is no instruction of its own.
      {{0xf54a0109, 0x19015000, 0x12345678},
       "not a tile program: word 2 (0x12345678) is no instruction"},
      {{0x40a00000, 0xf0000001}, "not a tile program: Schedule(\"truncated SENDPICP payload\")"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.refusal);
    const auto checked = check_program_words(c.program);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.refusal);
  }
}

TEST(listing, truncated_pair_is_the_decoder_error) {
  const std::vector<std::uint32_t> program = {0x40a00000, 0xf0000001};
  const auto listing = render_listing(program);
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error(),
            ondrix_exchange::ExchangeError::schedule("truncated SENDPICP payload"));
}

}  // namespace
}  // namespace ondrix_phase
