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
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "strategies.hpp"

namespace ondrix_exchange::scheduling::detail {
namespace {

constexpr std::uint32_t FREE = std::numeric_limits<std::uint32_t>::max();

// Per vertex and colour, the edge of that colour at the vertex, or FREE.
class ColourTable {
 public:
  ColourTable(std::uint32_t vertex_count, std::uint32_t colour_count)
      : colours_(colour_count), edges_(std::size_t{vertex_count} * colour_count, FREE) {}

  [[nodiscard]] std::uint32_t& at(std::uint32_t vertex, std::uint32_t colour) {
    return edges_[std::size_t{vertex} * colours_ + colour];
  }
  [[nodiscard]] std::uint32_t first_free(std::uint32_t vertex) {
    for (std::uint32_t colour = 0; colour < colours_; ++colour) {
      if (at(vertex, colour) == FREE)
        return colour;
    }
    return colours_;  // unreachable while degrees stay within the colour count
  }

 private:
  std::uint32_t colours_;
  std::vector<std::uint32_t> edges_;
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
  std::vector<std::uint32_t> path;
  for (std::uint32_t edge = 0; edge < left.size(); ++edge) {
    const std::uint32_t u = left[edge];
    const std::uint32_t v = right[edge];
    const std::uint32_t a = at_left.first_free(u);
    if (at_right.at(v, a) != FREE) {
      const std::uint32_t b = at_right.first_free(v);
      // Collect the alternating path from v: a-edges lead to sending tiles, b-edges back.
      path.clear();
      std::uint32_t vertex = v;
      bool on_right = true;
      for (;;) {
        const std::uint32_t next = on_right ? at_right.at(vertex, a) : at_left.at(vertex, b);
        if (next == FREE)
          break;
        path.push_back(next);
        vertex = on_right ? left[next] : right[next];
        on_right = !on_right;
      }
      for (const std::uint32_t e : path) {
        at_left.at(left[e], colour[e]) = FREE;
        at_right.at(right[e], colour[e]) = FREE;
      }
      for (const std::uint32_t e : path) {
        colour[e] = colour[e] == a ? b : a;
        at_left.at(left[e], colour[e]) = e;
        at_right.at(right[e], colour[e]) = e;
      }
    }
    colour[edge] = a;
    at_left.at(u, a) = edge;
    at_right.at(v, a) = edge;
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

StrategyResult place_in_conflict_free_classes(const Topology& topology,
                                              std::span<const TransferRequest> requests,
                                              std::uint32_t give_up_at) {
  const auto tile_count = static_cast<std::uint16_t>(topology.tile_count());
  PhaseDraft draft(tile_count, requests);

  // Paired requests stay whole and go first, in list order; every other receiver becomes an
  // edge with its own single-receiver plan (planning refuses tiles outside the topology).
  struct Edge {
    std::size_t request;
    std::uint16_t receiver;  // index into the request's receivers
    MulticastPlan plan;
  };
  std::vector<Edge> edges;
  std::vector<std::uint16_t> senders;
  std::vector<std::uint16_t> receivers;
  for (std::size_t index = 0; index < requests.size(); ++index) {
    const TransferRequest& request = requests[index];
    if (request.paired) {
      const auto plan = plan_request(topology, request);
      if (!plan)
        return std::unexpected(ScheduleError{index, plan.error()});
      if (auto placed = draft.place_piece(request, index, request.receivers, *plan, 0); !placed)
        return std::unexpected(ScheduleError{index, placed.error()});
      if (draft.least_final_length() >= give_up_at)
        return std::nullopt;
      continue;
    }
    for (std::size_t i = 0; i < request.receivers.size(); ++i) {
      const std::uint16_t alone[] = {static_cast<std::uint16_t>(i)};
      auto plan = plan_request_piece(topology, request, alone);
      if (!plan)
        return std::unexpected(ScheduleError{index, plan.error()});
      edges.push_back({index, alone[0], std::move(*plan)});
      senders.push_back(request.source);
      receivers.push_back(request.receivers[i]);
    }
  }

  std::uint32_t colour_count = 0;
  const std::vector<std::uint32_t> colour =
      colour_bipartite_edges(senders, receivers, tile_count, colour_count);
  std::vector<std::size_t> order(edges.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order,
                           [&](std::size_t x, std::size_t y) { return colour[x] < colour[y]; });

  for (const std::size_t e : order) {
    const Edge& edge = edges[e];
    const TransferRequest& request = requests[edge.request];
    if (auto placed = draft.place_piece(request, edge.request, {request.receivers[edge.receiver]},
                                        edge.plan, 0);
        !placed) {
      return std::unexpected(ScheduleError{edge.request, placed.error()});
    }
    if (draft.least_final_length() >= give_up_at)
      return std::nullopt;
  }
  return draft;
}

}  // namespace ondrix_exchange::scheduling::detail
