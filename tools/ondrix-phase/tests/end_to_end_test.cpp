// Every example phase through the executable: build, list every busy tile, draw the timeline,
// simulate. The programs must be the ones the library emits for the same transfers placed by
// hand, and the fabric simulator must find every word delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <ondrix/exchange/phase_builder.hpp>
#include <ondrix/exchange/plan_offset.hpp>
#include <ondrix/exchange/topology.hpp>
#include <ondrix/scheduling/lower_bound.hpp>
#include <ondrix/scheduling/schedule.hpp>

#include "phase_file.hpp"
#include "tool_runner.hpp"

namespace ondrix_phase {
namespace {

namespace fs = std::filesystem;
namespace ox = ondrix_exchange;
using test_support::read_text;
using test_support::run_tool;
using test_support::ScratchFolder;

const std::vector<std::string> EXAMPLES = {"ring-shift", "halo", "group-all-gather",
                                           "paired-broadcast"};

fs::path example(const std::string& name) {
  return fs::path(ONDRIX_PHASE_EXAMPLES) / (name + ".json");
}

struct LibraryPhase {
  ox::PhasePrograms phase;
  std::vector<std::uint32_t> offsets;  // per transfer
};

// The phase placed the way examples/place_multicast.cpp places one transfer, for every
// transfer in order; a paired transfer reserves its source's partner.
LibraryPhase place_with_the_library(const PhaseDescription& phase) {
  LibraryPhase placed;
  const ox::Topology topology = ox::Topology::d440();
  auto builder = ox::PhaseProgramBuilder::create(static_cast<std::uint16_t>(topology.tile_count()));
  for (const PhaseTransfer& transfer : phase.transfers) {
    auto plan = transfer.paired
                    ? topology.paired_multicast(transfer.source, transfer.receivers, transfer.words)
                    : topology.multicast(transfer.source, transfer.receivers, transfer.words, 0);
    EXPECT_TRUE(plan.has_value());
    EXPECT_TRUE(ox::patch_sender_address(plan->sender, transfer.send_byte_address).has_value());
    for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
      EXPECT_TRUE(ox::patch_receiver_address(plan->receivers[i], transfer.receive_byte_addresses[i])
                      .has_value());
    }
    std::vector<std::uint16_t> reserved = transfer.reserved;
    if (transfer.paired)
      reserved.push_back(*topology.paired_logical(transfer.source));
    const auto offset = builder.earliest_transfer_offset(
        transfer.source, reserved, transfer.receivers, *plan, transfer.words, 0);
    EXPECT_TRUE(offset.has_value());
    placed.offsets.push_back(*offset);
    EXPECT_TRUE(builder
                    .append_transfer_at(transfer.source, reserved, transfer.receivers, *plan,
                                        *offset, transfer.words)
                    .has_value());
  }
  auto phase_programs = std::move(builder).finish();
  EXPECT_TRUE(phase_programs.has_value());
  placed.phase = std::move(*phase_programs);
  return placed;
}

// The words of a program file, read byte by byte as little-endian.
std::vector<std::uint32_t> words_of(const fs::path& path) {
  const std::string bytes = read_text(path);
  EXPECT_EQ(bytes.size() % 4, 0u);
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    std::uint32_t word = 0;
    for (std::size_t b = 0; b < 4; ++b)
      word |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
    words.push_back(word);
  }
  return words;
}

TEST(end_to_end, examples_build_into_the_library_programs_and_list) {
  for (const std::string& name : EXAMPLES) {
    SCOPED_TRACE(name);
    const ScratchFolder folder;
    const auto built = run_tool(folder.path(), {"build", example(name).string(), "-o", "out"});
    ASSERT_EQ(built.status, 0) << built.error;
    EXPECT_EQ(built.error, "");

    const auto description = read_phase_file(example(name));
    ASSERT_TRUE(description.has_value()) << description.error().message;
    const LibraryPhase library = place_with_the_library(*description);
    const ox::PhasePrograms& expected = library.phase;

    // One program file per busy tile, holding exactly the library's words, and nothing else.
    std::vector<std::string> expected_files{"phase.json"};
    for (std::size_t tile = 0; tile < expected.programs.size(); ++tile) {
      if (!expected.programs[tile])
        continue;
      char file[32];
      std::snprintf(file, sizeof file, "tile-%04zu.bin", tile);
      expected_files.push_back(file);
      EXPECT_EQ(words_of(folder / "out" / file), *expected.programs[tile]) << file;
    }
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(test_support::folder_entries(folder / "out"), expected_files);

    // The record: the phase's and every busy tile's event cycles, the word counts, and the
    // transfers as meant.
    const auto record = nlohmann::json::parse(read_text(folder / "out" / "phase.json"));
    EXPECT_EQ(record.at("event_cycles").get<std::uint32_t>(), expected.event_cycles);
    ASSERT_EQ(record.at("transfers").size(), description->transfers.size());
    for (std::size_t i = 0; i < library.offsets.size(); ++i) {
      const auto& sends = record.at("transfers")[i].at("sends");
      ASSERT_EQ(sends.size(), 1u) << "in file order every transfer is sent once, whole";
      EXPECT_EQ(sends[0].at("offset").get<std::uint32_t>(), library.offsets[i]) << i;
      EXPECT_EQ(sends[0].at("receivers").get<std::vector<std::uint16_t>>(),
                description->transfers[i].receivers);
    }
    for (const auto& tile : record.at("tiles")) {
      const auto number = tile.at("tile").get<std::size_t>();
      ASSERT_TRUE(expected.programs.at(number).has_value());
      EXPECT_EQ(tile.at("event_cycles").get<std::uint32_t>(), expected.tile_event_cycles[number]);
      EXPECT_EQ(tile.at("words").get<std::size_t>(), expected.programs[number]->size());
    }
    const auto meant = parse_phase_file(record.at("phase").dump(), "phase");
    ASSERT_TRUE(meant.has_value()) << meant.error().message;
    EXPECT_EQ(meant->transfers, description->transfers);
    const std::uint32_t lower_bound = record.at("lower_bound").at("cycles").get<std::uint32_t>();
    EXPECT_GT(lower_bound, 0u);
    EXPECT_LE(lower_bound, expected.event_cycles);

    // Every busy tile lists: a header naming its length, one line per instruction, the last
    // ending on the tile's event cycles, then what the tile does in the phase: every transfer
    // it sends (at the library's offset), receives or is reserved for.
    for (const auto& tile : record.at("tiles")) {
      const auto number = tile.at("tile").get<std::uint16_t>();
      SCOPED_TRACE(number);
      const auto listed =
          run_tool(folder.path(), {"list", "out", "--tile", std::to_string(number)});
      ASSERT_EQ(listed.status, 0) << listed.error;
      const std::string& text = listed.output;
      const std::string cycles = std::to_string(tile.at("event_cycles").get<std::uint32_t>());
      const std::string header = text.substr(0, text.find('\n'));
      EXPECT_TRUE(header.ends_with(", " + cycles + " cycles")) << header;
      const std::size_t roles = text.find("tile " + std::to_string(number) + " in the phase");
      ASSERT_NE(roles, std::string::npos) << text;
      EXPECT_NE(text.rfind(" " + cycles + "  43a00000           return\n", roles),
                std::string::npos)
          << text;
      std::size_t expected_roles = 0;
      for (std::size_t i = 0; i < description->transfers.size(); ++i) {
        const PhaseTransfer& transfer = description->transfers[i];
        const std::string place = "transfers[" + std::to_string(i) + "]: ";
        if (transfer.source == number) {
          ++expected_roles;
          EXPECT_NE(text.find("  sends    " + place), std::string::npos) << text;
          EXPECT_NE(text.find(" at offset " + std::to_string(library.offsets[i]) + ", payload"),
                    std::string::npos)
              << text;
        }
        if (std::ranges::find(transfer.receivers, number) != transfer.receivers.end()) {
          ++expected_roles;
          EXPECT_NE(text.find("  receives " + place), std::string::npos) << text;
        }
        const bool partner = transfer.paired && (transfer.source ^ 1u) == number;
        if (partner || std::ranges::find(transfer.reserved, number) != transfer.reserved.end()) {
          ++expected_roles;
          EXPECT_NE(text.find("  reserved " + place), std::string::npos) << text;
        }
      }
      EXPECT_GT(expected_roles, 0u) << "a busy tile takes part in some transfer";
      std::istringstream lines(text.substr(roles));
      std::size_t role_lines = 0;
      for (std::string line; std::getline(lines, line);)
        role_lines += line.starts_with("  ") ? 1 : 0;
      EXPECT_EQ(role_lines, expected_roles) << text;
    }

    // The picture of the built phase (its checks as XML and as a rendering are timeline_test's).
    const auto drawn = run_tool(folder.path(), {"timeline", "out", "-o", "phase.svg"});
    EXPECT_EQ(drawn.status, 0) << drawn.error;
    EXPECT_NE(read_text(folder / "phase.svg").find("</svg>"), std::string::npos);

    // The fabric simulator delivers every word of every transfer, and nothing else.
    const auto simulated = run_tool(folder.path(), {"simulate", "out"});
    EXPECT_EQ(simulated.status, 0) << simulated.output << simulated.error;
    const std::string count = std::to_string(description->transfers.size());
    EXPECT_NE(
        simulated.output.find("\ndelivered: " + count + " of " + count + " transfers delivered, "),
        std::string::npos)
        << simulated.output;
    EXPECT_NE(simulated.output.find("; 0 faults, 0 stray words\n"), std::string::npos);
  }
}

// A program changed after the build is caught by the simulator: tile 1's receive pointer moved
// from 0x50000 to 0x51000 leaves its buffer empty and writes where nothing was meant.
// The same transfers as the scheduler takes them, written here from the phase file's meaning: a
// paired source's partner is reserved.
std::vector<ondrix_exchange::scheduling::TransferRequest> requests_of(
    const PhaseDescription& phase) {
  std::vector<ondrix_exchange::scheduling::TransferRequest> requests;
  for (const PhaseTransfer& transfer : phase.transfers) {
    ondrix_exchange::scheduling::TransferRequest& request = requests.emplace_back(transfer);
    if (transfer.paired)
      request.reserved.push_back(static_cast<std::uint16_t>(transfer.source ^ 1u));
  }
  return requests;
}

// With --schedule the programs are the scheduler's for the same requests, every receiver is
// served by exactly one send, the phase is no longer than in file order and no shorter than the
// bound, and the simulator finds every word delivered.
TEST(end_to_end, scheduled_examples_build_into_the_scheduler_programs) {
  const ox::Topology topology = ox::Topology::d440();
  for (const std::string& name : EXAMPLES) {
    SCOPED_TRACE(name);
    const ScratchFolder folder;
    const auto built =
        run_tool(folder.path(), {"build", example(name).string(), "-o", "out", "--schedule"});
    ASSERT_EQ(built.status, 0) << built.error;
    EXPECT_NE(built.output.find(" transfers placed by the scheduler, "), std::string::npos)
        << built.output;

    const auto description = read_phase_file(example(name));
    ASSERT_TRUE(description.has_value()) << description.error().message;
    const auto requests = requests_of(*description);
    const auto scheduled = ondrix_exchange::scheduling::schedule_phase(topology, requests);
    ASSERT_TRUE(scheduled.has_value());
    for (std::size_t tile = 0; tile < scheduled->phase.programs.size(); ++tile) {
      const auto& program = scheduled->phase.programs[tile];
      const fs::path file =
          folder / "out" /
          (std::string("tile-") + std::string(4 - std::to_string(tile).size(), '0') +
           std::to_string(tile) + ".bin");
      EXPECT_EQ(fs::exists(file), program.has_value()) << file;
      if (program) {
        EXPECT_EQ(words_of(file), *program) << file;
      }
    }

    const auto record = nlohmann::json::parse(read_text(folder / "out" / "phase.json"));
    EXPECT_EQ(record.at("placement"), "scheduled");
    EXPECT_EQ(record.at("strategy").get<std::uint32_t>(), strategy_number(scheduled->strategy));
    const auto cycles = record.at("event_cycles").get<std::uint32_t>();
    EXPECT_EQ(cycles, scheduled->phase.event_cycles);
    const auto bound = ondrix_exchange::scheduling::phase_lower_bound(topology, requests);
    EXPECT_EQ(record.at("lower_bound").at("cycles").get<std::uint32_t>(), bound.cycles);
    EXPECT_EQ(record.at("lower_bound").at("word_bound").get<std::uint32_t>(), bound.word_bound);
    EXPECT_EQ(record.at("lower_bound").at("tile_bound").get<std::uint32_t>(), bound.tile_bound);
    EXPECT_LE(bound.cycles, cycles);
    const ox::PhasePrograms in_file_order = place_with_the_library(*description).phase;
    EXPECT_LE(cycles, in_file_order.event_cycles);

    for (std::size_t i = 0; i < description->transfers.size(); ++i) {
      std::vector<std::uint16_t> served;
      for (const auto& send : record.at("transfers")[i].at("sends")) {
        for (const auto& receiver : send.at("receivers"))
          served.push_back(receiver.get<std::uint16_t>());
      }
      std::ranges::sort(served);
      auto receivers = description->transfers[i].receivers;
      std::ranges::sort(receivers);
      EXPECT_EQ(served, receivers) << "transfers[" << i << "]";
      const auto& receives = record.at("transfers")[i].at("receives");
      ASSERT_EQ(receives.size(), description->transfers[i].receivers.size());
      for (std::size_t r = 0; r < receives.size(); ++r)
        EXPECT_EQ(receives[r].at("tile").get<std::uint16_t>(),
                  description->transfers[i].receivers[r]);
    }

    const auto simulated = run_tool(folder.path(), {"simulate", "out"});
    EXPECT_EQ(simulated.status, 0) << simulated.output << simulated.error;
    const auto drawn = run_tool(
        folder.path(), {"timeline", example(name).string(), "-o", "phase.svg", "--schedule"});
    EXPECT_EQ(drawn.status, 0) << drawn.error;
    EXPECT_NE(read_text(folder / "phase.svg").find(" transfers placed by the scheduler, "),
              std::string::npos);
  }
}

// A transfer the scheduler refuses is named with the scheduler's error.
TEST(end_to_end, scheduled_refusal_names_the_transfer) {
  const ScratchFolder folder;
  test_support::write_text(folder / "phase.json",
                           R"({"card": "d440", "transfers": [
          {"source": 0, "receivers": [1], "words": 8, "send_address": 0, "receive_address": 0},
          {"source": 2, "receivers": [3, 3], "words": 8, "send_address": 0, "receive_address": 0}]})");
  const auto built = run_tool(folder.path(), {"build", "phase.json", "-o", "out", "--schedule"});
  EXPECT_EQ(built.status, 1);
  EXPECT_EQ(built.error,
            "phase.json: transfers[1]: schedule: ReceiverSet (the receivers must be distinct tiles "
            "other than the source; a paired transfer's receivers must be whole tile pairs "
            "without the source's pair)\n");
  EXPECT_EQ(test_support::folder_entries(folder.path()), std::vector<std::string>{"phase.json"});
}

// 87 double words from 342 to the pair 588/589 make two controls of the paired receive coincide:
// file order refuses the transfer, the scheduler sends it as 174 ordinary words, and the
// simulator finds every byte on both tiles of the pair.
TEST(end_to_end, scheduled_build_carries_a_pair_the_paired_planner_refuses) {
  const ScratchFolder folder;
  test_support::write_text(folder / "phase.json",
                           R"({"card": "d440", "transfers": [
          {"source": 342, "receivers": [588, 589], "words": 87, "paired": true,
           "send_address": "0x20000", "receive_address": "0x50000"}]})");
  const auto listed = run_tool(folder.path(), {"build", "phase.json", "-o", "listed"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.error,
            "phase.json: transfers[0]: paired multicast plan: Schedule(\"paired receive coincident "
            "controls\")\n");
  const auto built = run_tool(folder.path(), {"build", "phase.json", "-o", "out", "--schedule"});
  ASSERT_EQ(built.status, 0) << built.error;
  const auto simulated = run_tool(folder.path(), {"simulate", "out"});
  EXPECT_EQ(simulated.status, 0) << simulated.output;
  EXPECT_NE(
      simulated.output.find("transfers[0]: 342 -> 588, 589 (paired): delivered 174 of 174 words\n"),
      std::string::npos)
      << simulated.output;
}

// The words of an output folder's programs, read from its program files.
struct ProgramWords {
  std::uint64_t total = 0;
  std::uint64_t busiest = 0;
};

ProgramWords program_words(const fs::path& out) {
  ProgramWords words;
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() != ".bin")
      continue;
    const std::uint64_t count = words_of(entry.path()).size();
    words.total += count;
    words.busiest = std::max(words.busiest, count);
  }
  return words;
}

// Whether `words` lie within `percent` % of `reference`, in total and on the busiest tile.
bool within(const ProgramWords& words, const ProgramWords& reference, std::uint64_t percent) {
  return words.total * 100 <= reference.total * percent &&
         words.busiest * 100 <= reference.busiest * percent;
}

// Under --words-percent the scheduled programs hold no more words than without it and lie
// within the bound of file order's, where the scheduler's phase without the bound does not;
// the phase is not longer than file order's and still delivers every word.
TEST(end_to_end, a_words_bound_keeps_the_scheduled_programs_within_it) {
  constexpr std::uint64_t PERCENT = 110;
  const ScratchFolder folder;
  ASSERT_EQ(run_tool(folder.path(), {"generate", "wide-multicast", "--share", "0.25",
                                     "--max-receivers", "64", "--seed", "1", "-o", "wide.json"})
                .status,
            0);
  for (const std::string& phase : {example("halo").string(), (folder / "wide.json").string()}) {
    SCOPED_TRACE(phase);
    for (const char* out : {"listed", "scheduled", "bounded"})
      fs::remove_all(folder / out);
    ASSERT_EQ(run_tool(folder.path(), {"build", phase, "-o", "listed", "-q"}).status, 0);
    ASSERT_EQ(
        run_tool(folder.path(), {"build", phase, "-o", "scheduled", "-q", "--schedule"}).status, 0);
    const auto bounded =
        run_tool(folder.path(), {"build", phase, "-o", "bounded", "-q", "--schedule",
                                 "--words-percent", std::to_string(PERCENT)});
    ASSERT_EQ(bounded.status, 0) << bounded.error;

    const ProgramWords listed = program_words(folder / "listed");
    const ProgramWords scheduled = program_words(folder / "scheduled");
    const ProgramWords words = program_words(folder / "bounded");
    ASSERT_FALSE(within(scheduled, listed, PERCENT)) << "the bound has nothing to hold back";
    EXPECT_TRUE(within(words, listed, PERCENT));
    EXPECT_LE(words.total, scheduled.total);
    EXPECT_LE(words.busiest, scheduled.busiest);

    const auto cycles = [&](const char* out) {
      return nlohmann::json::parse(read_text(folder / out / "phase.json"))
          .at("event_cycles")
          .get<std::uint32_t>();
    };
    EXPECT_LE(cycles("scheduled"), cycles("bounded"));
    EXPECT_LE(cycles("bounded"), cycles("listed"));
    const auto simulated = run_tool(folder.path(), {"simulate", "bounded"});
    EXPECT_EQ(simulated.status, 0) << simulated.output;
  }
}

// The values at the ends of each range and `none` are taken; phase.json names the wait limit
// and the words bound only where they are not the scheduler's defaults, so the defaults given
// write the bytes of a build without them.
TEST(end_to_end, scheduler_trade_options_are_recorded_off_their_defaults) {
  struct Case {
    std::vector<std::string> options;
    std::optional<std::uint32_t> wait_percent;  // in the record; none: not named
    std::optional<std::uint32_t> words_percent;
  };
  const std::vector<Case> cases = {
      {{"--wait-percent", "0"}, 0, std::nullopt},
      {{"--wait-percent", "10000"}, 10000, std::nullopt},
      {{"--wait-percent", "none"},
       ondrix_exchange::scheduling::NO_RECEIVER_WAIT_LIMIT,
       std::nullopt},
      {{"--words-percent", "100"}, std::nullopt, 100},
      {{"--words-percent", "10000"}, std::nullopt, 10000},
      {{"--wait-percent=25", "--words-percent=150"}, 25, 150},
      {{"--wait-percent", "100", "--words-percent", "none"}, std::nullopt, std::nullopt},
  };
  const ScratchFolder folder;
  const std::string halo = example("halo").string();
  ASSERT_EQ(run_tool(folder.path(), {"build", halo, "-o", "default", "-q", "--schedule"}).status,
            0);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.options.front());
    fs::remove_all(folder / "out");
    std::vector<std::string> arguments = {"build", halo, "-o", "out", "-q", "--schedule"};
    arguments.insert(arguments.end(), test.options.begin(), test.options.end());
    const auto built = run_tool(folder.path(), arguments);
    ASSERT_EQ(built.status, 0) << built.error;
    const std::string text = read_text(folder / "out" / "phase.json");
    const auto record = nlohmann::json::parse(text);
    const auto named = [&](const char* key) -> std::optional<std::uint32_t> {
      if (!record.contains(key))
        return std::nullopt;
      return record.at(key).get<std::uint32_t>();
    };
    EXPECT_EQ(named("receiver_wait_percent"), test.wait_percent);
    EXPECT_EQ(named("program_words_percent"), test.words_percent);
    if (!test.wait_percent && !test.words_percent) {
      EXPECT_EQ(text, read_text(folder / "default" / "phase.json"));
    }
    EXPECT_EQ(run_tool(folder.path(), {"simulate", "out"}).status, 0);
  }
}

TEST(end_to_end, simulate_finds_a_receive_pointer_moved_after_the_build) {
  const ScratchFolder folder;
  ASSERT_EQ(run_tool(folder.path(), {"build", example("ring-shift").string(), "-o", "out"}).status,
            0);
  const fs::path program = folder / "out" / "tile-0001.bin";
  std::string bytes = read_text(program);
  // Word 3 is "sendpic 12 words pic=0x50000" (0x71794000): pointer word 0x14000 becomes 0x14400.
  ASSERT_EQ(bytes.substr(12, 4), std::string("\x00\x40\x79\x71", 4));
  bytes[13] = '\x44';
  test_support::write_text(program, bytes);

  const auto simulated = run_tool(folder.path(), {"simulate", "out"});
  EXPECT_EQ(simulated.status, 1);
  EXPECT_NE(simulated.output.find("transfers[0]: 0 -> 1: NOT DELIVERED, 0 of 64 words\n"),
            std::string::npos)
      << simulated.output;
  EXPECT_NE(simulated.output.find("transfers[1]: 1 -> 2: delivered 64 of 64 words\n"),
            std::string::npos);
  EXPECT_NE(simulated.output.find("Missing: tile 1 0x50000..0x500fc (64 words), expected tile 0 "
                                  "0x20000 on (transfers[0])\n"),
            std::string::npos);
  EXPECT_NE(simulated.output.find("Stray: tile 1 0x51000..0x510fc (64 words) from cycle 53, "
                                  "found tile 0 0x20000 on (transfers[0])\n"),
            std::string::npos);
  EXPECT_NE(simulated.output.find("FAILED: 7 of 8 transfers delivered, 448 of 512 words; 0 "
                                  "faults, 64 stray words\n"),
            std::string::npos);

  // A word the decoder does not know is a fault of the tile that holds it. Word 1 of tile 1 is
  // issued on cycle 1, after the 1-cycle XPIC delay before it.
  bytes.replace(4, 4, std::string("\x78\x56\x34\x12", 4));
  test_support::write_text(program, bytes);
  const auto faulty = run_tool(folder.path(), {"simulate", "out"});
  EXPECT_EQ(faulty.status, 1);
  EXPECT_NE(faulty.output.find("fault: tile 1 cycle 1: UnreadableWord (305419896)\n"),
            std::string::npos)
      << faulty.output;

  // A program file that went missing is a broken folder, not a failed delivery.
  fs::remove(program);
  const auto broken = run_tool(folder.path(), {"simulate", "out"});
  EXPECT_EQ(broken.status, 2);
  EXPECT_EQ(broken.error, "out/tile-0001.bin: cannot read: no such file\n");
}

// One transfer of one word from tile 0 to tile 1: every count the tool prints is one or two,
// and one is said in the singular.
TEST(end_to_end, counts_of_one_are_singular) {
  const ScratchFolder folder;
  test_support::write_text(folder / "phase.json", R"({"card": "d440", "transfers": [
      {"source": 0, "receivers": [1], "words": 1, "send_address": 0, "receive_address": 0}]})");
  const auto built = run_tool(folder.path(), {"build", "phase.json", "-o", "out"});
  ASSERT_EQ(built.status, 0) << built.error;
  EXPECT_TRUE(
      built.output.starts_with("phase.json: 1 transfer placed in file order, 2 busy tiles, "))
      << built.output;

  const auto drawn = run_tool(folder.path(), {"timeline", "out", "-o", "t.svg", "--tiles", "1"});
  ASSERT_EQ(drawn.status, 0) << drawn.error;
  EXPECT_TRUE(drawn.output.starts_with("out: 1 transfer placed in file order, 2 busy tiles; "))
      << drawn.output;
  EXPECT_TRUE(drawn.output.ends_with("\n1 lane\nwrote t.svg\n")) << drawn.output;
  EXPECT_NE(
      read_text(folder / "t.svg").find(">out: 1 transfer placed in file order, 1 tile shown<"),
      std::string::npos);

  const auto simulated = run_tool(folder.path(), {"simulate", "out"});
  EXPECT_EQ(simulated.status, 0) << simulated.error;
  EXPECT_EQ(simulated.output,
            "transfers[0]: 0 -> 1: delivered 1 of 1 word\n"
            "delivered: 1 of 1 transfer delivered, 1 of 1 word; 0 faults, 0 stray words\n");
}

// --version names the package version; the help names a page on the phase-file format that
// exists (in a build tree, the page in the sources).
TEST(end_to_end, the_tool_names_its_version_and_its_format_page) {
  const ScratchFolder folder;
  const auto version = run_tool(folder.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, std::string("ondrix-phase ") + ONDRIX_VERSION + "\n");

  const auto help = run_tool(folder.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  const std::string lead = "The phase file format: ";
  const auto at = help.output.find(lead);
  ASSERT_NE(at, std::string::npos) << help.output;
  const auto start = at + lead.size();
  const std::string page = help.output.substr(start, help.output.find(".md", start) + 3 - start);
  EXPECT_EQ(fs::path(page), fs::path(ONDRIX_SOURCE_DIR) / "docs" / "phase-format.md");
  EXPECT_TRUE(fs::is_regular_file(page)) << page;
}

TEST(end_to_end, examples_read_as_written) {
  const auto halo = read_phase_file(example("halo"));
  ASSERT_TRUE(halo.has_value()) << halo.error().message;
  ASSERT_EQ(halo->transfers.size(), 6u);
  const PhaseTransfer& second = halo->transfers[1];
  EXPECT_EQ(second.source, 11);
  EXPECT_EQ(second.receivers, (std::vector<std::uint16_t>{10, 12}));
  EXPECT_EQ(second.words, 32u);
  EXPECT_EQ(second.send_byte_address, 0x20000u);
  EXPECT_EQ(second.receive_byte_addresses, (std::vector<std::uint32_t>{0x50080, 0x50000}));
  EXPECT_FALSE(second.paired);

  const auto paired = read_phase_file(example("paired-broadcast"));
  ASSERT_TRUE(paired.has_value()) << paired.error().message;
  const PhaseTransfer& broadcast = paired->transfers[0];
  EXPECT_TRUE(broadcast.paired);
  EXPECT_EQ(broadcast.receivers, (std::vector<std::uint16_t>{2, 3, 46, 47}));
  // One address for all receivers stands for the same address on each.
  EXPECT_EQ(broadcast.receive_byte_addresses, std::vector<std::uint32_t>(4, 0x60000));
}

TEST(end_to_end, decimal_and_hexadecimal_addresses_are_the_same) {
  const auto hex = parse_phase_file(
      R"({"card": "d440", "transfers": [{"source": 0, "receivers": [1], "words": 1,
          "send_address": "0xFFFFFFFF", "receive_address": "0x50000"}]})",
      "hex.json");
  const auto decimal = parse_phase_file(
      R"({"card": "d440", "transfers": [{"source": 0, "receivers": [1], "words": 1,
          "send_address": 4294967295, "receive_address": 327680}]})",
      "decimal.json");
  ASSERT_TRUE(hex.has_value()) << hex.error().message;
  ASSERT_TRUE(decimal.has_value()) << decimal.error().message;
  EXPECT_EQ(hex->transfers, decimal->transfers);
  EXPECT_EQ(hex->transfers[0].send_byte_address, 0xffffffffu);
}

// An existing output folder stays as it is without --force and is replaced whole with it.
TEST(end_to_end, force_replaces_an_output_folder_whole) {
  const ScratchFolder folder;
  ASSERT_EQ(
      run_tool(folder.path(), {"build", example("paired-broadcast").string(), "-o", "out"}).status,
      0);
  const auto paired_files = test_support::folder_entries(folder / "out");
  ASSERT_EQ(run_tool(folder.path(), {"build", example("ring-shift").string(), "-o", "out"}).status,
            2);
  EXPECT_EQ(test_support::folder_entries(folder / "out"), paired_files);

  const auto forced = run_tool(
      folder.path(), {"build", example("ring-shift").string(), "-o", "out/", "--force", "-q"});
  ASSERT_EQ(forced.status, 0) << forced.error;
  EXPECT_EQ(forced.output, "");
  const std::vector<std::string> ring_files = {"phase.json",    "tile-0000.bin", "tile-0001.bin",
                                               "tile-0002.bin", "tile-0003.bin", "tile-0004.bin",
                                               "tile-0005.bin", "tile-0006.bin", "tile-0007.bin"};
  // The paired phase's tiles 46 and 47 are gone: the folder was replaced, not written over.
  EXPECT_EQ(test_support::folder_entries(folder / "out"), ring_files);
  EXPECT_EQ(test_support::folder_entries(folder.path()), std::vector<std::string>{"out"});
}

}  // namespace
}  // namespace ondrix_phase
