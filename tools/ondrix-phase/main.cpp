// ondrix-phase: builds, lists, pictures and simulates one exchange phase of the d440 card.
//
//   ondrix-phase build PHASE.json -o OUT/       place the transfers, write the programs
//   ondrix-phase list OUT/ --tile N             disassemble a tile's program (or FILE.bin)
//   ondrix-phase timeline PHASE.json -o a.svg   picture the phase (or OUT/ of a build)
//   ondrix-phase simulate OUT/                  run the programs, check every transfer
//   ondrix-phase generate FAMILY --seed N -o F  write a phase file of generated traffic
//
// Output goes to standard output, diagnostics to standard error. Exit status: 0 success, 1 the
// phase cannot be built (or, simulated, does not deliver), 2 a bad command line or input file.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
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
  explicit ProgressBar(bool enabled) : enabled_(enabled && isatty(STDERR_FILENO) == 1) {}

  void update(std::size_t placed, std::size_t total) {
    if (!enabled_)
      return;
    const auto now = Clock::now();
    if (now - start_ < SHOW_AFTER || (now - last_ < REDRAW_EVERY && placed != total))
      return;
    last_ = now;
    shown_ = true;
    constexpr std::size_t WIDTH = 40;
    const std::size_t filled = total == 0 ? WIDTH : placed * WIDTH / total;
    std::fprintf(stderr, "\rplacing transfers [%s%s] %zu/%zu", std::string(filled, '#').c_str(),
                 std::string(WIDTH - filled, ' ').c_str(), placed, total);
    std::fflush(stderr);
  }

  // Removes the bar, so that what follows on standard error starts a clean line.
  void clear() {
    if (shown_)
      std::fprintf(stderr, "\r\033[K");
    shown_ = false;
    enabled_ = false;
  }

  ~ProgressBar() { clear(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto SHOW_AFTER = std::chrono::milliseconds(300);
  static constexpr auto REDRAW_EVERY = std::chrono::milliseconds(50);

  bool enabled_;
  bool shown_ = false;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_{};
};

struct BuildOptions {
  std::string phase;
  std::string output;
  bool force = false;
  bool quiet = false;
  bool schedule = false;
};

int run_build(const BuildOptions& options) {
  const auto description = read_phase_file(options.phase);
  if (!description) {
    std::cerr << description.error().message << '\n';
    return BAD_INPUT;
  }
  const Replace replace = options.force ? Replace::Allowed : Replace::Refused;
  if (auto target = check_output_folder(options.output, replace); !target) {
    std::cerr << target.error() << '\n';
    return BAD_INPUT;
  }
  const ox::Topology topology = ox::Topology::d440();
  std::optional<BuiltPhase> built;
  {
    ProgressBar bar(!options.quiet);
    auto result = build_phase(
        topology, *description, options.schedule ? Placement::Scheduled : Placement::FileOrder,
        [&](std::size_t placed, std::size_t total) { bar.update(placed, total); });
    bar.clear();
    if (!result) {
      std::cerr << describe(result.error(), options.phase) << '\n';
      return BUILD_FAILED;
    }
    built = std::move(*result);
  }
  if (auto written = write_output_folder(options.output, *description, *built, replace); !written) {
    std::cerr << written.error() << '\n';
    return BAD_INPUT;
  }
  if (!options.quiet) {
    std::size_t busy = 0;
    for (const auto& program : built->phase.programs)
      busy += program.has_value() ? 1 : 0;
    std::cout << options.phase << ": " << description->transfers.size() << " transfers placed "
              << placed_how(built->placement) << ", " << busy << " busy tiles, "
              << built->phase.event_cycles << " cycles (lower bound " << built->lower_bound.cycles
              << ", tile " << built->longest_tile << " sets the length); wrote " << options.output
              << '\n';
  }
  return SUCCESS;
}

struct ListOptions {
  std::string target;
  std::optional<std::uint32_t> tile;
};

int run_list(const ListOptions& options) {
  std::error_code error;
  fs::path file = options.target;
  if (fs::is_directory(options.target, error)) {
    if (!options.tile) {
      std::cerr << options.target << ": a folder: name the tile to list with --tile N\n";
      return BAD_INPUT;
    }
    if (*options.tile >= D440_TILE_COUNT) {
      std::cerr << "--tile: tile " << *options.tile << " is not on the d440 card (0.."
                << D440_TILE_COUNT - 1 << ")\n";
      return BAD_INPUT;
    }
    file = fs::path(options.target) / program_file_name(static_cast<std::uint16_t>(*options.tile));
    if (!fs::exists(file, error) && fs::exists(fs::path(options.target) / PHASE_RECORD_NAME)) {
      std::cerr << options.target << ": tile " << *options.tile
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
  const auto listing =
      render_listing(*words, logical_tiles_of(ox::Topology::d440().logical_to_physical()));
  if (!listing) {
    std::cerr << file.string() << ": " << listing.error() << '\n';
    return BAD_INPUT;
  }
  std::cout << file.string() << ": " << *listing;
  // From an output folder, also what the tile does in the phase, when its record reads.
  if (options.tile) {
    if (const auto output = read_output_folder(options.target))
      std::cout << render_tile_roles(output->description, output->built,
                                     static_cast<std::uint16_t>(*options.tile));
  }
  return SUCCESS;
}

struct TimelineOptions {
  std::string phase;
  std::string output;
  std::string tiles = "all";
  bool force = false;
  bool schedule = false;
};

int run_timeline(const TimelineOptions& options) {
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
  std::error_code error;
  if (fs::is_directory(options.phase, error)) {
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
  const std::string title = fs::path(options.phase).filename().empty()
                                ? fs::path(options.phase).parent_path().filename().string()
                                : fs::path(options.phase).filename().string();
  const std::string svg = render_timeline_svg(phase.description, phase.built, lanes, title);
  if (auto written = write_output_file(options.output, svg, replace); !written) {
    std::cerr << written.error() << '\n';
    return BAD_INPUT;
  }
  std::cout << timeline_summary(phase.description, phase.built, lanes, options.phase) << "wrote "
            << options.output << '\n';
  return SUCCESS;
}

int run_simulate(const std::string& folder) {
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Builds, lists, pictures and simulates one exchange phase of the Ondrix d440 card.",
               "ondrix-phase"};
  app.require_subcommand(1);
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    return "ondrix-phase: " + std::string(error.what()) +
           "\nRun 'ondrix-phase --help' or 'ondrix-phase COMMAND --help' for more.\n";
  });
  app.footer(
      "Exit status: 0 success, 1 the phase cannot be built (or does not deliver), 2 a bad\n"
      "command line or input.\n"
      "The phase file format: docs/phase-format.md. Run 'ondrix-phase COMMAND --help' for more.");

  BuildOptions build;
  CLI::App* build_command = app.add_subcommand(
      "build", "Place a phase file's transfers and write the tile programs and phase.json");
  build_command->add_option("phase", build.phase, "The phase file (JSON)")->required();
  build_command->add_option("-o,--output", build.output, "The output folder to create")->required();
  build_command->add_flag("--force", build.force,
                          "Replace an existing output folder (only one ondrix-phase wrote)");
  build_command->add_flag("-q,--quiet", build.quiet, "No progress bar and no summary");
  build_command->add_flag("--schedule", build.schedule,
                          "Place the transfers with the whole-phase scheduler, not in file order");
  build_command->footer(
      "Places the transfers in file order, each at the earliest offset from cycle 0 at which all\n"
      "its tiles take it (with --schedule: as the whole-phase scheduler finds shortest, which may\n"
      "cut a multicast into several sends), and writes OUT/tile-NNNN.bin (little-endian 32-bit\n"
      "words) for every busy tile and OUT/phase.json (timing per transfer and tile, the phase's\n"
      "length and lower bound, the transfers as meant). The folder is written whole or not at\n"
      "all.\n\n"
      "Examples:\n  ondrix-phase build examples/phases/ring-shift.json -o ring/\n"
      "  ondrix-phase build examples/phases/halo.json -o halo/ --schedule");

  ListOptions list;
  CLI::App* list_command =
      app.add_subcommand("list", "Disassemble a tile program, one instruction a line");
  list_command->add_option("target", list.target, "An output folder of build, or a .bin file")
      ->required();
  list_command->add_option("--tile", list.tile, "The tile to list from an output folder");
  list_command->footer(
      "Each line: word offset, issue and end cycle, the words in hex and the instruction, e.g.\n"
      "\"xpic mux=9 (tile 274) after 113\" or \"send 64 words from 0x20000 dir 2\". From an\n"
      "output folder, the listing ends with the transfers the tile sends, receives or waits "
      "for.\n\n"
      "Examples:\n  ondrix-phase list ring/ --tile 1\n  ondrix-phase list ring/tile-0001.bin");

  // CLI11 reads an unknown command as a stray argument and asks for a command; name it instead.
  TimelineOptions timeline;
  CLI::App* timeline_command =
      app.add_subcommand("timeline", "Picture a phase as SVG, one lane per tile, and summarise it");
  timeline_command
      ->add_option("phase", timeline.phase, "A phase file, or an output folder of build")
      ->required();
  timeline_command->add_option("-o,--output", timeline.output, "The SVG file to write")->required();
  timeline_command
      ->add_option("--tiles", timeline.tiles,
                   "all (every busy tile), busiest:N, or tiles such as 1,2,3 or 0-15")
      ->default_str("all");
  timeline_command->add_flag("--force", timeline.force, "Replace an existing file");
  timeline_command->add_flag("--schedule", timeline.schedule,
                             "Build a phase file with the whole-phase scheduler");
  timeline_command->footer(
      "One lane per tile, busiest first: the payloads it sends, the cycles its mux holds a\n"
      "source and the cycles its memory is written, coloured per transfer; the tile that sets\n"
      "the phase length and the lower bound are marked; hovering a bar names its transfer.\n\n"
      "Examples:\n  ondrix-phase timeline examples/phases/halo.json -o halo.svg\n"
      "  ondrix-phase timeline ring/ -o ring.svg --tiles busiest:32");

  std::string simulate_folder;
  CLI::App* simulate_command = app.add_subcommand(
      "simulate", "Run a built phase on the fabric simulator and check every transfer");
  simulate_command->add_option("folder", simulate_folder, "An output folder of build")->required();
  simulate_command->footer(
      "Prints a verdict per transfer: every word delivered to exactly its buffer, and nothing\n"
      "written where no transfer meant it. Status 1 when a word is missing, wrong or stray, or\n"
      "the simulator met a fault.\n\n"
      "Example:\n  ondrix-phase simulate ring/");

  const GenerateCommand generate(app);
  const std::vector<const CLI::App*> commands{build_command, list_command, timeline_command,
                                              simulate_command, generate.command()};
  if (argc > 1 && argv[1][0] != '-' && std::ranges::none_of(commands, [&](const CLI::App* command) {
        return command->get_name() == argv[1];
      })) {
    std::cerr << "ondrix-phase: unknown command \"" << argv[1] << "\" (commands:";
    for (const CLI::App* command : commands)
      std::cerr << ' ' << command->get_name();
    std::cerr << ")\n";
    return BAD_INPUT;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? SUCCESS : BAD_INPUT;
  }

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
