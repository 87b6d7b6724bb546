// The console report of a run: result lines in the pretty or terse format, the notices, the
// captured-output sections and the summary line, written through one shared console sink.
//
// The runner calls `run_started` once, then `check_finished` per check in completion order
// (and `check_running_long` at most once per check), then `run_finished`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "check_harness/options.hpp"

namespace check_harness::detail {

// The standard output shared by the reporter and by checks that write to it directly.
// Every write is whole and serialised.
class ConsoleSink {
 public:
  explicit ConsoleSink(std::ostream& out) : out_(out) {}
  void write(std::string_view text);
  // Flushes and tells whether every write so far reached the stream.
  [[nodiscard]] bool flush_and_check();

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

enum class Outcome : std::uint8_t { Passed, Failed, Ignored, Measured };

struct CheckResult {
  std::string_view name;
  Outcome outcome = Outcome::Passed;
  std::string output;       // captured output; empty when the check wrote directly
  std::string measurement;  // for Measured: "1,234 ns/iter (+/- 56)"
};

struct ReportStyle {
  OutputFormat format = OutputFormat::Pretty;
  bool colour = false;
  bool show_output = false;  // adds the "successes:" section with passing checks' output
};

class Reporter {
 public:
  // `log`, when given, receives one line per result ("ok NAME", "failed NAME", ...).
  Reporter(ConsoleSink& sink, ReportStyle style, std::ostream* log);

  void run_started(std::size_t selected);
  void check_finished(CheckResult result);
  void check_running_long(std::string_view name, std::chrono::milliseconds after);
  void run_finished(std::size_t filtered_out, std::chrono::duration<double> elapsed);

  [[nodiscard]] bool any_failed() const { return failed_ > 0; }

 private:
  void write_result_line(const CheckResult& result);
  void write_terse_mark(const CheckResult& result);
  void write_log_line(const CheckResult& result);
  void write_section(std::string_view title, const std::vector<CheckResult>& results);
  [[nodiscard]] std::string paint(std::string_view text, Outcome outcome) const;

  ConsoleSink& sink_;
  ReportStyle style_;
  std::ostream* log_;
  std::size_t selected_ = 0;
  std::size_t reported_ = 0;
  std::size_t terse_column_ = 0;
  std::size_t passed_ = 0;
  std::size_t failed_ = 0;
  std::size_t ignored_ = 0;
  std::size_t measured_ = 0;
  std::vector<CheckResult> failures_;   // in completion order
  std::vector<CheckResult> successes_;  // kept only with show_output
};

// "60 seconds", "1 second", "250 milliseconds".
[[nodiscard]] std::string describe_duration(std::chrono::milliseconds duration);

}  // namespace check_harness::detail
