// The check runner: selects checks from a registry by the command line, runs them on worker
// threads with captured output, and writes the report and the exit status.
//
// `run` does the whole job on caller-given streams and returns the status, so a test can drive
// it in-process; `run_main` is the program entry that reads argv, the process environment and
// the standard streams, and ends the process with status 101 when the run fails.
//
//   int main(int argc, char** argv) {
//     check_harness::run_main(registry(), argc, argv);  // returns only when the run passed
//   }
#pragma once

#include <chrono>
#include <ostream>
#include <span>
#include <string_view>

#include "check_harness/check.hpp"
#include "check_harness/options.hpp"

namespace check_harness {

// Exit status of a run with a failed check, a refused command line or an unwritable report.
inline constexpr int FAILURE_STATUS = 101;

// How long a check runs before the harness reports it as long-running (it is not stopped).
inline constexpr std::chrono::milliseconds LONG_RUNNING_NOTICE_AFTER = std::chrono::seconds(60);

// What `run` takes from outside the command line.
struct RunSettings {
  Environment environment;          // defaults of the thread count and of output capture
  bool output_is_terminal = false;  // `--color auto` colours only a terminal
  std::chrono::milliseconds long_running_notice_after = LONG_RUNNING_NOTICE_AFTER;
};

// Runs the checks of `entries` that `arguments` (program path first) select, writing the
// report to `out` and warnings and errors to `err`. Returns 0 when every selected check
// passed (or none was selected, or only help or a list was asked for), FAILURE_STATUS
// otherwise. Never throws.
[[nodiscard]] int run(std::span<const CheckEntry> entries,
                      std::span<const std::string_view> arguments, std::ostream& out,
                      std::ostream& err, const RunSettings& settings = {});

// `run` on argv, the process environment and the standard streams; calls
// `std::exit(FAILURE_STATUS)` when the status is not 0, and returns normally otherwise.
// Sets SIGPIPE to be ignored for the process, so that a standard output nobody reads counts
// as a report that cannot be written.
void run_main(std::span<const CheckEntry> entries, int argc, char** argv);

}  // namespace check_harness
