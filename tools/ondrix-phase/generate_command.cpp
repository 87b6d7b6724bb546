// The generate command: parameters from the command line, the family's requests, the file.
#include "generate_command.hpp"

#include <charconv>
#include <iostream>
#include <string_view>

#include <CLI/CLI.hpp>

#include <ondrix/exchange/topology.hpp>

#include "phase_file.hpp"
#include "phase_output.hpp"

namespace ondrix_phase {

namespace {

namespace ox = ondrix_exchange;
namespace wl = ondrix_exchange::workloads;

// Turns a family name, a seed and loose --NAME VALUE words into a phase file. The constructor
// registers the options and builds the help from the family list; after the command line is
// parsed, run() reads the leftover words, checks the output path, generates the workload, converts
// it to a phase description and writes it. Errors go to stderr and set the exit code, and the
// summary goes to stdout.
constexpr int SUCCESS = 0;
// Returned only when the generator reports the workload as unplannable; other refusals, including
// a failed write, return BAD_INPUT.
constexpr int GENERATION_FAILED = 1;
constexpr int BAD_INPUT = 2;

std::string range_text(const wl::ParameterInfo& parameter) {
  switch (parameter.kind) {
    case wl::ParameterKind::Switch:
      return "0 or 1";
    case wl::ParameterKind::Integer:
    // Integers and fractions share one form, the two bounds joined by dots, such as 1..64.
    case wl::ParameterKind::Fraction: {
      std::ostringstream out;
      out << parameter.minimum << ".." << parameter.maximum;
      return out.str();
    }
  }
  // Reached only if kind holds none of the values handled above.
  return {};
}

// `text` in lines of at most `width` characters, each after `indent`.
std::string wrapped(std::string_view text, std::string_view indent, std::size_t width) {
  // Words are gathered greedily in line, which is moved to out when the next word would not fit.
  std::string out;
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view word = text.substr(start, end - start);
    // The sum counts the indent, the line so far, one space and the new word. With indent 2 and
    // width 9, "one two" fits exactly (2+3+1+3 = 9), and a following "six" would make 13, so it
    // starts a new line. An empty line is never broken, so a word too long for the width stands
    // whole on its own line.
    if (!line.empty() && indent.size() + line.size() + 1 + word.size() > width) {
      out += std::string(indent) + line + '\n';
      line.clear();
    }
    line += (line.empty() ? "" : " ") + std::string(word);
    start = end + 1;
  }
  // The loop emits a line only when a further word overflows it, so the last one is added here.
  // Empty text gives an empty result.
  if (!line.empty())
    out += std::string(indent) + line + '\n';
  return out;
}

// Every family with its parameters, for the command's help.
std::string families_text() {
  std::ostringstream out;
  out << "Families and their parameters (range, default):\n";
  // The help is read from the same family list that the library publishes, so a new family or
  // parameter appears without a change here.
  for (const wl::FamilyInfo& family : wl::families()) {
    out << "  " << family.name << ":\n" << wrapped(family.traffic, "      ", 96);
    for (const wl::ParameterInfo& parameter : family.parameters) {
      out << "    --" << parameter.name << " (" << range_text(parameter) << ", "
          << parameter.default_value << ") " << parameter.meaning << '\n';
    }
  }
  return out.str();
}

// The phase file of the workload: one transfer per request, each receiver at its own address;
// a paired transfer's source partner is left for the reader to reserve.
PhaseDescription phase_description(const ox::Topology& topology, const wl::Workload& workload) {
  // Follows workload.family, so the workload must come from a successful generate, and topology
  // must be the card it was generated for.
  PhaseDescription description;
  description.card = std::string(D440_CARD);
  description.description = "Workload family " + std::string(workload.family->name) + ", seed " +
                            std::to_string(workload.seed) + ": " +
                            wl::describe_parameters(*workload.family, workload.parameters) + ".";
  for (const auto& request : workload.requests) {
    PhaseTransfer transfer;
    transfer.source = request.source;
    transfer.receivers = request.receivers;
    transfer.words = request.words;
    transfer.paired = request.paired;
    transfer.send_byte_address = request.send_byte_address;
    transfer.receive_byte_addresses = request.receive_byte_addresses;
    const auto partner = topology.paired_logical(request.source);
    for (const std::uint16_t tile : request.reserved) {
      // Only the source's partner in a paired transfer is dropped. If the source's partner is tile
      // 7 and tiles 7 and 20 are reserved, a paired transfer lists just 20, while an unpaired one
      // lists both. The test of partner comes before it is dereferenced.
      if (!(request.paired && partner && tile == *partner))
        transfer.reserved.push_back(tile);
    }
    description.transfers.push_back(std::move(transfer));
  }
  return description;
}

}  // namespace

// Only the form of the words is checked here, not whether the family knows a name. Repeated names
// are all kept, in order.
std::expected<std::vector<wl::ParameterSetting>, std::string> parse_parameter_words(
    std::span<const std::string> words) {
  std::vector<wl::ParameterSetting> settings;
  // Each step takes a name and its value: --messages 16 --share 0.25 gives messages = 16 and share
  // = 0.25. The value is taken by position, so a negative number is not mistaken for a name.
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string_view word = words[i];
    if (!word.starts_with("--") || word.size() == 2)
      return std::unexpected("unexpected argument \"" + words[i] +
                             "\" (parameters are given as --NAME VALUE)");
    // Must come before the value is read, since an odd number of words leaves the last name with
    // nothing after it.
    if (i + 1 == words.size())
      return std::unexpected(words[i] + ": needs a value");
    const std::string& text = words[i + 1];
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end is compared as well;
    // otherwise 16x would pass as 16.
    if (error != std::errc{} || end != text.data() + text.size() || text.empty())
      return std::unexpected(words[i] + ": \"" + text + "\" is not a number");
    settings.push_back({std::string(word.substr(2)), value});
  }
  return settings;
}

// The options are bound to this object's members by reference, so it must stay in place until
// parsing is done. The app owns the subcommand that command_ points to and must outlive this
// object.
GenerateCommand::GenerateCommand(CLI::App& app) {
  command_ = app.add_subcommand("generate", "Write a phase file of a workload family's traffic");
  command_->add_option("family", family_, "The workload family (listed below)")->required();
  command_->add_option("--seed", seed_, "The seed of the family's random draws")->required();
  command_->add_option("-o,--output", output_, "The phase file to write")->required();
  command_->add_flag("--force", force_, "Replace an existing file");
  command_->add_flag("-q,--quiet", quiet_, "No summary");
  // Family parameters are not declared as options, so without this the parser would reject them;
  // run() collects them through remaining().
  command_->allow_extras();
  command_->footer(
      "Writes a phase file (docs/phase-format.md) of the family's requests over the whole d440\n"
      "card; the same family, parameters and seed give the same file. Parameters follow the\n"
      "family as --NAME VALUE; those not given take their defaults. Every receiver's buffers\n"
      "follow each other from 0x50000 and stay inside its memory (words are scaled down when\n"
      "they would not fit, unless --scale-to-fit 0).\n\n" +
      families_text() +
      "\nExamples:\n"
      "  ondrix-phase generate random-sparse --messages 16 --seed 7 -o sparse.json\n"
      "  ondrix-phase generate wide-multicast --share 0.25 --max-receivers 64 --seed 1 -o "
      "wide.json");
}

bool GenerateCommand::parsed() const {
  return command_->parsed();
}

// Call only after the app has parsed the command line, because the members and the leftover words
// are filled then.
int GenerateCommand::run() const {
  const std::vector<std::string> extras = command_->remaining();
  const auto settings = parse_parameter_words(extras);
  if (!settings) {
    std::cerr << "generate: " << settings.error() << '\n';
    return BAD_INPUT;
  }
  const Replace replace = force_ ? Replace::Allowed : Replace::Refused;
  // Checking the path before generating reports an unusable output without first doing the work.
  // The same replace choice is passed to the write later.
  if (auto checked = check_output_file(output_, replace); !checked) {
    std::cerr << checked.error() << '\n';
    return BAD_INPUT;
  }
  const ox::Topology topology = ox::Topology::d440();
  const auto workload = wl::generate(topology, family_, *settings, seed_);
  if (!workload) {
    std::cerr << "generate " << family_ << ": " << workload.error() << '\n';
    // Separates a workload that could not be planned from a request that was wrong, so that
    // scripts can tell them apart by exit code.
    return workload.error().kind == wl::WorkloadErrorKind::Unplannable ? GENERATION_FAILED
                                                                       : BAD_INPUT;
  }
  const PhaseDescription description = phase_description(topology, *workload);
  if (auto written = write_output_file(output_, phase_file_text(description), replace); !written) {
    std::cerr << written.error() << '\n';
    return BAD_INPUT;
  }
  if (!quiet_) {
    std::cout << output_ << ": " << description.transfers.size() << " transfers of " << family_
              << " (seed " << seed_ << "; "
              << wl::describe_parameters(*workload->family, workload->parameters) << ")";
    // A scale of 1 means the word counts were left as drawn, so the note appears only when they
    // were reduced.
    if (workload->words_scale < 1)
      std::cout << ", words scaled by " << workload->words_scale << " to fit memory";
    std::cout << '\n';
  }
  return SUCCESS;
}

}  // namespace ondrix_phase
