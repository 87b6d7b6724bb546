#include "phase_build.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <span>
#include <sstream>
#include <utility>

#include <ondrix/scheduling/schedule.hpp>

namespace ondrix_phase {
namespace {

namespace ox = ondrix_exchange;
namespace sx = ondrix_exchange::scheduling;

// What an error kind without text means for a transfer of a phase file.
std::string_view meaning(const ox::ExchangeError& error) {
  // Kinds that return an empty text make describe leave out the parenthesis, so the error's own
  // output stands alone. The return after the switch does the same for a value outside the listed
  // kinds.
  switch (error.kind()) {
    case ox::ErrorKind::Tile:
      return "a tile the card or the phase does not have";
    case ox::ErrorKind::DuplicateTile:
      return "a tile the transfer names twice, e.g. a reserved tile that is also a receiver or "
             "the source";
    case ox::ErrorKind::Count:
      return "words must lie in 1..4148, 64..4148 for a paired transfer";
    case ox::ErrorKind::ReceiverSet:
      return "the receivers must be distinct tiles other than the source; a paired transfer's "
             "receivers must be whole tile pairs without the source's pair";
    case ox::ErrorKind::PlanOffsetRange:
      return "the transfer cannot start that late";
    case ox::ErrorKind::Address:
      return "send addresses must be multiples of 4 (8 for a paired transfer) below 0x100000 "
             "(0x200000 paired); receive addresses multiples of 4 up to 0xffffc";
    case ox::ErrorKind::Schedule:
    case ox::ErrorKind::HostPacket:
      return {};
  }
  return {};
}

// Appends the send of the receivers at `positions` (indices into the transfer's receivers, in
// the plan's order) and adds it to `placed`, with its receives and their positions; its timing
// is written over `timing`, whose storage the next send reuses.
std::expected<void, BuildFailure> place_send(
    ox::PhaseProgramBuilder& builder, std::size_t index, const PhaseTransfer& transfer,
    std::span<const std::uint16_t> reserved, std::span<const std::uint16_t> positions,
    const ox::MulticastPlan& plan, std::uint32_t offset, PlacedTransfer& placed,
    std::vector<std::size_t>& receive_positions, ox::PhaseTransferTiming& timing) {
  std::vector<std::uint16_t> receivers;
  receivers.reserve(positions.size());
  for (const std::uint16_t position : positions)
    receivers.push_back(transfer.receivers[position]);

  if (auto appended = builder.append_transfer_at(transfer.source, reserved, receivers, plan, offset,
                                                 transfer.words, timing);
      !appended)
    return std::unexpected(BuildFailure{index, "append transfer", appended.error()});

  if (placed.receives.empty())
    placed.receives.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    placed.receives.push_back(
        {.tile = receivers[i],
         .source = {timing.receiver_source_starts[i], timing.receiver_source_ends[i]},
         .payload = {timing.receiver_payload_starts[i], timing.receiver_payload_ends[i]},
         .horizon = timing.receiver_horizons[i]});
    receive_positions.push_back(positions[i]);
  }
  placed.sends.push_back({.offset = offset,
                          .receivers = std::move(receivers),
                          .payload = {timing.payload_start, timing.payload_end},
                          .sender_horizon = timing.sender_horizon,
                          .horizon = timing.horizon});
  return {};
}

// Puts a transfer's receives in the order of its receivers.
void order_receives(PlacedTransfer& placed, const std::vector<std::size_t>& positions) {
  // The positions must name each receiver once. For positions {2, 0, 1} the first receive lands in
  // slot 2, the second in slot 0 and the third in slot 1. A position past the end makes at()
  // throw, and a slot nobody names would keep a default PlacedReceive.
  std::vector<PlacedReceive> ordered(placed.receives.size());
  for (std::size_t i = 0; i < positions.size(); ++i)
    ordered.at(positions[i]) = placed.receives[i];
  placed.receives = std::move(ordered);
}

// Which step of plan_request refused the request: the planner, or the patch of the send address,
// or that of a receiver's address. The planners refuse no address, and the patches refuse an
// address as Address(that address), the send address first, then the receivers' in order. A
// probe with every receive address at 0, which every receive pointer takes, tells the two
// patches apart; the refused receiver is the first whose address is the refused one.
std::string refused_step(const ox::Topology& topology, const sx::TransferRequest& request,
                         const ox::ExchangeError& error) {
  if (error.kind() != ox::ErrorKind::Address)
    return request.paired ? "paired multicast plan" : "multicast plan";
  sx::TransferRequest probe = request;
  probe.receive_byte_addresses = {0};
  if (!sx::plan_request(topology, probe))
    return "send address";
  for (std::size_t i = 0; i < request.receivers.size(); ++i) {
    if (const auto address = sx::receive_byte_address(request, i);
        address && *address == error.value())
      return "receive address of receivers[" + std::to_string(i) + "]";
  }
  return "receive address";
}

// The plan of a whole request with its addresses patched; a refusal names its step.
std::expected<ox::MulticastPlan, BuildFailure> plan_transfer(const ox::Topology& topology,
                                                             std::size_t index,
                                                             const sx::TransferRequest& request) {
  auto plan = sx::plan_request(topology, request);
  if (!plan)
    return std::unexpected(
        BuildFailure{index, refused_step(topology, request, plan.error()), plan.error()});
  return std::move(*plan);
}

// The file's reserved tiles, and for a paired transfer its source's partner: a 64-bit send
// occupies the source's whole pair, so the partner takes no part but waits.
void reserved_tiles(const ox::Topology& topology, const PhaseTransfer& transfer,
                    std::vector<std::uint16_t>& reserved) {
  reserved.assign(transfer.reserved.begin(), transfer.reserved.end());
  if (transfer.paired) {
    if (const auto partner = topology.paired_logical(transfer.source);
        partner && std::ranges::find(reserved, *partner) == reserved.end())
      reserved.push_back(*partner);
  }
}

// The transfer as the scheduler takes it, written over `request` (whose storage it reuses).
void fill_request(const ox::Topology& topology, const PhaseTransfer& transfer,
                  sx::TransferRequest& request) {
  request = transfer;
  reserved_tiles(topology, transfer, request.reserved);
}

// File order, one transfer after the other: plan it, search its earliest offset from cycle 0
// around those placed before it, append it there and record its send and receives. place() is
// called for every transfer in file order, then finish() once.
class FileOrderPlacement {
 public:
  explicit FileOrderPlacement(const ox::Topology& topology)
      : topology_(topology),
        builder_(
            ox::PhaseProgramBuilder::create(static_cast<std::uint16_t>(topology.tile_count()))) {}

  // Places the next transfer; a refusal names the transfer by its place in file order.
  std::expected<void, BuildFailure> place(const PhaseTransfer& transfer) {
    fill_request(topology_, transfer, request_);
    return place(transfer, request_);
  }

  // The same with the transfer's request as transfer_requests gives it.
  std::expected<void, BuildFailure> place(const PhaseTransfer& transfer,
                                          const sx::TransferRequest& request) {
    const std::size_t index = built_.transfers.size();
    const auto plan = plan_transfer(topology_, index, request);
    if (!plan)
      return std::unexpected(plan.error());
    PlacedTransfer placed;
    placed.reserved = request.reserved;
    const auto offset =
        builder_.earliest_transfer_offset(transfer.source, placed.reserved, transfer.receivers,
                                          *plan, transfer.words, /*requested=*/0);
    if (!offset)
      return std::unexpected(BuildFailure{index, "earliest transfer offset", offset.error()});
    while (all_positions_.size() < transfer.receivers.size())
      all_positions_.push_back(static_cast<std::uint16_t>(all_positions_.size()));
    positions_.clear();
    if (auto sent = place_send(builder_, index, transfer, placed.reserved,
                               std::span(all_positions_).first(transfer.receivers.size()), *plan,
                               *offset, placed, positions_, timing_);
        !sent)
      return std::unexpected(sent.error());
    built_.transfers.push_back(std::move(placed));
    return {};
  }

  [[nodiscard]] std::size_t placed() const { return built_.transfers.size(); }

  // Finishes the phase: emits, decodes and validates every busy tile's program.
  std::expected<BuiltPhase, BuildFailure> finish(const sx::PhaseBound& lower_bound) && {
    auto phase = std::move(builder_).finish();
    if (!phase)
      return std::unexpected(BuildFailure{std::nullopt, "finish", phase.error()});
    built_.phase = std::move(*phase);
    built_.placement = Placement::FileOrder;
    built_.lower_bound = lower_bound;
    return std::move(built_);
  }

 private:
  const ox::Topology& topology_;
  ox::PhaseProgramBuilder builder_;
  BuiltPhase built_;
  ox::PhaseTransferTiming timing_;
  sx::TransferRequest request_;
  std::vector<std::uint16_t> all_positions_;
  std::vector<std::size_t> positions_;
};

std::expected<BuiltPhase, BuildFailure> place_in_file_order(
    const ox::Topology& topology, const PhaseDescription& description,
    std::span<const sx::TransferRequest> requests, const BuildProgress& progress) {
  // The bound reads only the requests: it is computed beside the placement.
  auto lower_bound =
      std::async(std::launch::async, [&] { return sx::phase_lower_bound(topology, requests); });
  FileOrderPlacement placement(topology);
  for (std::size_t index = 0; index < description.transfers.size(); ++index) {
    if (auto placed = placement.place(description.transfers[index], requests[index]); !placed)
      return std::unexpected(placed.error());
    if (progress)
      progress(index + 1, description.transfers.size());
  }
  return std::move(placement).finish(lower_bound.get());
}

// Batches of transfers from the thread that reads them to the one that places them.
class TransferQueue {
 public:
  void push(std::vector<PhaseTransfer>&& batch) {
    {
      const std::lock_guard lock(mutex_);
      batches_.push_back(std::move(batch));
    }
    ready_.notify_one();
  }
  // No batch follows; closing twice is closing once.
  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
  }
  // The next batch, waiting for it; nothing once the queue is closed and empty.
  std::optional<std::vector<PhaseTransfer>> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !batches_.empty(); });
    if (batches_.empty())
      return std::nullopt;
    std::vector<PhaseTransfer> batch = std::move(batches_.front());
    batches_.pop_front();
    return batch;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<PhaseTransfer>> batches_;
  bool closed_ = false;
};

// Transfers handed from the reader to the placement at a time: large enough that the queue's
// lock costs nothing, small enough that the placement starts at once.
constexpr std::size_t READ_BATCH = 512;

// What the reading thread hands back: the description without its transfers, and the phase's
// lower bound over every transfer read.
struct ReadAndBound {
  std::expected<PhaseDescription, PhaseFileError> description;
  sx::PhaseBound lower_bound;
};

// Reads the phase file into `queue` and closes it; then, the file accepted, computes the
// phase's lower bound while the placement goes on.
ReadAndBound read_into(const std::filesystem::path& path, const ox::Topology& topology,
                       TransferQueue& queue) {
  // Closed on every way out, an exception's too, so that the placement never waits for nothing.
  struct Closer {
    TransferQueue& queue;
    ~Closer() { queue.close(); }
  } closer{queue};
  std::vector<sx::TransferRequest> requests;
  std::vector<PhaseTransfer> batch;
  batch.reserve(READ_BATCH);
  auto description = read_phase_file(path, [&](PhaseTransfer&& transfer) {
    fill_request(topology, transfer, requests.emplace_back());
    batch.push_back(std::move(transfer));
    if (batch.size() == READ_BATCH) {
      queue.push(std::move(batch));
      batch = {};
      batch.reserve(READ_BATCH);
    }
  });
  if (!batch.empty())
    queue.push(std::move(batch));
  queue.close();
  ReadAndBound read{std::move(description), {}};
  if (read.description)
    read.lower_bound = sx::phase_lower_bound(topology, requests);
  return read;
}

std::expected<BuiltPhase, BuildFailure> place_by_the_scheduler(
    const ox::Topology& topology, const PhaseDescription& description,
    std::span<const sx::TransferRequest> requests, const sx::ScheduleOptions& options,
    const BuildProgress& progress) {
  auto scheduled = sx::schedule_phase(topology, requests, options);
  if (!scheduled) {
    const std::size_t index = scheduled.error().request_index;
    return std::unexpected(
        BuildFailure{index < requests.size() ? std::optional<std::size_t>(index) : std::nullopt,
                     "schedule", scheduled.error().error});
  }

  // Every send in the order the scheduler appended it.
  struct Send {
    std::size_t request;
    const sx::PlacedPiece* piece;
  };
  std::vector<Send> sends;
  for (std::size_t request = 0; request < scheduled->placements.size(); ++request) {
    for (const sx::PlacedPiece& piece : scheduled->placements[request].pieces)
      sends.push_back({request, &piece});
  }
  std::ranges::sort(sends, {}, [](const Send& send) { return send.piece->sequence; });

  auto builder = ox::PhaseProgramBuilder::create(static_cast<std::uint16_t>(topology.tile_count()));
  BuiltPhase built;
  built.transfers.resize(description.transfers.size());
  std::vector<std::vector<std::size_t>> positions(description.transfers.size());
  ox::PhaseTransferTiming timing;  // written over by every send
  for (std::size_t i = 0; i < description.transfers.size(); ++i) {
    built.transfers[i].reserved = requests[i].reserved;
    built.transfers[i].carriage = scheduled->placements[i].carriage;
  }
  constexpr auto NOT_REPLAYED = ox::ExchangeError::schedule("scheduled send replays differently");
  for (std::size_t done = 0; done < sends.size(); ++done) {
    const auto [index, piece] = sends[done];
    const PhaseTransfer& transfer = description.transfers[index];
    std::vector<std::uint16_t> receiver_positions;
    for (const std::uint16_t receiver : piece->receivers) {
      const auto found = std::ranges::find(transfer.receivers, receiver);
      if (found == transfer.receivers.end())
        return std::unexpected(BuildFailure{index, "replay of the schedule", NOT_REPLAYED});
      receiver_positions.push_back(static_cast<std::uint16_t>(found - transfer.receivers.begin()));
    }
    // The send as the scheduler carried it: a paired transfer the paired planner refuses goes
    // as ordinary words, twice as many.
    const sx::TransferRequest carried =
        sx::carried_request(requests[index], scheduled->placements[index].carriage);
    PhaseTransfer carried_transfer = transfer;
    carried_transfer.words = carried.words;
    carried_transfer.paired = carried.paired;
    const auto plan = sx::plan_request_piece(topology, carried, receiver_positions);
    if (!plan)
      return std::unexpected(BuildFailure{index, "plan of a scheduled send", plan.error()});
    if (auto sent =
            place_send(builder, index, carried_transfer, carried.reserved, receiver_positions,
                       *plan, piece->offset, built.transfers[index], positions[index], timing);
        !sent)
      return std::unexpected(sent.error());
    if (!(timing == piece->timing))
      return std::unexpected(BuildFailure{index, "replay of the schedule", NOT_REPLAYED});
    if (progress)
      progress(done + 1, sends.size());
  }
  for (std::size_t i = 0; i < built.transfers.size(); ++i)
    order_receives(built.transfers[i], positions[i]);

  auto phase = std::move(builder).finish();
  if (!phase)
    return std::unexpected(BuildFailure{std::nullopt, "finish", phase.error()});
  if (!(*phase == scheduled->phase)) {
    return std::unexpected(
        BuildFailure{std::nullopt, "replay of the schedule",
                     ox::ExchangeError::schedule("scheduled programs differ from their replay")});
  }
  built.phase = std::move(*phase);
  built.placement = Placement::Scheduled;
  built.strategy = strategy_number(scheduled->strategy);
  built.receiver_wait_percent = options.receiver_wait_percent;
  built.program_words_percent = options.program_words_percent;
  built.lower_bound = scheduled->lower_bound;
  return built;
}

// The first tile whose event cycles equal the phase's.
void set_longest_tile(BuiltPhase& built) {
  const auto& cycles = built.phase.tile_event_cycles;
  const auto longest = std::ranges::max_element(cycles);
  built.longest_tile =
      longest == cycles.end() ? 0 : static_cast<std::uint16_t>(longest - cycles.begin());
}

}  // namespace

std::string to_string(const CycleInterval& interval) {
  return "[" + std::to_string(interval.start) + ", " + std::to_string(interval.end) + ")";
}

std::string_view to_string(Placement placement) {
  switch (placement) {
    case Placement::FileOrder:
      return "file order";
    case Placement::Scheduled:
      return "scheduled";
  }
  // Reached only by a value outside the enumerators.
  return "file order";
}

std::string_view carriage_name(sx::Carriage carriage) {
  switch (carriage) {
    case sx::Carriage::AsRequested:
      return "as requested";
    case sx::Carriage::OrdinaryWords:
      return "ordinary words";
  }
  return "as requested";
}

std::string_view placed_how(Placement placement) {
  switch (placement) {
    case Placement::FileOrder:
      return "in file order";
    case Placement::Scheduled:
      return "by the scheduler";
  }
  return "in file order";
}

std::string_view direction_name(sx::TransferDirection direction) {
  return direction == sx::TransferDirection::Sending ? "sending" : "receiving";
}

std::string describe_bound(const sx::PhaseBound& bound) {
  // The word bound wins a tie: if the word bound and the busiest tile both give 500 cycles, the
  // text is "word bound" and no tile is named.
  if (bound.cycles == bound.word_bound)
    return "word bound";
  return "tile " + std::to_string(bound.tile) + " " + std::string(direction_name(bound.direction));
}

std::vector<sx::TransferRequest> transfer_requests(const ox::Topology& topology,
                                                   const PhaseDescription& description) {
  std::vector<sx::TransferRequest> requests(description.transfers.size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    fill_request(topology, description.transfers[i], requests[i]);
  return requests;
}

std::string describe(const BuildFailure& failure, std::string_view file_name) {
  std::ostringstream out;
  out << file_name << ": ";
  if (failure.transfer)
    out << transfer_place(*failure.transfer) << ": ";
  out << failure.step << ": ";
  // An address is shown in hexadecimal, as the address rules are written.
  if (failure.error.kind() == ox::ErrorKind::Address)
    out << to_string(failure.error.kind()) << '(' << format_byte_address(failure.error.value())
        << ')';
  else
    out << failure.error;
  if (const std::string_view text = meaning(failure.error); !text.empty())
    out << " (" << text << ')';
  return out.str();
}

std::expected<BuiltPhase, BuildFailure> build_phase(const ox::Topology& topology,
                                                    const PhaseDescription& description,
                                                    Placement placement,
                                                    const BuildProgress& progress) {
  return build_phase(topology, description, placement, sx::ScheduleOptions{}, progress);
}

std::expected<BuiltPhase, BuildFailure> build_phase(const ox::Topology& topology,
                                                    const PhaseDescription& description,
                                                    Placement placement,
                                                    const sx::ScheduleOptions& options,
                                                    const BuildProgress& progress) {
  const auto requests = transfer_requests(topology, description);
  auto built = placement == Placement::FileOrder
                   ? place_in_file_order(topology, description, requests, progress)
                   : place_by_the_scheduler(topology, description, requests, options, progress);
  if (built)
    set_longest_tile(*built);
  return built;
}

std::expected<ReadAndBuilt, ReadOrBuildFailure> read_and_build_in_file_order(
    const std::filesystem::path& path, const ox::Topology& topology,
    const BuildProgress& progress) {
  TransferQueue queue;
  auto reading = std::async(std::launch::async, [&] { return read_into(path, topology, queue); });
  // Every transfer is kept, so that the description comes out whole; after a refusal the
  // placement stops and the rest is only kept until the reader has its say.
  std::vector<PhaseTransfer> transfers;
  FileOrderPlacement placement(topology);
  std::optional<BuildFailure> refused;
  while (auto batch = queue.pop()) {
    for (PhaseTransfer& transfer : *batch) {
      transfers.push_back(std::move(transfer));
      if (refused)
        continue;
      if (auto placed = placement.place(transfers.back()); !placed)
        refused = std::move(placed.error());
      else if (progress)
        progress(placement.placed(), transfers.size());
    }
  }
  ReadAndBound read = reading.get();
  if (!read.description)
    return std::unexpected(std::move(read.description.error()));
  if (refused)
    return std::unexpected(std::move(*refused));
  auto built = std::move(placement).finish(read.lower_bound);
  if (!built)
    return std::unexpected(std::move(built.error()));
  set_longest_tile(*built);
  read.description->transfers = std::move(transfers);
  return ReadAndBuilt{std::move(*read.description), std::move(*built)};
}

}  // namespace ondrix_phase
