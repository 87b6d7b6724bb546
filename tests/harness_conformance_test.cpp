// The check harness and the check registry held against the fixed report format: the built-in
// registry as a golden table, whole reports compared byte for byte, result-line order under one
// and several threads, the process entry's exit status, and unwritable reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check_harness/check.hpp"
#include "check_harness/runner.hpp"
#include "registry.hpp"

// POSIX leaves this declaration to the program. It has to stay outside the unnamed namespace,
// where it would name a separate variable with internal linkage instead of the C library's.
extern char** environ;

namespace {

using check_harness::CheckEntry;
using check_harness::CheckKind;
using check_harness::RunSettings;
using namespace std::chrono_literals;

// Every built-in check, in the order the registry must hold and start them.
constexpr std::array<std::string_view, 35> REGISTERED_NAMES = {
    "diagnostic::tests::paired_control_decoder_preserves_the_pic_selector",
    "diagnostic::tests::sdk_full_duplex_pair_decodes_absolute_send_restart",
    "diagnostic::tests::sdk_receiver_row_decodes_two_word_controls_as_single_instructions",
    "tests::d440_mapping_is_a_permutation",
    "tests::encoder_places_receive_then_send_on_one_event_timeline",
    "tests::encodes_supervisor_send_fields",
    "tests::event_horizon_tracks_transfer_size_and_route",
    "tests::finalizes_point_receiver_for_direct_execution",
    "tests::groups_multi_packet_host_to_tile_as_one_stream_copy",
    "tests::groups_multi_packet_tile_to_host_payloads",
    "tests::host_command_read_encoder_preserves_recovered_packet_and_addresses",
    "tests::host_mux_uses_the_physical_tile_row_endpoint",
    "tests::host_packets_match_recovered_sdk_vectors",
    "tests::host_packets_validate_both_size_classes",
    "tests::host_to_tile_target_preserves_packet_and_request_addresses",
    "tests::host_transfer_planner_covers_unaligned_and_large_ranges",
    "tests::host_xreq_combines_target_endpoint_bits",
    "tests::multicast_matches_cpp_oracle_vectors",
    "tests::normalizes_all_sender_address_fields",
    "tests::paired_multicast64_matches_near_reverse_and_far_sdk_rows",
    "tests::paired_send_matches_sdk_full_duplex_oracle",
    "tests::plan_offsets_extend_beyond_route_timing_fields",
    "tests::point_to_point_matches_cpp_oracle_vectors",
    "tests::randomized_coincident_paired_controls_are_rejected",
    "tests::randomized_internal_receives_leave_the_neutral_mux_selected",
    "tests::randomized_mixed_role_programs_fuse_receive_controls_into_sends",
    "tests::randomized_paired_multicasts_preserve_route_relative_timing",
    "tests::randomized_receiver_streams_schedule_source_and_pointer_cutovers",
    "tests::randomized_tile_to_host_packets_observe_the_payload_interval",
    "tests::scalar_instruction_encoders_preserve_operands_and_reject_overflow",
    "tests::single_receiver_uses_the_directional_route_for_every_payload_instruction",
    "tests::target_operations_match_sdk_logical_tile_100_oracle",
    "tests::tile_to_host_target_has_no_controller_xreq_or_sync_wrapper",
    "tests::tile_to_host_target_preserves_packet_and_payload_addresses",
    "tests::validates_limits_and_patches_addresses",
};

// Selects three names of the table. The tests use it both to count the decoder checks and to tie
// them to the one source file that defines them.
constexpr std::string_view DIAGNOSTIC_PREFIX = "diagnostic::tests::";

// Matches the filter anywhere in a name, not only at its start: "tests::" would select all 35
// names, since the diagnostic ones contain it too. Table order is kept, so the result is also the
// expected start order of a filtered run on one thread.
std::vector<std::string> names_matching(std::string_view filter) {
  std::vector<std::string> names;
  for (std::string_view name : REGISTERED_NAMES) {
    if (name.find(filter) != std::string_view::npos)
      names.emplace_back(name);
  }
  return names;
}

// Replaces the run time "finished in D.DDs" by "finished in T"; a time in any other form is
// left alone, so that the comparison with the expected report fails.
std::string with_fixed_time(const std::string& report) {
  std::string text = report;
  const std::string marker = "finished in ";
  // The search resumes one character past the last marker, whether or not the time was replaced,
  // so a malformed time cannot make the loop repeat.
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + 1)) {
    const std::size_t digits = at + marker.size();
    std::size_t point = digits;
    while (point < text.size() && text[point] >= '0' && text[point] <= '9')
      ++point;
    // Needs at least one digit before the point, exactly two after it and then an "s". The bound
    // on point + 3 comes before the character tests, so none of them reads past the end. For
    // "0.15s" point is digits + 1, and the replacement covers point + 4 - digits = 5 characters.
    const bool well_formed = point > digits && point + 3 < text.size() && text[point] == '.' &&
                             std::isdigit(text[point + 1]) != 0 &&
                             std::isdigit(text[point + 2]) != 0 && text[point + 3] == 's';
    if (well_formed)
      text.replace(digits, point + 4 - digits, "T");
  }
  return text;
}

// The whole pretty report of a run in which `passed` ran and passed, in this order.
std::string passing_report(const std::vector<std::string>& passed, std::size_t filtered_out) {
  // Only a count of exactly one takes the singular, so a run without checks reads "running 0
  // tests". The time is already written as T, so the actual report has to go through
  // with_fixed_time before the two are compared.
  std::string report =
      "\nrunning " + std::to_string(passed.size()) + (passed.size() == 1 ? " test\n" : " tests\n");
  for (const std::string& name : passed)
    report += "test " + name + " ... ok\n";
  report += "\ntest result: ok. " + std::to_string(passed.size()) +
            " passed; 0 failed; 0 ignored; 0 measured; " + std::to_string(filtered_out) +
            " filtered out; finished in T\n\n";
  return report;
}

// What one in-process run left behind. The two streams are kept apart so that tests can require an
// empty error stream as well as an exact report.
struct RunResult {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs the harness inside this process. The argument list is taken by value because the program
// name has to be put in front, as in a real argv. The views are not copied into strings, so the
// texts behind them must outlive the call.
RunResult run_harness(std::span<const CheckEntry> registry, std::vector<std::string_view> arguments,
                      const RunSettings& settings = {}) {
  arguments.insert(arguments.begin(), "harness-under-test");
  std::ostringstream out;
  std::ostringstream err;
  const int status = check_harness::run(registry, arguments, out, err, settings);
  return {status, out.str(), err.str()};
}

// ---- The built-in registry ----

TEST(HarnessConformanceRegistry, HoldsTheThirtyFiveChecksInAscendingByteOrder) {
  // The golden table itself is strictly ascending when compared byte by byte.
  for (std::size_t i = 1; i < REGISTERED_NAMES.size(); ++i) {
    const std::string_view before = REGISTERED_NAMES[i - 1];
    const std::string_view after = REGISTERED_NAMES[i];
    // Compares as unsigned char because the signedness of char depends on the platform, and bytes
    // above 127 would otherwise sort first on some. The order is strict, so a name listed twice
    // fails as well.
    EXPECT_TRUE(std::ranges::lexicographical_compare(before, after,
                                                     [](char a, char b) {
                                                       return static_cast<unsigned char>(a) <
                                                              static_cast<unsigned char>(b);
                                                     }))
        << before << " / " << after;
  }

  const std::span<const CheckEntry> registry = ondrix_exchange::tests::registry();
  // Must stop the test on a mismatch, since the loop below uses the registry's index to read
  // REGISTERED_NAMES.
  ASSERT_EQ(registry.size(), REGISTERED_NAMES.size());
  std::set<void (*)()> bodies;
  for (std::size_t i = 0; i < registry.size(); ++i) {
    const CheckEntry& entry = registry[i];
    SCOPED_TRACE(REGISTERED_NAMES[i]);
    EXPECT_EQ(entry.name, REGISTERED_NAMES[i]);
    // With no entry marked ignored, a run with --ignored has nothing to execute. The executable
    // test below relies on that when it expects zero checks run and all 35 filtered out.
    EXPECT_FALSE(entry.ignored);
    EXPECT_EQ(entry.kind, CheckKind::Test);
    EXPECT_NE(entry.location, nullptr);
    EXPECT_NE(entry.body, nullptr);
    // Collects the function pointers in a set, so two names registered with the same function
    // leave it smaller than the registry.
    bodies.insert(entry.body);
  }
  // No two names share one body.
  EXPECT_EQ(bodies.size(), registry.size());

  const auto diagnostic = std::ranges::count_if(
      registry, [](const CheckEntry& entry) { return entry.name.starts_with(DIAGNOSTIC_PREFIX); });
  EXPECT_EQ(diagnostic, 3);
}

// Line n of the file is element n - 1. A file that cannot be opened gives an empty list, which the
// caller's upper bound on the line number then reports as a failure.
std::vector<std::string> lines_of_file(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST(HarnessConformanceRegistry, EachEntryRecordsWhereItsCheckIsDefined) {
  // Goes up from the directory of this source file to its parent and down into "checks". The
  // comparison below is between path texts, so this file and the check files must be compiled with
  // the same form of path, both absolute or both relative to the same place.
  const std::filesystem::path checks_directory =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "checks";
  for (const CheckEntry& entry : ondrix_exchange::tests::registry()) {
    SCOPED_TRACE(entry.name);
    ASSERT_NE(entry.location, nullptr);
    const std::filesystem::path file = entry.location->file_name();
    EXPECT_EQ(file.parent_path(), checks_directory);
    EXPECT_EQ(file.extension(), ".cpp");
    // The decoder's checks live beside each other in one file, the others elsewhere.
    EXPECT_EQ(file.filename() == "diagnostic_checks.cpp",
              entry.name.starts_with(DIAGNOSTIC_PREFIX));

    // The recorded line, or the one right below it, opens the definition of the function the
    // name ends with.
    const std::string function(entry.name.substr(entry.name.rfind("::") + 2));
    const std::vector<std::string> lines = lines_of_file(file);
    const std::size_t line = entry.location->line();
    ASSERT_GE(line, 1u);
    ASSERT_LE(line, lines.size());
    const std::string definition = "void " + function + "() {";
    const bool here = lines[line - 1].find(definition) != std::string::npos;
    // Source lines count from 1 and the vector from 0, so lines[line] is the line below the
    // recorded one. On the last line of a file there is none, hence the bound before the access.
    const bool below = line < lines.size() && lines[line].find(definition) != std::string::npos;
    EXPECT_TRUE(here || below) << file << ':' << line << ": " << lines[line - 1];
  }
}

// ---- Result-line order and the long-running notice ----

void finishes_at_once() {}
void finishes_after_150_ms() {
  std::this_thread::sleep_for(150ms);
}
void finishes_after_2150_ms() {
  std::this_thread::sleep_for(2150ms);
}

// The location is null because these entries are made on the spot. The harness has to run and
// report such checks without reading it.
constexpr CheckEntry test_entry(std::string_view name, void (*body)()) {
  return CheckEntry{name, false, CheckKind::Test, nullptr, body};
}

TEST(HarnessConformanceReport, ResultLinesFollowCompletionWithThreadsAndStartWithOne) {
  // The slow check starts first.
  constexpr std::array registry = {test_entry("order::slow", finishes_after_150_ms),
                                   test_entry("order::fast", finishes_at_once)};
  struct Case {
    std::string_view threads;
    std::vector<std::string> lines;
  };
  // On two threads both checks start together and the sleeping one finishes last, so its line
  // comes second. On one thread the second check waits for the first, which keeps registry order.
  // As "order::slow" would sort after "order::fast", the second case also shows that the harness
  // does not sort the entries it is given.
  const std::vector<Case> cases = {
      {"2", {"order::fast", "order::slow"}},
      {"1", {"order::slow", "order::fast"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    const RunResult result = run_harness(registry, {"--test-threads", c.threads});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(with_fixed_time(result.out), passing_report(c.lines, 0));
  }
}

TEST(HarnessConformanceReport, LongRunningNoticeCountsWholeSecondsAlsoOnOneThread) {
  // The run below shortens the delay, so the normal value is pinned here, both as the constant and
  // as the default of the settings.
  EXPECT_EQ(check_harness::LONG_RUNNING_NOTICE_AFTER, 60s);
  EXPECT_EQ(RunSettings{}.long_running_notice_after, 60s);

  // "60 seconds" comes from the same plural form as "2 seconds".
  constexpr std::array registry = {test_entry("slow::sleeps", finishes_after_2150_ms)};
  RunSettings settings;
  // The check sleeps 2.15 seconds, 150 ms past this limit, which is enough for the notice to
  // appear before the result line while the check is still running. Raising the limit means
  // raising the sleep with it.
  settings.long_running_notice_after = 2s;
  const RunResult result = run_harness(registry, {"--test-threads", "1"}, settings);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(with_fixed_time(result.out),
            "\nrunning 1 test\n"
            "test slow::sleeps has been running for over 2 seconds\n"
            "test slow::sleeps ... ok\n"
            "\n"
            "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
            "finished in T\n\n");
}

TEST(HarnessConformanceReport, EveryKindOfOutputFailsWhenTheReportCannotBeWritten) {
  constexpr std::array registry = {test_entry("only::check", finishes_at_once)};
  // Covers output that involves no passing check, such as a listing, the help text and an empty
  // run. Each must notice the failed stream, not just the path that prints result lines.
  const std::vector<std::vector<std::string_view>> cases = {
      {"--list"}, {"--help"}, {"--ignored"}, {"--list", "--ignored"}, {"--bench"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    std::vector<std::string_view> full = arguments;
    full.insert(full.begin(), "harness-under-test");
    std::ostream broken(nullptr);  // every write fails
    std::ostringstream err;
    EXPECT_EQ(check_harness::run(registry, full, broken, err), check_harness::FAILURE_STATUS);
    // The reason goes to the error stream, which still works when the report stream does not.
    EXPECT_EQ(err.str(), "error: the report could not be written\n");
  }
}

// ---- The process entry ----

void fails_an_assertion() {
  // Always false, so the entry that uses this body gives the process entry a failing run.
  CHECK(1 + 1 == 3);
}

// Calls `run_main` with `arguments` and ends with status 42 if it returns.
[[noreturn]] void run_main_then_exit_42(std::span<const CheckEntry> registry,
                                        std::vector<std::string> arguments) {
  // The program name goes in before any pointer is taken, because inserting can move the strings
  // and leave earlier pointers dangling. The vector is a by-value parameter, so the texts stay
  // alive and writable for as long as argv is in use.
  arguments.insert(arguments.begin(), "harness-under-test");
  std::vector<char*> argv;
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The count leaves out the terminating null pointer, as argc does in main.
  check_harness::run_main(registry, static_cast<int>(arguments.size()), argv.data());
  // Reached only if run_main returned. Status 42 tells that apart from an exit inside run_main,
  // even one with status 0, and _Exit ends the process without running exit handlers or static
  // destructors.
  std::_Exit(42);
}

TEST(HarnessConformanceEntry, RunMainReturnsOnSuccessAndExitsWith101Otherwise) {
  // The harness may start threads. In this style each death test runs the test program anew
  // instead of continuing in a forked copy of the current process, where only the forking thread
  // would exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::array passing = {test_entry("entry::passes", finishes_at_once)};
  constexpr std::array failing = {test_entry("entry::passes", finishes_at_once),
                                  test_entry("entry::fails", fails_an_assertion)};
  EXPECT_EXIT(run_main_then_exit_42(passing, {"--test-threads", "1"}), testing::ExitedWithCode(42),
              "");
  EXPECT_EXIT(run_main_then_exit_42(passing, {"--ignored"}), testing::ExitedWithCode(42), "");
  EXPECT_EXIT(run_main_then_exit_42(failing, {"--test-threads", "1"}), testing::ExitedWithCode(101),
              "");
  EXPECT_EXIT(run_main_then_exit_42(passing, {"--test-threads", "0"}), testing::ExitedWithCode(101),
              "error: argument for --test-threads");
  // Filtering the failing check away leaves a passing run.
  EXPECT_EXIT(run_main_then_exit_42(failing, {"--skip", "fails"}), testing::ExitedWithCode(42), "");
}

// ---- The self-check executable ----

enum class Stdout : std::uint8_t { Captured, ClosedPipe };

// The defaults also describe a child that could not be started: exited stays false and status
// stays -1, which matches neither 0 nor 101.
struct ProcessResult {
  bool exited = false;  // false when a signal ended it
  int status = -1;
  std::string out;
  std::string err;
};

// Reads in binary mode so that the comparison sees the exact bytes. A file that does not exist
// yields an empty string, which happens for standard output when the child wrote to a pipe
// instead.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Runs the self-check executable with `arguments` and an environment without the harness's
// variables; the child starts with the default action for SIGPIPE whatever this process uses.
ProcessResult run_executable(const std::vector<std::string>& arguments,
                             Stdout stdout_target = Stdout::Captured) {
  // The process id separates test processes that run at the same time, and the counter separates
  // the calls within one process, so no two runs share a capture file.
  static int runs = 0;
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() /
      ("harness_conformance_" + std::to_string(::getpid()) + "_" + std::to_string(++runs));
  const std::string out_path = base.string() + ".out";
  const std::string err_path = base.string() + ".err";

  std::string program = ONDRIX_EXCHANGE_EXECUTABLE;
  std::vector<std::string> argument_texts = {program};
  argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
  // The pointers are taken only once argument_texts is complete, since growing the vector could
  // move its strings. The same order is kept for the environment below.
  std::vector<char*> argv;
  for (std::string& text : argument_texts)
    argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment_texts;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // A variable with this prefix in the caller's environment could change how the harness behaves
    // and make the expected report depend on who runs the test. The rest is passed on unchanged.
    if (!std::string_view(*entry).starts_with("ONDRIX_"))
      environment_texts.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& text : environment_texts)
    envp.push_back(text.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_ends[2] = {-1, -1};
  if (stdout_target == Stdout::ClosedPipe) {
    // Close-on-exec keeps the original pipe ends out of the child. The duplicate placed on
    // standard output below does not inherit that flag, so it is the only end the child holds.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
      return {};
    ::close(pipe_ends[0]);  // nobody will ever read what the child writes
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  } else {
    // Output goes to a file, not to a pipe read by this process, so the child cannot block on a
    // full pipe while the parent waits for it to end.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec. Were SIGPIPE ignored in this process, the child
  // would inherit that, and the closed-pipe test could pass without the executable dealing with
  // the signal itself.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without this flag the signal set stored in the attributes has no effect.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (pipe_ends[1] >= 0)
    ::close(pipe_ends[1]);

  ProcessResult result;
  int status = 0;
  // posix_spawn returns an error number, so only 0 means there is a child to wait for. WEXITSTATUS
  // has a meaning only after a normal exit, which is why WIFEXITED is tested first.
  if (spawned == 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    result.exited = true;
    result.status = WEXITSTATUS(status);
  }
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  // Removing a file that does not exist is not an error, so this also holds for the closed-pipe
  // runs, which create no output file.
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}

TEST(HarnessConformanceExecutable, PrintsWholeReportsByteForByte) {
  const std::vector<std::string> all(REGISTERED_NAMES.begin(), REGISTERED_NAMES.end());
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> passed;  // in start order
  };
  // One thread makes the order of the result lines predictable. The --ignored case needs no thread
  // count because it runs nothing.
  const std::vector<Case> cases = {
      {{"--test-threads", "1"}, all},
      {{"--test-threads", "1", "diagnostic::"}, names_matching("diagnostic::")},
      {{"--test-threads", "1", "--exact", "tests::d440_mapping_is_a_permutation"},
       {"tests::d440_mapping_is_a_permutation"}},
      {{"--ignored"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const ProcessResult result = run_executable(c.arguments);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // Whatever did not run must be counted as filtered out: 0, 32, 34 and 35 for the four cases.
    EXPECT_EQ(with_fixed_time(result.out),
              passing_report(c.passed, REGISTERED_NAMES.size() - c.passed.size()));
  }
  // The filter of the three decoder checks leaves 32 out.
  EXPECT_EQ(names_matching("diagnostic::").size(), 3u);
}

TEST(HarnessConformanceExecutable, ListPrintsTheRegistryAndItsCount) {
  std::string every;
  for (std::string_view name : REGISTERED_NAMES)
    every += std::string(name) + ": test\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string listing;
  };
  // A listing runs no checks, so it has neither a time to replace nor an order that depends on
  // threads, and the output is compared as it is. The second case also covers the singular "1
  // test" beside the plural "0 benchmarks".
  const std::vector<Case> cases = {
      {{"--list"}, every + "\n35 tests, 0 benchmarks\n"},
      {{"--list", "--exact", "tests::d440_mapping_is_a_permutation"},
       "tests::d440_mapping_is_a_permutation: test\n\n1 test, 0 benchmarks\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const ProcessResult result = run_executable(c.arguments);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.listing);
  }
}

TEST(HarnessConformanceExecutable, ClosedStandardOutputEndsWithStatus101) {
  // The empty argument list is a full run, where writing fails while checks are being reported;
  // the other three print without running any check.
  const std::vector<std::vector<std::string>> cases = {{}, {"--list"}, {"--help"}, {"--ignored"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const ProcessResult result = run_executable(arguments, Stdout::ClosedPipe);
    // A child killed by SIGPIPE would leave exited false, so this separates an orderly exit with
    // the failure status from death on the first write.
    EXPECT_TRUE(result.exited) << "ended by a signal";
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err, "error: the report could not be written\n");
  }
}

}  // namespace
