// Whole phases built by the phase builder deliver every transfer in full: the random phases of
// the builder's property tests and the chip-scale benchmark workloads. SIMULATION_LONG_RUN=<n>
// in the environment runs n random phases instead of the usual few and prints the totals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ondrix/exchange/diagnostic/decoder.hpp"
#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"
#include "ondrix/simulation/delivery.hpp"
#include "ondrix/simulation/fabric.hpp"
#include "ondrix_testing/phase_workloads.hpp"
#include "ondrix_testing/workload_phase.hpp"
#include "phase_fixture.hpp"

namespace ondrix_exchange::simulation {
namespace {

struct Totals {
  std::uint64_t phases = 0;
  std::uint64_t transfers = 0;
  std::uint64_t words_checked = 0;
  std::uint64_t words_written = 0;
};

// Counts the payload instructions of every program by form, and whether they send at all (a
// SENDPICP pair with route bits 0 only holds the timeline for its controls).
void count_sends(const PhasePrograms& phase,
                 std::map<std::pair<diagnostic::SendEncoding, bool>, std::uint64_t>& sends) {
  for (const auto& program : phase.programs) {
    if (!program)
      continue;
    const auto decoded = diagnostic::diagnose_plan_program(*program, std::nullopt);
    ASSERT_TRUE(decoded.has_value());
    for (const diagnostic::DecodedPlanInstruction& instruction : decoded->instructions) {
      if (const auto* send = std::get_if<diagnostic::Send>(&instruction.operation)) {
        const bool routed = send->encoding == diagnostic::SendEncoding::Pic ||
                            (send->send_control.value_or(0) & 0x3) != 0;
        ++sends[{send->encoding, routed}];
      }
    }
  }
}

// Simulates a placed phase and requires a clean run that delivers every word it should.
void expect_phase_delivers(const fixture::PlacedPhase& placed, Totals& totals) {
  const auto simulation = fixture::simulate(placed);
  ASSERT_TRUE(simulation.has_value()) << simulation.error();
  EXPECT_TRUE(simulation->faults.empty()) << *simulation;
  EXPECT_TRUE(simulation->idle_selections.empty()) << *simulation;
  const DeliveryReport report = verify_delivery(*simulation, placed.transfers);
  EXPECT_TRUE(report.delivered()) << report;
  EXPECT_EQ(report.words_delivered(), report.words_checked());
  EXPECT_GT(report.words_checked(), 0u);
  ++totals.phases;
  totals.transfers += placed.transfers.size();
  totals.words_checked += report.words_checked();
  totals.words_written += simulation->written_words;
}

TEST(PhaseDelivery, RandomPhasesOfTheBuilderPropertiesDeliverEveryTransfer) {
  std::vector<std::uint64_t> seeds = {0x7068617365ull, 0x62756c6b31ull, 0x62756c6b32ull,
                                      0x6661696c6564ull};
  bool long_run = false;
  if (const char* count = std::getenv("SIMULATION_LONG_RUN")) {
    long_run = true;
    const auto phases = std::stoull(count);
    for (std::uint64_t seed = 1; seed <= phases; ++seed)
      seeds.push_back(0x73696d0000000000ull + seed);
  }
  Totals totals;
  std::uint64_t paired = 0;
  std::map<std::pair<diagnostic::SendEncoding, bool>, std::uint64_t> sends;  // by form, routed
  for (const std::uint64_t seed : seeds) {
    SCOPED_TRACE(testing::Message() << "seed 0x" << std::hex << seed);
    const auto placed = fixture::random_phase(seed, 250);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    for (const IntendedTransfer& transfer : placed->transfers)
      paired += transfer.paired;
    count_sends(placed->phase, sends);
    expect_phase_delivers(*placed, totals);
    if (HasFailure())
      return;
  }
  // The phases carry every form a message takes, so each one's model rule was exercised.
  EXPECT_GT(paired, 0u);
  using diagnostic::SendEncoding;
  for (const auto& form : {std::pair{SendEncoding::Explicit, true},
                           {SendEncoding::Offset, true},
                           {SendEncoding::Pic, true},
                           {SendEncoding::PicPair, true},
                           {SendEncoding::PicPair, false}}) {
    EXPECT_GT(sends[form], 0u) << form.first << (form.second ? "" : " controls only");
  }
  if (long_run) {
    std::cout << "random phases: " << totals.phases << ", transfers " << totals.transfers << " ("
              << paired << " paired), receiver words checked " << totals.words_checked
              << ", words written " << totals.words_written << '\n';
  }
}

// The send word's control routes every chunk the emission cuts from its message, and a send
// without a route direction puts nothing on the fabric. The builder takes a sender row only
// when that control names a direction, so every sender it records sends: a row whose control
// is 0 (or the 64-bit flag alone) is refused where the row is read, by the search and the
// append alike, instead of giving a phase that fails validation ("encoded sender interval
// mismatch") or that validates and delivers nothing.
TEST(PhaseDelivery, ASenderRowIsPlacedOnlyWhenItsSendControlNamesARoute) {
  const Topology topology = Topology::d440();
  const fixture::Tiles receiver = {1};
  const std::vector<std::uint32_t> buffer = {0x50000};
  struct Case {
    std::uint32_t send_control;
    bool placed;
  };
  // The planned control of 0 -> 1 is 1; 3 routes both ways.
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE(testing::Message() << "send control " << c.send_control);
    MulticastPlan plan = topology.multicast(0, receiver, 10, 0).value();
    ASSERT_TRUE(fixture::patch(plan, 0x20000, buffer).has_value());
    const auto send = std::ranges::find_if(plan.sender, [](std::uint32_t word) {
      return is_payload_send(word) && !is_send_off(word);
    });
    ASSERT_NE(send, plan.sender.end());
    ASSERT_EQ(field::SEND_CONTROL.read(*send), 1u);
    *send = field::SEND_CONTROL.replace(*send, c.send_control);

    fixture::PhaseRecorder recorder;
    const auto offset =
        recorder.place(0, {}, receiver, plan, 10, {0, receiver, 10, 0x20000, buffer, false});
    if (!c.placed) {
      EXPECT_EQ(offset, std::unexpected(ExchangeError::schedule("sender payload route")));
      EXPECT_EQ(recorder.builder().append_transfer_at(0, {}, receiver, plan, 0, 10),
                std::unexpected(ExchangeError::schedule("sender payload route")));
      EXPECT_EQ(recorder.builder().tile_states()[0].event_cycles(), 0u);
      continue;
    }
    ASSERT_TRUE(offset.has_value()) << offset.error();
    const auto placed = std::move(recorder).finish();
    ASSERT_TRUE(placed.has_value()) << placed.error();
    Totals totals;
    expect_phase_delivers(*placed, totals);
    EXPECT_EQ(totals.words_checked, 10u);
  }
}

// The delivery check's verdict seen from the final images alone (the workloads never reuse a
// buffer): every buffer word holds its source word, and no tile holds any other word.
void expect_images_hold_every_word(const ondrix_bench::PlacedWorkload& placed) {
  const auto simulation = simulate_phase(fixture::d440(), placed.phase.programs, {});
  ASSERT_TRUE(simulation.has_value());
  // Per tile: (byte address, source) of every buffer word, in address order.
  std::vector<std::vector<std::pair<std::uint32_t, WordSource>>> expected(simulation->tiles.size());
  for (const IntendedTransfer& transfer : placed.transfers) {
    for (std::size_t r = 0; r < transfer.receivers.size(); ++r) {
      for (std::uint32_t word = 0; word < transfer.words; ++word) {
        expected[transfer.receivers[r]].emplace_back(
            transfer.receive_byte_addresses[r] + 4 * word,
            WordSource{transfer.source, transfer.send_byte_address + 4 * word});
      }
    }
  }
  for (std::size_t tile = 0; tile < expected.size(); ++tile) {
    std::ranges::sort(expected[tile], {}, [](const auto& entry) { return entry.first; });
    std::vector<std::pair<std::uint32_t, WordSource>> held;
    for (const ImageWord& word : simulation->tiles[tile].final_image())
      held.emplace_back(word.byte_address, WordSource{word.source_tile, word.source_byte_address});
    ASSERT_TRUE(held == expected[tile]) << "tile " << tile;
  }
}

TEST(PhaseDelivery, BenchmarkWorkloadsDeliverEveryTransfer) {
  const Topology topology = Topology::d440();
  struct Workload {
    const char* name;
    std::vector<ondrix_bench::Transfer> transfers;
  };
  std::vector<Workload> workloads = {
      {"ring_shift", ondrix_bench::ring_shift(topology)},
      {"halo", ondrix_bench::halo(topology)},
      {"group_all_gather", ondrix_bench::group_all_gather(topology)},
      {"broadcast/sources:8", ondrix_bench::broadcast(topology, 8).transfers},
      {"random_sparse/k:1", ondrix_bench::random_sparse(topology, 1, ondrix_bench::WORKLOAD_SEED)},
  };
  if (std::getenv("SIMULATION_LONG_RUN")) {
    workloads.push_back({"random_sparse/k:4",
                         ondrix_bench::random_sparse(topology, 4, ondrix_bench::WORKLOAD_SEED)});
    workloads.push_back({"random_sparse/k:16",
                         ondrix_bench::random_sparse(topology, 16, ondrix_bench::WORKLOAD_SEED)});
    workloads.push_back({"random_sparse/k:64",
                         ondrix_bench::random_sparse(topology, 64, ondrix_bench::WORKLOAD_SEED)});
  }
  for (const Workload& workload : workloads) {
    SCOPED_TRACE(workload.name);
    const ondrix_bench::PlacedWorkload placed =
        ondrix_bench::place_workload(topology, workload.transfers);
    ASSERT_EQ(placed.transfers_failed, 0u) << placed.first_error;
    ASSERT_EQ(placed.transfers.size(), workload.transfers.size());
    // Nothing refused, every transfer took the buffers the benchmark's requests name.
    EXPECT_EQ(placed.transfers, ondrix_bench::requests_of(topology, workload.transfers));
    Totals totals;
    expect_phase_delivers({placed.phase, placed.transfers}, totals);
    expect_images_hold_every_word(placed);
    if (std::getenv("SIMULATION_LONG_RUN")) {
      std::cout << workload.name << ": transfers " << totals.transfers
                << ", receiver words checked " << totals.words_checked << '\n';
    }
  }
}

}  // namespace
}  // namespace ondrix_exchange::simulation

namespace ondrix_exchange::simulation {
namespace {

// A paired send drives its partner's lane too. The simulator found, on random phases like the
// ones above, transfers placed after a paired one with its partner as their source that ran on
// the partner's lane during the paired send. The partner is reserved by the paired transfer, and
// the builder keeps the paired payload's interval taken on the partner's lane: the later message
// waits for its end, and the phase runs clean.
TEST(PairedSends, ALaterMessageOfTheReservedPartnerWaitsForThePairedSend) {
  const Topology topology = Topology::d440();
  fixture::PhaseRecorder recorder;
  const fixture::Tiles pair = {2, 3};
  const fixture::Tiles partner = {831};
  MulticastPlan paired = topology.paired_multicast(830, pair, 256).value();
  const std::vector<std::uint32_t> pair_buffers = {0x60000, 0x60000};
  ASSERT_TRUE(fixture::patch(paired, 0x30000, pair_buffers).has_value());
  const auto paired_offset =
      recorder.place(830, partner, pair, paired, 256, {830, pair, 256, 0x30000, {0x60000}, true});
  ASSERT_TRUE(paired_offset.has_value());
  const fixture::Tiles receiver = {4};
  MulticastPlan later = topology.multicast(831, receiver, 100, 0).value();
  const std::vector<std::uint32_t> buffer = {0x50000};
  ASSERT_TRUE(fixture::patch(later, 0x20000, buffer).has_value());
  const auto later_offset =
      recorder.place(831, {}, receiver, later, 100, {831, receiver, 100, 0x20000, buffer, false});
  ASSERT_TRUE(later_offset.has_value());
  const auto paired_timing = sender_row_timing(paired.sender, *paired_offset);
  const auto later_timing = sender_row_timing(later.sender, *later_offset);
  ASSERT_TRUE(paired_timing && later_timing);
  // Alone, the later message would start on the partner's lane inside the paired payload.
  ASSERT_LT(sender_row_timing(later.sender, 0)->start_cycles, paired_timing->end_cycles);
  EXPECT_EQ(later_timing->start_cycles, paired_timing->end_cycles);

  const auto placed = std::move(recorder).finish();
  ASSERT_TRUE(placed.has_value()) << placed.error();
  const auto simulation = fixture::simulate(*placed);
  ASSERT_TRUE(simulation.has_value());
  EXPECT_TRUE(simulation->faults.empty()) << simulation->faults.front();
  EXPECT_TRUE(verify_delivery(*simulation, placed->transfers).delivered());
}

}  // namespace
}  // namespace ondrix_exchange::simulation
