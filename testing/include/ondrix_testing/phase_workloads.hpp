// Chip-scale exchange phases: the transfer lists of common communication patterns on the d440
// card, and the driver that places one list into a phase and measures the result.
//
// A workload is a list of multicasts (source, receivers, words) in logical tile numbers. The
// driver takes each one down the road every caller takes: plan it on the topology, patch the
// addresses (a fixed send address; on every receiving tile the next contiguous receive buffer),
// search its earliest offset from cycle 0, append it there; then finish the phase. A transfer
// that fails at any step is counted, its first error kept, and the next one is tried.
//
//   const auto topology = ondrix_exchange::Topology::d440();
//   const auto transfers = ondrix_bench::ring_shift(topology);
//   const ondrix_bench::PhaseResult result = ondrix_bench::run_phase(topology, transfers);
//
// The driver runs either the library's builder or the reference builder of the equality tests
// (reference_phase_builder.hpp), and reduces everything the builder returned to one digest, so
// that the two can be compared on whole workloads and against the golden digests of the tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ondrix/exchange/topology.hpp>
#include <ondrix/exchange/transfer_request.hpp>

namespace ondrix_bench {

// One multicast of the workload, before its buffers are chosen: run_phase gives each placed
// transfer the next buffers of its receivers, so a refused one takes none.
struct Transfer {
  std::uint16_t source = 0;
  std::vector<std::uint16_t> receivers;
  std::uint32_t words = 0;
};

// Where every sender reads its words (one fixed, valid byte address for all).
inline constexpr std::uint32_t SEND_BYTE_ADDRESS = 0x20000;
// The first receive buffer of every tile; later buffers follow contiguously.
inline constexpr std::uint32_t FIRST_RECEIVE_BYTE_ADDRESS = 0x50000;
// The seed of every randomized workload.
inline constexpr std::uint64_t WORKLOAD_SEED = 0x0d440be4c4;

// Tile i sends 64 words to tile (i + 1) mod tile_count.
[[nodiscard]] std::vector<Transfer> ring_shift(const ondrix_exchange::Topology& topology);

// Every tile multicasts 64 words to its neighbours on the physical grid: the tiles one row up
// and down and one raw column left and right (same lane and parity bits), where they exist.
[[nodiscard]] std::vector<Transfer> halo(const ondrix_exchange::Topology& topology);

// Groups of 16 consecutive logical tiles; every member multicasts 32 words to the other 15.
[[nodiscard]] std::vector<Transfer> group_all_gather(const ondrix_exchange::Topology& topology);

// Sources 0 to source_count - 1 in turn each multicast 256 words to every other tile. When a
// multicast to all of them cannot be planned, the receivers are cut, in tile order, into the
// fewest equal groups that all plan; `receiver_groups` reports how many per source (1: none cut).
struct BroadcastWorkload {
  std::vector<Transfer> transfers;
  std::uint32_t receiver_groups = 1;
  std::string planning_error;  // the refusal that forced the cut; empty when none
};
[[nodiscard]] BroadcastWorkload broadcast(const ondrix_exchange::Topology& topology,
                                          std::uint16_t source_count);

// k rounds; in each, every tile sends one transfer of 1..=512 words to 1..=4 distinct random
// receivers other than itself (all uniform, seeded with `seed`).
[[nodiscard]] std::vector<Transfer> random_sparse(const ondrix_exchange::Topology& topology,
                                                  std::uint32_t rounds, std::uint64_t seed);

// Groups of 16 consecutive logical tiles; every member sends its own 32-word block to each of
// the other 15 (15 single-receiver transfers per member, different data for each).
[[nodiscard]] std::vector<Transfer> group_all_to_all(const ondrix_exchange::Topology& topology);

// The two halves of the chip (logical tiles below and from tile_count / 2) as row-major
// matrices of 32 rows; the element at (row, column) of each half sends 256 words to the element
// at (column, row) of the other half's transposed matrix.
[[nodiscard]] std::vector<Transfer> half_transpose(const ondrix_exchange::Topology& topology);

// Every tile multicasts 64 words to its up to 8 neighbours on the physical grid: one row and/or
// one raw column away (same lane and parity bits), where they exist.
[[nodiscard]] std::vector<Transfer> stencil8(const ondrix_exchange::Topology& topology);

// One step of a bidirectional ring reduce-scatter in logical order: every tile sends one
// 128-word chunk to its successor and another to its predecessor.
[[nodiscard]] std::vector<Transfer> ring_reduce_scatter(const ondrix_exchange::Topology& topology);

// The workload as transfer requests with the benchmark's addresses: every sender reads from
// SEND_BYTE_ADDRESS; every receiver's buffers follow each other from FIRST_RECEIVE_BYTE_ADDRESS
// in list order, one address per receiver.
[[nodiscard]] std::vector<ondrix_exchange::TransferRequest> requests_of(
    const ondrix_exchange::Topology& topology, std::span<const Transfer> transfers);

// FNV-1a over 32-bit values (each as four bytes, least significant first) and texts.
class PhaseDigest {
 public:
  void add(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
      add_byte(static_cast<std::uint8_t>(value >> shift));
  }
  void add(std::string_view text) {
    add(static_cast<std::uint32_t>(text.size()));
    for (const char c : text)
      add_byte(static_cast<std::uint8_t>(c));
  }
  [[nodiscard]] std::uint64_t value() const { return state_; }

 private:
  void add_byte(std::uint8_t byte) {
    state_ ^= byte;
    state_ *= 0x100000001b3ull;
  }
  std::uint64_t state_ = 0xcbf29ce484222325ull;
};

// The builder a phase is built with.
enum class Builder : std::uint8_t {
  Library,    // ondrix_exchange::PhaseProgramBuilder
  Reference,  // the straightforward builder the library's one must equal
};

// What one phase cost and produced. Times are wall-clock seconds.
struct PhaseResult {
  std::uint64_t transfers_requested = 0;
  std::uint64_t transfers_placed = 0;
  std::uint64_t transfers_failed = 0;
  std::string first_error;  // "<step>: <error>" of the first failure; empty without failures
  bool finished = false;    // finish produced the phase
  std::string finish_error;
  double plan_seconds = 0;    // multicast planning and address patching
  double search_seconds = 0;  // earliest_transfer_offset
  double append_seconds = 0;  // append_transfer_at
  double finish_seconds = 0;  // finish
  // Heap allocations made by earliest_transfer_offset and append_transfer_at, counted by the
  // benchmark binary's operator new (heap_allocations); 0 in a binary that does not count.
  std::uint64_t search_allocations = 0;
  std::uint64_t append_allocations = 0;
  std::uint32_t event_cycles = 0;
  // max over tiles of max(words it sends, words it receives), over the placed transfers: no
  // phase can be shorter, since a tile sends and receives one word per cycle.
  std::uint64_t lower_bound_cycles = 0;
  std::uint64_t busy_tiles = 0;
  std::uint64_t program_words = 0;  // total length of the emitted programs
  // Over every builder result in call order (each offset or search error, each timing or append
  // error), then the finish: its error, or every tile's program words and event cycles and the
  // phase's event cycles. Computed outside the timed steps.
  std::uint64_t digest = 0;
};

[[nodiscard]] PhaseResult run_phase(const ondrix_exchange::Topology& topology,
                                    std::span<const Transfer> transfers,
                                    Builder builder = Builder::Library);

// The heap allocations this thread has made so far, when the binary counts them (the benchmark
// binary replaces the global operator new to do so); 0 otherwise.
[[nodiscard]] std::uint64_t heap_allocations();
// Counts one allocation; called by a counting operator new.
void count_heap_allocation();

// Peak resident set size of this process so far, in bytes (getrusage).
[[nodiscard]] double peak_resident_bytes();

}  // namespace ondrix_bench
