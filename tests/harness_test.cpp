// Tests of the check harness: in-process runs over small test-only registries, and the built
// self-check executable driven as a subprocess.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <pthread.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "check_harness/check.hpp"
#include "check_harness/runner.hpp"
#include "registry.hpp"

// Runs small tables of checks with known outcomes through `check_harness::run`, or starts the
// built program as a child process, and compares the exit status, the report and the error text
// with exact expectations. In-process tests go through `run_harness`, which collects both streams
// in strings; subprocess tests go through `run_executable`, which drains two pipes. Both kinds
// hand their text to the same helpers, which cut out names, pick the summary line and mask run
// times. The bodies share one counter, `bodies_run`, which a test must reset before the run whose
// count it reads. Tests that compare the order of results ask for one thread; the others sort
// first or search for single pieces.
extern char** environ;

namespace {

using check_harness::CheckEntry;
using check_harness::CheckKind;
using check_harness::RunSettings;
using namespace std::chrono_literals;

// ---- Test-only checks ----

// Counts the bodies that ran, to show that a refused or listing run starts none.
std::atomic<int> bodies_run{0};

// Passes by returning without a failed assertion. The counter it raises is atomic because the
// harness may run bodies on several threads at once.
void passes() {
  ++bodies_run;
}
// Leaves one known line behind, so that a test can tell from its place in the report whether
// output was captured, shown later or written directly.
void writes_greeting() {
  ++bodies_run;
  check_harness::output() << "hello from beta\n";
}
void fails_condition() {
  // The report quotes the source text of the condition, so renaming this variable or changing the
  // 3 also changes the expected "assertion failed: value > 3" in two tests.
  const int value = 2;
  CHECK(value > 3);
}
// Writes on both sides of the failing assertion. The expected report holds "before" but not
// "after", which pins down that a failed CHECK_EQ leaves the body at once and that earlier output
// is kept.
void fails_equality() {
  check_harness::output() << "before\n";
  CHECK_EQ(2 + 2, 5);
  check_harness::output() << "after\n";
}
// Has a value for "7" alone. The check below passes "x", so it takes the error path, and the error
// text must turn up in the report as " error: not a number".
std::expected<int, std::string> parse_number(std::string_view text) {
  if (text == "7")
    return 7;
  return std::unexpected("not a number");
}
void requires_value() {
  // `number` is never read because CHECK_OK fails first; the attribute keeps the compiler from
  // warning about it.
  [[maybe_unused]] const int number = CHECK_OK(parse_number("x"));
}
// Supplies the `throws_location` that the entry in MIXED points to. An exception does not tell
// where it was thrown, so the report can give just the place where the check is defined.
CHECK_HARNESS_LOCATION(throws);
void throws() {
  throw std::runtime_error("boom");
}
// Body for entries marked as ignored. A run that should not have happened shows up twice: in the
// counter and as text in the report.
void writes_when_run() {
  ++bodies_run;
  check_harness::output() << "ignored body ran\n";
}
// Outlasts the 20 ms notice limit it is paired with by 130 ms, so the notice has time to appear
// before the result does.
void sleeps_150_ms() {
  std::this_thread::sleep_for(150ms);
}
// Outlasts a limit of 1000 ms by 150 ms. The longer sleep is needed to reach the wording in whole
// seconds.
void sleeps_1150_ms() {
  std::this_thread::sleep_for(1150ms);
}
void reports_thread_name() {
#if defined(__linux__)
  // Linux limits a thread name to 16 bytes with its terminating zero, so this buffer holds the
  // longest one.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  check_harness::output() << "thread " << name << '\n';
#endif
}
template <int N>
void writes_own_lines() {
  // Each of the eight instances writes 200 lines carrying its own number, so one line landing in
  // another check's captured output is enough to make the comparison fail.
  for (int i = 0; i < 200; ++i) {
    check_harness::output() << "writer " << N << '\n';
    // Gives up the processor at i = 0, 50, 100 and 150, which makes it likelier that writers on
    // other threads interleave with this one.
    if (i % 50 == 0)
      std::this_thread::yield();
  }
}

// Builds an entry without a source location, which is the null pointer in fourth place. A check
// that needs its location reported, such as `d::throws`, has to spell out the CheckEntry itself.
constexpr CheckEntry test_entry(std::string_view name, void (*body)(), bool ignored = false,
                                CheckKind kind = CheckKind::Test) {
  return CheckEntry{name, ignored, kind, nullptr, body};
}

// The names are chosen for the filter tests: "group::" matches two of them, "alpha", "beta" and
// "gamma" one each. They stand in byte order, so registry order and sorted order agree here.
constexpr std::array PASSING = {
    test_entry("group::alpha", passes),
    test_entry("group::beta", writes_greeting),
    test_entry("other::gamma", passes),
};

// Deliberately not in byte order, so that the sorted failure list differs from start order.
constexpr std::array MIXED = {
    test_entry("a::passes", passes),
    test_entry("m::fails_condition", fails_condition),
    test_entry("b::fails_equality", fails_equality),
    test_entry("k::requires_value", requires_value),
    CheckEntry{"d::throws", false, CheckKind::Test, &throws_location, throws},
    test_entry("e::ignored", writes_when_run, /*ignored=*/true),
};

// One ordinary and one ignored check, so that the default run, --ignored and --include-ignored
// each select a different set.
constexpr std::array IGNORABLE = {
    test_entry("plain::runs", passes),
    test_entry("quiet::ignored", writes_when_run, /*ignored=*/true),
};

// One entry of each kind, to show that --bench and --test treat them separately.
constexpr std::array BENCHMARKS = {
    test_entry("bench::tiny", passes, false, CheckKind::Benchmark),
    test_entry("test::plain", passes),
};

// The names are in byte order, which lets a test compare a sorted report with this table directly.
// Single digits also keep one name from being a prefix of another.
constexpr std::array WRITERS = {
    test_entry("writer::0", writes_own_lines<0>), test_entry("writer::1", writes_own_lines<1>),
    test_entry("writer::2", writes_own_lines<2>), test_entry("writer::3", writes_own_lines<3>),
    test_entry("writer::4", writes_own_lines<4>), test_entry("writer::5", writes_own_lines<5>),
    test_entry("writer::6", writes_own_lines<6>), test_entry("writer::7", writes_own_lines<7>),
};

// ---- Drivers and text helpers ----

struct RunResult {
  // What `check_harness::run` returned: 0 when nothing failed, `FAILURE_STATUS` for failed checks,
  // refused command lines and a report that could not be written.
  int status = 0;
  std::string out;
  std::string err;
};

// Calls the harness as a program's main function would, but with string streams in place of the
// console. The arguments are views, so the text behind them must live until this returns; the
// vector itself is a copy and may be extended freely.
RunResult run_harness(std::span<const CheckEntry> registry, std::vector<std::string_view> arguments,
                      const RunSettings& settings = {}) {
  // The harness expects the program name in first place, as in argv. The help test looks for this
  // very name in the usage line.
  arguments.insert(arguments.begin(), "harness-under-test");
  std::ostringstream out;
  std::ostringstream err;
  const int status = check_harness::run(registry, arguments, out, err, settings);
  return {status, out.str(), err.str()};
}

// Replaces the run time, and the source positions in failure notices, by fixed markers.
std::string normalised(const std::string& report) {
  // Compiled once, on the first call, since these are static. The time must have exactly two
  // decimals to be replaced: "finished in 0.03s" becomes "finished in T", while a time in another
  // format stays and makes the comparison fail.
  static const std::regex time(R"(finished in \d+\.\d\ds)");
  // Matches path, line and column. Leaving out newlines keeps the greedy part within one line, so
  // two notices cannot be merged into one.
  static const std::regex failed_at(R"(failed at [^\n]+:\d+:\d+:)");
  // Unlike a failure notice, a definition carries a line number but no column, hence the single
  // group of digits before the closing bracket.
  static const std::regex defined_at(R"(\(defined at [^)\n]+:\d+\))");
  std::string text = std::regex_replace(report, time, "finished in T");
  text = std::regex_replace(text, failed_at, "failed at LOCATION:");
  return std::regex_replace(text, defined_at, "(defined at LOCATION)");
}

// Splits at newlines and drops them. Empty lines in the middle are kept, but a final newline adds
// none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The names on "test NAME ... WORD" lines with the given word, in output order.
std::vector<std::string> names_with(const std::string& report, std::string_view word) {
  std::vector<std::string> names;
  const std::string suffix = " ... " + std::string(word);
  for (const std::string& line : lines_of(report)) {
    // The word must end the line, so coloured results do not match, and neither does a benchmark
    // line, which ends in its measurement.
    if (line.starts_with("test ") && line.ends_with(suffix)) {
      // Cuts off the 5 characters of "test " and the suffix. For "test group::alpha ... ok" that
      // is 24 - 5 - 7 = 12 characters, the length of "group::alpha".
      names.push_back(line.substr(5, line.size() - 5 - suffix.size()));
    }
  }
  return names;
}

// Returns the first summary with its time masked, ready to compare with `summary`. A report
// without one yields a placeholder that equals no expected line, so the test fails with a readable
// message.
std::string summary_line(const std::string& report) {
  for (const std::string& line : lines_of(report)) {
    if (line.starts_with("test result: "))
      return normalised(line);
  }
  return "<no summary>";
}

// Builds the line that `summary_line` is compared with, so the wording and the "T" marker must
// stay in step with `normalised`. The last count is a size_t because callers compute it from
// container sizes.
std::string summary(std::string_view result, int passed, int failed, int ignored, int measured,
                    std::size_t filtered_out) {
  return "test result: " + std::string(result) + ". " + std::to_string(passed) + " passed; " +
         std::to_string(failed) + " failed; " + std::to_string(ignored) + " ignored; " +
         std::to_string(measured) + " measured; " + std::to_string(filtered_out) +
         " filtered out; finished in T";
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// ---- The report ----

TEST(HarnessReport, DefaultRunPrintsEveryResultAndTheSummary) {
  // With one thread the checks finish in registry order, which the exact text below relies on.
  const RunResult result = run_harness(PASSING, {"--test-threads", "1"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(normalised(result.out),
            "\nrunning 3 tests\n"
            "test group::alpha ... ok\n"
            "test group::beta ... ok\n"
            "test other::gamma ... ok\n"
            "\n"
            "test result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in T\n\n");
  // Looks at the raw report, since the comparison above has masked the time: two decimals, then
  // one blank line as the very end of the output.
  EXPECT_TRUE(std::regex_search(result.out, std::regex(R"(finished in \d+\.\d{2}s\n\n$)")));
}

TEST(HarnessReport, ParallelRunReportsEveryCheckOnce) {
  const RunResult result = run_harness(WRITERS, {"--test-threads", "4"});
  EXPECT_EQ(result.status, 0);
  // Four threads finish in no fixed order, so the names are sorted before the comparison. A lost
  // or repeated result still shows, as the lists would then differ in length or content.
  std::vector<std::string> reported = names_with(result.out, "ok");
  std::ranges::sort(reported);
  std::vector<std::string> expected;
  for (const CheckEntry& entry : WRITERS)
    expected.emplace_back(entry.name);
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(summary_line(result.out), summary("ok", 8, 0, 0, 0, 0));
}

TEST(HarnessReport, FailedChecksShowTheirCapturedOutputAndSortedNames) {
  // One thread makes the failure blocks come in the order the checks were started.
  const RunResult result = run_harness(MIXED, {"--test-threads", "1"});
  EXPECT_EQ(result.status, check_harness::FAILURE_STATUS);
  EXPECT_EQ(result.err, "");
  // The two "failures:" sections are ordered differently. The blocks follow the run (m, b, k, d),
  // while the closing list is in byte order (b, d, k, m). The ignored check gets a result line but
  // no block, and counts as neither passed nor failed.
  EXPECT_EQ(normalised(result.out),
            "\nrunning 6 tests\n"
            "test a::passes ... ok\n"
            "test m::fails_condition ... FAILED\n"
            "test b::fails_equality ... FAILED\n"
            "test k::requires_value ... FAILED\n"
            "test d::throws ... FAILED\n"
            "test e::ignored ... ignored\n"
            "\n"
            "failures:\n"
            "\n"
            "---- m::fails_condition stdout ----\n"
            "check 'm::fails_condition' failed at LOCATION:\n"
            "assertion failed: value > 3\n"
            "\n"
            "---- b::fails_equality stdout ----\n"
            "before\n"
            "check 'b::fails_equality' failed at LOCATION:\n"
            "assertion `left == right` failed: 2 + 2 == 5\n"
            "  left: 4\n"
            " right: 5\n"
            "\n"
            "---- k::requires_value stdout ----\n"
            "check 'k::requires_value' failed at LOCATION:\n"
            "this result must be a value: parse_number(\"x\")\n"
            " error: not a number\n"
            "\n"
            "---- d::throws stdout ----\n"
            "check 'd::throws' (defined at LOCATION) threw an exception: boom\n"
            "\n"
            "\n"
            "failures:\n"
            "    b::fails_equality\n"
            "    d::throws\n"
            "    k::requires_value\n"
            "    m::fails_condition\n"
            "\n"
            "test result: FAILED. 1 passed; 4 failed; 1 ignored; 0 measured; 0 filtered out; "
            "finished in T\n\n");
  // The failure notice names the line of the assertion in this file.
  EXPECT_NE(result.out.find("harness_test.cpp:"), std::string::npos);
}

TEST(HarnessReport, FailedCheckWithoutOutputIsOnlyListedByName) {
  // A failure that wrote nothing (its output went to the console) gets no stdout block.
  constexpr std::array registry = {test_entry("solo::fails", fails_condition)};
  // Without capture the message goes straight into the report stream, leaving nothing to store for
  // a block.
  const RunResult result = run_harness(registry, {"--no-capture"});
  EXPECT_EQ(result.status, check_harness::FAILURE_STATUS);
  // Cutting here leaves out the directly written message. With no block in between, the first
  // heading is followed at once by the second, which is why the expected text has it twice.
  const std::size_t section = result.out.find("\nfailures:\n");
  ASSERT_NE(section, std::string::npos);
  EXPECT_EQ(normalised(result.out.substr(section)),
            "\nfailures:\n"
            "\nfailures:\n"
            "    solo::fails\n"
            "\n"
            "test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in T\n\n");
  // The message still reached the console, ahead of the result line.
  EXPECT_LT(result.out.find("assertion failed: value > 3"),
            result.out.find("test solo::fails ... FAILED"));
}

TEST(HarnessReport, ShowOutputAddsTheSuccessesSection) {
  const RunResult shown = run_harness(PASSING, {"--show-output", "--test-threads", "1"});
  EXPECT_EQ(shown.status, 0);
  // `group::alpha` and `other::gamma` wrote nothing, so they have no stdout block, yet the closing
  // list still names them.
  EXPECT_NE(shown.out.find("test other::gamma ... ok\n"
                           "\n"
                           "successes:\n"
                           "\n"
                           "---- group::beta stdout ----\n"
                           "hello from beta\n"
                           "\n"
                           "\n"
                           "successes:\n"
                           "    group::alpha\n"
                           "    group::beta\n"
                           "    other::gamma\n"
                           "\n"
                           "test result: ok."),
            std::string::npos)
      << shown.out;

  // Counterpart without the option: the output of passing checks is captured and then left out of
  // the report.
  const RunResult hidden = run_harness(PASSING, {});
  EXPECT_EQ(hidden.out.find("successes:"), std::string::npos);
  EXPECT_EQ(hidden.out.find("hello from beta"), std::string::npos);
}

TEST(HarnessReport, CapturedOutputStaysWithItsCheckUnderParallelRuns) {
  const RunResult result = run_harness(WRITERS, {"--show-output", "--test-threads", "8"});
  EXPECT_EQ(result.status, 0);
  for (int writer = 0; writer < 8; ++writer) {
    const std::string header = "---- writer::" + std::to_string(writer) + " stdout ----\n";
    const std::size_t start = result.out.find(header);
    ASSERT_NE(start, std::string::npos) << header;
    // The writers print no blank line, so the first one after the header closes the block.
    const std::size_t end = result.out.find("\n\n", start);
    const std::vector<std::string> block =
        lines_of(result.out.substr(start + header.size(), end - start - header.size()));
    // Exactly 200 equal lines means that nothing was lost and that no line of another writer
    // slipped in. The last line has lost its newline to the cut above, which `lines_of` tolerates.
    EXPECT_EQ(block, std::vector<std::string>(200, "writer " + std::to_string(writer)));
  }
}

TEST(HarnessReport, NoCaptureWritesCheckOutputStraightToTheConsole) {
  struct Case {
    std::vector<std::string_view> arguments;
    // nullopt stands for a variable that is not set, as opposed to one set to an empty string; the
    // table covers both.
    std::optional<std::string> no_capture_variable;
    bool direct;
  };
  // Both spellings of the option switch capture off, and so does the value "1". "0", an empty
  // value and an unset variable leave it on.
  const std::vector<Case> cases = {
      {{"--no-capture"}, std::nullopt, true},
      {{"--nocapture"}, std::nullopt, true},
      {{}, "1", true},
      {{}, "0", false},
      {{}, "", false},
      {{}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    RunSettings settings;
    // The harness takes the variable from the settings here, so the test neither changes the
    // process environment nor depends on it.
    settings.environment.no_capture = c.no_capture_variable;
    std::vector<std::string_view> arguments = c.arguments;
    // --show-output gives the missing block its meaning: without it, a passing check's output
    // would be left out in either mode. One thread fixes the place of the direct output between
    // two result lines.
    arguments.insert(arguments.end(), {"--show-output", "--test-threads", "1"});
    const RunResult result = run_harness(PASSING, arguments, settings);
    SCOPED_TRACE(c.no_capture_variable.value_or("<unset>"));
    EXPECT_EQ(result.status, 0);
    // Compares two truth values: the captured block must be absent exactly when output is direct.
    EXPECT_EQ(result.out.find("---- group::beta stdout ----") == std::string::npos, c.direct);
    if (c.direct) {
      // Direct output appears while its check runs, so after the result of the check before it and
      // ahead of its own.
      EXPECT_NE(
          result.out.find("test group::alpha ... ok\nhello from beta\ntest group::beta ... ok"),
          std::string::npos)
          << result.out;
    }
  }
}

TEST(HarnessReport, TerseFormatPrintsOneMarkPerCheck) {
  const std::vector<std::vector<std::string_view>> spellings = {
      {"-q"}, {"--quiet"}, {"--format", "terse"}, {"--format=terse"}};
  for (const auto& spelling : spellings) {
    std::vector<std::string_view> arguments = spelling;
    arguments.insert(arguments.end(), {"--test-threads", "1"});
    const RunResult result = run_harness(MIXED, arguments);
    SCOPED_TRACE(spelling.front());
    EXPECT_EQ(result.status, check_harness::FAILURE_STATUS);
    // The marks follow registry order: one pass, four failures, one ignored. The row ends with a
    // newline although it is short, and the failure sections follow it as in the long format.
    EXPECT_TRUE(result.out.starts_with("\nrunning 6 tests\n.FFFFi\nfailures:\n")) << result.out;
    EXPECT_EQ(result.out.find("... FAILED"), std::string::npos);
    EXPECT_EQ(summary_line(result.out), summary("FAILED", 1, 4, 1, 0, 0));
  }
  // An explicit format wins over -q.
  const RunResult pretty = run_harness(PASSING, {"-q", "--format", "pretty"});
  // Terse output has no "test NAME ... ok" lines, so finding three of them shows that the long
  // format was used.
  EXPECT_EQ(names_with(pretty.out, "ok").size(), 3u);
}

TEST(HarnessReport, LongTerseRunsBreakIntoNumberedRows) {
  // 90 checks fill one row of 88 marks and leave 2 for the next. Equal names are accepted here,
  // since the registry is run as it stands.
  std::vector<CheckEntry> many(90, test_entry("many::check", passes));
  const RunResult result = run_harness(many, {"-q", "--test-threads", "1"});
  // A full row ends with the number done and the total, " 88/90". The unfinished second row ends
  // without such a count.
  EXPECT_TRUE(
      result.out.starts_with("\nrunning 90 tests\n" + std::string(88, '.') + " 88/90\n..\n"))
      << result.out;
}

TEST(HarnessReport, ColourFollowsTheChoiceTheTerminalAndTheThreadCount) {
  struct Case {
    std::vector<std::string_view> arguments;
    bool terminal;
    bool coloured;
  };
  // "always" and "never" hold whatever the terminal and thread count are. "auto", which is also
  // the default, needs both a terminal and a single thread: one thread without a terminal stays
  // plain, and so does a terminal with two threads.
  const std::vector<Case> cases = {
      {{"--color", "always", "--test-threads", "4"}, false, true},
      {{"--color=never", "--test-threads", "1"}, true, false},
      {{"--color", "auto", "--test-threads", "1"}, true, true},
      {{"--test-threads", "1"}, true, true},
      {{"--test-threads", "2"}, true, false},
      {{"--test-threads", "1"}, false, false},
  };
  for (const Case& c : cases) {
    RunSettings settings;
    settings.output_is_terminal = c.terminal;
    const RunResult result = run_harness(MIXED, c.arguments, settings);
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(result.out.find("test a::passes ... \x1b[32mok\x1b[0m\n") != std::string::npos,
              c.coloured);
    EXPECT_EQ(result.out.find("test result: \x1b[31mFAILED\x1b[0m.") != std::string::npos,
              c.coloured);
    // Searches for a bare escape character as well, so a plain report fails on colour anywhere in
    // it, not just in the two places checked above.
    EXPECT_EQ(result.out.find('\x1b') != std::string::npos, c.coloured);
  }
}

TEST(HarnessReport, LongRunningCheckIsReportedOnceAndNotStopped) {
  struct Case {
    std::chrono::milliseconds after;
    void (*body)();
    std::string wording;
  };
  // Each limit is well below the sleep it is paired with. The second case also covers the wording:
  // 1000 ms must be printed as "1 second", in the singular.
  const std::vector<Case> cases = {
      {20ms, sleeps_150_ms, "20 milliseconds"},
      {1000ms, sleeps_1150_ms, "1 second"},
  };
  for (const Case& c : cases) {
    // The quick check ends long before either limit and must not cause a notice.
    const std::array registry = {test_entry("quick::passes", passes),
                                 test_entry("slow::sleeps", c.body)};
    RunSettings settings;
    settings.long_running_notice_after = c.after;
    const RunResult result = run_harness(registry, {"--test-threads", "2"}, settings);
    SCOPED_TRACE(c.wording);
    EXPECT_EQ(result.status, 0);
    const std::string notice = "test slow::sleeps has been running for over " + c.wording + "\n";
    // A sleep of 150 ms spans the 20 ms limit seven times, so a notice that was repeated at each
    // interval would be counted here.
    EXPECT_EQ(count_of(result.out, notice), 1u) << result.out;
    // The shorter piece would also match a notice about the other check or one with a different
    // duration.
    EXPECT_EQ(count_of(result.out, "has been running"), 1u) << result.out;
    // The notice must come before the result, which shows that it was written while the check was
    // still running and that the check then finished normally.
    EXPECT_LT(result.out.find(notice), result.out.find("test slow::sleeps ... ok"));
  }
}

TEST(HarnessReport, EachCheckRunsOnAThreadNamedAfterIt) {
#if defined(__linux__)
  // The first name is longer than the limit and is cut after 8 + 7 bytes, to "naming::reports";
  // the second fits and must appear unchanged.
  constexpr std::array registry = {test_entry("naming::reports_its_thread", reports_thread_name),
                                   test_entry("tiny", reports_thread_name)};
  // Both checks pass, so their output, and with it the thread names, reaches the report just
  // because of --show-output.
  const RunResult result = run_harness(registry, {"--show-output"});
  // Thread names hold at most 15 bytes.
  EXPECT_NE(
      result.out.find("---- naming::reports_its_thread stdout ----\nthread naming::reports\n"),
      std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("---- tiny stdout ----\nthread tiny\n"), std::string::npos);
#else
  GTEST_SKIP() << "thread names are read back only on Linux";
#endif
}

TEST(HarnessReport, UnwritableReportFailsTheRun) {
  // A stream without a buffer starts out in the bad state, so nothing written to it arrives.
  std::ostream broken(nullptr);  // every write fails
  std::ostringstream err;
  const std::array<std::string_view, 1> arguments = {"harness-under-test"};
  // Calls the harness directly because `run_harness` brings its own working streams. The checks
  // themselves pass, so the failure status can come from nothing but the report.
  EXPECT_EQ(check_harness::run(PASSING, arguments, broken, err), check_harness::FAILURE_STATUS);
  EXPECT_EQ(err.str(), "error: the report could not be written\n");
}

// ---- Selection ----

TEST(HarnessSelection, FiltersSkipsAndExactMatching) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::vector<std::string> run;
  };
  // Several filters are alternatives: a check runs if one of them matches. --skip then removes
  // from that choice, and with no filter it removes from the whole table. --exact applies to both,
  // so "--exact --skip beta" removes nothing. A selection that comes out empty still passes.
  const std::vector<Case> cases = {
      {{}, {"group::alpha", "group::beta", "other::gamma"}},
      {{"group::"}, {"group::alpha", "group::beta"}},
      {{"alpha", "gamma"}, {"group::alpha", "other::gamma"}},
      {{"nothing-matches"}, {}},
      {{"--exact", "group::alpha"}, {"group::alpha"}},
      {{"--exact", "alpha"}, {}},
      {{"--skip", "beta"}, {"group::alpha", "other::gamma"}},
      {{"--skip", "alpha", "--skip=gamma"}, {"group::beta"}},
      {{"group::", "--skip", "beta"}, {"group::alpha"}},
      {{"--exact", "--skip", "beta"}, {"group::alpha", "group::beta", "other::gamma"}},
      {{"--exact", "--skip", "group::beta"}, {"group::alpha", "other::gamma"}},
      {{"--", "--exact"}, {}},  // after "--" everything is a filter
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> arguments = c.arguments;
    // These go in front because of the last case: placed after its "--", they would be read as
    // filters.
    arguments.insert(arguments.begin(), {"--test-threads", "1"});
    const RunResult result = run_harness(PASSING, arguments);
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(names_with(result.out, "ok"), c.run);
    const std::size_t count = c.run.size();
    // The singular is used for exactly one check; zero takes the plural.
    EXPECT_TRUE(result.out.starts_with("\nrunning " + std::to_string(count) +
                                       (count == 1 ? " test\n" : " tests\n")));
    // Whatever was not selected counts as filtered out: with "group::" two of three checks run and
    // 3 - 2 = 1 is filtered out.
    EXPECT_EQ(summary_line(result.out),
              summary("ok", static_cast<int>(count), 0, 0, 0, PASSING.size() - count));
  }
}

TEST(HarnessSelection, IgnoredChecksRunOnlyWhenAskedFor) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::vector<std::string> run;
    int ignored;
    std::size_t filtered_out;
  };
  // By default the ignored check is reported but not run. With --ignored the ordinary one counts
  // as filtered out instead. In the last case one check falls out for not being ignored and the
  // other for its name, which makes two.
  const std::vector<Case> cases = {
      {{}, {"plain::runs"}, 1, 0},
      {{"--ignored"}, {"quiet::ignored"}, 0, 1},
      {{"--include-ignored"}, {"plain::runs", "quiet::ignored"}, 0, 0},
      {{"--ignored", "plain"}, {}, 0, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> arguments = c.arguments;
    // Shows the output of passing checks, without which the text of the ignored body could not be
    // found below.
    arguments.insert(arguments.end(), {"--show-output", "--test-threads", "1"});
    const RunResult result = run_harness(IGNORABLE, arguments);
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(names_with(result.out, "ok"), c.run);
    EXPECT_EQ(names_with(result.out, "ignored").size(), static_cast<std::size_t>(c.ignored));
    // The name list alone would not prove that the body was executed, so its printed text is
    // checked against the same expectation.
    const bool ignored_body_ran = std::ranges::count(c.run, "quiet::ignored") == 1;
    EXPECT_EQ(result.out.find("ignored body ran") != std::string::npos, ignored_body_ran);
    EXPECT_EQ(summary_line(result.out),
              summary("ok", static_cast<int>(c.run.size()), 0, c.ignored, 0, c.filtered_out));
  }
  // Where no check is ignored, --ignored selects nothing and passes.
  const RunResult none = run_harness(PASSING, {"--ignored"});
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.out.starts_with("\nrunning 0 tests\n\ntest result: ok. 0 passed;"));
  EXPECT_EQ(summary_line(none.out), summary("ok", 0, 0, 0, 0, 3));
}

TEST(HarnessSelection, BenchRunsNoTestAndMeasuresBenchmarks) {
  // The counter carries over from earlier tests in the same process, so it must be cleared before
  // a run whose count matters.
  bodies_run = 0;
  const RunResult only_tests = run_harness(PASSING, {"--bench", "--test-threads", "1"});
  EXPECT_EQ(only_tests.status, 0);
  EXPECT_EQ(bodies_run, 0);
  // With --bench, ordinary tests are still selected: they are reported as ignored and counted
  // there, not as filtered out.
  EXPECT_EQ(names_with(only_tests.out, "ignored"),
            (std::vector<std::string>{"group::alpha", "group::beta", "other::gamma"}));
  EXPECT_EQ(summary_line(only_tests.out), summary("ok", 0, 0, 3, 0, 0));

  // The timings differ from run to run, so the pattern fixes just the form of the line: digits
  // with optional thousands separators.
  const std::regex measured(
      R"(\ntest bench::tiny \.\.\. bench: [0-9,]+ ns/iter \(\+/- [0-9,]+\)\n)");
  const RunResult benched = run_harness(BENCHMARKS, {"--bench"});
  EXPECT_TRUE(std::regex_search(benched.out, measured)) << benched.out;
  EXPECT_EQ(names_with(benched.out, "ignored"), std::vector<std::string>{"test::plain"});
  // A measured benchmark has a count of its own and is not added to the passed checks.
  EXPECT_EQ(summary_line(benched.out), summary("ok", 0, 0, 1, 1, 0));

  // With both options neither kind is left out: the test runs and passes while the benchmark is
  // still measured.
  const RunResult both = run_harness(BENCHMARKS, {"--bench", "--test"});
  EXPECT_TRUE(std::regex_search(both.out, measured)) << both.out;
  EXPECT_EQ(summary_line(both.out), summary("ok", 1, 0, 0, 1, 0));

  // Without --bench a benchmark runs once as a check.
  const RunResult tested = run_harness(BENCHMARKS, {"--test-threads", "1"});
  EXPECT_EQ(names_with(tested.out, "ok"), (std::vector<std::string>{"bench::tiny", "test::plain"}));
}

TEST(HarnessSelection, ListNamesTheSelectedChecksWithoutRunningThem) {
  struct Case {
    // The registries listed below are constants at namespace scope, so these views stay valid for
    // the whole test.
    std::span<const CheckEntry> registry;
    std::vector<std::string_view> arguments;
    std::string listing;
  };
  // A listing keeps registry order, as the MIXED case shows with m before b. The closing line
  // counts tests and benchmarks separately, each with its own singular, and an empty selection
  // still prints that line after a blank one.
  const std::vector<Case> cases = {
      {PASSING,
       {},
       "group::alpha: test\ngroup::beta: test\nother::gamma: test\n\n3 tests, 0 benchmarks\n"},
      {PASSING, {"gamma"}, "other::gamma: test\n\n1 test, 0 benchmarks\n"},
      {PASSING, {"--skip", "group"}, "other::gamma: test\n\n1 test, 0 benchmarks\n"},
      {PASSING, {"--ignored"}, "\n0 tests, 0 benchmarks\n"},
      {BENCHMARKS, {}, "bench::tiny: bench\ntest::plain: test\n\n1 test, 1 benchmark\n"},
      {MIXED,
       {"fails"},
       "m::fails_condition: test\nb::fails_equality: test\n\n2 tests, 0 benchmarks\n"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that a count left by another run cannot be mistaken for a body
    // started by this listing.
    bodies_run = 0;
    std::vector<std::string_view> arguments = c.arguments;
    arguments.push_back("--list");
    const RunResult result = run_harness(c.registry, arguments);
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(result.status, 0);  // even for failing checks: none runs
    EXPECT_EQ(result.out, c.listing);
    EXPECT_EQ(bodies_run, 0);
  }
}

// ---- The command line ----

TEST(HarnessCommandLine, RefusedCommandLinesRunNothing) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::string_view reason;  // part of the message after "error: "
  };
  // Some refusals are easy to lose in a parser change. "-qh" is refused although -q and -h exist,
  // because short options cannot be joined. "4x" is refused although it starts with a number.
  // "--help --bogus" is an error and prints no help, so the whole line is checked before any
  // option takes effect.
  const std::vector<Case> cases = {
      {{"--test-threads", "0"}, "--test-threads must be a number greater than 0 (was `0`)"},
      {{"--test-threads", "two"}, "(was `two`)"},
      {{"--test-threads=-1"}, "(was `-1`)"},
      {{"--test-threads", "4x"}, "(was `4x`)"},
      {{"--test-threads"}, "option `--test-threads` requires an argument"},
      {{"--frobnicate"}, "unrecognized option `--frobnicate`"},
      {{"-x"}, "unrecognized option `-x`"},
      {{"-qh"}, "unrecognized option `-qh`"},
      {{"--exact=yes"}, "option `--exact` does not take a value"},
      {{"--format", "json"}, "`json` format is experimental"},
      {{"--format=junit"}, "`junit` format is experimental"},
      {{"--format", "xml"}, "(was `xml`)"},
      {{"--format", "terse", "--format", "pretty"}, "option `--format` given more than once"},
      {{"--color", "sometimes"}, "(was `sometimes`)"},
      {{"-Z", "unstable-options"}, "`-Z unstable-options` is refused"},
      {{"-Zunstable-options"}, "`-Z unstable-options` is refused"},
      {{"-Z", "other"}, "unknown `-Z` flag `other`"},
      {{"--report-time"}, "`--report-time` is an experimental option"},
      {{"--ensure-time"}, "`--ensure-time` is an experimental option"},
      {{"--shuffle"}, "`--shuffle` is an experimental option"},
      {{"--shuffle-seed", "7"}, "`--shuffle-seed` is an experimental option"},
      {{"--fail-fast"}, "`--fail-fast` is an experimental option"},
      {{"--force-run-in-process"}, "`--force-run-in-process` is an experimental option"},
      {{"--exclude-should-panic"}, "`--exclude-should-panic` is an experimental option"},
      {{"--ignored", "--include-ignored"}, "cannot be used together"},
      {{"--help", "--bogus"}, "unrecognized option `--bogus`"},
  };
  for (const Case& c : cases) {
    bodies_run = 0;
    const RunResult result = run_harness(PASSING, c.arguments);
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(result.status, check_harness::FAILURE_STATUS);
    // A refused run leaves standard output empty, without even the "running" line; the message
    // goes to the error stream alone.
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    EXPECT_EQ(bodies_run, 0);
  }
}

TEST(HarnessCommandLine, ThreadCountVariableGivesTheDefault) {
  RunSettings settings;
  // A value the harness must refuse. It stays in the settings for the next run too, where
  // --test-threads has to override it.
  settings.environment.test_threads = "0";
  const RunResult refused = run_harness(PASSING, {}, settings);
  EXPECT_EQ(refused.status, check_harness::FAILURE_STATUS);
  EXPECT_EQ(refused.out, "");
  // The message names the variable and not the option, so a user can see where the bad value came
  // from.
  EXPECT_EQ(refused.err,
            "error: environment variable ONDRIX_TEST_THREADS must be a number greater than 0 "
            "(was `0`)\n");

  // The option wins over the variable.
  EXPECT_EQ(run_harness(PASSING, {"--test-threads", "2"}, settings).status, 0);

  // One thread from the variable: auto colour turns on for a terminal.
  settings.environment.test_threads = "1";
  // Colour serves as the probe here: on a terminal it is on by default just for a single thread,
  // so an escape character in the report shows that the variable's 1 was used.
  settings.output_is_terminal = true;
  const RunResult serial = run_harness(PASSING, {}, settings);
  EXPECT_EQ(serial.status, 0);
  EXPECT_NE(serial.out.find('\x1b'), std::string::npos);
}

TEST(HarnessCommandLine, HelpPrintsUsageAndEveryOption) {
  // Each option as listed: its spellings, then its description on the next line.
  const std::vector<std::pair<std::string_view, std::string_view>> options = {
      {"--include-ignored", "Run ignored and not ignored tests"},
      {"--ignored", "Run only ignored tests"},
      {"--test", "Run tests and not benchmarks"},
      {"--bench", "Run benchmarks instead of tests"},
      {"--list", "List all tests and benchmarks"},
      {"-h, --help", "Display this message"},
      {"--logfile PATH", "Write logs to the specified file (deprecated)"},
      {"--no-capture", "don't capture stdout/stderr of each task, allow printing directly"},
      {"--nocapture", "Deprecated alias of --no-capture"},
      {"--test-threads n_threads", "Number of threads used for running tests in parallel"},
      {"--skip FILTER",
       "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
      {"-q, --quiet",
       "Display one character per test instead of one line. Alias to --format=terse"},
      {"--exact", "Exactly match filters rather than by substring"},
      {"--color auto|always|never", "Colour the output"},
      {"--format pretty|terse|json|junit", "Output format"},
      {"--show-output", "Show captured stdout of successful tests"},
      {"-Z unstable-options", "Enable experimental options"},
  };
  // One reset covers both spellings; the counter is read after the loop and must still be zero.
  bodies_run = 0;
  for (std::string_view spelling : {"-h", "--help"}) {
    const RunResult result = run_harness(PASSING, {spelling});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with("Usage: harness-under-test [OPTIONS] [FILTERS...]\n"))
        << result.out;
    for (const auto& [names, description] : options) {
      // The line breaks and indentation tie the match to a whole entry. Searching for "--test"
      // alone would also be satisfied by "--test-threads".
      const std::string entry =
          "\n    " + std::string(names) + "\n        " + std::string(description);
      EXPECT_NE(result.out.find(entry), std::string::npos) << entry;
    }
    for (std::string_view variable : {"ONDRIX_TEST_THREADS", "ONDRIX_NOCAPTURE"}) {
      EXPECT_NE(result.out.find(variable), std::string::npos) << variable;
    }
  }
  EXPECT_EQ(bodies_run, 0);
}

TEST(HarnessCommandLine, LogfileWarnsAndRecordsEveryResult) {
  // The process id keeps test processes that run at the same time from writing to one another's
  // log.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("harness_test_" + std::to_string(::getpid()) + ".log");
  // Kept in a variable because the arguments are views: the text has to outlive the call.
  const std::string path_text = path.string();
  const RunResult result = run_harness(MIXED, {"--logfile", path_text, "--test-threads", "1"});
  EXPECT_EQ(result.status, check_harness::FAILURE_STATUS);
  EXPECT_EQ(result.err, "warning: `--logfile` is deprecated\n");
  std::ifstream log(path);
  std::stringstream contents;
  contents << log.rdbuf();
  // The log has one line per check, with the outcome first, and ignored checks are included. One
  // thread makes the order that of the registry.
  EXPECT_EQ(contents.str(),
            "ok a::passes\nfailed m::fails_condition\nfailed b::fails_equality\n"
            "failed k::requires_value\nfailed d::throws\nignored e::ignored\n");
  std::filesystem::remove(path);

  bodies_run = 0;
  // The directory is expected not to exist, so opening the log fails. That must end the run before
  // any check starts and before anything is written to the report.
  const RunResult unopenable =
      run_harness(PASSING, {"--logfile", "/nonexistent-directory/harness.log"});
  EXPECT_EQ(unopenable.status, check_harness::FAILURE_STATUS);
  EXPECT_EQ(unopenable.out, "");
  EXPECT_NE(unopenable.err.find("error: cannot open the log file"), std::string::npos);
  EXPECT_EQ(bodies_run, 0);
}

TEST(HarnessCommandLine, ParsedOptionsPrintReadably) {
  // As in argv, the first element is the program name and not a filter. "x" belongs to --skip,
  // which leaves "flt" as the one filter.
  const std::array<std::string_view, 4> arguments = {"prog", "--skip", "x", "flt"};
  const auto options = check_harness::parse_options(arguments, {});
  ASSERT_TRUE(options.has_value());
  std::ostringstream printed;
  printed << *options;
  EXPECT_NE(printed.str().find("filters: [\"flt\"], skip: [\"x\"]"), std::string::npos)
      << printed.str();
}

// ---- The self-check executable as a subprocess ----

struct ProcessResult {
  // Stays at -1 if the child could not be started or was ended by a signal. An exit status lies
  // between 0 and 255, so -1 cannot be confused with one.
  int status = -1;
  std::string out;
  std::string err;
};

// `DeviceFull` connects the child's standard output to /dev/full, where Linux fails each write as
// if the disk were full.
enum class Stdout : std::uint8_t { Captured, DeviceFull };

// Runs the self-check executable with `arguments`, its environment stripped of the harness's
// variables and given `variables` ("NAME=value") instead.
ProcessResult run_executable(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& variables = {},
                             Stdout stdout_target = Stdout::Captured) {
  const std::string program = ONDRIX_EXCHANGE_EXECUTABLE;
  std::vector<std::string> argument_texts = {program};
  argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
  // The pointers refer into `argument_texts`, so that vector must be complete before they are
  // taken: adding a string later could move the others. posix_spawn finds the end of the list by
  // its null pointer.
  std::vector<char*> argv;
  for (std::string& text : argument_texts)
    argv.push_back(text.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment_texts;
  // Copies the current environment without the harness's own variables, so a thread count set in
  // the developer's shell cannot change the results.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("ONDRIX_"))
      environment_texts.emplace_back(*entry);
  }
  environment_texts.insert(environment_texts.end(), variables.begin(), variables.end());
  // The same rule as for the arguments: take the pointers after the last string has been added,
  // and end with a null pointer.
  std::vector<char*> envp;
  for (std::string& text : environment_texts)
    envp.push_back(text.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // The close-on-exec flag keeps the pipe's original descriptors out of the new program. The
  // copies that dup2 makes do not have the flag, so the child is left with its standard output and
  // standard error.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_target == Stdout::DeviceFull) {
    // The output pipe is not connected in this case, so `out` stays empty and its reading end
    // reports the end of data as soon as the parent closes the writing end.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t child = 0;
  // The path is used as given, without a search through PATH. Failure is reported by a nonzero
  // return value, which the code below tests before it reads or waits.
  const int spawned =
      posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's writing ends are closed straight afterwards. As long as it held them open, the
  // reads below would not see the end of the data, and the loop would wait for ever.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ProcessResult result;
  // Both pipes are watched together. Reading one to its end first could hang: the child would
  // block on the other once that was full, and so would not close the first.
  std::array<pollfd, 2> pipes = {pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&result.out, &result.err};
  // Counts the pipes that have not reached their end. It starts at 0 after a failed start, which
  // skips the loop.
  std::size_t open_pipes = spawned == 0 ? 2 : 0;
  while (open_pipes > 0 && ::poll(pipes.data(), pipes.size(), -1) > 0) {
    for (std::size_t i = 0; i < pipes.size(); ++i) {
      // Any event leads to a read, not just POLLIN: when the child closes its end, poll may report
      // a hang-up alone, and the read then returns 0.
      if (pipes[i].fd < 0 || pipes[i].revents == 0)
        continue;
      char buffer[4096];
      const ssize_t got = ::read(pipes[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        // poll skips negative descriptors, so this entry takes no further part. The real
        // descriptor is still in `out_pipe` or `err_pipe`, from where it is closed after the loop.
        pipes[i].fd = -1;
        --open_pipes;
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  // Waiting comes after both pipes have been drained; a child still blocked on a full pipe would
  // not exit. The status is taken over just for a normal exit.
  if (spawned == 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

// Reads the names from the registry linked into this test program, so the expectations follow when
// checks are added or renamed. Registry order is kept, and one test depends on it.
std::vector<std::string> registered_names() {
  std::vector<std::string> names;
  for (const CheckEntry& entry : ondrix_exchange::tests::registry())
    names.emplace_back(entry.name);
  return names;
}

// Computes the expected selection independently of the harness, by the substring rule that applies
// without --exact. No match gives an empty list.
std::vector<std::string> names_containing(std::string_view filter) {
  std::vector<std::string> names;
  for (const std::string& name : registered_names()) {
    if (name.find(filter) != std::string::npos)
      names.push_back(name);
  }
  return names;
}

// The start of a report in the long format, with the singular for exactly one check: 0 gives
// "running 0 tests".
std::string running_line(std::size_t count) {
  return "\nrunning " + std::to_string(count) + (count == 1 ? " test\n" : " tests\n");
}

// Works on its own copy, so callers can pass a list and still use its original order. Needed where
// the child chooses its thread count and finishes checks in no fixed order.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::ranges::sort(names);
  return names;
}

TEST(HarnessExecutable, RunWithoutArgumentsPassesEveryRegisteredCheck) {
  const std::vector<std::string> names = registered_names();
  // With an empty registry the comparisons below would hold without a single check having run.
  ASSERT_FALSE(names.empty());
  const ProcessResult result = run_executable({});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.starts_with(running_line(names.size()))) << result.out;
  EXPECT_EQ(sorted(names_with(result.out, "ok")), sorted(names));
  // The summary is matched in full, including the zero counts, so a registered check that is
  // ignored or is a benchmark would make this test fail.
  EXPECT_TRUE(std::regex_search(
      result.out, std::regex("\ntest result: ok\\. " + std::to_string(names.size()) +
                             R"( passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; )"
                             R"(finished in \d+\.\d{2}s\n\n$)")))
      << result.out;
}

TEST(HarnessExecutable, OneThreadFromTheEnvironmentRunsChecksInRegistryOrder) {
  const ProcessResult result = run_executable({}, {"ONDRIX_TEST_THREADS=1"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // Deliberately not sorted, since the order itself is what is tested.
  EXPECT_EQ(names_with(result.out, "ok"), registered_names());
}

TEST(HarnessExecutable, FiltersSelectChecksAndCountTheRest) {
  const std::vector<std::string> names = registered_names();
  ASSERT_FALSE(names.empty());
  // Valid because the list has just been shown not to be empty; the iterator arithmetic below
  // relies on that as well.
  const std::string first = names.front();
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> run;
  };
  std::vector<std::string> all_but_first(names.begin() + 1, names.end());
  // Dropping the last character of the name gives a text that a substring filter would find but
  // --exact must not. The --skip case holds as long as no other registered name contains the first
  // one, and the last case as long as no registered check is ignored.
  const std::vector<Case> cases = {
      {{"diagnostic::"}, names_containing("diagnostic::")},
      {{"tests::"}, names_containing("tests::")},
      {{"--exact", first}, {first}},
      {{"--exact", first.substr(0, first.size() - 1)}, {}},
      {{"--skip", first}, all_but_first},
      {{"--ignored"}, {}},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run_executable(c.arguments);
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(running_line(c.run.size()))) << result.out;
    EXPECT_EQ(sorted(names_with(result.out, "ok")), sorted(c.run));
    EXPECT_EQ(summary_line(result.out),
              summary("ok", static_cast<int>(c.run.size()), 0, 0, 0, names.size() - c.run.size()));
  }
}

TEST(HarnessExecutable, ListPrintsEveryRegisteredName) {
  const std::vector<std::string> names = registered_names();
  std::string expected;
  for (const std::string& name : names)
    expected += name + ": test\n";
  // Expects tests alone: a benchmark added to the registry would change both its own line and
  // these totals.
  expected += "\n" + std::to_string(names.size()) + (names.size() == 1 ? " test" : " tests") +
              ", 0 benchmarks\n";
  const ProcessResult result = run_executable({"--list"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
}

TEST(HarnessExecutable, InvalidCommandLinesEndWithStatus101BeforeAnyCheck) {
  // Each case pairs arguments with extra environment variables. The last one has no arguments, so
  // its refusal comes from the variable alone.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"--test-threads", "0"}, {}}, {{"--no-such-option"}, {}},
      {{"--format", "json"}, {}},    {{"-Z", "unstable-options"}, {}},
      {{"--shuffle"}, {}},           {{}, {"ONDRIX_TEST_THREADS=zero"}},
  };
  for (const auto& [arguments, variables] : cases) {
    const ProcessResult result = run_executable(arguments, variables);
    SCOPED_TRACE(testing::PrintToString(arguments) + testing::PrintToString(variables));
    // Written as a number, unlike in the in-process tests, to pin down the status that a calling
    // shell or build script sees.
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
  }
}

TEST(HarnessExecutable, HelpNamesTheProgramPath) {
  const ProcessResult result = run_executable({"--help"});
  EXPECT_EQ(result.status, 0);
  // The usage line repeats the first argument, which `run_executable` sets to the full path of the
  // program.
  EXPECT_TRUE(result.out.starts_with("Usage: " + std::string(ONDRIX_EXCHANGE_EXECUTABLE) +
                                     " [OPTIONS] [FILTERS...]\n"))
      << result.out;
}

TEST(HarnessExecutable, ReportThatCannotBeWrittenEndsWithStatus101) {
  const std::string first = registered_names().front();
  // A single check is enough, as it is the writing that must fail. Its name comes from the front
  // of the registry, which therefore must not be empty.
  const ProcessResult full = run_executable({"--exact", first}, {}, Stdout::DeviceFull);
  EXPECT_EQ(full.status, 101);
  // The error stream still goes through its pipe, so the message arrives although standard output
  // is unusable.
  EXPECT_EQ(full.err, "error: the report could not be written\n");
}

}  // namespace
