// The check harness's command line: the options it accepts, their defaults and the help text.
//
// `parse_options` reads the whole argument list (program path first) and either returns the
// settings of one run or the reason the command line is refused; it never prints. Defaults of
// the thread count and of output capture come from the environment the caller passes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace check_harness {

// Environment variable giving the default of `--test-threads`.
inline constexpr std::string_view TEST_THREADS_VARIABLE = "ONDRIX_TEST_THREADS";
// Environment variable that, set to anything but "" or "0", makes `--no-capture` the default.
inline constexpr std::string_view NO_CAPTURE_VARIABLE = "ONDRIX_NOCAPTURE";

// The environment settings the harness reads; a missing variable is `std::nullopt`.
struct Environment {
  std::optional<std::string> test_threads;
  std::optional<std::string> no_capture;

  // Reads both variables from the process environment.
  [[nodiscard]] static Environment from_process();

  friend bool operator==(const Environment&, const Environment&) = default;
};

enum class OutputFormat : std::uint8_t { Pretty, Terse };
enum class ColorChoice : std::uint8_t { Auto, Always, Never };

// Which checks the ignored flag lets through.
enum class IgnoredSelection : std::uint8_t {
  NotIgnored,   // the default: ignored checks are reported as ignored without running
  OnlyIgnored,  // `--ignored`
  Both,         // `--include-ignored`
};

enum class Capture : std::uint8_t { Captured, Direct };

struct Options {
  std::string program;               // the program path, for the usage line
  std::vector<std::string> filters;  // positional arguments
  std::vector<std::string> skip;     // `--skip`, in the order given
  bool exact = false;
  IgnoredSelection ignored = IgnoredSelection::NotIgnored;
  bool run_tests = true;        // false with `--bench` alone
  bool run_benchmarks = false;  // `--bench`
  bool list = false;
  bool help = false;
  std::optional<std::string> logfile;
  std::optional<std::size_t> test_threads;  // option or environment; unset: hardware threads
  Capture capture = Capture::Captured;
  OutputFormat format = OutputFormat::Pretty;
  ColorChoice color = ColorChoice::Auto;
  bool show_output = false;
  std::vector<std::string> warnings;  // printed as "warning: ..." before the run

  friend bool operator==(const Options&, const Options&) = default;
};

std::ostream& operator<<(std::ostream& out, const Options& options);

// Parses `arguments` (program path first). The error is the reason without the "error: "
// prefix, e.g. "unrecognized option `--frobnicate`".
[[nodiscard]] std::expected<Options, std::string> parse_options(
    std::span<const std::string_view> arguments, const Environment& environment);

// The text `--help` prints: the usage line, every option and how filters, threads, ordering
// and output capture work.
[[nodiscard]] std::string help_text(std::string_view program);

}  // namespace check_harness
