// PhaseBound: a length that no exchange phase carrying a set of transfer requests can beat.
//
// Two bounds, the larger of which is the phase's lower bound:
//   word bound  W = max over tiles of max(words it sends, words it receives), each request's
//                   words counted once per direction and tile;
//   tile bound  T = max over tiles t and directions d (sending, receiving) of
//                   first(t, d) + words(t, d) + tail(t, d),
//     words(t, d): all words t moves in direction d (as for W); a receive counts the cycles of
//                  its payload, one more than its words for the 52-word receive shape;
//     first(t, d): the earliest payload start any of t's requests in direction d has when its
//                  rows are placed alone at offset 0, for any cut of its receivers;
//     tail(t, d):  the smallest distance from a payload end to the row's horizon among those
//                  rows.
//
// Proof that every phase the phase builder accepts for the requests lasts at least T (and
// W <= T since first and tail are never negative). Fix a tile t.
//   1. Offsets are never negative and a row placed at offset o has every cycle of its timing at
//      offset 0 moved o later. A request may be placed whole or cut into multicasts over subsets
//      S of its receivers (paired requests never are); each placed row keeps all its words.
//   2. Sending. The sender row for S starts its payload at start(S) = max(0, -min over r in S of
//      mux(r)), the largest of the single-receiver starts start({r}); its payload lasts `words`
//      cycles; after it the row holds at most a closing delay that makes the row last at least 6
//      cycles, so its tail max(0, 6 - start(S) - words) shrinks as start(S) grows and is smallest
//      for the whole receiver set. Hence first(t, send) is the smallest single-receiver start
//      (the whole plan's start for paired requests), and tail(t, send) the whole plans' smallest
//      tail. The tile's sender payload intervals may not overlap; each request is sent at least
//      once; so the last of them to end ends at or after first + words(t, send), and the tile's
//      event cycles reach that row's horizon, at least tail(t, send) later.
//   3. Receiving. A receiver row for r in S is the single-receiver row of r moved
//      start(S) - start({r}) >= 0 cycles later: only its first mux delay depends on S. So its
//      payload start is at least the single row's (the pointer cycle of its receive window at
//      offset 0), and its tail (window horizon minus payload end) equals the single row's, for
//      every stream the tile may be in: the window's intervals and tail do not depend on the
//      stream; neither does its payload length. Every receive on the tile starts its payload at
//      or after the previous one's payload end, so the last one ends at or after
//      first(t, receive) + words(t, receive); the tile lasts its tail longer.
//   4. The phase lasts as long as its longest tile, and every tile at least until each row
//      placed on it reaches its horizon; reserved tiles only make tiles longer.
// A request the planners refuse adds its words to W and nothing to T.
//
//   const PhaseBound bound = phase_lower_bound(topology, requests);
//   // bound.cycles <= phase.event_cycles for every phase built from `requests`
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>

#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/transfer_request.hpp"

namespace ondrix_exchange::scheduling {

enum class TransferDirection : std::uint8_t { Sending, Receiving };

struct PhaseBound {
  std::uint32_t word_bound = 0;
  std::uint32_t tile_bound = 0;
  std::uint32_t cycles = 0;  // the larger of the two
  // Where the tile bound is reached (the lowest such tile, sending before receiving).
  std::uint16_t tile = 0;
  TransferDirection direction = TransferDirection::Sending;

  friend bool operator==(const PhaseBound&, const PhaseBound&) = default;
};
std::ostream& operator<<(std::ostream& out, const PhaseBound& bound);
std::ostream& operator<<(std::ostream& out, TransferDirection direction);

// W, T and their maximum as above; saturates at the largest 32-bit value. Tiles outside the
// topology are ignored.
[[nodiscard]] PhaseBound phase_lower_bound(const Topology& topology,
                                           std::span<const TransferRequest> requests);

}  // namespace ondrix_exchange::scheduling
