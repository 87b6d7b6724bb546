// Paired requests the paired planner refuses for their word count: an Optimized schedule carries
// them as ordinary words and every receiver still ends with the request's bytes; list order
// refuses them, and a request of a malformed form is refused in every order.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "check_harness/rng.hpp"
#include "expect_delivered.hpp"
#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/lower_bound.hpp"
#include "ondrix/scheduling/schedule.hpp"
#include "ondrix_testing/scheduled_pieces.hpp"
#include "request_sets.hpp"

namespace ondrix_exchange::scheduling {
namespace {

using test_support::expect_delivered;

constexpr auto COINCIDENT_CONTROLS = ExchangeError::schedule("paired receive coincident controls");

const Topology& d440() {
  static const Topology topology = Topology::d440();
  return topology;
}

TransferRequest paired_request(std::uint16_t source, std::vector<std::uint16_t> receivers,
                               std::uint32_t words, std::vector<std::uint32_t> addresses) {
  TransferRequest request;
  request.source = source;
  request.receivers = std::move(receivers);
  request.words = words;
  request.send_byte_address = test_support::SEND_BYTE_ADDRESS;
  request.receive_byte_addresses = std::move(addresses);
  request.paired = true;
  request.reserved = {*d440().paired_logical(source)};
  return request;
}

ScheduleOptions order(PlacementOrder placement) {
  ScheduleOptions options;
  options.order = placement;
  return options;
}

// Plans every piece from its carried request and appends it at its offset in sequence order on a
// fresh builder: each timing and the finished phase come back, and the pieces of every request
// name each of its receivers once.
void expect_carried_pieces_rebuild(const std::vector<TransferRequest>& requests,
                                   const ScheduledPhase& scheduled) {
  ASSERT_EQ(scheduled.placements.size(), requests.size());
  auto builder = PhaseProgramBuilder::create(static_cast<std::uint16_t>(d440().tile_count()));
  for (const test_support::SequencedPiece& step : test_support::pieces_in_sequence(scheduled)) {
    const TransferRequest carried =
        carried_request(requests[step.request], scheduled.placements[step.request].carriage);
    const auto indices = test_support::receiver_indices(carried, *step.piece);
    ASSERT_TRUE(indices.has_value()) << *step.piece;
    const auto plan = plan_request_piece(d440(), carried, *indices);
    ASSERT_TRUE(plan.has_value()) << "request " << step.request << ": " << plan.error();
    const auto timing =
        builder.append_transfer_at(carried.source, carried.reserved, step.piece->receivers, *plan,
                                   step.piece->offset, carried.words);
    ASSERT_TRUE(timing.has_value()) << timing.error();
    EXPECT_EQ(*timing, step.piece->timing) << "request " << step.request;
  }
  const auto rebuilt = std::move(builder).finish();
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_EQ(*rebuilt, scheduled.phase);
  for (std::size_t index = 0; index < requests.size(); ++index) {
    std::multimap<std::uint16_t, std::size_t> named;
    for (const PlacedPiece& piece : scheduled.placements[index].pieces) {
      for (const std::uint16_t tile : piece.receivers)
        named.emplace(tile, index);
    }
    EXPECT_EQ(named.size(), requests[index].receivers.size()) << "request " << index;
    for (const std::uint16_t tile : requests[index].receivers)
      EXPECT_EQ(named.count(tile), 1u) << "request " << index << " receiver " << tile;
  }
}

TEST(RefusedPairs, AreCarriedAsOrdinaryWordsWhereThePairedPlannerRefusesTheCount) {
  // 342 -> 588/589 plans for 86 and 88 double words and is refused for 87. The partner of the
  // sender and one receiver have requests of their own, so the carried request shares tiles.
  for (const std::uint32_t words : {86u, 87u, 88u}) {
    SCOPED_TRACE(words);
    const bool refused = words == 87;
    const auto plan = d440().paired_multicast(342, std::vector<std::uint16_t>{588, 589}, words);
    ASSERT_EQ(plan.has_value(), !refused);
    if (refused) {
      ASSERT_EQ(plan.error(), COINCIDENT_CONTROLS);
    }

    TransferRequest partner_send;
    partner_send.source = 343;
    partner_send.receivers = {589, 700};
    partner_send.words = 120;
    partner_send.send_byte_address = 0x30000;
    partner_send.receive_byte_addresses = {0x60000};
    const std::vector requests = {paired_request(342, {588, 589}, words, {0x50000, 0x58000}),
                                  partner_send};

    const auto listed = schedule_phase(d440(), requests, order(PlacementOrder::AsGiven));
    ASSERT_EQ(listed.has_value(), !refused);
    if (refused) {
      EXPECT_EQ(listed.error(), (ScheduleError{0, COINCIDENT_CONTROLS}));
    }

    for (const std::uint32_t effort : {1u, DEFAULT_SCHEDULE_EFFORT, MAX_SCHEDULE_EFFORT}) {
      ScheduleOptions options;
      options.effort = effort;
      const auto scheduled = schedule_phase(d440(), requests, options);
      ASSERT_TRUE(scheduled.has_value()) << "effort " << effort << ": " << scheduled.error();
      EXPECT_EQ(scheduled->placements[0].carriage,
                refused ? Carriage::OrdinaryWords : Carriage::AsRequested);
      EXPECT_EQ(scheduled->placements[1].carriage, Carriage::AsRequested);
      EXPECT_EQ(scheduled->lower_bound, phase_lower_bound(d440(), requests));
      EXPECT_GE(scheduled->phase.event_cycles, scheduled->lower_bound.cycles);
      expect_carried_pieces_rebuild(requests, *scheduled);
      expect_delivered(requests, *scheduled);
    }
  }
}

TEST(RefusedPairs, CarriedRequestIsTheSameBytesAsOrdinaryWords) {
  const TransferRequest request = paired_request(342, {588, 589}, 87, {0x50000, 0x58000});
  EXPECT_EQ(carried_request(request, Carriage::AsRequested), request);
  const TransferRequest carried = carried_request(request, Carriage::OrdinaryWords);
  EXPECT_FALSE(carried.paired);
  EXPECT_EQ(carried.words, 174u);
  TransferRequest back = carried;
  back.paired = true;
  back.words = request.words;
  EXPECT_EQ(back, request);  // source, receivers, addresses and reserved tiles kept
}

TEST(RefusedPairs, WhatNoCarriageHelpsIsRefusedAsListOrderRefusesIt) {
  // A refused pair beside a request of a malformed form, and malformed paired requests alone:
  // Optimized fails with list order's error. The carriage never turns a malformed count or
  // receiver set into ordinary words.
  const TransferRequest refused = paired_request(342, {588, 589}, 87, {0x50000});
  TransferRequest short_pair = paired_request(342, {588, 589}, 40, {0x50000});
  TransferRequest half_pair = paired_request(342, {588}, 87, {0x50000});
  TransferRequest unknown_tile = refused;
  unknown_tile.paired = false;
  unknown_tile.reserved = {};
  unknown_tile.receivers = {1472};
  TransferRequest address_count = refused;
  address_count.receive_byte_addresses = {0x50000, 0x58000, 0x60000};
  TransferRequest far_send = refused;
  far_send.send_byte_address = 0x100000;  // a paired send may start there; 32-bit sends not
  const std::vector<std::vector<TransferRequest>> sets = {
      {refused, unknown_tile}, {short_pair}, {half_pair}, {refused, address_count}, {far_send}};
  for (std::size_t set = 0; set < sets.size(); ++set) {
    SCOPED_TRACE(set);
    const auto listed = schedule_phase(d440(), sets[set], order(PlacementOrder::AsGiven));
    ASSERT_FALSE(listed.has_value());
    const auto scheduled = schedule_phase(d440(), sets[set], order(PlacementOrder::Optimized));
    ASSERT_FALSE(scheduled.has_value());
    EXPECT_EQ(scheduled.error(), listed.error());
  }
}

// A quarter of the card's pairs send: the even tile of every fourth pair sends `per_sender`
// paired requests of 64..=128 double words to one or two other whole pairs, its partner
// reserved; no request is drawn again when the paired planner refuses it. Every tile's receive
// buffers follow each other.
std::vector<TransferRequest> quarter_of_pairs_sending(std::uint64_t seed,
                                                      std::uint32_t per_sender) {
  check_harness::Rng rng(seed);
  const auto tiles = static_cast<std::uint16_t>(d440().tile_count());
  std::map<std::uint16_t, std::uint32_t> next_address;
  std::vector<TransferRequest> requests;
  for (std::uint16_t source = 0; source < tiles; source = static_cast<std::uint16_t>(source + 8)) {
    for (std::uint32_t n = 0; n < per_sender; ++n) {
      const std::uint32_t words = rng.uniform_inclusive<std::uint32_t>(64, 128);
      std::vector<std::uint16_t> receivers;
      const std::uint32_t pairs = rng.uniform_inclusive<std::uint32_t>(1, 2);
      while (receivers.size() < 2 * pairs) {
        const auto even = static_cast<std::uint16_t>(2 * rng.uniform<std::uint16_t>(0, tiles / 2));
        if (even / 2 != source / 2 && std::ranges::find(receivers, even) == receivers.end())
          receivers.insert(receivers.end(), {even, static_cast<std::uint16_t>(even + 1)});
      }
      std::vector<std::uint32_t> addresses;
      for (const std::uint16_t tile : receivers) {
        auto [slot, inserted] =
            next_address.try_emplace(tile, test_support::FIRST_RECEIVE_BYTE_ADDRESS);
        addresses.push_back(slot->second);
        slot->second += 8 * words;
      }
      requests.push_back(paired_request(source, std::move(receivers), words, std::move(addresses)));
    }
  }
  return requests;
}

TEST(RefusedPairs, AWholeCardPhaseOfPairedMulticastsIsScheduledAndDelivered) {
  for (const std::uint64_t seed : {0x9a1, 0x9a2}) {
    SCOPED_TRACE(seed);
    const std::vector<TransferRequest> requests = quarter_of_pairs_sending(seed, 4);
    std::vector<std::size_t> refused;
    for (std::size_t index = 0; index < requests.size(); ++index) {
      const TransferRequest& request = requests[index];
      if (!d440().paired_multicast(request.source, request.receivers, request.words))
        refused.push_back(index);
    }
    ASSERT_FALSE(refused.empty()) << "the set holds no refused pair";
    ASSERT_LT(refused.size(), requests.size() / 10);

    const auto listed = schedule_phase(d440(), requests, order(PlacementOrder::AsGiven));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), (ScheduleError{refused.front(), COINCIDENT_CONTROLS}));

    const auto scheduled = schedule_phase(d440(), requests);
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error();
    std::vector<std::size_t> carried;
    for (std::size_t index = 0; index < requests.size(); ++index) {
      if (scheduled->placements[index].carriage == Carriage::OrdinaryWords)
        carried.push_back(index);
      else
        EXPECT_EQ(scheduled->placements[index].pieces.size(), 1u) << "paired request cut";
    }
    EXPECT_EQ(carried, refused);
    EXPECT_EQ(scheduled->lower_bound, phase_lower_bound(d440(), requests));
    EXPECT_GE(scheduled->phase.event_cycles, scheduled->lower_bound.cycles);
    expect_carried_pieces_rebuild(requests, *scheduled);
    expect_delivered(requests, *scheduled);
  }
}

}  // namespace
}  // namespace ondrix_exchange::scheduling
