// PhaseBound: a length that no exchange phase carrying a set of transfer requests can beat.
//
// Two bounds, the larger of which is the phase's lower bound:
//   word bound  W = max over tiles of max(words it sends, words it receives), each request's
//                   words counted once per direction and tile;
//   tile bound  T = max over tiles t of
//     sending    B(the send items of t's lane: its own sends and the transfers reserving t),
//     receiving  max(B(the payload items of t's receives), B(their source items)).
//   An item is one request on one tile in one interval kind, three numbers:
//     release r: the earliest start its interval has when its rows are placed alone at offset 0,
//                for any cut of its receivers;
//     cycles  p: the interval's length (a send's or a source interval's words, a payload the
//                cycles of its window, one more than its words for the 52-word receive shape;
//                an early paired receiver holds its source from select to format end, words +
//                51 + 2 x row);
//     tail    q: the least distance from the interval's end to its row's horizon, for any cut.
//   A send item uses the sender row (r the least single-receiver start, q the whole plan's);
//   a receive item r's single-receiver row (a paired request's own rows).
//   B(items) = max over J of min r + sum p + min q over J, for J the items released at or after
//              a cycle and J the items whose tail is at least a length (J = all included).
//
// Proof that every phase the phase builder accepts for the requests lasts at least T (and
// W <= T when every request plans, since r and q are never negative).
//   1. Offsets are never negative and a row placed at offset o has every cycle of its timing at
//      offset 0 moved o later. A request may be placed whole or cut into multicasts over subsets
//      S of its receivers (paired requests never are); each placed row keeps all its words, and
//      every piece keeps the request's reserved tiles.
//   2. Send items. The sender row for S starts its payload at start(S) = max(0, -min over r in S
//      of mux(r)), the largest of the single-receiver starts start({r}); its payload lasts
//      `words` cycles; after it the row holds at most a closing delay that makes the row last
//      at least 6 cycles, so its tail max(0, 6 - start(S) - words) shrinks as start(S) grows and
//      is smallest for the whole receiver set. So every piece's payload starts at or after r
//      and its tail is at least q.
//   3. Receive items. A receiver row for r in S is the single-receiver row of r moved
//      start(S) - start({r}) >= 0 cycles later: only its first mux delay depends on S. So its
//      payload and source intervals start at or after the single row's, last as long, and keep
//      their tails (window horizon minus interval end), for every stream the tile may be in:
//      the window's intervals and tail do not depend on the stream.
//   4. B. Fix a tile and a kind of interval whose placed intervals never overlap: the tile's
//      sender payloads together with the payloads of transfers reserving it (the builder keeps a
//      reserved tile's lane taken for the sender row's payload, both ways), its receive payloads,
//      or its receive source intervals (each receive starts its source at or after the previous
//      one's source end). For any set J of items, at least one interval of each is placed, each
//      at or after its r; so the last of them to end ends at or after min r + sum p over J, and
//      the tile lasts until that row's horizon, at least min q later (a reserved tile's program
//      lasts until the reserving sender row's horizon).
//   5. The phase lasts as long as its longest tile, and every tile at least until each row
//      placed on it reaches its horizon.
// A request the planners refuse adds its words to W and nothing to T. So the bound also holds
// for a phase that carries such a request as more words in another form (schedule.hpp): every
// other request's items are placed as above.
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
  // Where the tile bound is reached (the lowest such tile, sending before receiving): Sending
  // for a lane or chain term, Receiving for a receive term.
  std::uint16_t tile = 0;
  TransferDirection direction = TransferDirection::Sending;

  friend bool operator==(const PhaseBound&, const PhaseBound&) = default;
};
std::ostream& operator<<(std::ostream& out, const PhaseBound& bound);
std::ostream& operator<<(std::ostream& out, TransferDirection direction);

// W, T and their maximum as above; saturates at the largest 32-bit value. Tiles outside the
// topology are ignored. Costs a sort of each tile's items: O(n log n) in requests x receivers.
[[nodiscard]] PhaseBound phase_lower_bound(const Topology& topology,
                                           std::span<const TransferRequest> requests);

}  // namespace ondrix_exchange::scheduling
