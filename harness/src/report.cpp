/*
 * Formats the results of a run and sends them to one shared stream. ConsoleSink locks around each
 * write, since checks may write to it from their own threads while the report is being produced.
 * Reporter builds each line or section in full before handing it over, so such output can fall
 * between its writes but not inside them. Its counters, terse column and stored results have no
 * lock, so its methods must be called from one thread at a time. run_finished turns what was kept
 * into the closing sections and the summary.
 */
#include "report.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace check_harness::detail {
namespace {

// Terse rows end after this many marks with the progress " {reported}/{selected}".
constexpr std::size_t TERSE_ROW_WIDTH = 88;

std::string_view word_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::Passed:
      return "ok";
    case Outcome::Failed:
      return "FAILED";
    case Outcome::Ignored:
      return "ignored";
    case Outcome::Measured:
      return "bench";
  }
  return "?";
}

std::string_view mark_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::Passed:
      return ".";
    case Outcome::Failed:
      return "F";
    case Outcome::Ignored:
      return "i";
    case Outcome::Measured:
      return "b";
  }
  return "?";
}

std::string_view log_word_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::Passed:
      return "ok";
    case Outcome::Failed:
      return "failed";
    case Outcome::Ignored:
      return "ignored";
    case Outcome::Measured:
      return "bench";
  }
  return "?";
}

// ANSI foreground colours: green, red, yellow, cyan.
std::string_view colour_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::Passed:
      return "\x1b[32m";
    case Outcome::Failed:
      return "\x1b[31m";
    case Outcome::Ignored:
      return "\x1b[33m";
    case Outcome::Measured:
      return "\x1b[36m";
  }
  return "";
}
constexpr std::string_view COLOUR_RESET = "\x1b[0m";

std::string plural(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string two_decimals(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

}  // namespace

void ConsoleSink::write(std::string_view text) {
  const std::scoped_lock lock(mutex_);
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool ConsoleSink::flush_and_check() {
  const std::scoped_lock lock(mutex_);
  // A stream's error bits stay set until they are cleared, so this single check at the end also
  // reveals a write that failed much earlier.
  out_.flush();
  return out_.good();
}

// Uses seconds only when nothing is lost: 60000 gives `60 seconds`, 1500 stays `1500
// milliseconds`, and 0 gives `0 seconds`.
std::string describe_duration(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  if (count % 1000 == 0) {
    const auto seconds = count / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  return std::to_string(count) + (count == 1 ? " millisecond" : " milliseconds");
}

Reporter::Reporter(ConsoleSink& sink, ReportStyle style, std::ostream* log)
    : sink_(sink), style_(style), log_(log) {}

std::string Reporter::paint(std::string_view text, Outcome outcome) const {
  if (!style_.colour)
    return std::string(text);
  return std::string(colour_of(outcome)) + std::string(text) + std::string(COLOUR_RESET);
}

void Reporter::run_started(std::size_t selected) {
  selected_ = selected;
  sink_.write("\nrunning " + plural(selected, "test") + "\n");
}

void Reporter::check_finished(CheckResult result) {
  // Counted before anything is written, so the progress figure of a terse row includes the check
  // just shown.
  ++reported_;
  write_log_line(result);
  // A measurement does not fit in one mark, so measured benchmarks get a full line in the terse
  // format too.
  if (style_.format == OutputFormat::Terse && result.outcome != Outcome::Measured) {
    write_terse_mark(result);
  } else {
    write_result_line(result);
  }
  // The result is moved from only here, after the log and the console have used it. Passing
  // results are dropped unless their output is to be shown, which keeps a long run from holding
  // all captured text.
  switch (result.outcome) {
    case Outcome::Passed:
      ++passed_;
      if (style_.show_output)
        successes_.push_back(std::move(result));
      return;
    case Outcome::Failed:
      ++failed_;
      failures_.push_back(std::move(result));
      return;
    case Outcome::Ignored:
      ++ignored_;
      return;
    case Outcome::Measured:
      ++measured_;
      return;
  }
}

void Reporter::write_result_line(const CheckResult& result) {
  std::string line;
  // A terse row may still be open. The line break ends it, and resetting the column lets the next
  // mark start a full row.
  if (terse_column_ > 0)
    line = "\n";
  terse_column_ = 0;
  line +=
      "test " + std::string(result.name) + " ... " + paint(word_of(result.outcome), result.outcome);
  if (result.outcome == Outcome::Measured)
    line += ": " + result.measurement;
  sink_.write(line + "\n");
}

void Reporter::write_terse_mark(const CheckResult& result) {
  std::string text = paint(mark_of(result.outcome), result.outcome);
  // With 200 checks selected and no line in between, the first row closes after its 88th mark with
  // ` 88/200`.
  if (++terse_column_ == TERSE_ROW_WIDTH) {
    text += " " + std::to_string(reported_) + "/" + std::to_string(selected_) + "\n";
    terse_column_ = 0;
  }
  sink_.write(text);
}

void Reporter::write_log_line(const CheckResult& result) {
  if (log_ == nullptr)
    return;
  *log_ << log_word_of(result.outcome) << ' ' << result.name << '\n';
}

// Breaks an open terse row just as write_result_line does. It changes no counter, since the check
// has yet to deliver its result.
void Reporter::check_running_long(std::string_view name, std::chrono::milliseconds after) {
  std::string line;
  if (terse_column_ > 0)
    line = "\n";
  terse_column_ = 0;
  line += "test " + std::string(name) + " has been running for over " + describe_duration(after);
  sink_.write(line + "\n");
}

// Writes "\n{title}:\n", the output of every result that has some, then "\n{title}:\n" and the
// sorted names. `title` is "failures" or "successes".
void Reporter::write_section(std::string_view title, const std::vector<CheckResult>& results) {
  std::string text = "\n" + std::string(title) + ":\n";
  // The outputs keep the order of results; a check without output appears only in the name list.
  std::string outputs;
  for (const CheckResult& result : results) {
    if (result.output.empty())
      continue;
    outputs += "---- " + std::string(result.name) + " stdout ----\n" + result.output + "\n";
  }
  if (!outputs.empty())
    text += "\n" + outputs;
  text += "\n" + std::string(title) + ":\n";
  std::vector<std::string_view> names;
  names.reserve(results.size());
  for (const CheckResult& result : results)
    names.push_back(result.name);
  // Completion order can vary with several threads; sorting makes the list the same whenever the
  // same checks are in it.
  std::ranges::sort(names);
  for (std::string_view name : names)
    text += "    " + std::string(name) + "\n";
  sink_.write(text);
}

void Reporter::run_finished(std::size_t filtered_out, std::chrono::duration<double> elapsed) {
  if (style_.show_output && !successes_.empty())
    write_section("successes", successes_);
  if (!failures_.empty())
    write_section("failures", failures_);
  const bool ok = failures_.empty();
  sink_.write(
      "\ntest result: " + paint(ok ? "ok" : "FAILED", ok ? Outcome::Passed : Outcome::Failed) +
      ". " + std::to_string(passed_) + " passed; " + std::to_string(failed_) + " failed; " +
      std::to_string(ignored_) + " ignored; " + std::to_string(measured_) + " measured; " +
      std::to_string(filtered_out) + " filtered out; finished in " + two_decimals(elapsed.count()) +
      "s\n\n");
}

}  // namespace check_harness::detail
