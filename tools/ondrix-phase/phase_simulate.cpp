/*
 * Runs the programs of an output folder on the fabric simulator and turns what happened into text.
 * simulate_output simulates first, then checks the finished simulation against the transfers of
 * the description, and hands both results on in one verdict. render_verdict runs nothing: it reads
 * that verdict beside the same output folder and pairs transfers with delivery results by
 * position, so a verdict must be rendered with the folder it came from. Faults and mismatches are
 * data inside a verdict; only a simulation that could not be carried out comes back as an error.
 */
#include "phase_simulate.hpp"

#include <algorithm>
#include <sstream>

#include <ondrix/target/topology.hpp>

namespace ondrix_phase {
namespace {

namespace sx = ondrix_exchange::simulation;

// Beyond this many, mismatches and faults are counted but not listed one by one.
constexpr std::size_t LISTED_PROBLEMS = 20;

// Lists at most eight tiles, then the total rather than the number left out: ten receivers read as
// eight numbers followed by "... (10 tiles)".
std::string tiles_text(const std::vector<std::uint16_t>& tiles) {
  constexpr std::size_t SHOWN = 8;
  std::string text;
  for (std::size_t i = 0; i < tiles.size() && i < SHOWN; ++i)
    text += (i ? ", " : "") + std::to_string(tiles[i]);
  if (tiles.size() > SHOWN)
    text += ", ... (" + std::to_string(tiles.size()) + " tiles)";
  return text;
}

std::string source_text(const sx::WordSource& source) {
  return "tile " + std::to_string(source.tile) + " " + format_byte_address(source.byte_address);
}

}  // namespace

std::vector<sx::IntendedTransfer> intended_transfers(const PhaseDescription& description) {
  return description.transfers;
}

std::expected<PhaseVerdict, ondrix_exchange::ExchangeError> simulate_output(
    const OutputFolder& output) {
  const auto topology = ondrix_target::topology::Topology::d440();
  auto simulation = sx::simulate_phase(topology, output.built.phase.programs,
                                       output.built.phase.tile_event_cycles);
  if (!simulation)
    return std::unexpected(simulation.error());
  const auto transfers = intended_transfers(output.description);
  // The simulation is moved into the verdict before the check, so the check must read
  // verdict.simulation; the local one has been moved from by then.
  PhaseVerdict verdict{std::move(*simulation), {}};
  verdict.report = sx::verify_delivery(verdict.simulation, transfers);
  return verdict;
}

std::string render_verdict(const OutputFolder& output, const PhaseVerdict& verdict) {
  std::ostringstream out;
  const auto& transfers = output.description.transfers;
  std::size_t delivered_transfers = 0;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const PhaseTransfer& transfer = transfers[i];
    // Position i means the same transfer in the description and in the report; at() throws if the
    // report holds fewer entries.
    const sx::TransferDelivery& delivery = verdict.report.transfers.at(i);
    // A full word count is not enough: a mismatch that names this transfer, such as a stray copy
    // of its words, also makes it undelivered. A mismatch without a transfer never equals i and
    // shows up only in the lists and totals below.
    const bool whole = delivery.words_delivered == delivery.words_checked &&
                       std::ranges::none_of(verdict.report.mismatches, [&](const auto& mismatch) {
                         return mismatch.transfer == i;
                       });
    delivered_transfers += whole ? 1 : 0;
    out << transfer_place(i) << ": " << transfer.source << " -> " << tiles_text(transfer.receivers)
        << (transfer.paired ? " (paired)" : "") << ": "
        << (whole ? "delivered " : "NOT DELIVERED, ") << delivery.words_delivered << " of "
        << counted(delivery.words_checked, "word", "words") << '\n';
  }

  const auto& faults = verdict.simulation.faults;
  for (std::size_t i = 0; i < faults.size() && i < LISTED_PROBLEMS; ++i) {
    out << "fault: tile " << faults[i].tile << " cycle " << faults[i].cycle << ": "
        << faults[i].kind << " (" << faults[i].value << ")\n";
  }
  const auto& mismatches = verdict.report.mismatches;
  // Strays are counted word by word over all mismatches, so the summary is not affected by the
  // grouping into runs or the listing limit.
  std::size_t stray = 0;
  for (const auto& mismatch : mismatches)
    stray += mismatch.kind == sx::MismatchKind::Stray ? 1 : 0;
  // Mismatches come sorted by tile and address; a run of neighbouring words that went wrong the
  // same way is one line.
  const auto continues = [](const sx::DeliveryMismatch& run, std::size_t length,
                            const sx::DeliveryMismatch& next) {
    // Words are 4 bytes apart and the distance is taken from the first word of the run: after
    // three words from 0x50000, the next must lie at 0x5000c.
    const auto step = static_cast<std::uint32_t>(4 * length);
    // Both sources must be absent, or both present on the same tile with the later one advanced by
    // the same step. This is what lets a line name only the first source and add "on".
    const auto follows = [&](const std::optional<sx::WordSource>& first,
                             const std::optional<sx::WordSource>& later) {
      return first.has_value() == later.has_value() &&
             (!first ||
              (first->tile == later->tile && first->byte_address + step == later->byte_address));
    };
    return next.kind == run.kind && next.tile == run.tile && next.transfer == run.transfer &&
           next.byte_address == run.byte_address + step && follows(run.expected, next.expected) &&
           follows(run.found, next.found);
  };
  std::size_t listed = 0;
  for (std::size_t first = 0; first < mismatches.size();) {
    std::size_t length = 1;
    while (first + length < mismatches.size() &&
           continues(mismatches[first], length, mismatches[first + length]))
      ++length;
    // Runs past the limit are still counted, because the note after the loop compares this count
    // with the limit.
    if (listed++ < LISTED_PROBLEMS) {
      const sx::DeliveryMismatch& mismatch = mismatches[first];
      out << mismatch.kind << ": tile " << mismatch.tile << " "
          << format_byte_address(mismatch.byte_address);
      // The end address is that of the last word, not one past it: 64 words from 0x50000 end at
      // 0x50000 + 4 * 63 = 0x500fc.
      if (length > 1)
        out << ".."
            << format_byte_address(mismatch.byte_address +
                                   static_cast<std::uint32_t>(4 * (length - 1)))
            << " (" << length << " words)";
      // Cycles are not compared when a run is built, so only the first word's cycle is known here,
      // hence "from cycle" for longer runs.
      if (mismatch.cycle)
        out << (length > 1 ? " from cycle " : " at cycle ") << *mismatch.cycle;
      if (mismatch.expected)
        out << ", expected " << source_text(*mismatch.expected) << (length > 1 ? " on" : "");
      if (mismatch.found)
        out << ", found " << source_text(*mismatch.found) << (length > 1 ? " on" : "");
      if (mismatch.transfer)
        out << " (" << transfer_place(*mismatch.transfer) << ")";
      out << '\n';
    }
    first += length;
  }
  // The limit holds for faults and for runs separately, so up to 20 of each are listed; exactly 20
  // gives no note.
  if (faults.size() > LISTED_PROBLEMS || listed > LISTED_PROBLEMS)
    out << "(only the first " << LISTED_PROBLEMS << " faults and runs of mismatches are listed)\n";

  // A fault fails the phase even when every word arrived: the fabric did something the programs
  // must not make it do.
  out << (verdict.delivered() ? "delivered: " : "FAILED: ") << delivered_transfers << " of "
      << counted(transfers.size(), "transfer", "transfers") << " delivered, "
      << verdict.report.words_delivered() << " of "
      << counted(verdict.report.words_checked(), "word", "words") << "; "
      << counted(faults.size(), "fault", "faults") << ", "
      << counted(stray, "stray word", "stray words") << '\n';
  return out.str();
}

}  // namespace ondrix_phase
