// The family sweep's parameter points. The full points reach the ends of the ranges that
// matter to the scheduler: 1 and 256 messages per tile, 1 and 64 receivers (up to the whole card
// for wide multicasts), uniform and log-uniform words up to 4096, 1 and 64 hot tiles, group sizes 4
// to 64, paired shares up to one half. The quick points keep each shape at a few hundred requests
// of a few words.
#include "family_sweep_points.hpp"

namespace ondrix_bench {

// The order of the returned points is the order in which main runs and prints them, each once per
// seed. The family views refer to string literals, so they stay valid after the call. Settings are
// matched by name, and one that is left out keeps its family's default, so a point lists only what
// it changes.
std::vector<SweepPoint> sweep_points(SweepSize size) {
  // The two lists are independent: a new family needs a point in both, or --family with its name
  // selects nothing in one of the sizes and the run ends with an empty table.
  if (size == SweepSize::Quick) {
    // Eleven points, 33 instances at the 3 seeds of --quick. The ten families get one each, except
    // random-sparse, which has a second point for many receivers: 48 to 64 of them, with log-words
    // set. Equal minimum and maximum pin a value, as in neighbours-1d, where messages have exactly
    // 16 words.
    return {
        {"random-sparse", {{"messages", 1}, {"max-words", 32}, {"max-receivers", 8}}},
        {"random-sparse",
         {{"messages", 1},
          {"max-words", 256},
          {"log-words", 1},
          {"min-receivers", 48},
          {"max-receivers", 64}}},
        {"wide-multicast", {{"share", 0.05}, {"max-words", 32}, {"max-receivers", 64}}},
        {"hotspot", {{"messages", 1}, {"max-words", 32}}},
        {"neighbours-1d", {{"reach", 2}, {"min-words", 16}, {"max-words", 16}}},
        {"neighbours-2d", {{"diagonals", 1}, {"min-words", 8}, {"max-words", 24}}},
        {"all-gather", {{"group-size", 8}, {"scattered", 1}, {"min-words", 8}, {"max-words", 16}}},
        {"all-to-all", {{"group-size", 4}, {"min-words", 4}, {"max-words", 16}}},
        {"transpose", {{"min-words", 8}, {"max-words", 64}}},
        {"halves", {{"shift", 7}, {"min-words", 8}, {"max-words", 64}}},
        {"mix",
         {{"messages", 1},
          {"max-words", 32},
          {"paired-share", 0.3},
          {"max-paired-words", 96},
          {"reserved-share", 0.3}}},
    };
  }
  // Thirty-three points, so 330 instances at the default 10 seeds; --family mix --seeds 3 picks
  // three of them and runs 9. An empty settings list is a real point: it runs the family on its
  // defaults and is printed as "defaults". Random-sparse and wide-multicast have no such point.
  // Where minimum and maximum are equal, as with 64 and 64 receivers, the seed cannot vary that
  // quantity, which isolates the effect of the others.
  return {
      {"random-sparse", {{"messages", 8}, {"max-words", 1024}, {"max-receivers", 8}}},
      {"random-sparse", {{"messages", 8}, {"max-words", 4096}, {"log-words", 1}}},
      {"random-sparse",
       {{"messages", 64}, {"max-words", 128}, {"min-receivers", 2}, {"max-receivers", 6}}},
      {"random-sparse", {{"messages", 256}, {"max-words", 64}}},
      {"random-sparse",
       {{"messages", 4}, {"max-words", 256}, {"min-receivers", 32}, {"max-receivers", 64}}},
      {"random-sparse",
       {{"messages", 1}, {"max-words", 512}, {"min-receivers", 64}, {"max-receivers", 64}}},
      {"wide-multicast",
       {{"share", 0.25},
        {"min-words", 16},
        {"max-words", 128},
        {"min-receivers", 16},
        {"max-receivers", 48}}},
      {"wide-multicast",
       {{"share", 0.1}, {"max-words", 512}, {"min-receivers", 64}, {"max-receivers", 64}}},
      {"wide-multicast", {{"share", 0.05}, {"min-receivers", 128}, {"max-receivers", 256}}},
      {"wide-multicast", {{"share", 0.02}, {"min-receivers", 512}, {"max-receivers", 1471}}},
      {"wide-multicast",
       {{"share", 0.5},
        {"messages", 2},
        {"max-words", 1024},
        {"log-words", 1},
        {"min-receivers", 16},
        {"max-receivers", 64}}},
      {"hotspot", {}},
      {"hotspot", {{"hot-tiles", 1}, {"hot-share", 0.5}, {"messages", 4}, {"max-words", 64}}},
      {"hotspot",
       {{"hot-tiles", 64},
        {"messages", 16},
        {"max-words", 256},
        {"min-receivers", 1},
        {"max-receivers", 4}}},
      {"neighbours-1d", {}},
      {"neighbours-1d", {{"reach", 4}, {"multicast", 0}, {"min-words", 1}, {"max-words", 512}}},
      {"neighbours-1d", {{"reach", 8}, {"wrap", 0}, {"min-words", 128}, {"max-words", 128}}},
      {"neighbours-2d", {}},
      {"neighbours-2d", {{"diagonals", 1}, {"min-words", 1}, {"max-words", 256}}},
      {"neighbours-2d",
       {{"columns", 46}, {"wrap", 1}, {"multicast", 0}, {"min-words", 64}, {"max-words", 64}}},
      {"all-gather", {}},
      {"all-gather", {{"group-size", 64}, {"scattered", 1}, {"min-words", 1}, {"max-words", 64}}},
      {"all-gather", {{"group-size", 4}, {"min-words", 1}, {"max-words", 1024}}},
      {"all-to-all", {}},
      {"all-to-all", {{"group-size", 8}, {"scattered", 1}, {"min-words", 1}, {"max-words", 256}}},
      {"all-to-all", {{"group-size", 32}, {"min-words", 16}, {"max-words", 16}}},
      {"transpose", {}},
      {"transpose", {{"rows", 16}, {"min-words", 1}, {"max-words", 1024}}},
      {"halves", {}},
      {"halves", {{"shift", 100}, {"min-words", 1}, {"max-words", 1024}}},
      {"mix", {}},
      {"mix", {{"paired-share", 0.5}, {"max-pairs", 4}, {"max-paired-words", 512}}},
      {"mix",
       {{"messages", 16},
        {"max-words", 128},
        {"paired-share", 0.1},
        {"reserved-share", 0.5},
        {"reserved-tiles", 4}}},
  };
}

}  // namespace ondrix_bench
