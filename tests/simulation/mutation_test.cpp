// The simulator catches the faults a generator could share with its own schedule: one control,
// send or value of an emitted program changed at a time, each detected and named (with the
// reference delivery check's report), and the faults a program can carry on its own, each
// reported with its kind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "ondrix/exchange/diagnostic/decoder.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"
#include "ondrix/simulation/delivery.hpp"
#include "ondrix/simulation/fabric.hpp"
#include "ondrix/target/topology.hpp"
#include "ondrix_testing/reference_delivery.hpp"
#include "phase_fixture.hpp"

namespace ondrix_exchange::simulation {
namespace {

namespace diag = ondrix_exchange::diagnostic;
using fixture::Tiles;
using Program = std::vector<std::uint32_t>;

// Logical tile numbers, as the phase's program list is indexed. Tile 900 sends in the paired phase
// and receives in the ordinary one; the two are placed and simulated apart, so the roles never
// meet.
constexpr std::uint16_t SENDER = 0;
constexpr std::uint16_t RECEIVER = 1286;
constexpr std::uint16_t PAIRED_SENDER = 900;

// Index of the first instruction of `program` for which `wanted` holds.
std::optional<std::size_t> find_instruction(
    const Program& program, const std::function<bool(const diag::PlanOperation&)>& wanted) {
  // Steps by the decoded width, since an instruction may take more than one word and the second
  // word of a pair must not be read as an instruction of its own. A word that does not decode ends
  // the search with no result, because the width to step over is then unknown.
  std::size_t offset = 0;
  while (offset < program.size()) {
    const auto decoded = diag::decode_operation(program, offset);
    if (!decoded)
      return std::nullopt;
    if (wanted(decoded->operation))
      return offset;
    offset += decoded->width;
  }
  return std::nullopt;
}

// First match only, in program order. The index returned is that of the word to change, so callers
// rewrite the control in place through the same field accessors.
std::optional<std::size_t> find_control(const Program& program, diag::IncomingControlStream stream,
                                        const std::function<bool(std::uint32_t)>& value_wanted) {
  return find_instruction(program, [&](const diag::PlanOperation& operation) {
    const auto* control = std::get_if<diag::IncomingControl>(&operation);
    return control && control->stream == stream && value_wanted(control->value);
  });
}

// Plain delays and delays that also carry a PIC or XPIC control all have an advance, so a cycle
// can be added to or taken from each of the three kinds.
bool is_delay_word(std::uint32_t word) {
  return (word & DELAY_MASK) == DELAY_OPCODE || (word & OPCODE_MASK) == DELAY_PIC_OPCODE ||
         (word & OPCODE_MASK) == DELAY_XPIC_OPCODE;
}

// Moves the effect of the delay word at `index` one cycle later and takes the cycle back from the
// next delay word that can spare one, so that everything after it keeps its cycle.
bool one_cycle_later(Program& program, std::size_t index) {
  // A control takes effect at the end of its own delay, so lengthening that delay by one moves the
  // effect by one. This fails if the longer advance cannot be encoded.
  if (!set_instruction_advance(program[index], instruction_advance(program[index]) + 1))
    return false;
  for (std::size_t next = index + 1; next < program.size(); ++next) {
    // A delay with an advance of 1 has no cycle to give and is passed over. Whatever stands
    // between the two delays also runs one cycle later.
    if (is_delay_word(program[next]) && instruction_advance(program[next]) > 1)
      return set_instruction_advance(program[next], instruction_advance(program[next]) - 1)
          .has_value();
  }
  // With no later delay to shorten, the change still counts as made, and the rest of the program
  // runs one cycle later.
  return true;
}

using Detection = std::variant<FaultKind, MismatchKind>;

// The type held by `detection` chooses the list to search: simulator faults or delivery
// mismatches. One changed control often has several effects, so it is enough that the named kind
// is among them.
bool detected(const Simulation& simulation, const DeliveryReport& report, Detection detection) {
  if (const auto* kind = std::get_if<FaultKind>(&detection)) {
    return std::ranges::any_of(simulation.faults,
                               [&](const Fault& fault) { return fault.kind == *kind; });
  }
  return std::ranges::any_of(report.mismatches, [&](const DeliveryMismatch& mismatch) {
    return mismatch.kind == std::get<MismatchKind>(detection);
  });
}

// An ordinary phase: 100 words from SENDER to RECEIVER, then 60 words from SENDER to two other
// tiles, so that a receiver that never tears down takes the second message too.
fixture::PlacedPhase ordinary_phase() {
  const Topology topology = Topology::d440();
  fixture::PhaseRecorder recorder;
  // The source ranges must stay apart, because the delivery check tells words by their source
  // address: 100 words from 0x20000 end at 0x20190, well before 0x21000.
  const struct {
    Tiles receivers;
    std::uint32_t words;
    std::uint32_t send;
  } transfers[] = {{{RECEIVER}, 100, 0x20000}, {{736, 900}, 60, 0x21000}};
  for (const auto& transfer : transfers) {
    MulticastPlan plan = topology.multicast(SENDER, transfer.receivers, transfer.words, 0).value();
    const std::vector<std::uint32_t> receives(transfer.receivers.size(), 0x60000);
    EXPECT_TRUE(fixture::patch(plan, transfer.send, receives).has_value());
    // One buffer address stands for every receiver of the transfer, while the plan is patched with
    // one address per receiver. Both transfers can use 0x60000 because no tile receives both.
    EXPECT_TRUE(recorder.place(
        SENDER, {}, transfer.receivers, plan, transfer.words,
        {SENDER, transfer.receivers, transfer.words, transfer.send, {0x60000}, false}));
  }
  // Finishing consumes the recorder, and `value()` throws if the phase could not be built, so no
  // test goes on with half a phase.
  return std::move(recorder).finish().value();
}

// A paired phase: 128 64-bit words from PAIRED_SENDER to the pair [2, 3], partner reserved.
fixture::PlacedPhase paired_phase() {
  const Topology topology = Topology::d440();
  fixture::PhaseRecorder recorder;
  const Tiles receivers = {2, 3};
  MulticastPlan plan = topology.paired_multicast(PAIRED_SENDER, receivers, 128).value();
  const std::vector<std::uint32_t> receives = {0x60000, 0x70000};
  EXPECT_TRUE(fixture::patch(plan, 0x30000, receives).has_value());
  // The sender's pair partner is passed as reserved because a 64-bit send occupies both tiles of
  // the pair; a message from the partner meanwhile would overlap it.
  const Tiles reserved = {topology.paired_logical(PAIRED_SENDER).value()};
  EXPECT_TRUE(recorder.place(PAIRED_SENDER, reserved, receivers, plan, 128,
                             {PAIRED_SENDER, receivers, 128, 0x30000, receives, true}));
  return std::move(recorder).finish().value();
}

// Mux fields hold physical tile numbers while programs are indexed by logical ones. The two
// differ: logical 1 is physical 2, logical 2 is physical 64.
std::uint32_t physical(std::uint16_t logical) {
  return Topology::d440().physical(logical).value();
}

bool selects_sender(std::uint32_t value, std::uint16_t sender) {
  return field::XPIC_MUX.read(value) == physical(sender);
}

// `apply` edits the program in place and returns false when it cannot find its control or make the
// change, so a mutation that no longer fits the emitted program fails the test and cannot pass
// unnoticed.
struct Mutation {
  std::string_view name;
  bool paired;
  std::uint16_t tile;  // whose program changes
  std::function<bool(Program&)> apply;
  Detection expected;
};

const std::vector<Mutation>& mutations() {
  using Stream = diag::IncomingControlStream;
  // Selector 0 sets the write pointer, selector 1 the receive format. `format_start` passes over a
  // format value of 0, so the search stops at the control that opens the 64-bit window.
  const auto pointer = [](std::uint32_t value) { return field::PIC_SELECTOR.read(value) == 0; };
  const auto format_start = [](std::uint32_t value) {
    return field::PIC_SELECTOR.read(value) == 1 && field::PIC_VALUE.read(value) != 0;
  };
  static const std::vector<Mutation> table = {
      {"source selection one cycle late", false, RECEIVER,
       [](Program& p) {
         // The first word passes before the mux is open, and the pointer keeps its cycle, so the
         // second source word, 0x20004, lands at 0x60000 and the words after it are shifted
         // likewise.
         const auto at = find_control(p, Stream::Xpic,
                                      [](std::uint32_t v) { return selects_sender(v, SENDER); });
         return at && one_cycle_later(p, *at);
       },
       MismatchKind::Wrong},
      {"wrong mux value", false, RECEIVER,
       [](Program& p) {
         const auto at = find_control(p, Stream::Xpic,
                                      [](std::uint32_t v) { return selects_sender(v, SENDER); });
         if (!at)
           return false;
         // Tile 5 sends nothing in this phase, so nothing is captured and the whole buffer stays
         // unwritten.
         p[*at] = field::XPIC_MUX.replace(p[*at], physical(5));
         return true;
       },
       MismatchKind::Missing},
      {"pointer one cycle late", false, RECEIVER,
       [&](Program& p) {
         // The pointer is due no later than the first write; one cycle on, the first word arrives
         // while none is set.
         const auto at = find_control(p, Stream::Pic, pointer);
         return at && one_cycle_later(p, *at);
       },
       FaultKind::PointerNeverSet},
      {"pointer one word on", false, RECEIVER,
       [&](Program& p) {
         const auto at = find_control(p, Stream::Pic, pointer);
         if (!at)
           return false;
         // The pointer counts 32-bit words, so adding 1 moves the writes by 4 bytes. The last of
         // the 100 words then lands at 0x60190, just past the buffer, and is stray.
         p[*at] = field::PIC_VALUE.replace(p[*at], field::PIC_VALUE.read(p[*at]) + 1);
         return true;
       },
       MismatchKind::Stray},
      {"send one cycle late", false, SENDER,
       [](Program& p) {
         const auto send = find_instruction(p, [](const diag::PlanOperation& operation) {
           return std::holds_alternative<diag::Send>(operation);
         });
         // The send starts when the word before it has run out, so that word has to exist and be a
         // delay. The receiver's window does not move with the send, so it closes before the last
         // word has come.
         return send && *send > 0 && is_delay_word(p[*send - 1]) && one_cycle_later(p, *send - 1);
       },
       MismatchKind::Missing},
      {"teardown dropped", false, RECEIVER,
       [](Program& p) {
         const auto at = find_control(p, Stream::Xpic, [](std::uint32_t v) {
           return field::XPIC_MUX.read(v) == TILE_MUX_EXCHANGE;
         });
         if (!at)
           return false;
         // `delay(n)` advances n + 1 cycles, hence the 1 taken off: the plain delay lasts as long
         // as the teardown it replaces and only the deselection is lost. The mux stays on SENDER,
         // and the second message is written past the buffer.
         p[*at] = delay(instruction_advance(p[*at]) - 1);
         return true;
       },
       MismatchKind::Stray},
      {"paired pointer one cycle late", true, 3,
       [&](Program& p) {
         const auto at = find_control(p, Stream::Pic, pointer);
         return at && one_cycle_later(p, *at);
       },
       FaultKind::PointerNeverSet},
      {"paired format window one cycle late", true, 3,
       [&](Program& p) {
         // The first 64-bit word then comes while the tile still takes 32-bit ones.
         const auto at = find_control(p, Stream::Pic, format_start);
         return at && one_cycle_later(p, *at);
       },
       FaultKind::WidthMismatch},
      {"paired format of the other route direction", true, 2,
       [&](Program& p) {
         const auto at = find_control(p, Stream::Pic, format_start);
         if (!at)
           return false;
         // The two valid directions are 1 and 2, so subtracting from 3 swaps them: 1 becomes 2 and
         // 2 becomes 1.
         p[*at] = field::PIC_VALUE.replace(p[*at], 3 - field::PIC_VALUE.read(p[*at]));
         return true;
       },
       FaultKind::FormatDirection},
      {"paired pointer one word on", true, 2,
       [&](Program& p) {
         const auto at = find_control(p, Stream::Pic, pointer);
         if (!at)
           return false;
         p[*at] = field::PIC_VALUE.replace(p[*at], field::PIC_VALUE.read(p[*at]) + 1);
         return true;
       },
       MismatchKind::Stray},
  };
  return table;
}

TEST(Mutations, EachChangedControlOrSendIsDetectedAndNamed) {
  const fixture::PlacedPhase ordinary = ordinary_phase();
  const fixture::PlacedPhase paired = paired_phase();
  // Both phases must deliver without a fault before anything is changed; otherwise a detection
  // below could come from the phase and not from the mutation.
  for (const fixture::PlacedPhase* phase : {&ordinary, &paired}) {
    const auto simulation = fixture::simulate(*phase);
    ASSERT_TRUE(simulation.has_value());
    ASSERT_TRUE(simulation->faults.empty()) << *simulation;
    ASSERT_TRUE(verify_delivery(*simulation, phase->transfers).delivered());
  }
  for (const Mutation& mutation : mutations()) {
    SCOPED_TRACE(mutation.name);
    // A fresh copy for each mutation, so that changes do not add up.
    fixture::PlacedPhase mutated = mutation.paired ? paired : ordinary;
    ASSERT_TRUE(mutated.phase.programs[mutation.tile].has_value());
    Program& program = *mutated.phase.programs[mutation.tile];
    const Program before = program;
    ASSERT_TRUE(mutation.apply(program));
    // Guards against an edit that reports success but writes back the same word.
    ASSERT_NE(program, before);
    const auto simulation = fixture::simulate(mutated);
    ASSERT_TRUE(simulation.has_value());
    const DeliveryReport report = verify_delivery(*simulation, mutated.transfers);
    // The whole report has to equal that of the reference check, not just its verdict, so the two
    // must agree on each mismatch of a damaged phase.
    EXPECT_EQ(report, reference::verify_delivery(*simulation, mutated.transfers));
    EXPECT_FALSE(simulation->faults.empty() && report.delivered());
    EXPECT_TRUE(detected(*simulation, report, mutation.expected)) << *simulation << '\n' << report;
  }
}

TEST(Mutations, ASelectionThatCapturesNothingIsIdleNotAFault) {
  fixture::PlacedPhase mutated = ordinary_phase();
  Program& program = *mutated.phase.programs[RECEIVER];
  const auto at = find_control(program, diag::IncomingControlStream::Xpic,
                               [](std::uint32_t v) { return selects_sender(v, SENDER); });
  ASSERT_TRUE(at.has_value());
  program[*at] = field::XPIC_MUX.replace(program[*at], physical(5));  // tile 5 sends nothing
  const auto simulation = fixture::simulate(mutated);
  ASSERT_TRUE(simulation.has_value());
  EXPECT_TRUE(simulation->faults.empty()) << *simulation;
  // The selection is listed with the physical number it named, which is how a mux set to a silent
  // tile shows up when no fault is raised.
  ASSERT_EQ(simulation->idle_selections.size(), 1u) << *simulation;
  EXPECT_EQ(simulation->idle_selections[0].tile, RECEIVER);
  EXPECT_EQ(simulation->idle_selections[0].mux, physical(5));
  const DeliveryReport report = verify_delivery(*simulation, mutated.transfers);
  EXPECT_EQ(report.transfers[0].words_delivered, 0u);
  // The second message does not depend on RECEIVER: 60 words on each of two tiles make 120.
  EXPECT_EQ(report.transfers[1].words_delivered, 120u);
}

// --- faults of hand-built programs -----------------------------------------------------------

struct FaultCase {
  std::string_view name;
  std::vector<std::pair<std::uint16_t, Program>> programs;  // logical tile, program
  std::vector<std::uint32_t> event_cycles;                  // empty, or tile 0's
  // Tile, cycle, kind and a detail whose meaning depends on the kind, such as the word itself, the
  // mux value or a byte address. All four are compared.
  Fault expected;
};

TEST(Faults, EachProgramFaultIsReportedWithTileCycleAndKind) {
  // Logical 0 is physical 0; logical 1 (physical 2) is its pair partner; logical 2 is physical 64
  // in row 1, 31 cycles before 0 on the mux (time to mux -31). Sent at 100 to 103, the words pass
  // tile 2's mux at 70 to 73 and reach its memory at 124 to 127 (52 + 2 x row later).
  const std::uint32_t selects_0 = delay_xpic(9, 0, 0);             // mux 0 from cycle 10
  const std::uint32_t send_0 = encode_send(3, 3, 0x1000).value();  // 4 words from 0x4000
  // Cycles follow from `delay(n)` lasting n + 1: after `delay(4)` the next word runs at cycle 5.
  // Overlapping sends: tile 0 sends 8 words from cycle 10 to 17, and its partner starts at 14.
  // Write past the end: pointer 0x3ffff is byte 0xffffc, so the word at cycle 124 still fits and
  // the one at 125, at 0x100000, does not.
  const std::vector<FaultCase> cases = {
      {"a word the decoder does not know",
       {{0, {delay(4), 0x12345678, RETURN_INSTRUCTION}}},
       {},
       {0, 5, FaultKind::UnreadableWord, 0x12345678}},
      {"a SENDPICP pair cut at the program end",
       {{0, {delay(1), 0xf0000001}}},
       {},
       {0, 2, FaultKind::UnreadableWord, 0xf0000001}},
      {"a mux that names no tile",
       {{0, {delay_xpic(6, 0, 1500), RETURN_INSTRUCTION}}},
       {},
       {0, 7, FaultKind::UnknownMux, 1500}},
      {"a format value of 3",
       {{0, {delay_pic(3, 1, 3), RETURN_INSTRUCTION}}},
       {},
       {0, 4, FaultKind::FormatValue, 3}},
      {"a program shorter than its event cycles",
       {{0, {delay(9), RETURN_INSTRUCTION}}},
       {20},
       {0, 10, FaultKind::EndsBeforeEventCycles, 10}},
      {"a send-off with nothing to continue",
       {{0, {delay(2), send_off(3, 3, 0), RETURN_INSTRUCTION}}},
       {},
       {0, 3, FaultKind::SendWithoutAddress, send_off(3, 3, 0)}},
      {"a 64-bit send reading beyond the memory",
       {{0, {encode_send(1, 7, 0x3ffff).value(), RETURN_INSTRUCTION}}},
       {},
       {0, 0, FaultKind::ReadOutsideMemory, 0x1ffff8}},
      {"a partner's message during a 64-bit send",
       {{0, {delay(9), encode_send(7, 7, 0x100).value(), RETURN_INSTRUCTION}},
        {1, {delay(13), encode_send(1, 3, 0x100).value(), RETURN_INSTRUCTION}}},
       {},
       {1, 14, FaultKind::OverlappingSends, 0}},
      {"a captured word and no pointer",
       {{0, {delay(99), send_0, RETURN_INSTRUCTION}},
        {2, {selects_0, delay_xpic(199, 0, TILE_MUX_EXCHANGE), RETURN_INSTRUCTION}}},
       {},
       {2, 124, FaultKind::PointerNeverSet, 4}},
      {"a write past the memory's end",
       {{0, {delay(99), send_0, RETURN_INSTRUCTION}},
        {2,
         {selects_0, delay_pic(9, 0, 0x3ffff), delay_xpic(99, 0, TILE_MUX_EXCHANGE),
          RETURN_INSTRUCTION}}},
       {},
       {2, 125, FaultKind::WriteOutsideMemory, TILE_MEMORY_BYTES}},
  };
  for (const FaultCase& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::optional<Program>> programs(1472);
    for (const auto& [tile, program] : test.programs)
      programs[tile] = program;
    std::vector<std::uint32_t> event_cycles;
    // An empty list is passed on as it is, which the simulator accepts; otherwise it needs an
    // entry per tile, so tile 0's value is spread into a full list of zeros.
    if (!test.event_cycles.empty()) {
      event_cycles.assign(1472, 0);
      event_cycles[0] = test.event_cycles[0];
    }
    const auto simulation = simulate_phase(fixture::d440(), programs, event_cycles);
    ASSERT_TRUE(simulation.has_value()) << simulation.error();
    // Exactly one: a run of bad words must give a single fault, and no other fault may follow from
    // it.
    ASSERT_EQ(simulation->faults.size(), 1u) << *simulation;
    EXPECT_EQ(simulation->faults[0], test.expected) << *simulation;
  }
}

TEST(Faults, TwoWordsReachingOneMemoryOnOneCycleCollide) {
  // Logical 2 and 3 (physical 64 and 66) form a receiving pair; 2 selects the 64-bit send of
  // physical 0 for both, while 3's own mux takes 32-bit words of logical 46 (physical 1409) timed
  // to reach 3's memory on the same cycles as the paired words.
  namespace topo = ondrix_target::topology;
  constexpr std::int32_t PAIRED_SEND = 200;
  // Send cycle, plus time to the mux, plus 1, plus 52 and 2 for row 1, gives the cycle of the
  // first write. The next line solves the same sum backwards for the ordinary send, so both first
  // words are due on one cycle.
  const std::int32_t paired_write = PAIRED_SEND + topo::paired_time_to_mux(0, 64) + 1 + 52 + 2;
  const std::int32_t ordinary_send = paired_write - (topo::time_to_mux(1409, 66) + 1 + 52 + 2);
  // The delay before this send is `ordinary_send - 1` cast to unsigned, which would wrap for a
  // send at cycle 0 or earlier.
  ASSERT_GT(ordinary_send, 0);
  std::vector<std::optional<Program>> programs(1472);
  programs[0] = {delay(PAIRED_SEND - 1), encode_send(7, 7, 0x100).value(), RETURN_INSTRUCTION};
  programs[46] = {delay(static_cast<std::uint32_t>(ordinary_send - 1)),
                  encode_send(7, 3, 0x100).value(), RETURN_INSTRUCTION};
  // The 1 makes the selection count for both tiles of the pair; tile 3's own selection has 0
  // there. Neither program tears down, so both selections stay open until the words arrive.
  programs[2] = {delay_xpic(0, 1, 0), RETURN_INSTRUCTION};
  programs[3] = {delay_xpic(0, 0, 1409), delay_pic(0, 0, 0x18000), RETURN_INSTRUCTION};
  const auto simulation = simulate_phase(fixture::d440(), programs, {});
  ASSERT_TRUE(simulation.has_value());
  // Searched for by kind, since this phase may raise other faults too: tile 2, for one, never sets
  // a pointer.
  const auto collision =
      std::ranges::find(simulation->faults, FaultKind::WriteCollision, &Fault::kind);
  ASSERT_NE(collision, simulation->faults.end()) << *simulation;
  EXPECT_EQ(collision->tile, 3);
  EXPECT_EQ(collision->cycle, static_cast<std::uint32_t>(paired_write));
}

TEST(Faults, ListsOfTheWrongLengthAreErrors) {
  // A wrong length is a caller's error and comes back as one, not as a fault in a simulation. No
  // tile has a program here, so only the length can be refused.
  const std::vector<std::optional<Program>> short_list(10);
  EXPECT_EQ(simulate_phase(fixture::d440(), short_list, {}),
            std::unexpected(ExchangeError::schedule("simulated program count")));
  const std::vector<std::optional<Program>> programs(1472);
  // Three entries are neither the empty list nor one per tile, the two forms used elsewhere.
  const std::vector<std::uint32_t> cycles(3, 0);
  EXPECT_EQ(simulate_phase(fixture::d440(), programs, cycles),
            std::unexpected(ExchangeError::schedule("simulated event cycle count")));
}

}  // namespace
}  // namespace ondrix_exchange::simulation
