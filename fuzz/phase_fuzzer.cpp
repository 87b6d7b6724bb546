// Fuzz target: the planners, the tile schedule and the phase builder, driven by a fuzzed
// sequence of operations on a small chip.
//
// Input: a setup byte, then operations until the input ends (at most MAX_OPERATIONS), each an
// opcode byte and its operands. Setup bits 0..1 pick the map of the eight logical tiles (the
// first tiles of the d440 card, eight d440 tiles far apart, or eight fuzzed physical numbers);
// bit 2 gives the builder fewer tiles than the map (so that Tile errors occur).
//
// Operations: plan a multicast, a paired multicast or a point-to-point transfer, or write a
// transfer's rows directly, into one of four slots; patch, offset or overwrite a word of a slot's
// rows; search and append a transfer on the builder; append one at an arbitrary offset or at one
// aimed next to what its tiles already hold; finish a copy of the builder; search, append
// (anywhere or aimed) and finish on two stand-alone tile schedules.
//
// Invariants:
//   - searches change nothing; a failed append leaves every schedule unchanged; a successful one
//     changes only the tiles it involves and returns the timing transfer_timing_at gave before;
//   - no transfer search takes over 1 ms (timed twice before it is reported);
//   - the transfer search returns a fixed point at or after the request that every involved tile
//     accepts and that emits; appending there succeeds whenever the tiles are distinct, and the
//     search without emission never returns a later offset;
//   - the tile searches return offsets at or after the request at which the append succeeds
//     (earliest_sender_offset: the least such offset);
//   - a finished phase has one program per busy tile, each lasting its tile's event cycles and
//     passing validate_tile_program (checked here again); when every transfer was placed at an
//     offset that was shown to emit, finishing succeeds;
//   - planned rows are readable: sender rows carry exactly the planned words, receiver rows have
//     the receive mode of their planner;
//   - the reference builder (ondrix_testing), driven with the same calls, returns the same
//     offset, timing, error and finished phase for every call and holds the same schedules
//     (a search is compared when the reference needs at most 64 alignment retries for it, 2
//     once the phase reaches 2^24 cycles; a finish, at the end and while the phase stays below
//     2^24 cycles).

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "ondrix/exchange/diagnostic/decoder.hpp"
#include "ondrix/exchange/diagnostic/validator.hpp"
#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/plan.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/program_emission.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/tile_schedule.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"
#include "ondrix_testing/reference_phase_builder.hpp"
#include "phase_builder_access.hpp"

namespace {

using namespace ondrix_exchange;
using ondrix_fuzz::hex_words;
using ondrix_fuzz::outcome;
using reference::ReferencePhaseProgramBuilder;

constexpr std::size_t MAP_TILES = 8;
constexpr std::size_t SLOTS = 4;
constexpr std::size_t STANDALONE_SCHEDULES = 2;
constexpr std::size_t MAX_OPERATIONS = 24;
// Offsets below the first one the sender search returns that are tried for minimality.
constexpr std::uint32_t MINIMALITY_PROBES = 24;
// Refused offsets the reference builder may step through in one compared search.
constexpr std::uint64_t REFERENCE_ALIGNMENT_RETRIES = 64;
// ... and when the phase reaches this far (its programs hold over 32 delay words each).
constexpr std::uint32_t FAR_CYCLES = 1u << 24;
constexpr std::uint64_t REFERENCE_FAR_ALIGNMENT_RETRIES = 2;
// The longest one transfer search may take on these small phases: 1 ms, or the microseconds in
// ONDRIX_FUZZ_SEARCH_LIMIT_US. The bounded runs of the test suite raise it for the sanitizers,
// which slow a search several times over on a machine that runs other targets beside it.
std::chrono::microseconds maximum_search_time() {
  static const std::chrono::microseconds limit = [] {
    const char* text = std::getenv("ONDRIX_FUZZ_SEARCH_LIMIT_US");
    std::uint64_t microseconds = 0;
    if (text != nullptr) {
      const std::string_view digits(text);
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), microseconds);
      if (error != std::errc{} || end != digits.data() + digits.size() || microseconds == 0)
        microseconds = 0;
    }
    return std::chrono::microseconds(microseconds == 0 ? 1000 : microseconds);
  }();
  return limit;
}

ExchangeError schedule(std::string_view text) {
  return ExchangeError::schedule(text);
}

// One planned transfer: its rows and the tiles it was planned for.
struct Transfer {
  MulticastPlan plan;
  std::uint16_t source = 0;
  std::vector<std::uint16_t> receivers;
  std::uint32_t words = 0;
};

struct State {
  Topology topology{std::vector<std::uint16_t>{}};
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(0);
  // Takes every builder call too; every result must equal the builder's.
  ReferencePhaseProgramBuilder reference = ReferencePhaseProgramBuilder::create(0);
  std::array<std::optional<Transfer>, SLOTS> slots;
  std::array<TileProgramSchedule, STANDALONE_SCHEDULES> schedules;
  // False once a transfer was placed at an offset that was not shown to emit.
  bool placements_emit = true;
};

std::vector<TileProgramSchedule> snapshot(const PhaseProgramBuilder& builder) {
  const auto states = builder.tile_states();
  return {states.begin(), states.end()};
}

bool same_states(const PhaseProgramBuilder& builder,
                 const std::vector<TileProgramSchedule>& saved) {
  const auto states = builder.tile_states();
  return std::ranges::equal(states, saved);
}

void check_same_states(const State& state) {
  FUZZ_CHECK(reference::same_tile_states(state.builder, state.reference))
      << "the builder's schedules differ from the reference builder's";
}

Topology make_topology(std::uint8_t setup, ondrix_fuzz::FuzzInput& input) {
  static constexpr std::array<std::uint16_t, MAP_TILES> FAR_APART = {0,    1,    736,  737,
                                                                     1286, 1287, 1470, 1471};
  std::vector<std::uint16_t> map(MAP_TILES);
  for (std::size_t i = 0; i < MAP_TILES; ++i) {
    switch (setup & 0x3) {
      case 0:
        map[i] = d440_logical_to_physical(static_cast<std::uint16_t>(i));
        break;
      case 1:
        map[i] = d440_logical_to_physical(FAR_APART[i]);
        break;
      default:
        // Any physical numbers, repeats included: the planners must cope without crashing.
        map[i] = (setup & 0x3) == 2 ? static_cast<std::uint16_t>(input.u16() & 0x7ff) : input.u16();
        break;
    }
  }
  return Topology(std::move(map));
}

// Tiles named by the bits of `mask` (tile 8 and up stand for numbers beyond the map), rotated so
// that the list is not always ascending.
std::vector<std::uint16_t> tiles_of(std::uint16_t mask, std::uint8_t rotation) {
  std::vector<std::uint16_t> tiles;
  for (std::uint16_t tile = 0; tile < 10; ++tile) {
    if ((mask & (1u << tile)) != 0)
      tiles.push_back(tile);
  }
  if (!tiles.empty())
    std::ranges::rotate(tiles, tiles.begin() + rotation % tiles.size());
  return tiles;
}

std::vector<std::uint16_t> without(std::vector<std::uint16_t> tiles, std::uint16_t tile) {
  std::erase(tiles, tile);
  return tiles;
}

// Planned rows must be readable by the scheduler.
void check_planned_rows(const MulticastPlan& plan, std::uint32_t count, ReceiveMode mode) {
  const auto sender = sender_row_timing(plan.sender, 0);
  FUZZ_CHECK(sender && sender->end_cycles - sender->start_cycles == count)
      << outcome(sender) << " for " << count << " words: " << hex_words(plan.sender);
  const auto payload = sender_payload(plan.sender);
  FUZZ_CHECK(payload && payload->payload_words == count) << outcome(payload);
  for (const Row& row : plan.receivers) {
    const auto timing = receive_row_timing(row, 0);
    FUZZ_CHECK(timing && timing->mode == mode && timing->pointer_address)
        << outcome(timing) << " on planned receiver row " << hex_words(row);
  }
}

// Rows written directly rather than planned, with short fuzzed delays, so that controls of
// several receives and sends meet on a tile: a sender row (entry, delay, send, send-off, return)
// and receiver rows in one of four forms:
//   0: source, pointer and teardown as three delay words;
//   1: source and pointer together in a control-only SENDPICP pair, then the teardown;
//   2: the source, then teardown and pointer together in a pair;
//   3: a paired 64-bit receive: source, format start, pointer, teardown, format end.
MulticastPlan synthetic_plan(ondrix_fuzz::FuzzInput& input, std::size_t receivers,
                             std::uint32_t count) {
  constexpr std::uint32_t SOURCE_MUX = 0x40;
  constexpr std::uint32_t POINTER = MULTICAST_RECEIVE_WORD_ADDRESS;
  const auto pair_word = [](std::uint32_t advance) {
    return PAIR_OPCODE_MASK | field::SEND_COUNT.place(advance - 1);
  };
  MulticastPlan plan{};
  Row& sender = plan.sender;
  std::size_t at = 0;
  sender[at++] = ENTRY_SYNC_INSTRUCTION;
  if (const std::uint8_t lead = input.u8(); lead != 0)
    sender[at++] = delay(lead - 1u);
  sender[at++] = *encode_send(std::min(count, 64u) - 1, 3, 0);
  if (count > 64)
    sender[at++] = send_off(count - 65, 3, 0);
  sender[at] = RETURN_INSTRUCTION;

  for (std::size_t i = 0; i < receivers; ++i) {
    const std::uint8_t form = input.u8();
    const std::uint32_t a = 1 + input.u8() % 64;
    const std::uint32_t b = 1 + input.u8() % 64;
    const std::uint32_t c = 1 + input.u8() % 64;
    Row row{};
    switch (form % 4) {
      case 0:
        row = {ENTRY_SYNC_INSTRUCTION, delay_xpic(a - 1, 0, SOURCE_MUX),
               delay_pic(b - 1, 0, POINTER), delay_xpic(c - 1, 0, TILE_MUX_EXCHANGE),
               RETURN_INSTRUCTION};
        break;
      case 1:
        row = {ENTRY_SYNC_INSTRUCTION, pair_word(a), (SOURCE_MUX << 18) | POINTER,
               delay_xpic(c - 1, 0, TILE_MUX_EXCHANGE), RETURN_INSTRUCTION};
        break;
      case 2:
        row = {ENTRY_SYNC_INSTRUCTION, delay_xpic(a - 1, 0, SOURCE_MUX), pair_word(b),
               (TILE_MUX_EXCHANGE << 18) | POINTER, RETURN_INSTRUCTION};
        break;
      default:
        row = {ENTRY_SYNC_INSTRUCTION,
               delay_xpic(a - 1, 1, SOURCE_MUX),
               delay_pic(b - 1, 1, 1),
               delay_pic(1, 0, POINTER >> 1),
               delay_xpic(c - 1, 1, TILE_MUX_EXCHANGE),
               delay_pic(a + b - 1, 1, 0),
               delay(6),
               RETURN_INSTRUCTION};
        break;
    }
    plan.receivers.push_back(row);
  }
  return plan;
}

void plan_transfer(State& state, std::uint8_t kind, ondrix_fuzz::FuzzInput& input) {
  const std::size_t slot = input.below(SLOTS);
  const std::uint16_t source = static_cast<std::uint16_t>(input.below(10));
  const std::uint16_t mask = input.u16();
  const std::vector<std::uint16_t> receivers = tiles_of(mask & 0x3ff, input.u8());
  std::uint32_t count = input.u16();
  const std::uint32_t schedule_offset = input.u16() & 0xfff;
  if ((count & 0x8000) == 0)
    count = 1 + count % MAX_TRANSFER_WORDS;  // usually a valid count, sometimes any

  Transfer transfer;
  transfer.source = source;
  transfer.words = count;
  switch (kind) {
    case 0: {
      auto plan = state.topology.multicast(source, receivers, count, schedule_offset);
      if (!plan)
        return;
      FUZZ_CHECK(plan->receivers.size() == receivers.size()) << *plan;
      check_planned_rows(*plan, count, ReceiveMode::Ordinary);
      transfer.plan = std::move(*plan);
      transfer.receivers = receivers;
      break;
    }
    case 1: {
      auto plan = state.topology.paired_multicast(source, receivers, count);
      if (!plan)
        return;
      FUZZ_CHECK(plan->receivers.size() == receivers.size()) << *plan;
      check_planned_rows(*plan, count, ReceiveMode::Paired64);
      transfer.plan = std::move(*plan);
      transfer.receivers = receivers;
      break;
    }
    case 3: {
      if (receivers.empty() || count > MAX_TRANSFER_WORDS)
        return;
      transfer.plan = synthetic_plan(input, receivers.size(), count);
      transfer.receivers = receivers;
      break;
    }
    default: {
      const std::uint16_t receiver = receivers.empty() ? 0 : receivers.front();
      const auto plan = state.topology.point_to_point(source, receiver, count);
      if (!plan)
        return;
      const auto physical = state.topology.physical(source);
      FUZZ_CHECK(physical.has_value()) << outcome(physical);
      const auto executable = finalize_point_receiver(plan->receiver, *physical);
      if (!executable) {
        FUZZ_CHECK(*physical > 0x1fff) << outcome(executable) << ' ' << *plan;
        return;
      }
      transfer.plan = MulticastPlan{plan->sender, {*executable}};
      check_planned_rows(transfer.plan, count, ReceiveMode::Ordinary);
      transfer.receivers = {receiver};
      break;
    }
  }
  state.slots[slot] = std::move(transfer);
}

// Rewrites one row of a slot: an address patch, an offset or a raw word.
void change_rows(State& state, ondrix_fuzz::FuzzInput& input) {
  auto& slot = state.slots[input.below(SLOTS)];
  const std::uint8_t how = input.u8();
  const std::uint32_t value = input.u32();
  if (!slot)
    return;
  const std::size_t row_index = (how >> 2) % (slot->plan.receivers.size() + 1);
  Row& row = row_index == 0 ? slot->plan.sender : slot->plan.receivers[row_index - 1];
  const Row before = row;
  switch (how & 0x3) {
    case 0:
      if (!patch_sender_address(row, value & 0xffff8)) {
        FUZZ_CHECK(row == before) << hex_words(row);
      }
      break;
    case 1:
      if (!patch_receiver_address(row, 0x50000 + (value & 0xfffc))) {
        FUZZ_CHECK(row == before) << hex_words(row);
      }
      break;
    case 2:
      if (!offset_plan(row, value & 0xfffff)) {
        FUZZ_CHECK(row == before) << hex_words(row);
      }
      break;
    default:
      row[(how >> 4) % ROW_WORDS] = value;
      break;
  }
}

struct TransferRequest {
  std::size_t slot = 0;
  std::vector<std::uint16_t> reserved;
  std::uint32_t offset = 0;
  std::uint32_t words = 0;
  // Set when the offset is to be aimed at what the tiles already hold (see aimed_offset).
  std::optional<std::uint16_t> aim;
};

// The cycles of a row read at offset 0 that a placement can make meet others: a sender row's
// payload start and end, a receiver row's event cycles.
std::vector<std::uint32_t> row_cycles(const Row& row, bool sender) {
  std::vector<std::uint32_t> cycles;
  if (sender) {
    if (const auto timing = sender_row_timing(row, 0))
      cycles = {timing->start_cycles, timing->end_cycles};
  } else if (const auto timing = receive_row_timing(row, 0)) {
    for (const ReceiveEvent& event : timing->events)
      cycles.push_back(event.cycles);
  }
  return cycles;
}

// The cycles a schedule already uses: its controls, its senders' intervals and its end.
std::vector<std::uint32_t> schedule_cycles(const TileProgramSchedule& schedule) {
  std::vector<std::uint32_t> cycles = {schedule.event_cycles()};
  for (const ReceiveEvent& event : schedule.receive_events())
    cycles.push_back(event.cycles);
  for (const ScheduledSenderRow& sender : schedule.senders()) {
    cycles.push_back(sender.start_cycles);
    cycles.push_back(sender.end_cycles);
  }
  return cycles;
}

// An offset that puts one cycle of the new row within two cycles of one the schedule already
// uses, where the placement rules bite: `aim` picks the two cycles and the distance.
std::uint32_t aimed_offset(std::uint16_t aim, std::span<const std::uint32_t> placed,
                           std::span<const std::uint32_t> own, std::uint32_t fallback) {
  if (placed.empty() || own.empty())
    return fallback;
  const std::int64_t target = std::int64_t{placed[(aim & 0xff) % placed.size()]} +
                              static_cast<std::int64_t>((aim >> 12) % 5) - 2;
  const std::int64_t offset = target - own[((aim >> 8) & 0xf) % own.size()];
  return offset < 0 ? fallback
                    : static_cast<std::uint32_t>(std::min<std::int64_t>(offset, 0xffffffff));
}

TransferRequest read_request(ondrix_fuzz::FuzzInput& input, const Transfer& transfer) {
  TransferRequest request;
  const std::uint8_t shape = input.u8();
  const std::uint16_t reserved_mask = input.u16();
  const std::uint32_t offset = input.u32();
  const std::uint16_t words = input.u16();
  request.reserved = tiles_of(reserved_mask & 0x3ff, shape);
  if ((shape & 0x10) == 0) {
    // Usually reserved tiles take no other part in the transfer.
    request.reserved = without(request.reserved, transfer.source);
    for (const std::uint16_t receiver : transfer.receivers)
      request.reserved = without(request.reserved, receiver);
  }
  // Offsets are usually small; shape bit 5 allows 24 bits, bits 5 and 7 together any value
  // (a program then holds thousands of delay words, which costs the fuzzer its speed).
  request.offset = (shape & 0x20) == 0   ? offset & 0xffff
                   : (shape & 0x80) == 0 ? offset & 0xffffff
                                         : offset;
  request.words = (shape & 0x40) != 0 ? words : transfer.words;
  if ((shape & 0x40) == 0 && (words & 0x8000) != 0)
    request.aim = words;
  return request;
}

// For an aimed request: the offset that makes a cycle of the transfer's rows meet one that its
// tiles already use.
std::uint32_t aimed_transfer_offset(const PhaseProgramBuilder& builder, const Transfer& transfer,
                                    const TransferRequest& request) {
  const auto states = builder.tile_states();
  const std::size_t involved = transfer.receivers.size() + 1;
  const std::size_t pick = (*request.aim >> 4) % involved;
  const std::uint16_t tile = pick == 0 ? transfer.source : transfer.receivers[pick - 1];
  if (tile >= states.size())
    return request.offset;
  const auto placed = schedule_cycles(states[tile]);
  const auto own = pick == 0 ? row_cycles(transfer.plan.sender, true)
                             : row_cycles(transfer.plan.receivers[pick - 1], false);
  return aimed_offset(*request.aim, placed, own, request.offset);
}

// True when the transfer names every tile once and every tile lies in the builder.
bool tiles_are_distinct(const PhaseProgramBuilder& builder, const Transfer& transfer,
                        std::span<const std::uint16_t> reserved) {
  std::vector<std::uint16_t> all(reserved.begin(), reserved.end());
  all.insert(all.end(), transfer.receivers.begin(), transfer.receivers.end());
  all.push_back(transfer.source);
  const std::size_t count = builder.tile_states().size();
  if (std::ranges::any_of(all, [&](std::uint16_t tile) { return tile >= count; }))
    return false;
  std::ranges::sort(all);
  return std::ranges::adjacent_find(all) == all.end();
}

// Appends and checks what an append may change; returns whether it succeeded.
bool append_and_check(State& state, const Transfer& transfer, const TransferRequest& request) {
  const auto saved = snapshot(state.builder);
  const auto timing = state.builder.transfer_timing_at(
      transfer.source, transfer.receivers, transfer.plan, request.offset, request.words);
  FUZZ_CHECK(same_states(state.builder, saved)) << "transfer_timing_at changed the builder";
  FUZZ_CHECK(timing == state.reference.transfer_timing_at(transfer.source, transfer.receivers,
                                                          transfer.plan, request.offset,
                                                          request.words))
      << "transfer_timing_at differs from the reference: " << outcome(timing);
  const auto appended =
      state.builder.append_transfer_at(transfer.source, request.reserved, transfer.receivers,
                                       transfer.plan, request.offset, request.words);
  const auto reference_appended =
      state.reference.append_transfer_at(transfer.source, request.reserved, transfer.receivers,
                                         transfer.plan, request.offset, request.words);
  FUZZ_CHECK(appended == reference_appended)
      << "append " << outcome(appended) << " vs reference " << outcome(reference_appended);
  check_same_states(state);
  if (!appended) {
    FUZZ_CHECK(same_states(state.builder, saved))
        << "failed append " << outcome(appended) << " changed the builder";
    // The append refuses a receive longer than the message before it asks for the timing.
    if (!timing && appended.error() != ExchangeError::count(request.words)) {
      FUZZ_CHECK(appended.error() == timing.error()) << outcome(appended) << outcome(timing);
    }
    return false;
  }
  FUZZ_CHECK(timing && *timing == *appended) << outcome(timing) << " vs " << *appended;
  std::vector<bool> involved(saved.size(), false);
  involved[transfer.source] = true;
  for (const std::uint16_t tile : transfer.receivers)
    involved[tile] = true;
  for (const std::uint16_t tile : request.reserved)
    involved[tile] = true;
  const auto states = state.builder.tile_states();
  for (std::size_t tile = 0; tile < saved.size(); ++tile) {
    if (!involved[tile]) {
      FUZZ_CHECK(states[tile] == saved[tile]) << "append changed uninvolved tile " << tile;
    } else {
      FUZZ_CHECK(states[tile].event_cycles() >= saved[tile].event_cycles())
          << "tile " << tile << " event cycles went back";
    }
  }
  FUZZ_CHECK(states[transfer.source].senders().size() ==
             saved[transfer.source].senders().size() + 1)
      << "the source did not take the sender row";
  for (const std::uint16_t tile : request.reserved) {
    FUZZ_CHECK(states[tile].senders().size() == saved[tile].senders().size() &&
               states[tile].receive_events().size() == saved[tile].receive_events().size() &&
               states[tile].event_cycles() >= appended->sender_horizon)
        << "reserved tile " << tile << " took rows or ends early";
  }
  return true;
}

void search_and_append(State& state, ondrix_fuzz::FuzzInput& input) {
  const auto& slot = state.slots[input.below(SLOTS)];
  if (!slot) {
    input.u8(), input.u16(), input.u32(), input.u16();
    return;
  }
  const Transfer transfer = *slot;
  TransferRequest request = read_request(input, transfer);
  if (request.aim)
    request.offset = aimed_transfer_offset(state.builder, transfer, request);
  const PhaseProgramBuilder& builder = state.builder;
  const auto saved = snapshot(builder);

  const auto search = [&](TransferSearchSteps& steps) {
    return builder.earliest_transfer_offset(transfer.source, request.reserved, transfer.receivers,
                                            transfer.plan, request.words, request.offset, steps);
  };
  TransferSearchSteps steps;
  const auto search_start = std::chrono::steady_clock::now();
  const auto found = search(steps);
  if (std::chrono::steady_clock::now() - search_start > maximum_search_time()) {
    // Timed once more, so that a search the machine merely interrupted is not reported.
    TransferSearchSteps again;
    const auto again_start = std::chrono::steady_clock::now();
    FUZZ_CHECK(search(again) == found) << "the transfer search is not repeatable";
    const auto again_time = std::chrono::steady_clock::now() - again_start;
    FUZZ_CHECK(again_time <= maximum_search_time())
        << "one transfer search took "
        << std::chrono::duration_cast<std::chrono::microseconds>(again_time).count()
        << " us: " << steps.fixed_points << " fixed points, " << steps.emissions
        << " emitted, result " << outcome(found);
  }
  const auto first_fixed_point = detail::PhaseProgramBuilderAccess::earliest_transfer_offset_impl(
      builder, transfer.source, request.reserved, transfer.receivers, transfer.plan, request.words,
      request.offset, EncodingValidation::Skip);
  FUZZ_CHECK(same_states(builder, saved)) << "the transfer search changed the builder";
  // The reference retries a refused offset one cycle at a time, re-emitting every involved
  // program each time, and programs that reach far hold thousands of delay words; searches it
  // cannot finish within the budget are not compared.
  std::uint32_t reach = request.offset;
  for (const TileProgramSchedule& tile : builder.tile_states())
    reach = std::max(reach, tile.event_cycles());
  const auto reference_found = state.reference.earliest_transfer_offset_within(
      transfer.source, request.reserved, transfer.receivers, transfer.plan, request.words,
      request.offset,
      reach < FAR_CYCLES ? REFERENCE_ALIGNMENT_RETRIES : REFERENCE_FAR_ALIGNMENT_RETRIES);
  FUZZ_CHECK(!reference_found || found == *reference_found)
      << "search " << outcome(found) << " vs reference " << outcome(*reference_found);
  const auto reference_fixed_point = state.reference.earliest_transfer_offset_impl(
      transfer.source, request.reserved, transfer.receivers, transfer.plan, request.words,
      request.offset, EncodingValidation::Skip);
  FUZZ_CHECK(first_fixed_point == reference_fixed_point)
      << "fixed point " << outcome(first_fixed_point) << " vs reference "
      << outcome(reference_fixed_point);
  if (!first_fixed_point) {
    FUZZ_CHECK(!found && found.error() == first_fixed_point.error())
        << outcome(found) << " vs " << outcome(first_fixed_point);
  } else if (found) {
    FUZZ_CHECK(*first_fixed_point <= *found && *first_fixed_point >= request.offset)
        << "fixed point " << *first_fixed_point << " search " << *found;
  }
  if (!found)
    return;
  const std::uint32_t offset = *found;
  FUZZ_CHECK(offset >= request.offset) << offset << " before " << request.offset;

  // A fixed point: every tile accepts the offset as it stands.
  const auto states = builder.tile_states();
  const auto sender = states[transfer.source].earliest_sender_offset(transfer.plan.sender, offset);
  FUZZ_CHECK(sender && *sender == offset) << outcome(sender) << " at " << offset;
  for (const std::uint16_t tile : request.reserved) {
    FUZZ_CHECK(states[tile].event_cycles() <= offset) << "reserved tile " << tile;
  }
  for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
    const auto receiver = states[transfer.receivers[i]].earliest_receiver_offset(
        transfer.plan.receivers[i], request.words, offset);
    FUZZ_CHECK(receiver && *receiver == offset)
        << outcome(receiver) << " receiver " << transfer.receivers[i] << " at " << offset;
  }
  const auto encodable = builder.transfer_is_encodable_at(transfer.source, transfer.receivers,
                                                          transfer.plan, offset, request.words);
  FUZZ_CHECK(encodable.has_value()) << outcome(encodable) << " at the searched offset " << offset;

  TransferRequest at_found = request;
  at_found.offset = offset;
  const bool appended = append_and_check(state, transfer, at_found);
  if (tiles_are_distinct(builder, transfer, request.reserved)) {
    FUZZ_CHECK(appended) << "append at the searched offset " << offset << " failed";
  }
}

void append_anywhere(State& state, ondrix_fuzz::FuzzInput& input) {
  const auto& slot = state.slots[input.below(SLOTS)];
  if (!slot) {
    input.u8(), input.u16(), input.u32(), input.u16();
    return;
  }
  const Transfer transfer = *slot;
  TransferRequest request = read_request(input, transfer);
  if (request.aim)
    request.offset = aimed_transfer_offset(state.builder, transfer, request);
  const auto encodable = state.builder.transfer_is_encodable_at(
      transfer.source, transfer.receivers, transfer.plan, request.offset, request.words);
  const auto reference_encodable = state.reference.transfer_is_encodable_at(
      transfer.source, transfer.receivers, transfer.plan, request.offset, request.words);
  FUZZ_CHECK(encodable == reference_encodable)
      << "encodable " << outcome(encodable) << " vs reference " << outcome(reference_encodable);
  const bool emits = encodable.has_value();
  if (append_and_check(state, transfer, request) && !emits)
    state.placements_emit = false;
}

void check_tile_program(std::size_t tile, const TileProgramSchedule& schedule,
                        const std::vector<std::uint32_t>& program) {
  const auto validated = diagnostic::validate_tile_program(tile, schedule, program);
  FUZZ_CHECK(validated.has_value()) << outcome(validated) << " tile " << tile << ": "
                                    << hex_words(program) << " for " << schedule;
  const auto horizon = plan_event_cycles(program);
  FUZZ_CHECK(horizon && *horizon == schedule.event_cycles())
      << outcome(horizon) << " vs " << schedule.event_cycles();
  FUZZ_CHECK(!program.empty() && program.back() == RETURN_INSTRUCTION) << hex_words(program);
  const auto& instructions = validated->instructions;
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    const auto& operation = instructions[i].operation;
    FUZZ_CHECK(!std::holds_alternative<diagnostic::Sync>(operation) &&
               (i + 1 == instructions.size()) ==
                   std::holds_alternative<diagnostic::Return>(operation))
        << "tile " << tile << " instruction " << i << ": " << instructions[i];
  }
}

// Finishes a copy of the builder and checks the phase. The reference builder finishes too on
// the last call, and on every call while the phase stays short of FAR_CYCLES: programs that
// reach further hold thousands of delay words, and each finish decodes all of them again.
void finish_phase(const State& state, bool last) {
  PhaseProgramBuilder copy = state.builder;
  const auto phase = std::move(copy).finish();
  std::uint32_t reach = 0;
  for (const TileProgramSchedule& tile : state.builder.tile_states())
    reach = std::max(reach, tile.event_cycles());
  if (last || reach < FAR_CYCLES) {
    ReferencePhaseProgramBuilder reference_copy = state.reference;
    const auto reference_phase = std::move(reference_copy).finish();
    FUZZ_CHECK(phase == reference_phase)
        << "finish " << outcome(phase) << " vs reference " << outcome(reference_phase);
  }
  if (!phase) {
    FUZZ_CHECK(!state.placements_emit)
        << outcome(phase) << ": finishing failed although every placement emitted";
    return;
  }
  const auto states = state.builder.tile_states();
  FUZZ_CHECK(phase->programs.size() == states.size() &&
             phase->tile_event_cycles.size() == states.size())
      << *phase;
  std::uint32_t largest = 0;
  for (std::size_t tile = 0; tile < states.size(); ++tile) {
    const std::uint32_t cycles = states[tile].event_cycles();
    largest = std::max(largest, cycles);
    FUZZ_CHECK(phase->tile_event_cycles[tile] == cycles) << *phase;
    FUZZ_CHECK(phase->programs[tile].has_value() == (cycles != 0)) << *phase;
    if (phase->programs[tile]) {
      check_tile_program(tile, states[tile], *phase->programs[tile]);
      const auto again = states[tile].finish();
      FUZZ_CHECK(again && *again == *phase->programs[tile]) << outcome(again);
    }
  }
  FUZZ_CHECK(phase->event_cycles == largest) << *phase;
}

// --- stand-alone tile schedules --------------------------------------------------------------

// The encodability checks and finish_status agree with placing the row on a copy and
// finishing it.
void check_encodable(const TileProgramSchedule& tile, const Row& row, std::uint32_t offset,
                     std::optional<std::uint32_t> received_words) {
  TileProgramSchedule copy = tile;
  std::expected<void, ExchangeError> expected;
  if (received_words) {
    if (auto window = copy.append_receiver_at(row, offset, *received_words); !window)
      expected = std::unexpected(window.error());
  } else {
    expected = copy.append_sender_at(row, offset);
  }
  if (expected) {
    if (auto program = copy.finish(); !program)
      expected = std::unexpected(program.error());
  }
  const auto checked = received_words ? tile.receiver_is_encodable_at(row, offset, *received_words)
                                      : tile.sender_is_encodable_at(row, offset);
  FUZZ_CHECK(checked == expected) << "encodable " << outcome(checked)
                                  << " vs placing and finishing " << outcome(expected);
  const auto program = copy.finish();
  const auto status = copy.finish_status();
  FUZZ_CHECK(program.has_value() == status.has_value() &&
             (program || program.error() == status.error()))
      << "finish_status " << outcome(status) << " vs finish " << outcome(program);
}

void tile_sender(TileProgramSchedule& tile, const Row& row, std::uint32_t requested) {
  check_encodable(tile, row, requested, std::nullopt);
  const TileProgramSchedule saved = tile;
  const auto found = tile.earliest_sender_offset(row, requested);
  FUZZ_CHECK(tile == saved) << "earliest_sender_offset changed the schedule";
  if (!found)
    return;
  FUZZ_CHECK(*found >= requested) << *found << " before " << requested;
  // The least offset: every earlier one is refused.
  for (std::uint32_t probe = requested; probe < *found && probe - requested < MINIMALITY_PROBES;
       ++probe) {
    TileProgramSchedule trial = tile;
    FUZZ_CHECK(!trial.append_sender_at(row, probe))
        << "offset " << probe << " accepted before the searched " << *found;
  }
  const auto appended = tile.append_sender_at(row, *found);
  FUZZ_CHECK(appended.has_value()) << outcome(appended) << " at the searched offset " << *found;
  check_encodable(tile, row, *found + 1, std::nullopt);
}

void tile_receiver(TileProgramSchedule& tile, const Row& row, std::uint32_t words,
                   std::uint32_t requested) {
  check_encodable(tile, row, requested, words);
  const TileProgramSchedule saved = tile;
  const auto found = tile.earliest_receiver_offset(row, words, requested);
  FUZZ_CHECK(tile == saved) << "earliest_receiver_offset changed the schedule";
  if (!found)
    return;
  FUZZ_CHECK(*found >= requested) << *found << " before " << requested;
  const auto appended = tile.append_receiver_at(row, *found, words);
  if (!appended) {
    // The search does not look at the next address, which only the append computes.
    FUZZ_CHECK(appended.error() == schedule("receive address overflow"))
        << outcome(appended) << " at the searched offset " << *found;
    FUZZ_CHECK(tile == saved) << "failed append changed the schedule";
  }
}

void tile_operation(State& state, ondrix_fuzz::FuzzInput& input) {
  TileProgramSchedule& tile = state.schedules[input.below(STANDALONE_SCHEDULES)];
  const std::uint8_t how = input.u8();
  std::uint32_t offset = (how & 0x80) != 0 ? input.u32() : input.u16();
  if ((how & 0xc0) == 0x80)
    offset &= 0xffffff;
  const std::uint16_t words = input.u16();
  const auto& slot = state.slots[(how >> 4) & 0x3];
  switch (how & 0x7) {
    case 0:
      if (slot)
        tile_sender(tile, slot->plan.sender, offset);
      break;
    case 1:
      if (slot)
        tile_receiver(tile, slot->plan.receivers.front(), (how & 0x8) ? words : slot->words,
                      offset);
      break;
    case 2:
    case 3:
    case 6:
    case 7: {
      if (!slot)
        break;
      const TileProgramSchedule saved = tile;
      const bool sender = (how & 0x7) == 2 || (how & 0x7) == 6;
      if ((how & 0x7) >= 6) {
        // Aimed: a cycle of the row lands next to one the schedule already uses.
        const auto placed_cycles = schedule_cycles(tile);
        const auto own = sender ? row_cycles(slot->plan.sender, true)
                                : row_cycles(slot->plan.receivers.back(), false);
        offset = aimed_offset(words, placed_cycles, own, offset);
      }
      const bool placed =
          sender ? tile.append_sender_at(slot->plan.sender, offset).has_value()
                 : tile.append_receiver_at(slot->plan.receivers.back(), offset,
                                           (how & 0x8) && (how & 0x7) < 6 ? words : slot->words)
                       .has_value();
      if (!placed) {
        FUZZ_CHECK(tile == saved) << "failed append changed the schedule";
      } else {
        FUZZ_CHECK(tile.event_cycles() >= saved.event_cycles()) << tile;
      }
      break;
    }
    case 4:
      tile.extend_event_cycles(offset);
      FUZZ_CHECK(tile.event_cycles() >= offset) << tile;
      break;
    default: {
      const TileProgramSchedule saved = tile;
      const auto program = tile.finish();
      FUZZ_CHECK(tile == saved) << "finish changed the schedule";
      const auto built =
          build_scheduled_program(tile.senders(), tile.receive_events(), tile.event_cycles());
      FUZZ_CHECK(program.has_value() == built.has_value() &&
                 (program ? *program == *built : program.error() == built.error()))
          << outcome(program) << " vs " << outcome(built);
      if (program) {
        check_tile_program(0, tile, *program);
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ondrix_fuzz::FuzzInput input(data, size);
  const std::uint8_t setup = input.u8();
  State state;
  state.topology = make_topology(setup, input);
  const std::uint16_t tile_count =
      (setup & 0x4) != 0 ? static_cast<std::uint16_t>(4 + (setup >> 4) % 4) : MAP_TILES;
  state.builder = PhaseProgramBuilder::create(tile_count);
  state.reference = ReferencePhaseProgramBuilder::create(tile_count);

  for (std::size_t step = 0; step < MAX_OPERATIONS && !input.empty(); ++step) {
    const std::uint8_t opcode = input.u8();
    switch (opcode % 8) {
      case 0:
      case 1:
      case 2:
        plan_transfer(state, opcode % 8 == 2 && (opcode & 0x80) != 0 ? 3 : opcode % 8, input);
        break;
      case 3:
        change_rows(state, input);
        break;
      case 4:
        search_and_append(state, input);
        break;
      case 5:
        append_anywhere(state, input);
        break;
      case 6:
        finish_phase(state, /*last=*/false);
        break;
      default:
        tile_operation(state, input);
        break;
    }
  }
  finish_phase(state, /*last=*/true);
  return 0;
}
