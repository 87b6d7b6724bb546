// ondrix-phase: builds, lists, pictures and simulates one exchange phase of the d440 card.
//
//   ondrix-phase build PHASE.json -o OUT/       place the transfers, write the programs
//   ondrix-phase list OUT/ --tile N             disassemble a tile's program (or FILE.bin)
//   ondrix-phase timeline PHASE.json -o a.svg   picture the phase (or OUT/ of a build)
//   ondrix-phase simulate OUT/                  run the programs, check every transfer
//   ondrix-phase generate FAMILY --seed N -o F  write a phase file of generated traffic
//   ondrix-phase --version                      the package version
//
// Output goes to standard output, diagnostics to standard error. Exit status: 0 success, 1 the
// phase cannot be built (or, simulated, does not deliver), 2 a bad command line or input file.
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include <ondrix/exchange/topology.hpp>

#include "generate_command.hpp"
#include "listing.hpp"
#include "phase_build.hpp"
#include "phase_file.hpp"
#include "phase_output.hpp"
#include "phase_simulate.hpp"
#include "timeline.hpp"

// The phase `build` keeps until the process ends. Of external linkage, so that the pointer is
// stored and what it holds stays reachable: no leak to a leak checker.
extern const ondrix_phase::ReadAndBuilt* kept_until_exit;
const ondrix_phase::ReadAndBuilt* kept_until_exit = nullptr;

namespace {

namespace fs = std::filesystem;
namespace ox = ondrix_exchange;
using namespace ondrix_phase;

constexpr int SUCCESS = 0;
constexpr int BUILD_FAILED = 1;
constexpr int BAD_INPUT = 2;

// A bar on standard error while transfers are placed, for builds that last long enough to
// need one; only on a terminal, and never with --quiet.
class ProgressBar {
 public:
  // The terminal test keeps carriage returns and escape codes out of a redirected standard error.
  explicit ProgressBar(bool enabled) : enabled_(enabled && isatty(STDERR_FILENO) == 1) {}

  // Called from the placement loop through build_phase's callback, possibly very often, so most of
  // the work is skipped unless a redraw is due.
  void update(std::size_t placed, std::size_t total) {
    if (!enabled_)
      return;
    const auto now = Clock::now();
    // Nothing is drawn in the first 300 ms, not even the final state, so a short build shows no
    // bar. After that, redraws are at least 50 ms apart, except that the full bar is drawn at once
    // when placed reaches total.
    if (now - start_ < SHOW_AFTER || (now - last_ < REDRAW_EVERY && placed != total))
      return;
    last_ = now;
    shown_ = true;
    constexpr std::size_t WIDTH = 40;
    // Integer division rounds down: 3 of 12 fills 3 * 40 / 12 = 10 cells. An empty total counts as
    // full, which avoids dividing by zero. The count placed must not exceed total, or WIDTH -
    // filled below would wrap.
    const std::size_t filled = total == 0 ? WIDTH : placed * WIDTH / total;
    // The carriage return draws over the previous bar, and no newline is written, so the cursor
    // stays on the bar's line until clear() erases it.
    std::fprintf(stderr, "\rplacing transfers [%s%s] %zu/%zu", std::string(filled, '#').c_str(),
                 std::string(WIDTH - filled, ' ').c_str(), placed, total);
    std::fflush(stderr);
  }

  // Removes the bar, so that what follows on standard error starts a clean line.
  void clear() {
    // The erase sequence is sent only if a bar was drawn; otherwise quiet runs and redirected
    // output would get stray control characters.
    if (shown_)
      std::fprintf(stderr, "\r\033[K");
    shown_ = false;
    // Turns later updates into no-ops, so the bar cannot come back after a message, and makes a
    // second clear(), such as the destructor's, harmless.
    enabled_ = false;
  }

  // Covers the ways out that do not call clear() themselves, such as an exception from the build.
  ~ProgressBar() { clear(); }
  // A copy would have its own shown_ flag and erase the line a second time, perhaps over other
  // output.
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto SHOW_AFTER = std::chrono::milliseconds(300);
  static constexpr auto REDRAW_EVERY = std::chrono::milliseconds(50);

  bool enabled_;
  bool shown_ = false;
  // Set at construction, so the 300 ms delay counts from there; create the bar right before the
  // build it reports on.
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_{};
};

struct BuildOptions {
  std::string phase;
  std::string output;
  bool force = false;
  bool quiet = false;
  bool schedule = false;
  // As given; read by schedule_options.
  std::optional<std::string> wait_percent;
  std::optional<std::string> words_percent;
};

// The largest percentage --wait-percent and --words-percent take as a number: a hundred times
// the multicast's words, or list order's program words.
constexpr std::uint64_t MOST_PERCENT = 10000;

// An option of build that sets one of the scheduler's percentages: a whole number from `least`
// to MOST_PERCENT, or `none` for `none_value` (the library's "no limit").
struct PercentOption {
  std::string_view name;
  std::string_view help;
  std::optional<std::string> BuildOptions::*given;
  std::uint32_t ox::scheduling::ScheduleOptions::*value;
  std::uint64_t least;
  std::uint32_t none_value;
  std::string_view none_means;
};

constexpr PercentOption PERCENT_OPTIONS[] = {
    {"--wait-percent", "Wait for a cut multicast's later receivers at most N % of its words",
     &BuildOptions::wait_percent, &ox::scheduling::ScheduleOptions::receiver_wait_percent, 0,
     ox::scheduling::NO_RECEIVER_WAIT_LIMIT, "no limit"},
    {"--words-percent", "Keep the program words within N % of file order's",
     &BuildOptions::words_percent, &ox::scheduling::ScheduleOptions::program_words_percent, 100,
     ox::scheduling::NO_PROGRAM_WORDS_BOUND, "no bound"},
};

// The value of `option` given as `text`.
std::expected<std::uint32_t, std::string> read_percent_option(const PercentOption& option,
                                                              const std::string& text) {
  const std::string range = "(" + std::to_string(option.least) + ".." +
                            std::to_string(MOST_PERCENT) + ", or none for " +
                            std::string(option.none_means) + ")";
  if (text == "none")
    return option.none_value;
  const bool negative = text.starts_with('-');
  const std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const std::string name(option.name);
  if (digits.empty() || end != digits.data() + digits.size() ||
      (error != std::errc{} && error != std::errc::result_out_of_range))
    return std::unexpected(name + ": \"" + text + "\" is not a number " + range);
  if (negative || error != std::errc{} || value < option.least || value > MOST_PERCENT)
    return std::unexpected(name + ": " + text + " is out of range " + range);
  return static_cast<std::uint32_t>(value);
}

// The scheduler's options of a build: its defaults, with the percentages given.
std::expected<ox::scheduling::ScheduleOptions, std::string> schedule_options(
    const BuildOptions& options) {
  ox::scheduling::ScheduleOptions schedule;
  for (const PercentOption& option : PERCENT_OPTIONS) {
    if (const auto& text = options.*option.given) {
      const auto value = read_percent_option(option, *text);
      if (!value)
        return std::unexpected(value.error());
      schedule.*option.value = *value;
    }
  }
  return schedule;
}

// Keeps a phase read and built until the process ends, which hands its memory back whole: freeing
// the millions of small vectors of a large phase one by one costs a tenth of its build.
void release_with_the_process(ReadAndBuilt&& read) {
  kept_until_exit = new ReadAndBuilt(std::move(read));
}

// Reads and places the phase file: in file order while it is read, scheduled after. A refusal
// of the file is reported before one of the output folder, and that before one of the library.
int run_build(const BuildOptions& options) {
  const auto schedule = schedule_options(options);
  if (!schedule) {
    std::cerr << schedule.error() << '\n';
    return BAD_INPUT;
  }
  const Replace replace = options.force ? Replace::Allowed : Replace::Refused;
  const auto target = check_output_folder(options.output, replace);
  const ox::Topology topology = ox::Topology::d440();
  std::optional<ReadAndBuilt> read;
  std::optional<BuildFailure> refused;
  if (!target || options.schedule) {
    auto description = read_phase_file(options.phase);
    if (!description) {
      std::cerr << description.error().message << '\n';
      return BAD_INPUT;
    }
    read.emplace(ReadAndBuilt{std::move(*description), {}});
  }
  if (!target) {
    std::cerr << target.error() << '\n';
    return BAD_INPUT;
  }
  {
    ProgressBar bar(!options.quiet);
    const BuildProgress progress = [&](std::size_t placed, std::size_t total) {
      bar.update(placed, total);
    };
    if (options.schedule) {
      if (auto built =
              build_phase(topology, read->description, Placement::Scheduled, *schedule, progress))
        read->built = std::move(*built);
      else
        refused = std::move(built.error());
    } else if (auto built = read_and_build_in_file_order(options.phase, topology, progress)) {
      read = std::move(*built);
    } else if (const auto* unread = std::get_if<PhaseFileError>(&built.error())) {
      bar.clear();
      std::cerr << unread->message << '\n';
      return BAD_INPUT;
    } else {
      refused = std::get<BuildFailure>(std::move(built.error()));
    }
  }
  if (refused) {
    std::cerr << describe(*refused, options.phase) << '\n';
    return BUILD_FAILED;
  }
  if (auto written = write_output_folder(options.output, read->description, read->built, replace);
      !written) {
    std::cerr << written.error() << '\n';
    return BAD_INPUT;
  }
  if (!options.quiet)
    std::cout << build_summary(read->description, read->built, options.phase, options.output);
  release_with_the_process(std::move(*read));
  return SUCCESS;
}

struct ListOptions {
  std::string target;
  std::optional<std::string> tile;  // as given; read by read_tile_option
};

// The tile of `--tile`: a number on the card.
std::expected<std::uint16_t, std::string> read_tile_option(const std::string& text) {
  const std::string range = "(0.." + std::to_string(D440_TILE_COUNT - 1) + ")";
  std::uint64_t tile = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), tile);
  if (end != text.data() + text.size() ||
      (error != std::errc{} && error != std::errc::result_out_of_range))
    return std::unexpected("--tile: \"" + text + "\" is not a tile number " + range);
  if (error != std::errc{} || tile >= D440_TILE_COUNT)
    return std::unexpected("--tile: tile " + text + " is not on the d440 card " + range);
  return static_cast<std::uint16_t>(tile);
}

int run_list(const ListOptions& options) {
  std::error_code error;
  fs::path file = options.target;
  if (options.tile && !fs::exists(options.target, error)) {
    std::cerr << options.target << ": cannot read: no such folder\n";
    return BAD_INPUT;
  }
  std::optional<std::uint16_t> tile;
  if (fs::is_directory(options.target, error)) {
    if (!options.tile) {
      std::cerr << options.target << ": a folder: name the tile to list with --tile N\n";
      return BAD_INPUT;
    }
    const auto read = read_tile_option(*options.tile);
    if (!read) {
      std::cerr << read.error() << '\n';
      return BAD_INPUT;
    }
    tile = *read;
    file = fs::path(options.target) / program_file_name(*tile);
    if (!fs::exists(file, error) && fs::exists(fs::path(options.target) / PHASE_RECORD_NAME)) {
      std::cerr << options.target << ": tile " << *tile
                << " has no program in this phase (it takes part in no transfer)\n";
      return BAD_INPUT;
    }
  } else if (options.tile) {
    std::cerr << options.target << ": --tile names a tile of an output folder; a program file "
              << "is listed whole\n";
    return BAD_INPUT;
  }
  const auto words = read_program_file(file);
  if (!words) {
    std::cerr << words.error() << '\n';
    return BAD_INPUT;
  }
  if (const auto program = check_program_words(*words); !program) {
    std::cerr << file.string() << ": " << program.error() << '\n';
    return BAD_INPUT;
  }
  const auto listing =
      render_listing(*words, logical_tiles_of(ox::Topology::d440().logical_to_physical()));
  if (!listing) {
    std::cerr << file.string() << ": " << listing.error() << '\n';
    return BAD_INPUT;
  }
  std::cout << file.string() << ": " << *listing;
  // From an output folder, also what the tile does in the phase, when its record reads.
  if (tile) {
    if (const auto output = read_output_folder(options.target))
      std::cout << render_tile_roles(output->description, output->built, *tile);
  }
  return SUCCESS;
}

struct TimelineOptions {
  std::string phase;
  std::string output;
  // This is the value used when the option is absent. The default_str given in main only sets what
  // the help shows, so the two must be changed together.
  std::string tiles = "all";
  bool force = false;
  bool schedule = false;
};

int run_timeline(const TimelineOptions& options) {
  std::error_code error;
  const bool from_folder = fs::is_directory(options.phase, error);
  if (from_folder && options.schedule) {
    std::cerr << options.phase << ": an output folder keeps the placement it was built with; "
              << "--schedule places a phase file (give the phase file, or build the folder "
              << "with --schedule)\n";
    return BAD_INPUT;
  }
  const auto choice = parse_lane_choice(options.tiles);
  if (!choice) {
    std::cerr << choice.error() << '\n';
    return BAD_INPUT;
  }
  const Replace replace = options.force ? Replace::Allowed : Replace::Refused;
  if (auto checked = check_output_file(options.output, replace); !checked) {
    std::cerr << checked.error() << '\n';
    return BAD_INPUT;
  }
  // A phase file is built here; an output folder already holds its placement.
  OutputFolder phase;
  if (from_folder) {
    auto output = read_output_folder(options.phase);
    if (!output) {
      std::cerr << output.error() << '\n';
      return BAD_INPUT;
    }
    phase = std::move(*output);
  } else {
    auto description = read_phase_file(options.phase);
    if (!description) {
      std::cerr << description.error().message << '\n';
      return BAD_INPUT;
    }
    ProgressBar bar(/*enabled=*/true);
    auto built =
        build_phase(ox::Topology::d440(), *description,
                    options.schedule ? Placement::Scheduled : Placement::FileOrder,
                    [&](std::size_t placed, std::size_t total) { bar.update(placed, total); });
    bar.clear();
    if (!built) {
      std::cerr << describe(built.error(), options.phase) << '\n';
      return BUILD_FAILED;
    }
    phase = {std::move(*description), std::move(*built)};
  }
  const auto lanes = choose_lanes(phase.description, phase.built, *choice);
  if (!lanes) {
    std::cerr << lanes.error() << '\n';
    return BAD_INPUT;
  }
  const std::string title = fs::path(options.phase).filename().empty()
                                ? fs::path(options.phase).parent_path().filename().string()
                                : fs::path(options.phase).filename().string();
  const std::string svg = render_timeline_svg(phase.description, phase.built, *lanes, title);
  if (auto written = write_output_file(options.output, svg, replace); !written) {
    std::cerr << written.error() << '\n';
    return BAD_INPUT;
  }
  std::cout << timeline_summary(phase.description, phase.built, *lanes, options.phase) << "wrote "
            << options.output << '\n';
  return SUCCESS;
}

int run_simulate(const std::string& folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) {
    std::cerr << folder << ": cannot read: no such folder\n";
    return BAD_INPUT;
  }
  const auto output = read_output_folder(folder);
  if (!output) {
    std::cerr << output.error() << '\n';
    return BAD_INPUT;
  }
  const auto verdict = simulate_output(*output);
  if (!verdict) {
    std::cerr << folder << ": the simulator refuses the phase: " << verdict.error() << '\n';
    return BAD_INPUT;
  }
  std::cout << render_verdict(*output, *verdict);
  return verdict->delivered() ? SUCCESS : BUILD_FAILED;
}

// The command line's refusals in the tool's own words. CLI11 reads the words; what a command
// requires, which options take one value once and which words it does not know are checked
// here, after parsing, so that every refusal names the command and what to give.
class CommandCheck {
 public:
  // Whether words the parser does not know are refused, or read by the command itself (as
  // generate reads its family's parameters).
  enum class Extras : std::uint8_t { Refused, ReadByCommand };

  explicit CommandCheck(CLI::App* command, Extras extras = Extras::Refused)
      : command_(command), extras_(extras) {
    command->allow_extras();
  }

  // An argument or option the command cannot run without; `missing` says what to give. It is
  // marked required for the help; the parser's refusal is replaced by the check's.
  CLI::Option* require(CLI::Option* option, std::string missing) {
    required_.emplace_back(option, std::move(missing));
    return option->required();
  }

  // An option that takes one value and may be given once. The parser keeps the last of a
  // repeated option, and the check refuses it.
  CLI::Option* once(CLI::Option* option) {
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    once_.push_back(option);
    return option;
  }

  // The option of this command in `words` that lacks its value ("--tile=", or the last word),
  // which the parser refuses in words of its own.
  [[nodiscard]] std::optional<std::string> option_without_value(
      std::span<char* const> words) const {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string word = words[i];
      const auto equals = word.find('=');
      const bool missing =
          equals == std::string::npos ? i + 1 == words.size() : equals + 1 == word.size();
      for (const CLI::Option* option : once_) {
        if (missing && option->check_name(word.substr(0, equals)))
          return option->get_name() + " needs a value";
      }
    }
    return std::nullopt;
  }

  // An option that means something only beside `flag`; `reason` says why.
  void needs(const CLI::Option* option, const CLI::Option* flag, std::string reason) {
    needed_.push_back({option, flag, std::move(reason)});
  }

  [[nodiscard]] CLI::App* command() const { return command_; }

  // The first refusal of the command's words, if any.
  [[nodiscard]] std::optional<std::string> refusal() const {
    const auto extras = command_->remaining();
    if (extras_ == Extras::Refused && !extras.empty()) {
      const std::string& first = extras.front();
      return first.starts_with('-') && first.size() > 1 ? "unknown option " + first
                                                        : "unexpected argument \"" + first + "\"";
    }
    for (const CLI::Option* option : once_) {
      if (option->count() > 1)
        return option->get_name() + " is given more than once; give it once";
      if (option->count() == 1 && (option->results().empty() || option->results()[0].empty()))
        return option->get_name() + " needs a value";
    }
    for (const auto& [option, missing] : required_) {
      if (option->count() == 0)
        return missing;
    }
    for (const Needed& needed : needed_) {
      if (needed.option->count() > 0 && needed.flag->count() == 0)
        return needed.option->get_name() + " goes with " + needed.flag->get_name() + ": " +
               needed.reason;
    }
    return std::nullopt;
  }

 private:
  CLI::App* command_;
  Extras extras_;
  std::vector<std::pair<const CLI::Option*, std::string>> required_;
  std::vector<const CLI::Option*> once_;
  struct Needed {
    const CLI::Option* option;
    const CLI::Option* flag;
    std::string reason;
  };
  std::vector<Needed> needed_;
};

// "ondrix-phase build: <reason>" and where to read more.
int refuse_command_line(std::string_view command, std::string_view reason) {
  const std::string name =
      command.empty() ? "ondrix-phase" : "ondrix-phase " + std::string(command);
  std::cerr << name << ": " << reason << "\nRun '" << name << " --help' for more.\n";
  return BAD_INPUT;
}

// A command line without a command: an option the tool does not know, or nothing.
int refuse_without_command(const CLI::App& app) {
  if (const auto extras = app.remaining(); !extras.empty())
    return refuse_command_line({}, "unknown option " + extras.front());
  return refuse_command_line({}, "name a command: build, list, timeline, simulate or generate");
}

// A required operand of a command: its name (a positional's, or -o's flags), its help, and
// what the refusal tells to give when it is missing.
struct Operand {
  std::string_view name;
  std::string_view help;
  std::string_view missing;
};

// What the help and the refusals say of a command: its name and summary, the argument it cannot
// run without, the footer with its examples, and -o for a command that writes (none: empty).
struct CommandText {
  std::string_view name;
  std::string_view summary;
  Operand argument;
  std::string_view footer;
  Operand output = {};
};

constexpr CommandText BUILD_TEXT{
    "build",
    "Place a phase file's transfers and write the tile programs and phase.json",
    {"phase", "The phase file (JSON)",
     "name the phase file: ondrix-phase build PHASE.json -o OUT/"},
    "Places the transfers in file order, each at the earliest offset from cycle 0 at which all\n"
    "its tiles take it (with --schedule: as the whole-phase scheduler finds shortest, which may\n"
    "cut a multicast into several sends), and writes OUT/tile-NNNN.bin (little-endian 32-bit\n"
    "words) for every busy tile and OUT/phase.json (timing per transfer and tile, the phase's\n"
    "length and lower bound, the transfers as meant). The folder is written whole or not at\n"
    "all.\n\n"
    "With --schedule, --wait-percent N (0..10000, or none for no limit; default 100) bounds how\n"
    "long a receiver of a multicast waits for the later receivers of its send: lower values cut\n"
    "more, for shorter phases and more program words. --words-percent N (100..10000, or none;\n"
    "default none) keeps the programs' words, in total and on the busiest tile, within N % of\n"
    "file order's: the shortest phase within the bound is kept.\n\n"
    "Examples:\n  ondrix-phase build examples/phases/ring-shift.json -o ring/\n"
    "  ondrix-phase build examples/phases/halo.json -o halo/ --schedule\n"
    "  ondrix-phase build card.json -o card/ --schedule --words-percent 110",
    {"-o,--output", "The output folder to create", "name the output folder: -o OUT/"}};

constexpr CommandText LIST_TEXT{
    "list",
    "Disassemble a tile program, one instruction a line",
    {"target", "An output folder of build, or a .bin file",
     "name an output folder of build (with --tile N) or a program file"},
    "Each line: word offset, issue and end cycle, the words in hex and the instruction, e.g.\n"
    "\"xpic mux=9 (tile 274) after 113\" or \"send 64 words from 0x20000 dir 2\". From an\n"
    "output folder, the listing ends with the transfers the tile sends, receives or waits for.\n\n"
    "Examples:\n  ondrix-phase list ring/ --tile 1\n  ondrix-phase list ring/tile-0001.bin"};

constexpr CommandText TIMELINE_TEXT{
    "timeline",
    "Picture a phase as SVG, one lane per tile, and summarise it",
    {"phase", "A phase file, or an output folder of build",
     "name a phase file or an output folder of build: ondrix-phase timeline PHASE.json -o "
     "phase.svg"},
    "One lane per tile, busiest first: the payloads it sends, the cycles its mux holds a\n"
    "source and the cycles its memory is written, coloured per transfer; the tile that sets\n"
    "the phase length and the lower bound are marked; hovering a bar names its transfer.\n\n"
    "Examples:\n  ondrix-phase timeline examples/phases/halo.json -o halo.svg\n"
    "  ondrix-phase timeline ring/ -o ring.svg --tiles busiest:32",
    {"-o,--output", "The SVG file to write", "name the picture to write: -o phase.svg"}};

constexpr CommandText SIMULATE_TEXT{
    "simulate",
    "Run a built phase on the fabric simulator and check every transfer",
    {"folder", "An output folder of build",
     "name an output folder of build: ondrix-phase simulate OUT/"},
    "Prints a verdict per transfer: every word delivered to exactly its buffer, and nothing\n"
    "written where no transfer meant it. Status 1 when a word is missing, wrong or stray, or\n"
    "the simulator met a fault.\n\n"
    "Example:\n  ondrix-phase simulate ring/"};

// Adds `operand`, read into `value`, to `check`'s command as required.
CLI::Option* require_operand(CommandCheck& check, const Operand& operand, std::string& value) {
  return check.require(
      check.command()->add_option(std::string(operand.name), value, std::string(operand.help)),
      std::string(operand.missing));
}

// Adds the command `text` describes to `app`, its argument read into `argument`; a command that
// writes reads its -o into `output`, which may be given once.
CommandCheck add_command(CLI::App& app, const CommandText& text, std::string& argument,
                         std::string* output = nullptr) {
  CLI::App* command = app.add_subcommand(std::string(text.name), std::string(text.summary));
  command->footer(std::string(text.footer));
  CommandCheck check(command);
  require_operand(check, text.argument, argument);
  assert((output != nullptr) == !text.output.name.empty() && "an output is described iff read");
  if (output != nullptr)
    check.once(require_operand(check, text.output, *output));
  return check;
}

// Where the phase-file format is described: the page installed beside the tool, else the page
// in the sources this tool was built from.
std::string phase_format_page() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  const std::vector<fs::path> candidates = {
      executable.parent_path() / ONDRIX_PHASE_INSTALLED_DOCS / "phase-format.md",
      fs::path(ONDRIX_PHASE_SOURCE_DOCS) / "phase-format.md"};
  for (const fs::path& page : candidates) {
    if (!page.is_relative() && fs::is_regular_file(page, error))
      return page.lexically_normal().string();
  }
  return "docs/phase-format.md in the ondrix-exchange sources";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Builds, lists, pictures and simulates one exchange phase of the Ondrix d440 card.",
               "ondrix-phase"};
  app.set_version_flag("--version", "ondrix-phase " ONDRIX_VERSION, "Print the version and exit");
  app.require_subcommand(1);
  app.allow_extras();
  app.footer(
      "Exit status: 0 success, 1 the phase cannot be built (or does not deliver), 2 a bad\n"
      "command line or input.\n"
      "The phase file format: " +
      phase_format_page() + ". Run 'ondrix-phase COMMAND --help' for more.");

  BuildOptions build;
  CommandCheck build_check = add_command(app, BUILD_TEXT, build.phase, &build.output);
  CLI::App* build_command = build_check.command();
  build_command->add_flag("--force", build.force,
                          "Replace an existing output folder (only one ondrix-phase wrote)");
  build_command->add_flag("-q,--quiet", build.quiet, "No progress bar and no summary");
  CLI::Option* schedule_flag = build_command->add_flag(
      "--schedule", build.schedule,
      "Place the transfers with the whole-phase scheduler, not in file order");
  for (const PercentOption& option : PERCENT_OPTIONS) {
    build_check.needs(
        build_check.once(build_command
                             ->add_option(std::string(option.name), build.*option.given,
                                          std::string(option.help))
                             ->type_name("N")),
        schedule_flag, "it sets the scheduler's trade between cycles and program words");
  }

  ListOptions list;
  CommandCheck list_check = add_command(app, LIST_TEXT, list.target);
  CLI::App* list_command = list_check.command();
  list_check.once(
      list_command->add_option("--tile", list.tile, "The tile to list from an output folder")
          ->type_name("UINT"));

  TimelineOptions timeline;
  CommandCheck timeline_check = add_command(app, TIMELINE_TEXT, timeline.phase, &timeline.output);
  CLI::App* timeline_command = timeline_check.command();
  timeline_check.once(timeline_command
                          ->add_option("--tiles", timeline.tiles,
                                       "all (every busy tile), busiest:N, or tiles such as 1,2,3 "
                                       "or 0-15")
                          ->option_text("TEXT=all"));
  timeline_command->add_flag("--force", timeline.force, "Replace an existing file");
  timeline_command->add_flag("--schedule", timeline.schedule,
                             "Build a phase file with the whole-phase scheduler");

  std::string simulate_folder;
  const CommandCheck simulate_check = add_command(app, SIMULATE_TEXT, simulate_folder);
  const CLI::App* simulate_command = simulate_check.command();

  const GenerateCommand generate(app);
  CommandCheck generate_check(generate.command(), CommandCheck::Extras::ReadByCommand);
  CLI::App& generate_command = *generate.command();
  generate_check.require(generate_command.get_option("family"),
                         "name a workload family: ondrix-phase generate FAMILY --seed N -o "
                         "PHASE.json");
  generate_check.require(generate_check.once(generate_command.get_option("--seed")),
                         "give the seed of the random draws: --seed N");
  generate_check.require(generate_check.once(generate_command.get_option("--output")),
                         "name the phase file to write: -o PHASE.json");

  // CLI11 reads an unknown command as a stray argument; name it and the commands instead.
  const std::vector<const CommandCheck*> commands{&build_check, &list_check, &timeline_check,
                                                  &simulate_check, &generate_check};
  if (argc > 1 && argv[1][0] != '-' &&
      std::ranges::none_of(commands, [&](const CommandCheck* command) {
        return command->command()->get_name() == argv[1];
      })) {
    std::cerr << "ondrix-phase: unknown command \"" << argv[1] << "\" (commands:";
    for (const CommandCheck* command : commands)
      std::cerr << ' ' << command->command()->get_name();
    std::cerr << ")\n";
    return BAD_INPUT;
  }

  const auto parsed_command = [&] {
    return std::ranges::find_if(
        commands, [](const CommandCheck* command) { return command->command()->parsed(); });
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::RequiredError& error) {
    const auto parsed = parsed_command();
    if (parsed == commands.end())
      return refuse_without_command(app);
    if (const auto refusal = (*parsed)->refusal())
      return refuse_command_line((*parsed)->command()->get_name(), *refusal);
    return app.exit(error) == 0 ? SUCCESS : BAD_INPUT;
  } catch (const CLI::ArgumentMismatch& error) {
    const auto parsed = parsed_command();
    if (parsed != commands.end()) {
      if (const auto refusal = (*parsed)->option_without_value(std::span<char* const>(argv, argc)))
        return refuse_command_line((*parsed)->command()->get_name(), *refusal);
    }
    return app.exit(error) == 0 ? SUCCESS : BAD_INPUT;
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? SUCCESS : BAD_INPUT;
  }

  const auto parsed = parsed_command();
  if (parsed == commands.end())
    return refuse_without_command(app);
  if (const auto refusal = (*parsed)->refusal())
    return refuse_command_line((*parsed)->command()->get_name(), *refusal);

  if (build_command->parsed())
    return run_build(build);
  if (list_command->parsed())
    return run_list(list);
  if (timeline_command->parsed())
    return run_timeline(timeline);
  if (simulate_command->parsed())
    return run_simulate(simulate_folder);
  if (generate.parsed())
    return generate.run();
  return BAD_INPUT;
}
