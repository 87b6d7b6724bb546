// Unit tests of the bipartite edge colouring behind the conflict-free classes: as many colours
// as the largest degree, and no two edges at one vertex with the same colour.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "check_harness/rng.hpp"
#include "strategies.hpp"

namespace ondrix_exchange::scheduling::detail {
namespace {

// Checks `colour_bipartite_edges` in two ways. One tests the properties of a colouring directly:
// the number of colours equals the largest degree, and no colour repeats at a vertex on either
// side. The other compares the result edge by edge with a slower colouring built here, which swaps
// two colours along a path when they clash. Both work on an edge list held as two parallel arrays,
// where the index is the edge's number and its position in the returned colouring.
struct Graph {
  std::vector<std::uint16_t> left;
  std::vector<std::uint16_t> right;
};

// Left and right vertices are counted apart, even when they share a number. Edges 0-1, 0-2 and 1-1
// give left 0 and right 1 two edges each, so the result is 2. Every vertex number must be below
// `vertex_count`, since it indexes the counters unchecked.
std::uint32_t largest_degree(const Graph& graph, std::uint32_t vertex_count) {
  std::vector<std::uint32_t> left(vertex_count), right(vertex_count);
  std::uint32_t largest = 0;
  for (std::size_t e = 0; e < graph.left.size(); ++e)
    largest = std::max({largest, ++left[graph.left[e]], ++right[graph.right[e]]});
  return largest;
}

void expect_proper_colouring(const Graph& graph, std::uint32_t vertex_count) {
  std::uint32_t colours = 0;
  const auto colour = colour_bipartite_edges(graph.left, graph.right, vertex_count, colours);
  EXPECT_EQ(colours, largest_degree(graph, vertex_count));
  // The loop below indexes the graph by positions in `colour`, so a wrong size must stop the check
  // here.
  ASSERT_EQ(colour.size(), graph.left.size());
  std::set<std::pair<std::uint32_t, std::uint32_t>> left_used, right_used;
  for (std::size_t e = 0; e < colour.size(); ++e) {
    EXPECT_LT(colour[e], colours);
    // The insertion fails when this vertex already has an edge of this colour.
    EXPECT_TRUE(left_used.insert({graph.left[e], colour[e]}).second) << "edge " << e;
    EXPECT_TRUE(right_used.insert({graph.right[e], colour[e]}).second) << "edge " << e;
  }
}

TEST(BipartiteEdgeColouring, UsesTheLargestDegreeAndNeverRepeatsAColourAtAVertex) {
  // Random multigraphs (repeated edges and a vertex on both sides included), from sparse to
  // dense.
  check_harness::Rng rng(0xc0104);
  // With 3 vertices a side there are only 9 distinct edges, so 10 or more edges must include
  // repeats.
  for (const std::uint32_t edges : {1u, 10u, 200u, 2000u}) {
    for (const std::uint16_t vertices : {std::uint16_t{3}, std::uint16_t{17}, std::uint16_t{64}}) {
      SCOPED_TRACE(testing::Message() << edges << " edges, " << vertices << " vertices");
      Graph graph;
      for (std::uint32_t e = 0; e < edges; ++e) {
        graph.left.push_back(rng.uniform<std::uint16_t>(0, vertices));
        graph.right.push_back(rng.uniform<std::uint16_t>(0, vertices));
      }
      expect_proper_colouring(graph, vertices);
    }
  }
}

// The colouring as first written, kept as the reference of the library's: per vertex the edge
// of every colour, the least free colour found by a scan over all colours.
std::vector<std::uint32_t> reference_colouring(const Graph& graph, std::uint32_t vertex_count) {
  // Marks both an empty table slot and an edge without a colour yet, so no edge number may equal
  // it.
  constexpr std::uint32_t FREE = 0xffffffff;
  const std::uint32_t colours = largest_degree(graph, vertex_count);
  std::vector<std::uint32_t> at_left(std::size_t{vertex_count} * colours, FREE);
  std::vector<std::uint32_t> at_right(std::size_t{vertex_count} * colours, FREE);
  const auto slot = [&](std::vector<std::uint32_t>& table, std::uint32_t vertex,
                        std::uint32_t colour) -> std::uint32_t& {
    return table[std::size_t{vertex} * colours + colour];
  };
  // Returns `colours` when nothing is free, which would index past the vertex's row. That cannot
  // happen below: the edge being placed is still uncoloured, so its ends hold fewer than `colours`
  // coloured edges.
  const auto first_free = [&](std::vector<std::uint32_t>& table, std::uint32_t vertex) {
    std::uint32_t colour = 0;
    while (colour < colours && slot(table, vertex, colour) != FREE)
      ++colour;
    return colour;
  };
  std::vector<std::uint32_t> colour(graph.left.size(), FREE);
  for (std::uint32_t edge = 0; edge < graph.left.size(); ++edge) {
    const std::uint32_t u = graph.left[edge];
    const std::uint32_t v = graph.right[edge];
    const std::uint32_t a = first_free(at_left, u);
    // Colour a is free at u but taken at v. For edges 0-0 then 1-0, the second wants colour 0,
    // which right vertex 0 already uses; edge 0 moves to colour 1 and the result is {1, 0}.
    if (slot(at_right, v, a) != FREE) {
      const std::uint32_t b = first_free(at_right, v);
      std::vector<std::uint32_t> path;
      std::uint32_t vertex = v;
      bool on_right = true;
      // Follows edges coloured a, b, a and so on from v. Left vertices are entered only by an a
      // edge, and u has none, so the path never reaches u and a stays free there after the swap.
      for (;;) {
        const std::uint32_t next = on_right ? slot(at_right, vertex, a) : slot(at_left, vertex, b);
        if (next == FREE)
          break;
        path.push_back(next);
        vertex = on_right ? graph.left[next] : graph.right[next];
        on_right = !on_right;
      }
      // All old slots are cleared before any new one is written. Neighbouring path edges exchange
      // colours at their shared vertex, so doing both in one pass would let a later clear erase an
      // entry just written.
      for (const std::uint32_t e : path) {
        slot(at_left, graph.left[e], colour[e]) = FREE;
        slot(at_right, graph.right[e], colour[e]) = FREE;
      }
      for (const std::uint32_t e : path) {
        colour[e] = colour[e] == a ? b : a;
        slot(at_left, graph.left[e], colour[e]) = e;
        slot(at_right, graph.right[e], colour[e]) = e;
      }
    }
    colour[edge] = a;
    slot(at_left, u, a) = edge;
    slot(at_right, v, a) = edge;
  }
  return colour;
}

TEST(BipartiteEdgeColouring, GivesTheReferenceColouringOnRandomMultigraphs) {
  // Degrees from a few to several hundred colours, across the 64-colour words of the library's
  // table (hot vertices make the large degrees).
  check_harness::Rng rng(0xc0105);
  for (int round = 0; round < 60; ++round) {
    const auto vertices = rng.uniform<std::uint16_t>(2, 80);
    const auto edges = rng.uniform<std::uint32_t>(1, 6000);
    const auto hot = rng.uniform<std::uint16_t>(0, vertices);
    SCOPED_TRACE(testing::Message()
                 << "round " << round << ": " << edges << " edges, " << vertices << " vertices");
    Graph graph;
    for (std::uint32_t e = 0; e < edges; ++e) {
      const bool to_hot = rng.uniform<std::uint32_t>(0, 4) == 0;
      graph.left.push_back(rng.uniform<std::uint16_t>(0, vertices));
      graph.right.push_back(to_hot ? hot : rng.uniform<std::uint16_t>(0, vertices));
    }
    std::uint32_t colours = 0;
    // Compares the exact colour of each edge, so a different but still proper colouring fails too.
    EXPECT_EQ(colour_bipartite_edges(graph.left, graph.right, vertices, colours),
              reference_colouring(graph, vertices));
    EXPECT_EQ(colours, largest_degree(graph, vertices));
  }
}

TEST(BipartiteEdgeColouring, ColoursACompleteGraphWithItsDegree) {
  // Every vertex sends to every other: the group all-gather shape, degree 15.
  Graph graph;
  for (std::uint16_t from = 0; from < 16; ++from) {
    for (std::uint16_t to = 0; to < 16; ++to) {
      // Leaving out the pairs with equal numbers gives each vertex 15 edges on its side, 240 in
      // all.
      if (from != to) {
        graph.left.push_back(from);
        graph.right.push_back(to);
      }
    }
  }
  expect_proper_colouring(graph, 16);
}

TEST(BipartiteEdgeColouring, HandlesNoEdges) {
  // Starts at a nonzero value so that the final 0 must have been written by the call.
  std::uint32_t colours = 7;
  EXPECT_TRUE(colour_bipartite_edges({}, {}, 4, colours).empty());
  EXPECT_EQ(colours, 0u);
}

}  // namespace
}  // namespace ondrix_exchange::scheduling::detail
