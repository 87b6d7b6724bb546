// ondrix-phase generate end to end: generated files build and deliver, the same seed writes the
// same bytes, the file holds the library's requests, and bad command lines are refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <ondrix/exchange/topology.hpp>
#include <ondrix/workloads/families.hpp>

#include "phase_file.hpp"
#include "tool_runner.hpp"

namespace ondrix_phase {
namespace {

using test_support::read_text;
using test_support::run_tool;
using test_support::ScratchFolder;
using test_support::ToolRun;
using test_support::write_text;

// Each family goes through generate, build and simulate in one scratch folder, with every step
// reading what the previous one left there. The exit status is asserted for generate and build
// because the next step would otherwise work on a missing or stale result.
TEST(generate, generated_files_build_and_deliver) {
  ScratchFolder folder;
  // The first entry of a case is the family name, which also labels failures; the rest are its
  // parameters. Equal --min-words and --max-words, as in the last case, are accepted and leave 16
  // as the one permitted length.
  const std::vector<std::vector<std::string>> cases = {
      {"random-sparse", "--messages", "2", "--max-words", "64", "--max-receivers", "8"},
      {"mix", "--messages", "1", "--max-words", "32", "--paired-share", "0.4", "--reserved-share",
       "0.3"},
      {"neighbours-2d", "--diagonals", "1", "--min-words", "16", "--max-words", "16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.front());
    std::vector<std::string> generate{"generate"};
    generate.insert(generate.end(), c.begin(), c.end());
    // The folder outlives the loop pass, so phase.json already exists from the second case on and
    // generate would refuse to replace it without --force.
    generate.insert(generate.end(), {"--seed", "3", "-o", "phase.json", "--force"});
    const ToolRun written = run_tool(folder.path(), generate);
    ASSERT_EQ(written.status, 0) << written.error;
    EXPECT_TRUE(written.output.starts_with("phase.json: ")) << written.output;
    // Both passes build the same phase.json into the same out folder, first without and then with
    // --schedule, so each generated file has to deliver either way. The build needs --force for
    // the same reason as generate does.
    for (const bool scheduled : {false, true}) {
      std::vector<std::string> build{"build", "phase.json", "-o", "out", "--force"};
      if (scheduled)
        build.push_back("--schedule");
      const ToolRun built = run_tool(folder.path(), build);
      ASSERT_EQ(built.status, 0) << built.error;
      const ToolRun simulated = run_tool(folder.path(), {"simulate", "out"});
      EXPECT_EQ(simulated.status, 0) << simulated.output << simulated.error;
      EXPECT_NE(simulated.output.find("0 faults, 0 stray words"), std::string::npos)
          << simulated.output;
    }
  }
}

TEST(generate, the_same_seed_writes_the_same_bytes_and_the_library_requests) {
  ScratchFolder folder;
  // The lambda only varies the seed and the file name, so any difference between the files comes
  // from the seed. The seeds used do not fit in 32 bits, and two of them differ by just one.
  const auto generate = [&](const std::string& seed, const std::string& file) {
    const ToolRun run =
        run_tool(folder.path(), {"generate", "mix", "--messages", "2", "--paired-share", "0.5",
                                 "--reserved-share", "0.5", "--seed", seed, "-o", file});
    EXPECT_EQ(run.status, 0) << run.error;
  };
  generate("12345678901234", "a.json");
  generate("12345678901234", "b.json");
  generate("12345678901235", "c.json");
  const std::string a = read_text(folder / "a.json");
  // Without this check the equality below could pass on two empty texts.
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, read_text(folder / "b.json"));
  EXPECT_NE(a, read_text(folder / "c.json"));

  // The file reads back as the library's requests; a paired transfer's partner, which the
  // reader reserves itself, is not written.
  const auto description = read_phase_file(folder / "a.json");
  ASSERT_TRUE(description.has_value()) << description.error().message;
  // These must repeat the values on the command line in the lambda above, with the option names
  // written without their leading dashes. Changing one side alone makes the comparison fail.
  const ondrix_exchange::workloads::ParameterSetting settings[] = {
      {"messages", 2}, {"paired-share", 0.5}, {"reserved-share", 0.5}};
  const auto topology = ondrix_exchange::Topology::d440();
  const auto workload =
      ondrix_exchange::workloads::generate(topology, "mix", settings, 12345678901234u);
  ASSERT_TRUE(workload.has_value()) << workload.error();
  // The loop indexes both lists with the same i, so a length mismatch has to stop the test here.
  // Order matters too: transfer i must be request i.
  ASSERT_EQ(description->transfers.size(), workload->requests.size());
  std::size_t paired = 0;
  for (std::size_t i = 0; i < workload->requests.size(); ++i) {
    const auto& request = workload->requests[i];
    const PhaseTransfer& transfer = description->transfers[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(transfer.source, request.source);
    EXPECT_EQ(transfer.receivers, request.receivers);
    EXPECT_EQ(transfer.words, request.words);
    EXPECT_EQ(transfer.paired, request.paired);
    EXPECT_EQ(transfer.send_byte_address, request.send_byte_address);
    EXPECT_EQ(transfer.receive_byte_addresses, request.receive_byte_addresses);
    if (request.paired) {
      ++paired;
      EXPECT_TRUE(transfer.reserved.empty());
    } else {
      EXPECT_EQ(transfer.reserved, request.reserved);
    }
  }
  // Makes sure the paired branch ran at least once; a seed that drew no paired request would leave
  // that rule unchecked.
  EXPECT_GT(paired, 0u);
}

TEST(generate, refuses_bad_command_lines_and_keeps_existing_files) {
  ScratchFolder folder;
  write_text(folder / "kept.json", "mine\n");
  // The arguments need at least three entries, because the trace label in the loop reads the
  // second and third.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string error;  // a part of what the tool prints on standard error
  };
  // Each case has one reason to be refused. For example, 65 hot tiles is one above the limit of
  // 64, --messages followed by --seed must not take the option as its value, and --min-words 200
  // collides with a max-words of 128 that the command line never sets.
  const Case cases[] = {
      {{"generate", "hotspot", "--hot-tiles", "65", "--seed", "1", "-o", "x.json"},
       2,
       "generate hotspot: hot-tiles: 65 is out of range (1..64)\n"},
      {{"generate", "hotspot", "--hot-tile", "6", "--seed", "1", "-o", "x.json"},
       2,
       "family hotspot has no parameter \"hot-tile\""},
      {{"generate", "hotspot", "--messages", "two", "--seed", "1", "-o", "x.json"},
       2,
       "generate: --messages: \"two\" is not a number\n"},
      {{"generate", "hotspot", "--messages", "--seed", "1", "-o", "x.json"},
       2,
       "generate: --messages: needs a value\n"},
      {{"generate", "hotspot", "stray", "--seed", "1", "-o", "x.json"},
       2,
       "generate: unexpected argument \"stray\""},
      {{"generate", "hotspot", "--min-words", "200", "--seed", "1", "-o", "x.json"},
       2,
       "min-words 200 is above max-words 128"},
      {{"generate", "random-sparse", "--messages", "256", "--min-receivers", "64",
        "--max-receivers", "64", "--min-words", "4096", "--max-words", "4096", "--scale-to-fit",
        "0", "--seed", "1", "-o", "x.json"},
       2,
       "bytes of its receive memory"},
      {{"generate", "hotspots", "--seed", "1", "-o", "x.json"},
       2,
       "unknown workload family \"hotspots\""},
      {{"generate", "hotspot", "-o", "x.json"}, 2, "--seed is required"},
      {{"generate", "hotspot", "--seed", "1", "-o", "kept.json"},
       2,
       "kept.json: exists; pass --force to replace it"},
      {{"generate", "hotspot", "--seed", "1", "-o", "missing/x.json"}, 2, "missing"},
  };
  for (const Case& c : cases) {
    // The first argument is the same in all cases, so the label uses the next two, such as
    // "hotspot --hot-tiles".
    SCOPED_TRACE(c.arguments[1] + " " + c.arguments[2]);
    const ToolRun run = run_tool(folder.path(), c.arguments);
    EXPECT_EQ(run.status, c.status) << run.error;
    EXPECT_NE(run.error.find(c.error), std::string::npos) << run.error;
    EXPECT_TRUE(run.output.empty()) << run.output;
  }
  // Checked once after the loop: if any refused command had written x.json, it would still be
  // there. kept.json must be compared before the forced run below, which replaces it.
  EXPECT_FALSE(std::filesystem::exists(folder / "x.json"));
  EXPECT_EQ(read_text(folder / "kept.json"), "mine\n");
  // The same path is accepted once --force is given. The prefix checked afterwards pins the file's
  // layout: one space of indentation, with the card as the first key.
  const ToolRun forced =
      run_tool(folder.path(), {"generate", "halves", "--seed", "1", "-o", "kept.json", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.error;
  EXPECT_TRUE(read_text(folder / "kept.json").starts_with("{\n \"card\": \"d440\""));
}

// Every "$ ondrix-phase generate ..." example of the tool's documentation prints the lines that
// follow it there.
TEST(generate, documented_examples_print_what_the_documentation_shows) {
  ScratchFolder folder;
  // The documentation is looked up in the folder that holds the schema, so the two files have to
  // stay side by side.
  const std::filesystem::path doc =
      std::filesystem::path(ONDRIX_PHASE_SCHEMA).parent_path() / "ondrix-phase.md";
  std::istringstream lines(read_text(doc));
  // Each entry pairs the arguments of one prompt line with the output text collected after it.
  std::vector<std::pair<std::vector<std::string>, std::string>> examples;
  constexpr std::string_view PROMPT = "    $ ondrix-phase ";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(PROMPT)) {
      // Arguments are split at white space only, with no shell quoting, so a documented example
      // cannot contain a quoted argument with spaces.
      std::istringstream words(line.substr(PROMPT.size()));
      examples.emplace_back();
      for (std::string word; words >> word;)
        examples.back().first.push_back(word);
    } else if (!examples.empty() && line.starts_with("    ") && !line.starts_with(PROMPT)) {
      // Drops the four spaces of the indented block and puts back the newline that getline
      // removed, so the text can match the tool's output exactly.
      examples.back().second += line.substr(4) + "\n";
    } else if (!examples.empty() && !line.starts_with("    ")) {
      examples.back().second += "\x01";  // the example's output ended
    }
  }
  std::size_t checked = 0;
  for (auto& [arguments, output] : examples) {
    if (arguments.empty() || arguments.front() != "generate")
      continue;
    // Keeps the text before the first end mark, so a later indented block that has no prompt is
    // cut off: "a\n\x01b\n" becomes "a\n". If the document ends inside the example there is no
    // mark, find gives npos and the whole text stays.
    output = output.substr(0, output.find('\x01'));
    SCOPED_TRACE(arguments.back());
    // Examples run in document order in one shared folder, so a file written by one is still there
    // for the next.
    const ToolRun run = run_tool(folder.path(), arguments);
    EXPECT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(run.output, output);
    ++checked;
  }
  // Guards against passing with nothing compared, for instance after a change to the prompt's form
  // in the documentation.
  EXPECT_GE(checked, 2u);
}

// The expected names come from the library's own family list, so a family or parameter added there
// must also show up in the help text. The searched text includes the surrounding punctuation, so a
// longer name does not count: "--hot-tile (" is not found in "--hot-tiles (".
TEST(generate, help_lists_every_family_and_parameter) {
  ScratchFolder folder;
  const ToolRun run = run_tool(folder.path(), {"generate", "--help"});
  EXPECT_EQ(run.status, 0);
  for (const auto& family : ondrix_exchange::workloads::families()) {
    EXPECT_NE(run.output.find("\n  " + std::string(family.name) + ":\n"), std::string::npos)
        << family.name;
    for (const auto& parameter : family.parameters)
      EXPECT_NE(run.output.find("--" + std::string(parameter.name) + " ("), std::string::npos)
          << parameter.name;
  }
}

}  // namespace
}  // namespace ondrix_phase
