// Micro benchmarks of the operations every phase leans on: reading instruction words, planning
// one multicast and emitting one tile's program.
//
// Inputs are built once per benchmark outside the timed loop, from fixed seeds, so two runs on
// one machine time the same work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <check_harness/rng.hpp>
#include <ondrix/exchange/diagnostic/decoder.hpp>
#include <ondrix/exchange/phase_builder.hpp>
#include <ondrix/exchange/plan_offset.hpp>
#include <ondrix/exchange/program_emission.hpp>
#include <ondrix/exchange/receive_controls.hpp>
#include <ondrix/exchange/receive_event.hpp>
#include <ondrix/exchange/topology.hpp>
#include <ondrix/exchange/words.hpp>

#include "ondrix_testing/refusal_edge_phases.hpp"
#include "ondrix_testing/refusal_run_phase.hpp"

namespace {

namespace ox = ondrix_exchange;

constexpr std::uint64_t WORD_SEED = 0x776f726473;
constexpr std::uint64_t MULTICAST_SEED = 0x6d756c7469;
constexpr std::size_t WORD_BUFFER_WORDS = std::size_t{1} << 20;  // 4 MiB
constexpr std::size_t MULTICAST_CASES = 4096;
constexpr std::uint32_t MULTICAST_WORDS = 64;

// What a word buffer holds.
enum class WordMix : std::int64_t {
  // The numeric values double as benchmark arguments: the registrations at the end cast them to
  // int64 and the benchmarks cast range(0) back, so both sides follow a change made here.
  Uniform = 0,   // uniform 32-bit words: almost all decode as unknown
  Exchange = 1,  // the words emitted programs hold, in roughly equal shares
};

// One word (two for a SENDPICP pair) of an emitted-program-like stream.
void append_exchange_word(std::vector<std::uint32_t>& words, check_harness::Rng& rng) {
  // Draws a value that fits in the given number of bits, both ends included: any(7) gives 0 to
  // 127. bits must stay below 32, since shifting a 32-bit one by 32 is undefined.
  const auto any = [&](std::uint32_t bits) {
    return rng.uniform_inclusive<std::uint32_t>(0, (1u << bits) - 1u);
  };
  // uniform leaves out its upper bound, unlike uniform_inclusive above, so this yields 0 to 1471.
  const auto mux = [&] { return rng.uniform<std::uint32_t>(0, 1472); };
  // The draw is 0 to 8: eight cases plus the default, each taken about one time in nine.
  switch (rng.uniform<std::uint32_t>(0, 9)) {
    case 0:
      words.push_back(ox::delay(any(19)));
      return;
    case 1:
      words.push_back(ox::delay_pic(any(7), 0, any(18)));
      return;
    case 2:
      words.push_back(ox::delay_xpic(any(12), 0, rng.boolean() ? ox::TILE_MUX_EXCHANGE : mux()));
      return;
    case 3:
      // value() is taken without checking for an error, so the ranges drawn here have to stay
      // within what the encoder accepts. The same holds for the two control encoders below.
      words.push_back(ox::encode_send(any(6), 3, any(18)).value());
      return;
    case 4:
      words.push_back(ox::send_off(any(12), 3, 0));
      return;
    case 5: {
      // The encoder takes the control as a receive event, so the mux word is wrapped in one first.
      // Its leading arguments are 0 here, whereas case 2 draws the first of them.
      const ox::ReceiveEvent event{1, ox::delay_xpic(0, 0, mux()),
                                   ox::ReceiveEventKind::OrdinarySource};
      words.push_back(ox::encode_send_control(any(6), event).value());
      return;
    }
    case 6: {
      const std::array<ox::ReceiveEvent, 2> events{
          ox::ReceiveEvent{1, ox::delay_pic(0, 0, any(18)), ox::ReceiveEventKind::Pointer},
          ox::ReceiveEvent{1, ox::delay_xpic(0, 0, ox::TILE_MUX_EXCHANGE),
                           ox::ReceiveEventKind::OrdinaryNeutral}};
      const auto pair = ox::encode_send_control_pair(any(6), any(18), 3, events).value();
      // The two words must stay adjacent and in this order, because the decoder reads the pair as
      // one operation. This is the one case that grows the buffer by two.
      words.push_back(pair.instruction);
      words.push_back(pair.payload);
      return;
    }
    case 7:
      words.push_back(rng.boolean() ? ox::RETURN_INSTRUCTION : ox::ENTRY_SYNC_INSTRUCTION);
      return;
    default:
      // Keeps the low 32 bits of a raw draw, so about a ninth of the exchange mix is made the same
      // way as the uniform mix.
      words.push_back(static_cast<std::uint32_t>(rng.next_u64()));
      return;
  }
}

// Both buffers are built together on the first call and kept until the program ends, so the
// returned reference stays valid and later calls cost one map lookup. The benchmarks call this
// before their timed loop to keep the building out of the measurement.
const std::vector<std::uint32_t>& word_buffer(WordMix mix) {
  static const std::map<WordMix, std::vector<std::uint32_t>> buffers = [] {
    std::map<WordMix, std::vector<std::uint32_t>> made;
    for (const WordMix each : {WordMix::Uniform, WordMix::Exchange}) {
      // The generator restarts from the same seed for each mix, so the contents of one buffer do
      // not depend on how many draws the other one used.
      check_harness::Rng rng(WORD_SEED);
      std::vector<std::uint32_t> words;
      // One spare word, because a pair appended at WORD_BUFFER_WORDS - 1 ends one word past the
      // target; without it that last append would reallocate the whole buffer.
      words.reserve(WORD_BUFFER_WORDS + 1);
      while (words.size() < WORD_BUFFER_WORDS) {
        if (each == WordMix::Uniform)
          words.push_back(static_cast<std::uint32_t>(rng.next_u64()));
        else
          append_exchange_word(words, rng);
      }
      // Cuts the overshoot of a final pair, so both mixes have the same length. The pair's first
      // word then stays at the end without its payload, which the decode benchmark has to
      // tolerate.
      words.resize(WORD_BUFFER_WORDS);
      made.emplace(each, std::move(words));
    }
    return made;
  }();
  return buffers.at(mix);
}

const char* mix_label(WordMix mix) {
  return mix == WordMix::Uniform ? "uniform random words" : "exchange word mix";
}

void micro_instruction_advance(benchmark::State& state) {
  const auto mix = static_cast<WordMix>(state.range(0));
  const auto& words = word_buffer(mix);
  for (auto _ : state) {
    std::uint64_t cycles = 0;
    for (const std::uint32_t word : words)
      cycles += ox::instruction_advance(word);
    // The sum exists to give the loop a visible result; without this the compiler could drop the
    // calls being timed.
    benchmark::DoNotOptimize(cycles);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words.size()));
  state.SetLabel(mix_label(mix));
}

void micro_decode_operation(benchmark::State& state) {
  const auto mix = static_cast<WordMix>(state.range(0));
  const auto& words = word_buffer(mix);
  const std::span<const std::uint32_t> input(words);
  std::size_t decoded_words = 0;
  for (auto _ : state) {
    std::size_t offset = 0;
    std::uint64_t cycles = 0;
    // Steps by the width of each decoded operation, so a pair counts as one decode over two words
    // and its payload is not decoded as an instruction.
    while (offset < input.size()) {
      auto decoded = ox::diagnostic::decode_operation(input, offset);
      if (!decoded)
        break;  // a SENDPICP first word as the last word of the buffer
      cycles += decoded->advance;
      offset += decoded->width;
    }
    // The offset reached, not the buffer size, so the reported rate leaves out a trailing first
    // word that could not be decoded. Each iteration walks the same words and ends at the same
    // value.
    decoded_words = offset;
    benchmark::DoNotOptimize(cycles);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(decoded_words));
  state.SetLabel(mix_label(mix));
}

struct MulticastCase {
  std::uint16_t source = 0;
  std::vector<std::uint16_t> receivers;
};

std::vector<MulticastCase> multicast_cases(const ox::Topology& topology, std::uint32_t receivers) {
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());
  // Adding the receiver count gives each benchmark argument its own sequence of cases while
  // keeping it the same from run to run.
  check_harness::Rng rng(MULTICAST_SEED + receivers);
  std::vector<MulticastCase> cases(MULTICAST_CASES);
  for (MulticastCase& each : cases) {
    each.source = rng.uniform<std::uint16_t>(0, tiles);
    // Draws until enough distinct tiles other than the source are found, so receivers must be
    // smaller than the tile count or the loop would not end. The linear search is cheap for the at
    // most eight receivers registered below.
    while (each.receivers.size() < receivers) {
      const auto tile = rng.uniform<std::uint16_t>(0, tiles);
      if (tile != each.source && std::ranges::find(each.receivers, tile) == each.receivers.end())
        each.receivers.push_back(tile);
    }
  }
  return cases;
}

void micro_multicast(benchmark::State& state) {
  const auto topology = ox::Topology::d440();
  const auto cases = multicast_cases(topology, static_cast<std::uint32_t>(state.range(0)));
  std::size_t next = 0;
  for (auto _ : state) {
    const MulticastCase& each = cases[next];
    // Wraps with a comparison instead of a division, to add little to the timed work. Case 4095 is
    // followed by case 0.
    next = next + 1 == cases.size() ? 0 : next + 1;
    auto plan = topology.multicast(each.source, each.receivers, MULTICAST_WORDS, 0);
    if (!plan) {
      // SkipWithError only marks the run as failed and does not leave the loop, hence the break.
      state.SkipWithError(ox::to_string(plan.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(plan->sender);
  }
  state.SetItemsProcessed(state.iterations());
}

// One tile (0) that sends n messages of 64 words to tile 1 while it receives n messages of 48
// words from tile 2, placed by the phase builder so that every program emits. Each receive
// keeps its own three controls (source, teardown, pointer): receives alternate between two
// buffers, so no pointer is carried, and start at least one cycle after the previous source
// interval ends, so no teardown is dropped. Many controls land inside sends and are fused.
struct EmissionInput {
  std::vector<ox::ScheduledSenderRow> senders;
  std::vector<ox::ReceiveEvent> receive_events;
  std::uint32_t horizon_cycles = 0;
  std::string error;  // set when the input could not be built
};

constexpr std::uint32_t EMISSION_SEND_WORDS = 64;
constexpr std::uint32_t EMISSION_RECEIVE_WORDS = 48;
// The buffers lie 0x8000 bytes apart and one message fills 48 * 4 = 192 bytes, so they do not
// overlap and neither address continues from the other.
constexpr std::array<std::uint32_t, 2> EMISSION_RECEIVE_BYTE_ADDRESSES{0x50000, 0x58000};

EmissionInput build_emission_input(std::uint32_t n) {
  EmissionInput input;
  const auto topology = ox::Topology::d440();
  // Stores the failed step and its message, then returns a copy of the input, so an error path is
  // a single return statement. The caller recognises failure by the non-empty error.
  const auto fail = [&](const char* step, const ox::ExchangeError& error) {
    input.error = std::string(step) + ": " + ox::to_string(error);
    return input;
  };
  constexpr std::uint16_t TILE = 0;
  constexpr std::array<std::uint16_t, 1> OUT_RECEIVERS{1};
  constexpr std::array<std::uint16_t, 1> IN_RECEIVERS{TILE};
  constexpr std::uint16_t IN_SOURCE = 2;
  constexpr std::span<const std::uint16_t> NONE{};

  auto outgoing = topology.multicast(TILE, OUT_RECEIVERS, EMISSION_SEND_WORDS, 0);
  if (!outgoing)
    return fail("multicast", outgoing.error());
  // The plan is made and patched once, then reused for all n sends, which therefore share one
  // source address.
  if (auto done = ox::patch_sender_address(outgoing->sender, 0x20000); !done)
    return fail("patch", done.error());
  std::array<ox::MulticastPlan, 2> incoming;
  // Two plans for the same route that differ only in their receive address; the loop below picks
  // between them by the parity of i.
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    auto plan = topology.multicast(IN_SOURCE, IN_RECEIVERS, EMISSION_RECEIVE_WORDS, 0);
    if (!plan)
      return fail("multicast", plan.error());
    if (auto done = ox::patch_sender_address(plan->sender, 0x20000); !done)
      return fail("patch", done.error());
    if (auto done =
            ox::patch_receiver_address(plan->receivers[0], EMISSION_RECEIVE_BYTE_ADDRESSES[i]);
        !done)
      return fail("patch", done.error());
    incoming[i] = *plan;
  }

  // Three tiles are enough: 0 is measured, 1 takes its messages and 2 feeds it.
  auto builder = ox::PhaseProgramBuilder::create(3);
  // Earliest offset the next receive may ask for. A receive placed at 100 moves it to 100 + 48 + 1
  // = 149.
  std::uint32_t next_receive_request = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Sends ask from offset 0 each time and leave it to the builder to find room after what is
    // already placed. Sends and receives are appended in turn, so each search sees the earlier
    // traffic of both kinds.
    auto out_offset = builder.earliest_transfer_offset(TILE, NONE, OUT_RECEIVERS, *outgoing,
                                                       EMISSION_SEND_WORDS, 0);
    if (!out_offset)
      return fail("earliest send", out_offset.error());
    if (auto placed = builder.append_transfer_at(TILE, NONE, OUT_RECEIVERS, *outgoing, *out_offset,
                                                 EMISSION_SEND_WORDS);
        !placed)
      return fail("append send", placed.error());

    const ox::MulticastPlan& plan = incoming[i % 2];
    auto in_offset = builder.earliest_transfer_offset(IN_SOURCE, NONE, IN_RECEIVERS, plan,
                                                      EMISSION_RECEIVE_WORDS, next_receive_request);
    if (!in_offset)
      return fail("earliest receive", in_offset.error());
    if (auto placed = builder.append_transfer_at(IN_SOURCE, NONE, IN_RECEIVERS, plan, *in_offset,
                                                 EMISSION_RECEIVE_WORDS);
        !placed)
      return fail("append receive", placed.error());
    // The next source interval may start no earlier than one cycle after this one ends.
    next_receive_request = *in_offset + EMISSION_RECEIVE_WORDS + 1;
  }

  // The schedule is read from the builder's state without finishing the phase, because emission is
  // the step to be timed.
  const ox::TileProgramSchedule& schedule = builder.tile_states()[TILE];
  // Copied into owned vectors, since the builder is destroyed when this function returns.
  input.senders.assign(schedule.senders().begin(), schedule.senders().end());
  input.receive_events.assign(schedule.receive_events().begin(), schedule.receive_events().end());
  input.horizon_cycles = schedule.event_cycles();
  // Guards the premise of three controls per receive: n = 16 must give 48 events. A carried
  // pointer or dropped teardown would change the count, and the benchmark would time a different
  // workload from the one it reports.
  if (input.senders.size() != n || input.receive_events.size() != 3u * n)
    input.error = "expected " + std::to_string(n) + " senders and " + std::to_string(3 * n) +
                  " receive events, got " + std::to_string(input.senders.size()) + " and " +
                  std::to_string(input.receive_events.size());
  return input;
}

// Builds the input for one n on first use and keeps it, failures included, because the benchmark
// library may call a benchmark function several times while it settles the iteration count.
// References into a std::map stay valid when other sizes are added.
const EmissionInput& emission_input(std::uint32_t n) {
  static std::map<std::uint32_t, EmissionInput> inputs;
  auto found = inputs.find(n);
  if (found == inputs.end())
    found = inputs.emplace(n, build_emission_input(n)).first;
  return found->second;
}

void micro_build_scheduled_program(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const EmissionInput& input = emission_input(n);
  if (!input.error.empty()) {
    state.SkipWithError(input.error.c_str());
    return;
  }
  std::size_t program_words = 0;
  std::size_t fused_controls = 0;
  for (auto _ : state) {
    auto program =
        ox::build_scheduled_program(input.senders, input.receive_events, input.horizon_cycles);
    if (!program) {
      state.SkipWithError(ox::to_string(program.error()).c_str());
      return;
    }
    // Overwritten on each pass with the same figure, as the input does not change.
    program_words = program->size();
    benchmark::DoNotOptimize(program->data());
  }
  // Words that carry a control inside a send: SENDPIC words and SENDPICP first words.
  if (auto program =
          ox::build_scheduled_program(input.senders, input.receive_events, input.horizon_cycles)) {
    // Counted on a program built once more after the timed loop, so the scan adds nothing to the
    // measured time.
    for (const std::uint32_t word : *program) {
      if (ox::is_send_control(word) || ox::is_send_control_pair(word))
        ++fused_controls;
    }
  }
  const auto events = static_cast<double>(input.receive_events.size());
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(input.receive_events.size()));
  state.counters["senders"] = static_cast<double>(input.senders.size());
  state.counters["receive_events"] = events;
  state.counters["program_words"] = static_cast<double>(program_words);
  state.counters["fused_control_words"] = static_cast<double>(fused_controls);
  // The flags multiply the event count by the iterations, divide by the elapsed time and invert
  // the result, giving seconds per event. For example, 48 events over 10 iterations in 4.8 ms give
  // 10 microseconds.
  state.counters["time_per_event"] = benchmark::Counter(
      events, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One transfer search through a run of about 199,400 alignment refusals that ends at a tile
// whose own program already fails (ondrix_testing/refusal_run_phase.hpp): its time and how many
// candidate offsets it emitted.
void micro_search_through_a_refusal_run(benchmark::State& state) {
  const auto phase = ox::test_support::refusal_run_phase();
  ox::TransferSearchSteps steps;
  for (auto _ : state) {
    steps = {};
    auto offset = phase.builder.earliest_transfer_offset(
        1, phase.reserved, phase.receivers, phase.multicast, phase.words, phase.requested, steps);
    benchmark::DoNotOptimize(offset);
  }
  state.counters["fixed_points"] = static_cast<double>(steps.fixed_points);
  state.counters["emissions"] = static_cast<double>(steps.emissions);
}

// One transfer search through a run of about 4,000 alignment refusals on a tile after a
// receiver that receives inside a long message (ondrix_testing/refusal_run_phase.hpp).
void micro_search_through_a_message_refusal_run(benchmark::State& state) {
  const auto phase = ox::test_support::message_refusal_run_phase();
  const std::vector<std::uint16_t> reserved;
  ox::TransferSearchSteps steps;
  for (auto _ : state) {
    steps = {};
    auto offset = phase.builder.earliest_transfer_offset(
        1, reserved, phase.receivers, phase.multicast, phase.words, phase.requested, steps);
    benchmark::DoNotOptimize(offset);
  }
  state.counters["fixed_points"] = static_cast<double>(steps.fixed_points);
  state.counters["emissions"] = static_cast<double>(steps.emissions);
}

// One transfer search through a run of alignment refusals at the edges of a placed message
// (ondrix_testing/refusal_edge_phases.hpp, the phase of the argument): phase 0, a receive that
// straddles a long message's start, refused for 3,085 offsets.
void micro_search_at_a_message_edge(benchmark::State& state) {
  const auto phases = ox::test_support::refusal_edge_phases();
  const auto& phase = phases.at(static_cast<std::size_t>(state.range(0)));
  ox::PhaseProgramBuilder builder = ox::PhaseProgramBuilder::create(8);
  if (!ox::test_support::append_refusal_edge_phase(builder, phase)) {
    state.SkipWithError("the phase does not append");
    return;
  }
  const auto& search = phase.search;
  ox::TransferSearchSteps steps;
  for (auto _ : state) {
    steps = {};
    auto offset = builder.earliest_transfer_offset(search.source, search.reserved, search.receivers,
                                                   search.plan, search.words, search.offset, steps);
    benchmark::DoNotOptimize(offset);
  }
  state.counters["fixed_points"] = static_cast<double>(steps.fixed_points);
  state.counters["emissions"] = static_cast<double>(steps.emissions);
}

// One transfer search near the end of the cycle range on empty tiles: a 4097-word multicast
// from tile 2 to four receivers, requested at cycle 4,281,499,647, where each of the five
// programs emits about 8,200 delay words in front of the transfer (a phase fuzz seed).
void micro_search_near_the_cycle_limit(benchmark::State& state) {
  const ox::PhaseProgramBuilder builder = ox::PhaseProgramBuilder::create(8);
  const auto receiver = [](std::uint32_t source_select, std::uint32_t pointer) {
    return ox::Row{0x41800003, source_select, pointer, 0x67f30640, 0x40a00038, 0x43a00000};
  };
  const ox::MulticastPlan multicast{
      ox::Row{0x41800003, 0x40a0001e, 0x7fe00003, 0x700fc003, 0x43a00000},
      {receiver(0x64010040, 0x61994000), receiver(0x64014040, 0x61994000),
       receiver(0x64000040, 0x61b94000), receiver(0x64004040, 0x61b94000)}};
  const std::vector<std::uint16_t> receivers = {0, 1, 4, 5};
  const std::vector<std::uint16_t> reserved;
  ox::TransferSearchSteps steps;
  for (auto _ : state) {
    steps = {};
    auto offset = builder.earliest_transfer_offset(2, reserved, receivers, multicast, 4097,
                                                   4'281'499'647u, steps);
    benchmark::DoNotOptimize(offset);
  }
  state.counters["fixed_points"] = static_cast<double>(steps.fixed_points);
  state.counters["emissions"] = static_cast<double>(steps.emissions);
}

}  // namespace

BENCHMARK(micro_search_near_the_cycle_limit)
    ->Name("micro/search_near_the_cycle_limit")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(micro_search_at_a_message_edge)
    ->Name("micro/search_at_a_message_edge")
    ->ArgName("phase")
    ->DenseRange(0, 9)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(micro_search_through_a_message_refusal_run)
    ->Name("micro/search_through_a_message_refusal_run")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(micro_search_through_a_refusal_run)
    ->Name("micro/search_through_a_refusal_run")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(micro_instruction_advance)
    ->Name("micro/instruction_advance")
    ->ArgName("mix")
    ->Arg(static_cast<std::int64_t>(WordMix::Uniform))
    ->Arg(static_cast<std::int64_t>(WordMix::Exchange));
BENCHMARK(micro_decode_operation)
    ->Name("micro/decode_operation")
    ->ArgName("mix")
    ->Arg(static_cast<std::int64_t>(WordMix::Uniform))
    ->Arg(static_cast<std::int64_t>(WordMix::Exchange));
BENCHMARK(micro_multicast)->Name("micro/multicast")->ArgName("receivers")->DenseRange(1, 8);
BENCHMARK(micro_build_scheduled_program)
    ->Name("micro/build_scheduled_program")
    ->ArgName("senders")
    ->Arg(16)
    ->Arg(256)
    ->Arg(4096)
    ->Unit(benchmark::kMicrosecond);
