/*
 * Selects checks from the registry by the parsed options, lists them or runs them on threads, and
 * turns the outcome into an exit status. Control goes from run_main through run, which catches
 * exceptions, to run_checked, which parses the arguments and answers help and list itself, and on
 * to run_checks for a real run. There CheckPool starts the threads, which hand their results back
 * through a locked queue. Only the calling thread touches the reporter and the list of running
 * checks, so neither needs a lock.
 */
#include "check_harness/runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "execution.hpp"
#include "report.hpp"

namespace check_harness {
namespace {

using detail::CheckResult;
using detail::ConsoleSink;
using detail::Execution;
using detail::Mode;
using detail::Outcome;
using detail::Reporter;
using Clock = std::chrono::steady_clock;

// ---- Selection ----

bool matches(std::string_view name, std::string_view filter, bool exact) {
  // An empty filter is found in every name, but with exact it matches only an empty name.
  return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

bool selected(const CheckEntry& entry, const Options& options) {
  const auto matched_by = [&](const std::vector<std::string>& filters) {
    return std::ranges::any_of(filters, [&](const std::string& filter) {
      return matches(entry.name, filter, options.exact);
    });
  };
  if (!options.filters.empty() && !matched_by(options.filters))
    return false;
  if (matched_by(options.skip))
    return false;
  // Under NotIgnored the ignored entries stay selected: mode_for later has them reported as
  // ignored instead of run, so they do not count as filtered out.
  return options.ignored != IgnoredSelection::OnlyIgnored || entry.ignored;
}

// The selected entries in registry order; the rest count as filtered out.
std::vector<const CheckEntry*> select_checks(std::span<const CheckEntry> entries,
                                             const Options& options) {
  // The pointers refer into entries, which must therefore outlive the run.
  std::vector<const CheckEntry*> chosen;
  for (const CheckEntry& entry : entries) {
    if (selected(entry, options))
      chosen.push_back(&entry);
  }
  return chosen;
}

// Whether a selected entry runs, is measured or is only reported as ignored.
std::optional<Mode> mode_for(const CheckEntry& entry, const Options& options) {
  // An empty result means the entry is reported as ignored without being run. With --bench alone
  // that applies to plain tests too. A benchmark in a run without --bench is executed in
  // Mode::Test rather than measured.
  if (entry.ignored && options.ignored == IgnoredSelection::NotIgnored)
    return std::nullopt;
  switch (entry.kind) {
    case CheckKind::Test:
      return options.run_tests ? std::optional(Mode::Test) : std::nullopt;
    case CheckKind::Benchmark:
      if (options.run_benchmarks)
        return Mode::Measure;
      return options.run_tests ? std::optional(Mode::Test) : std::nullopt;
  }
  return std::nullopt;
}

// ---- Listing ----

void write_list(std::ostream& out, const std::vector<const CheckEntry*>& checks) {
  std::size_t tests = 0;
  std::size_t benchmarks = 0;
  for (const CheckEntry* entry : checks) {
    switch (entry->kind) {
      case CheckKind::Test:
        ++tests;
        out << entry->name << ": test\n";
        break;
      case CheckKind::Benchmark:
        ++benchmarks;
        out << entry->name << ": bench\n";
        break;
    }
  }
  out << '\n'
      << tests << (tests == 1 ? " test, " : " tests, ") << benchmarks
      << (benchmarks == 1 ? " benchmark\n" : " benchmarks\n");
}

// ---- Running ----

// Runs the selected checks, at most `threads` at a time, each on a thread of its own, and
// reports each result on this thread as it arrives. Completions are handed over through
// `finished`; the coordinator wakes for them or for the next long-running notice.
class CheckPool {
 public:
  CheckPool(const Options& options, std::size_t threads, std::chrono::milliseconds notice_after,
            ConsoleSink& console, Reporter& reporter)
      : options_(options),
        threads_(threads),
        notice_after_(notice_after),
        console_(console),
        reporter_(reporter) {}

  // Fills the free slots, waits for news, reports it and starts again. The thread count must be at
  // least 1: with 0 nothing would start and the loop would end at once. An ignored entry takes no
  // slot, because start reports it and returns.
  void run(const std::vector<const CheckEntry*>& checks) {
    std::size_t next = 0;
    while (true) {
      while (running_.size() < threads_ && next < checks.size())
        start(*checks[next++]);
      if (running_.empty())
        return;
      report(wait_for_news());
    }
  }

 private:
  struct Running {
    const CheckEntry* entry;
    Clock::time_point started;
    bool noticed = false;
    std::jthread thread;
  };
  struct Finished {
    const CheckEntry* entry;
    Execution execution;
  };

  void start(const CheckEntry& entry) {
    const std::optional<Mode> mode = mode_for(entry, options_);
    if (!mode) {
      reporter_.check_finished(CheckResult{entry.name, Outcome::Ignored, {}, {}});
      return;
    }
    const Clock::time_point started = Clock::now();
    std::jthread thread([this, &entry, mode = *mode] {
      detail::name_current_thread(entry.name);
      // Runs outside the lock; holding it here would make the checks run one after the other and
      // block the coordinator.
      Execution execution = detail::execute(entry, mode, options_.capture, console_);
      {
        const std::scoped_lock lock(mutex_);
        finished_.push_back(Finished{&entry, std::move(execution)});
      }
      wake_.notify_one();
    });
    running_.push_back(Running{&entry, started, false, std::move(thread)});
  }

  std::vector<Finished> wait_for_news() {
    // Finds the earliest time at which a running check becomes due for its notice. Once all have
    // had theirs there is no deadline, and the wait is for a result only.
    std::optional<Clock::time_point> next_notice;
    for (const Running& check : running_) {
      if (check.noticed)
        continue;
      const Clock::time_point due = check.started + notice_after_;
      if (!next_notice || due < *next_notice)
        next_notice = due;
    }
    std::unique_lock lock(mutex_);
    // Tested before sleeping as well as after each wake, so a result queued before the wait began
    // is not missed.
    const auto arrived = [this] { return !finished_.empty(); };
    if (next_notice) {
      wake_.wait_until(lock, *next_notice, arrived);
    } else {
      wake_.wait(lock, arrived);
    }
    // Empties the queue while the lock is still held. After a timeout the list may be empty, and
    // report then only looks for notices.
    return std::exchange(finished_, {});
  }

  void report(std::vector<Finished> finished) {
    for (Finished& done : finished) {
      // The address of the entry identifies the check. It is always found, because start adds the
      // check to running_ on this same thread before its result can be collected. The result is
      // already queued, so the join waits only for the thread's last steps.
      const auto check = std::ranges::find(running_, done.entry, &Running::entry);
      check->thread.join();
      running_.erase(check);
      reporter_.check_finished(CheckResult{done.entry->name, done.execution.outcome,
                                           std::move(done.execution.output),
                                           std::move(done.execution.measurement)});
    }
    const Clock::time_point now = Clock::now();
    for (Running& check : running_) {
      if (check.noticed || now - check.started < notice_after_)
        continue;
      check.noticed = true;
      reporter_.check_running_long(check.entry->name, notice_after_);
    }
  }

  const Options& options_;
  std::size_t threads_;
  std::chrono::milliseconds notice_after_;
  ConsoleSink& console_;
  Reporter& reporter_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Finished> finished_;  // guarded by mutex_
  // Last, so that its threads are joined before the members they use go away.
  std::vector<Running> running_;
};

std::size_t thread_count(const Options& options) {
  if (options.test_threads)
    return *options.test_threads;
  // hardware_concurrency may return 0 when the number is unknown, and the pool needs at least one
  // thread.
  return std::max(1u, std::thread::hardware_concurrency());
}

bool use_colour(const Options& options, std::size_t threads, bool output_is_terminal) {
  switch (options.color) {
    case ColorChoice::Always:
      return true;
    case ColorChoice::Never:
      return false;
    case ColorChoice::Auto:
      return output_is_terminal && threads == 1;
  }
  return false;
}

int refuse(std::ostream& err, std::string_view reason) {
  err << "error: " << reason << '\n';
  err.flush();
  return FAILURE_STATUS;
}

int run_checks(std::span<const CheckEntry> entries, const Options& options, std::ostream& out,
               std::ostream& err, const RunSettings& settings) {
  std::ofstream log;
  // Opened before any check starts, so a bad path is refused at once and not after a long run. An
  // existing file is emptied.
  if (options.logfile) {
    log.open(*options.logfile, std::ios::out | std::ios::trunc);
    if (!log)
      return refuse(err, "cannot open the log file `" + *options.logfile + "`");
  }
  const Clock::time_point started = Clock::now();
  const std::vector<const CheckEntry*> checks = select_checks(entries, options);
  const std::size_t threads = thread_count(options);

  ConsoleSink console(out);
  Reporter reporter(
      console,
      detail::ReportStyle{options.format, use_colour(options, threads, settings.output_is_terminal),
                          options.show_output},
      options.logfile ? &log : nullptr);
  reporter.run_started(checks.size());
  {
    CheckPool pool(options, threads, settings.long_running_notice_after, console, reporter);
    pool.run(checks);
  }
  reporter.run_finished(entries.size() - checks.size(), Clock::now() - started);

  // A report that did not reach the stream outranks the results: the status is a failure even if
  // every check passed.
  if (!console.flush_and_check())
    return refuse(err, "the report could not be written");
  if (options.logfile && !log.flush()) {
    return refuse(err, "the log file `" + *options.logfile + "` could not be written");
  }
  return reporter.any_failed() ? FAILURE_STATUS : 0;
}

int run_checked(std::span<const CheckEntry> entries, std::span<const std::string_view> arguments,
                std::ostream& out, std::ostream& err, const RunSettings& settings) {
  const auto options = parse_options(arguments, settings.environment);
  if (!options)
    return refuse(err, options.error());
  for (const std::string& warning : options->warnings)
    err << "warning: " << warning << '\n';

  // Help wins over list when both are given, and neither starts a check.
  if (options->help) {
    out << help_text(options->program);
  } else if (options->list) {
    write_list(out, select_checks(entries, *options));
  } else {
    return run_checks(entries, *options, out, err, settings);
  }
  out.flush();
  return out.good() ? 0 : refuse(err, "the report could not be written");
}

}  // namespace

int run(std::span<const CheckEntry> entries, std::span<const std::string_view> arguments,
        std::ostream& out, std::ostream& err, const RunSettings& settings) {
  // Turns anything thrown, such as a failure to create a thread, into a message and a failure
  // status. If it happens during a run, unwinding destroys the pool first, which joins its threads
  // before the message is written.
  try {
    return run_checked(entries, arguments, out, err, settings);
  } catch (const std::exception& error) {
    return refuse(err, error.what());
  } catch (...) {
    return refuse(err, "the harness stopped on an unknown exception");
  }
}

void run_main(std::span<const CheckEntry> entries, int argc, char** argv) {
  // A closed standard output must end the run with FAILURE_STATUS, not by the signal that a
  // write to a pipe without reader raises: ignored, the write fails and the stream shows it.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string_view> arguments(argv, argv + std::max(argc, 0));
  const RunSettings settings{Environment::from_process(), ::isatty(STDOUT_FILENO) == 1,
                             LONG_RUNNING_NOTICE_AFTER};
  const int status = run(entries, arguments, std::cout, std::cerr, settings);
  // On success control returns to the caller. std::exit does not unwind the stack, so local
  // objects here and in the callers are not destroyed on failure.
  if (status != 0)
    std::exit(status);
}

}  // namespace check_harness
