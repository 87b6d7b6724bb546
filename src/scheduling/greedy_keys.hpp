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

}  // namespace ondrix_exchange::scheduling::detail
