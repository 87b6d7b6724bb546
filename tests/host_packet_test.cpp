// Unit tests of the host packet headers: size classes at their limits, the offset and length
// field, the exchange window, the tile fields, the host mux and the printable forms.

#include "ondrix/exchange/host_packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "host_test_support.hpp"

namespace ondrix_exchange {
namespace {

using host_test::fails_with;
using host_test::host_packet;

using Header = std::expected<HostPacketHeader, ExchangeError>;

// Pins the two-word host packet header, from its parts up to the finished builders. The size class
// chosen from offset and byte count sets the unit in which the second word stores both, the route
// words add the tile, and the builders combine these with an opcode and, towards a tile, a tile
// address field. The tables hold literal words, so a changed bit layout shows up as a mismatch.
// Refused input must come back as the host_packet() error inside the std::expected result. The
// tests share no state and can run in any order.
template <class T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Short takes 4 to 60 bytes in steps of 4 at an offset that is a multiple of 4; Long takes 64 to
// 1024 bytes in steps of 64 at an offset that is a multiple of 64. Neither class covers 61 to 63
// bytes, and 64 bytes at offset 32 fall between the two.
TEST(HostPacketSizeTest, classes_at_their_limits) {
  struct Case {
    std::uint32_t host_offset;
    std::uint32_t bytes;
    std::optional<HostPacketSize> size;  // empty: refused
  };
  const Case cases[] = {
      {0, 0, std::nullopt},
      {0, 4, HostPacketSize::Short},
      {4, 60, HostPacketSize::Short},
      {0, 61, std::nullopt},
      {0, 62, std::nullopt},
      {0, 63, std::nullopt},
      {0, 64, HostPacketSize::Long},
      {64, 1024, HostPacketSize::Long},
      {0, 1028, std::nullopt},
      {0, 1088, std::nullopt},                 // a multiple of 64, but above the Long limit
      {32, 64, std::nullopt},                  // too large for Short, misaligned for Long
      {0, 96, std::nullopt},                   // not a multiple of 64
      {2, 4, std::nullopt},                    // offset not a multiple of 4
      {0, 6, std::nullopt},                    // count not a multiple of 4
      {0x20000000, 4, HostPacketSize::Short},  // the class ignores the offset range
  };
  for (const Case& c : cases) {
    // The loop goes on after a failed EXPECT, so this trace is what ties a failure to its row.
    SCOPED_TRACE(testing::Message() << "offset " << c.host_offset << ", bytes " << c.bytes);
    const auto size = host_packet_size(c.host_offset, c.bytes);
    if (c.size) {
      // The outer parentheses keep the preprocessor from taking the comma between the template
      // arguments as a macro argument separator.
      EXPECT_EQ(size, (std::expected<HostPacketSize, ExchangeError>(*c.size)));
    } else {
      EXPECT_TRUE(fails_with(size, host_packet()));
    }
  }
}

// The field is the offset in units, shifted left by 4, with the unit count in the low four bits; a
// unit is 4 bytes for Short and 64 for Long. For 960 Long bytes at 4096 that is 64 << 4 | 15 =
// 0x40f. Sixteen Long units do not fit in four bits and are stored as 0.
TEST(HostPacketAddressLengthTest, encodes_units_and_refuses_what_the_class_cannot_carry) {
  struct Case {
    std::string_view name;
    std::uint32_t host_offset;
    std::uint32_t bytes;
    HostPacketSize size;
    std::optional<std::uint32_t> value;  // empty: refused
  };
  // Short offset 0x20000000 is unit 0x8000000, which shifted by 4 would set bit 31, and the second
  // header word needs that bit for the tile. Long units are 16 times larger, so even 0xffffffc0
  // only reaches 0x3ffffff0 before the count is added.
  const Case cases[] = {
      {"one Short unit", 4, 4, HostPacketSize::Short, 0x11},
      {"fifteen Short units", 0, 60, HostPacketSize::Short, 0x0f},
      {"1024 Long bytes are length 0", 1024, 1024, HostPacketSize::Long, 0x100},
      {"960 Long bytes", 4096, 960, HostPacketSize::Long, 0x40f},
      {"highest Short offset", 0x1ffffffc, 4, HostPacketSize::Short, 0x7ffffff1},
      {"Short offset reaching bit 31", 0x20000000, 4, HostPacketSize::Short, std::nullopt},
      {"highest Long offset fits", 0xffffffc0, 64, HostPacketSize::Long, 0x3ffffff1},
      // Arguments the header builders never pass: each would corrupt the field.
      {"4096 bytes as Short", 0, 4096, HostPacketSize::Short, std::nullopt},
      {"64 bytes as Short", 0, 64, HostPacketSize::Short, std::nullopt},
      {"4 bytes as Long", 0, 4, HostPacketSize::Long, std::nullopt},
      {"2048 bytes as Long", 0, 2048, HostPacketSize::Long, std::nullopt},
      {"misaligned Short offset", 2, 4, HostPacketSize::Short, std::nullopt},
      {"misaligned Long offset", 32, 64, HostPacketSize::Long, std::nullopt},
      {"partial Short unit", 0, 6, HostPacketSize::Short, std::nullopt},
      {"zero bytes", 0, 0, HostPacketSize::Short, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller names the class, so it can contradict the byte count; the function has to refuse
    // that itself.
    const auto value = host_address_length(c.host_offset, c.bytes, c.size);
    if (c.value) {
      EXPECT_EQ(value, (std::expected<std::uint32_t, ExchangeError>(*c.value)));
    } else {
      EXPECT_TRUE(fails_with(value, host_packet()));
    }
  }
}

// The first word is an opcode ORed with tile << 15 and, towards a tile, 0x200 plus the 32-byte
// granule counted from 0x50000. For 0x50120 the granule is 0x120 / 32 = 9, hence the 0x209 in
// 0xec000209. The second word is the offset and length field with the lowest tile bit at bit 31,
// so tile 1409 turns 0x11 into 0x80000011.
TEST(HostPacketHeaderTest, reference_headers) {
  struct Case {
    std::string_view call;
    Header actual;
    HostPacketHeader expected;
  };
  // The tile must be ORed in, not added: 2048 << 15 is 0x04000000, which 0xcc000000 already
  // contains, and an addition would carry into bit 27 and beyond.
  const Case cases[] = {
      {"tile_to_host_packet(0, 64, 64)", tile_to_host_packet(0, 64, 64), {0xa0000000, 0x00000011}},
      {"tile_to_host_packet(1409, 64, 64)",
       tile_to_host_packet(1409, 64, 64),
       {0xa2c08000, 0x80000011}},
      {"tile_to_host_packet(0, 4, 4)", tile_to_host_packet(0, 4, 4), {0x80000000, 0x00000011}},
      {"tile_to_host_packet(0, 1024, 1024)",
       tile_to_host_packet(0, 1024, 1024),
       {0xa0000000, 0x00000100}},
      {"host_to_tile_packet(0, 0x50120, 64, 64)",
       host_to_tile_packet(0, 0x50120, 64, 64),
       {0xec000209, 0x00000011}},
      {"host_to_tile_packet(0, 0x50180, 0x1000, 4)",
       host_to_tile_packet(0, 0x50180, 0x1000, 4),
       {0xcc00020c, 0x00004001}},
      {"zero_byte_read_packet(2, 0x50180)",
       zero_byte_read_packet(2, 0x50180),
       {0xcc01020c, 0x00000000}},
      {"zero_byte_read_packet(1409, 0x501a0)",
       zero_byte_read_packet(1409, 0x501a0),
       {0xcec0820d, 0x80000000}},
      // The highest tile: bit 11 of the tile lands on bit 26, which the opcode already sets.
      {"tile_to_host_packet(4095, 0, 4)",
       tile_to_host_packet(4095, 0, 4),
       {0x87ff8000, 0x80000001}},
      {"host_to_tile_packet(4095, 0x53fe0, 0, 32)",
       host_to_tile_packet(4095, 0x53fe0, 0, 32),
       {0xcfff83ff, 0x80000008}},
      {"host_to_tile_packet(2048, 0x50000, 0, 4)",
       host_to_tile_packet(2048, 0x50000, 0, 4),
       {0xcc000200, 0x00000001}},
  };
  // Wrapping the literal in a successful result makes an unexpected refusal fail the comparison
  // too, without a separate has_value check.
  for (const Case& c : cases)
    EXPECT_EQ(c.actual, Header(c.expected)) << c.call;
}

TEST(HostPacketHeaderTest, route_words_carry_the_tile_twice) {
  struct Case {
    std::uint16_t tile;
    std::uint32_t word0;
    std::uint32_t word1;
  };
  // 0xffff is far above the highest tile. The route words are plain shifts that refuse nothing, so
  // the range has to be checked apart from them.
  for (const Case c : {Case{0, 0, 0}, Case{1, 0x8000, 0x80000000}, Case{2, 0x10000, 0},
                       Case{1409, 0x02c08000, 0x80000000}, Case{4095, 0x07ff8000, 0x80000000},
                       Case{0xffff, 0x7fff8000, 0x80000000}}) {
    EXPECT_EQ(host_route_word0(c.tile), c.word0) << c.tile;
    EXPECT_EQ(host_route_word0(c.tile), std::uint32_t{c.tile} << 15) << c.tile;
    EXPECT_EQ(host_route_word1(c.tile), c.word1) << c.tile;
  }
}

TEST(HostPacketHeaderTest, refusals) {
  struct Case {
    std::string_view call;
    Header actual;
  };
  // A row breaks one rule and keeps the other arguments valid, so the refusal can be traced to
  // that rule. Tile addresses run from 0x50000 up to but not including 0x54000; 0x4ffe0 is the
  // last granule below.
  const Case cases[] = {
      {"host offset not a multiple of 4", tile_to_host_packet(0, 2, 4)},
      {"zero bytes", tile_to_host_packet(0, 0, 0)},
      {"1028 bytes", tile_to_host_packet(0, 0, 1028)},
      {"64 bytes at host offset 32", tile_to_host_packet(0, 32, 64)},
      {"Short offset at 512 MiB", tile_to_host_packet(0, 0x20000000, 4)},
      {"tile 4096", tile_to_host_packet(4096, 0, 4)},
      {"tile address below the window", host_to_tile_packet(0, 0x4ffe0, 0, 64)},
      {"tile address not a multiple of 32", host_to_tile_packet(0, 0x50124, 64, 64)},
      {"tile address at the window end", host_to_tile_packet(0, 0x54000, 64, 64)},
      {"host-to-tile tile 4096", host_to_tile_packet(4096, 0x50000, 0, 4)},
      {"host-to-tile size", host_to_tile_packet(0, 0x50000, 32, 64)},
      {"dummy address below the window", zero_byte_read_packet(0, 0x4ffe0)},
      {"dummy address not a multiple of 32", zero_byte_read_packet(0, 0x50010)},
      {"dummy address at the window end", zero_byte_read_packet(0, 0x54000)},
      {"zero-byte read tile 4096", zero_byte_read_packet(4096, 0x50000)},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(fails_with(c.actual, host_packet())) << c.call;
}

// The host writes all requested bytes from the start address on, so the whole range must lie
// inside the window, not only its start.
TEST(HostPacketHeaderTest, host_to_tile_request_must_end_inside_the_window) {
  struct Case {
    std::uint32_t tile_address;
    std::uint32_t bytes;
    bool accepted;
  };
  // The end is exclusive: 0x53fe0 + 32 and 0x53c00 + 1024 both stop exactly at 0x54000 and pass,
  // while 36 bytes from 0x53fe0 would reach 0x54004. Of the two 60-byte rows, one ends at 0x53ffc
  // and the other at 0x5401c.
  for (const Case c : {Case{0x53fe0, 32, true}, Case{0x53fe0, 36, false}, Case{0x53fc0, 60, true},
                       Case{0x53fe0, 60, false}, Case{0x53c00, 1024, true},
                       Case{0x53c20, 1024, false}, Case{0x53fe0, 64, false}}) {
    // std::hex stays set on the message's stream, so std::dec has to come before the byte count.
    SCOPED_TRACE(testing::Message() << std::hex << c.tile_address << " + " << std::dec << c.bytes);
    const auto header = host_to_tile_packet(0, c.tile_address, 0, c.bytes);
    if (c.accepted) {
      EXPECT_TRUE(header.has_value());
    } else {
      EXPECT_TRUE(fails_with(header, host_packet()));
    }
  }
}

// The lookups must apply the tile limit themselves, because masking alone would turn tile 4096
// into controller 0, a valid-looking answer.
TEST(HostPacketTileTest, highest_tile_is_accepted_and_the_next_refused) {
  EXPECT_TRUE(validate_host_tile(4095).has_value());
  EXPECT_TRUE(fails_with(validate_host_tile(4096), host_packet()));
  EXPECT_TRUE(fails_with(host_mux_for_tile(4096), host_packet()));
  EXPECT_TRUE(fails_with(host_hierarchy(4096), host_packet()));
  EXPECT_TRUE(fails_with(host_hierarchy(0xffff), host_packet()));
}

// The rows follow controller = tile & 0x3d and mux = 0x600 + controller, so bit 1 is dropped along
// with everything from bit 6 up. Tile 582 is 0x246; its low six bits are 6, and without bit 1 that
// leaves controller 4 and mux 0x604.
TEST(HostPacketTileTest, host_mux_and_controller_share_the_column_bits) {
  struct Case {
    std::uint16_t tile;
    std::uint32_t mux;
    std::uint16_t controller;
  };
  for (const Case c :
       {Case{116, 0x634, 52}, Case{582, 0x604, 4}, Case{1173, 0x615, 21}, Case{260, 0x604, 4},
        Case{31, 0x61d, 29}, Case{0, 0x600, 0}, Case{2, 0x600, 0}, Case{4095, 0x63d, 61}}) {
    SCOPED_TRACE(c.tile);
    EXPECT_EQ(host_mux_for_tile(c.tile), (std::expected<std::uint32_t, ExchangeError>(c.mux)));
    const auto hierarchy = host_hierarchy(c.tile);
    // Fatal on purpose: dereferencing a std::expected that holds no value is undefined behaviour.
    ASSERT_TRUE(hierarchy.has_value());
    EXPECT_EQ(*hierarchy, (HostHierarchy{c.controller, c.tile}));
    // The controller listens on the same host link as its target.
    EXPECT_EQ(host_mux_for_tile(hierarchy->xreq_physical_tile), host_mux_for_tile(c.tile));
  }
}

TEST(HostPacketPrintTest, debug_forms_name_the_type_and_fields) {
  EXPECT_EQ(printed(HostPacketHeader{0xa2c08000, 0x80000011}),
            "HostPacketHeader { word0: 0xa2c08000, word1: 0x80000011 }");
  EXPECT_EQ(printed(HostHierarchy{4, 260}),
            "HostHierarchy { xreq_physical_tile: 4, target_physical_tile: 260 }");
  EXPECT_EQ(printed(HostPacketSize::Short), "Short");
  EXPECT_EQ(printed(HostPacketSize::Long), "Long");
  // Printing leaves the stream's own format alone.
  std::ostringstream out;
  // The header words print in hex, so a base left set on the stream would turn 255 into ff.
  out << HostPacketHeader{1, 2} << ' ' << 255;
  EXPECT_EQ(out.str(), "HostPacketHeader { word0: 0x00000001, word1: 0x00000002 } 255");
}

}  // namespace
}  // namespace ondrix_exchange
