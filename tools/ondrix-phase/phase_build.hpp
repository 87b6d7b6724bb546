// Building a phase: the transfers of a phase file placed on the card and emitted as programs.
//
// Takes: a checked PhaseDescription (phase_file.hpp) and the card's topology.
// Hands on: a BuiltPhase, the library's PhasePrograms with the offset and timing of every
// transfer, the source and payload intervals of every receive, and the phase's lower bound.
//
// In file order every transfer takes the road every caller of the library takes: plan it with
// scheduling::plan_request (Topology::multicast, or Topology::paired_multicast for a paired
// transfer, which reserves the source's partner tile, then its send and receive addresses
// patched), search its earliest offset from cycle 0 around everything placed before it, append
// it there; the phase's lower bound is computed beside it. After the last one the phase is
// finished, which emits, decodes and validates every busy tile's program. Scheduled, the
// whole-phase scheduler chooses the order, the offsets and the cuts of the multicasts. The first
// refusal stops the build and names the transfer and the step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <ondrix/exchange/error.hpp>
#include <ondrix/exchange/phase_builder.hpp>
#include <ondrix/exchange/topology.hpp>
#include <ondrix/scheduling/lower_bound.hpp>
#include <ondrix/scheduling/schedule.hpp>
#include <ondrix/scheduling/transfer_request.hpp>

#include "phase_file.hpp"

namespace ondrix_phase {

// A half-open interval [start, end) of phase cycles.
struct CycleInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend bool operator==(const CycleInterval&, const CycleInterval&) = default;
};

// "[start, end)", as the listing and the timeline show an interval.
[[nodiscard]] std::string to_string(const CycleInterval& interval);

// One receive of a placed transfer.
struct PlacedReceive {
  std::uint16_t tile = 0;
  // The cycles the tile's mux holds the source (for a paired receive: its format window).
  CycleInterval source;
  // From the pointer set to the cycle after the last memory write.
  CycleInterval payload;
  std::uint32_t horizon = 0;

  friend bool operator==(const PlacedReceive&, const PlacedReceive&) = default;
};

// One send of a placed transfer: the multicast placed at `offset` to `receivers` (all of the
// transfer's in file order; a whole-phase scheduler may cut a transfer into several sends over
// subsets of its receivers).
struct PlacedSend {
  std::uint32_t offset = 0;
  std::vector<std::uint16_t> receivers;
  // The source's payload interval and the sender row's horizon; `horizon` is the largest of
  // sender_horizon and the horizon of every receive of this send.
  CycleInterval payload;
  std::uint32_t sender_horizon = 0;
  std::uint32_t horizon = 0;

  friend bool operator==(const PlacedSend&, const PlacedSend&) = default;
};

struct PlacedTransfer {
  std::vector<PlacedSend> sends;
  std::vector<PlacedReceive> receives;  // in the order of the transfer's receivers
  // The tiles every send of the transfer reserved: the file's, then a paired source's partner.
  std::vector<std::uint16_t> reserved;
  // How the sends carry the transfer: a paired transfer the paired planner refuses for its word
  // count goes as ordinary words, twice as many (scheduled placement only).
  ondrix_exchange::scheduling::Carriage carriage =
      ondrix_exchange::scheduling::Carriage::AsRequested;

  friend bool operator==(const PlacedTransfer&, const PlacedTransfer&) = default;
};

// How the transfers were placed.
enum class Placement : std::uint8_t {
  // In file order, each whole at the earliest offset from cycle 0 around those before it.
  FileOrder,
  // By the whole-phase scheduler (ondrix/scheduling/schedule.hpp), which tries several orders,
  // may cut a multicast into sends over subsets of its receivers, and keeps the shortest phase.
  Scheduled,
};
[[nodiscard]] std::string_view to_string(Placement placement);

struct BuiltPhase {
  ondrix_exchange::PhasePrograms phase;
  std::vector<PlacedTransfer> transfers;  // in file order
  // The phase's lower bound: the larger of the word bound and the tile bound
  // (ondrix/scheduling/lower_bound.hpp); no placement of these transfers is shorter.
  ondrix_exchange::scheduling::PhaseBound lower_bound;
  // The first tile whose event cycles equal the phase's: it sets the phase length.
  std::uint16_t longest_tile = 0;
  Placement placement = Placement::FileOrder;
  // Scheduled: the scheduler's strategy that produced the phase (0 is file order), and the
  // trade between cycles and program words it was given (ScheduleOptions).
  std::uint32_t strategy = 0;
  std::uint32_t receiver_wait_percent = ondrix_exchange::scheduling::DEFAULT_RECEIVER_WAIT_PERCENT;
  std::uint32_t program_words_percent = ondrix_exchange::scheduling::NO_PROGRAM_WORDS_BOUND;
};

// "as requested" or "ordinary words", as phase.json and the Python package name a carriage.
[[nodiscard]] std::string_view carriage_name(ondrix_exchange::scheduling::Carriage carriage);

// "in file order" or "by the scheduler".
[[nodiscard]] std::string_view placed_how(Placement placement);

// "sending" or "receiving".
[[nodiscard]] std::string_view direction_name(
    ondrix_exchange::scheduling::TransferDirection direction);

// "word bound" or "tile 12 receiving": which of the two bounds the phase's lower bound is.
[[nodiscard]] std::string describe_bound(const ondrix_exchange::scheduling::PhaseBound& bound);

// The transfers as the scheduler takes them; a paired source's partner is reserved.
[[nodiscard]] std::vector<ondrix_exchange::scheduling::TransferRequest> transfer_requests(
    const ondrix_exchange::Topology& topology, const PhaseDescription& description);

// A refusal by the library; `transfer` is empty when finishing the phase failed.
struct BuildFailure {
  std::optional<std::size_t> transfer;
  std::string step;  // "multicast plan", "receive address of receivers[2]", "finish", ...
  ondrix_exchange::ExchangeError error;
};

// "<file>: transfers[3]: multicast plan: ReceiverSet (a receiver list ...)": the place, the step,
// the library's error and, for the error kinds that carry no text, what they mean.
[[nodiscard]] std::string describe(const BuildFailure& failure, std::string_view file_name);

// Called after each placed transfer (file order) or send (scheduled) with the number placed
// and the total.
using BuildProgress = std::function<void(std::size_t placed, std::size_t total)>;

// Places the transfers and finishes the phase. Scheduled: the scheduler's placement under
// `options` is placed again send by send on a builder of this tool's own, which reads every
// receive's intervals and checks that the scheduler's timing and programs come out again.
// File order takes no scheduler options.
[[nodiscard]] std::expected<BuiltPhase, BuildFailure> build_phase(
    const ondrix_exchange::Topology& topology, const PhaseDescription& description,
    Placement placement, const ondrix_exchange::scheduling::ScheduleOptions& options,
    const BuildProgress& progress = {});

// The same under the scheduler's default options.
[[nodiscard]] std::expected<BuiltPhase, BuildFailure> build_phase(
    const ondrix_exchange::Topology& topology, const PhaseDescription& description,
    Placement placement = Placement::FileOrder, const BuildProgress& progress = {});

// A phase file read and placed.
struct ReadAndBuilt {
  PhaseDescription description;
  BuiltPhase built;
};

// The reader's refusal, or the library's.
using ReadOrBuildFailure = std::variant<PhaseFileError, BuildFailure>;

// Reads the phase file at `path` and places its transfers in file order while it is read: the
// reader runs on a thread of its own and hands the transfers on in batches as the parser ends
// them, and computes the lower bound once the file is read, so that reading overlaps the
// placement. The result is that of read_phase_file, then build_phase in file order: a refusal
// of the file comes before any refusal by the library, whichever is met first. `progress` is
// called after each placed transfer with the transfers read so far as the total.
[[nodiscard]] std::expected<ReadAndBuilt, ReadOrBuildFailure> read_and_build_in_file_order(
    const std::filesystem::path& path, const ondrix_exchange::Topology& topology,
    const BuildProgress& progress = {});

}  // namespace ondrix_phase
