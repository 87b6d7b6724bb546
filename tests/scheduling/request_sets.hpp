// Shared fixtures of the scheduler tests: seeded random request sets on the d440 card and the
// builder loop a caller writes by hand, against which the scheduler is compared.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

#include "check_harness/rng.hpp"
#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/schedule.hpp"

namespace ondrix_exchange::scheduling {

template <class T>
void PrintTo(const std::expected<T, ScheduleError>& result, std::ostream* out) {
  if (result)
    *out << "Ok(...)";
  else
    *out << "Err(" << result.error() << ')';
}

namespace test_support {

inline constexpr std::uint32_t SEND_BYTE_ADDRESS = 0x20000;
inline constexpr std::uint32_t FIRST_RECEIVE_BYTE_ADDRESS = 0x50000;

// An ordinary request of `words` from `source`, read at SEND_BYTE_ADDRESS and received at
// FIRST_RECEIVE_BYTE_ADDRESS on every receiver.
inline TransferRequest ordinary_request(std::uint16_t source, std::vector<std::uint16_t> receivers,
                                        std::uint32_t words) {
  TransferRequest request;
  request.source = source;
  request.receivers = std::move(receivers);
  request.words = words;
  request.send_byte_address = SEND_BYTE_ADDRESS;
  request.receive_byte_addresses = {FIRST_RECEIVE_BYTE_ADDRESS};
  return request;
}

// `count` requests among the logical tiles below `tile_span` (at least 8; few, so that they
// contend): ordinary multicasts of 1..=300 words to 1..=4 receivers and, one in `paired_one_in`,
// a paired request of 64..=200 words to one or two whole pairs with the sender's partner
// reserved, drawn again until it plans. Every tile's receive buffers follow each other in list
// order, so some receives can carry their pointer; each request gives one address per receiver.
inline std::vector<TransferRequest> random_requests(const Topology& topology, std::uint64_t seed,
                                                    std::size_t count, std::uint16_t tile_span,
                                                    std::uint32_t paired_one_in = 8) {
  check_harness::Rng rng(seed);
  std::map<std::uint16_t, std::uint32_t> next_address;
  const auto take_address = [&](std::uint16_t tile, std::uint32_t bytes) {
    auto [slot, inserted] = next_address.try_emplace(tile, FIRST_RECEIVE_BYTE_ADDRESS);
    const std::uint32_t address = slot->second;
    slot->second += bytes;
    return address;
  };
  const auto partner = [&](std::uint16_t tile) { return *topology.paired_logical(tile); };

  std::vector<TransferRequest> requests;
  while (requests.size() < count) {
    TransferRequest request;
    request.source = rng.uniform<std::uint16_t>(0, tile_span);
    request.send_byte_address = SEND_BYTE_ADDRESS;
    if (rng.uniform<std::uint32_t>(0, paired_one_in) == 0) {
      request.paired = true;
      request.words = rng.uniform_inclusive<std::uint32_t>(64, 200);
      request.reserved = {partner(request.source)};
      const std::uint32_t pairs = rng.uniform_inclusive<std::uint32_t>(1, 2);
      for (std::uint32_t attempt = 0; attempt < 64 && request.receivers.size() < 2 * pairs;
           ++attempt) {
        const auto tile = rng.uniform<std::uint16_t>(0, tile_span);
        const std::uint16_t other = partner(tile);
        const bool taken = tile == request.source || other == request.source ||
                           std::ranges::find(request.receivers, tile) != request.receivers.end();
        if (!taken && other < tile_span)
          request.receivers.insert(request.receivers.end(), {tile, other});
      }
      // Some counts make a pair's controls coincide, which the planner refuses: draw again.
      if (request.receivers.empty() ||
          !topology.paired_multicast(request.source, request.receivers, request.words))
        continue;
    } else {
      request.words = rng.uniform_inclusive<std::uint32_t>(1, 300);
      const std::uint32_t receivers =
          std::min<std::uint32_t>(rng.uniform_inclusive<std::uint32_t>(1, 4), tile_span - 1u);
      while (request.receivers.size() < receivers) {
        const auto tile = rng.uniform<std::uint16_t>(0, tile_span);
        if (tile != request.source &&
            std::ranges::find(request.receivers, tile) == request.receivers.end())
          request.receivers.push_back(tile);
      }
    }
    const std::uint32_t bytes_per_word = request.paired ? 8 : 4;
    for (const std::uint16_t tile : request.receivers)
      request.receive_byte_addresses.push_back(take_address(tile, request.words * bytes_per_word));
    requests.push_back(std::move(request));
  }
  return requests;
}

// What a caller of the builder gets: the requests in list order, each planned, patched,
// searched from 0 and appended; then the phase finished.
struct BuilderLoop {
  std::vector<std::uint32_t> offsets;
  std::vector<PhaseTransferTiming> timings;
  std::expected<PhasePrograms, ExchangeError> phase = std::unexpected(ExchangeError::host_packet());
};

inline BuilderLoop run_builder_loop(const Topology& topology,
                                    const std::vector<TransferRequest>& requests) {
  BuilderLoop loop;
  auto builder = PhaseProgramBuilder::create(static_cast<std::uint16_t>(topology.tile_count()));
  for (const TransferRequest& request : requests) {
    auto plan = request.paired
                    ? topology.paired_multicast(request.source, request.receivers, request.words)
                    : topology.multicast(request.source, request.receivers, request.words, 0);
    if (!plan) {
      ADD_FAILURE() << "planning failed: " << plan.error();
      return loop;
    }
    bool patched = patch_sender_address(plan->sender, request.send_byte_address).has_value();
    for (std::size_t i = 0; i < plan->receivers.size(); ++i) {
      const std::uint32_t address = request.receive_byte_addresses.size() == 1
                                        ? request.receive_byte_addresses.front()
                                        : request.receive_byte_addresses[i];
      patched = patched && patch_receiver_address(plan->receivers[i], address).has_value();
    }
    const auto offset = builder.earliest_transfer_offset(
        request.source, request.reserved, request.receivers, *plan, request.words, 0);
    if (!patched || !offset) {
      ADD_FAILURE() << "patching or search failed for " << request;
      return loop;
    }
    auto timing = builder.append_transfer_at(request.source, request.reserved, request.receivers,
                                             *plan, *offset, request.words);
    if (!timing) {
      ADD_FAILURE() << "append failed: " << timing.error();
      return loop;
    }
    loop.offsets.push_back(*offset);
    loop.timings.push_back(*timing);
  }
  loop.phase = std::move(builder).finish();
  return loop;
}

}  // namespace test_support
}  // namespace ondrix_exchange::scheduling
