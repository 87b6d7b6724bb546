// ondrix_family_sweep: every workload family over many seeds and parameter points, scheduled
// at the chosen effort and in list order, one line per instance and a summary per family.
//
//   build/release/bench/ondrix_family_sweep --quick                # a few seconds
//   build/release/bench/ondrix_family_sweep --csv sweep.csv        # the full sweep
//   build/release/bench/ondrix_family_sweep --family mix --seeds 3
//   build/release/bench/ondrix_family_sweep --family wide-multicast --words-percent 125
//
// Per instance: the requests, the lower bound, list-order and scheduled cycles and their
// ratios to the bound, the total and the busiest tile's program words of both phases and their
// ratios (scheduled / list order), and the time of the scheduled call and of the list-order
// build (schedule_phase with PlacementOrder::AsGiven) and their ratio. Instances run one after
// the other, so that their times are not disturbed by each other.
// Exit status: 0 when every instance generated and scheduled, no scheduled phase is longer
// than list order and, with --words-percent, every scheduled phase's program words lie within
// the bound; 1 otherwise, 2 a bad command line.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <ondrix/exchange/topology.hpp>
#include <ondrix/scheduling/schedule.hpp>
#include <ondrix/workloads/families.hpp>

#include "family_sweep_points.hpp"

namespace {

namespace ox = ondrix_exchange;
namespace sched = ondrix_exchange::scheduling;
namespace wl = ondrix_exchange::workloads;
using ondrix_bench::SweepPoint;
using Clock = std::chrono::steady_clock;

// Filled once by parse_options and only read afterwards. The numeric defaults other than seeds are
// the scheduler's own constants, so leaving an option out runs the scheduler as it comes.
struct Options {
  bool help = false;
  bool quick = false;
  std::optional<std::string> family;
  std::uint32_t seeds = 10;
  std::uint32_t threads = sched::DEFAULT_SCHEDULE_THREADS;
  std::uint32_t effort = sched::DEFAULT_SCHEDULE_EFFORT;
  std::uint32_t wait_percent = sched::DEFAULT_RECEIVER_WAIT_PERCENT;
  // This default is a sentinel, not a percentage: while it stands, main leaves the words check out
  // of the exit status.
  std::uint32_t words_percent = sched::NO_PROGRAM_WORDS_BOUND;
  std::optional<std::string> csv;
};

constexpr std::string_view USAGE =
    "usage: ondrix_family_sweep [--help] [--quick] [--family NAME] [--seeds N] [--threads N]\n"
    "                           [--effort N] [--wait-percent P] [--words-percent P] [--csv FILE]\n"
    "  --help           this text\n"
    "  --quick          small instances of every family, 3 seeds unless --seeds\n"
    "  --family         only this family\n"
    "  --seeds          seeds per parameter point (default 10; 1, 2, ... N)\n"
    "  --threads        threads of every scheduling call (default 4)\n"
    "  --effort         the scheduler's effort (default 3)\n"
    "  --wait-percent   ScheduleOptions::receiver_wait_percent (default 100; none: no limit)\n"
    "  --words-percent  ScheduleOptions::program_words_percent (default none: no bound)\n"
    "  --csv            also write every instance to FILE as CSV\n"
    "example: ondrix_family_sweep --family wide-multicast --seeds 3 --words-percent 150\n";

// The whole text must be one number that fits 32 bits: "12" gives 12, while "12x" leaves the x
// unread, so eof is not reached and the result is empty. "0" and "4294967296" are refused too.
std::optional<std::uint32_t> parse_count(const std::string& text) {
  std::uint32_t value = 0;
  std::istringstream in(text);
  if (!(in >> value) || !in.eof() || value == 0)
    return std::nullopt;
  return value;
}

// A percentage option: a whole number, or "none" for `none`.
std::optional<std::uint32_t> parse_percent(const std::string& text, std::uint32_t none) {
  if (text == "none")
    return none;
  std::uint32_t value = 0;
  std::istringstream in(text);
  // Zero is accepted here, unlike in parse_count. A number equal to the sentinel is refused, so
  // that the sentinel can only come from the word none.
  if (!(in >> value) || !in.eof() || value == none)
    return std::nullopt;
  return value;
}

// One pass over the arguments, a later option overriding an earlier one. An empty result means the
// message is already on stderr, and main only has to turn it into status 2.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  // Kept apart from the count because an explicit --seeds 10 looks the same as the default, yet
  // must survive --quick.
  bool seeds_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--quick") {
      options.quick = true;
      continue;
    }
    // Returns at once, so arguments after --help are not looked at, while an error in front of it
    // has already ended the parse.
    if (word == "--help") {
      options.help = true;
      return options;
    }
    // The two options without a value are handled above, so whatever gets here needs a following
    // argument, and argv[++i] below stays within argc.
    if (i + 1 == argc) {
      std::cerr << "ondrix_family_sweep: " << word << ": needs a value\n" << USAGE;
      return std::nullopt;
    }
    const std::string value = argv[++i];
    std::optional<std::uint32_t> count;
    if (word == "--family") {
      // Refused at parse time because a name that matches no point would leave an empty instance
      // list, which main's final check would count as success.
      if (wl::find_family(value) == nullptr) {
        std::cerr << "ondrix_family_sweep: --family: no family \"" << value << "\"\n";
        return std::nullopt;
      }
      options.family = value;
      continue;
    }
    if (word == "--csv") {
      options.csv = value;
      continue;
    }
    if (word == "--wait-percent" || word == "--words-percent") {
      // One flag picks both the sentinel passed to the parser and the field assigned below. The
      // two must agree, since each limit has its own constant for none.
      const bool wait = word == "--wait-percent";
      const auto percent = parse_percent(
          value, wait ? sched::NO_RECEIVER_WAIT_LIMIT : sched::NO_PROGRAM_WORDS_BOUND);
      if (!percent) {
        std::cerr << "ondrix_family_sweep: " << word << ": \"" << value
                  << "\" is neither a whole number nor none\n";
        return std::nullopt;
      }
      (wait ? options.wait_percent : options.words_percent) = *percent;
      continue;
    }
    count = parse_count(value);
    if (!count) {
      std::cerr << "ondrix_family_sweep: " << word << ": \"" << value
                << "\" is not a positive whole number\n";
      return std::nullopt;
    }
    if (word == "--seeds") {
      options.seeds = *count;
      seeds_given = true;
    } else if (word == "--threads") {
      options.threads = *count;
    } else if (word == "--effort") {
      options.effort = *count;
    } else {
      std::cerr << "ondrix_family_sweep: unknown option " << word << '\n' << USAGE;
      return std::nullopt;
    }
  }
  // Decided after the loop, so the order of the arguments does not matter: --quick --seeds 5 and
  // --seeds 5 --quick both give 5, and --quick alone gives 3.
  if (options.quick && !seeds_given)
    options.seeds = 3;
  return options;
}

struct ProgramWords {
  std::uint64_t total = 0;
  std::uint64_t busiest = 0;
};

// Entries without a program are skipped. Programs of 10 and 25 words around an empty entry give
// total 35 and busiest 25; a phase with no programs gives 0 for both.
ProgramWords program_words(const ox::PhasePrograms& phase) {
  ProgramWords words;
  for (const auto& program : phase.programs) {
    if (program) {
      words.total += program->size();
      words.busiest = std::max<std::uint64_t>(words.busiest, program->size());
    }
  }
  return words;
}

// A zero denominator gives the neutral 1.0, whatever the numerator, which keeps infinities and NaN
// out of the tables and medians. 110 over 100 gives 1.1.
double ratio(double numerator, double denominator) {
  return denominator > 0 ? numerator / denominator : 1.0;
}

// One row of the sweep: main sets point and seed, run_instance the rest. Figures that a failure
// leaves unset stay 0, so error has to be looked at before any of them is used.
struct Instance {
  // Not owned: it points into main's vector of points, which must outlive the instances and must
  // not grow or move its elements meanwhile.
  const SweepPoint* point = nullptr;
  std::uint64_t seed = 0;
  std::string parameters;  // the settings given (defaults left out)
  std::string error;       // why it has no figures; empty when it has
  std::size_t requests = 0;
  double words_scale = 1;
  std::uint32_t bound = 0;
  std::uint32_t list_cycles = 0;
  std::uint32_t scheduled_cycles = 0;
  std::uint32_t strategy = 0;
  ProgramWords list_words;
  ProgramWords scheduled_words;
  double schedule_seconds = 0;
  double list_seconds = 0;

  [[nodiscard]] double scheduled_ratio() const { return ratio(scheduled_cycles, bound); }
  [[nodiscard]] double list_ratio() const { return ratio(list_cycles, bound); }
  [[nodiscard]] double total_words_ratio() const {
    return ratio(static_cast<double>(scheduled_words.total), static_cast<double>(list_words.total));
  }
  [[nodiscard]] double busiest_words_ratio() const {
    return ratio(static_cast<double>(scheduled_words.busiest),
                 static_cast<double>(list_words.busiest));
  }
  // Above 1 the scheduled call took longer than the list-order build; 0.5 s against 0.1 s gives 5.
  [[nodiscard]] double time_ratio() const { return ratio(schedule_seconds, list_seconds); }
};

std::string settings_text(const SweepPoint& point) {
  std::string text;
  for (const auto& setting : point.settings) {
    std::ostringstream value;
    // Streamed rather than passed to std::to_string, which would print 0.05 as 0.050000. A point
    // then reads like "share=0.05 max-words=32".
    value << setting.value;
    text += (text.empty() ? "" : " ") + setting.name + "=" + value.str();
  }
  return text.empty() ? "defaults" : text;
}

// Fills the instance in place and reports failure only through its error text, so that one refused
// workload does not stop the sweep.
void run_instance(const ox::Topology& topology, const Options& options, Instance& instance) {
  instance.parameters = settings_text(*instance.point);
  const auto workload =
      wl::generate(topology, instance.point->family, instance.point->settings, instance.seed);
  if (!workload) {
    instance.error = "generate: " + wl::to_string(workload.error());
    return;
  }
  instance.requests = workload->requests.size();
  instance.words_scale = workload->words_scale;
  // Only the order is set; effort, threads and the two percentages from the command line go to the
  // other call alone, so the baseline does not shift with them.
  sched::ScheduleOptions list_order;
  list_order.order = sched::PlacementOrder::AsGiven;
  sched::ScheduleOptions optimized;
  optimized.effort = options.effort;
  optimized.threads = options.threads;
  optimized.receiver_wait_percent = options.wait_percent;
  optimized.program_words_percent = options.words_percent;

  // The clock is read right around each call, which keeps workload generation and the word counts
  // below out of both times.
  auto start = Clock::now();
  // A refusal here is not acted on until the scheduled figures are stored, so those are kept even
  // when list order has none.
  const auto listed = sched::schedule_phase(topology, workload->requests, list_order);
  instance.list_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  start = Clock::now();
  const auto scheduled = sched::schedule_phase(topology, workload->requests, optimized);
  instance.schedule_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Without this result there is no lower bound to compare against, so the list-order cycles and
  // words are not recorded either.
  if (!scheduled) {
    std::ostringstream text;
    text << "schedule: " << scheduled.error();
    instance.error = text.str();
    return;
  }
  // This one bound is the denominator for both the scheduled and the list-order ratio.
  instance.bound = scheduled->lower_bound.cycles;
  instance.scheduled_cycles = scheduled->phase.event_cycles;
  instance.strategy = strategy_number(scheduled->strategy);
  instance.scheduled_words = program_words(scheduled->phase);
  if (!listed) {
    // List order refusing while another strategy places everything leaves no list figures.
    std::ostringstream text;
    text << "list order: " << listed.error();
    instance.error = text.str();
    return;
  }
  instance.list_cycles = listed->phase.event_cycles;
  instance.list_words = program_words(listed->phase);
}

constexpr std::string_view CSV_HEADER =
    "family,parameters,seed,requests,words_scale,bound_cycles,list_cycles,scheduled_cycles,"
    "scheduled_per_bound,list_per_bound,strategy,list_total_words,scheduled_total_words,"
    "total_words_ratio,list_busiest_words,scheduled_busiest_words,busiest_words_ratio,"
    "schedule_ms,list_ms,time_ratio,error";

// The fields must stay in the order of CSV_HEADER. Parameters and error are quoted since free text
// may hold commas. A failed instance still gets a row: its unset counts are 0, and ratios over an
// unset figure are 1, so filter on the error column first. The caller adds the newline.
std::string csv_line(const Instance& instance) {
  std::ostringstream out;
  out << instance.point->family << ",\"" << instance.parameters << "\"," << instance.seed << ','
      << instance.requests << ',' << instance.words_scale << ',' << instance.bound << ','
      << instance.list_cycles << ',' << instance.scheduled_cycles << ','
      << instance.scheduled_ratio() << ',' << instance.list_ratio() << ',' << instance.strategy
      << ',' << instance.list_words.total << ',' << instance.scheduled_words.total << ','
      << instance.total_words_ratio() << ',' << instance.list_words.busiest << ','
      << instance.scheduled_words.busiest << ',' << instance.busiest_words_ratio() << ','
      << instance.schedule_seconds * 1e3 << ',' << instance.list_seconds * 1e3 << ','
      << instance.time_ratio() << ",\"" << instance.error << '"';
  return out.str();
}

// The column widths repeat those in print_instance and have to change together with them. The
// three s/l columns are, from left to right, the ratios of total words, busiest tile's words and
// time.
void print_header() {
  std::printf("%-15s %-8s %8s %8s %8s %8s %6s %6s %9s %9s %5s %6s %6s %5s %8s %8s %5s  %s\n",
              "family", "seed", "requests", "bound", "list", "sched", "s/b", "l/b", "words.l",
              "words.s", "s/l", "busy.l", "busy.s", "s/l", "sched.ms", "list.ms", "s/l",
              "parameters");
}

// A failed instance prints its error in place of the figures, which would be zeros. The family is
// copied into a std::string because %s needs a terminated string and a string_view does not
// promise one.
void print_instance(const Instance& instance) {
  if (!instance.error.empty()) {
    std::printf("%-15s %-8llu FAILED %s  %s\n", std::string(instance.point->family).c_str(),
                static_cast<unsigned long long>(instance.seed), instance.error.c_str(),
                instance.parameters.c_str());
    return;
  }
  std::printf(
      "%-15s %-8llu %8zu %8u %8u %8u %6.3f %6.3f %9llu %9llu %5.2f %6llu %6llu %5.2f %8.1f "
      "%8.1f %5.2f  %s%s\n",
      std::string(instance.point->family).c_str(), static_cast<unsigned long long>(instance.seed),
      instance.requests, instance.bound, instance.list_cycles, instance.scheduled_cycles,
      instance.scheduled_ratio(), instance.list_ratio(),
      static_cast<unsigned long long>(instance.list_words.total),
      static_cast<unsigned long long>(instance.scheduled_words.total), instance.total_words_ratio(),
      static_cast<unsigned long long>(instance.list_words.busiest),
      static_cast<unsigned long long>(instance.scheduled_words.busiest),
      instance.busiest_words_ratio(), instance.schedule_seconds * 1e3, instance.list_seconds * 1e3,
      instance.time_ratio(), instance.parameters.c_str(),
      instance.words_scale < 1 ? " (words scaled to fit)" : "");
}

// Takes a copy because it sorts. With an even count it averages the two middle values: 1.4, 1.0,
// 1.2, 1.1 sort to 1.0, 1.1, 1.2, 1.4, middle is 2 and the result is 1.15.
double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The empty case must come first, since max_element would return the end iterator. A family whose
// instances all failed therefore shows 0.
double largest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::ranges::max_element(values);
}

// Per family: how many instances, how many failed or came out longer than list order or above
// 1.05 x the bound; median and worst of each ratio; the worst instance's parameters and seed.
void print_summary(const std::vector<Instance>& instances) {
  std::map<std::string_view, std::vector<const Instance*>> by_family;
  for (const Instance& instance : instances)
    by_family[instance.point->family].push_back(&instance);
  std::printf("\n%-15s %5s %6s %6s %6s %7s %7s %7s %7s %7s %7s %7s %7s %7s  %s\n", "family", "runs",
              "failed", ">list", ">1.05", "med s/b", "max s/b", "med l/b", "med w/l", "max w/l",
              "med b/l", "max b/l", "med t/l", "max t/l", "worst instance (scheduled / bound)");
  // Walks the library's list instead of the map, which would sort the families by name. The lookup
  // adds an empty entry for a family that was not run, and that one is skipped.
  for (const wl::FamilyInfo& family : wl::families()) {
    const auto& members = by_family[family.name];
    if (members.empty())
      continue;
    std::vector<double> scheduled;
    std::vector<double> listed;
    std::vector<double> totals;
    std::vector<double> busiest;
    std::vector<double> times;
    std::size_t failed = 0;
    std::size_t longer = 0;
    std::size_t above = 0;
    const Instance* worst = nullptr;
    for (const Instance* instance : members) {
      // Failed instances count towards runs and failed only; their zeros would pull the medians
      // down.
      if (!instance->error.empty()) {
        ++failed;
        continue;
      }
      scheduled.push_back(instance->scheduled_ratio());
      listed.push_back(instance->list_ratio());
      totals.push_back(instance->total_words_ratio());
      busiest.push_back(instance->busiest_words_ratio());
      times.push_back(instance->time_ratio());
      longer += instance->scheduled_cycles > instance->list_cycles ? 1 : 0;
      above += instance->scheduled_ratio() > 1.05 ? 1 : 0;
      // The comparison is strict, so among equal ratios the first instance run is the one named.
      if (worst == nullptr || instance->scheduled_ratio() > worst->scheduled_ratio())
        worst = instance;
    }
    const std::string worst_text =
        worst == nullptr ? "-" : worst->parameters + " seed " + std::to_string(worst->seed);
    std::printf(
        "%-15s %5zu %6zu %6zu %6zu %7.3f %7.3f %7.3f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f  %s\n",
        std::string(family.name).c_str(), members.size(), failed, longer, above, median(scheduled),
        largest(scheduled), median(listed), median(totals), largest(totals), median(busiest),
        largest(busiest), median(times), largest(times), worst_text.c_str());
  }
}

}  // namespace

// Parses, lays out every instance, runs and prints them one by one, then writes the summary and
// the optional CSV. A CSV that cannot be written also ends with 2.
int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options)
    return 2;
  if (options->help) {
    std::cout << USAGE;
    return 0;
  }
  const auto topology = ox::Topology::d440();
  const auto points = ondrix_bench::sweep_points(options->quick ? ondrix_bench::SweepSize::Quick
                                                                : ondrix_bench::SweepSize::Full);
  std::vector<Instance> instances;
  for (const SweepPoint& point : points) {
    if (options->family && point.family != *options->family)
      continue;
    // Seeds start at 1, and the 64-bit counter lets the loop end even for the largest 32-bit
    // count. The quick sweep has 11 points, so its 3 seeds make 33 instances.
    for (std::uint64_t seed = 1; seed <= options->seeds; ++seed) {
      Instance instance;
      instance.point = &point;
      instance.seed = seed;
      instances.push_back(std::move(instance));
    }
  }

  print_header();
  std::fflush(stdout);
  for (Instance& instance : instances) {
    run_instance(topology, *options, instance);
    print_instance(instance);
    // Stdout is usually block-buffered when piped or redirected; flushing per instance keeps the
    // progress of a long sweep visible.
    std::fflush(stdout);
  }
  print_summary(instances);

  if (options->csv) {
    const std::filesystem::path path = *options->csv;
    // Rows go to a neighbouring file that is renamed only after the stream check, so a failed
    // write detected there leaves an earlier CSV at the requested path as it was.
    const std::filesystem::path temporary = path.string() + ".partial";
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << CSV_HEADER << '\n';
      for (const Instance& instance : instances)
        out << csv_line(instance) << '\n';
      // Stream errors are sticky, so this one check also covers a failed open and an earlier
      // failed row. The enclosing block closes the file before the rename.
      if (!out) {
        std::cerr << "ondrix_family_sweep: cannot write " << temporary << '\n';
        return 2;
      }
    }
    std::filesystem::rename(temporary, path);
  }

  // The bound of ScheduleOptions::program_words_percent, on the words both phases reported.
  const std::uint64_t scale = std::max<std::uint32_t>(options->words_percent, 100);
  // Cross-multiplied in integers to avoid rounding. At 125 percent, 1000 list-order words allow
  // 1250, as 1250 * 100 equals 1000 * 125. The scale is at least 100, so asking for 80 still
  // accepts as many words as list order.
  const auto within_words_bound = [&](const Instance& instance) {
    return options->words_percent == sched::NO_PROGRAM_WORDS_BOUND ||
           (instance.scheduled_words.total * 100 <= instance.list_words.total * scale &&
            instance.scheduled_words.busiest * 100 <= instance.list_words.busiest * scale);
  };
  // The error test is needed because an instance that failed to generate has only zeros, and 0 <=
  // 0 would pass. Equal cycles are good enough.
  const bool all_good = std::ranges::all_of(instances, [&](const Instance& instance) {
    return instance.error.empty() && instance.scheduled_cycles <= instance.list_cycles &&
           within_words_bound(instance);
  });
  return all_good ? 0 : 1;
}
