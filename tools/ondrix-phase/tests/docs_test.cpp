// The commands the README and docs/ondrix-phase.md show, run as shown and compared with the
// output shown under them, so that a page cannot show what the tool no longer prints.
//
// A shown command is a line "$ COMMAND" in an indented (or fenced) block; the lines after it,
// up to the next "$" line or the end of the block, are its output. A line "..." stands for any
// number of lines. Commands of one page run in order in one scratch folder holding a copy of
// examples/, without a shell: the page may set a variable (`T=...`, used as `$T`) and send
// standard output to a file (`> card.json`); `ondrix-phase` and any path ending in
// `/ondrix-phase` run the tool of this build. A command passes when its standard output is
// the shown output and it succeeds, or when it fails and its standard error is the shown
// output.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.hpp"

namespace ondrix_phase {
namespace {

namespace fs = std::filesystem;
using test_support::lines_of;
using test_support::read_text;
using test_support::run_program;
using test_support::ScratchFolder;

struct ShownCommand {
  std::size_t line = 0;  // in the page, from 1
  std::string command;
  std::vector<std::string> output;
};

// The "$" commands of a Markdown page and the output shown under each.
std::vector<ShownCommand> shown_commands(const std::string& page) {
  const std::vector<std::string> lines = lines_of(page);
  std::vector<ShownCommand> commands;
  bool fenced = false;
  bool in_command_block = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("```")) {
      fenced = !fenced;
      in_command_block = false;
      continue;
    }
    const bool indented = line.starts_with("    ");
    if (!fenced && !indented) {
      // A blank line inside an indented block belongs to it when the block goes on.
      const bool block_goes_on = line.empty() && i + 1 < lines.size() &&
                                 lines[i + 1].starts_with("    ") && in_command_block;
      if (block_goes_on)
        commands.back().output.emplace_back();
      else
        in_command_block = false;
      continue;
    }
    const std::string text = fenced ? line : line.substr(4);
    if (text.starts_with("$ ")) {
      commands.push_back({i + 1, text.substr(2), {}});
      in_command_block = true;
    } else if (in_command_block) {
      commands.back().output.push_back(text);
    }
  }
  for (ShownCommand& command : commands) {
    while (!command.output.empty() && command.output.back().empty())
      command.output.pop_back();
  }
  return commands;
}

// Whether `actual` reads as `shown`, where a shown "..." stands for any number of lines.
bool matches(const std::vector<std::string>& shown, std::size_t s,
             const std::vector<std::string>& actual, std::size_t a) {
  if (s == shown.size())
    return a == actual.size();
  if (shown[s] == "...") {
    for (std::size_t skip = a; skip <= actual.size(); ++skip) {
      if (matches(shown, s + 1, actual, skip))
        return true;
    }
    return false;
  }
  return a < actual.size() && shown[s] == actual[a] && matches(shown, s + 1, actual, a + 1);
}

struct CommandResult {
  bool passed = false;
  std::string report;  // what ran and what it printed, for a failure
};

// Runs one shown command in `folder`; `variables` holds what earlier commands set.
CommandResult run_shown(const fs::path& folder, const ShownCommand& shown,
                        std::map<std::string, std::string>& variables) {
  std::vector<std::string> words;
  std::istringstream in(shown.command);
  for (std::string word; in >> word;)
    words.push_back(word);
  if (words.size() == 1 && words[0].find('=') != std::string::npos) {
    const auto equals = words[0].find('=');
    variables[words[0].substr(0, equals)] = words[0].substr(equals + 1);
    return {shown.output.empty(), "a variable assignment shows no output"};
  }
  std::string redirect;
  if (words.size() >= 2 && words[words.size() - 2] == ">") {
    redirect = words.back();
    words.resize(words.size() - 2);
  }
  for (std::string& word : words) {
    if (word.starts_with('$') && variables.contains(word.substr(1)))
      word = variables[word.substr(1)];
  }
  if (words.empty())
    return {false, "an empty command"};
  std::string program = words[0];
  if (program == "ondrix-phase" || program.ends_with("/ondrix-phase"))
    program = ONDRIX_PHASE_EXECUTABLE;
  else if (!program.starts_with('/'))
    program = (folder / program).string();
  const auto run =
      run_program(folder, program, std::vector<std::string>(words.begin() + 1, words.end()));
  if (!redirect.empty()) {
    std::ofstream(folder / redirect, std::ios::binary) << run.output;
    const bool passed = run.status == 0 && shown.output.empty();
    return {passed, "status " + std::to_string(run.status) + ", standard error:\n" + run.error};
  }
  const bool passed =
      (run.status == 0 && matches(shown.output, 0, lines_of(run.output), 0)) ||
      (run.status != 0 && run.output.empty() && matches(shown.output, 0, lines_of(run.error), 0));
  return {passed, "status " + std::to_string(run.status) + "\nstandard output:\n" + run.output +
                      "standard error:\n" + run.error};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + '\n';
  return text;
}

TEST(docs, shown_commands_are_found_with_their_output) {
  const std::string page =
      "Build it:\n"
      "\n"
      "    $ T=bin/tool\n"
      "    $ $T build a.json\n"
      "    a.json: built\n"
      "\n"
      "    second line of the same block\n"
      "\n"
      "    $ $T list a\n"
      "\n"
      "Text between.\n"
      "\n"
      "    not a command block\n"
      "\n"
      "```\n"
      "$ tool list\n"
      "...\n"
      "```\n";
  const auto commands = shown_commands(page);
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0].command, "T=bin/tool");
  EXPECT_EQ(commands[0].line, 3u);
  EXPECT_TRUE(commands[0].output.empty());
  EXPECT_EQ(commands[1].command, "$T build a.json");
  EXPECT_EQ(commands[1].output,
            (std::vector<std::string>{"a.json: built", "", "second line of the same block"}));
  EXPECT_EQ(commands[2].command, "$T list a");
  EXPECT_TRUE(commands[2].output.empty()) << "blank lines end a command's output";
  EXPECT_EQ(commands[3].command, "tool list");
  EXPECT_EQ(commands[3].output, std::vector<std::string>{"..."});
}

TEST(docs, elided_lines_match_any_run_of_lines) {
  using Lines = std::vector<std::string>;
  struct Case {
    Lines shown;
    Lines actual;
    bool matched;
  };
  const std::vector<Case> table = {
      {{"a", "b"}, {"a", "b"}, true},
      {{"a", "b"}, {"a", "c"}, false},
      {{"a"}, {"a", "b"}, false},
      {{"a", "...", "d"}, {"a", "b", "c", "d"}, true},
      {{"a", "...", "d"}, {"a", "d"}, true},
      {{"a", "...", "d"}, {"a", "b", "c"}, false},
      {{"...", "z"}, {"y", "z", "z"}, true},
      {{}, {}, true},
      {{}, {"a"}, false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(joined(c.shown) + "against\n" + joined(c.actual));
    EXPECT_EQ(matches(c.shown, 0, c.actual, 0), c.matched);
  }
}

// The pages the tool's users read first; each shows several commands.
TEST(docs, every_shown_command_prints_what_the_page_shows) {
  for (const std::string page : {"README.md", "docs/ondrix-phase.md"}) {
    SCOPED_TRACE(page);
    const auto commands = shown_commands(read_text(fs::path(ONDRIX_SOURCE_DIR) / page));
    EXPECT_GE(commands.size(), 5u) << "the page shows fewer commands than it did";
    const ScratchFolder folder;
    fs::copy(fs::path(ONDRIX_SOURCE_DIR) / "examples", folder / "examples",
             fs::copy_options::recursive);
    std::map<std::string, std::string> variables;
    for (const ShownCommand& shown : commands) {
      const auto result = run_shown(folder.path(), shown, variables);
      EXPECT_TRUE(result.passed) << page << ":" << shown.line << ": $ " << shown.command
                                 << "\nshown:\n"
                                 << joined(shown.output) << "ran: " << result.report;
    }
  }
}

}  // namespace
}  // namespace ondrix_phase
