// Conflict-free classes: every ordinary multicast cut into one piece per receiver, the pieces
// coloured so that within one colour no tile sends twice and no tile receives twice, and the
// colours placed one after the other.
//
// The pieces are the edges of a bipartite multigraph (sending tiles on one side, receiving tiles
// on the other). Such a graph can be edge-coloured with exactly as many colours as its largest
// degree, the busiest tile's piece count: colour the edges one at a time; for an edge (u, v)
// take a colour a free at u and a colour b free at v; if a is also free at v use it, otherwise
// swap a and b along the path that starts at v with its a-coloured edge and alternates b, a, ...
// The path enters sending tiles only through a-edges and u has none, so it never reaches u; after
// the swap a is free at both ends.
//
//   v --a-- x1 --b-- y1 --a-- x2 ...        before
//   v --b-- x1 --a-- y1 --b-- x2 ...        after: a free at v, then (u, v) takes a
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "plan_shape.hpp"
#include "strategies.hpp"
#include "work_threads.hpp"

namespace ondrix_exchange::scheduling::detail {
namespace {

constexpr std::uint32_t FREE = std::numeric_limits<std::uint32_t>::max();

// Per vertex and colour, the edge of that colour at the vertex, or FREE; and per vertex a bit per
// colour that is taken, so that the least free colour is found a 64-colour word at a time.
class ColourTable {
 public:
  ColourTable(std::uint32_t vertex_count, std::uint32_t colour_count)
      : colours_(colour_count),
        words_per_vertex_((colour_count + 63) / 64),
        edges_(std::size_t{vertex_count} * colour_count, FREE),
        taken_(std::size_t{vertex_count} * words_per_vertex_, 0) {}

  [[nodiscard]] std::uint32_t at(std::uint32_t vertex, std::uint32_t colour) const {
    return edges_[std::size_t{vertex} * colours_ + colour];
  }
  void set(std::uint32_t vertex, std::uint32_t colour, std::uint32_t edge) {
    edges_[std::size_t{vertex} * colours_ + colour] = edge;
    std::uint64_t& word = taken_[std::size_t{vertex} * words_per_vertex_ + colour / 64];
    const std::uint64_t bit = std::uint64_t{1} << (colour % 64);
    word = edge == FREE ? word & ~bit : word | bit;
  }
  // Exchanges the vertex's edges of colours `a` and `b` (either may be FREE).
  void swap_colours(std::uint32_t vertex, std::uint32_t a, std::uint32_t b) {
    const std::uint32_t edge_a = at(vertex, a);
    set(vertex, a, at(vertex, b));
    set(vertex, b, edge_a);
  }
  [[nodiscard]] std::uint32_t first_free(std::uint32_t vertex) const {
    const std::size_t first = std::size_t{vertex} * words_per_vertex_;
    for (std::uint32_t w = 0; w < words_per_vertex_; ++w) {
      const std::uint64_t word = taken_[first + w];
      if (word != ~std::uint64_t{0}) {
        const auto colour = static_cast<std::uint32_t>(w * 64 + std::countr_one(word));
        return std::min(colour, colours_);
      }
    }
    return colours_;  // unreachable while degrees stay within the colour count
  }

 private:
  std::uint32_t colours_;
  std::uint32_t words_per_vertex_;
  std::vector<std::uint32_t> edges_;
  std::vector<std::uint64_t> taken_;
};

}  // namespace

std::vector<std::uint32_t> colour_bipartite_edges(std::span<const std::uint16_t> left,
                                                  std::span<const std::uint16_t> right,
                                                  std::uint32_t vertex_count,
                                                  std::uint32_t& colour_count) {
  std::vector<std::uint32_t> left_degree(vertex_count, 0);
  std::vector<std::uint32_t> right_degree(vertex_count, 0);
  for (std::size_t edge = 0; edge < left.size(); ++edge) {
    ++left_degree[left[edge]];
    ++right_degree[right[edge]];
  }
  colour_count = 0;
  for (std::uint32_t vertex = 0; vertex < vertex_count; ++vertex)
    colour_count = std::max({colour_count, left_degree[vertex], right_degree[vertex]});

  ColourTable at_left(vertex_count, colour_count);
  ColourTable at_right(vertex_count, colour_count);
  std::vector<std::uint32_t> colour(left.size(), FREE);
  for (std::uint32_t edge = 0; edge < left.size(); ++edge) {
    const std::uint32_t u = left[edge];
    const std::uint32_t v = right[edge];
    const std::uint32_t a = at_left.first_free(u);
    if (at_right.at(v, a) != FREE) {
      const std::uint32_t b = at_right.first_free(v);
      // Walk the alternating path from v (a-edges lead to sending tiles, b-edges back) and swap
      // a and b at every vertex on it as it goes: each has at most one edge of either colour,
      // so the path visits it once, and its a- and b-edges are exactly the path's edges there.
      std::uint32_t vertex = v;
      bool on_right = true;
      for (;;) {
        const std::uint32_t next = on_right ? at_right.at(vertex, a) : at_left.at(vertex, b);
        (on_right ? at_right : at_left).swap_colours(vertex, a, b);
        if (next == FREE)
          break;
        colour[next] = colour[next] == a ? b : a;
        vertex = on_right ? left[next] : right[next];
        on_right = !on_right;
      }
    }
    colour[edge] = a;
    at_left.set(u, a, edge);
    at_right.set(v, a, edge);
  }
  return colour;
}

std::uint64_t words_sent_when_cut(const Topology& topology,
                                  std::span<const TransferRequest> requests) {
  std::vector<std::uint64_t> sent(topology.tile_count(), 0);
  std::uint64_t most = 0;
  for (const TransferRequest& request : requests) {
    if (request.source >= sent.size())
      continue;
    const std::uint64_t pieces = request.paired ? 1 : request.receivers.size();
    sent[request.source] += pieces * request.words;
    most = std::max(most, sent[request.source]);
  }
  return most;
}

ModelLength modelled_length(std::span<const ModelPiece> pieces,
                            std::span<const std::size_t> sequence,
                            std::span<const std::uint32_t> tile_start) {
  std::vector<std::uint64_t> send_free(tile_start.begin(), tile_start.end());
  std::vector<std::uint64_t> receive_free(tile_start.begin(), tile_start.end());
  for (const std::size_t index : sequence) {
    const ModelPiece& piece = pieces[index];
    const std::uint64_t by_sender =
        send_free[piece.sender] -
        std::min<std::uint64_t>(send_free[piece.sender], piece.send.start);
    const std::uint64_t by_receiver =
        receive_free[piece.receiver] -
        std::min<std::uint64_t>(receive_free[piece.receiver], piece.receive.start);
    const std::uint64_t offset = std::max(by_sender, by_receiver);
    send_free[piece.sender] = offset + piece.send.end;
    receive_free[piece.receiver] = offset + piece.receive.end;
  }
  ModelLength result;
  for (std::size_t tile = 0; tile < tile_start.size(); ++tile) {
    const std::uint64_t end = std::max(send_free[tile], receive_free[tile]);
    if (end > result.length)
      result = {end, 0};
    if (end == result.length)
      ++result.at_length;
  }
  return result;
}

namespace {

// The pieces of the classes in `order`, into `sequence`.
void class_sequence(std::span<const std::vector<std::size_t>> classes,
                    std::span<const std::uint32_t> order, std::vector<std::size_t>& sequence) {
  sequence.clear();
  for (const std::uint32_t c : order)
    sequence.insert(sequence.end(), classes[c].begin(), classes[c].end());
}

std::vector<std::size_t> class_sequence(std::span<const std::vector<std::size_t>> classes,
                                        std::span<const std::uint32_t> order) {
  std::vector<std::size_t> sequence;
  class_sequence(classes, order, sequence);
  return sequence;
}

}  // namespace

ClassOrder choose_class_order(std::span<const ModelPiece> pieces,
                              std::span<const std::vector<std::size_t>> classes,
                              std::span<const std::uint32_t> tile_start) {
  std::vector<std::size_t> sequence;  // reused by every order tried
  const auto evaluate = [&](std::span<const std::uint32_t> order) {
    class_sequence(classes, order, sequence);
    return modelled_length(pieces, sequence, tile_start);
  };
  ClassOrder best;
  best.order.resize(classes.size());
  std::iota(best.order.begin(), best.order.end(), std::uint32_t{0});
  best.modelled = evaluate(best.order);
  if (classes.size() <= FULL_ORDER_SEARCH) {
    std::vector<std::uint32_t> order = best.order;
    while (std::ranges::next_permutation(order).found) {
      const ModelLength modelled = evaluate(order);
      if (modelled < best.modelled)
        best = {order, modelled};
    }
  } else if (classes.size() <= SWAP_SEARCH_CLASSES) {
    for (std::uint32_t pass = 0; pass < CLASS_SWAP_PASSES; ++pass) {
      bool swapped = false;
      for (std::size_t x = 0; x + 1 < classes.size(); ++x) {
        for (std::size_t y = x + 1; y < classes.size(); ++y) {
          std::vector<std::uint32_t> order = best.order;
          std::swap(order[x], order[y]);
          const ModelLength modelled = evaluate(order);
          if (modelled < best.modelled) {
            best = {std::move(order), modelled};
            swapped = true;
          }
        }
      }
      if (!swapped)
        break;
    }
  }
  return best;
}

namespace {

// One receiver of an ordinary request. Its single-receiver plan is made again where the piece
// is placed: holding a plan for every edge of a large phase would outweigh the time.
struct Edge {
  std::uint32_t request;
  std::uint16_t receiver;  // index into the request's receivers
};

// Every edge, and beside it (same index) the piece the timing model sees.
struct Edges {
  std::vector<Edge> edges;
  std::vector<ModelPiece> pieces;
};

// Places the paired requests whole on `draft`, in list order, and cuts every other request into
// edges (planning refuses tiles outside the topology), each timed at offset 0 on empty tiles.
// Nothing once the draft reaches `give_up_at`; the first refusal of a plan, a timing or a placement
// as an error.
std::expected<std::optional<Edges>, ScheduleError> place_pairs_and_cut_edges(
    const Topology& topology, std::span<const TransferRequest> requests, std::uint32_t give_up_at,
    PhaseDraft& draft) {
  Edges cut;
  for (std::size_t index = 0; index < requests.size(); ++index) {
    const TransferRequest& request = requests[index];
    if (request.paired) {
      const auto placed =
          draft.place_whole(request, index, plan_request(topology, request), give_up_at);
      if (!placed)
        return std::unexpected(placed.error());
      if (!*placed)
        return std::nullopt;
      continue;
    }
    for (std::size_t i = 0; i < request.receivers.size(); ++i) {
      const std::uint16_t alone[] = {static_cast<std::uint16_t>(i)};
      auto plan = plan_request_piece(topology, request, alone);
      if (!plan)
        return std::unexpected(ScheduleError{index, plan.error()});
      const auto at_zero = plan_at_zero(*plan, request.words);
      if (!at_zero)
        return std::unexpected(ScheduleError{index, at_zero.error()});
      const auto& window = at_zero->receivers.front().window;
      if (!window)
        return std::unexpected(ScheduleError{index, window.error()});
      cut.edges.push_back({static_cast<std::uint32_t>(index), alone[0]});
      cut.pieces.push_back({request.source,
                            request.receivers[i],
                            {at_zero->sender.start_cycles, at_zero->sender.end_cycles},
                            {window->payload_start, window->payload_end}});
    }
  }
  return cut;
}

// The edges coloured in `edge_order`, each class in list order, with the class order of the
// shortest modelled length from `tile_start`.
struct Colouring {
  std::vector<std::vector<std::size_t>> classes;  // edge indices, in list order per class
  ClassOrder order;
};

Colouring colour_in(std::span<const ModelPiece> pieces, std::span<const std::size_t> edge_order,
                    std::uint16_t tile_count, std::span<const std::uint32_t> tile_start) {
  std::vector<std::uint16_t> senders, receivers;
  for (const std::size_t e : edge_order) {
    senders.push_back(pieces[e].sender);
    receivers.push_back(pieces[e].receiver);
  }
  std::uint32_t colour_count = 0;
  const std::vector<std::uint32_t> colour =
      colour_bipartite_edges(senders, receivers, tile_count, colour_count);
  std::vector<std::uint32_t> colour_of(pieces.size());
  for (std::size_t k = 0; k < edge_order.size(); ++k)
    colour_of[edge_order[k]] = colour[k];
  Colouring colouring;
  colouring.classes.resize(colour_count);
  for (std::size_t e = 0; e < pieces.size(); ++e)
    colouring.classes[colour_of[e]].push_back(e);
  colouring.order = choose_class_order(pieces, colouring.classes, tile_start);
  return colouring;
}

// A sequence of edge indices in 32 bits. Every edge is a receiver of a request (2 bytes of tile
// and 4 of address in it), so 2^32 of them would take 24 GiB of requests first.
std::vector<std::uint32_t> edge_indices(std::span<const std::size_t> sequence) {
  std::vector<std::uint32_t> narrow;
  narrow.reserve(sequence.size());
  for (const std::size_t e : sequence)
    narrow.push_back(static_cast<std::uint32_t>(e));
  return narrow;
}

// One sequence of edges placed on a copy of the draft.
struct Pass {
  std::optional<PhaseDraft> finished;
  std::optional<ScheduleError> refusal;
  // Before the refused piece, unless it was the first: the least final length, which decides
  // whether a pass giving up at a lower length would have reached it.
  std::optional<std::uint64_t> least_before_refusal;
};

// Places `sequence` on a copy of `draft`, each edge with its plan made here, giving up once the
// phase reaches `give_up`, which another thread may lower meanwhile.
Pass place_sequence(const Topology& topology, const PhaseDraft& draft, std::span<const Edge> edges,
                    std::span<const TransferRequest> requests,
                    std::span<const std::uint32_t> sequence,
                    const std::atomic<std::uint32_t>& give_up) {
  Pass pass;
  PhaseDraft trial = draft;
  bool first = true;
  for (const std::uint32_t e : sequence) {
    const Edge& edge = edges[e];
    const TransferRequest& request = requests[edge.request];
    const std::uint64_t least_before = trial.least_final_length();
    const std::uint16_t tile[] = {request.receivers[edge.receiver]};
    const std::uint16_t alone[] = {edge.receiver};
    // It planned when the edge was cut: only an error of the placement can come here.
    const auto plan = plan_request_piece(topology, request, alone);
    if (auto placed = plan ? trial.place_piece(request, edge.request, tile, *plan, 0)
                           : std::expected<void, ExchangeError>(std::unexpected(plan.error()));
        !placed) {
      pass.refusal = ScheduleError{edge.request, placed.error()};
      if (!first)
        pass.least_before_refusal = least_before;
      return pass;
    }
    first = false;
    if (trial.least_final_length() >= give_up.load(std::memory_order_relaxed))
      return pass;
  }
  pass.finished = std::move(trial);
  return pass;
}

// The chosen pass and, when its sequence differs, the plain one, with the give-up the plain
// pass is judged by: the chosen phase's length when there is one.
struct Passes {
  Pass chosen;
  std::optional<Pass> plain;
  std::uint32_t plain_limit = 0;
};

// Places the chosen sequence (unless `chosen_skipped`) and the plain one (when given). Both at
// once with `second_thread`: the plain pass then gives up at the chosen phase's length once
// that is known. It may run on past where it would have given up after the chosen pass, so
// what it yields is judged by plain_limit.
Passes place_both(const Topology& topology, const PhaseDraft& draft, std::span<const Edge> edges,
                  std::span<const TransferRequest> requests,
                  std::span<const std::uint32_t> chosen_sequence, bool chosen_skipped,
                  std::optional<std::span<const std::uint32_t>> plain_sequence,
                  std::uint32_t give_up_at, bool second_thread) {
  const auto plain_limit_after = [&](const Pass& first) {
    return first.finished ? std::min(give_up_at, first.finished->length) : give_up_at;
  };
  const std::atomic<std::uint32_t> chosen_give_up{give_up_at};
  std::atomic<std::uint32_t> plain_give_up{give_up_at};
  Passes passes;
  if (!chosen_skipped && plain_sequence && second_thread) {
    // Without a thread the plain pass runs after the chosen one, below.
    support::WorkThread beside;
    const bool started = beside.start([&] {
      passes.plain =
          place_sequence(topology, draft, edges, requests, *plain_sequence, plain_give_up);
    });
    try {
      passes.chosen =
          place_sequence(topology, draft, edges, requests, chosen_sequence, chosen_give_up);
    } catch (...) {
      // The plain pass stops at its next piece; `beside` waits for it.
      plain_give_up.store(0, std::memory_order_relaxed);
      throw;
    }
    if (started) {
      plain_give_up.store(plain_limit_after(passes.chosen), std::memory_order_relaxed);
      beside.join();
    }
  } else if (!chosen_skipped) {
    passes.chosen =
        place_sequence(topology, draft, edges, requests, chosen_sequence, chosen_give_up);
  }
  passes.plain_limit = plain_limit_after(passes.chosen);
  if (plain_sequence && !passes.plain) {
    plain_give_up.store(passes.plain_limit, std::memory_order_relaxed);
    passes.plain = place_sequence(topology, draft, edges, requests, *plain_sequence, plain_give_up);
  }
  return passes;
}

// The chosen phase, unless the plain one is shorter; the chosen pass's refusal first.
StrategyResult shorter_of(Passes passes) {
  std::optional<ScheduleError> refusal = passes.chosen.refusal;
  std::optional<PhaseDraft> best = std::move(passes.chosen.finished);
  if (Pass* plain = passes.plain ? &*passes.plain : nullptr) {
    // The least final length only grows as pieces are placed, so the pass would have finished
    // under the limit exactly when it ends below it, and reached its refusal when the piece
    // before it was placed below it.
    if (plain->finished && plain->finished->least_final_length() < passes.plain_limit)
      best = std::move(plain->finished);
    if (!refusal && plain->refusal &&
        (!plain->least_before_refusal || *plain->least_before_refusal < passes.plain_limit))
      refusal = plain->refusal;
  }
  if (best)
    return std::move(*best);
  if (refusal)
    return std::unexpected(*refusal);
  return std::nullopt;
}

}  // namespace

// Strategy 2 up to its placements (strategies.hpp). The cut runs without a give-up; which one
// applies is decided when the sequences are placed (place_prepared_classes).
struct PreparedClasses {
  explicit PreparedClasses(PhaseDraft empty) : draft(std::move(empty)) {}

  PhaseDraft draft;  // the paired requests placed whole, up to the cut's refusal if any
  std::optional<ScheduleError> refusal;
  bool never_cut = false;  // the paired requests alone reached every give-up
  Edges edges;
  ModelLength chosen_modelled;
  // Edge indices in 32 bits (edge_indices): two sequences of every edge are a large part of what
  // the preparation keeps.
  std::vector<std::uint32_t> chosen_sequence;
  std::vector<std::uint32_t> plain_sequence;
};

void PreparedClassesDeleter::operator()(PreparedClasses* prepared) const {
  delete prepared;
}

PreparedClassesPtr prepare_conflict_free_classes(const Topology& topology,
                                                 std::span<const TransferRequest> requests,
                                                 bool second_thread) {
  const auto tile_count = static_cast<std::uint16_t>(topology.tile_count());
  PreparedClassesPtr prepared(new PreparedClasses(PhaseDraft(tile_count, requests)));
  auto cut = place_pairs_and_cut_edges(topology, requests, NEVER_GIVE_UP, prepared->draft);
  if (!cut) {
    prepared->refusal = cut.error();
    return prepared;
  }
  if (!*cut) {
    prepared->never_cut = true;
    return prepared;
  }
  prepared->edges = std::move(**cut);
  const Edges& edges = prepared->edges;
  std::vector<std::uint32_t> tile_start(tile_count, 0);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile)
    tile_start[tile] = prepared->draft.builder.tile_states()[tile].event_cycles();

  // Two colourings: the edges in list order, and by their sender's payload start alone (the
  // piece whose send must start earliest for its receive comes first at its sender, where the
  // colouring's first free colour puts it in an early class).
  // They are independent: with `second_thread` the second is made on a thread of its own.
  std::vector<std::size_t> edge_order(edges.edges.size());
  std::iota(edge_order.begin(), edge_order.end(), std::size_t{0});
  Colouring by_send_start;
  const auto colour_by_send_start = [&] {
    std::vector<std::size_t> by_start = edge_order;
    std::ranges::stable_sort(by_start, [&](std::size_t x, std::size_t y) {
      return edges.pieces[x].send.start < edges.pieces[y].send.start;
    });
    by_send_start = colour_in(edges.pieces, by_start, tile_count, tile_start);
  };
  Colouring listed;
  {
    support::WorkThread beside;
    const bool started = second_thread && beside.start(colour_by_send_start);
    listed = colour_in(edges.pieces, edge_order, tile_count, tile_start);
    if (started)
      beside.join();
    else
      colour_by_send_start();
  }
  const Colouring& chosen =
      by_send_start.order.modelled < listed.order.modelled ? by_send_start : listed;
  std::vector<std::uint32_t> identity(listed.classes.size());
  std::iota(identity.begin(), identity.end(), std::uint32_t{0});
  prepared->chosen_modelled = chosen.order.modelled;
  prepared->chosen_sequence = edge_indices(class_sequence(chosen.classes, chosen.order.order));
  prepared->plain_sequence = edge_indices(class_sequence(listed.classes, identity));
  return prepared;
}

StrategyResult place_prepared_classes(const Topology& topology,
                                      std::span<const TransferRequest> requests,
                                      const PreparedClasses& prepared, std::uint32_t give_up_at,
                                      bool second_thread) {
  // The cut checks the give-up after every paired request it places, and the least final length
  // only grows: it would have given up exactly when the paired requests it placed (all of them,
  // or those before its refusal) reach the give-up.
  if (prepared.draft.least_final_length() >= give_up_at || prepared.never_cut)
    return std::nullopt;
  if (prepared.refusal)
    return std::unexpected(*prepared.refusal);

  // The chosen sequence goes through the builder, and so does the plain one (list-order
  // colouring, classes in colour order) unless it is the same; the shorter phase wins, the
  // chosen one on ties. The chosen sequence is not placed when its modelled length already
  // reaches `give_up_at`: a heuristic skip, as the model is no proven bound of the builder's
  // phase. The plain sequence only gives up by the exact rule, so the strategy never ends longer
  // than colour order would.
  const bool chosen_skipped = prepared.chosen_modelled.length >= give_up_at;
  std::optional<std::span<const std::uint32_t>> plain;
  if (prepared.chosen_sequence != prepared.plain_sequence)
    plain = prepared.plain_sequence;
  return shorter_of(place_both(topology, prepared.draft, prepared.edges.edges, requests,
                               prepared.chosen_sequence, chosen_skipped, plain, give_up_at,
                               second_thread));
}

StrategyResult place_in_conflict_free_classes(const Topology& topology,
                                              std::span<const TransferRequest> requests,
                                              std::uint32_t give_up_at, bool second_thread) {
  const PreparedClassesPtr prepared =
      prepare_conflict_free_classes(topology, requests, second_thread);
  return place_prepared_classes(topology, requests, *prepared, give_up_at, second_thread);
}

}  // namespace ondrix_exchange::scheduling::detail
