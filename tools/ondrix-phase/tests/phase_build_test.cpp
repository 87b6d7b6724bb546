// Which planning step a refused transfer is blamed on: the planner, the send address or the
// first refused receive address, in both placements, where several of them are wrong at once or
// the send and a receive address are the same number; and the placement while the file is read,
// against reading first and placing after.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <ondrix/exchange/error.hpp>
#include <ondrix/exchange/topology.hpp>

#include "phase_build.hpp"
#include "phase_file.hpp"
#include "phase_output.hpp"
#include "tool_runner.hpp"

namespace ondrix_phase {
namespace {

namespace ox = ondrix_exchange;
using test_support::ScratchFolder;

struct RefusalCase {
  const char* name;
  std::string transfers;  // the phase file's transfer list
  std::size_t transfer;
  const char* step;
  ox::ExchangeError error;
};

// A transfer of `form` (its source, receivers, words and pairing) from `send` to `receive`: one
// address for every receiver, or one per receiver.
std::string at_addresses(std::string_view form, std::string_view send,
                         const std::vector<std::string_view>& receive) {
  std::string addresses;
  for (const std::string_view address : receive)
    addresses += (addresses.empty() ? "\"" : ", \"") + std::string(address) + '"';
  if (receive.size() > 1)
    addresses = "[" + addresses + "]";
  return "{" + std::string(form) + R"(, "send_address": ")" + std::string(send) +
         R"(", "receive_address": )" + addresses + "}";
}

std::vector<RefusalCase> refusal_cases() {
  constexpr std::string_view ORDINARY = R"("source": 0, "receivers": [1, 2, 3], "words": 8)";
  constexpr std::string_view PAIRED =
      R"("source": 0, "receivers": [2, 3], "words": 64, "paired": true)";
  using ox::ExchangeError;
  return {
      {"send and receive address misaligned", at_addresses(ORDINARY, "0x20002", {"0x50002"}), 0,
       "send address", ExchangeError::address(0x20002)},
      {"send and receive address the same, refused by both",
       at_addresses(ORDINARY, "0x100000", {"0x100000"}), 0, "send address",
       ExchangeError::address(0x100000)},
      {"paired send address taken, the same receive address refused",
       at_addresses(PAIRED, "0x100000", {"0x100000"}), 0, "receive address of receivers[0]",
       ExchangeError::address(0x100000)},
      {"paired send address misaligned for double words",
       at_addresses(PAIRED, "0x40004", {"0x60000"}), 0, "send address",
       ExchangeError::address(0x40004)},
      {"the last receive address refused",
       at_addresses(ORDINARY, "0x20000", {"0x50000", "0x50000", "0x50001"}), 0,
       "receive address of receivers[2]", ExchangeError::address(0x50001)},
      {"two receive addresses refused, the first one named",
       at_addresses(ORDINARY, "0xffffc", {"0x50000", "0x100000", "0x100000"}), 0,
       "receive address of receivers[1]", ExchangeError::address(0x100000)},
      {"paired receiver set refused before a wrong address",
       at_addresses(R"("source": 0, "receivers": [2], "words": 64, "paired": true)", "0x40004",
                    {"0x100000"}),
       0, "paired multicast plan", ExchangeError::receiver_set()},
      {"receiver set refused before a wrong address",
       at_addresses(R"("source": 0, "receivers": [1, 1], "words": 8)", "0x20002", {"0x50000"}), 0,
       "multicast plan", ExchangeError::receiver_set()},
      {"the second transfer refused",
       at_addresses(R"("source": 0, "receivers": [1], "words": 8)", "0x20000", {"0x50000"}) + ", " +
           at_addresses(ORDINARY, "0x20000", {"0x50006"}),
       1, "receive address of receivers[0]", ExchangeError::address(0x50006)},
  };
}

TEST(phase_build, a_refused_plan_names_its_step_in_both_placements) {
  const ox::Topology topology = ox::Topology::d440();
  for (const RefusalCase& refusal : refusal_cases()) {
    SCOPED_TRACE(refusal.name);
    const auto description =
        parse_phase_file(R"({"card": "d440", "transfers": [)" + refusal.transfers + "]}", "phase");
    ASSERT_TRUE(description.has_value()) << description.error().message;
    const auto built = build_phase(topology, *description, Placement::FileOrder);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().transfer, std::optional<std::size_t>(refusal.transfer));
    EXPECT_EQ(built.error().step, refusal.step);
    EXPECT_EQ(built.error().error, refusal.error);

    // The scheduler plans with the same function and reports the request it refused.
    const auto scheduled = build_phase(topology, *description, Placement::Scheduled);
    ASSERT_FALSE(scheduled.has_value());
    EXPECT_EQ(scheduled.error().transfer, std::optional<std::size_t>(refusal.transfer));
    EXPECT_EQ(scheduled.error().error, refusal.error);
  }
}

// A phase file of `count` transfers from every tile in turn to the next few, with
// `transfers_after` appended to the transfer list as it stands.
std::string chain_phase_text(std::size_t count, const std::string& transfers_after = {}) {
  std::string text = R"({"card": "d440", "transfers": [)";
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t source = i % D440_TILE_COUNT;
    text += (i > 0 ? ",\n" : "\n");
    text += R"({"source": )" + std::to_string(source) + R"(, "receivers": [)";
    for (std::size_t k = 1; k <= 1 + i % 3; ++k)
      text += (k > 1 ? ", " : "") + std::to_string((source + k * 7) % D440_TILE_COUNT);
    text += R"(], "words": )" + std::to_string(1 + i * 13 % 200) +
            R"(, "send_address": "0x20000", "receive_address": ")" +
            format_byte_address(0x50000 + static_cast<std::uint32_t>(i / D440_TILE_COUNT) * 0x400) +
            R"("})";
  }
  return text + transfers_after + "]}";
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Read and placed at once, a phase of many batches comes out as read, then placed: the same
// description, programs and record.
TEST(phase_build, placing_while_reading_gives_what_reading_then_placing_gives) {
  const ScratchFolder folder;
  const ox::Topology topology = ox::Topology::d440();
  for (const std::size_t count : {std::size_t{1}, std::size_t{3000}}) {
    SCOPED_TRACE(count);
    const auto path = folder / "chain.json";
    write_text(path, chain_phase_text(count));
    const auto description = read_phase_file(path);
    ASSERT_TRUE(description.has_value()) << description.error().message;
    const auto built = build_phase(topology, *description);
    ASSERT_TRUE(built.has_value()) << describe(built.error(), "chain.json");

    std::size_t last_placed = 0;
    std::size_t last_total = 0;
    const auto both =
        read_and_build_in_file_order(path, topology, [&](std::size_t placed, std::size_t total) {
          EXPECT_EQ(placed, last_placed + 1);
          EXPECT_LE(placed, total);
          last_placed = placed;
          last_total = total;
        });
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->description, *description);
    EXPECT_EQ(both->built.phase, built->phase);
    EXPECT_EQ(both->built.transfers, built->transfers);
    EXPECT_EQ(phase_record_text(both->description, both->built),
              phase_record_text(*description, *built));
    EXPECT_EQ(last_placed, count);
    EXPECT_EQ(last_total, count);
  }
}

// A refusal of the file comes first wherever it lies, even after a transfer the library refuses;
// without one, the library's refusal is build_phase's.
TEST(phase_build, placing_while_reading_reports_the_file_before_the_library) {
  const std::string misaligned =
      R"(, {"source": 0, "receivers": [1], "words": 8, "send_address": "0x20002", "receive_address": "0x50000"})";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"library refusal only", chain_phase_text(1000, misaligned + misaligned)},
      {"library refusal, then a syntax error",
       chain_phase_text(1000, misaligned + R"(, {"source": })")},
      {"library refusal, then a refused transfer",
       chain_phase_text(1000, misaligned + R"(, {"sorce": 0})")},
      {"library refusal, then another card",
       R"({"transfers": [)" + misaligned.substr(2) + R"(], "card": "d441"})"},
      {"a refused transfer only", chain_phase_text(1000, R"(, 7)")},
  };
  const ScratchFolder folder;
  const ox::Topology topology = ox::Topology::d440();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder / "phase.json";
    write_text(path, c.text);
    const auto both = read_and_build_in_file_order(path, topology);
    ASSERT_FALSE(both.has_value());
    const auto description = read_phase_file(path);
    if (!description) {
      ASSERT_TRUE(std::holds_alternative<PhaseFileError>(both.error()));
      EXPECT_EQ(std::get<PhaseFileError>(both.error()).message, description.error().message);
      continue;
    }
    const auto built = build_phase(topology, *description);
    ASSERT_FALSE(built.has_value());
    ASSERT_TRUE(std::holds_alternative<BuildFailure>(both.error()));
    const BuildFailure& failure = std::get<BuildFailure>(both.error());
    EXPECT_EQ(failure.transfer, built.error().transfer);
    EXPECT_EQ(failure.transfer, std::optional<std::size_t>(1000));
    EXPECT_EQ(failure.step, built.error().step);
    EXPECT_EQ(failure.error, built.error().error);
  }
}

}  // namespace
}  // namespace ondrix_phase
