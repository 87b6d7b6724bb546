// The greedy strategies' model of a piece (greedy.cpp): the figures its plan gives at offset 0,
// its key and the order of keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/multicast.hpp"

namespace ondrix_exchange::scheduling::detail {

// How many cycles a piece's key may lie after the smallest key of the phase when it is placed.
inline constexpr std::int64_t PLACEMENT_SLACK = 64;

// How far a plan's sender payload start at offset 0 lies after one receiver row's source and
// payload starts at offset 0 (negative when before).
struct ReceiverShift {
  std::int32_t source = 0;
  std::int32_t payload = 0;
};

// Where a piece's rows end, as far after its sender's payload start: the sender row's payload
// and horizon, and per receiver row the source and payload intervals and the horizon. A
// multicast's rows are its receivers' single rows moved to its sender's payload start, so the
// single rows' figures predict it; the builder's search may still place it later.
struct SenderEnds {
  std::int32_t payload_end = 0;
  std::int32_t horizon = 0;
};
struct ReceiverEnds {
  std::int32_t source_end = 0;
  std::int32_t payload_end = 0;
  std::int32_t horizon = 0;
};

// A plan's figures at offset 0: its sender's payload start and, as far after it, where its rows
// end, with each receiver row's shift.
struct PlanShape {
  std::uint32_t send_start = 0;
  SenderEnds sender;
  std::vector<ReceiverShift> receivers;  // in row order
  std::vector<ReceiverEnds> ends;        // in row order
};

// The shape of `plan` carrying `words`. Errors: the row timings', and Schedule("receive pointer
// event") for a receiver row without a source or pointer event.
[[nodiscard]] std::expected<PlanShape, ExchangeError> plan_shape(const MulticastPlan& plan,
                                                                 std::uint32_t words);

struct Key {
  std::int64_t cycles = 0;
  std::uint32_t words = 0;
  std::uint32_t request = 0;
};

// True when `left` comes after `right`.
inline bool comes_after(const Key& left, const Key& right) {
  if (left.cycles != right.cycles)
    return left.cycles > right.cycles;
  if (left.words != right.words)
    return left.words < right.words;
  return left.request > right.request;
}

// True when a candidate whose fresh key is `key` must wait for the one whose bound is `next`.
inline bool waits_for(const Key& key, const Key& next) {
  return comes_after(key, next) && key.cycles > next.cycles + PLACEMENT_SLACK;
}

// How many of a tile's best pairs one look at the tile keeps in turn.
inline constexpr std::size_t BEST_PAIRS = 8;

// Key order as a "less" for the sorted lists of best pairs.
inline constexpr auto comes_after_key = [](const Key& left, const Key& right) {
  return comes_after(right, left);
};

// A key no fresh key comes before: where every tile starts.
inline constexpr Key FIRST_KEY{std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::uint32_t>::max(), 0};

}  // namespace ondrix_exchange::scheduling::detail
