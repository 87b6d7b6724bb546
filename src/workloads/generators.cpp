// The family generators: sources, receivers, words and reserved tiles, no addresses.
#include "generators.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <span>
#include <utility>

namespace ondrix_exchange::workloads::detail {

namespace {

using scheduling::TransferRequest;

// Sets the source, receivers and words and leaves the other fields as TransferRequest initialises
// them. The receivers come by value so that they can be moved in.
TransferRequest ordinary(std::uint16_t source, std::vector<std::uint16_t> receivers,
                         std::uint32_t words) {
  TransferRequest request;
  request.source = source;
  request.receivers = std::move(receivers);
  request.words = words;
  return request;
}

// Tile numbers are 16-bit throughout, so the narrowing is lossless only while the topology has at
// most 65535 tiles.
std::uint16_t tile_count_of(const Topology& topology) {
  return static_cast<std::uint16_t>(topology.tile_count());
}

// The word count of one message, uniform or log-uniform over [min-words, max-words].
class WordDraw {
 public:
  // With log-words on, this builds a table with one entry per value in the range. Construct a
  // WordDraw once per generator, outside the loops.
  explicit WordDraw(const Values& values)
      : low_(values.integer("min-words")), high_(values.integer("max-words")) {
    if (values.on("log-words"))
      log_ = LogUniform(low_, high_);
  }
  // For families without a log-words parameter.
  WordDraw(std::uint32_t low, std::uint32_t high) : low_(low), high_(high) {}

  // Both bounds are inclusive in either mode. An empty table is what marks a uniform draw, so no
  // separate flag is kept.
  std::uint32_t operator()(Rng& rng) const {
    return log_.empty() ? rng.between(low_, high_) : log_(rng);
  }

 private:
  std::uint32_t low_;
  std::uint32_t high_;
  LogUniform log_;  // empty for uniform words
};

// Reads no log-words parameter: Values asserts when a generator asks for a name its family does
// not list.
WordDraw fixed_range_words(const Values& values) {
  return {values.integer("min-words"), values.integer("max-words")};
}

// Distinct tiles for one request: a stamp per tile marks the tiles taken by the request at hand,
// so a draw costs the same however many receivers it already holds.
class TileSet {
 public:
  // Stamps and generation both start at 0, so every tile reads as taken until the first clear().
  // Call clear() before each request, the first one included.
  explicit TileSet(std::uint16_t tiles) : stamp_(tiles, 0) {}

  // Starts a new request: no tile is taken.
  void clear() { ++generation_; }
  [[nodiscard]] bool taken(std::uint16_t tile) const { return stamp_[tile] == generation_; }
  void take(std::uint16_t tile) { stamp_[tile] = generation_; }
  // Takes and appends `count` random tiles not taken yet; fewer when fewer are free (`free`
  // counts them).
  void draw(Rng& rng, std::uint32_t count, std::uint32_t free, std::vector<std::uint16_t>& out) {
    // The loop below redraws until it hits a free tile, so it ends only because the count is
    // capped here. `free` must not exceed the number of tiles really untaken.
    count = std::min(count, free);
    for (std::uint32_t drawn = 0; drawn < count;) {
      // Picks from all tiles and discards taken ones, which leaves each free tile equally likely.
      // The number of redraws grows as few free tiles remain.
      const auto tile = static_cast<std::uint16_t>(rng.below(stamp_.size()));
      if (!taken(tile)) {
        take(tile);
        out.push_back(tile);
        ++drawn;
      }
    }
  }

 private:
  std::vector<std::uint32_t> stamp_;
  std::uint32_t generation_ = 0;
};

// `count` distinct tiles chosen at random, in increasing order.
std::vector<std::uint16_t> choose_tiles(Rng& rng, std::uint16_t tiles, std::uint32_t count) {
  std::vector<std::uint16_t> all(tiles);
  for (std::uint16_t tile = 0; tile < tiles; ++tile)
    all[tile] = tile;
  // Keeps i below tiles in the loop, so the bound passed to below() stays positive.
  count = std::min<std::uint32_t>(count, tiles);
  // A partial Fisher-Yates shuffle: position i receives a random tile from those not yet placed.
  // With 5 tiles and a count of 2, the first draw picks from positions 0..4 and the second from
  // 1..4, and then the front two are kept.
  for (std::uint32_t i = 0; i < count; ++i)
    std::swap(all[i], all[i + rng.below(tiles - i)]);
  all.resize(count);
  // The hotspot generator runs a binary search over this result, so the order is more than
  // cosmetic.
  std::ranges::sort(all);
  return all;
}

// A random order of all tiles.
std::vector<std::uint16_t> shuffled_tiles(Rng& rng, std::uint16_t tiles) {
  std::vector<std::uint16_t> all(tiles);
  for (std::uint16_t tile = 0; tile < tiles; ++tile)
    all[tile] = tile;
  // Fisher-Yates from the back: slot i - 1 swaps with any slot in 0..i-1, itself included, so a
  // tile may keep its place.
  for (std::uint32_t i = tiles; i > 1; --i)
    std::swap(all[i - 1], all[rng.below(i)]);
  return all;
}

// The ordinary request from `source` to a receiver count drawn from [min-receivers,
// max-receivers], all random tiles.
TransferRequest random_request(Rng& rng, TileSet& taken, std::uint16_t tiles, std::uint16_t source,
                               std::uint32_t words, std::uint32_t low, std::uint32_t high) {
  TransferRequest request;
  request.source = source;
  request.words = words;
  // Taking the source first keeps a tile from sending to itself and leaves tiles - 1 free. The
  // marks stay valid after the return, and mix relies on them to pick reserved tiles that are not
  // receivers.
  taken.clear();
  taken.take(source);
  taken.draw(rng, rng.between(low, high), tiles - 1u, request.receivers);
  return request;
}

// `messages` rounds in each of which every sender, in the order given, sends one request of
// drawn words to a drawn number of random receivers.
Requests random_rounds(const Values& values, Rng& rng, std::uint16_t tiles,
                       std::span<const std::uint16_t> senders) {
  const WordDraw words(values);
  const std::uint32_t low = values.integer("min-receivers");
  const std::uint32_t high = values.integer("max-receivers");
  const std::uint32_t messages = values.integer("messages");
  TileSet taken(tiles);
  Requests requests;
  // Widened before multiplying, so the product is not computed in 32 bits.
  requests.reserve(std::size_t{messages} * senders.size());
  for (std::uint32_t round = 0; round < messages; ++round) {
    for (const std::uint16_t source : senders) {
      // The words are drawn before the receiver count and the receivers. Reordering the draws
      // would change the requests a given seed produces.
      const std::uint32_t count = words(rng);
      requests.push_back(random_request(rng, taken, tiles, source, count, low, high));
    }
  }
  return requests;
}

// One request per neighbour, or one multicast to them all; a tile without neighbours sends
// nothing. Neighbours repeat when the grid is small enough to wrap onto itself: each is kept once.
void add_neighbour_requests(Requests& requests, std::uint16_t source,
                            std::span<const std::uint16_t> neighbours, bool multicast,
                            const WordDraw& words, Rng& rng) {
  std::vector<std::uint16_t> distinct;
  for (const std::uint16_t tile : neighbours) {
    // Wrapping can lead back to the source or reach one tile from both sides. With 3 tiles and a
    // wrapped reach of 2, source 0 gets 2, 1, 1, 2 and keeps 2, 1.
    if (tile != source && std::ranges::find(distinct, tile) == distinct.end())
      distinct.push_back(tile);
  }
  if (distinct.empty())
    return;
  // A multicast draws a single word count for all neighbours, while separate requests each draw
  // their own.
  if (multicast) {
    requests.push_back(ordinary(source, distinct, words(rng)));
    return;
  }
  for (const std::uint16_t tile : distinct)
    requests.push_back(ordinary(source, {tile}, words(rng)));
}

// Groups of `size` tiles (consecutive, or consecutive in a random order); a last group of one
// tile takes no part.
std::vector<std::vector<std::uint16_t>> make_groups(const Topology& topology, const Values& values,
                                                    Rng& rng) {
  const std::uint16_t tiles = tile_count_of(topology);
  const std::uint32_t size = values.integer("group-size");
  std::vector<std::uint16_t> order(tiles);
  for (std::uint16_t tile = 0; tile < tiles; ++tile)
    order[tile] = tile;
  // The random stream is used only when scattered, so the word counts that follow differ between
  // the two modes even for equal seeds.
  if (values.on("scattered"))
    order = shuffled_tiles(rng, tiles);
  std::vector<std::vector<std::uint16_t>> groups;
  // Stops when fewer than two tiles remain: 9 tiles in groups of 4 give two groups and leave out
  // the last tile, while 10 tiles give a third group of 2. The size must be positive for `first`
  // to advance.
  for (std::uint32_t first = 0; first + 1 < tiles; first += size) {
    const std::uint32_t last = std::min<std::uint32_t>(first + size, tiles);
    groups.emplace_back(order.begin() + first, order.begin() + last);
  }
  return groups;
}

// The members of `group` other than `member`, in group order.
std::vector<std::uint16_t> others_in(std::span<const std::uint16_t> group, std::uint16_t member) {
  std::vector<std::uint16_t> others;
  others.reserve(group.size());
  std::ranges::copy_if(group, std::back_inserter(others),
                       [member](std::uint16_t tile) { return tile != member; });
  return others;
}

}  // namespace

// Every tile is a sender, in increasing order within each round.
Requests random_sparse(const Topology& topology, const Values& values, Rng& rng) {
  const std::uint16_t tiles = tile_count_of(topology);
  std::vector<std::uint16_t> senders(tiles);
  for (std::uint16_t tile = 0; tile < tiles; ++tile)
    senders[tile] = tile;
  return random_rounds(values, rng, tiles, senders);
}

Requests wide_multicast(const Topology& topology, const Values& values, Rng& rng) {
  const std::uint16_t tiles = tile_count_of(topology);
  // Rounded to the nearest whole tile, and raised to at least one sender below: a share of 0.1 of
  // 64 tiles gives 6, and 0.01 of 16 gives 0, hence 1.
  const auto share = static_cast<std::uint32_t>(std::llround(values.real("share") * tiles));
  // The senders are chosen once, so the same tiles send in every round.
  const auto senders = choose_tiles(rng, tiles, std::max<std::uint32_t>(1, share));
  return random_rounds(values, rng, tiles, senders);
}

Requests hotspot(const Topology& topology, const Values& values, Rng& rng) {
  const std::uint16_t tiles = tile_count_of(topology);
  const WordDraw words(values);
  // One hot set serves all rounds. It comes back sorted, as the binary search below needs.
  const auto hot = choose_tiles(rng, tiles, values.integer("hot-tiles"));
  const double hot_share = values.real("hot-share");
  const std::uint32_t low = values.integer("min-receivers");
  const std::uint32_t high = values.integer("max-receivers");
  TileSet taken(tiles);
  Requests requests;
  for (std::uint32_t round = 0; round < values.integer("messages"); ++round) {
    for (std::uint16_t source = 0; source < tiles; ++source) {
      TransferRequest request;
      request.source = source;
      request.words = words(rng);
      taken.clear();
      taken.take(source);
      // Hot tiles that can still be added to this request. The source may itself be hot, so this
      // can start one below the size of the hot set.
      std::uint32_t hot_free = 0;
      for (const std::uint16_t tile : hot)
        hot_free += taken.taken(tile) ? 0 : 1;
      // A request can reach at most the tiles other than its source. Without this cap the loop
      // below could not finish.
      const std::uint32_t count = std::min<std::uint32_t>(rng.between(low, high), tiles - 1u);
      while (request.receivers.size() < count) {
        // Once no hot tile is free, the test must fail without a draw: with a hot share of 1 the
        // loop would otherwise retry taken hot tiles forever. A hit on a taken hot tile adds
        // nothing, and the next pass decides again between hot and any tile.
        if (hot_free > 0 && rng.chance(hot_share)) {
          const std::uint16_t tile = hot[rng.below(hot.size())];
          if (!taken.taken(tile)) {
            taken.take(tile);
            request.receivers.push_back(tile);
            --hot_free;
          }
        } else {
          const auto before = request.receivers.size();
          // Draws from all free tiles, hot ones included. The loop condition guarantees at least
          // one is free, so exactly one receiver is appended and back() is the new one.
          taken.draw(rng, 1, tiles - 1u - static_cast<std::uint32_t>(before), request.receivers);
          // A hot tile reached by the general draw must also leave the count, or hot_free would
          // stay positive with no hot tile left.
          if (std::ranges::binary_search(hot, request.receivers.back()))
            --hot_free;
        }
      }
      requests.push_back(std::move(request));
    }
  }
  return requests;
}

Requests neighbours_1d(const Topology& topology, const Values& values, Rng& rng) {
  const std::uint16_t tiles = tile_count_of(topology);
  const WordDraw words = fixed_range_words(values);
  // Signed, so that source minus a step can go below 0 and be wrapped or dropped.
  const std::int32_t reach = static_cast<std::int32_t>(values.integer("reach"));
  const bool wrap = values.on("wrap");
  Requests requests;
  std::vector<std::uint16_t> neighbours;
  for (std::uint16_t source = 0; source < tiles; ++source) {
    neighbours.clear();
    for (std::int32_t step = 1; step <= reach; ++step) {
      for (const std::int32_t signed_step : {-step, step}) {
        std::int32_t tile = source + signed_step;
        // The remainder of a negative number is negative in C++, hence the added `tiles`: with 8
        // tiles, -1 stays -1, becomes 7 and ends as 7, while 9 becomes 1, then 9, then 1.
        if (wrap)
          tile = ((tile % tiles) + tiles) % tiles;
        // Without wrap, tiles near either end simply have fewer neighbours.
        if (tile >= 0 && tile < tiles)
          neighbours.push_back(static_cast<std::uint16_t>(tile));
      }
    }
    add_neighbour_requests(requests, source, neighbours, values.on("multicast"), words, rng);
  }
  return requests;
}

Requests neighbours_2d(const Topology& topology, const Values& values, Rng& rng) {
  const std::uint16_t tiles = tile_count_of(topology);
  const WordDraw words = fixed_range_words(values);
  const auto columns = static_cast<std::int32_t>(values.integer("columns"));
  // Rounded up, so the last row may be partly filled: 10 tiles in 4 columns make 3 rows, the last
  // with 2 tiles.
  const std::int32_t rows = (tiles + columns - 1) / columns;
  const bool wrap = values.on("wrap");
  // The four straight steps come first, so taking only the first 4 entries leaves out the
  // diagonals.
  constexpr std::array<std::pair<std::int32_t, std::int32_t>, 8> STEPS{
      {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}}};
  const std::size_t step_count = values.on("diagonals") ? 8 : 4;
  Requests requests;
  std::vector<std::uint16_t> neighbours;
  for (std::uint16_t source = 0; source < tiles; ++source) {
    neighbours.clear();
    for (std::size_t s = 0; s < step_count; ++s) {
      std::int32_t row = source / columns + STEPS[s].first;
      std::int32_t column = source % columns + STEPS[s].second;
      if (wrap) {
        // Adding the size once is enough, since a step moves by at most 1.
        row = (row + rows) % rows;
        column = (column + columns) % columns;
      }
      const std::int32_t tile = row * columns + column;
      // The column test stops a step left from tile 4 in a 4-column grid from landing on tile 3, a
      // row up. The last test drops gaps in a partial last row, even after wrapping: with 10
      // tiles, going up from tile 2 reaches 10, which does not exist.
      if (row >= 0 && row < rows && column >= 0 && column < columns && tile < tiles)
        neighbours.push_back(static_cast<std::uint16_t>(tile));
    }
    add_neighbour_requests(requests, source, neighbours, values.on("multicast"), words, rng);
  }
  return requests;
}

// Each member multicasts to the rest of its group, so a group of n gives n requests, each with its
// own word count.
Requests group_all_gather(const Topology& topology, const Values& values, Rng& rng) {
  const WordDraw words = fixed_range_words(values);
  Requests requests;
  for (const auto& group : make_groups(topology, values, rng)) {
    for (const std::uint16_t member : group)
      requests.push_back(ordinary(member, others_in(group, member), words(rng)));
  }
  return requests;
}

// Each ordered pair within a group gets its own request and word count, so a group of n gives n *
// (n - 1) requests.
Requests group_all_to_all(const Topology& topology, const Values& values, Rng& rng) {
  const WordDraw words = fixed_range_words(values);
  Requests requests;
  for (const auto& group : make_groups(topology, values, rng)) {
    for (const std::uint16_t member : group) {
      for (const std::uint16_t other : others_in(group, member))
        requests.push_back(ordinary(member, {other}, words(rng)));
    }
  }
  return requests;
}

Requests transpose(const Topology& topology, const Values& values, Rng& rng) {
  const WordDraw words = fixed_range_words(values);
  const std::uint32_t half = topology.tile_count() / 2;
  // Capping rows at half keeps columns at 1 or more. Both rows and half must be positive for the
  // divisions to be defined.
  const std::uint32_t rows = std::min(values.integer("rows"), half);
  const std::uint32_t columns = half / rows;
  const std::uint32_t elements = rows * columns;  // tiles beyond a whole matrix stay idle
  Requests requests;
  // First the lower half sends to the upper, then the upper to the lower, with the same element
  // mapping both ways.
  for (const auto& [from, to] : {std::pair{0u, half}, std::pair{half, 0u}}) {
    for (std::uint32_t element = 0; element < elements; ++element) {
      const std::uint32_t row = element / columns;
      const std::uint32_t column = element % columns;
      // The sender's index is row-major and the receiver's column-major. With 12 tiles and 2 rows,
      // half is 6 and columns 3: element 1 is row 0, column 1, so tile 1 sends to 6 + 1 * 2 + 0 =
      // 8, and on the way back tile 7 sends to 2.
      requests.push_back(ordinary(static_cast<std::uint16_t>(from + element),
                                  {static_cast<std::uint16_t>(to + column * rows + row)},
                                  words(rng)));
    }
  }
  return requests;
}

Requests halves(const Topology& topology, const Values& values, Rng& rng) {
  const WordDraw words = fixed_range_words(values);
  const std::uint32_t half = topology.tile_count() / 2;
  const std::uint32_t shift = values.integer("shift");
  Requests requests;
  for (const auto& [from, to] : {std::pair{0u, half}, std::pair{half, 0u}}) {
    // With an odd tile count the last tile neither sends nor receives. When half is 0 the body
    // never runs, so the modulo by half is not reached.
    for (std::uint32_t i = 0; i < half; ++i) {
      // With half 4 and shift 1, tile 0 sends to 5 and tile 3 wraps round to 4. The rotation gives
      // every receiver exactly one sender.
      requests.push_back(ordinary(static_cast<std::uint16_t>(from + i),
                                  {static_cast<std::uint16_t>(to + (i + shift) % half)},
                                  words(rng)));
    }
  }
  return requests;
}

Requests mix(const Topology& topology, const Values& values, Rng& rng) {
  const std::uint16_t tiles = tile_count_of(topology);
  const WordDraw words(values);
  // Paired word counts have their own range and are uniform even when log-words is on.
  const WordDraw paired_words(values.integer("min-paired-words"),
                              values.integer("max-paired-words"));
  const std::uint32_t low = values.integer("min-receivers");
  const std::uint32_t high = values.integer("max-receivers");
  const double paired_share = values.real("paired-share");
  const double reserved_share = values.real("reserved-share");
  const std::uint32_t most_pairs = values.integer("max-pairs");
  const std::uint32_t reserved_tiles = values.integer("reserved-tiles");
  // Dereferences the result unchecked, so every tile must have a partner in this topology.
  const auto partner = [&](std::uint16_t tile) { return *topology.paired_logical(tile); };
  TileSet taken(tiles);
  Requests requests;
  for (std::uint32_t round = 0; round < values.integer("messages"); ++round) {
    for (std::uint16_t source = 0; source < tiles; ++source) {
      if (rng.chance(paired_share)) {
        // Whole pairs other than the sender's own; the sender's partner is reserved.
        TransferRequest request;
        request.source = source;
        request.paired = true;
        request.words = paired_words(rng);
        request.reserved = {partner(source)};
        taken.clear();
        taken.take(source);
        // Marks the sender's whole pair as taken, so the partner cannot be both reserved and a
        // receiver.
        taken.take(partner(source));
        // Only tiles / 2 - 1 pairs remain besides the sender's own, 7 of them for 16 tiles. The
        // cap lets the redraw loop below finish.
        const std::uint32_t pairs =
            std::min<std::uint32_t>(rng.between(1, most_pairs), tiles / 2u - 1u);
        while (request.receivers.size() < 2 * pairs) {
          const auto tile = static_cast<std::uint16_t>(rng.below(tiles));
          const std::uint16_t other = partner(tile);
          if (taken.taken(tile) || taken.taken(other))
            continue;
          taken.take(tile);
          taken.take(other);
          // Either tile of a pair may be the one drawn. Storing the lower first makes the receiver
          // order within a pair independent of which it was.
          request.receivers.push_back(std::min(tile, other));
          request.receivers.push_back(std::max(tile, other));
        }
        requests.push_back(std::move(request));
        continue;
      }
      const std::uint32_t count = words(rng);
      TransferRequest request = random_request(rng, taken, tiles, source, count, low, high);
      if (rng.chance(reserved_share)) {
        // `taken` still holds the source and receivers from random_request, so the reserved tiles
        // differ from both. Do not clear it in between. With 16 tiles and 5 receivers, 10 are
        // free, and fewer than reserved-tiles are taken if too few remain.
        const auto free = tiles - 1u - static_cast<std::uint32_t>(request.receivers.size());
        taken.draw(rng, reserved_tiles, free, request.reserved);
      }
      requests.push_back(std::move(request));
    }
  }
  return requests;
}

}  // namespace ondrix_exchange::workloads::detail
