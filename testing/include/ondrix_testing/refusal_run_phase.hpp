// A phase whose next transfer meets a long run of alignment refusals on its source and, past
// the run, a receiver tile whose own program already fails: the case the transfer search must
// settle by counting the refusals rather than emitting each of them. Shared by the builder's
// unit tests and the benchmark that times that search.
//
// Tile 0 holds a one-word message whose row carries a stale send-off after its return, so
// emission sends 137 words where the row's timing has 1 ("sender payload horizon"). Tile 1
// holds a receive whose source select is a timed word with a control pair one cycle after it,
// which leaves the pair on an odd word index on its own and, with a message from tile 1 placed
// far before it, for about 199,400 offsets, until the delay words between them lose one. The
// multicast from tile 1 receives on tile 0 after the broken message (its row offset by 797,161
// cycles). Both earlier transfers were appended where no search would have put them.
//
//   tile 1:  [message x+35] ~~~~~~~~~~ gap ~~~~~~~~~~ src@1263318095 pair@1263318096
//   tile 0:                 [broken message @1263318094]   receive @x+797168 ...
#pragma once

#include <cstdint>
#include <vector>

#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange::test_support {

struct RefusalRunPhase {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
  // The multicast to search for: from tile 1, with `reserved` reserved, from `requested`.
  MulticastPlan multicast;
  std::vector<std::uint16_t> receivers = {0, 2, 6, 7};
  std::vector<std::uint16_t> reserved = {3};
  std::uint32_t words = 8;
  std::uint32_t requested = 1'262'590'262;
};

// The phase above on the first eight tiles of the d440 card.
inline RefusalRunPhase refusal_run_phase() {
  std::vector<std::uint16_t> map;
  for (std::uint16_t tile = 0; tile < 8; ++tile)
    map.push_back(d440_logical_to_physical(tile));
  const Topology topology(std::move(map));
  RefusalRunPhase phase;

  MulticastPlan broken{};
  broken.sender =
      Row{ENTRY_SYNC_INSTRUCTION, *encode_send(0, 3, 0), RETURN_INSTRUCTION, send_off(135, 3, 0)};
  // Source at +1, then teardown and pointer together in a control-only pair (advance 1).
  broken.receivers.push_back(Row{ENTRY_SYNC_INSTRUCTION, delay_xpic(0, 0, 0x40), PAIR_OPCODE_MASK,
                                 (TILE_MUX_EXCHANGE << 18) | MULTICAST_RECEIVE_WORD_ADDRESS,
                                 RETURN_INSTRUCTION});
  const std::vector<std::uint16_t> tile_1 = {1};
  (void)phase.builder.append_transfer_at(0, {}, tile_1, broken, 1'263'318'094, 1);

  phase.multicast = *topology.multicast(1, phase.receivers, phase.words, 0);
  (void)offset_plan(phase.multicast.receivers[0], 797'161);
  return phase;
}

// A phase whose next transfer meets a run of about 4,000 alignment refusals on a tile that
// comes after a receiver receiving inside a long message. Tile 2 sends a 4047-word message to
// tile 0 twice, from cycle 0 on. The one-word multicast from tile 1 to tiles 2 and 4 receives
// on tile 2 inside those messages, where each offset emits; tile 4 is empty, and its source
// select (a timed word) with a control pair one cycle later leaves the pair on an odd word index
// at every offset below 4096, until the delay words in front of it lose one.
//
//   tile 2:  [message 0 .. 4047][message 4047 .. 8094]
//                  ^ receive x+...      (tile 4: the same receive, refused below 4096)
struct MessageRefusalRunPhase {
  PhaseProgramBuilder builder = PhaseProgramBuilder::create(8);
  MulticastPlan multicast;
  std::vector<std::uint16_t> receivers = {2, 4};
  std::uint32_t words = 1;
  std::uint32_t requested = 134;
};

inline MessageRefusalRunPhase message_refusal_run_phase() {
  MessageRefusalRunPhase phase;
  const Row long_sender = {0x41800003, 0x40a0001a, 0x7fe00001, 0x71cf8001, 0x43a00000};
  const Row long_receiver = {0x41800003, 0x64000040, 0x61994000,
                             0x67e68640, 0x40a00038, 0x43a00000};
  const MulticastPlan long_message{long_sender, {long_receiver}};
  const std::vector<std::uint16_t> tile_0 = {0};
  const std::vector<std::uint16_t> reserved = {3, 5};
  (void)phase.builder.append_transfer_at(2, {}, tile_0, long_message, 0, 4047);
  (void)phase.builder.append_transfer_at(2, reserved, tile_0, long_message, 4047, 4047);
  const Row one_word_receiver = {0x41800003, 0x64000040, 0x60014000, 0x64000640, 0x43a00000};
  phase.multicast = MulticastPlan{Row{0x41800003, 0x78000003, 0x43a00000},
                                  {one_word_receiver, one_word_receiver}};
  return phase;
}

}  // namespace ondrix_exchange::test_support
