/*
 * Turns the command line and two environment variables into an Options value, or into an error
 * text when something is refused. parse_options walks the arguments once: split_option looks each
 * one up in the OPTIONS table, the loop settles where its value comes from, and apply records the
 * effect. Flags that depend on one another are first collected in Seen, and finish resolves them
 * after the last argument, so their order on the command line does not matter. The same table
 * feeds the option list of help_text.
 */
#include "check_harness/options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <sstream>
#include <system_error>

namespace check_harness {
namespace {

// Names the effect of an option, so that apply can switch on it. Several table rows may share one
// id: those refused as experimental all use Experimental and differ only in spelling and arity.
enum class OptionId : std::uint8_t {
  IncludeIgnored,
  Ignored,
  Test,
  Bench,
  List,
  Help,
  Logfile,
  NoCapture,
  NoCaptureAlias,
  TestThreads,
  Skip,
  Quiet,
  Exact,
  Color,
  Format,
  ShowOutput,
  Unstable,
  Experimental,
};

enum class Arity : std::uint8_t { Flag, Value };

// One accepted option. The table drives both the parser and the help text; options with an
// empty description are accepted by the parser but left out of the option list.
struct OptionSpec {
  OptionId id;
  std::string_view long_name;  // without "--"; empty for a short-only option
  char short_name;             // '\0' when there is none
  Arity arity;
  std::string_view value_name;
  std::string_view description;
};

// The help lists the rows in this order. The rows without a description exist so that `--shuffle`,
// for example, is refused as experimental rather than as unrecognized. help_text names those
// options again in fixed text, so a new one needs an edit there too.
constexpr std::array OPTIONS = {
    OptionSpec{OptionId::IncludeIgnored, "include-ignored", '\0', Arity::Flag, "",
               "Run ignored and not ignored tests"},
    OptionSpec{OptionId::Ignored, "ignored", '\0', Arity::Flag, "", "Run only ignored tests"},
    OptionSpec{OptionId::Test, "test", '\0', Arity::Flag, "", "Run tests and not benchmarks"},
    OptionSpec{OptionId::Bench, "bench", '\0', Arity::Flag, "", "Run benchmarks instead of tests"},
    OptionSpec{OptionId::List, "list", '\0', Arity::Flag, "", "List all tests and benchmarks"},
    OptionSpec{OptionId::Help, "help", 'h', Arity::Flag, "", "Display this message"},
    OptionSpec{OptionId::Logfile, "logfile", '\0', Arity::Value, "PATH",
               "Write logs to the specified file (deprecated)"},
    OptionSpec{OptionId::NoCapture, "no-capture", '\0', Arity::Flag, "",
               "don't capture stdout/stderr of each task, allow printing directly"},
    OptionSpec{OptionId::NoCaptureAlias, "nocapture", '\0', Arity::Flag, "",
               "Deprecated alias of --no-capture"},
    OptionSpec{OptionId::TestThreads, "test-threads", '\0', Arity::Value, "n_threads",
               "Number of threads used for running tests in parallel"},
    OptionSpec{OptionId::Skip, "skip", '\0', Arity::Value, "FILTER",
               "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
    OptionSpec{OptionId::Quiet, "quiet", 'q', Arity::Flag, "",
               "Display one character per test instead of one line. Alias to --format=terse"},
    OptionSpec{OptionId::Exact, "exact", '\0', Arity::Flag, "",
               "Exactly match filters rather than by substring"},
    OptionSpec{OptionId::Color, "color", '\0', Arity::Value, "auto|always|never",
               "Colour the output; auto (the default): on a terminal with one thread only"},
    OptionSpec{OptionId::Format, "format", '\0', Arity::Value, "pretty|terse|json|junit",
               "Output format (default pretty); json and junit need experimental options"},
    OptionSpec{OptionId::ShowOutput, "show-output", '\0', Arity::Flag, "",
               "Show captured stdout of successful tests"},
    OptionSpec{OptionId::Unstable, "", 'Z', Arity::Value, "unstable-options",
               "Enable experimental options (refused: this harness has none)"},
    OptionSpec{OptionId::Experimental, "report-time", '\0', Arity::Flag, "", ""},
    OptionSpec{OptionId::Experimental, "ensure-time", '\0', Arity::Flag, "", ""},
    OptionSpec{OptionId::Experimental, "shuffle", '\0', Arity::Flag, "", ""},
    OptionSpec{OptionId::Experimental, "shuffle-seed", '\0', Arity::Value, "SEED", ""},
    OptionSpec{OptionId::Experimental, "fail-fast", '\0', Arity::Flag, "", ""},
    OptionSpec{OptionId::Experimental, "force-run-in-process", '\0', Arity::Flag, "", ""},
    OptionSpec{OptionId::Experimental, "exclude-should-panic", '\0', Arity::Flag, "", ""},
};

constexpr std::string_view EXPERIMENTAL_REFUSAL =
    "needs `-Z unstable-options`, which this harness refuses";

// The test for an empty name is needed because the `-Z` row has an empty long_name: without it
// `--=x`, whose name part is empty, would be taken for `-Z`. The pointer refers into the constant
// table, so it stays valid for the whole run.
const OptionSpec* find_long(std::string_view name) {
  const auto* found = std::ranges::find(OPTIONS, name, &OptionSpec::long_name);
  return found == OPTIONS.end() || name.empty() ? nullptr : found;
}

const OptionSpec* find_short(char name) {
  const auto* found = std::ranges::find(OPTIONS, name, &OptionSpec::short_name);
  return found == OPTIONS.end() ? nullptr : found;
}

// How an option was spelled on the command line, for messages.
std::string spelling(const OptionSpec& option) {
  // Only `-Z` takes this path. An option with both forms is reported by its long one, so a message
  // about `-q` says `--quiet`.
  if (option.long_name.empty())
    return std::string{'-', option.short_name};
  return "--" + std::string(option.long_name);
}

// A decimal count greater than 0, digits only.
std::optional<std::size_t> parse_thread_count(std::string_view text) {
  // from_chars stops at the first character that is not a digit, so comparing stop with end is
  // what rejects `4x`. For an unsigned type it accepts no sign, which rejects `-1`, and a number
  // too large for size_t comes back as an error. `08` passes as 8.
  std::size_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || stop != end || value == 0)
    return std::nullopt;
  return value;
}

// Parser state beyond what Options holds: what was seen, to resolve combinations at the end.
struct Seen {
  bool ignored = false;
  bool include_ignored = false;
  bool test = false;
  bool bench = false;
  bool quiet = false;
  bool no_capture = false;
  // Stays empty unless --format is given, so that finish can tell an explicit pretty from the
  // default.
  std::optional<OutputFormat> format;
  std::vector<OptionId> values;  // value options already given
};

// Carries out one option whose arity parse_options has already checked; value is empty for a flag.
// Flags whose effect depends on others or on the environment only set a mark in seen, while the
// other settings go straight into options.
std::expected<void, std::string> apply(const OptionSpec& option, std::string_view value,
                                       Options& options, Seen& seen) {
  switch (option.id) {
    case OptionId::IncludeIgnored:
      seen.include_ignored = true;
      return {};
    case OptionId::Ignored:
      seen.ignored = true;
      return {};
    case OptionId::Test:
      seen.test = true;
      return {};
    case OptionId::Bench:
      seen.bench = true;
      return {};
    case OptionId::List:
      options.list = true;
      return {};
    case OptionId::Help:
      options.help = true;
      return {};
    case OptionId::Logfile:
      options.logfile = std::string(value);
      options.warnings.emplace_back("`--logfile` is deprecated");
      return {};
    case OptionId::NoCapture:
    case OptionId::NoCaptureAlias:
      seen.no_capture = true;
      return {};
    // A bad value leaves the field empty, which is what the check looks at. A good one also stops
    // finish from reading the environment variable.
    case OptionId::TestThreads:
      options.test_threads = parse_thread_count(value);
      if (!options.test_threads) {
        return std::unexpected(
            "argument for --test-threads must be a number greater than 0 (was `" +
            std::string(value) + "`)");
      }
      return {};
    // Each use adds one more filter. An empty value is stored as well, and in substring matching
    // it matches every name.
    case OptionId::Skip:
      options.skip.emplace_back(value);
      return {};
    case OptionId::Quiet:
      seen.quiet = true;
      return {};
    case OptionId::Exact:
      options.exact = true;
      return {};
    case OptionId::Color:
      if (value == "auto") {
        options.color = ColorChoice::Auto;
      } else if (value == "always") {
        options.color = ColorChoice::Always;
      } else if (value == "never") {
        options.color = ColorChoice::Never;
      } else {
        return std::unexpected("argument for --color must be auto, always or never (was `" +
                               std::string(value) + "`)");
      }
      return {};
    case OptionId::Format:
      if (value == "pretty") {
        seen.format = OutputFormat::Pretty;
      } else if (value == "terse") {
        seen.format = OutputFormat::Terse;
      } else if (value == "json" || value == "junit") {
        return std::unexpected("the `" + std::string(value) + "` format is experimental and " +
                               std::string(EXPERIMENTAL_REFUSAL));
      } else {
        return std::unexpected("argument for --format must be pretty, terse, json or junit (was `" +
                               std::string(value) + "`)");
      }
      return {};
    case OptionId::ShowOutput:
      options.show_output = true;
      return {};
    case OptionId::Unstable:
      if (value == "unstable-options") {
        return std::unexpected(
            "`-Z unstable-options` is refused: this harness offers no experimental options");
      }
      return std::unexpected("unknown `-Z` flag `" + std::string(value) + "`");
    // The rows share this id, so the name in the message has to come from the row.
    // `--shuffle-seed` without a value does not get here: parse_options reports the missing
    // argument first.
    case OptionId::Experimental:
      return std::unexpected("`" + spelling(option) + "` is an experimental option and " +
                             std::string(EXPERIMENTAL_REFUSAL));
  }
  return {};
}

// Resolves the combinations and the environment defaults once every argument is read.
std::expected<void, std::string> finish(const Seen& seen, const Environment& environment,
                                        Options& options) {
  if (seen.ignored && seen.include_ignored) {
    return std::unexpected("the options --ignored and --include-ignored cannot be used together");
  }
  if (seen.ignored)
    options.ignored = IgnoredSelection::OnlyIgnored;
  if (seen.include_ignored)
    options.ignored = IgnoredSelection::Both;
  // --test matters only beside --bench. No flag, or --test alone, gives tests without benchmarks;
  // --bench alone gives benchmarks only; both together give both.
  options.run_benchmarks = seen.bench;
  options.run_tests = !seen.bench || seen.test;
  // An explicit format beats --quiet whatever their order: `--format=pretty -q` stays Pretty,
  // while `-q` alone gives Terse.
  options.format = seen.format.value_or(seen.quiet ? OutputFormat::Terse : OutputFormat::Pretty);

  // An empty variable is treated as unset. With the variable set to `abc`, a run with
  // `--test-threads=2` goes ahead with 2, while a run without the option is refused. If neither
  // gives a number the field stays empty, and thread_count in the runner picks one.
  if (!options.test_threads && environment.test_threads && !environment.test_threads->empty()) {
    options.test_threads = parse_thread_count(*environment.test_threads);
    if (!options.test_threads) {
      return std::unexpected("environment variable " + std::string(TEST_THREADS_VARIABLE) +
                             " must be a number greater than 0 (was `" + *environment.test_threads +
                             "`)");
    }
  }
  // Anything but an empty text or exactly `0` switches capture off, so `1` and `false` both do. No
  // option turns it back on once the variable asks for direct output.
  const bool no_capture_by_default =
      environment.no_capture && !environment.no_capture->empty() && *environment.no_capture != "0";
  if (seen.no_capture || no_capture_by_default)
    options.capture = Capture::Direct;
  return {};
}

// Splits one argument into its option and any value written after '=' (long) or attached
// (short). `nullptr` when the argument is not a known option.
struct SplitOption {
  const OptionSpec* option = nullptr;
  // An empty value differs from none: `--skip=` gives an empty text here, while `--skip` gives
  // nullopt and makes parse_options take the next argument.
  std::optional<std::string_view> inline_value;
};

// The argument must start with a dash, have at least two characters and not be the bare `--`.
// parse_options ensures this before the call, and reading argument[1] relies on it.
SplitOption split_option(std::string_view argument) {
  if (argument.starts_with("--")) {
    const std::string_view body = argument.substr(2);
    const std::size_t equals = body.find('=');
    if (equals == std::string_view::npos)
      return {find_long(body), std::nullopt};
    return {find_long(body.substr(0, equals)), body.substr(equals + 1)};
  }
  // `-q` returns its row, `-Zfoo` returns the `-Z` row with the value `foo`, and `-qh` returns no
  // row and is reported as unrecognized.
  const OptionSpec* option = find_short(argument[1]);
  if (argument.size() == 2)
    return {option, std::nullopt};
  // Only a value option takes an attached value ("-Zunstable-options"); flags are not grouped.
  if (option == nullptr || option->arity == Arity::Flag)
    return {};
  return {option, argument.substr(2)};
}

}  // namespace

Environment Environment::from_process() {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy. The result is copied too, so later changes to the environment do not reach it.
  const auto read = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  };
  return Environment{read(TEST_THREADS_VARIABLE), read(NO_CAPTURE_VARIABLE)};
}

// The first error ends the parse. --help does not cut it short, so `--help --bogus` is refused
// rather than answered.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> arguments,
                                                  const Environment& environment) {
  Options options;
  if (!arguments.empty())
    options.program = std::string(arguments.front());
  Seen seen;
  bool only_filters = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // A lone `-` and an empty argument are too short to be options and count as filters. After
    // `--` every argument does, so `-- --list` filters by the text `--list`.
    if (only_filters || argument.size() < 2 || argument.front() != '-') {
      options.filters.emplace_back(argument);
      continue;
    }
    if (argument == "--") {
      only_filters = true;
      continue;
    }
    const auto [option, inline_value] = split_option(argument);
    if (option == nullptr) {
      return std::unexpected("unrecognized option `" + std::string(argument) + "`");
    }
    // An inline value comes first; otherwise the next argument is taken whatever it looks like, so
    // `--skip --list` skips names containing `--list` and lists nothing. The increment keeps the
    // loop from reading that argument again as an option.
    std::string_view value;
    if (option->arity == Arity::Flag) {
      if (inline_value) {
        return std::unexpected("option `" + spelling(*option) + "` does not take a value");
      }
    } else if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    } else {
      return std::unexpected("option `" + spelling(*option) + "` requires an argument");
    }
    // Repeats are judged by id, so `--color auto --color never` is refused instead of letting the
    // last one win. Flags may repeat, since setting a mark twice changes nothing.
    if (option->arity == Arity::Value && option->id != OptionId::Skip) {
      if (std::ranges::find(seen.values, option->id) != seen.values.end()) {
        return std::unexpected("option `" + spelling(*option) + "` given more than once");
      }
      seen.values.push_back(option->id);
    }
    if (auto applied = apply(*option, value, options, seen); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  // Runs even when --help or --list was given, so conflicting flags or a bad thread count in the
  // environment refuse those as well.
  if (auto finished = finish(seen, environment, options); !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  return options;
}

// Only the option list comes from the table. The sections after it are fixed text about what the
// runner does, so a change there, such as to the exit status, has to be repeated here.
std::string help_text(std::string_view program) {
  std::string text = "Usage: " + std::string(program) + " [OPTIONS] [FILTERS...]\n\nOptions:\n";
  for (const OptionSpec& option : OPTIONS) {
    if (option.description.empty())
      continue;
    text += "    ";
    if (option.short_name != '\0') {
      text += '-';
      text += option.short_name;
      if (!option.long_name.empty())
        text += ", ";
    }
    if (!option.long_name.empty())
      text += "--" + std::string(option.long_name);
    if (option.arity == Arity::Value)
      text += " " + std::string(option.value_name);
    text += "\n        " + std::string(option.description) + "\n";
  }
  text +=
      "\nExperimental options, all refused by this harness:\n"
      "    --report-time, --ensure-time, --shuffle, --shuffle-seed SEED, --fail-fast,\n"
      "    --force-run-in-process, --exclude-should-panic\n"
      "\nFilters:\n"
      "    Each FILTER selects the checks whose names contain it, and a check runs when any\n"
      "    filter selects it; without filters every check runs. With --exact a filter must equal\n"
      "    the whole name, for --skip as well. --skip removes what it matches after the filters.\n"
      "\nThreads:\n"
      "    Checks run in parallel on worker threads, each running check on a thread of its own\n"
      "    named after it. The default count is the number of hardware threads, or the value\n"
      "    of the environment variable " +
      std::string(TEST_THREADS_VARIABLE) +
      ". --test-threads overrides both; 1 runs\n"
      "    the checks one after the other. A check still running after 60 seconds is reported\n"
      "    once and left running.\n"
      "\nOrdering:\n"
      "    Checks start in registry order. With one thread their result lines appear in that\n"
      "    order; with more threads each line appears as its check finishes.\n"
      "\nOutput capture:\n"
      "    What a check writes to its output, the message of a failed assertion included, is\n"
      "    captured and shown under \"failures:\" when the check fails, and for passing checks\n"
      "    with --show-output. --no-capture, or setting the environment variable " +
      std::string(NO_CAPTURE_VARIABLE) +
      "\n"
      "    to anything but 0, writes it straight to the standard output instead.\n"
      "\nExit status:\n"
      "    0 when every selected check passed, 101 when one failed, when the command line is\n"
      "    refused or when the report cannot be written.\n";
  return text;
}

namespace {

std::string_view name_of(IgnoredSelection selection) {
  switch (selection) {
    case IgnoredSelection::NotIgnored:
      return "NotIgnored";
    case IgnoredSelection::OnlyIgnored:
      return "OnlyIgnored";
    case IgnoredSelection::Both:
      return "Both";
  }
  return "?";
}

std::string_view name_of(OutputFormat format) {
  switch (format) {
    case OutputFormat::Pretty:
      return "Pretty";
    case OutputFormat::Terse:
      return "Terse";
  }
  return "?";
}

std::string_view name_of(ColorChoice color) {
  switch (color) {
    case ColorChoice::Auto:
      return "Auto";
    case ColorChoice::Always:
      return "Always";
    case ColorChoice::Never:
      return "Never";
  }
  return "?";
}

std::string_view name_of(Capture capture) {
  switch (capture) {
    case Capture::Captured:
      return "Captured";
    case Capture::Direct:
      return "Direct";
  }
  return "?";
}

void print_list(std::ostream& out, const std::vector<std::string>& items) {
  out << '[';
  for (std::size_t i = 0; i < items.size(); ++i)
    out << (i == 0 ? "\"" : ", \"") << items[i] << '"';
  out << ']';
}

}  // namespace

// The bool fields follow the stream's boolalpha setting and show as 0 or 1 by default. None
// without quotes marks an absent value, which keeps it apart from a log file of that name.
std::ostream& operator<<(std::ostream& out, const Options& options) {
  out << "Options{program: \"" << options.program << "\", filters: ";
  print_list(out, options.filters);
  out << ", skip: ";
  print_list(out, options.skip);
  out << ", exact: " << options.exact << ", ignored: " << name_of(options.ignored)
      << ", run_tests: " << options.run_tests << ", run_benchmarks: " << options.run_benchmarks
      << ", list: " << options.list << ", help: " << options.help << ", logfile: ";
  if (options.logfile) {
    out << '"' << *options.logfile << '"';
  } else {
    out << "None";
  }
  out << ", test_threads: ";
  if (options.test_threads) {
    out << *options.test_threads;
  } else {
    out << "None";
  }
  out << ", capture: " << name_of(options.capture) << ", format: " << name_of(options.format)
      << ", color: " << name_of(options.color) << ", show_output: " << options.show_output
      << ", warnings: ";
  print_list(out, options.warnings);
  return out << '}';
}

}  // namespace check_harness
