// Unit tests of host transfer planning: the chunk tables of unaligned starts, page ends and the
// 32-byte fallback, the refusals, the packet builder contract, and the shape of random plans.

#include "ondrix/exchange/host_transfer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "check_harness/rng.hpp"
#include "host_test_support.hpp"
#include "ondrix/exchange/host_packet.hpp"

namespace ondrix_exchange {
namespace {

using host_test::fails_with;
using host_test::host_packet;

using Plan = std::expected<std::vector<HostTransferChunk>, ExchangeError>;
using Sizes = std::vector<std::uint32_t>;

// Reduces a plan to its chunk sizes so that a table row stays short. Headers and addresses are
// lost here, so the tests that use it on real planners check those separately.
Sizes sizes_of(const std::vector<HostTransferChunk>& chunks) {
  Sizes sizes;
  for (const HostTransferChunk& chunk : chunks)
    sizes.push_back(chunk.bytes);
  return sizes;
}

// Builds `times` equal sizes followed by `tail`. For example, repeated(67, 32, {56}) stands for 67
// * 32 + 56 = 2200 bytes in 68 chunks.
Sizes repeated(std::size_t times, std::uint32_t bytes, Sizes tail = {}) {
  Sizes sizes(times, bytes);
  sizes.insert(sizes.end(), tail.begin(), tail.end());
  return sizes;
}

// The shape every successful plan has: ascending and contiguous in both address spaces, summing
// to the byte count, inside host pages, and each chunk of one size class.
testing::AssertionResult is_well_formed(const std::vector<HostTransferChunk>& plan,
                                        std::uint32_t tile_address, std::uint32_t host_offset,
                                        std::uint32_t bytes, std::uint32_t long_max_bytes) {
  // The running positions are 64 bits wide, so a plan that ends at or near 2^32 does not wrap the
  // sums below.
  std::uint64_t tile = tile_address;
  std::uint64_t host = host_offset;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const HostTransferChunk& chunk = plan[i];
    // Each chunk must start exactly where the previous one ended, and the first at the requested
    // addresses. One comparison per space thus catches gaps, overlaps and wrong order.
    if (chunk.tile_address != tile || chunk.host_offset != host)
      return testing::AssertionFailure() << "chunk " << i << " is not contiguous: " << chunk;
    // Zero has to be rejected before the page check, where `bytes - 1` would wrap around for an
    // empty chunk.
    if (chunk.bytes == 0 || chunk.bytes > long_max_bytes)
      return testing::AssertionFailure() << "chunk " << i << " has a bad size: " << chunk;
    // Compares the pages of the first and the last byte. The minus one matters for a chunk that
    // ends on the boundary: offset 4032 with 64 bytes has its last byte at 4095, still in page 0,
    // while 4096 would count as page 1.
    if (chunk.host_offset / HOST_PAGE_BYTES !=
        (chunk.host_offset + chunk.bytes - 1) / HOST_PAGE_BYTES)
      return testing::AssertionFailure() << "chunk " << i << " crosses a page: " << chunk;
    // Size alone separates the classes: 64 bytes and up is a Long, which needs both its size and
    // its host offset to be multiples of 64.
    const bool long_chunk = chunk.bytes >= 64;
    if (long_chunk && (chunk.bytes % 64 != 0 || chunk.host_offset % 64 != 0))
      return testing::AssertionFailure() << "chunk " << i << " is a misaligned Long: " << chunk;
    // Sizes 61 to 63 belong to neither class, so they are rejected here although they are below
    // 64.
    if (!long_chunk && chunk.bytes > 60)
      return testing::AssertionFailure() << "chunk " << i << " is an oversized Short: " << chunk;
    tile += chunk.bytes;
    host += chunk.bytes;
  }
  // The loop proves contiguity but not length. A plan that stops early, or an empty plan for a
  // nonzero byte count, is caught only by this total.
  if (tile - tile_address != bytes)
    return testing::AssertionFailure() << "plan covers " << tile - tile_address << " bytes";
  return testing::AssertionSuccess();
}

// Compares whole chunks, headers included. From host offset 4 the 100 bytes are cut as 32, 32 and
// 36: after two fallback chunks the 36 bytes left fit one Short, so no further 32-byte cut is
// made.
TEST(HostTransferPlanTest, first_host_to_tile_reference_plan) {
  const Plan plan = plan_host_to_tile(1409, 0x50000, 4, 100);
  const std::vector<HostTransferChunk> expected = {
      {{0xcec08200, 0x80000018}, 0x50000, 4, 32},
      {{0xcec08201, 0x80000098}, 0x50020, 36, 32},
      {{0xcec08202, 0x80000119}, 0x50040, 68, 36},
  };
  EXPECT_EQ(plan, Plan(expected));
}

TEST(HostTransferPlanTest, chunk_tables) {
  // Each row holds the finished plan next to the arguments that produced it. The arguments are
  // repeated because is_well_formed needs them, so a changed call must be changed in `call`,
  // `plan` and the fields after it.
  struct Case {
    std::string_view call;
    Plan plan;
    std::uint32_t tile_address, host_offset, bytes, long_max_bytes;
    Sizes sizes;
  };
  // A Long takes the smallest of the bytes left, the room up to the page end and the maximum,
  // rounded down to a multiple of 64. For 1000 bytes from host offset 64, three chunks of 256
  // leave 232, which gives 192 and then a Short of 40.
  const Case cases[] = {
      // A host offset of 4 never reaches 64 alignment: 32-byte fallback chunks to the end.
      {"tile_to_host(2, 0x60004, 4, 2200)", plan_tile_to_host(2, 0x60004, 4, 2200), 0x60004, 4,
       2200, TILE_TO_HOST_MAX_BYTES, repeated(67, 32, {56})},
      // 15 full chunks, then the rest of the first page, then the next page.
      {"tile_to_host(0, 0x60000, 64, 4096)", plan_tile_to_host(0, 0x60000, 64, 4096), 0x60000, 64,
       4096, TILE_TO_HOST_MAX_BYTES, repeated(15, 256, {192, 64})},
      {"tile_to_host(2, 0x52000, 64, 2048)", plan_tile_to_host(2, 0x52000, 64, 2048), 0x52000, 64,
       2048, TILE_TO_HOST_MAX_BYTES, repeated(8, 256)},
      {"host_to_tile(63, 0x50000, 64, 4096)",
       plan_host_to_tile(63, 0x50000, 64, 4096),
       0x50000,
       64,
       4096,
       HOST_TO_TILE_MAX_BYTES,
       {1024, 1024, 1024, 960, 64}},
      // 60 bytes up to the page end, then aligned again.
      {"tile_to_host(0, 0x60000, 4036, 200)",
       plan_tile_to_host(0, 0x60000, 4036, 200),
       0x60000,
       4036,
       200,
       TILE_TO_HOST_MAX_BYTES,
       {60, 128, 12}},
      // 32-aligned: one 32-byte chunk brings the offset onto 64 alignment.
      {"host_to_tile(0, 0x50000, 4064, 200)",
       plan_host_to_tile(0, 0x50000, 4064, 200),
       0x50000,
       4064,
       200,
       HOST_TO_TILE_MAX_BYTES,
       {32, 128, 40}},
      // A 64-aligned offset: Long chunks while 64 bytes are left, then one Short.
      {"tile_to_host(0, 0, 0, 60)",
       plan_tile_to_host(0, 0, 0, 60),
       0,
       0,
       60,
       TILE_TO_HOST_MAX_BYTES,
       {60}},
      {"tile_to_host(0, 0, 4032, 68)",
       plan_tile_to_host(0, 0, 4032, 68),
       0,
       4032,
       68,
       TILE_TO_HOST_MAX_BYTES,
       {64, 4}},
      {"tile_to_host(0, 0, 0, 124)",
       plan_tile_to_host(0, 0, 0, 124),
       0,
       0,
       124,
       TILE_TO_HOST_MAX_BYTES,
       {64, 60}},
      {"tile_to_host(0, 0, 64, 1000)",
       plan_tile_to_host(0, 0, 64, 1000),
       0,
       64,
       1000,
       TILE_TO_HOST_MAX_BYTES,
       {256, 256, 256, 192, 40}},
      // The end of the range may come close to the end of either address space.
      {"tile_to_host(0, 0xffffff00, 0x100, 0xfc)",
       plan_tile_to_host(0, 0xffffff00, 0x100, 0xfc),
       0xffffff00,
       0x100,
       0xfc,
       TILE_TO_HOST_MAX_BYTES,
       {192, 60}},
      {"tile_to_host(0, 0x60000, 0xffffff00, 0xc0)",
       plan_tile_to_host(0, 0x60000, 0xffffff00, 0xc0),
       0x60000,
       0xffffff00,
       0xc0,
       TILE_TO_HOST_MAX_BYTES,
       {192}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // Must come before the dereference below. The streamed error() is evaluated only when the
    // assertion fails, which is the one case in which the plan holds an error.
    ASSERT_TRUE(c.plan.has_value()) << c.plan.error();
    // The sizes pin the exact cut and is_well_formed pins the addresses; neither check alone would
    // notice a wrong value in the other.
    EXPECT_EQ(sizes_of(*c.plan), c.sizes);
    EXPECT_TRUE(is_well_formed(*c.plan, c.tile_address, c.host_offset, c.bytes, c.long_max_bytes));
  }
}

TEST(HostTransferPlanTest, chunk_headers_and_addresses) {
  // The sizes are 1024, 1024, 1024, 960 and 64. Three full chunks advance the tile address by
  // 0xc00 and the host offset from 64 to 3136, and 3136 + 960 = 4096.
  const Plan large = plan_host_to_tile(63, 0x50000, 64, 4096);
  ASSERT_TRUE(large.has_value());
  // The chunk that ends at the host page boundary 4096.
  EXPECT_EQ((*large)[3], (HostTransferChunk{{0xec1f8260, 0x8000031f}, 0x50c00, 3136, 960}));

  const Plan page_end = plan_host_to_tile(0, 0x50000, 4064, 200);
  ASSERT_TRUE(page_end.has_value());
  // The sizes here are 32, 128 and 40, so the chunks start 0, 0x20 and 0xa0 bytes into the range.
  // All three starts stay multiples of 32, which host-to-tile needs.
  std::vector<std::uint32_t> tile_addresses;
  for (const HostTransferChunk& chunk : *page_end)
    tile_addresses.push_back(chunk.tile_address);
  EXPECT_EQ(tile_addresses, (std::vector<std::uint32_t>{0x50000, 0x50020, 0x500a0}));

  // Every tile-to-host chunk carries the header of its own range.
  const Plan to_host = plan_tile_to_host(1409, 0x60000, 4036, 200);
  ASSERT_TRUE(to_host.has_value());
  // Rebuilds each header from the chunk's own host offset and size. The tile address is not an
  // argument of the packet call, so it has no part in this comparison.
  for (const HostTransferChunk& chunk : *to_host)
    EXPECT_EQ(tile_to_host_packet(1409, chunk.host_offset, chunk.bytes),
              (std::expected<HostPacketHeader, ExchangeError>(chunk.header)));
}

TEST(HostTransferPlanTest, refusals) {
  struct Case {
    std::string_view call;
    Plan plan;
  };
  // Every row expects the same host packet error. In the page-crossing row, 126 fallback chunks of
  // 32 bytes cover 4032 bytes and the 60 left in the page go as one Short, so the next tile
  // address is 4092 bytes in and no longer a multiple of 32. The two overflow rows end exactly at
  // 2^32: the chunk itself fits, but the address after it does not.
  const Case cases[] = {
      {"host-to-tile tile address not a multiple of 32", plan_host_to_tile(0, 0x50004, 0, 4)},
      {"host-to-tile zero bytes", plan_host_to_tile(0, 0x50000, 0, 0)},
      {"tile-to-host zero bytes", plan_tile_to_host(0, 0x60000, 0, 0)},
      {"host-to-tile bytes not a multiple of 4", plan_host_to_tile(0, 0x50000, 0, 6)},
      {"tile-to-host bytes not a multiple of 4", plan_tile_to_host(0, 0x60000, 0, 6)},
      {"host-to-tile host offset not a multiple of 4", plan_host_to_tile(0, 0x50000, 2, 4)},
      {"tile-to-host host offset not a multiple of 4", plan_tile_to_host(0, 0x60000, 2, 4)},
      {"tile-to-host tile address not a multiple of 4", plan_tile_to_host(0, 0x60002, 0, 4)},
      // A 60-byte chunk at the page end leaves the next chunk at tile address 0x50ffc.
      {"host-to-tile across a page from offset 4", plan_host_to_tile(0, 0x50000, 4, 8000)},
      {"host-to-tile past the window", plan_host_to_tile(0, 0x53c00, 0, 2048)},
      {"host-to-tile outside the window", plan_host_to_tile(0, 0x60000, 0, 64)},
      {"host overflow after the only chunk", plan_tile_to_host(0, 0x60000, 0xffffffc0, 64)},
      {"tile overflow after the only chunk", plan_tile_to_host(0, 0xffffffc0, 0, 64)},
      {"tile 4096 host-to-tile", plan_host_to_tile(4096, 0x50000, 0, 64)},
      {"tile 4096 tile-to-host", plan_tile_to_host(4096, 0x60000, 0, 64)},
      {"Short host offset at 512 MiB", plan_tile_to_host(0, 0x60000, 0x20000004, 4)},
  };
  // EXPECT instead of ASSERT lets the remaining rows run after a failure, and fails_with copes
  // with a plan that unexpectedly succeeded.
  for (const Case& c : cases)
    EXPECT_TRUE(fails_with(c.plan, host_packet())) << c.call;
}

// A chunk whose bytes would run past the window end is refused even when it starts inside.
TEST(HostTransferPlanTest, host_to_tile_plan_must_end_inside_the_window) {
  // The window end is exclusive: 0x53c00 + 1024 = 0x54000 is accepted. The two refused ranges
  // start inside but end at 0x54200 and 0x54004.
  EXPECT_TRUE(plan_host_to_tile(0, 0x53c00, 0, 1024).has_value());
  EXPECT_TRUE(fails_with(plan_host_to_tile(0, 0x53e00, 0, 1024), host_packet()));
  EXPECT_TRUE(fails_with(plan_host_to_tile(0, 0x53fe0, 0, 36), host_packet()));
}

TEST(HostTransferBuilderTest, long_maximum_below_64_is_refused_before_cutting) {
  // Counts builder calls, so the test can tell a refusal made up front from one made while
  // cutting.
  int calls = 0;
  auto builder = [&calls](std::uint32_t, std::uint32_t, std::uint32_t) {
    ++calls;
    return std::expected<HostPacketHeader, ExchangeError>(HostPacketHeader{});
  };
  for (const std::uint32_t long_max : {0u, 1u, 32u, 63u})
    EXPECT_TRUE(fails_with(plan_host_transfer(0, 0, 128, long_max, builder), host_packet()))
        << long_max;
  // Has to stand before the plans below, because they use the same counting builder.
  EXPECT_EQ(calls, 0);

  const Plan smallest = plan_host_transfer(0, 0, 128, 64, builder);
  ASSERT_TRUE(smallest.has_value());
  EXPECT_EQ(sizes_of(*smallest), (Sizes{64, 64}));
  // 61 to 63 bytes left at a 64-aligned offset fit neither class whole: the fallback cuts 32.
  const Plan odd_rest = plan_host_transfer(0, 0, 62, 1024, builder);
  // plan_host_transfer accepts 62 bytes although the two directional planners refuse counts that
  // are not multiples of 4.
  ASSERT_TRUE(odd_rest.has_value());
  EXPECT_EQ(sizes_of(*odd_rest), (Sizes{32, 30}));
  // A maximum between multiples of 64 is rounded down per chunk.
  const Plan odd_maximum = plan_host_transfer(0, 0, 256, 100, builder);
  // The maximum of 100 allows one block of 64 per chunk, so 256 bytes need four chunks.
  ASSERT_TRUE(odd_maximum.has_value());
  EXPECT_EQ(sizes_of(*odd_maximum), (Sizes{64, 64, 64, 64}));
}

TEST(HostTransferBuilderTest, builder_sees_each_chunk_in_order_and_its_first_error_ends_the_plan) {
  struct Call {
    std::uint32_t tile_address, host_offset, count;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  // A schedule error differs from the planner's own host packet error, so the comparison shows
  // that the builder's error is passed on unchanged.
  const ExchangeError refusal = ExchangeError::schedule("third chunk refused");
  auto builder = [&](std::uint32_t tile_address, std::uint32_t host_offset,
                     std::uint32_t count) -> std::expected<HostPacketHeader, ExchangeError> {
    // Recorded before the refusal, so the refused third call appears in the list too.
    calls.push_back({tile_address, host_offset, count});
    if (calls.size() == 3)
      return std::unexpected(refusal);
    return HostPacketHeader{tile_address, host_offset};
  };
  EXPECT_TRUE(fails_with(plan_host_transfer(0x1000, 32, 300, 1024, builder), refusal));
  // The first 32 bytes bring host offset 32 onto 64. Of the 268 bytes left, 256 go as a Long, and
  // the last 12 form the refused Short at host offset 320.
  EXPECT_EQ(calls, (std::vector<Call>{{0x1000, 32, 32}, {0x1020, 64, 256}, {0x1120, 320, 12}}));

  // The builder's error on a chunk comes before that chunk's address overflow.
  auto refusing = [&](std::uint32_t, std::uint32_t,
                      std::uint32_t) -> std::expected<HostPacketHeader, ExchangeError> {
    return std::unexpected(refusal);
  };
  // The range ends at 2^32, which alone would give a host packet error. Getting `refusal` instead
  // fixes the order of the two checks.
  EXPECT_TRUE(fails_with(plan_host_transfer(0xffffffc0, 0, 64, 1024, refusing), refusal));
}

TEST(HostTransferBuilderTest, an_empty_range_is_an_empty_plan) {
  int calls = 0;
  auto builder = [&calls](std::uint32_t, std::uint32_t, std::uint32_t) {
    ++calls;
    return std::expected<HostPacketHeader, ExchangeError>(HostPacketHeader{});
  };
  // Zero bytes succeed here, whereas plan_host_to_tile and plan_tile_to_host refuse them.
  const Plan plan = plan_host_transfer(0, 0, 0, 1024, builder);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->empty());
  EXPECT_EQ(calls, 0);
}

TEST(HostTransferPropertyTest, random_tile_to_host_plans_are_well_formed) {
  check_harness::Rng rng(0x706c616e5f743268);
  for (int iteration = 0; iteration < 2000; ++iteration) {
    // Addresses, offsets and sizes are all multiples of 4 and far below the 512 MiB and 2^32
    // limits, so each draw must give a plan and a refusal counts as a failure.
    const std::uint32_t tile_address = 4 * rng.uniform<std::uint32_t>(0, 0x40000);
    // Offsets near page ends are frequent enough to cut many chunks there.
    const std::uint32_t page = rng.uniform<std::uint32_t>(0, 64);
    const std::uint32_t in_page = 4 * rng.uniform<std::uint32_t>(0, HOST_PAGE_BYTES / 4);
    const std::uint32_t host_offset = page * HOST_PAGE_BYTES + in_page;
    const std::uint32_t bytes = 4 * rng.uniform_inclusive<std::uint32_t>(1, 3000);
    SCOPED_TRACE(testing::Message()
                 << "tile " << tile_address << ", host " << host_offset << ", bytes " << bytes);
    const Plan plan = plan_tile_to_host(7, tile_address, host_offset, bytes);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    // ASSERT ends the test at the first bad draw, and the trace above prints the values needed to
    // repeat it as a single call.
    ASSERT_TRUE(is_well_formed(*plan, tile_address, host_offset, bytes, TILE_TO_HOST_MAX_BYTES));
    for (const HostTransferChunk& chunk : *plan)
      ASSERT_EQ(tile_to_host_packet(7, chunk.host_offset, chunk.bytes),
                (std::expected<HostPacketHeader, ExchangeError>(chunk.header)));
  }
}

TEST(HostTransferPropertyTest, random_host_to_tile_plans_are_well_formed_or_refused) {
  check_harness::Rng rng(0x706c616e5f683274);
  // Refused draws skip the shape checks, so the accepted ones are counted to show that enough of
  // them were checked.
  int planned = 0;
  for (int iteration = 0; iteration < 2000; ++iteration) {
    // Starts are multiples of 32 from the window start onward. With up to 4096 bytes, a late start
    // can run past the window end and be refused.
    const std::uint32_t tile_address = 0x50000 + 32 * rng.uniform<std::uint32_t>(0, 512);
    const std::uint32_t host_offset = 4 * rng.uniform<std::uint32_t>(0, 4 * HOST_PAGE_BYTES / 4);
    const std::uint32_t bytes = 4 * rng.uniform_inclusive<std::uint32_t>(1, 1024);
    SCOPED_TRACE(testing::Message()
                 << "tile " << tile_address << ", host " << host_offset << ", bytes " << bytes);
    const Plan plan = plan_host_to_tile(5, tile_address, host_offset, bytes);
    // A refusal is legitimate here, either at the window end or when a Short at a page end leaves
    // the tile address off a multiple of 32. Any other error is still a failure.
    if (!plan) {
      ASSERT_EQ(plan.error(), host_packet());
      continue;
    }
    ++planned;
    ASSERT_TRUE(is_well_formed(*plan, tile_address, host_offset, bytes, HOST_TO_TILE_MAX_BYTES));
    // Two rules that is_well_formed does not know, as they hold for host-to-tile only: each chunk
    // starts on a multiple of 32 and ends no later than the window end.
    for (const HostTransferChunk& chunk : *plan) {
      ASSERT_EQ(chunk.tile_address % 32, 0u);
      ASSERT_LE(chunk.tile_address + chunk.bytes, TILE_EXCHANGE_WINDOW_END);
    }
  }
  // Most draws fit: the property above is not vacuous.
  EXPECT_GT(planned, 500);
}

}  // namespace
}  // namespace ondrix_exchange
