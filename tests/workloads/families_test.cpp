// The workload families' request sets: well formed, inside the tiles' memory, following their
// patterns and parameters, the same for the same seed; the generator's own draws; and the
// refusals of bad settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/workloads/families.hpp"
#include "random.hpp"
#include "workload_cases.hpp"

namespace ondrix_exchange::workloads {
namespace {

using scheduling::TransferRequest;
using test_support::d440;
using test_support::generated;
using test_support::small_cases;
using test_support::SmallCase;

// Receivers distinct and not the source, reserved tiles apart from both, paired receivers in
// whole pairs with the sender's partner reserved, word counts the planners take, and every
// tile's receive buffers apart from each other and inside its memory.
void expect_well_formed(const std::vector<TransferRequest>& requests) {
  const std::uint32_t tiles = d440().tile_count();
  // Per tile: [start, end) byte ranges of its receive buffers.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> buffers(tiles);
  // A failed ASSERT returns from this helper alone and the calling test goes on, so the request
  // shown by the trace is the last one looked at. EXPECT failures let the remaining requests be
  // checked too.
  for (std::size_t index = 0; index < requests.size(); ++index) {
    const TransferRequest& request = requests[index];
    SCOPED_TRACE(testing::Message() << "request " << index << ": " << request);
    ASSERT_LT(request.source, tiles);
    ASSERT_FALSE(request.receivers.empty());
    // The buffer loop below walks receivers and addresses with one index, so unequal lengths have
    // to stop the helper here.
    ASSERT_EQ(request.receive_byte_addresses.size(), request.receivers.size());
    EXPECT_EQ(request.send_byte_address, SEND_BYTE_ADDRESS);
    // Receivers, source and reserved tiles are merged into one list and sorted, which puts equal
    // tiles side by side. One adjacent_find then covers duplicates within a role as well as a tile
    // holding two roles.
    std::vector<std::uint16_t> involved = request.receivers;
    involved.push_back(request.source);
    involved.insert(involved.end(), request.reserved.begin(), request.reserved.end());
    std::ranges::sort(involved);
    EXPECT_EQ(std::ranges::adjacent_find(involved), involved.end()) << "a tile named twice";
    // Bytes per counted word: a paired request counts double words, so 87 of them take 87 * 8 =
    // 696 bytes, against 348 for an unpaired request. The same unit is the alignment its receive
    // addresses must have.
    const std::uint32_t unit = request.paired ? 8 : 4;
    EXPECT_GE(request.words, request.paired ? 64u : 1u);
    EXPECT_LE(request.words, 4148u);
    if (request.paired) {
      // The partner must be the only reserved tile. Together with the duplicate check above, this
      // also keeps the partner out of the receivers.
      const std::uint16_t partner = *d440().paired_logical(request.source);
      EXPECT_EQ(request.reserved, std::vector<std::uint16_t>{partner});
      // Each receiver's partner has to be a receiver as well, so a set holding one half of a pair
      // fails. Order does not matter, since the whole list is searched.
      for (const std::uint16_t tile : request.receivers)
        EXPECT_NE(std::ranges::find(request.receivers, *d440().paired_logical(tile)),
                  request.receivers.end());
    }
    for (std::size_t i = 0; i < request.receivers.size(); ++i) {
      const std::uint32_t start = request.receive_byte_addresses[i];
      // Computed in 64 bits so that a large start plus the length cannot wrap around and slip
      // under the memory limit.
      const std::uint64_t end = std::uint64_t{start} + std::uint64_t{unit} * request.words;
      EXPECT_EQ(start % unit, 0u);
      EXPECT_GE(start, FIRST_RECEIVE_BYTE_ADDRESS);
      EXPECT_LE(end, TILE_MEMORY_BYTES);
      buffers[request.receivers[i]].emplace_back(start, static_cast<std::uint32_t>(end));
    }
  }
  // Overlap is judged over the whole set and not per request, because different senders may
  // deliver to the same tile.
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    auto& ranges = buffers[tile];
    // Sorted by start, neighbours are enough to compare: if no range reaches past the start of the
    // next, no two ranges overlap. The ends are exclusive, so [0, 16) followed by [16, 32) passes.
    // Tiles with no buffer or just one skip the loop.
    std::ranges::sort(ranges);
    for (std::size_t i = 1; i < ranges.size(); ++i)
      EXPECT_LE(ranges[i - 1].second, ranges[i].first) << "tile " << tile << " buffers overlap";
  }
}

TEST(WorkloadFamilies, EveryFamilyIsListedWithSoundParameters) {
  ASSERT_GE(families().size(), 10u);
  for (const FamilyInfo& family : families()) {
    SCOPED_TRACE(family.name);
    // Compares addresses, not contents: the lookup must return the entry of the list itself. Two
    // entries sharing a name would fail, since one name can yield only one address.
    EXPECT_EQ(find_family(family.name), &family);
    EXPECT_FALSE(family.traffic.empty());
    for (const ParameterInfo& parameter : family.parameters) {
      // Both limits are inclusive, so a default may sit on its minimum or maximum.
      EXPECT_LE(parameter.minimum, parameter.default_value) << parameter.name;
      EXPECT_LE(parameter.default_value, parameter.maximum) << parameter.name;
      EXPECT_FALSE(parameter.meaning.empty()) << parameter.name;
    }
  }
  EXPECT_EQ(find_family("no-such-family"), nullptr);
}

// The scheduling notes hold a table per family: every parameter but scale-to-fit (described
// once) with its range and default as the library has them.
TEST(WorkloadFamilies, TheDocumentedTablesMatchTheLibrary) {
  // The directory is a macro set at build time. A file that cannot be opened reads as empty text,
  // which the assertion below reports.
  std::ifstream in(std::string(ONDRIX_DOCS_DIR) + "/scheduling.md");
  const std::string doc{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(doc.empty());
  // Family headings are searched from this section on, so a heading of the same name earlier in
  // the notes is not picked up. The newlines on both sides make the match a whole line.
  const std::size_t section = doc.find("\n## Workload families\n");
  ASSERT_NE(section, std::string::npos);
  // Default stream formatting drops trailing zeros: 1.0 prints as 1 and 0.25 as 0.25. The notes
  // must write their numbers the same way.
  const auto number = [](double value) {
    std::ostringstream out;
    out << value;
    return out.str();
  };
  for (const FamilyInfo& family : families()) {
    SCOPED_TRACE(family.name);
    const std::size_t start = doc.find("\n### `" + std::string(family.name) + "`\n", section);
    ASSERT_NE(start, std::string::npos);
    // For the last family there may be no further heading. find then gives npos, and substr cuts
    // the oversized length at the end of the text.
    const std::size_t end = doc.find("\n### ", start + 1);
    const std::string part = doc.substr(start, end - start);
    // Counts the lines that open with a backquoted cell, which leaves out the table's header and
    // separator. The count catches rows for parameters that no longer exist, which the search for
    // each expected row below cannot see.
    std::size_t rows = 0;
    for (std::size_t at = part.find("\n| `"); at != std::string::npos;
         at = part.find("\n| `", at + 1))
      ++rows;
    // The one extra parameter is scale-to-fit, so each family is required to have it while its
    // table leaves it out.
    EXPECT_EQ(rows + 1, family.parameters.size());
    for (const ParameterInfo& parameter : family.parameters) {
      if (parameter.name == "scale-to-fit")
        continue;
      const std::string range = parameter.kind == ParameterKind::Switch
                                    ? "0 or 1"
                                    : number(parameter.minimum) + ".." + number(parameter.maximum);
      // The row is matched as exact text, with one space around each cell. Padding the columns in
      // the notes or rewording a meaning on one side only breaks the test.
      const std::string row = "| `" + std::string(parameter.name) + "` | " + range + " | " +
                              number(parameter.default_value) + " | " +
                              std::string(parameter.meaning) + " |";
      EXPECT_NE(part.find(row), std::string::npos) << row;
    }
  }
}

TEST(WorkloadFamilies, DefaultsAndSmallSettingsGiveWellFormedSetsThatFitMemory) {
  // Records which families have a small case. The last loop looks up each listed family, and a
  // missing one reads as false, so adding a family means adding a small case too.
  std::map<std::string_view, bool> covered;
  for (const FamilyInfo& family : families()) {
    SCOPED_TRACE(family.name);
    const Workload workload = generated(family.name, {}, 11);
    EXPECT_FALSE(workload.requests.empty());
    expect_well_formed(workload.requests);
  }
  for (const SmallCase& c : small_cases()) {
    SCOPED_TRACE(c.family);
    covered[c.family] = true;
    const Workload workload = generated(c.family, c.settings, 5);
    expect_well_formed(workload.requests);
  }
  for (const FamilyInfo& family : families())
    EXPECT_TRUE(covered[family.name]) << family.name << " has no small case";
}

// The structured families hold exactly their pattern.
TEST(WorkloadFamilies, StructuredFamiliesFollowTheirPattern) {
  const std::uint32_t tiles = d440().tile_count();
  const std::uint32_t half = tiles / 2;
  {
    const auto set = generated("halves", {{"shift", 3}}, 1).requests;
    ASSERT_EQ(set.size(), tiles);
    for (const TransferRequest& request : set) {
      // Worked through for shift 3: source 735 is in the first half, so it sends to 736 + (735 +
      // 3) % 736 = 738, wrapping inside the other half. Source 736 sends back to 0 + (0 + 3) % 736
      // = 3.
      const std::uint32_t side = request.source < half ? 0 : half;
      const std::uint32_t other = side == 0 ? half : 0;
      EXPECT_EQ(request.receivers, std::vector<std::uint16_t>{static_cast<std::uint16_t>(
                                       other + (request.source - side + 3) % half)});
    }
  }
  {
    // 736 tiles per half: 32 rows of 23 columns; element (r, c) goes to (c, r) of the other.
    const auto set = generated("transpose", {}, 1).requests;
    ASSERT_EQ(set.size(), tiles);
    // Index 25 stands for source tile 25, so the requests have to come in source order. The target
    // is 736 + 2 * 32 + 1 = 801: after transposing, the rows are 32 long instead of 23.
    const TransferRequest& request = set[1 * 23 + 2];  // row 1, column 2 of the first half
    EXPECT_EQ(request.receivers,
              std::vector<std::uint16_t>{static_cast<std::uint16_t>(half + 2 * 32 + 1)});
  }
  {
    // 2-D grid of 32 columns, no wrap: a corner has 2 neighbours, an inner tile 4 (8).
    const auto four = generated("neighbours-2d", {}, 1).requests;
    ASSERT_EQ(four.size(), tiles);
    // Vector equality makes the order part of the expectation. Tile 33 is row 1, column 1, and
    // lists up (1), down (65), left (32), right (34); the corner simply leaves out the missing
    // ones.
    EXPECT_EQ(four[0].receivers, (std::vector<std::uint16_t>{32, 1}));
    EXPECT_EQ(four[33].receivers, (std::vector<std::uint16_t>{1, 65, 32, 34}));
    const auto eight = generated("neighbours-2d", {{"diagonals", 1}}, 1).requests;
    // Diagonals are appended after the four straight neighbours, so switching them on does not
    // reorder the first four.
    EXPECT_EQ(eight[33].receivers, (std::vector<std::uint16_t>{1, 65, 32, 34, 0, 2, 64, 66}));
  }
  {
    const auto ring = generated("neighbours-1d", {{"reach", 2}}, 1).requests;
    ASSERT_EQ(ring.size(), tiles);
    // Nearer neighbours come first, the lower side before the upper at each distance. Tile 0 wraps
    // to 1471 and 1470 because wrapping is on unless it is set to 0.
    EXPECT_EQ(ring[0].receivers, (std::vector<std::uint16_t>{1471, 1, 1470, 2}));
    const auto single = generated("neighbours-1d", {{"wrap", 0}, {"multicast", 0}}, 1).requests;
    // Without multicast each neighbour gets its own request, and without wrapping the two end
    // tiles have one neighbour each: 1470 * 2 + 2 = 2942, which is 2 * 1471.
    EXPECT_EQ(single.size(), 2 * (tiles - 1));
  }
  {
    // 1472 divides evenly into 92 groups of 16, so no group is short and each tile has exactly 15
    // others to reach. Integer division by 16 gives a tile's group.
    const auto gather = generated("all-gather", {{"group-size", 16}}, 1).requests;
    ASSERT_EQ(gather.size(), tiles);
    for (const TransferRequest& request : gather) {
      EXPECT_EQ(request.receivers.size(), 15u);
      for (const std::uint16_t tile : request.receivers)
        EXPECT_EQ(tile / 16, request.source / 16);
    }
    // The same groups as above, but with one request per sender and receiver: 1472 * 15 = 22080
    // requests instead of 1472 multicasts.
    const auto all = generated("all-to-all", {{"group-size", 16}}, 1).requests;
    EXPECT_EQ(all.size(), tiles * 15u);
  }
}

// The random families draw what their parameters say.
TEST(WorkloadFamilies, RandomFamiliesDrawWithinTheirParameters) {
  const std::uint32_t tiles = d440().tile_count();
  {
    const auto set = generated("random-sparse",
                               {{"messages", 3},
                                {"min-words", 10},
                                {"max-words", 20},
                                {"min-receivers", 2},
                                {"max-receivers", 5}},
                               3)
                         .requests;
    ASSERT_EQ(set.size(), 3 * tiles);
    for (std::size_t i = 0; i < set.size(); ++i) {
      // Messages are laid out in rounds over all tiles, not grouped by sender: request 1472 comes
      // from tile 0 again, request 1473 from tile 1.
      EXPECT_EQ(set[i].source, i % tiles);
      EXPECT_GE(set[i].words, 10u);
      EXPECT_LE(set[i].words, 20u);
      EXPECT_GE(set[i].receivers.size(), 2u);
      EXPECT_LE(set[i].receivers.size(), 5u);
    }
  }
  {
    const auto set = generated("wide-multicast",
                               {{"share", 0.25}, {"min-receivers", 64}, {"max-receivers", 64}}, 3)
                         .requests;
    EXPECT_EQ(set.size(), 368u);  // a quarter of 1472
    for (const TransferRequest& request : set)
      EXPECT_EQ(request.receivers.size(), 64u);
  }
  {
    // 2 hot tiles, all receivers hot: every request goes to one of the same two tiles.
    const auto set =
        generated("hotspot", {{"hot-tiles", 2}, {"hot-share", 1}, {"messages", 1}}, 3).requests;
    std::map<std::uint16_t, std::size_t> receivers;
    for (const TransferRequest& request : set)
      ++receivers[request.receivers.front()];
    EXPECT_LE(receivers.size(), 3u);  // the hot tiles send to each other's: at most one other
    // The two hot tiles share nearly all requests, several hundred each, while any third receiver
    // gets only what the hot tiles send themselves. A limit of 100 separates the two groups
    // clearly.
    std::size_t hot = 0;
    for (const auto& [tile, count] : receivers)
      hot += count > 100 ? 1 : 0;
    EXPECT_EQ(hot, 2u);
  }
  {
    const auto set =
        generated("mix", {{"paired-share", 0.5}, {"reserved-share", 0.5}, {"reserved-tiles", 3}}, 3)
            .requests;
    std::size_t paired = 0;
    std::size_t reserving = 0;
    for (const TransferRequest& request : set) {
      paired += request.paired ? 1 : 0;
      // Paired requests are left out because their reserved list holds the sender's partner, not a
      // drawn set. The reserving share is therefore measured against the unpaired requests only.
      reserving += !request.paired && request.reserved.size() == 3 ? 1 : 0;
    }
    // 4 × 1472 messages, half of them paired, half of the rest reserving: well inside 40..60 %.
    EXPECT_GT(paired, set.size() * 2 / 5);
    // For 5888 requests the bounds are 2355 and 3532 around an expected 2944. The standard
    // deviation is about 38, so a correct draw stays far inside whatever the seed.
    EXPECT_LT(paired, set.size() * 3 / 5);
    EXPECT_GT(reserving, (set.size() - paired) * 2 / 5);
    EXPECT_LT(reserving, (set.size() - paired) * 3 / 5);
  }
}

TEST(WorkloadFamilies, LogUniformWordsSpreadOverTheOctaves) {
  const auto set =
      generated("random-sparse", {{"messages", 8}, {"max-words", 4096}, {"log-words", 1}}, 9)
          .requests;
  // Log-uniform over 1..4096: the words at most 64 are log 65 / log 4097 of the draws (50.2 %),
  // those above 1024 log(4097/1025) / log 4097 (16.6 %); uniform would give 1.6 % and 75 %.
  std::size_t small = 0;
  std::size_t large = 0;
  for (const TransferRequest& request : set) {
    small += request.words <= 64 ? 1 : 0;
    large += request.words > 1024 ? 1 : 0;
  }
  // With 8 * 1472 = 11776 draws the standard error of a share near one half is about 0.005, so the
  // tolerance of 0.02 leaves about four of them. Fewer messages would need a wider tolerance.
  const double n = static_cast<double>(set.size());
  EXPECT_NEAR(static_cast<double>(small) / n, std::log(65.0) / std::log(4097.0), 0.02);
  EXPECT_NEAR(static_cast<double>(large) / n, std::log(4097.0 / 1025.0) / std::log(4097.0), 0.02);
}

// The generator's stream is xoshiro256** seeded through splitmix64, as the check harness's
// generator (written on its own) is: both give the same outputs.
TEST(WorkloadFamilies, TheRandomStreamIsTheHarnessXoshiro) {
  // Seed 0 matters because xoshiro256** never leaves an all-zero state; the splitmix64 step has to
  // turn that seed into a usable one. The last seed has all 64 bits set.
  for (const std::uint64_t seed : {0ull, 1ull, 42ull, 0x0d440be4c4ull, ~0ull}) {
    detail::Rng mine(seed);
    check_harness::Rng reference(seed);
    for (int i = 0; i < 1000; ++i)
      ASSERT_EQ(mine.next(), reference.next_u64()) << "seed " << seed << " output " << i;
  }
  // Uniform draws stay inside their bounds and reach both ends.
  detail::Rng rng(3);
  std::uint32_t low = 10;
  std::uint32_t high = 10;
  for (int i = 0; i < 10000; ++i) {
    const std::uint32_t value = rng.between(10, 20);
    low = std::min(low, value);
    high = std::max(high, value);
    ASSERT_GE(value, 10u);
    ASSERT_LE(value, 20u);
  }
  EXPECT_EQ(low, 10u);
  // The upper bound is inclusive. With 11 possible values, 10000 draws practically cannot miss 20,
  // while an exclusive bound would leave the highest value at 19.
  EXPECT_EQ(high, 20u);
}

TEST(WorkloadFamilies, FixedPointLogAgreesWithTheFloatingPointOne) {
  // Covers exact powers of two, their close neighbours, values wider than 32 bits and the largest
  // 64-bit value, whose logarithm is just below 64.
  for (std::uint64_t value : {1ull, 2ull, 3ull, 5ull, 64ull, 65ull, 1000ull, 4097ull,
                              (1ull << 31) + 7, (1ull << 40) + 12345, ~0ull}) {
    // The fixed-point result carries 32 fraction bits, so dividing by 2^32 gives the logarithm:
    // for 64 it should be 6 * 2^32, which becomes 6.0. Results stay near 2^38 at most, so the
    // conversion to double loses nothing.
    const double fixed = static_cast<double>(detail::fixed_log2(value)) / 4294967296.0;
    EXPECT_NEAR(fixed, std::log2(static_cast<double>(value)), 1e-8) << value;
  }
}

TEST(WorkloadFamilies, TheSameSeedGivesTheSameSetAndAnotherSeedAnother) {
  for (const SmallCase& c : small_cases()) {
    SCOPED_TRACE(c.family);
    const Workload first = generated(c.family, c.settings, 42);
    const Workload again = generated(c.family, c.settings, 42);
    EXPECT_EQ(first.requests, again.requests);
    // The parameter values reported with the set must repeat as well, not just the requests.
    EXPECT_EQ(first.parameters, again.parameters);
  }
  // Run with default settings, so these families must draw something from the seed even when
  // nothing is set.
  for (const std::string_view family : {"random-sparse", "wide-multicast", "hotspot", "mix"}) {
    EXPECT_NE(generated(family, {}, 1).requests, generated(family, {}, 2).requests) << family;
  }
  // A family whose words are a range draws them from the seed too.
  EXPECT_NE(generated("halves", {{"min-words", 1}, {"max-words", 100}}, 1).requests,
            generated("halves", {{"min-words", 1}, {"max-words", 100}}, 2).requests);
}

TEST(WorkloadFamilies, RefusesBadSettings) {
  struct Case {
    std::string_view family;
    std::vector<ParameterSetting> settings;
    WorkloadErrorKind kind;
    std::string text;
  };
  // Every ordered comparison with NaN is false, so a range test that only looks for values below
  // the minimum or above the maximum would let it through. The share case below requires it to be
  // refused as out of range.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The texts spell out the family and parameter lists in their order, so adding or reordering
  // either changes them. The case with min-words 600 sets no maximum: the range is compared
  // against the default of 512, after defaults are filled in.
  const Case cases[] = {
      {"random-spares",
       {},
       WorkloadErrorKind::UnknownFamily,
       "unknown workload family \"random-spares\" (families: random-sparse wide-multicast "
       "hotspot neighbours-1d neighbours-2d all-gather all-to-all transpose halves mix)"},
      {"halves",
       {{"words", 4}},
       WorkloadErrorKind::UnknownParameter,
       "family halves has no parameter \"words\" (parameters: shift min-words max-words "
       "scale-to-fit)"},
      {"random-sparse",
       {{"messages", 4}, {"messages", 5}},
       WorkloadErrorKind::RepeatedParameter,
       "messages: set twice"},
      {"random-sparse",
       {{"messages", 2.5}},
       WorkloadErrorKind::NotInteger,
       "messages: 2.5 is not a whole number"},
      {"random-sparse",
       {{"log-words", 0.5}},
       WorkloadErrorKind::NotInteger,
       "log-words: 0.5 is not a whole number"},
      {"random-sparse",
       {{"messages", 257}},
       WorkloadErrorKind::OutOfRange,
       "messages: 257 is out of range (1..256)"},
      {"random-sparse",
       {{"messages", 0}},
       WorkloadErrorKind::OutOfRange,
       "messages: 0 is out of range (1..256)"},
      {"random-sparse",
       {{"max-receivers", 65}},
       WorkloadErrorKind::OutOfRange,
       "max-receivers: 65 is out of range (1..64)"},
      {"random-sparse",
       {{"max-words", 4149}},
       WorkloadErrorKind::OutOfRange,
       "max-words: 4149 is out of range (1..4148)"},
      {"wide-multicast",
       {{"share", 1.5}},
       WorkloadErrorKind::OutOfRange,
       "share: 1.5 is out of range (0..1)"},
      {"wide-multicast",
       {{"share", nan}},
       WorkloadErrorKind::OutOfRange,
       "share: nan is out of range (0..1)"},
      {"random-sparse",
       {{"min-words", 600}},
       WorkloadErrorKind::EmptyRange,
       "min-words 600 is above max-words 512"},
      {"mix",
       {{"min-receivers", 9}, {"max-receivers", 8}},
       WorkloadErrorKind::EmptyRange,
       "min-receivers 9 is above max-receivers 8"},
      // 256 messages to 64 receivers of 4096 words: 256 MiB arrive at a tile on average.
      {"random-sparse",
       {{"messages", 256},
        {"min-receivers", 64},
        {"max-receivers", 64},
        {"min-words", 4096},
        {"max-words", 4096},
        {"scale-to-fit", 0}},
       WorkloadErrorKind::MemoryExceeded,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Calls generate directly because the error itself is what gets examined here.
    const auto result = generate(d440(), c.family, c.settings, 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    // The kind is compared for every case, the wording only for those that give one.
    if (!c.text.empty()) {
      EXPECT_EQ(to_string(result.error()), c.text);
    }
  }
}

TEST(WorkloadFamilies, WordsScaleDownToFitMemoryOrTheCallRefuses) {
  // Every tile receives 64 messages of 4096 words on average (4 × 16 × 4096 × 4 bytes = 1 MiB):
  // beyond the 704 KiB of receive memory.
  const std::vector<ParameterSetting> heavy = {{"messages", 4},
                                               {"min-receivers", 16},
                                               {"max-receivers", 16},
                                               {"min-words", 4096},
                                               {"max-words", 4096}};
  // Works on a copy, so the same heavy settings can be used again below with scaling left at its
  // default, which is on.
  std::vector<ParameterSetting> refusing = heavy;
  refusing.push_back({"scale-to-fit", 0});
  const auto refused = generate(d440(), "random-sparse", refusing, 4);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, WorkloadErrorKind::MemoryExceeded);
  EXPECT_GT(refused.error().needed_bytes, refused.error().available_bytes);
  // The error reports the receive area alone: memory below the first receive address does not
  // count as available.
  EXPECT_EQ(refused.error().available_bytes, TILE_MEMORY_BYTES - FIRST_RECEIVE_BYTE_ADDRESS);

  // Same settings and seed as the refused call, so the only difference is that scaling is allowed.
  const Workload scaled = generated("random-sparse", heavy, 4);
  EXPECT_LT(scaled.words_scale, 1.0);
  EXPECT_GT(scaled.words_scale, 0.0);
  // Some tile gets at least the average of 64 messages, so fitting 704 KiB allows at most 720896 /
  // (64 * 4) = 2816 words each. The overlap and memory checks enforce this.
  expect_well_formed(scaled.requests);
  // One factor for all: the equal drawn counts stay equal.
  for (const TransferRequest& request : scaled.requests)
    EXPECT_EQ(request.words, scaled.requests.front().words);
  // The scaled count is cut off, not rounded: a factor of 0.3 would give 1228 words from 1228.8.
  // Rounding up could push a full tile past its memory.
  EXPECT_EQ(scaled.requests.front().words, static_cast<std::uint32_t>(4096 * scaled.words_scale));
}

// Every paired request drawn with 87 double words: those the paired planner refuses for their
// receivers take the nearest count below that plans, and every request plans.
TEST(WorkloadFamilies, PairedCountsThePlannerRefusesMoveToTheNearestThatPlans) {
  const Workload workload = generated("mix",
                                      {{"messages", 4},
                                       {"paired-share", 1},
                                       {"max-pairs", 4},
                                       {"min-paired-words", 87},
                                       {"max-paired-words", 87}},
                                      21);
  // Counts the requests whose word count was lowered. It depends on the seed and settings drawing
  // at least one receiver set that refuses 87, so changing them may leave it at zero and fail the
  // last check.
  std::size_t moved = 0;
  for (const TransferRequest& request : workload.requests) {
    ASSERT_TRUE(request.paired);
    // Asks the planner again with the final count, so a request that kept 87 is checked as well as
    // one that was lowered.
    ASSERT_TRUE(d440().paired_multicast(request.source, request.receivers, request.words))
        << request;
    if (request.words == 87)
      continue;
    ++moved;
    EXPECT_LT(request.words, 87u) << request;
    // Proves that the chosen count is the nearest: every count between it and 87 must be refused.
    // For a request lowered to 85, both 86 and 87 have to fail for the same source and receivers.
    for (std::uint32_t words = request.words + 1; words <= 87; ++words)
      EXPECT_FALSE(d440().paired_multicast(request.source, request.receivers, words))
          << request << " plans with " << words << " double words";
  }
  // The planner refuses 87 for some receiver sets: the adjustment must have run.
  EXPECT_GT(moved, 0u);
}
}  // namespace
}  // namespace ondrix_exchange::workloads
