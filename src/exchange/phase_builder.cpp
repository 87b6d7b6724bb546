#include "ondrix/exchange/phase_builder.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <ios>
#include <limits>
#include <ostream>
#include <thread>
#include <utility>

#include "ondrix/exchange/diagnostic/validator.hpp"
#include "ondrix/exchange/receive_controls.hpp"
#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/reserved_tiles.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "tile_index.hpp"
#include "value_support.hpp"
#include "work_threads.hpp"

namespace ondrix_exchange {
namespace {

using detail::print_sequence;

// The one emission error that refuses an offset rather than the transfer.
constexpr ExchangeError ALIGNMENT_REFUSAL =
    ExchangeError::schedule("SENDPICP instruction alignment");

[[nodiscard]] std::expected<void, ExchangeError> check_row_count(
    const MulticastPlan& plan, std::span<const std::uint16_t> receivers) {
  if (plan.receivers.size() != receivers.size())
    return schedule_error("receiver row count");
  return {};
}

// A receiver may take a prefix of the message, never more: a receive of more words than the
// sender row sends holds its mux past the message and counts words that never come into its
// stream's next address. A paired receive takes the whole message or nothing: its teardown and
// format window keep the row's cycles, so a prefix would still write every word, past its
// buffer. A sender row whose payload cannot be read is left to the steps that read it, which
// report it themselves.
// `sender` is the sender row's base timing and `receiver_base(i)` receiver i's, as the caller
// read them.
template <class ReceiverBase>
[[nodiscard]] std::expected<void, ExchangeError> check_received_words(
    const MulticastPlan& plan, std::uint32_t words,
    const std::expected<SenderRowTiming, ExchangeError>& sender, ReceiverBase&& receiver_base) {
  if (!sender)
    return {};
  const std::uint32_t message_words = sender->end_cycles - sender->start_cycles;
  if (words > message_words)
    return fail(ExchangeError::count(words));
  if (words < message_words) {
    for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
      const std::expected<ReceiveRowTiming, ExchangeError>& timing = receiver_base(i);
      if (timing && timing->mode == ReceiveMode::Paired64)
        return fail(ExchangeError::count(words));
    }
  }
  return {};
}

[[nodiscard]] std::expected<void, ExchangeError> check_received_words(const MulticastPlan& plan,
                                                                      std::uint32_t words) {
  return check_received_words(plan, words, sender_row_timing(plan.sender, 0), [&](std::size_t i) {
    return receive_row_timing(plan.receivers[i], 0);
  });
}

// Flags on the tiles of one append, in a per-tile array the builder keeps: set as the append
// checks its tiles, and cleared for every tile the append names when it returns, whichever way.
class TileMarks {
 public:
  static constexpr std::uint8_t RECEIVER = 1;
  static constexpr std::uint8_t UPDATED = 2;

  TileMarks(std::vector<std::uint8_t>& marks, std::uint16_t source,
            std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers)
      : marks_(marks), source_(source), reserved_tiles_(reserved_tiles), receivers_(receivers) {}
  TileMarks(const TileMarks&) = delete;
  TileMarks& operator=(const TileMarks&) = delete;
  ~TileMarks() {
    clear(source_);
    for (const std::uint16_t tile : reserved_tiles_)
      clear(tile);
    for (const std::uint16_t tile : receivers_)
      clear(tile);
  }

  void set(std::uint16_t tile, std::uint8_t flag) { marks_[tile] |= flag; }
  [[nodiscard]] bool has(std::uint16_t tile, std::uint8_t flags) const {
    return (marks_[tile] & flags) != 0;
  }

 private:
  void clear(std::uint16_t tile) {
    if (tile < marks_.size())
      marks_[tile] = 0;
  }

  std::vector<std::uint8_t>& marks_;
  std::uint16_t source_;
  std::span<const std::uint16_t> reserved_tiles_;
  std::span<const std::uint16_t> receivers_;
};

// Writes a transfer's timing over `timing` (whose storage it reuses) with its sender row's part
// filled in and room for `receivers`.
void sender_timing(const SenderRowTiming& sender, std::size_t receivers,
                   PhaseTransferTiming& timing) {
  timing.receiver_payload_starts.clear();
  timing.receiver_payload_ends.clear();
  timing.receiver_horizons.clear();
  timing.receiver_source_starts.clear();
  timing.receiver_source_ends.clear();
  timing.payload_start = sender.start_cycles;
  timing.payload_end = sender.end_cycles;
  timing.sender_horizon = sender.horizon_cycles;
  timing.horizon = sender.horizon_cycles;
  timing.receiver_payload_starts.reserve(receivers);
  timing.receiver_payload_ends.reserve(receivers);
  timing.receiver_horizons.reserve(receivers);
  timing.receiver_source_starts.reserve(receivers);
  timing.receiver_source_ends.reserve(receivers);
}

// Adds the next receiver's window to a transfer's timing.
void add_receiver_timing(PhaseTransferTiming& timing, const ScheduledReceiverWindow& window) {
  timing.receiver_payload_starts.push_back(window.payload_start);
  timing.receiver_payload_ends.push_back(window.payload_end);
  timing.receiver_horizons.push_back(window.horizon);
  timing.horizon = std::max(timing.horizon, window.horizon);
  timing.receiver_source_starts.push_back(window.source_start);
  timing.receiver_source_ends.push_back(window.source_end);
}

// Every builder state gets a stamp of its own: two builders with one stamp hold the same state
// (one is a copy of the other, and neither changed since).
std::atomic<std::uint64_t> next_stamp{1};

// The period of a plain delay's word count parity: two 2^19-cycle delay words.
constexpr std::uint32_t REFUSAL_PERIOD = 2 * MAXIMUM_PLAIN_DELAY_CYCLES;

// Below this many busy tiles per worker, a worker costs more than it saves: starting a thread
// costs about as much as emitting and validating a hundred small programs.
constexpr std::size_t BUSY_TILES_PER_WORKER = 128;
constexpr std::size_t MAXIMUM_WORKERS = 8;

// How many threads emit a phase with `busy_tiles` busy tiles, the calling one among them: one
// per BUSY_TILES_PER_WORKER tiles, at least one, at most MAXIMUM_WORKERS and no more than the
// machine has cores.
[[nodiscard]] std::size_t emission_workers(std::size_t busy_tiles) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(
      1, std::min({busy_tiles / BUSY_TILES_PER_WORKER, cores, MAXIMUM_WORKERS}));
}

}  // namespace

// The last transfer search this thread completed with an offset, with what it computed there:
// an append of the same transfer at that offset to the same builder state takes the receivers'
// prepared receives from it instead of computing them again.
struct PhaseProgramBuilder::SearchMemo {
  const PhaseProgramBuilder* builder = nullptr;  // none: nothing remembered
  std::uint64_t stamp = 0;
  std::uint16_t source = 0;
  std::vector<std::uint16_t> receivers;
  Row sender{};
  std::vector<Row> receiver_rows;
  std::uint32_t words = 0;
  std::uint32_t offset = 0;
  // Per receiver, in order: its receive prepared at `offset`; the checkpoints the checks at
  // `offset` recorded on the source and on each receiver.
  std::vector<TileProgramSchedule::PreparedReceive> prepared;
  // The sender row's base timing (the search's, given to the check) and its timing at `offset`.
  SenderRowTiming sender_base;
  SenderRowTiming sender_timing;
  detail::RecordedTail sender_tail;
  std::vector<detail::RecordedTail> receiver_tails;

  void remember(const PhaseProgramBuilder& searched, std::uint64_t searched_stamp,
                std::uint16_t searched_source, std::span<const std::uint16_t> searched_receivers,
                const MulticastPlan& plan, std::uint32_t searched_words,
                std::uint32_t searched_offset) {
    builder = &searched;
    stamp = searched_stamp;
    source = searched_source;
    receivers.assign(searched_receivers.begin(), searched_receivers.end());
    sender = plan.sender;
    receiver_rows.assign(plan.receivers.begin(), plan.receivers.end());
    words = searched_words;
    offset = searched_offset;
  }

  [[nodiscard]] bool holds(const PhaseProgramBuilder& appended, std::uint64_t appended_stamp,
                           std::uint16_t appended_source,
                           std::span<const std::uint16_t> appended_receivers,
                           const MulticastPlan& plan, std::uint32_t appended_words,
                           std::uint32_t appended_offset) const {
    return builder == &appended && stamp == appended_stamp && source == appended_source &&
           words == appended_words && offset == appended_offset &&
           std::ranges::equal(receivers, appended_receivers) && sender == plan.sender &&
           std::ranges::equal(receiver_rows, plan.receivers);
  }
};

PhaseProgramBuilder::SearchMemo& PhaseProgramBuilder::search_memo() {
  thread_local SearchMemo memo;
  return memo;
}

std::ostream& operator<<(std::ostream& out, const PhaseTransferTiming& timing) {
  out << "PhaseTransferTiming { payload_start: " << timing.payload_start
      << ", payload_end: " << timing.payload_end << ", sender_horizon: " << timing.sender_horizon
      << ", receiver_payload_starts: ";
  print_sequence(out, timing.receiver_payload_starts);
  out << ", receiver_payload_ends: ";
  print_sequence(out, timing.receiver_payload_ends);
  out << ", receiver_horizons: ";
  print_sequence(out, timing.receiver_horizons);
  out << ", horizon: " << timing.horizon << ", receiver_source_starts: ";
  print_sequence(out, timing.receiver_source_starts);
  out << ", receiver_source_ends: ";
  print_sequence(out, timing.receiver_source_ends);
  return out << " }";
}

std::ostream& operator<<(std::ostream& out, const PhasePrograms& phase) {
  out << "PhasePrograms { programs: [";
  const auto flags = out.flags();
  for (std::size_t tile = 0; tile < phase.programs.size(); ++tile) {
    out << (tile == 0 ? "" : ", ");
    if (!phase.programs[tile]) {
      out << "None";
      continue;
    }
    out << "Some([" << std::hex;
    bool first = true;
    for (const std::uint32_t word : *phase.programs[tile]) {
      out << (first ? "0x" : ", 0x") << word;
      first = false;
    }
    out << "])" << std::dec;
  }
  out.flags(flags);
  out << "], tile_event_cycles: ";
  print_sequence(out, phase.tile_event_cycles);
  return out << ", event_cycles: " << phase.event_cycles << " }";
}

PhaseProgramBuilder PhaseProgramBuilder::create(std::uint16_t tile_count) {
  PhaseProgramBuilder builder{std::vector<TileProgramSchedule>(tile_count)};
  builder.state_stamp_ = next_stamp++;
  return builder;
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
    std::uint32_t requested) const {
  return search_transfer_offset(source, reserved_tiles, receivers, plan, words, requested,
                                EncodingValidation::Emit, nullptr);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
    std::uint32_t requested, TransferSearchSteps& steps) const {
  return search_transfer_offset(source, reserved_tiles, receivers, plan, words, requested,
                                EncodingValidation::Emit, &steps);
}

// The state of the transfer search across alignment refusals: the current periodic run, the
// consecutive refusals whose steady stretches repeat with the delay parity's period, held as the
// offset of its first refusal. A refusal that is not periodic ends the run. Once a run spans a
// whole period, every offset is refused alike until the cycle range runs out, so the search
// jumps to the same phase in the last whole period, where the horizons start to overflow, and a
// new run starts from there.
class PhaseProgramBuilder::PeriodicRefusalRun {
 public:
  // The offset the search goes on from after the refusal at `offset`, whose steady stretch is
  // `steady`: past the stretch, or across the whole periods left when the run spans a period.
  [[nodiscard]] std::uint32_t next_offset(std::uint32_t offset, const SteadyRefusal& steady) {
    if (!steady.periodic) {
      since_ = std::nullopt;
    } else if (!since_) {
      since_ = offset;
    } else if (offset - *since_ >= REFUSAL_PERIOD && steady.periods_left != 0) {
      since_ = std::nullopt;
      return offset + steady.periods_left * REFUSAL_PERIOD;
    }
    return offset + steady.offsets;
  }

 private:
  std::optional<std::uint32_t> since_;  // the first refusal of the current run; none: no run
};

// One transfer search in its steps. Each step asks tiles for the least offset they accept from
// where it starts; a round of all of them that moves nothing is a fixed point, which emission
// then accepts or refuses.
class PhaseProgramBuilder::TransferSearch {
 public:
  using ReceiverBases = std::vector<std::optional<std::expected<ReceiveRowTiming, ExchangeError>>>;
  using ReceiverWindows = std::vector<std::optional<ScheduledReceiverWindow>>;

  TransferSearch(const PhaseProgramBuilder& builder, std::uint16_t source,
                 std::span<const std::uint16_t> reserved_tiles,
                 std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
                 std::uint32_t words,
                 const std::expected<SenderRowTiming, ExchangeError>& sender_base,
                 ReceiverBases& receiver_bases,
                 std::vector<std::optional<std::uint32_t>>& receiver_accepted,
                 ReceiverWindows& receiver_windows)
      : builder_(builder),
        source_(source),
        reserved_tiles_(reserved_tiles),
        receivers_(receivers),
        plan_(plan),
        words_(words),
        sender_base_(sender_base),
        receiver_bases_(receiver_bases),
        receiver_accepted_(receiver_accepted),
        receiver_windows_(receiver_windows) {
    receiver_bases_.assign(receivers.size(), std::nullopt);
    receiver_accepted_.assign(receivers.size(), std::nullopt);
    receiver_windows_.assign(receivers.size(), std::nullopt);
  }

  // The base timing of receiver `i`, read once.
  [[nodiscard]] const std::expected<ReceiveRowTiming, ExchangeError>& receiver_base(
      std::size_t i) const {
    if (!receiver_bases_[i])
      receiver_bases_[i] = receive_row_timing(plan_.receivers[i], 0);
    return *receiver_bases_[i];
  }

  // One step of the source from `offset`: the least offset >= `offset` that the source's schedule
  // accepts for the sender row with offset-0 timing `sender_base`, then moved past the source's
  // lane reservations that its payload meets. When the reservations move it, the schedule is
  // asked again only in the next round, after the reserved tiles and the receivers: their
  // refusal of the moved offset comes first, also where the moved payload runs past the last
  // cycle and the schedule refuses it.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> step_source(
      const SenderRowTiming& sender_base, std::uint32_t offset) {
    if (sender_accepted_ == offset)
      return offset;
    const auto sender = builder_.tile_states_[source_].earliest_sender_offset(sender_base, offset);
    if (!sender)
      return fail(sender.error());
    const std::uint32_t free = builder_.past_lane_reservations(source_, sender_base, *sender);
    if (free == *sender)
      sender_accepted_ = free;
    return free;
  }

  // `offset`, or the end of the last program on a reserved tile when that is later.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> past_reserved_tiles(
      std::uint32_t offset) const {
    for (const std::uint16_t tile : reserved_tiles_) {
      if (tile >= builder_.tile_states_.size())
        return fail(ExchangeError::tile(tile));
      offset = std::max(offset, builder_.tile_states_[tile].event_cycles());
    }
    return offset;
  }

  // The offset after asking each receiver's tile in turn, from `offset`, for the least offset it
  // accepts. A tile asked again from an offset it returned returns that offset, so such a
  // question is skipped.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> past_receivers(std::uint32_t offset) {
    for (std::size_t i = 0; i < receivers_.size(); ++i) {
      if (receivers_[i] >= builder_.tile_states_.size())
        return fail(ExchangeError::tile(receivers_[i]));
      const auto& base = receiver_base(i);
      if (!base)
        return fail(base.error());
      if (receiver_accepted_[i] == offset)
        continue;
      const auto receiver = builder_.tile_states_[receivers_[i]].earliest_receiver_offset(
          *base, words_, offset, receiver_windows_[i]);
      if (!receiver)
        return fail(receiver.error());
      offset = *receiver;
      receiver_accepted_[i] = offset;
    }
    return offset;
  }

  // True when every tile emits with the transfer at the fixed point `offset` (the search memo
  // then holds what the emission computed), false when they refuse alignment in a way a later
  // offset may cure, with `emitted_tiles` set as encodable_at sets it; otherwise the error.
  [[nodiscard]] std::expected<bool, ExchangeError> emits_at(std::uint32_t offset,
                                                            std::size_t& emitted_tiles) const {
    SearchMemo& memo = search_memo();
    memo.builder = nullptr;
    memo.sender_base = *sender_base_;
    const auto base = [this](std::size_t i) -> const auto& {
      return receiver_base(i);
    };
    // A receiver's step that returned this offset placed its window here.
    const auto window = [&](std::size_t i) -> const ScheduledReceiverWindow* {
      return receiver_accepted_[i] == offset && receiver_windows_[i] ? &*receiver_windows_[i]
                                                                     : nullptr;
    };
    const auto encodable = builder_.encodable_at(source_, receivers_, plan_, offset, words_, base,
                                                 window, &memo, &emitted_tiles);
    if (encodable) {
      memo.remember(builder_, builder_.state_stamp_, source_, receivers_, plan_, words_, offset);
      return true;
    }
    if (encodable.error() != ALIGNMENT_REFUSAL)
      return fail(encodable.error());
    if (builder_.alignment_refusal_is_permanent(source_, receivers_, offset))
      return fail(encodable.error());
    return false;
  }

  // The offset the search goes on from after an alignment refusal at `offset`. Every fixed
  // point before offset + steady is refused as this one is, so the search continues from there
  // (one cycle later when that is not known), or across whole periods (PeriodicRefusalRun).
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> past_refusal(
      std::uint32_t offset, std::size_t emitted_tiles) {
    if (offset == std::numeric_limits<std::uint32_t>::max())
      return schedule_error("receive offset overflow");
    const auto base = [this](std::size_t i) -> const auto& {
      return receiver_base(i);
    };
    const SteadyRefusal steady = builder_.steady_refusal_offsets(source_, receivers_, plan_, offset,
                                                                 words_, emitted_tiles, base);
    return periodic_run_.next_offset(offset, steady);
  }

 private:
  const PhaseProgramBuilder& builder_;
  std::uint16_t source_;
  std::span<const std::uint16_t> reserved_tiles_;
  std::span<const std::uint16_t> receivers_;
  const MulticastPlan& plan_;
  std::uint32_t words_;
  // The sender row's base timing; the search reads the row no more.
  const std::expected<SenderRowTiming, ExchangeError>& sender_base_;
  // Per receiver, its base timing once read and the offset its tile last accepted.
  ReceiverBases& receiver_bases_;
  std::vector<std::optional<std::uint32_t>>& receiver_accepted_;
  // Per receiver, the window its tile's step computed at the offset it accepted, if it did.
  ReceiverWindows& receiver_windows_;
  // The offset the source last accepted; none before the first question.
  std::optional<std::uint32_t> sender_accepted_;
  PeriodicRefusalRun periodic_run_;
};

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::search_transfer_offset(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
    std::uint32_t requested, EncodingValidation validate_encoding,
    TransferSearchSteps* steps) const {
  if (auto ok = check_row_count(plan, receivers); !ok)
    return fail(ok.error());

  // Each row is read once per search, the word count check included; a row that cannot be read
  // fails where the search first asks its tile. The receivers' buffers belong to the thread
  // (searches on one builder may run on several) and keep their capacity, so that a search
  // allocates nothing once they have grown.
  const auto sender_base = sender_row_timing(plan.sender, 0);
  thread_local TransferSearch::ReceiverBases receiver_bases;
  thread_local std::vector<std::optional<std::uint32_t>> receiver_accepted;
  thread_local TransferSearch::ReceiverWindows receiver_windows;
  TransferSearch search(*this, source, reserved_tiles, receivers, plan, words, sender_base,
                        receiver_bases, receiver_accepted, receiver_windows);
  if (auto ok = check_received_words(
          plan, words,
          sender_base, [&](std::size_t i) -> const auto& { return search.receiver_base(i); });
      !ok)
    return fail(ok.error());
  if (source >= tile_states_.size())
    return fail(ExchangeError::tile(source));
  if (!sender_base)
    return fail(sender_base.error());

  std::uint32_t offset = requested;
  for (;;) {
    const std::uint32_t previous = offset;
    const auto stepped = search.step_source(*sender_base, offset);
    if (!stepped)
      return fail(stepped.error());
    const auto reserved = search.past_reserved_tiles(*stepped);
    if (!reserved)
      return fail(reserved.error());
    const auto moved = search.past_receivers(*reserved);
    if (!moved)
      return fail(moved.error());
    offset = *moved;
    if (offset != previous)
      continue;

    if (steps != nullptr)
      ++steps->fixed_points;
    switch (validate_encoding) {
      case EncodingValidation::Skip:
        return offset;
      case EncodingValidation::Emit:
        break;
    }
    if (steps != nullptr)
      ++steps->emissions;
    std::size_t emitted_tiles = 0;
    const auto emits = search.emits_at(offset, emitted_tiles);
    if (!emits)
      return fail(emits.error());
    if (*emits)
      return offset;
    const auto next = search.past_refusal(offset, emitted_tiles);
    if (!next)
      return fail(next.error());
    offset = *next;
  }
}

// The search steps past an alignment refusal one cycle at a time. When every involved tile's
// emission at `offset` stays exactly the same for the next n offsets, the next n - 1 fixed
// points are refused the same way, and the least fixed point from offset + n is where the
// stepping would arrive: a search started at any earlier point reaches no fixed point before
// it that is not refused, since each tile search returns the least offset its tile accepts.
// Returns n, or 1 when it is not known. A tile whose own program refuses alignment bounds n by
// its event_cycles, where that refusal becomes permanent.
template <class ReceiverBase>
PhaseProgramBuilder::SteadyRefusal PhaseProgramBuilder::steady_refusal_offsets(
    std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t offset, std::uint32_t words, std::size_t emitted_tiles,
    ReceiverBase&& receiver_base) const {
  constexpr std::uint32_t LIMIT = std::numeric_limits<std::uint32_t>::max();
  constexpr SteadyRefusal UNKNOWN{};
  const auto sender = sender_row_timing(plan.sender, offset);
  if (!sender)
    return UNKNOWN;
  // Tiles are emitted in order, source first, and the first error wins: the refusal came from
  // the tile after the `emitted_tiles` that emitted, and while those keep emitting as they do
  // and it keeps refusing, the tiles after it never decide the result. Neither do the tiles
  // after one that fails the same way at this and every later offset (its own program fails at
  // a step before the transfer). Their windows still bound the horizons; a tile that refuses
  // alignment alone bounds the run below by its event_cycles.
  const TileProgramSchedule& source_tile = tile_states_[source];
  bool decided = source_tile.fails_before(*sender);
  std::uint32_t steady = LIMIT;
  bool periodic = true;
  std::uint32_t periodic_offsets = LIMIT;
  if (!decided) {
    const auto sender_steady = source_tile.steady_sender_offsets(plan.sender, *sender);
    if (!sender_steady)
      return UNKNOWN;
    steady = sender_steady->count;
    periodic = sender_steady->periodic;
    periodic_offsets = sender_steady->periodic_offsets;
  }
  // Every horizon stays below the last cycle: no timing or window overflows in the range.
  std::uint32_t horizon = sender->horizon_cycles;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const TileProgramSchedule& tile = tile_states_[receivers[i]];
    const auto& base = receiver_base(i);
    if (!base)
      return UNKNOWN;
    auto window = scheduled_receive_window(*base, offset, words, tile.receive_stream());
    if (!window)
      return UNKNOWN;
    horizon = std::max(horizon, window->horizon);
    if (decided || i + 1 > emitted_tiles)
      continue;
    const auto prepared = tile.prepare_receive(*base, *std::move(window), words);
    if (!prepared)
      return UNKNOWN;
    if (tile.fails_before(*prepared)) {
      decided = true;
      continue;
    }
    const auto receive_steady = tile.steady_receive_offsets(*prepared);
    if (!receive_steady)
      return UNKNOWN;
    steady = std::min(steady, receive_steady->count);
    periodic = periodic && receive_steady->periodic;
    periodic_offsets = std::min(periodic_offsets, receive_steady->periodic_offsets);
  }
  if (horizon >= LIMIT - 1)
    return UNKNOWN;
  steady = std::min(steady, LIMIT - 1 - horizon);
  const auto bound_by_own_refusal = [&](std::uint16_t tile) {
    const TileProgramSchedule& schedule = tile_states_[tile];
    const auto status = schedule.finish_status();
    if (!status && status.error() == ALIGNMENT_REFUSAL && schedule.event_cycles() > offset) {
      steady = std::min(steady, schedule.event_cycles() - offset);
      periodic_offsets = std::min(periodic_offsets, schedule.event_cycles() - offset);
    }
  };
  bound_by_own_refusal(source);
  for (const std::uint16_t tile : receivers)
    bound_by_own_refusal(tile);
  // Whole periods that fit before the horizons would leave the cycle range, and while every
  // tile's outcome repeats.
  const std::uint32_t room = std::min(LIMIT - 1 - horizon, periodic_offsets);
  return SteadyRefusal{.offsets = std::max<std::uint32_t>(steady, 1),
                       .periodic = periodic,
                       .periods_left = room / REFUSAL_PERIOD == 0 ? 0 : room / REFUSAL_PERIOD - 1};
}

// A tile's program is emitted in cycle order, so when a tile's own schedule already fails to
// align a SENDPICP pair and the transfer lies wholly after everything placed on it (offset at
// or past its event_cycles), the same refusal comes back at this and every later offset. Such a
// schedule is left by an append at an offset the search did not return; stepping on would
// re-emit the programs up to 2^32 times.
bool PhaseProgramBuilder::alignment_refusal_is_permanent(std::uint16_t source,
                                                         std::span<const std::uint16_t> receivers,
                                                         std::uint32_t offset) const {
  const auto refuses_alone = [&](std::uint16_t tile) {
    const TileProgramSchedule& schedule = tile_states_[tile];
    if (offset < schedule.event_cycles())
      return false;
    const auto status = schedule.finish_status();
    return !status && status.error() == ALIGNMENT_REFUSAL;
  };
  return refuses_alone(source) || std::any_of(receivers.begin(), receivers.end(), refuses_alone);
}

// Each tile's check emits only the part of its program that the transfer can change
// (TileProgramSchedule::sender_is_encodable_at and receiver_is_encodable_at).
std::expected<void, ExchangeError> PhaseProgramBuilder::transfer_is_encodable_at(
    std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, std::uint32_t words) const {
  if (auto ok = check_row_count(plan, receivers); !ok)
    return ok;
  return encodable_at(
      source, receivers, plan, schedule_offset, words,
      [&](std::size_t i) { return receive_row_timing(plan.receivers[i], 0); },
      [](std::size_t) -> const ScheduledReceiverWindow* { return nullptr; }, nullptr, nullptr);
}

template <class ReceiverBase, class ReceiverWindow>
std::expected<void, ExchangeError> PhaseProgramBuilder::encodable_at(
    std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, std::uint32_t words, ReceiverBase&& receiver_base,
    ReceiverWindow&& known_window, SearchMemo* kept, std::size_t* emitted_tiles) const {
  if (kept != nullptr)
    kept->prepared.clear();
  if (emitted_tiles != nullptr)
    *emitted_tiles = 0;
  if (source >= tile_states_.size())
    return fail(ExchangeError::tile(source));
  if (kept == nullptr) {
    if (auto ok = tile_states_[source].sender_is_encodable_at(plan.sender, schedule_offset); !ok)
      return ok;
  } else {
    // sender_is_encodable_at's steps from the search's base timing, recording the emission and
    // the timing for the append.
    const TileProgramSchedule& tile = tile_states_[source];
    const auto sender = sender_row_timing_from_base(kept->sender_base, schedule_offset);
    if (!sender)
      return fail(sender.error());
    if (auto ok = tile.check_sender(*sender); !ok)
      return ok;
    if (auto ok = tile.sender_emits(plan.sender, *sender, &kept->sender_tail); !ok)
      return ok;
    kept->sender_timing = *sender;
    if (kept->receiver_tails.size() < receivers.size())
      kept->receiver_tails.resize(receivers.size());
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (emitted_tiles != nullptr)
      *emitted_tiles = i + 1;
    if (receivers[i] >= tile_states_.size())
      return fail(ExchangeError::tile(receivers[i]));
    const TileProgramSchedule& tile = tile_states_[receivers[i]];
    const auto& base = receiver_base(i);
    if (!base)
      return fail(base.error());
    const ScheduledReceiverWindow* known = known_window(i);
    auto window = known != nullptr ? std::expected<ScheduledReceiverWindow, ExchangeError>(*known)
                                   : scheduled_receive_window(*base, schedule_offset, words,
                                                              tile.receive_stream());
    if (!window)
      return fail(window.error());
    auto prepared = tile.prepare_receive(*base, *std::move(window), words);
    if (!prepared)
      return fail(prepared.error());
    if (auto ok =
            tile.receive_emits(*prepared, kept != nullptr ? &kept->receiver_tails[i] : nullptr);
        !ok)
      return ok;
    if (kept != nullptr)
      kept->prepared.push_back(*std::move(prepared));
  }
  return {};
}

template <class ReceiverWindow>
std::expected<SenderRowTiming, ExchangeError> PhaseProgramBuilder::timing_step(
    std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, const SenderRowTiming* known_sender,
    ReceiverWindow&& receiver_window, PhaseTransferTiming& timing) const {
  if (source >= tile_states_.size())
    return fail(ExchangeError::tile(source));
  const auto sender = known_sender != nullptr
                          ? std::expected<SenderRowTiming, ExchangeError>(*known_sender)
                          : sender_row_timing(plan.sender, schedule_offset);
  if (!sender)
    return fail(sender.error());
  sender_timing(*sender, receivers.size(), timing);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t tile = receivers[i];
    if (tile == source)
      return fail(ExchangeError::duplicate_tile());
    if (tile >= tile_states_.size())
      return fail(ExchangeError::tile(tile));
    const std::expected<const ScheduledReceiverWindow*, ExchangeError> window =
        receiver_window(i, tile_states_[tile]);
    if (!window)
      return fail(window.error());
    add_receiver_timing(timing, **window);
  }
  return *sender;
}

// The receiver window step of timing_step: the row's base timing and its window at the offset
// on the tile's current stream, kept in `kept`.
std::expected<const ScheduledReceiverWindow*, ExchangeError> PhaseProgramBuilder::read_window(
    const Row& row, const TileProgramSchedule& tile, std::uint32_t schedule_offset,
    std::uint32_t words, std::pair<ReceiveRowTiming, ScheduledReceiverWindow>& kept) {
  auto base = receive_row_timing(row, 0);
  if (!base)
    return fail(base.error());
  auto window = scheduled_receive_window(*base, schedule_offset, words, tile.receive_stream());
  if (!window)
    return fail(window.error());
  kept = {*std::move(base), *std::move(window)};
  return &kept.second;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, std::uint32_t words) const {
  if (auto ok = check_row_count(plan, receivers); !ok)
    return fail(ok.error());
  std::pair<ReceiveRowTiming, ScheduledReceiverWindow> last;
  PhaseTransferTiming timing;
  auto step = timing_step(
      source, receivers, plan, schedule_offset, nullptr,
      [&](std::size_t i, const TileProgramSchedule& tile) {
        return read_window(plan.receivers[i], tile, schedule_offset, words, last);
      },
      timing);
  if (!step)
    return fail(step.error());
  return timing;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, std::uint32_t words) {
  PhaseTransferTiming timing;
  if (auto ok = append_transfer_at(source, reserved_tiles, receivers, plan, schedule_offset, words,
                                   timing);
      !ok)
    return fail(ok.error());
  return timing;
}

std::expected<void, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
    std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
    std::uint32_t schedule_offset, std::uint32_t words, PhaseTransferTiming& timing) {
  if (auto ok = check_row_count(plan, receivers); !ok)
    return fail(ok.error());
  // A search of this thread that returned this offset for this transfer on this state has
  // checked the word count and computed every receiver's prepared receive; the append takes
  // them from it (and uses it up).
  SearchMemo& memo = search_memo();
  const bool searched =
      memo.holds(*this, state_stamp_, source, receivers, plan, words, schedule_offset);
  memo.builder = nullptr;
  if (!searched) {
    if (auto ok = check_received_words(plan, words); !ok)
      return fail(ok.error());
  }

  // The timing step, as transfer_timing_at takes it, keeping the rows' base timings and the
  // windows for the receiver appends.
  std::vector<std::pair<ReceiveRowTiming, ScheduledReceiverWindow>>& receives = append_receives_;
  receives.clear();
  receives.reserve(receivers.size());
  const auto step = timing_step(
      source, receivers, plan, schedule_offset, searched ? &memo.sender_timing : nullptr,
      [&](std::size_t i, const TileProgramSchedule& tile)
          -> std::expected<const ScheduledReceiverWindow*, ExchangeError> {
        if (searched)
          return &memo.prepared[i].window;
        return read_window(plan.receivers[i], tile, schedule_offset, words,
                           receives.emplace_back());
      },
      timing);
  if (!step)
    return fail(step.error());
  const SenderRowTiming& sender = *step;

  // Each receiver is a tile of the builder other than the source. Membership is kept in
  // per-tile marks so that duplicates cost no rescans; the marks are cleared again on every way
  // out. Every check runs before any tile changes; the commits cannot fail then, since each
  // tile takes one row and was checked as it stands.
  const std::size_t tile_count = tile_states_.size();
  TileMarks marks(tile_marks_, source, reserved_tiles, receivers);
  for (const std::uint16_t tile : receivers)
    marks.set(tile, TileMarks::RECEIVER);

  // The search's check of the sender passed on this state.
  if (!searched) {
    if (auto ok = tile_states_[source].check_sender(sender); !ok)
      return fail(ok.error());
  }
  marks.set(source, TileMarks::UPDATED);
  for (const std::uint16_t tile : reserved_tiles) {
    if (tile == source ||
        (tile < tile_count && marks.has(tile, TileMarks::RECEIVER | TileMarks::UPDATED)))
      return fail(ExchangeError::duplicate_tile());
    if (tile >= tile_count)
      return fail(ExchangeError::tile(tile));
    marks.set(tile, TileMarks::UPDATED);
  }
  std::vector<TileProgramSchedule::PreparedReceive>& prepared = append_prepared_;
  prepared.clear();
  prepared.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t tile = receivers[i];
    if (tile == source || marks.has(tile, TileMarks::UPDATED))
      return fail(ExchangeError::duplicate_tile());
    if (searched) {
      prepared.push_back(std::move(memo.prepared[i]));
    } else {
      auto receive = tile_states_[tile].prepare_receive(receives[i].first,
                                                        std::move(receives[i].second), words);
      if (!receive)
        return fail(receive.error());
      prepared.push_back(*std::move(receive));
    }
    marks.set(tile, TileMarks::UPDATED);
  }
  // Lanes, after every other check so that each refusal stays what it was without them: the
  // source's payload must miss the intervals for which its lane was reserved, and every
  // reserved lane must be free for the payload, of its tile's own sends (a searched offset lies
  // past them, any offset does not) and of other reservations. An empty payload drives no lane.
  const ReservedTileUse reserved_use = reserved_tile_use(sender);
  if (const auto& lane = reserved_use.lane) {
    if (lane_reservation_met(source, lane->start, lane->end) != nullptr)
      return schedule_error("overlapping outgoing messages");
    for (const std::uint16_t tile : reserved_tiles) {
      if (tile_states_[tile].overlapping_sender(lane->start, lane->end) != nullptr ||
          lane_reservation_met(tile, lane->start, lane->end) != nullptr) {
        return schedule_error("overlapping outgoing messages");
      }
    }
  }

  tile_states_[source].commit_sender(plan.sender, sender, searched ? &memo.sender_tail : nullptr);
  for (const std::uint16_t tile : reserved_tiles) {
    tile_states_[tile].extend_event_cycles(reserved_use.program_end);
    if (const auto& lane = reserved_use.lane) {
      std::vector<LaneReservation>& reservations = lane_reservations_[tile];
      reservations.insert(
          std::ranges::upper_bound(reservations, lane->start, {}, &LaneReservation::start),
          LaneReservation{lane->start, lane->end});
    }
  }
  for (std::size_t i = 0; i < receivers.size(); ++i)
    tile_states_[receivers[i]].commit_receive(std::move(prepared[i]),
                                              searched ? &memo.receiver_tails[i] : nullptr);
  state_stamp_ = next_stamp++;
  return {};
}

const PhaseProgramBuilder::LaneReservation* PhaseProgramBuilder::lane_reservation_met(
    std::uint16_t tile, std::uint32_t start, std::uint32_t end) const {
  // Disjoint intervals in start order end in that order too: the first one ending after `start`
  // is the only one that can meet [start, end).
  const std::vector<LaneReservation>& reservations = lane_reservations_[tile];
  const auto found = std::ranges::partition_point(
      reservations, [&](const LaneReservation& taken) { return taken.end <= start; });
  if (start < end && found != reservations.end() && found->start < end)
    return &*found;
  return nullptr;
}

std::uint32_t PhaseProgramBuilder::past_lane_reservations(std::uint16_t source,
                                                          const SenderRowTiming& base,
                                                          std::uint32_t offset) const {
  constexpr std::uint64_t LAST_CYCLE = std::numeric_limits<std::uint32_t>::max();
  for (;;) {
    // The payload starts within 32 bits (at `offset` the sender row's timing did, and each move
    // starts it at a reservation's end) but may end past the last cycle. Every reservation ends
    // by the last cycle, so a payload end clipped there meets the same reservations.
    const auto end = std::min(std::uint64_t{base.end_cycles} + offset, LAST_CYCLE);
    const LaneReservation* met =
        lane_reservation_met(source, base.start_cycles + offset, static_cast<std::uint32_t>(end));
    if (met == nullptr)
      return offset;
    // The payload starts at the reservation's end at the least.
    offset = met->end - base.start_cycles;
  }
}

std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() && {
  PhasePrograms phase;
  phase.programs.resize(tile_states_.size());
  phase.tile_event_cycles.reserve(tile_states_.size());
  for (const TileProgramSchedule& schedule : tile_states_) {
    phase.tile_event_cycles.push_back(schedule.event_cycles());
    phase.event_cycles = std::max(phase.event_cycles, schedule.event_cycles());
  }

  // Tiles emit and validate independently: workers take tiles in turn and keep each result in
  // its tile's slot, and the first error in tile order is reported, as one worker would.
  std::vector<std::optional<ExchangeError>> errors(tile_states_.size());
  std::atomic<std::size_t> next_tile = 0;
  const auto work = [&] {
    for (std::size_t tile = next_tile++; tile < tile_states_.size(); tile = next_tile++) {
      const TileProgramSchedule& schedule = tile_states_[tile];
      if (schedule.event_cycles() == 0)
        continue;
      auto program = schedule.finish();
      if (!program) {
        errors[tile] = program.error();
        continue;
      }
      if (auto checked = diagnostic::validate_tile_program(tile, schedule, *program); !checked) {
        errors[tile] = checked.error();
        continue;
      }
      phase.programs[tile] = std::move(*program);
    }
  };
  const auto busy_tiles = static_cast<std::size_t>(std::ranges::count_if(
      tile_states_,
      [](const TileProgramSchedule& schedule) { return schedule.event_cycles() != 0; }));
  // Threads that cannot be started are done without: the calling thread's share grows.
  support::run_with_helpers(emission_workers(busy_tiles) - 1, work);

  for (const auto& error : errors) {
    if (error)
      return fail(*error);
  }
  return phase;
}

}  // namespace ondrix_exchange
