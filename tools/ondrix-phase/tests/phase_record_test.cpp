// The streamed phase record against a reference that builds the record as an ordered document
// tree and prints it, on the examples, on a generated phase and on many random records; an
// output folder written and read back; and damaged records refused with the reason of the part
// that comes first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <ondrix/exchange/topology.hpp>

#include "phase_build.hpp"
#include "phase_file.hpp"
#include "phase_output.hpp"
#include "phase_record.hpp"
#include "tool_runner.hpp"

namespace ondrix_phase {
namespace {

namespace fs = std::filesystem;
namespace ox = ondrix_exchange;
using test_support::ScratchFolder;
using Json = nlohmann::ordered_json;

// --- The reference: the record as a document tree, printed object by object ------------------

// Objects key by key and lists of objects one object a line; everything else on one line.
void tree_text(std::string& text, const Json& value, std::size_t indent) {
  const std::string inner(indent + 1, ' ');
  // An empty list fails this test and is printed by dump() as [], and so does a list of numbers,
  // which then stays on one line.
  const bool list_of_objects =
      value.is_array() && !value.empty() &&
      std::ranges::all_of(value, [](const Json& item) { return item.is_object(); });
  if (value.is_object() && !value.empty()) {
    text += "{\n";
    std::size_t i = 0;
    // ordered_json gives the keys in the order they were added, so the order of the assignments in
    // the functions below is the key order that the writers must match.
    for (const auto& [key, item] : value.items()) {
      text += inner + Json(key).dump() + ": ";
      tree_text(text, item, indent + 1);
      text += ++i < value.size() ? ",\n" : "\n";
    }
    text += std::string(indent, ' ') + '}';
  } else if (list_of_objects) {
    text += "[\n";
    // Each object goes out compact, so lists inside it, such as a transfer's sends, do not open
    // lines of their own.
    for (std::size_t i = 0; i < value.size(); ++i)
      text += inner + value[i].dump() + (i + 1 < value.size() ? ",\n" : "\n");
    text += std::string(indent, ' ') + ']';
  } else {
    text += value.dump();
  }
}

Json tree_interval(const CycleInterval& interval) {
  return Json::array({interval.start, interval.end});
}

// Some fields leave no key at their plain value: an empty description, a transfer that is not
// paired and an empty reserved list. The receive addresses are a list even for one receiver,
// though the reader also takes a single address there.
Json tree_phase_file(const PhaseDescription& description) {
  Json phase;
  phase["card"] = description.card;
  if (!description.description.empty())
    phase["description"] = description.description;
  Json transfers = Json::array();
  for (const PhaseTransfer& transfer : description.transfers) {
    Json record;
    record["source"] = transfer.source;
    record["receivers"] = transfer.receivers;
    record["words"] = transfer.words;
    if (transfer.paired)
      record["paired"] = true;
    record["send_address"] = format_byte_address(transfer.send_byte_address);
    Json receive = Json::array();
    for (const std::uint32_t address : transfer.receive_byte_addresses)
      receive.push_back(format_byte_address(address));
    record["receive_address"] = std::move(receive);
    if (!transfer.reserved.empty())
      record["reserved"] = transfer.reserved;
    transfers.push_back(std::move(record));
  }
  phase["transfers"] = std::move(transfers);
  return phase;
}

std::string tree_phase_file_text(const PhaseDescription& description) {
  std::string text;
  tree_text(text, tree_phase_file(description), 0);
  return text + '\n';
}

// Takes what was meant (source and words) from the description and what was placed from the built
// phase, matching transfers by position. The description must therefore have at least as many
// transfers as the phase.
std::string tree_record_text(const PhaseDescription& description, const BuiltPhase& built) {
  Json record;
  record["format"] = PHASE_RECORD_FORMAT;
  record["card"] = description.card;
  record["placement"] = to_string(built.placement);
  // A phase in file order has none of these three keys, even when the fields hold values, as they
  // do in the random records.
  if (built.placement == Placement::Scheduled) {
    record["strategy"] = built.strategy;
    if (built.receiver_wait_percent != ox::scheduling::DEFAULT_RECEIVER_WAIT_PERCENT)
      record["receiver_wait_percent"] = built.receiver_wait_percent;
    if (built.program_words_percent != ox::scheduling::NO_PROGRAM_WORDS_BOUND)
      record["program_words_percent"] = built.program_words_percent;
  }
  record["event_cycles"] = built.phase.event_cycles;
  const auto& bound = built.lower_bound;
  // Each inner pair begins with text, so the library builds an object from the list and not an
  // array of arrays.
  record["lower_bound"] = {{"cycles", bound.cycles},
                           {"set_by", describe_bound(bound)},
                           {"word_bound", bound.word_bound},
                           {"tile_bound", bound.tile_bound},
                           {"tile", bound.tile},
                           {"direction", direction_name(bound.direction)}};
  record["longest_tile"] = built.longest_tile;

  Json transfers = Json::array();
  for (std::size_t i = 0; i < built.transfers.size(); ++i) {
    // The tree has no key for a transfer's carriage, which the record names for one carried as
    // ordinary words. It can therefore serve as reference only where the transfers go as
    // requested; random_record leaves the field at its default.
    const PlacedTransfer& placed = built.transfers[i];
    const PhaseTransfer& meant = description.transfers[i];
    Json transfer;
    transfer["source"] = meant.source;
    transfer["words"] = meant.words;
    Json sends = Json::array();
    for (const PlacedSend& send : placed.sends) {
      sends.push_back({{"offset", send.offset},
                       {"receivers", send.receivers},
                       {"payload", tree_interval(send.payload)},
                       {"sender_horizon", send.sender_horizon},
                       {"horizon", send.horizon}});
    }
    transfer["sends"] = std::move(sends);
    transfer["reserved"] = placed.reserved;
    Json receives = Json::array();
    for (const PlacedReceive& receive : placed.receives) {
      receives.push_back({{"tile", receive.tile},
                          {"source", tree_interval(receive.source)},
                          {"payload", tree_interval(receive.payload)},
                          {"horizon", receive.horizon}});
    }
    transfer["receives"] = std::move(receives);
    transfers.push_back(std::move(transfer));
  }
  record["transfers"] = std::move(transfers);

  Json tiles = Json::array();
  for (std::size_t tile = 0; tile < built.phase.programs.size(); ++tile) {
    const auto& program = built.phase.programs[tile];
    // The index is the tile number. A tile without a program is left out, while one whose program
    // is empty is still listed, with 0 words.
    if (!program)
      continue;
    const auto number = static_cast<std::uint16_t>(tile);
    tiles.push_back({{"tile", number},
                     {"event_cycles", built.phase.tile_event_cycles[tile]},
                     {"words", program->size()},
                     {"program", program_file_name(number)}});
  }
  record["tiles"] = std::move(tiles);
  // The phase as meant stands inside the record, one level deeper than in its own file; the
  // recursion of tree_text takes care of the indent.
  record["phase"] = tree_phase_file(description);
  std::string text;
  tree_text(text, record, 0);
  return text + '\n';
}

// --- Phases ----------------------------------------------------------------------------------

const std::vector<std::string> EXAMPLES = {"ring-shift", "halo", "group-all-gather",
                                           "paired-broadcast"};

// ASSERT macros need a function that returns void, so a failed read is noted with EXPECT and an
// empty description goes on to the caller.
PhaseDescription example(const std::string& name) {
  auto description = read_phase_file(fs::path(ONDRIX_PHASE_EXAMPLES) / (name + ".json"));
  EXPECT_TRUE(description.has_value()) << description.error().message;
  return description.value_or(PhaseDescription{});
}

// Free text the record must escape: quotes, a backslash, control characters, non-ASCII.
constexpr std::string_view AWKWARD_TEXT = "a \"quoted\" C:\\path,\nline\ttab \x01 \x7f caf\xc3\xa9";

// Random traffic over the card that the library places: ordinary multicasts with contiguous
// receive buffers, some with a reserved tile, and every seventh a paired multicast to tile pairs.
PhaseDescription generated_phase(std::uint32_t transfers, std::uint64_t seed) {
  const ox::Topology topology = ox::Topology::d440();
  std::mt19937_64 random(seed);
  const auto uniform = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  const auto tile = [&] { return static_cast<std::uint16_t>(uniform(0, D440_TILE_COUNT - 1)); };
  const auto partner = [&](std::uint16_t logical) { return *topology.paired_logical(logical); };
  // The next unused receive address of each tile, so that buffers on one tile follow each other
  // without a gap or overlap until the space is used up.
  std::vector<std::uint32_t> next_address(D440_TILE_COUNT, 0x50000);

  PhaseDescription phase{
      .card = std::string(D440_CARD), .description = std::string(AWKWARD_TEXT), .transfers = {}};
  for (std::uint32_t index = 0; index < transfers; ++index) {
    PhaseTransfer transfer;
    transfer.source = tile();
    // Holds for the sender and for the receivers chosen so far. It refers to `transfer`, so its
    // answer changes as receivers are added.
    const auto taken = [&](std::uint16_t candidate) {
      return candidate == transfer.source ||
             std::ranges::find(transfer.receivers, candidate) != transfer.receivers.end();
    };
    // Indexes 6, 13, 20 and so on: 85 of 600 transfers, the last at 594.
    if (index % 7 == 6) {
      transfer.paired = true;
      transfer.words = uniform(64, 160);
      transfer.send_byte_address = 0x40000;
      // One or two pairs, which is 2 or 4 receivers. The words of a paired transfer count 8 bytes
      // each below.
      const std::uint32_t pairs = uniform(1, 2);
      // Some pairs of pairs cannot be reached by one paired multicast: those are drawn again.
      while (transfer.receivers.size() < 2 * pairs ||
             !topology.paired_multicast(transfer.source, transfer.receivers, transfer.words)) {
        // A full list gets here only when paired_multicast gave nothing for it, so all its pairs
        // are dropped and drawn afresh.
        if (transfer.receivers.size() == 2 * pairs)
          transfer.receivers.clear();
        const std::uint16_t first = tile();
        const std::uint16_t second = partner(first);
        // A pair is passed over when it overlaps the receivers so far or the sender's own pair.
        // The loop then draws again with the list unchanged.
        if (taken(first) || taken(second) || first == partner(transfer.source) ||
            second == partner(transfer.source))
          continue;
        transfer.receivers.push_back(std::min(first, second));
        transfer.receivers.push_back(std::max(first, second));
      }
    } else {
      transfer.words = uniform(1, 300);
      transfer.send_byte_address = 0x20000;
      const std::uint32_t receivers = uniform(1, 4);
      // Each turn adds at most one tile, and a taken one is skipped, so the receivers are distinct
      // and do not include the sender.
      while (transfer.receivers.size() < receivers) {
        if (const std::uint16_t candidate = tile(); !taken(candidate))
          transfer.receivers.push_back(candidate);
      }
      // On average one ordinary transfer in five reserves a tile, which must be neither its sender
      // nor one of its receivers.
      if (uniform(0, 4) == 0) {
        std::uint16_t reserved = tile();
        while (taken(reserved))
          reserved = tile();
        transfer.reserved.push_back(reserved);
      }
    }
    const std::uint32_t bytes = transfer.words * (transfer.paired ? 8u : 4u);
    for (const std::uint16_t receiver : transfer.receivers) {
      // A buffer that would end past 0x100000 starts again at 0x50000. For 300 words of 4 bytes,
      // 1200 bytes, the last start that fits is 0x100000 - 1200 = 0xffb50.
      if (next_address[receiver] + bytes > 0x100000)
        next_address[receiver] = 0x50000;
      transfer.receive_byte_addresses.push_back(next_address[receiver]);
      next_address[receiver] += bytes;
    }
    phase.transfers.push_back(std::move(transfer));
  }
  return phase;
}

BuiltPhase built(const PhaseDescription& description, Placement placement) {
  auto result = build_phase(ox::Topology::d440(), description, placement);
  EXPECT_TRUE(result.has_value()) << (result ? "" : describe(result.error(), "phase"));
  // After a failed build the caller gets an empty phase, so a test that indexes the transfers has
  // to check their number first.
  return result ? std::move(*result) : BuiltPhase{};
}

// A record of random values that need not describe a real placement: the writers only format
// them. Boundaries (0 and the largest value of each field) come up often.
struct RandomRecord {
  PhaseDescription description;
  BuiltPhase built;
};

RandomRecord random_record(std::mt19937_64& random, std::uint32_t transfers) {
  const auto uniform = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  // A quarter of the draws give 0, a quarter the largest value, and the rest anything from one to
  // the other, ends included.
  const auto value32 = [&]() -> std::uint32_t {
    switch (uniform(0, 3)) {
      case 0:
        return 0;
      case 1:
        return std::numeric_limits<std::uint32_t>::max();
      default:
        return static_cast<std::uint32_t>(uniform(0, std::numeric_limits<std::uint32_t>::max()));
    }
  };
  const auto tile = [&] { return static_cast<std::uint16_t>(uniform(0, D440_TILE_COUNT - 1)); };
  const auto tiles = [&](std::uint64_t most) {
    std::vector<std::uint16_t> list(uniform(0, most));
    std::ranges::generate(list, tile);
    return list;
  };
  // The empty text makes the writers leave the description out. The others are valid UTF-8, which
  // dump() requires: by default it throws on broken sequences.
  const std::vector<std::string> texts = {"", "Random record.", std::string(AWKWARD_TEXT),
                                          "\xe2\x9c\x93 </tile>"};

  RandomRecord record;
  record.description.card = uniform(0, 5) == 0 ? std::string(AWKWARD_TEXT) : "d440";
  record.description.description = texts[uniform(0, texts.size() - 1)];
  for (std::uint32_t i = 0; i < transfers; ++i) {
    // Drawn in this order whatever the order of the fields.
    const std::uint16_t source = tile();
    std::vector<std::uint16_t> receivers = tiles(5);
    const std::uint32_t words = value32();
    const bool paired = uniform(0, 3) == 0;
    // A braced list is evaluated from left to right, so the send address is drawn before the
    // reserved tiles. Another order of draws would change the records that a seed gives.
    PhaseTransfer meant{.source = source,
                        .receivers = std::move(receivers),
                        .words = words,
                        .send_byte_address = value32(),
                        .receive_byte_addresses = {},
                        .paired = paired,
                        .reserved = tiles(2)};
    for (std::uint64_t a = uniform(0, 4); a > 0; --a)
      meant.receive_byte_addresses.push_back(value32());
    record.description.transfers.push_back(std::move(meant));

    PlacedTransfer placed;
    for (std::uint64_t s = uniform(0, 3); s > 0; --s) {
      placed.sends.push_back({.offset = value32(),
                              .receivers = tiles(4),
                              .payload = {value32(), value32()},
                              .sender_horizon = value32(),
                              .horizon = value32()});
    }
    for (std::uint64_t r = uniform(0, 4); r > 0; --r) {
      placed.receives.push_back({.tile = tile(),
                                 .source = {value32(), value32()},
                                 .payload = {value32(), value32()},
                                 .horizon = value32()});
    }
    placed.reserved = tiles(3);
    record.built.transfers.push_back(std::move(placed));
  }
  BuiltPhase& built = record.built;
  // Both lists need an entry for each tile, since tile numbers index them. Tiles not drawn below
  // stay without a program.
  built.phase.programs.assign(D440_TILE_COUNT, std::nullopt);
  built.phase.tile_event_cycles.assign(D440_TILE_COUNT, 0);
  for (std::uint64_t busy = uniform(0, 6); busy > 0; --busy) {
    const std::uint16_t number = tile();
    // The program may have 0 words and still counts as present, because the optional holds a
    // value.
    built.phase.programs[number] = std::vector<std::uint32_t>(uniform(0, 40), 0x6a000000u);
    built.phase.tile_event_cycles[number] = value32();
  }
  built.phase.event_cycles = value32();
  built.lower_bound = {.word_bound = value32(),
                       .tile_bound = value32(),
                       .cycles = value32(),
                       .tile = tile(),
                       .direction = uniform(0, 1) == 0
                                        ? ox::scheduling::TransferDirection::Sending
                                        : ox::scheduling::TransferDirection::Receiving};
  built.longest_tile = tile();
  built.placement = uniform(0, 1) == 0 ? Placement::FileOrder : Placement::Scheduled;
  // Set for both placements, though only a scheduled phase writes it, so a writer that does not
  // look at the placement is caught.
  built.strategy = value32();
  // Often the scheduler's defaults, which the record leaves out.
  built.receiver_wait_percent =
      uniform(0, 1) == 0 ? ox::scheduling::DEFAULT_RECEIVER_WAIT_PERCENT : value32();
  built.program_words_percent =
      uniform(0, 1) == 0 ? ox::scheduling::NO_PROGRAM_WORDS_BOUND : value32();
  return record;
}

std::string streamed_record(const PhaseDescription& description, const BuiltPhase& built) {
  std::ostringstream out;
  write_phase_record(out, description, built);
  return std::move(out).str();
}

// --- Tests -----------------------------------------------------------------------------------

// The examples and a generated phase, by name.
std::vector<std::pair<std::string, PhaseDescription>> phases_to_build(std::uint64_t seed) {
  std::vector<std::pair<std::string, PhaseDescription>> phases;
  for (const std::string& name : EXAMPLES)
    phases.emplace_back(name, example(name));
  phases.emplace_back("generated", generated_phase(600, seed));
  return phases;
}

TEST(phase_record, streamed_record_equals_the_tree_on_built_phases) {
  for (const auto& [name, description] : phases_to_build(11)) {
    for (const Placement placement : {Placement::FileOrder, Placement::Scheduled}) {
      SCOPED_TRACE(name + ", " + std::string(to_string(placement)));
      const BuiltPhase phase = built(description, placement);
      // The reference walks the built transfers and indexes the description with the same number,
      // so the lengths must agree before it runs.
      ASSERT_EQ(phase.transfers.size(), description.transfers.size());
      const std::string expected = tree_record_text(description, phase);
      EXPECT_EQ(phase_record_text(description, phase), expected);
      EXPECT_EQ(streamed_record(description, phase), expected);
    }
    // The phase file does not depend on the placement, so it is compared once for each phase, both
    // streamed and as a string.
    std::ostringstream phase_file;
    write_phase_file(phase_file, description);
    EXPECT_EQ(phase_file.str(), tree_phase_file_text(description)) << name;
    EXPECT_EQ(phase_file_text(description), tree_phase_file_text(description)) << name;
  }
}

TEST(phase_record, streamed_record_equals_the_tree_on_random_records) {
  // The number of transfers follows the round: none in rounds 0, 10, 20 and so on, otherwise 1 +
  // round % 7, so round 13 has 7.
  std::mt19937_64 random(0x7ec0'4d5);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // Every few rounds a record without transfers or without busy tiles: both lists empty.
    const auto [description, built] = random_record(random, round % 10 == 0 ? 0 : 1 + round % 7);
    const std::string expected = tree_record_text(description, built);
    // Stops at the first round that differs instead of printing up to 300 long texts; the round
    // number and the fixed seed are enough to find it again.
    ASSERT_EQ(phase_record_text(description, built), expected);
    ASSERT_EQ(streamed_record(description, built), expected);
    ASSERT_EQ(phase_file_text(description), tree_phase_file_text(description));
  }
}

TEST(phase_record, a_record_of_many_blocks_streams_whole) {
  // Far more text than one block the writer hands to the stream at a time.
  std::mt19937_64 random(5);
  const auto [description, built] = random_record(random, 20000);
  const std::string expected = tree_record_text(description, built);
  // Guards the test's own premise: 8 << 20 is 8388608 bytes, about 420 for each of the 20000
  // transfers. A smaller record might no longer span many blocks.
  ASSERT_GT(expected.size(), std::size_t{8} << 20);
  EXPECT_EQ(streamed_record(description, built), expected);
}

// The folder read back holds the phase as meant, the placement and the programs it was
// written from.
void expect_read_back_identically(const PhaseDescription& description, const BuiltPhase& phase) {
  const ScratchFolder folder;
  const fs::path out = folder / "out";
  // A failed ASSERT leaves only this function; the calling test goes on with its next phase.
  ASSERT_TRUE(write_output_folder(out, description, phase, Replace::Refused).has_value());
  const auto read = read_output_folder(out);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->description, description);
  EXPECT_EQ(read->built.phase, phase.phase);
  EXPECT_EQ(read->built.transfers, phase.transfers);
  EXPECT_EQ(read->built.lower_bound, phase.lower_bound);
  EXPECT_EQ(read->built.longest_tile, phase.longest_tile);
  EXPECT_EQ(read->built.placement, phase.placement);
  EXPECT_EQ(read->built.strategy, phase.strategy);
  EXPECT_EQ(read->built.receiver_wait_percent, phase.receiver_wait_percent);
  EXPECT_EQ(read->built.program_words_percent, phase.program_words_percent);
  // And written again from what was read, byte for byte the same record.
  EXPECT_EQ(phase_record_text(read->description, read->built),
            test_support::read_text(out / PHASE_RECORD_NAME));
}

TEST(phase_record, a_written_folder_reads_back_identically) {
  for (const auto& [name, description] : phases_to_build(23)) {
    for (const Placement placement : {Placement::FileOrder, Placement::Scheduled}) {
      SCOPED_TRACE(name + ", " + std::string(to_string(placement)));
      expect_read_back_identically(description, built(description, placement));
    }
    // Scheduled under a trade of its own, which the phase keeps and the record gives back.
    SCOPED_TRACE(name + ", scheduled under a trade");
    ox::scheduling::ScheduleOptions trade;
    trade.receiver_wait_percent = ox::scheduling::NO_RECEIVER_WAIT_LIMIT;
    trade.program_words_percent = 125;
    const auto traded = build_phase(ox::Topology::d440(), description, Placement::Scheduled, trade);
    ASSERT_TRUE(traded.has_value()) << describe(traded.error(), name);
    // Checked before the folder is written, to tell options lost in building from options lost in
    // the record.
    EXPECT_EQ(traded->receiver_wait_percent, trade.receiver_wait_percent);
    EXPECT_EQ(traded->program_words_percent, trade.program_words_percent);
    expect_read_back_identically(description, *traded);
  }
}

// A paired transfer of 87 double words, which the paired planner refuses (342 -> 588/589), is
// scheduled as ordinary words; the transfer beside it shares the sender's partner and a receiver.
TEST(phase_record, a_carried_transfer_names_its_carriage_and_reads_back) {
  // Tile 589 receives from both. The first transfer writes 87 * 8 = 696 bytes there, from 0x58000
  // up to 0x582b8, and the second 120 * 4 = 480 bytes from 0x60000, so the buffers do not overlap.
  const PhaseDescription description{.card = "d440",
                                     .description = "",
                                     .transfers = {{.source = 342,
                                                    .receivers = {588, 589},
                                                    .words = 87,
                                                    .send_byte_address = 0x20000,
                                                    .receive_byte_addresses = {0x50000, 0x58000},
                                                    .paired = true,
                                                    .reserved = {}},
                                                   {.source = 343,
                                                    .receivers = {589, 700},
                                                    .words = 120,
                                                    .send_byte_address = 0x30000,
                                                    .receive_byte_addresses = {0x60000, 0x60000},
                                                    .paired = false,
                                                    .reserved = {}}}};
  const BuiltPhase phase = built(description, Placement::Scheduled);
  // Ends the test when building failed, as `phase` is then empty and the lines below index it.
  ASSERT_EQ(phase.transfers.size(), 2u);
  EXPECT_EQ(phase.transfers[0].carriage, ox::scheduling::Carriage::OrdinaryWords);
  EXPECT_EQ(phase.transfers[1].carriage, ox::scheduling::Carriage::AsRequested);
  const std::string record = phase_record_text(description, phase);
  // Written without a space after the colon, because each transfer is one compact line in the
  // record.
  const std::string named = R"("carriage":"ordinary words")";
  const auto first = record.find(named);
  ASSERT_NE(first, std::string::npos);
  // A second search from just after the first hit finds nothing: one transfer names its carriage,
  // and the one sent as requested has no such key.
  EXPECT_EQ(record.find(named, first + 1), std::string::npos);
  EXPECT_EQ(record.find("as requested"), std::string::npos);
  expect_read_back_identically(description, phase);
}

// Edits of a written record: in turn, the first occurrence of each `from` replaced by its `to`.
struct RecordDamage {
  const char* name;
  // Each edit searches the text as the earlier ones left it and changes only the first match, so
  // `from` must be long enough to hit the place that is meant.
  std::vector<std::pair<std::string, std::string>> edits;
  std::string reason;  // after "<folder>/phase.json"; empty when the record still reads
};

TEST(phase_record, a_damaged_record_is_refused_for_its_first_fault) {
  // Opens a parenthesis that the reasons built from it close after the JSON library's own message.
  const std::string not_a_record = ": not a phase record written by ondrix-phase build (";
  const std::string second_transfer = R"({"source":11,"words":32,"sends")";
  // Renames the key `sends` in the transfer from tile 11, so the text is still well-formed JSON
  // but that transfer lacks a part it needs. Together with another edit it shows which of two
  // faults is reported.
  const std::pair<std::string, std::string> no_sends{second_transfer,
                                                     R"({"source":11,"words":32,"x")"};
  const std::vector<RecordDamage> damages = {
      {"a transfer without sends",
       {no_sends},
       not_a_record + "[json.exception.out_of_range.403] key 'sends' not found)"},
      {"an offset that is text",
       {{R"("offset":)", R"("offset":"0","x":)"}, no_sends},
       not_a_record + "[json.exception.type_error.302] type must be number, but is string)"},
      {"one transfer too many, before a wrong one",
       {{second_transfer, "7, " + second_transfer}, no_sends},
       ": 7 placed transfers for 6 meant"},
      {"a transfer list given twice, the second one whole",
       {{R"( "transfers": [)", " \"transfers\": [7, 8],\n \"transfers\": ["}},
       ""},
      {"transfers that are no list",
       {{R"( "transfers": [)", R"( "transfers": 5, "x": [)"}},
       ": 1 placed transfers for 6 meant"},
      {"the format wrong, and a transfer",
       {{R"("ondrix-phase build output 1")", R"("other")"}, no_sends},
       R"(: format "other" is not "ondrix-phase build output 1")"},
      {"the phase file wrong, and a transfer",
       {{"\"card\": \"d440\",\n  \"description\"", "\"card\": \"d441\",\n  \"description\""},
        no_sends},
       R"( (phase): card: "d441" is not a known card (the tool knows "d440"))"},
      {"a syntax error after a wrong transfer",
       {no_sends, {R"( "tiles": [)", R"( "tiles": [})"}},
       not_a_record + "[json.exception.parse_error.101] parse error at line 23, column 12: "
                      "syntax error while parsing value - unexpected '}'; expected '[', '{', or "
                      "a literal)"},
  };
  const PhaseDescription description = example("halo");
  // Placed in file order, so the record has no scheduling keys; they would move the line number in
  // the expected syntax error.
  const BuiltPhase phase = built(description, Placement::FileOrder);
  for (const RecordDamage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const ScratchFolder folder;
    const fs::path out = folder / "out";
    EXPECT_TRUE(write_output_folder(out, description, phase, Replace::Refused).has_value());
    std::string text = test_support::read_text(out / PHASE_RECORD_NAME);
    for (const auto& [from, to] : damage.edits) {
      const std::size_t at = text.find(from);
      // An edit that finds nothing would leave the record as it was and the case would test
      // nothing, so it is reported on its own.
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos)
        text.replace(at, from.size(), to);
    }
    test_support::write_text(out / PHASE_RECORD_NAME, text);

    const auto read = read_output_folder(out);
    if (damage.reason.empty()) {
      EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
      // Equal transfers show that the second list was the one used, since the 7 and 8 in the first
      // are no transfers.
      EXPECT_EQ(read ? read->built.transfers : std::vector<PlacedTransfer>{}, phase.transfers);
    } else {
      // When the record reads after all there is no error to show, so a fixed text is compared in
      // its place and the case fails.
      EXPECT_EQ(read ? "(read back)" : read.error(),
                (out / PHASE_RECORD_NAME).string() + damage.reason);
    }
  }
}

}  // namespace
}  // namespace ondrix_phase
