// Phases whose next transfer search meets a run of alignment refusals at the edges of a placed
// message, found by the phase fuzz target: a receive that straddles a message's start, one whose
// last control pair holds short of 64 cycles into the next placed item (and a message behind a
// placed pair's short hold), one that spans a whole message, one that follows a placed control
// in the same message within 64 cycles, and runs that repeat every period in front of a placed
// message or receive far ahead. Shared by the builder's tests, which count the search's
// emissions, and the benchmark that times the longest.
//
//   tile:  ... [group] ~~ |M.start ~~ [group] ~~~~~~~~~~~~~~~~~~~~~~~~~ M.end|   (straddles)
//   tile:  ... [pair | hold < 64]|M.start ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~   (short hold)
//   tile:  |M.start ~~ [placed group | < 64 words][group] ~~~~~~~~~~~~~ M.end|   (close behind)
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/plan.hpp"

namespace ondrix_exchange::test_support {

// One transfer call: its tiles, rows, offset and word count.
struct EdgeTransfer {
  std::uint16_t source = 0;
  std::vector<std::uint16_t> reserved{};
  std::vector<std::uint16_t> receivers{};
  MulticastPlan plan{};
  std::uint32_t offset = 0;
  std::uint32_t words = 0;
};

// The transfers appended to an eight-tile builder in order, then the search from `search`'s
// offset. Stepping through its run one offset at a time, the search emits each of them (the
// count in the comment of each phase).
struct RefusalEdgePhase {
  std::string_view name;
  std::vector<EdgeTransfer> appended;
  EdgeTransfer search;
};

namespace refusal_edge_rows {

// A 4047-word message from tile 4 (or 3084 words of it) and its receiver row on tile 0.
inline const Row LONG_SENDER = {0x41800003, 0x40a00018, 0x7fe00001, 0x71cf8001, 0x43a00000};
inline const Row LONG_RECEIVER = {0x41800003, 0x64000080, 0x61994000,
                                  0x67e68640, 0x40a00038, 0x43a00000};
// A one-word sender, and a one-word receive whose pointer and teardown form a control pair one
// cycle after its source select.
inline const Row ONE_WORD_SENDER = {0x41800003, 0x78000003, 0x43a00000};
inline const Row ONE_WORD_RECEIVER = {0x41800003, 0x64000040, 0x60014000, 0x64000640, 0x43a00000};
inline const Row ONE_WORD_RECEIVER_B = {0x41800003, 0x640b8040, 0x60014000, 0x64000640, 0x43a00000};
inline const Row ONE_WORD_RECEIVER_C = {0x41800003, 0x640fc040, 0x61f94000, 0x6401c640, 0x43a00000};
// A one-word transfer from tile 0 to tiles 2 and 3, placed first, that leaves their streams.
inline const EdgeTransfer EARLY_ONE_WORD = {
    .source = 0,
    .reserved = {1},
    .receivers = {2, 3},
    .plan = {Row{0x41800003, 0x40a000f7, 0x78000003, 0x43a00000},
             {Row{0x41800003, 0x64364000, 0x64000640, 0x61a14000, 0x40a00005, 0x43a00000},
              Row{0x41800003, 0x64368000, 0x64000640, 0x61a14000, 0x40a00005, 0x43a00000}}},
    .offset = 0,
    .words = 1};

inline EdgeTransfer long_message(std::vector<std::uint16_t> reserved, std::uint32_t offset,
                                 std::uint32_t words) {
  return {.source = 4,
          .reserved = std::move(reserved),
          .receivers = {0},
          .plan = {LONG_SENDER, {LONG_RECEIVER}},
          .offset = offset,
          .words = words};
}

}  // namespace refusal_edge_rows

// The phases the fuzz target reported, each with the run its search met.
inline std::vector<RefusalEdgePhase> refusal_edge_phases() {
  using namespace refusal_edge_rows;
  const MulticastPlan one_word_c{ONE_WORD_SENDER, {ONE_WORD_RECEIVER_C, ONE_WORD_RECEIVER_B}};
  const Row wide_receiver = {0x41800003, 0x640fe040, 0x61fc0001, 0x6008a000,
                             0x6401e640, 0x63fc0000, 0x40a00006, 0x43a00000};
  std::vector<RefusalEdgePhase> phases;
  // A 3085-word message from tile 5 to tiles 2 and 3 straddles the start of tile 2's long
  // message from its request on, up to where its first control passes it (3085 offsets).
  const EdgeTransfer fused_one_word = {
      .source = 1,
      .receivers = {4, 2},
      .plan = {ONE_WORD_SENDER,
               {Row{0x41800003, 0xf0000000, 0x01014000, 0x64000640, 0x43a00000},
                ONE_WORD_RECEIVER}},
      .offset = 0,
      .words = 1};
  const EdgeTransfer into_tiles_2_3 = {
      .source = 5,
      .receivers = {2, 3},
      .plan = {Row{0x41800003, 0x40a00c26, 0x7fe00003, 0x718bc003, 0x43a00000},
               {Row{0x41800003, 0x67030082, 0x61a94000, 0x66f60640, 0x40a00038, 0x43a00000},
                Row{0x41800003, 0x67034082, 0x61a94000, 0x66f60640, 0x40a00038, 0x43a00000}}},
      .offset = 0,
      .words = 3085};
  phases.push_back(
      {.name = "a receive straddling the start of a long message",
       .appended = {{.source = 2,
                     .receivers = {0},
                     .plan = {Row{0x41800003, 0x40a0001a, 0x7fe00001, 0x71cf8001, 0x43a00000},
                              {Row{0x41800003, 0x64000040, 0x61994000, 0x67e68640, 0x40a00038,
                                   0x43a00000}}},
                     .offset = 38038,
                     .words = 4047},
                    fused_one_word},
       .search = into_tiles_2_3});
  // A 2563-word message into tile 2, whose own message from cycle 512 on carries the controls of
  // a placed receive, straddles that message's start (496 offsets).
  phases.push_back(
      {.name = "a receive straddling the start of a message that carries placed controls",
       .appended = {{.source = 2,
                     .receivers = {0},
                     .plan = {Row{0x41800003, 0x40a0001a, 0x7fe00001, 0x75cf8001, 0x43a00000},
                              {Row{0x41800003, 0x64000040, 0x61994000, 0x67ee8640, 0x40a00038,
                                   0x43a00000}}},
                     .offset = 512,
                     .words = 4079},
                    {.source = 1,
                     .receivers = {2, 4},
                     .plan = {ONE_WORD_SENDER, {ONE_WORD_RECEIVER, ONE_WORD_RECEIVER}},
                     .offset = 1,
                     .words = 1}},
       .search = {
           .source = 0,
           .receivers = {2},
           .plan = {Row{0x41800003, 0x40a0001e, 0x7fe00001, 0x7049c001, 0x43a00000},
                    {Row{0x41800003, 0x64000000, 0x61a94000, 0x66738640, 0x40a00038, 0x43a00000}}},
           .offset = 43,
           .words = 2563}});
  // One-word receives on tile 4 before and inside its long messages, searched from where a
  // receive on tile 4 straddles a message's start or ends with a pair held short into one (358
  // and 302 offsets).
  phases.push_back(
      {.name = "one-word receives at the edges of long messages, placed far apart",
       .appended = {EARLY_ONE_WORD,
                    long_message({}, 0, 4047),
                    {.source = 1,
                     .reserved = {3, 5, 7},
                     .receivers = {4, 2},
                     .plan = one_word_c,
                     .offset = 279,
                     .words = 1},
                    {.source = 1,
                     .reserved = {3, 5, 0},
                     .receivers = {4, 2},
                     .plan = one_word_c,
                     .offset = 3684408,
                     .words = 1},
                    long_message({2}, 3684458, 4047),
                    long_message({2, 3, 5, 6}, 7105644, 3084)},
       .search = {
           .source = 1, .receivers = {4, 2}, .plan = one_word_c, .offset = 1536, .words = 1}});
  phases.push_back(
      {.name = "one-word receives at the edges of long messages, back to back",
       .appended =
           {EARLY_ONE_WORD,
            long_message({}, 0, 4047),
            {.source = 1, .receivers = {4, 2}, .plan = one_word_c, .offset = 225, .words = 1},
            {.source = 1, .receivers = {4, 2}, .plan = one_word_c, .offset = 4096, .words = 1},
            long_message({3, 5, 6}, 7105644, 3084),
            long_message({2}, 7109691, 4047)},
       .search = {.source = 1,
                  .receivers = {4, 2},
                  .plan = {Row{0x41800003, 0x40a7ffff, 0x40a0000b, 0x78000003, 0x43a00000},
                           {ONE_WORD_RECEIVER_C, ONE_WORD_RECEIVER_B}},
                  .offset = 1791,
                  .words = 1}});
  // A receive on tile 4 with two timed controls and two pairs, behind the placed controls of the
  // same receive in tile 4's long message (324 offsets), and the same with two pairs near the
  // end of a message (286 offsets).
  phases.push_back(
      {.name = "a receive close behind placed controls in a long message",
       .appended = {EARLY_ONE_WORD,
                    long_message({}, 0, 4047),
                    {.source = 1,
                     .reserved = {3},
                     .receivers = {4, 2},
                     .plan = {Row{0x41800003, 0x40a0000b, 0x78000003, 0x43a00000},
                              {Row{0x41800003, 0x640fe040, 0x61ec0001, 0x6008a000, 0x640fa640,
                                   0x63ec0000, 0x40a00006, 0x43a00000},
                               Row{0x41800003, 0x640f8040, 0xf5800000, 0x19014000, 0x43a00000}}},
                     .offset = 279,
                     .words = 1}},
       .search = {.source = 1,
                  .reserved = {7, 3},
                  .receivers = {4, 2},
                  .plan = {Row{0x41800003, 0x40a0000b, 0x78000003, 0x43a00000},
                           {Row{0x41800003, 0x640fe040, 0x61ec0001, 0x6008a000, 0x640fa640,
                                0x63ec0000, 0x40a00006, 0x43a00000},
                            Row{0x41800003, 0x640f8040, 0xf5800000, 0x19014000, 0x43a00000}}},
                  .offset = 343,
                  .words = 1}});
  phases.push_back({.name = "a receive with two pairs near the end of a message",
                    .appended = {long_message({}, 0, 4047),
                                 long_message({2, 3, 5, 6}, 7105644, 3084),
                                 {.source = 1,
                                  .reserved = {3},
                                  .receivers = {4, 2},
                                  .plan = {ONE_WORD_SENDER, {wide_receiver, ONE_WORD_RECEIVER_B}},
                                  .offset = 7344082,
                                  .words = 1},
                                 long_message({2}, 7344132, 4047)},
                    .search = {.source = 1,
                               .receivers = {4, 2},
                               .plan = {ONE_WORD_SENDER, {wide_receiver, ONE_WORD_RECEIVER_B}},
                               .offset = 1536,
                               .words = 1}});
  // A 109-word message from tile 0, whose own program holds two messages from cycle 875,836,468
  // on, to tiles 2, 5 and 6; tile 2 refuses every offset alike but for the parity of the delays
  // in front of the receive, so the run repeats every 2^20 cycles up to tile 0's messages (5019
  // offsets in steps of at most 2^19).
  const Row far_sender = {0x41800003, 0x40a0008b, 0x78400001, 0x43a00000};
  const Row far_receiver = {0x41800003, 0x641c0000, 0x64008640, 0x61800000, 0x40a00007, 0x43a00000};
  phases.push_back(
      {.name = "a message refused every period in front of placed messages far ahead",
       .appended = {{.source = 0,
                     .reserved = {2, 4, 5, 6},
                     .receivers = {1},
                     .plan = {far_sender, {far_receiver}},
                     .offset = 875836468,
                     .words = 3},
                    {.source = 0,
                     .reserved = {4, 5, 2},
                     .receivers = {1},
                     .plan = {far_sender, {far_receiver}},
                     .offset = 875836611,
                     .words = 3},
                    {.source = 1,
                     .receivers = {2},
                     .plan = {ONE_WORD_SENDER,
                              {Row{0x41800003, 0x64000040, 0x60014000, 0x64004640, 0x43a00000}}},
                     .offset = 0,
                     .words = 1}},
       .search = {
           .source = 0,
           .reserved = {3},
           .receivers = {2, 5, 6},
           .plan = {Row{0x41800003, 0x40a00540, 0x7fe00003, 0x75800003, 0x43a00000},
                    {Row{0x41800003, 0x65488000, 0x61a94000, 0x640e0640, 0x40a00038, 0x43a00000},
                     Row{0x41800003, 0x65484000, 0x61b94000, 0x640e0640, 0x40a00038, 0x43a00000},
                     Row{0x41800003, 0x65478000, 0x61c94000, 0x640e0640, 0x40a00038, 0x43a00000}}},
           .offset = 44,
           .words = 109}});
  // The same search with tile 2's message 1029 words long: the receive spans the whole of it
  // (3085 offsets).
  phases.push_back(
      {.name = "a receive spanning a whole message",
       .appended = {{.source = 2,
                     .receivers = {0},
                     .plan = {Row{0x41800003, 0x40a0001e, 0x7fe00001, 0x7083c001, 0x43a00000},
                              {Row{0x41800003, 0x64010040, 0x61994000, 0x64f40640, 0x40a00038,
                                   0x43a00000}}},
                     .offset = 38038,
                     .words = 1029},
                    fused_one_word},
       .search = into_tiles_2_3});
  // A one-word transfer from tile 1 to tile 2, after five messages from tile 0 to tile 1 (the
  // last two past cycle 1,261,712,500) that reserve tile 2: the refusal on tile 2 repeats every
  // 2^20 cycles up to them, with receive controls placed far ahead on tile 1 (7238 offsets).
  const auto to_tile_1 = [&](std::vector<std::uint16_t> reserved, std::uint32_t offset) {
    return EdgeTransfer{.source = 0,
                        .reserved = std::move(reserved),
                        .receivers = {1},
                        .plan = {far_sender, {far_receiver}},
                        .offset = offset,
                        .words = 3};
  };
  const MulticastPlan one_word_to_2{
      ONE_WORD_SENDER, {Row{0x41800003, 0x64000040, 0x60014000, 0x64004640, 0x43a00000}}};
  phases.push_back(
      {.name = "a receive refused every period in front of placed receives far ahead",
       .appended =
           {to_tile_1({}, 59648),
            to_tile_1({4, 5, 2}, 3421236),
            to_tile_1({2, 4, 5}, 13710388),
            to_tile_1({2, 4, 5}, 1261712500),
            to_tile_1({4, 5, 2}, 1261712643),
            {.source = 1, .receivers = {2}, .plan = one_word_to_2, .offset = 0, .words = 1}},
       .search = {.source = 1,
                  .reserved = {6},
                  .receivers = {2},
                  .plan = one_word_to_2,
                  .offset = 8191,
                  .words = 1}});
  // A one-word transfer from tile 1, which receives eight 200-word messages from tile 0 (the last
  // three past cycle 2,762,253,476), to tile 2: tile 1's message starts where the hold of a
  // placed pair, short of 64 cycles, ends (274 offsets).
  const MulticastPlan two_hundred_words{
      Row{0x41800003, 0x40a000f9, 0x7fe00003, 0x70e08003, 0x43a00000},
      {Row{0x41800003, 0xf0400000, 0x01014000, 0x6404c640, 0x43a00000}}};
  const auto from_tile_0 = [&](std::vector<std::uint16_t> reserved, std::uint32_t offset) {
    return EdgeTransfer{.source = 0,
                        .reserved = std::move(reserved),
                        .receivers = {1},
                        .plan = two_hundred_words,
                        .offset = offset,
                        .words = 200};
  };
  phases.push_back(
      {.name = "a message behind a placed pair's short hold",
       .appended = {from_tile_0({}, 2), from_tile_0({2, 3}, 202), from_tile_0({7, 2, 5}, 652),
                    from_tile_0({7, 2, 5}, 1102), from_tile_0({7, 2, 5}, 1552),
                    from_tile_0({7, 2, 5}, 2762253476), from_tile_0({2}, 2762253926),
                    from_tile_0({}, 2762254126)},
       .search = {.source = 1,
                  .receivers = {2},
                  .plan = {ONE_WORD_SENDER,
                           {Row{0x41800003, 0x640fc040, 0x60014000, 0x6400c640, 0x43a00000}}},
                  .offset = 108,
                  .words = 1}});
  return phases;
}

// Appends the phase's transfers to `builder` in order; false when one of them fails.
template <class Builder>
bool append_refusal_edge_phase(Builder& builder, const RefusalEdgePhase& phase) {
  for (const EdgeTransfer& transfer : phase.appended) {
    if (!builder.append_transfer_at(transfer.source, transfer.reserved, transfer.receivers,
                                    transfer.plan, transfer.offset, transfer.words))
      return false;
  }
  return true;
}

}  // namespace ondrix_exchange::test_support
