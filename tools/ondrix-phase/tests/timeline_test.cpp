// The timeline: lane choice, lane order, and the SVG of every example and of a phase over all
// 1472 tiles checked as XML (xmllint) and rendered to PNG (rsvg-convert).
#include "timeline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <ondrix/exchange/topology.hpp>

#include "phase_build.hpp"
#include "phase_file.hpp"
#include "tool_runner.hpp"

namespace ondrix_phase {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::run_program;
using test_support::run_tool;
using test_support::ScratchFolder;

fs::path example(const std::string& name) {
  return fs::path(ONDRIX_PHASE_EXAMPLES) / (name + ".json");
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Width and height from a PNG's header; zero when the bytes are not a PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes.compare(12, 4, "IHDR") != 0)
    return {0, 0};
  const auto read = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return {read(16), read(20)};
}

// The SVG is well-formed XML and renders; returns the PNG's size.
std::pair<std::uint32_t, std::uint32_t> check_and_render(const fs::path& folder,
                                                         const std::string& svg) {
  const std::string xmllint = ONDRIX_XMLLINT;
  const std::string rsvg = ONDRIX_RSVG_CONVERT;
  if (xmllint.empty() || rsvg.empty()) {
    ADD_FAILURE() << "xmllint or rsvg-convert not found: run tools/install-dependencies.sh";
    return {0, 0};
  }
  const auto checked = run_program(folder, xmllint, {"--noout", svg});
  EXPECT_EQ(checked.status, 0) << checked.error;
  EXPECT_EQ(checked.error, "");
  const auto rendered = run_program(folder, rsvg, {svg, "-o", "rendered.png"});
  EXPECT_EQ(rendered.status, 0) << rendered.error;
  return png_size(read_text(folder / "rendered.png"));
}

// Bars with hover text: every send on the source lane, the source and payload intervals on
// every receiver lane, the wait of every send on every reserved lane.
std::size_t expected_bars(const nlohmann::json& record) {
  std::size_t bars = 0;
  for (const auto& transfer : record.at("transfers")) {
    const std::size_t sends = transfer.at("sends").size();
    bars += sends + 2 * transfer.at("receives").size() + sends * transfer.at("reserved").size();
  }
  return bars;
}

TEST(timeline, lane_choices_read_and_refused) {
  struct Case {
    const char* text;
    LaneChoice::Kind kind;
    std::size_t busiest;
    std::vector<std::uint16_t> tiles;
    std::vector<LaneChoice::Item> items;
  };
  const std::vector<Case> accepted = {
      {"all", LaneChoice::Kind::All, 0, {}, {}},
      {"busiest:32", LaneChoice::Kind::Busiest, 32, {}, {}},
      {"7", LaneChoice::Kind::Listed, 0, {7}, {{7, 7}}},
      {"3,1,2", LaneChoice::Kind::Listed, 0, {3, 1, 2}, {{3, 3}, {1, 1}, {2, 2}}},
      {"0-3,2,1471",
       LaneChoice::Kind::Listed,
       0,
       {0, 1, 2, 3, 1471},
       {{0, 3}, {2, 2}, {1471, 1471}}},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.text);
    const auto choice = parse_lane_choice(c.text);
    ASSERT_TRUE(choice.has_value()) << choice.error();
    EXPECT_EQ(choice->kind, c.kind);
    EXPECT_EQ(choice->busiest, c.busiest);
    EXPECT_EQ(choice->tiles, c.tiles);
    EXPECT_EQ(choice->items, c.items);
  }
  for (const char* refused :
       {"", "busiest:0", "busiest:", "busiest:x", "1472", "5-2", "1,,2", "-3", "1-", "every"}) {
    SCOPED_TRACE(refused);
    const auto choice = parse_lane_choice(refused);
    ASSERT_FALSE(choice.has_value());
    EXPECT_EQ(choice.error(), "--tiles: \"" + std::string(refused) +
                                  "\" is not all, busiest:N or a list of tiles such as 1,2,3 or "
                                  "0-15 (tiles 0..1471)");
  }
}

// Busiest first: longest event cycles; of tiles 13 and 15, which end on the same cycle, 13
// moves more words (it sends 32 and receives 64, tile 15 receives 32).
TEST(timeline, lanes_come_busiest_first) {
  const auto description = read_phase_file(example("halo"));
  ASSERT_TRUE(description.has_value()) << description.error().message;
  const auto built = build_phase(ondrix_exchange::Topology::d440(), *description);
  ASSERT_TRUE(built.has_value()) << describe(built.error(), "halo");
  const auto lanes = busiest_tiles(*description, *built);
  const auto& cycles = built->phase.tile_event_cycles;
  ASSERT_EQ(lanes.size(), 6u);
  EXPECT_EQ(lanes.front(), built->longest_tile);
  for (std::size_t i = 1; i < lanes.size(); ++i)
    EXPECT_GE(cycles[lanes[i - 1]], cycles[lanes[i]]);
  ASSERT_EQ(cycles[13], cycles[15]);
  EXPECT_LT(std::find(lanes.begin(), lanes.end(), 13), std::find(lanes.begin(), lanes.end(), 15));

  const LaneChoice three{LaneChoice::Kind::Busiest, 3, {}, {}};
  EXPECT_EQ(choose_lanes(*description, *built, three),
            std::vector<std::uint16_t>(lanes.begin(), lanes.begin() + 3));
}

// Listed tiles of the halo (tiles 10 to 15 take part): a tile without a program is refused as
// `list --tile` refuses it, a range only when no tile of it takes part.
TEST(timeline, listed_tiles_without_a_program_are_refused) {
  const auto description = read_phase_file(example("halo"));
  ASSERT_TRUE(description.has_value()) << description.error().message;
  const auto built = build_phase(ondrix_exchange::Topology::d440(), *description);
  ASSERT_TRUE(built.has_value()) << describe(built.error(), "halo");
  struct Case {
    const char* text;
    std::vector<std::uint16_t> lanes;  // empty: refused with `refusal`
    std::string refusal;
  };
  const std::vector<Case> table = {
      {"12,10", {12, 10}, ""},
      {"8-11", {8, 9, 10, 11}, ""},
      {"15-20,10", {15, 16, 17, 18, 19, 20, 10}, ""},
      {"5", {}, "--tiles: tile 5 has no program in this phase (it takes part in no transfer)"},
      {"10,16", {}, "--tiles: tile 16 has no program in this phase (it takes part in no transfer)"},
      {"0-9",
       {},
       "--tiles: no tile of 0-9 has a program in this phase (they take part in no transfer)"},
      {"12,1400-1471",
       {},
       "--tiles: no tile of 1400-1471 has a program in this phase (they take part in no "
       "transfer)"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.text);
    const auto choice = parse_lane_choice(c.text);
    ASSERT_TRUE(choice.has_value()) << choice.error();
    const auto lanes = choose_lanes(*description, *built, *choice);
    if (c.lanes.empty()) {
      ASSERT_FALSE(lanes.has_value());
      EXPECT_EQ(lanes.error(), c.refusal);
    } else {
      ASSERT_TRUE(lanes.has_value()) << lanes.error();
      EXPECT_EQ(*lanes, c.lanes);
    }
  }
}

// The summaries name the tile that sets the phase and what sets the bound apart, and count in
// the singular where there is one. One 8-word transfer from tile 0 to tile 1: the receiver
// ends last and its receive sets the bound.
TEST(timeline, summaries_name_the_longest_tile_and_the_bound) {
  const PhaseDescription one{.card = "d440",
                             .description = {},
                             .transfers = {{.source = 0,
                                            .receivers = {1},
                                            .words = 8,
                                            .send_byte_address = 0x20000,
                                            .receive_byte_addresses = {0x50000},
                                            .paired = false,
                                            .reserved = {}}}};
  const auto built = build_phase(ondrix_exchange::Topology::d440(), one);
  ASSERT_TRUE(built.has_value()) << describe(built.error(), "one");
  const std::string cycles = std::to_string(built->phase.event_cycles);
  const std::string longest = std::to_string(built->longest_tile);
  const std::string bound = std::to_string(built->lower_bound.cycles);
  ASSERT_EQ(built->phase.tile_event_cycles.at(built->longest_tile), built->phase.event_cycles);
  EXPECT_EQ(build_summary(one, *built, "one.json", "out/"),
            "one.json: 1 transfer placed in file order, 2 busy tiles, " + cycles +
                " cycles set by tile " + longest + " (lower bound " + bound + " set by " +
                describe_bound(built->lower_bound) + "); wrote out/\n");

  const std::vector<std::uint16_t> lanes = {1};
  const std::string summary = timeline_summary(one, *built, lanes, "one.json");
  char ratio[16];
  std::snprintf(ratio, sizeof ratio, "%.2f",
                static_cast<double>(built->phase.event_cycles) / built->lower_bound.cycles);
  EXPECT_TRUE(summary.starts_with(
      "one.json: 1 transfer placed in file order, 2 busy tiles; phase " + cycles +
      " cycles set by tile " + longest + ", lower bound " + bound + " set by " +
      describe_bound(built->lower_bound) + ", " + ratio +
      " times the bound\nbusiest tiles: " + longest + " (" + cycles + " cycles), "))
      << summary;
  EXPECT_TRUE(summary.ends_with("\n1 lane\n")) << summary;
}

TEST(timeline, the_bound_is_named_by_what_sets_it) {
  using ondrix_exchange::scheduling::PhaseBound;
  using ondrix_exchange::scheduling::TransferDirection;
  struct Case {
    PhaseBound bound;
    std::string text;
  };
  const std::vector<Case> table = {
      {{.word_bound = 100,
        .tile_bound = 136,
        .cycles = 136,
        .tile = 14,
        .direction = TransferDirection::Receiving},
       "lower bound 136 set by tile 14 receiving"},
      {{.word_bound = 90,
        .tile_bound = 95,
        .cycles = 95,
        .tile = 3,
        .direction = TransferDirection::Sending},
       "lower bound 95 set by tile 3 sending"},
      {{.word_bound = 512,
        .tile_bound = 300,
        .cycles = 512,
        .tile = 3,
        .direction = TransferDirection::Sending},
       "lower bound 512 set by the word bound"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lower_bound_text(c.bound), c.text);
  }
}

TEST(timeline, examples_draw_every_bar_and_render) {
  for (const std::string name : {"ring-shift", "halo", "group-all-gather", "paired-broadcast"}) {
    SCOPED_TRACE(name);
    const ScratchFolder folder;
    ASSERT_EQ(run_tool(folder.path(), {"build", example(name).string(), "-o", "out", "-q"}).status,
              0);
    const auto record = nlohmann::json::parse(read_text(folder / "out" / "phase.json"));

    // From the phase file and from the output folder: the same picture.
    const auto drawn = run_tool(folder.path(), {"timeline", example(name).string(), "-o", "a.svg"});
    ASSERT_EQ(drawn.status, 0) << drawn.error;
    const auto redrawn = run_tool(folder.path(), {"timeline", "out", "-o", "b.svg"});
    ASSERT_EQ(redrawn.status, 0) << redrawn.error;
    const std::string svg = read_text(folder / "a.svg");
    const std::string from_folder = read_text(folder / "b.svg");
    // Past the headline, which names the phase file or the folder, the pictures agree.
    const auto past_headline = [](const std::string& text) {
      return text.substr(text.find("</text>"));
    };
    EXPECT_TRUE(past_headline(svg) == past_headline(from_folder)) << "the pictures differ";

    // The document title and one hover text per bar; the phase length names its tile.
    EXPECT_EQ(count_of(svg, "<title>"), 1 + expected_bars(record));
    const std::string cycles = std::to_string(record.at("event_cycles").get<std::uint32_t>());
    const std::string longest = std::to_string(record.at("longest_tile").get<std::uint32_t>());
    EXPECT_NE(svg.find(">phase " + cycles + " (tile " + longest + ")</text>"), std::string::npos);
    EXPECT_NE(svg.find(">lower bound " +
                       std::to_string(record.at("lower_bound").at("cycles").get<std::uint32_t>()) +
                       "</text>"),
              std::string::npos);
    EXPECT_NE(svg.find("font-weight=\"bold\">tile " + longest + "</text>"), std::string::npos);
    EXPECT_EQ(count_of(svg, "font-size=\"12\">transfers["), record.at("transfers").size())
        << "the colour key";

    // The summary: the phase against its bound, and one lane per busy tile.
    const std::string busy = std::to_string(record.at("tiles").size());
    EXPECT_NE(drawn.output.find(
                  std::to_string(record.at("transfers").size()) +
                  " transfers placed in file order, " + busy + " busy tiles; phase " + cycles +
                  " cycles set by tile " + longest + ", lower bound " +
                  std::to_string(record.at("lower_bound").at("cycles").get<std::uint32_t>()) +
                  " set by "),
              std::string::npos)
        << drawn.output;
    EXPECT_NE(drawn.output.find("\n" + busy + " lanes\nwrote a.svg\n"), std::string::npos)
        << drawn.output;

    const auto [width, height] = check_and_render(folder.path(), "a.svg");
    EXPECT_EQ(width, 1328u);
    EXPECT_GT(height, 200u);
  }
}

TEST(timeline, chosen_tiles_only) {
  const ScratchFolder folder;
  const auto drawn = run_tool(folder.path(), {"timeline", example("ring-shift").string(), "-o",
                                              "ring.svg", "--tiles", "3,1,2"});
  ASSERT_EQ(drawn.status, 0) << drawn.error;
  const std::string svg = read_text(folder / "ring.svg");
  EXPECT_NE(svg.find("8 transfers placed in file order, 3 tiles shown"), std::string::npos);
  EXPECT_EQ(count_of(svg, "text-anchor=\"end\">tile "), 3u);
  // In the given order, top to bottom.
  EXPECT_LT(svg.find(">tile 3<"), svg.find(">tile 1<"));
  EXPECT_LT(svg.find(">tile 1<"), svg.find(">tile 2<"));
  // Tile 1 sends to 2 and receives from 0, and so on: 3 sends, 3 receives of two bars.
  EXPECT_EQ(count_of(svg, "<title>"), 1u + 3u + 3u * 2u);
  EXPECT_NE(drawn.output.find("\n3 lanes\n"), std::string::npos);
}

// A file name with XML's special characters still makes a well-formed picture.
TEST(timeline, names_are_escaped) {
  const ScratchFolder folder;
  fs::copy_file(example("ring-shift"), folder / "ring & <co>.json");
  const auto drawn = run_tool(folder.path(), {"timeline", "ring & <co>.json", "-o", "ring.svg"});
  ASSERT_EQ(drawn.status, 0) << drawn.error;
  EXPECT_NE(read_text(folder / "ring.svg").find("ring &amp; &lt;co&gt;.json"), std::string::npos);
  check_and_render(folder.path(), "ring.svg");
}

// Every tile of the card shifts 64 words to the next: 1472 lanes of two pixels, labelled every
// few lanes, the axis repeated below them.
TEST(timeline, a_phase_over_the_whole_card_stays_readable) {
  PhaseDescription ring{.card = "d440", .description = {}, .transfers = {}};
  for (std::uint16_t tile = 0; tile < D440_TILE_COUNT; ++tile) {
    ring.transfers.push_back(
        {.source = tile,
         .receivers = {static_cast<std::uint16_t>((tile + 1) % D440_TILE_COUNT)},
         .words = 64,
         .send_byte_address = 0x20000,
         .receive_byte_addresses = {0x50000},
         .paired = false,
         .reserved = {}});
  }
  const auto built = build_phase(ondrix_exchange::Topology::d440(), ring);
  ASSERT_TRUE(built.has_value()) << describe(built.error(), "ring");
  const auto lanes = choose_lanes(ring, *built, LaneChoice{});
  ASSERT_TRUE(lanes.has_value()) << lanes.error();
  ASSERT_EQ(lanes->size(), D440_TILE_COUNT);
  const std::string svg = render_timeline_svg(ring, *built, *lanes, "ring over 1472 tiles");
  EXPECT_EQ(count_of(svg, "<title>"), 1u + 3u * D440_TILE_COUNT);
  EXPECT_NE(svg.find("(every 6. labelled)"), std::string::npos);
  EXPECT_NE(svg.find("one colour per transfer (1472 transfers)"), std::string::npos);

  const ScratchFolder folder;
  test_support::write_text(folder / "ring.svg", svg);
  const auto [width, height] = check_and_render(folder.path(), "ring.svg");
  EXPECT_EQ(width, 1328u);
  EXPECT_GT(height, 2u * D440_TILE_COUNT);
  EXPECT_LT(height, 3u * D440_TILE_COUNT + 400u);
}

}  // namespace
}  // namespace ondrix_phase
