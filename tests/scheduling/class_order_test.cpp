// Unit tests of strategy 2's timing model and class order search (conflict_classes.cpp), and of
// the strategy alone on random request sets: its phases finish, place every receiver once and
// are never shorter than the lower bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <numeric>
#include <span>
#include <vector>

#include "check_harness/rng.hpp"
#include "request_sets.hpp"
#include "strategies.hpp"
#include "strategy_results.hpp"

namespace ondrix_exchange::scheduling::detail {
namespace {

// Tile 0 sends to tiles 1 and 2; the piece to 2 starts its send earlier and has the shorter
// path. Alone at offset 0: A sends [10, 20) and is received [30, 40); B sends [5, 15) and is
// received [25, 35).
const ModelPiece A{0, 1, {10, 20}, {30, 40}};
const ModelPiece B{0, 2, {5, 15}, {25, 35}};

TEST(ClassTimingModel, PlacesEachPieceAtTheLeastOffsetBothItsTilesAllow) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sequence;
    std::vector<std::uint32_t> tile_start;
    ModelLength expected;
  };
  const Case cases[] = {
      // A at 0 (sender free at 20); B at 15, received until 50.
      {"A then B", {0, 1}, {0, 0, 0}, {50, 1}},
      // B at 0 (sender free at 15); A at 5, received until 45.
      {"B then A", {1, 0}, {0, 0, 0}, {45, 1}},
      // Tile 1 busy until 50: A at 20 (receive [50, 60)), B after it at 35, received until 70.
      {"receiver busy", {0, 1}, {0, 50, 0}, {70, 1}},
      // The sender busy until 45 pushes B to 40 and A to 45: both receives end at 75 and 85.
      {"sender busy", {1, 0}, {45, 0, 0}, {85, 1}},
      // Nothing placed: the longest tile start, on both tiles that have it.
      {"empty", {}, {7, 3, 7}, {7, 2}},
  };
  const ModelPiece pieces[] = {A, B};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(modelled_length(pieces, c.sequence, c.tile_start), c.expected);
  }
}

TEST(ClassTimingModel, CountsEveryTileThatEndsAtTheLength) {
  // Two independent pieces ending together: both receivers (and no sender) end at 40.
  const ModelPiece pieces[] = {{0, 1, {10, 20}, {30, 40}}, {2, 3, {10, 20}, {30, 40}}};
  const std::size_t sequence[] = {0, 1};
  const std::uint32_t tile_start[] = {0, 0, 0, 0};
  EXPECT_EQ(modelled_length(pieces, sequence, tile_start), (ModelLength{40, 2}));
}

// Whether `order` is a permutation of 0..classes and `modelled` its modelled length.
void expect_valid_order(const ClassOrder& chosen, std::span<const ModelPiece> pieces,
                        std::span<const std::vector<std::size_t>> classes,
                        std::span<const std::uint32_t> tile_start) {
  std::vector<std::uint32_t> sorted = chosen.order;
  std::ranges::sort(sorted);
  std::vector<std::uint32_t> identity(classes.size());
  std::iota(identity.begin(), identity.end(), std::uint32_t{0});
  ASSERT_EQ(sorted, identity);
  std::vector<std::size_t> sequence;
  for (const std::uint32_t c : chosen.order)
    sequence.insert(sequence.end(), classes[c].begin(), classes[c].end());
  EXPECT_EQ(chosen.modelled, modelled_length(pieces, sequence, tile_start));
  std::vector<std::size_t> plain;
  for (const auto& members : classes)
    plain.insert(plain.end(), members.begin(), members.end());
  EXPECT_LE(chosen.modelled, modelled_length(pieces, plain, tile_start));
}

TEST(ClassOrderSearch, PutsTheClassThatMustSendEarliestFirst) {
  const ModelPiece pieces[] = {A, B};
  const std::vector<std::vector<std::size_t>> classes = {{0}, {1}};
  const std::uint32_t tile_start[] = {0, 0, 0};
  const ClassOrder chosen = choose_class_order(pieces, classes, tile_start);
  EXPECT_EQ(chosen.order, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(chosen.modelled, (ModelLength{45, 1}));
}

TEST(ClassOrderSearch, ReturnsAPermutationNoWorseThanColourOrderForEverySearch) {
  // Random pieces among 12 tiles in 3 (every order), 9 (pair swaps) and 20 classes (identity).
  check_harness::Rng rng(0xc1a55);
  for (const std::size_t class_count :
       {std::size_t{1}, std::size_t{3}, std::size_t{9}, std::size_t{20}}) {
    SCOPED_TRACE(class_count);
    std::vector<ModelPiece> pieces;
    std::vector<std::vector<std::size_t>> classes(class_count);
    for (std::size_t c = 0; c < class_count; ++c) {
      for (std::uint32_t k = 0; k < 6; ++k) {
        ModelPiece piece;
        piece.sender = rng.uniform<std::uint16_t>(0, 12);
        piece.receiver = rng.uniform<std::uint16_t>(0, 12);
        piece.send.start = rng.uniform<std::uint32_t>(0, 40);
        piece.send.end = piece.send.start + rng.uniform<std::uint32_t>(1, 100);
        piece.receive.start = piece.send.start + rng.uniform<std::uint32_t>(60, 90);
        piece.receive.end = piece.receive.start + (piece.send.end - piece.send.start);
        classes[c].push_back(pieces.size());
        pieces.push_back(piece);
      }
    }
    std::vector<std::uint32_t> tile_start(12, 0);
    tile_start[3] = 150;
    const ClassOrder chosen = choose_class_order(pieces, classes, tile_start);
    expect_valid_order(chosen, pieces, classes, tile_start);
    if (class_count > SWAP_SEARCH_CLASSES) {
      std::vector<std::uint32_t> identity(class_count);
      std::iota(identity.begin(), identity.end(), std::uint32_t{0});
      EXPECT_EQ(chosen.order, identity);
    }
  }
}

TEST(ConflictFreeClasses, AloneFinishesCoversEveryReceiverAndRespectsTheBound) {
  const Topology topology = Topology::d440();
  for (const std::uint64_t seed : {0xc1a5501u, 0xc1a5502u, 0xc1a5503u, 0xc1a5504u}) {
    SCOPED_TRACE(seed);
    // Paired requests (placed before the classes) in half of the sets.
    const auto requests =
        test_support::random_requests(topology, seed, 64, 32, seed % 2 == 0 ? 6 : 1000);
    auto result = place_in_conflict_free_classes(topology, requests, NEVER_GIVE_UP, false);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value()) << "gave up without a limit";
    PhaseDraft& draft = **result;
    const std::vector<PlacedRequest> placements = draft.pieces.placed_requests();
    for (std::size_t index = 0; index < requests.size(); ++index) {
      std::vector<std::uint16_t> placed;
      for (const PlacedPiece& piece : placements[index].pieces)
        placed.insert(placed.end(), piece.receivers.begin(), piece.receivers.end());
      std::vector<std::uint16_t> expected = requests[index].receivers;
      std::ranges::sort(placed);
      std::ranges::sort(expected);
      EXPECT_EQ(placed, expected) << "request " << index;
    }
    const std::uint32_t length = draft.length;
    auto phase = std::move(draft.builder).finish();
    ASSERT_TRUE(phase.has_value()) << phase.error();
    EXPECT_EQ(phase->event_cycles, length);
    EXPECT_GE(phase->event_cycles, phase_lower_bound(topology, requests).cycles);

    // A limit at the phase's own length gives up. (A limit above it need not find the phase:
    // a sequence whose modelled length reaches the limit is skipped, and the model is no bound.)
    auto limited = place_in_conflict_free_classes(topology, requests, length, false);
    ASSERT_TRUE(limited.has_value()) << limited.error();
    EXPECT_FALSE(limited->has_value());
    // Deterministic: the same requests give the same phase.
    auto again = place_in_conflict_free_classes(topology, requests, NEVER_GIVE_UP, false);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ((*again)->pieces.placed_requests(), placements);
  }
}

TEST(ConflictFreeClasses, TheSecondThreadChangesNothing) {
  // The chosen and the plain sequence placed at once must give what they give one after the
  // other, at every limit: none, the phase's own length (both give up), just above it, and far
  // above it (the chosen sequence may be skipped by its model there).
  const Topology topology = Topology::d440();
  for (const std::uint64_t seed :
       {0xc1a5511u, 0xc1a5512u, 0xc1a5513u, 0xc1a5514u, 0xc1a5515u, 0xc1a5516u}) {
    SCOPED_TRACE(seed);
    const auto requests =
        test_support::random_requests(topology, seed, 96, 40, seed % 2 == 0 ? 6 : 1000);
    auto alone = place_in_conflict_free_classes(topology, requests, NEVER_GIVE_UP, false);
    ASSERT_TRUE(alone.has_value() && alone->has_value());
    const std::uint32_t length = (*alone)->length;
    for (const std::uint32_t limit : {NEVER_GIVE_UP, length, length + 1, length + 40, length / 2}) {
      SCOPED_TRACE(limit);
      expect_same_strategy_result(place_in_conflict_free_classes(topology, requests, limit, false),
                                  place_in_conflict_free_classes(topology, requests, limit, true));
    }
  }
}

TEST(ConflictFreeClasses, APlanningErrorIsTheRefusalOfTheFirstRequestInListOrder) {
  // 342 -> 588/589 paired for 87 double words does not plan (placed whole before the classes);
  // an ordinary request to a tile beyond the card does not plan as a piece either (cut into
  // edges). Whichever comes first in the list is the refusal, of strategy 2 and of list order,
  // with the planner's own error.
  const Topology topology = Topology::d440();
  TransferRequest paired = test_support::ordinary_request(342, {588, 589}, 87);
  paired.paired = true;
  paired.receive_byte_addresses = {0x50000, 0x58000};
  paired.reserved = {*topology.paired_logical(342)};
  const TransferRequest beyond =
      test_support::ordinary_request(3, {static_cast<std::uint16_t>(topology.tile_count())}, 8);
  const TransferRequest good = test_support::ordinary_request(1, {2, 5}, 40);
  const auto paired_error = plan_request(topology, paired);
  const std::uint16_t first_receiver[] = {0};
  const auto beyond_piece_error = plan_request_piece(topology, beyond, first_receiver);
  const auto beyond_error = plan_request(topology, beyond);
  ASSERT_FALSE(paired_error.has_value());
  ASSERT_FALSE(beyond_piece_error.has_value());
  ASSERT_FALSE(beyond_error.has_value());

  struct Case {
    std::vector<TransferRequest> requests;
    ScheduleError classes;
    ScheduleError listed;
  };
  const Case cases[] = {
      {{good, paired, beyond}, {1, paired_error.error()}, {1, paired_error.error()}},
      {{good, beyond, paired}, {1, beyond_piece_error.error()}, {1, beyond_error.error()}},
      {{paired, good}, {0, paired_error.error()}, {0, paired_error.error()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    for (const bool second_thread : {false, true}) {
      const auto classes =
          place_in_conflict_free_classes(topology, c.requests, NEVER_GIVE_UP, second_thread);
      ASSERT_FALSE(classes.has_value()) << "strategy 2 placed a request that does not plan";
      EXPECT_EQ(classes.error(), c.classes);
    }
    std::vector<std::expected<MulticastPlan, ExchangeError>> plans;
    for (const TransferRequest& request : c.requests)
      plans.push_back(plan_request(topology, request));
    for (const bool planned : {false, true}) {
      const auto listed = place_in_list_order(
          topology, c.requests,
          planned ? std::span<const std::expected<MulticastPlan, ExchangeError>>(plans)
                  : std::span<const std::expected<MulticastPlan, ExchangeError>>(),
          NEVER_GIVE_UP);
      ASSERT_FALSE(listed.has_value()) << "list order placed a request that does not plan";
      EXPECT_EQ(listed.error(), c.listed);
    }
  }
}

TEST(ConflictFreeClasses, ARefusalOnTheSecondThreadEndsTheStrategyAsInTurn) {
  // One request reserves one of its own receivers: the builder refuses that receiver's piece
  // (DuplicateTile) wherever a sequence meets it, the chosen and the plain one at different
  // places. Limits from 0 to the phase's length make a pass give up before the refusal or meet
  // it; with the plain pass on the second thread, the strategy must end as it does with the
  // passes in turn: the same refusal, give-up or phase.
  const Topology topology = Topology::d440();
  std::size_t refusals = 0;
  std::size_t give_ups = 0;
  for (const std::uint64_t seed : {0xc1a5521u, 0xc1a5522u, 0xc1a5523u, 0xc1a5524u}) {
    const auto good = test_support::random_requests(topology, seed, 80, 40, 1000);
    auto without = place_in_conflict_free_classes(topology, good, NEVER_GIVE_UP, false);
    ASSERT_TRUE(without.has_value() && without->has_value());
    const std::uint32_t length = (*without)->length;
    for (const std::size_t at : {std::size_t{0}, good.size() / 2, good.size()}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", refused request at " << at);
      std::vector<TransferRequest> requests = good;
      TransferRequest refused = good[at % good.size()];
      refused.paired = false;
      refused.receivers = {41, 42};
      refused.receive_byte_addresses = {0x70000};
      refused.reserved = {42};
      requests.insert(requests.begin() + static_cast<std::ptrdiff_t>(at), refused);

      const auto unlimited =
          place_in_conflict_free_classes(topology, requests, NEVER_GIVE_UP, false);
      ASSERT_FALSE(unlimited.has_value()) << "the refused piece was placed";
      EXPECT_EQ(unlimited.error(), (ScheduleError{at, ExchangeError::duplicate_tile()}));
      for (std::uint32_t step = 0; step <= 16; ++step) {
        const std::uint32_t limit = length * step / 16;
        SCOPED_TRACE(limit);
        auto alone = place_in_conflict_free_classes(topology, requests, limit, false);
        if (!alone)
          ++refusals;
        else if (!alone->has_value())
          ++give_ups;
        expect_same_strategy_result(
            std::move(alone), place_in_conflict_free_classes(topology, requests, limit, true));
      }
    }
  }
  // The sweep reaches both endings short of a phase, so both are compared.
  EXPECT_GT(refusals, 0u);
  EXPECT_GT(give_ups, 0u);
}

}  // namespace
}  // namespace ondrix_exchange::scheduling::detail
