// The transfer search at the edges of placed messages: runs of alignment refusals where a receive
// straddles a message's start or end, holds its last pair short into the next placed item or lies
// close to a placed control in the same message, and runs that repeat every period in front of a
// placed item far ahead. The search passes such a run in whole steps (or periods) and ends where
// the reference builder, stepping one offset at a time, ends. The reference takes seconds on the
// phases that reach millions of cycles; they are compared with it when ONDRIX_LONG_PROPERTY is set
// (as the long equality run does), and every fixed point a search passes is checked to refuse on
// all of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/tile_schedule.hpp"
#include "ondrix_testing/reference_phase_builder.hpp"
#include "ondrix_testing/refusal_edge_phases.hpp"
#include "phase_builder_access.hpp"
#include "test_support.hpp"

namespace ondrix_exchange {
namespace {

using reference::ReferencePhaseProgramBuilder;
using test_support::append_refusal_edge_phase;
using test_support::EdgeTransfer;
using test_support::refusal_edge_phases;
using test_support::RefusalEdgePhase;

// The library's builder and the reference's, each holding the same phase.
struct EdgeBuilders {
  PhaseProgramBuilder library = PhaseProgramBuilder::create(8);
  ReferencePhaseProgramBuilder reference = ReferencePhaseProgramBuilder::create(8);

  [[nodiscard]] bool append(const RefusalEdgePhase& phase) {
    return append_refusal_edge_phase(library, phase) && append_refusal_edge_phase(reference, phase);
  }
};

// Each run holds 286 to 7238 refused offsets; what is left are a few single steps at its edges,
// the whole steps across the rest of the phase, and a period of them in front of each jump
// across whole periods.
constexpr std::uint64_t EDGE_EMISSIONS = 96;
// Phases that reach further are compared with the reference only in the long run, and those
// that reach past FAR_CYCLES (where it steps through hundreds of millions of offsets) not at all.
constexpr std::uint32_t NEAR_CYCLES = 1u << 20;
constexpr std::uint32_t FAR_CYCLES = 1u << 24;

TEST(RefusalEdge, ASearchAtAMessagesEdgesEndsWhereSingleStepsEndInFewEmissions) {
  for (const auto& phase : refusal_edge_phases()) {
    SCOPED_TRACE(phase.name);
    EdgeBuilders builders;
    ASSERT_TRUE(builders.append(phase));
    auto& [library, reference] = builders;
    const EdgeTransfer& search = phase.search;
    TransferSearchSteps steps;
    const auto found =
        library.earliest_transfer_offset(search.source, search.reserved, search.receivers,
                                         search.plan, search.words, search.offset, steps);
    EXPECT_LE(steps.emissions, EDGE_EMISSIONS) << steps.fixed_points << " fixed points";
    if (found) {
      EXPECT_TRUE(library.transfer_is_encodable_at(search.source, search.receivers, search.plan,
                                                   *found, search.words));
    }
    const auto tiles = library.tile_states();
    const std::uint32_t reach =
        std::ranges::max(tiles, {}, &TileProgramSchedule::event_cycles).event_cycles();
    if (reach < NEAR_CYCLES ||
        (reach < FAR_CYCLES && std::getenv("ONDRIX_LONG_PROPERTY") != nullptr)) {
      EXPECT_EQ(found,
                reference.earliest_transfer_offset(search.source, search.reserved, search.receivers,
                                                   search.plan, search.words, search.offset));
    }
  }
}

// Every fixed point a search passes must refuse, also where the reference is too slow to
// compare: the first fixed point from offsets drawn across the passed range, if it lies before
// the result (or before the phase's end when the search fails), refuses alignment.
TEST(RefusalEdge, EveryFixedPointASearchPassesRefuses) {
  check_harness::Rng rng(0x70617373);
  for (const auto& phase : refusal_edge_phases()) {
    SCOPED_TRACE(phase.name);
    PhaseProgramBuilder library = PhaseProgramBuilder::create(8);
    ASSERT_TRUE(append_refusal_edge_phase(library, phase));
    const EdgeTransfer& search = phase.search;
    const auto found = library.earliest_transfer_offset(
        search.source, search.reserved, search.receivers, search.plan, search.words, search.offset);
    const auto tiles = library.tile_states();
    const std::uint32_t reach =
        std::ranges::max(tiles, {}, &TileProgramSchedule::event_cycles).event_cycles();
    const std::uint32_t passed_end = found ? *found : reach;
    int probed = 0;
    for (int draw = 0; draw < 64 && search.offset < passed_end; ++draw) {
      const std::uint32_t from =
          rng.uniform_inclusive<std::uint32_t>(search.offset, passed_end - 1);
      const auto fixed_point = detail::PhaseProgramBuilderAccess::earliest_transfer_offset_impl(
          library, search.source, search.reserved, search.receivers, search.plan, search.words,
          from, EncodingValidation::Skip);
      ASSERT_TRUE(fixed_point.has_value()) << fixed_point.error();
      if (*fixed_point >= passed_end)
        continue;
      SCOPED_TRACE(*fixed_point);
      EXPECT_EQ(library.transfer_is_encodable_at(search.source, search.receivers, search.plan,
                                                 *fixed_point, search.words),
                std::unexpected(ExchangeError::schedule("SENDPICP instruction alignment")));
      ++probed;
    }
    EXPECT_GT(probed, 0);
  }
}

// The same searches from offsets across the near phases' runs and their edges, where each
// pattern meets the refusing tile at another phase of its stretches.
TEST(RefusalEdge, SearchesFromAcrossTheRunsEndWhereSingleStepsEnd) {
  check_harness::Rng rng(0x65646765);
  for (const auto& phase : refusal_edge_phases()) {
    SCOPED_TRACE(phase.name);
    EdgeBuilders builders;
    ASSERT_TRUE(builders.append(phase));
    auto& [library, reference] = builders;
    const auto tiles = library.tile_states();
    const std::uint32_t reach =
        std::ranges::max(tiles, {}, &TileProgramSchedule::event_cycles).event_cycles();
    if (reach >= NEAR_CYCLES)
      continue;
    const EdgeTransfer& search = phase.search;
    for (int draw = 0; draw < 12; ++draw) {
      const std::uint32_t from = rng.uniform_inclusive<std::uint32_t>(0, reach);
      SCOPED_TRACE(from);
      TransferSearchSteps steps;
      EXPECT_EQ(library.earliest_transfer_offset(search.source, search.reserved, search.receivers,
                                                 search.plan, search.words, from, steps),
                reference.earliest_transfer_offset(search.source, search.reserved, search.receivers,
                                                   search.plan, search.words, from));
      EXPECT_LE(steps.emissions, EDGE_EMISSIONS) << steps.fixed_points << " fixed points";
    }
  }
}

}  // namespace
}  // namespace ondrix_exchange
