/*
 * Builds tile programs with TileProgramSchedule, then reads the finished words back and compares
 * what they do with what was asked for. A transfer is planned by Topology, patched with an
 * address, appended at the earliest offset the schedule offers, and turned into words by finish().
 * Two readers interpret those words: one uses the diagnostic decoder and counts controls, the
 * other walks the words itself and records the cycle of each control. Expected values come from
 * the rows, windows and addresses, not from the program, so the two sides can disagree.
 */
#include "schedule_checks.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <source_location>
#include <variant>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/diagnostic/decoder.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/receive_controls.hpp"
#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/tile_schedule.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange::tests {
namespace {

// The fixed seeds make each run draw the same transfers, so a failure can be repeated. Changing a
// seed, a range or the order of the draws changes the cases that follow.
constexpr std::uint64_t STREAM_SEED = 0x6d75785f6375746f;
constexpr int STREAM_ITERATIONS = 128;
constexpr std::uint32_t STREAM_MINIMUM_TRANSFERS = 2;
constexpr std::uint32_t STREAM_MAXIMUM_TRANSFERS = 12;
constexpr std::uint32_t STREAM_MINIMUM_WORDS = 53;
constexpr std::uint32_t STREAM_MAXIMUM_WORDS = 512;
// These limits keep the addresses encodable. The highest end is 0x50000 + 4 * 8192 for the base,
// plus 12 * 512 * 4 for the data and 11 * 16 * 4 for the gaps, which is 0x5e2c0. As a word index
// that is 0x178b0, well inside the 18-bit pointer field.
constexpr std::uint32_t STREAM_MAXIMUM_BASE_INDEX = 8192;
constexpr std::uint32_t STREAM_MAXIMUM_GAP_WORDS = 16;

constexpr std::uint64_t MIXED_ROLE_SEED = 0x73656e64706963;
constexpr int MIXED_ROLE_ITERATIONS = 256;
constexpr std::uint32_t MIXED_ROLE_MINIMUM_WORDS = 2;
constexpr std::uint32_t MIXED_ROLE_MAXIMUM_WORDS = 256;
constexpr std::uint32_t MIXED_ROLE_ADDRESS_INDICES = 4096;

// The default multicast receive address, byte 0x50000.
constexpr std::uint32_t RECEIVE_BASE_ADDRESS = 0x50000;
constexpr std::uint32_t WORD_BYTES = 4;

// The fields give the lowest bit and the width. The pointer and mux values both start at bit 0 of
// a control word, so the opcode or selector must be looked at first to know which one to read.
constexpr WordField XPIC_MUX_VALUE{0, 13};
constexpr WordField PIC_POINTER_VALUE{0, 18};
constexpr WordField PIC_FORMAT_FLAG{18, 1};
// The selector is the two bits just above the pointer value. Selectors 2 and 3 mean a pointer and
// 0 and 1 a mux value, so bit 19 alone decides.
constexpr WordField SENDPIC_SELECTOR{18, 2};
constexpr std::uint32_t SENDPIC_FIRST_PIC_SELECTOR = 2;
// The second word of a pair has no opcode; the two fields fill all 32 bits. For example,
// 0x19015000 splits into mux 0x640 and pointer 0x15000.
constexpr WordField PAIR_PAYLOAD_XPIC{18, 14};
constexpr WordField PAIR_PAYLOAD_PIC{0, 18};

// Selecting TILE_MUX_EXCHANGE disconnects the tile from a source, which is why it gets a kind of
// its own instead of counting as one more source.
[[nodiscard]] ControlSignature mux_signature(std::uint32_t mux) {
  return {mux == TILE_MUX_EXCHANGE ? ReceiveEventKind::OrdinaryNeutral
                                   : ReceiveEventKind::OrdinarySource,
          mux};
}

[[nodiscard]] bool is_delay_pic(std::uint32_t word) {
  return (word & OPCODE_MASK) == DELAY_PIC_OPCODE;
}
[[nodiscard]] bool is_delay_xpic(std::uint32_t word) {
  return (word & OPCODE_MASK) == DELAY_XPIC_OPCODE;
}
[[nodiscard]] bool is_send_word(std::uint32_t word) {
  return (word & LONG_OPCODE_MASK) == SEND_OPCODE;
}

// Adds one decoded control to the stream counts.
void count_control(const diagnostic::IncomingControl& control, StreamControlCounts& counts) {
  switch (control.stream) {
    case diagnostic::IncomingControlStream::Xpic:
      // A teardown is also a mux control, so it adds to both counts. The expected side follows the
      // same rule by adding the teardowns to the number of receives.
      ++counts.xpic_controls;
      if (XPIC_MUX_VALUE.read(control.value) == TILE_MUX_EXCHANGE)
        ++counts.teardowns;
      break;
    case diagnostic::IncomingControlStream::Pic:
      // A PIC control with the format flag set does not write the pointer and is left out of the
      // count.
      if (PIC_FORMAT_FLAG.read(control.value) == 0)
        ++counts.pointer_writes;
      break;
  }
}

[[nodiscard]] std::uint32_t largest_event_cycles(const MulticastPlan& plan) {
  std::uint32_t largest = CHECK_OK(plan_event_cycles(plan.sender));
  for (const Row& row : plan.receivers)
    largest = std::max(largest, CHECK_OK(plan_event_cycles(row)));
  return largest;
}

[[nodiscard]] std::uint16_t draw_other_tile(check_harness::Rng& rng, std::uint16_t tile,
                                            std::uint16_t tile_count) {
  // Drawing again until the tile differs keeps the other tiles equally likely. It needs a topology
  // of at least two tiles, or the loop would not end.
  for (;;) {
    const auto other = rng.uniform<std::uint16_t>(0, tile_count);
    if (other != tile)
      return other;
  }
}

// A timed control read back from a program: the cycle it takes effect and its signature.
struct TimedSignature {
  std::uint32_t cycles = 0;
  ControlSignature signature;

  friend bool operator==(const TimedSignature&, const TimedSignature&) = default;
};
std::ostream& operator<<(std::ostream& out, const TimedSignature& timed) {
  return out << '(' << timed.cycles << ", " << timed.signature << ')';
}

// What a mixed-role program does, read word by word.
struct MixedRoleReading {
  // Controls stay in program order and are compared as a list. One pair adds two controls here but
  // counts once in fused_controls, which counts instructions.
  std::vector<TimedSignature> controls;
  std::uint32_t sent_words = 0;
  std::size_t fused_controls = 0;
};

// Walks the program from cycle 0: delay controls take effect when their advance ends, controls
// of SENDPIC words and SENDPICP pairs on the cycle after issue. A control instruction issued
// inside the payload interval sends payload and counts as a fused control.
[[nodiscard]] MixedRoleReading read_mixed_role_program(const std::vector<std::uint32_t>& program,
                                                       const SenderRowTiming& payload) {
  MixedRoleReading reading;
  std::uint32_t cycles = 0;
  for (std::size_t index = 0; index < program.size(); ++index) {
    const std::uint32_t word = program[index];
    const std::uint32_t before = cycles;
    const std::uint32_t advance = instruction_advance(word);
    cycles += advance;
    // The interval is half open: an instruction issued at start_cycles carries payload, one issued
    // at end_cycles does not. The test uses the issue cycle, not the cycle at which the advance
    // ends.
    const bool in_payload = payload.start_cycles <= before && before < payload.end_cycles;
    if (is_delay_pic(word) || is_delay_xpic(word)) {
      reading.controls.push_back({cycles, receive_control_signature(word)});
    } else if (is_send_control(word)) {
      reading.controls.push_back({before + 1, send_control_signature(word)});
      if (in_payload) {
        // Sending moves one word per cycle, so the advance of an instruction is also the number of
        // words it sends.
        reading.sent_words += advance;
        ++reading.fused_controls;
      }
    } else if (is_send_control_pair(word)) {
      CHECK(index + 1 < program.size());
      // Stepping the index here consumes the second word. Otherwise the loop would take its value
      // bits for an opcode and add an advance that does not exist.
      const std::uint32_t second = program[++index];
      reading.controls.push_back(
          {before + 1, {ReceiveEventKind::Pointer, PAIR_PAYLOAD_PIC.read(second)}});
      reading.controls.push_back({before + 1, mux_signature(PAIR_PAYLOAD_XPIC.read(second))});
      if (in_payload) {
        reading.sent_words += advance;
        ++reading.fused_controls;
      }
    } else if (is_payload_send(word)) {
      reading.sent_words += advance;
    }
  }
  return reading;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ControlSignature& signature) {
  return out << "ControlSignature { kind: " << signature.kind << ", value: " << signature.value
             << " }";
}

std::ostream& operator<<(std::ostream& out, const StreamControlCounts& counts) {
  return out << "StreamControlCounts { teardowns: " << counts.teardowns
             << ", xpic_controls: " << counts.xpic_controls
             << ", pointer_writes: " << counts.pointer_writes << " }";
}

// Expects a delay PIC or delay XPIC word. Any other word would be read as a mux control without an
// error, so callers have to sort words first.
ControlSignature receive_control_signature(std::uint32_t word) {
  if (is_delay_pic(word))
    return {ReceiveEventKind::Pointer, PIC_POINTER_VALUE.read(word)};
  return mux_signature(XPIC_MUX_VALUE.read(word));
}

ControlSignature send_control_signature(std::uint32_t word) {
  if (SENDPIC_SELECTOR.read(word) >= SENDPIC_FIRST_PIC_SELECTOR)
    return {ReceiveEventKind::Pointer, PIC_POINTER_VALUE.read(word)};
  return mux_signature(XPIC_MUX_VALUE.read(word));
}

std::expected<StreamControlCounts, ExchangeError> performed_stream_controls(
    std::span<const std::uint32_t> program) {
  const auto decoded = diagnostic::diagnose_plan_program(program, std::nullopt);
  if (!decoded)
    return fail(decoded.error());
  StreamControlCounts counts;
  for (const diagnostic::DecodedPlanInstruction& instruction : decoded->instructions) {
    if (const auto* control = std::get_if<diagnostic::IncomingControl>(&instruction.operation)) {
      count_control(*control, counts);
    } else if (const auto* send = std::get_if<diagnostic::Send>(&instruction.operation)) {
      // A control can be carried by a send instead of standing alone. Without this branch such
      // fused controls would be missing from the counts.
      for (const diagnostic::IncomingControl& carried : send->controls)
        count_control(carried, counts);
    }
  }
  return counts;
}

// Places the receives back to back on one tile and returns the expected control counts next to
// those found in the finished program. The first failing step ends the function with its error,
// and the partly built outcome is dropped.
std::expected<ReceiverStreamOutcome, ExchangeError> place_receiver_stream(
    const Topology& topology, std::uint16_t receiver, std::uint32_t words,
    std::uint32_t first_byte_address, std::span<const StreamReceive> receives) {
  ReceiverStreamOutcome outcome;
  TileProgramSchedule schedule;
  // The address is 64 bits wide so that adding gaps and lengths cannot wrap before the range test.
  // An address too large for the error value is reported as the largest 32-bit one.
  std::uint64_t address = first_byte_address;
  std::optional<std::uint32_t> previous_source_end;
  const std::array receivers = {receiver};
  for (const StreamReceive& receive : receives) {
    const bool first = !previous_source_end.has_value();
    address += std::uint64_t{WORD_BYTES} * receive.address_gap_words;
    // The pointer runs on by itself through adjoining data, so a write is expected just for the
    // first receive and after a gap. With 53 words from 0x50000 the data ends at 0x500d4; a gap of
    // 2 starts the next receive at 0x500dc and needs a new write.
    if (first || receive.address_gap_words != 0)
      ++outcome.expected.pointer_writes;
    if (address > std::numeric_limits<std::uint32_t>::max())
      return fail(ExchangeError::address(std::numeric_limits<std::uint32_t>::max()));

    auto plan = topology.multicast(receive.source, receivers, words, 0);
    if (!plan)
      return fail(plan.error());
    Row row = plan->receivers.front();
    if (auto patched = patch_receiver_address(row, static_cast<std::uint32_t>(address)); !patched)
      return fail(patched.error());
    // The offset depends on what has been appended so far, so it must be asked for again for each
    // row and used before anything else is appended.
    const auto offset = schedule.earliest_receiver_offset(row, words, 0);
    if (!offset)
      return fail(offset.error());
    const auto window = schedule.append_receiver_at(row, *offset, words);
    if (!window)
      return fail(window.error());

    // If a source window starts exactly where the last one ended, the mux goes straight from
    // source to source. Otherwise the earlier run has to be torn down. Counting one for the first
    // receive and one per break gives the number of runs.
    if (first || window->source_start != *previous_source_end)
      ++outcome.expected.teardowns;
    previous_source_end = window->source_end;
    address += std::uint64_t{WORD_BYTES} * words;
  }
  // Each receive selects its source once, even when two neighbours share it. Three receives with
  // one break give 2 teardowns and 3 + 2 = 5 mux controls.
  outcome.expected.xpic_controls = receives.size() + outcome.expected.teardowns;

  auto program = schedule.finish();
  if (!program)
    return fail(program.error());
  const auto performed = performed_stream_controls(*program);
  if (!performed)
    return fail(performed.error());
  const auto program_cycles = plan_event_cycles(*program);
  if (!program_cycles)
    return fail(program_cycles.error());
  outcome.performed = *performed;
  outcome.schedule_event_cycles = schedule.event_cycles();
  outcome.program_event_cycles = *program_cycles;
  // The move comes last because the counts and the cycles above are computed from the program's
  // words.
  outcome.program = std::move(*program);
  return outcome;
}

CHECK_HARNESS_LOCATION(encoder_places_receive_then_send_on_one_event_timeline);
// Tile 736 receives from tile 0 and then sends to tile 1286. The second plan starts one cycle
// after the first has ended everywhere, which gives a simple upper bound for the horizon.
void encoder_places_receive_then_send_on_one_event_timeline() {
  const Topology topology = Topology::d440();
  const std::array<std::uint16_t, 1> first_receivers = {736};
  const std::array<std::uint16_t, 1> second_receivers = {1286};
  const MulticastPlan first = CHECK_OK(topology.multicast(0, first_receivers, 64, 0));
  const std::uint32_t first_horizon = largest_event_cycles(first);
  const MulticastPlan second =
      CHECK_OK(topology.multicast(736, second_receivers, 64, first_horizon + 1));
  const std::uint32_t horizon = largest_event_cycles(second);

  TileProgramSchedule relay;
  CHECK_OK(relay.append_receiver_at(first.receivers.front(), 0, 64));
  // The search starts from cycle 0, so the schedule may move the send ahead of its planned start.
  // The relay may therefore finish earlier than the two separate plans, but not later.
  const std::uint32_t offset = CHECK_OK(relay.earliest_sender_offset(second.sender, 0));
  CHECK_OK(relay.append_sender_at(second.sender, offset));
  const std::uint32_t relay_horizon = relay.event_cycles();

  const std::vector<std::uint32_t> program = CHECK_OK(relay.finish());
  CHECK(!program.empty());
  CHECK_EQ(program.back(), RETURN_INSTRUCTION);
  CHECK(std::ranges::find(program, ENTRY_SYNC_INSTRUCTION) == program.end());
  CHECK_EQ(CHECK_OK(plan_event_cycles(program)), relay_horizon);
  CHECK(relay_horizon <= horizon);
}

CHECK_HARNESS_LOCATION(randomized_mixed_role_programs_fuse_receive_controls_into_sends);
void randomized_mixed_role_programs_fuse_receive_controls_into_sends() {
  const Topology topology = Topology::d440();
  const auto tile_count = static_cast<std::uint16_t>(topology.tile_count());
  check_harness::Rng rng(MIXED_ROLE_SEED);
  int fused_programs = 0;
  for (int iteration = 0; iteration < MIXED_ROLE_ITERATIONS; ++iteration) {
    const auto tile = rng.uniform<std::uint16_t>(0, tile_count);
    const std::uint16_t incoming_source = draw_other_tile(rng, tile, tile_count);
    const std::uint16_t outgoing_destination = draw_other_tile(rng, tile, tile_count);
    const auto words =
        rng.uniform_inclusive<std::uint32_t>(MIXED_ROLE_MINIMUM_WORDS, MIXED_ROLE_MAXIMUM_WORDS);

    const std::array incoming_receivers = {tile};
    Row incoming =
        CHECK_OK(topology.multicast(incoming_source, incoming_receivers, words, 0)).receivers[0];
    const auto address_index = rng.uniform<std::uint32_t>(0, MIXED_ROLE_ADDRESS_INDICES);
    CHECK_OK(patch_receiver_address(incoming, RECEIVE_BASE_ADDRESS + WORD_BYTES * address_index));
    const std::array outgoing_receivers = {outgoing_destination};
    const Row outgoing = CHECK_OK(topology.multicast(tile, outgoing_receivers, words, 0)).sender;

    TileProgramSchedule schedule;
    CHECK_OK(schedule.append_receiver_at(incoming, 0, words));
    // Searching from 0 lets the send overlap the receive that is already placed. This overlap is
    // what makes receive controls fall inside the payload and be fused.
    const std::uint32_t sender_offset = CHECK_OK(schedule.earliest_sender_offset(outgoing, 0));
    CHECK_OK(schedule.append_sender_at(outgoing, sender_offset));
    const std::uint32_t expected_horizon = schedule.event_cycles();
    const std::vector<std::uint32_t> program = CHECK_OK(schedule.finish());
    CHECK_EQ(CHECK_OK(plan_event_cycles(program)), expected_horizon);

    const ReceiveRowTiming base = CHECK_OK(receive_row_timing(incoming, 0));
    // The expected controls come from the receive row alone, as if the tile did not send. Fusing
    // may change the instruction that holds a control, but not its cycle or value.
    const ScheduledReceiverWindow window =
        CHECK_OK(scheduled_receive_window(base, 0, words, std::nullopt));
    std::vector<TimedSignature> expected;
    for (const ReceiveEvent& event : window.events)
      expected.push_back({event.cycles, receive_control_signature(event.instruction)});

    const SenderRowTiming payload = CHECK_OK(sender_row_timing(outgoing, sender_offset));
    const MixedRoleReading actual = read_mixed_role_program(program, payload);
    CHECK_EQ(actual.controls, expected);
    // A fused control takes the place of some sending cycles, so this total shows that no word was
    // lost or sent twice.
    CHECK_EQ(actual.sent_words, words);
    CHECK_EQ(std::ranges::count_if(program, is_send_word), 1);
    if (actual.fused_controls > 0)
      ++fused_programs;
  }
  // A single program may have no overlap, so fusing is required over the whole run. Without this
  // line the check would still pass if nothing were ever fused.
  CHECK(fused_programs > 0);
}

CHECK_HARNESS_LOCATION(randomized_receiver_streams_schedule_source_and_pointer_cutovers);
void randomized_receiver_streams_schedule_source_and_pointer_cutovers() {
  const Topology topology = Topology::d440();
  const auto tile_count = static_cast<std::uint16_t>(topology.tile_count());
  check_harness::Rng rng(STREAM_SEED);
  for (int iteration = 0; iteration < STREAM_ITERATIONS; ++iteration) {
    const auto receiver = rng.uniform<std::uint16_t>(0, tile_count);
    const auto transfers =
        rng.uniform_inclusive<std::uint32_t>(STREAM_MINIMUM_TRANSFERS, STREAM_MAXIMUM_TRANSFERS);
    const auto words =
        rng.uniform_inclusive<std::uint32_t>(STREAM_MINIMUM_WORDS, STREAM_MAXIMUM_WORDS);
    const auto base_index = rng.uniform_inclusive<std::uint32_t>(0, STREAM_MAXIMUM_BASE_INDEX);
    std::vector<StreamReceive> receives;
    receives.reserve(transfers);
    for (std::uint32_t transfer = 0; transfer < transfers; ++transfer) {
      StreamReceive receive{draw_other_tile(rng, receiver, tile_count), 0};
      // The first transfer has no data before it, so its gap stays 0. The test on transfer comes
      // first, and so no random value is drawn for it.
      if (transfer > 0 && rng.boolean())
        receive.address_gap_words =
            rng.uniform_inclusive<std::uint32_t>(1, STREAM_MAXIMUM_GAP_WORDS);
      receives.push_back(receive);
    }

    const ReceiverStreamOutcome outcome = CHECK_OK(place_receiver_stream(
        topology, receiver, words, RECEIVE_BASE_ADDRESS + WORD_BYTES * base_index, receives));
    // The schedule keeps its own cycle count while rows are appended; the other number is added up
    // from the encoded words. They differ if encoding loses or adds a delay.
    CHECK_EQ(outcome.program_event_cycles, outcome.schedule_event_cycles);
    CHECK_EQ(outcome.performed, outcome.expected);
  }
}

}  // namespace ondrix_exchange::tests
