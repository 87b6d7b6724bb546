// The family table, parameter settings and their refusals, and generate().
#include "ondrix/workloads/families.hpp"

#include <array>
#include <cmath>
#include <ostream>
#include <sstream>

#include "generators.hpp"

namespace ondrix_exchange::workloads {

namespace {

using detail::Generator;
using enum ParameterKind;

constexpr double MOST_WORDS = detail::MOST_WORDS;

// Every family must list this parameter, because generate() reads "scale-to-fit" whichever family
// was chosen.
constexpr ParameterInfo SCALE_TO_FIT{
    "scale-to-fit",
    "scale all words down where a tile's memory cannot hold them (0: refuse)",
    Switch,
    0,
    1,
    1};

// The "min-" prefix is more than a label: resolve() finds a range's two ends by "min-" and "max-"
// before the same rest of the name. Renaming one end alone would silently drop the check that the
// range is not empty.
constexpr ParameterInfo min_words(double value) {
  return {"min-words", "least words of a message", Integer, 1, MOST_WORDS, value};
}
constexpr ParameterInfo max_words(double value) {
  return {"max-words", "most words of a message", Integer, 1, MOST_WORDS, value};
}
constexpr ParameterInfo LOG_WORDS{
    "log-words", "draw words log-uniformly (1) rather than uniformly (0)", Switch, 0, 1, 0};
constexpr ParameterInfo min_receivers(double most, double value) {
  return {"min-receivers", "least receivers of a message", Integer, 1, most, value};
}
constexpr ParameterInfo max_receivers(double most, double value) {
  return {"max-receivers", "most receivers of a message", Integer, 1, most, value};
}
constexpr ParameterInfo messages(double most, double value) {
  return {"messages", "messages every sending tile sends", Integer, 1, most, value};
}
constexpr ParameterInfo MULTICAST{
    "multicast", "one multicast to all neighbours (1) or one message per neighbour (0)",
    Switch,      0,
    1,           1};
constexpr ParameterInfo GROUP_SIZE{"group-size", "tiles in a group", Integer, 2, 64, 16};
constexpr ParameterInfo SCATTERED{
    "scattered", "groups of random tiles (1) rather than of consecutive tiles (0)",
    Switch,      0,
    1,           0};

// The order of a family's parameters is the order of the values that resolve() returns and that
// describe_parameters() prints, so moving an entry moves its value too.
constexpr ParameterInfo RANDOM_SPARSE[] = {
    messages(256, 8),     min_words(1),         max_words(512), LOG_WORDS,
    min_receivers(64, 1), max_receivers(64, 4), SCALE_TO_FIT};
constexpr ParameterInfo WIDE_MULTICAST[] = {
    {"share", "share of the tiles that multicast", Fraction, 0, 1, 0.25},
    messages(16, 1),
    min_words(16),
    max_words(128),
    LOG_WORDS,
    min_receivers(1471, 16),
    max_receivers(1471, 48),
    SCALE_TO_FIT};
constexpr ParameterInfo HOTSPOT[] = {
    {"hot-tiles", "tiles most traffic goes to", Integer, 1, 64, 4},
    {"hot-share", "share of the receivers drawn among the hot tiles", Fraction, 0, 1, 0.8},
    messages(64, 2),
    min_words(1),
    max_words(128),
    LOG_WORDS,
    min_receivers(16, 1),
    max_receivers(16, 1),
    SCALE_TO_FIT};
constexpr ParameterInfo NEIGHBOURS_1D[] = {
    {"reach", "neighbours on each side in tile order", Integer, 1, 8, 1},
    {"wrap", "the last tile's neighbours wrap round to the first (1)", Switch, 0, 1, 1},
    MULTICAST,
    min_words(64),
    max_words(64),
    SCALE_TO_FIT};
constexpr ParameterInfo NEIGHBOURS_2D[] = {
    {"columns", "columns of the grid the tiles fill row by row in tile order", Integer, 2, 736, 32},
    {"diagonals", "8 neighbours (1) rather than 4 (0)", Switch, 0, 1, 0},
    {"wrap", "the grid's edges wrap round (1)", Switch, 0, 1, 0},
    MULTICAST,
    min_words(64),
    max_words(64),
    SCALE_TO_FIT};
// Both ends of the range default to 32, so a larger block needs both set: min-words 64 alone is
// refused as above max-words 32, whereas max-words 64 alone gives the range 32..64.
constexpr ParameterInfo ALL_GATHER[] = {GROUP_SIZE, SCATTERED, min_words(32), max_words(32),
                                        SCALE_TO_FIT};
constexpr ParameterInfo ALL_TO_ALL[] = {GROUP_SIZE, SCATTERED, min_words(32), max_words(32),
                                        SCALE_TO_FIT};
constexpr ParameterInfo TRANSPOSE[] = {{"rows", "rows of each half's matrix", Integer, 1, 736, 32},
                                       min_words(256),
                                       max_words(256),
                                       SCALE_TO_FIT};
constexpr ParameterInfo HALVES[] = {
    {"shift", "tile i of a half sends to tile (i + shift) mod half of the other", Integer, 0, 735,
     0},
    min_words(256),
    max_words(256),
    SCALE_TO_FIT};
// Three ranges are checked here: words, receivers and paired-words. "max-pairs" has no "min-pairs"
// beside it, so only its own bounds limit it.
constexpr ParameterInfo MIX[] = {
    messages(64, 4),
    min_words(1),
    max_words(512),
    LOG_WORDS,
    min_receivers(64, 1),
    max_receivers(64, 4),
    {"paired-share", "share of the messages sent as paired requests", Fraction, 0, 1, 0.25},
    {"max-pairs", "most receiving pairs of a paired request", Integer, 1, 16, 2},
    {"min-paired-words", "least double words of a paired request", Integer, 64, MOST_WORDS, 64},
    {"max-paired-words", "most double words of a paired request", Integer, 64, MOST_WORDS, 200},
    {"reserved-share", "share of the ordinary messages that reserve tiles", Fraction, 0, 1, 0.1},
    {"reserved-tiles", "tiles a reserving message reserves", Integer, 1, 8, 1},
    SCALE_TO_FIT};

// A family's position here selects its generator, so this table and GENERATORS must keep the same
// order. The names are also what find_family() matches and what the unknown-family text lists.
const std::array<FamilyInfo, 10> FAMILIES{{
    {"random-sparse",
     "Every tile sends `messages` messages, each to distinct random tiles across the card: "
     "irregular traffic such as sparse layers or graph updates.",
     RANDOM_SPARSE},
    {"wide-multicast",
     "A random `share` of the tiles each multicast to many random tiles (tens to the whole card): "
     "weights or activations broadcast to their consumers.",
     WIDE_MULTICAST},
    {"hotspot",
     "Every tile sends messages whose receivers are mostly a few hot tiles: reductions or "
     "parameter tiles that many tiles feed.",
     HOTSPOT},
    {"neighbours-1d",
     "Every tile sends to the tiles `reach` steps before and after it in tile order: 1-D halos "
     "and pipelines.",
     NEIGHBOURS_1D},
    {"neighbours-2d",
     "The tiles fill a grid of `columns` columns row by row; every tile sends to its 4 (or 8) "
     "grid neighbours: 2-D halos and stencils.",
     NEIGHBOURS_2D},
    {"all-gather",
     "Groups of `group-size` tiles; every member multicasts its block to the others of its group.",
     ALL_GATHER},
    {"all-to-all",
     "Groups of `group-size` tiles; every member sends a block of its own to each other member.",
     ALL_TO_ALL},
    {"transpose",
     "Each half of the card is a matrix of `rows` rows; every element sends to its transposed "
     "place in the other half.",
     TRANSPOSE},
    {"halves",
     "Every tile exchanges a block with one tile of the other half of the card, both ways.",
     HALVES},
    {"mix",
     "Random sparse traffic in which a share of the messages are paired 64-bit requests to "
     "whole tile pairs and a share of the others reserve tiles they keep busy.",
     MIX},
}};

// Parallel to FAMILIES: "hotspot" is entry 2 there and detail::hotspot is entry 2 here. The
// compiler does not check that the orders agree, so a new family goes into both tables at the same
// place, and both array sizes grow.
constexpr std::array<Generator, 10> GENERATORS{detail::random_sparse,    detail::wide_multicast,
                                               detail::hotspot,          detail::neighbours_1d,
                                               detail::neighbours_2d,    detail::group_all_gather,
                                               detail::group_all_to_all, detail::transpose,
                                               detail::halves,           detail::mix};

std::string format_number(double value) {
  std::ostringstream out;
  // Ten significant digits keep large whole numbers readable: 1234567 prints as such, where the
  // stream's default of six would give 1.23457e+06. Fractions such as 0.25 get no trailing zeros.
  out.precision(10);
  out << value;
  return out.str();
}

// Fills in the parameter's bounds whatever the kind, and to_string() prints only those its kind
// needs. An empty range overwrites the maximum afterwards.
WorkloadError setting_error(WorkloadErrorKind kind, const ParameterInfo& parameter, double value) {
  WorkloadError error;
  error.kind = kind;
  error.name = std::string(parameter.name);
  error.value = value;
  error.minimum = parameter.minimum;
  error.maximum = parameter.maximum;
  return error;
}

// Every parameter's value in the family's order, or the first refused setting.
std::expected<std::vector<double>, WorkloadError> resolve(
    const FamilyInfo& family, std::span<const ParameterSetting> settings) {
  // Starts from the defaults and overwrites them setting by setting, so a parameter that is not
  // set keeps its default. The settings are checked in the order given, and the first one refused
  // ends the search.
  std::vector<double> values;
  std::vector<bool> set(family.parameters.size(), false);
  for (const ParameterInfo& parameter : family.parameters)
    values.push_back(parameter.default_value);
  for (const ParameterSetting& setting : settings) {
    std::size_t index = 0;
    while (index < family.parameters.size() && family.parameters[index].name != setting.name)
      ++index;
    // The search ran off the end, so no parameter has this name. The family's name goes along so
    // that to_string() can list the parameters it does have.
    if (index == family.parameters.size()) {
      WorkloadError error;
      error.kind = WorkloadErrorKind::UnknownParameter;
      error.name = setting.name;
      error.other_name = std::string(family.name);
      return std::unexpected(error);
    }
    const ParameterInfo& parameter = family.parameters[index];
    // Tells a second setting from a first one even when the value equals the default, which
    // comparing values could not do.
    if (set[index])
      return std::unexpected(
          setting_error(WorkloadErrorKind::RepeatedParameter, parameter, setting.value));
    set[index] = true;
    // Switches must be whole too, which together with their bounds 0..1 leaves just 0 and 1. An
    // infinity equals its own floor and passes here, but the range check below refuses it. NaN
    // differs from itself, so it is already refused here unless the parameter is a fraction.
    if (parameter.kind != Fraction && setting.value != std::floor(setting.value))
      return std::unexpected(
          setting_error(WorkloadErrorKind::NotInteger, parameter, setting.value));
    // Written so that NaN is refused too.
    if (!(setting.value >= parameter.minimum && setting.value <= parameter.maximum))
      return std::unexpected(
          setting_error(WorkloadErrorKind::OutOfRange, parameter, setting.value));
    values[index] = setting.value;
  }
  // Every "min-X" must not lie above its "max-X".
  for (std::size_t low = 0; low < family.parameters.size(); ++low) {
    // This runs after all settings are in, so it compares the final values, defaults included, and
    // the order of the settings does not matter. Equal ends are allowed.
    const std::string_view name = family.parameters[low].name;
    if (!name.starts_with("min-"))
      continue;
    for (std::size_t high = 0; high < family.parameters.size(); ++high) {
      const std::string_view other = family.parameters[high].name;
      // Both prefixes are four characters long, and the whole rest must match: "min-words" pairs
      // with "max-words" but not with "max-paired-words".
      if (other.starts_with("max-") && other.substr(4) == name.substr(4) &&
          values[low] > values[high]) {
        WorkloadError error =
            setting_error(WorkloadErrorKind::EmptyRange, family.parameters[low], values[low]);
        // The error carries both ends: value and name are the lower one's, maximum and other_name
        // the upper one's. With min-words 64 and max-words 32 the text reads "min-words 64 is
        // above max-words 32".
        error.other_name = std::string(other);
        error.maximum = values[high];
        return std::unexpected(error);
      }
    }
  }
  return values;
}

}  // namespace

// The table has static storage, so the span stays valid for as long as the program runs.
std::span<const FamilyInfo> families() {
  return FAMILIES;
}

// Matches the exact name, case included, and returns null when there is none. The result points
// into FAMILIES itself, not to a copy, because generate() derives the table index from its
// address.
const FamilyInfo* find_family(std::string_view name) {
  for (const FamilyInfo& family : FAMILIES) {
    if (family.name == name)
      return &family;
  }
  return nullptr;
}

std::string to_string(const WorkloadError& error) {
  switch (error.kind) {
    case WorkloadErrorKind::UnknownFamily: {
      std::string text = "unknown workload family \"" + error.name + "\" (families:";
      for (const FamilyInfo& family : FAMILIES)
        text += " " + std::string(family.name);
      return text + ")";
    }
    case WorkloadErrorKind::UnknownParameter: {
      std::string text =
          "family " + error.other_name + " has no parameter \"" + error.name + "\" (parameters:";
      // The family is looked up again by name, as the error holds only text. If no family has that
      // name, the list of parameters stays empty.
      if (const FamilyInfo* family = find_family(error.other_name)) {
        for (const ParameterInfo& parameter : family->parameters)
          text += " " + std::string(parameter.name);
      }
      return text + ")";
    }
    case WorkloadErrorKind::RepeatedParameter:
      return error.name + ": set twice";
    case WorkloadErrorKind::NotInteger:
      return error.name + ": " + format_number(error.value) + " is not a whole number";
    case WorkloadErrorKind::OutOfRange:
      return error.name + ": " + format_number(error.value) + " is out of range (" +
             format_number(error.minimum) + ".." + format_number(error.maximum) + ")";
    // Here maximum is the value of the upper end of the range, not the bound of the parameter
    // named first.
    case WorkloadErrorKind::EmptyRange:
      return error.name + " " + format_number(error.value) + " is above " + error.other_name + " " +
             format_number(error.maximum);
    case WorkloadErrorKind::MemoryExceeded:
      return "tile " + std::to_string(error.tile) + " would receive " +
             std::to_string(error.needed_bytes) + " bytes, beyond the " +
             std::to_string(error.available_bytes) +
             " bytes of its receive memory (set fewer messages, receivers or words, or "
             "scale-to-fit 1)";
    // The planning error is optional, and a question mark takes its place when it is absent.
    case WorkloadErrorKind::Unplannable:
      return "request " + std::to_string(error.request) + " cannot be planned: " +
             (error.planning ? ondrix_exchange::to_string(*error.planning) : std::string("?"));
  }
  // Reached only for a kind that is none of the enumerators above, and gives an empty text.
  return {};
}

std::ostream& operator<<(std::ostream& out, const WorkloadError& error) {
  return out << to_string(error);
}

// Pairs names and values by position, so the values must be in the family's order. It stops at the
// shorter of the two lists. For wide-multicast the defaults begin "share=0.25 messages=1
// min-words=16".
std::string describe_parameters(const FamilyInfo& family, std::span<const double> values) {
  std::string text;
  for (std::size_t i = 0; i < family.parameters.size() && i < values.size(); ++i) {
    if (i > 0)
      text += ' ';
    text += std::string(family.parameters[i].name) + "=" + format_number(values[i]);
  }
  return text;
}

// Finds the family, completes its parameters, lets its generator make the requests and then fits
// them to the tiles' memory. Each step that can fail returns its error at once, and the partly
// filled workload is dropped.
std::expected<Workload, WorkloadError> generate(const Topology& topology,
                                                std::string_view family_name,
                                                std::span<const ParameterSetting> settings,
                                                std::uint64_t seed) {
  const FamilyInfo* family = find_family(family_name);
  if (family == nullptr) {
    // The kind is not assigned here and stays as a new WorkloadError has it, so changing that
    // default changes how an unknown family is reported.
    WorkloadError error;
    error.name = std::string(family_name);
    return std::unexpected(error);
  }
  auto values = resolve(*family, settings);
  if (!values)
    return std::unexpected(values.error());
  Workload workload;
  workload.family = family;
  workload.parameters = std::move(*values);
  workload.seed = seed;
  // Built from workload.parameters because values has been moved from by now.
  const detail::Values read(*family, workload.parameters);
  detail::Rng rng(seed);
  // The subtraction is valid only because find_family() returns a pointer into this same array.
  const auto index = static_cast<std::size_t>(family - FAMILIES.data());
  workload.requests = GENERATORS[index](topology, read, rng);
  // Must follow the generator, as it works on the finished requests. With scale-to-fit 0 it is
  // told to refuse rather than to scale the words.
  const auto scale = detail::fit_and_lay_out(
      topology, workload.requests,
      read.on("scale-to-fit") ? detail::Fit::ScaleWords : detail::Fit::Refuse);
  if (!scale)
    return std::unexpected(scale.error());
  workload.words_scale = *scale;
  return workload;
}

}  // namespace ondrix_exchange::workloads
