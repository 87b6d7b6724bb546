// The greedy strategies' model of a piece (greedy.cpp): its key and the order of keys; the
// figures its plan gives at offset 0 are plan_shape.hpp's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/multicast.hpp"
#include "ondrix/scheduling/transfer_request.hpp"
#include "plan_shape.hpp"

namespace ondrix_exchange::scheduling::detail {

// How many cycles a piece's key may lie after the smallest key of the phase when it is placed.
inline constexpr std::int64_t PLACEMENT_SLACK = 64;

// How far ahead of its key a piece of a request that reserves tiles is chosen, in percent of
// the words still reserving the busiest of its reserved tiles (ReservedWordsLeft).
inline constexpr std::uint64_t RESERVATION_LEAD_PERCENT = 20;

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

// The words every tile still has to send and to receive, and the horizon the cut within slack
// weighs against: the largest of the word bound (the most words a tile sends or receives), of
// a tile's receive payload end plus the words it still has to receive, and of its last send's
// payload end plus the words it still has to send, each as predicted when a piece is ordered.
// A request counts once among its sender's words until its last piece is ordered. The horizon
// is a running maximum: it never falls as the phase fills.
class WorkLeft {
 public:
  WorkLeft() = default;
  WorkLeft(std::size_t tile_count, std::span<const TransferRequest> requests)
      : send_left_(tile_count, 0), receive_left_(tile_count, 0) {
    for (const TransferRequest& request : requests) {
      if (request.source < tile_count)
        send_left_[request.source] += request.words;
      for (const std::uint16_t tile : request.receivers) {
        if (tile < tile_count)
          receive_left_[tile] += request.words;
      }
    }
    for (std::size_t tile = 0; tile < tile_count; ++tile)
      horizon_ = std::max({horizon_, send_left_[tile], receive_left_[tile]});
  }

  [[nodiscard]] std::uint64_t horizon() const { return horizon_; }
  [[nodiscard]] std::uint64_t send_words_left(std::uint16_t tile) const { return send_left_[tile]; }
  [[nodiscard]] std::uint64_t receive_words_left(std::uint16_t tile) const {
    return receive_left_[tile];
  }

  // A piece of `words` ordered to start its payload at `payload_start` on receiving `tile`.
  void receive(std::uint16_t tile, std::int64_t payload_start, std::uint32_t words) {
    std::uint64_t& left = receive_left_[tile];
    left -= std::min<std::uint64_t>(left, words);
    grow(payload_start, words, left);
  }
  // The same on its sender; the request's words leave the sender's with its last piece.
  void send(std::uint16_t tile, std::int64_t payload_start, std::uint32_t words, bool last_piece) {
    std::uint64_t& left = send_left_[tile];
    if (last_piece)
      left -= std::min<std::uint64_t>(left, words);
    grow(payload_start, words, left);
  }

 private:
  void grow(std::int64_t payload_start, std::uint32_t words, std::uint64_t left) {
    horizon_ =
        std::max(horizon_, static_cast<std::uint64_t>(std::max<std::int64_t>(payload_start, 0)) +
                               words + left);
  }

  std::vector<std::uint64_t> send_left_;
  std::vector<std::uint64_t> receive_left_;
  std::uint64_t horizon_ = 0;
};

// Per tile, the words of the requests reserving it that are not yet placed whole, and the lead
// they give the pieces of a request that reserves tiles: RESERVATION_LEAD_PERCENT % of the
// words still reserving the busiest of its reserved tiles. The greedy chooses such a piece when
// its key less the lead comes first, and places it at its key: only the order changes. A
// transfer starts only after everything placed on the tiles it reserves, and the reservations
// of one tile follow each other, so a reservation chosen by its key alone waits for every row
// its tiles take meanwhile, and the tiles reserved most end last. The lead shrinks as their
// reservations are placed, so a lowered key still only grows.
class ReservedWordsLeft {
 public:
  ReservedWordsLeft() = default;
  ReservedWordsLeft(std::size_t tile_count, std::span<const TransferRequest> requests)
      : left_(tile_count, 0) {
    for (const TransferRequest& request : requests)
      for_each_tile(request, [&](std::uint64_t& left) { left += request.words; });
  }

  // 0 for a request that reserves nothing.
  [[nodiscard]] std::int64_t lead(const TransferRequest& request) const {
    std::uint64_t busiest = 0;
    for (const std::uint16_t tile : request.reserved) {
      if (tile < left_.size())
        busiest = std::max(busiest, left_[tile]);
    }
    return static_cast<std::int64_t>(busiest * RESERVATION_LEAD_PERCENT / 100);
  }

  // The request's last piece is ordered: its words leave each tile it reserves.
  void placed(const TransferRequest& request) {
    for_each_tile(request, [&](std::uint64_t& left) {
      left -= std::min<std::uint64_t>(left, request.words);
    });
  }

 private:
  // Calls `visit` with the count of every tile the request reserves on the topology, each once.
  template <typename Visit>
  void for_each_tile(const TransferRequest& request, Visit visit) {
    const std::vector<std::uint16_t>& reserved = request.reserved;
    for (std::size_t i = 0; i < reserved.size(); ++i) {
      const auto at = reserved.begin() + static_cast<std::ptrdiff_t>(i);
      if (reserved[i] < left_.size() && std::find(reserved.begin(), at, *at) == at)
        visit(left_[reserved[i]]);
    }
  }

  std::vector<std::uint64_t> left_;
};

}  // namespace ondrix_exchange::scheduling::detail
