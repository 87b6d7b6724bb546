// simulate_phase: runs the emitted programs of one exchange phase on a cycle-level model of the
// exchange fabric and reports where every word went.
//
// The simulator reads nothing but the instruction words (through the decoder), the word
// constants and the target topology; it never sees the plans, schedules or windows the programs
// were built from, so a fault shared by a schedule and its program still shows here. Words are
// tracked by provenance (the tile and byte address they were read from), not by value. The model
// and the reason for each of its rules are written down in docs/fabric-model.md.
//
// Takes: the topology, one optional program per logical tile (as PhasePrograms holds them) and,
// optionally, each tile's event cycles. Hands on: per tile, the words its mux captured and the
// words written into its memory, the faults met, and the selections that captured nothing.
// Activity is kept as runs (consecutive words of one message), so a phase of millions of words
// stays small; `captures()`, `writes()` and `final_image()` expand a tile's runs word by word.
//
//   const auto simulation = simulate_phase(topology, phase.programs, phase.tile_event_cycles);
//   for (const MemoryWrite& write : simulation->tiles[receiver].writes()) { ... }
//
// Tiles are logical tile numbers throughout; cycles count from the start of the phase.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/target/topology.hpp"

namespace ondrix_exchange::simulation {

// Bytes of memory on every tile: the range an incoming pointer (an 18-bit word address) can
// name. A write or a send read at or beyond it is a fault.
inline constexpr std::uint32_t TILE_MEMORY_BYTES = 0x100000;

// One word captured by a tile's incoming mux (an 8-byte word for a paired 64-bit receive).
struct Capture {
  std::uint32_t cycle = 0;
  std::uint16_t source_tile = 0;
  std::uint32_t source_byte_address = 0;

  friend bool operator==(const Capture&, const Capture&) = default;
};

// One 4-byte memory word written on a tile: where it went and where it was read from. A 64-bit
// word is written as two of them on the same cycle.
struct MemoryWrite {
  std::uint32_t cycle = 0;
  std::uint32_t byte_address = 0;
  std::uint16_t source_tile = 0;
  std::uint32_t source_byte_address = 0;

  friend bool operator==(const MemoryWrite&, const MemoryWrite&) = default;
};

// Consecutive words of one message captured on consecutive cycles.
struct CaptureRun {
  std::uint32_t cycle = 0;  // of the first word
  std::uint32_t words = 0;
  std::uint16_t source_tile = 0;
  std::uint32_t source_byte_address = 0;  // of the first word
  std::uint32_t word_bytes = 4;           // 4, or 8 for a paired 64-bit receive

  friend bool operator==(const CaptureRun&, const CaptureRun&) = default;
};

// Consecutive words written on consecutive cycles at consecutive addresses.
struct WriteRun {
  std::uint32_t cycle = 0;  // of the first word
  std::uint32_t words = 0;
  std::uint32_t byte_address = 0;  // of the first word
  std::uint16_t source_tile = 0;
  std::uint32_t source_byte_address = 0;
  std::uint32_t word_bytes = 4;  // 4, or 8 for a paired 64-bit receive

  friend bool operator==(const WriteRun&, const WriteRun&) = default;
};

// What one tile's memory holds at the end of the phase at one 4-byte address, and since when.
struct ImageWord {
  std::uint32_t byte_address = 0;
  std::uint16_t source_tile = 0;
  std::uint32_t source_byte_address = 0;
  std::uint32_t cycle = 0;

  friend bool operator==(const ImageWord&, const ImageWord&) = default;
};

struct TileActivity {
  // In cycle order.
  std::vector<CaptureRun> capture_runs;
  // In cycle order (the order the memory saw them).
  std::vector<WriteRun> write_runs;

  // The runs word by word, in cycle order.
  [[nodiscard]] std::vector<Capture> captures() const;
  [[nodiscard]] std::vector<MemoryWrite> writes() const;
  // The last word written at every address written at all, in address order.
  [[nodiscard]] std::vector<ImageWord> final_image() const;

  friend bool operator==(const TileActivity&, const TileActivity&) = default;
};

enum class FaultKind : std::uint8_t {
  UnreadableWord,         // a word the decoder does not know, or a cut SENDPICP pair (value: word)
  UnknownMux,             // an XPIC control naming neither a tile nor the neutral mux (value: mux)
  FormatValue,            // a format control other than 0, 1 or 2 (value: the format value)
  EndsBeforeEventCycles,  // the program ends before the tile's event cycles (value: its end)
  OverlappingSends,       // one outgoing lane carries two words in one cycle (value: the other
                          // sending tile, the partner whose 64-bit send drives this lane)
  SendWithoutAddress,     // a send-off or SENDPIC word with no send to continue (value: word)
  ReadOutsideMemory,      // a send reads at or beyond TILE_MEMORY_BYTES (value: byte address)
  PointerNeverSet,        // a captured word reaches memory before any pointer (value: words)
  WriteOutsideMemory,     // a write at or beyond TILE_MEMORY_BYTES (value: byte address)
  WriteCollision,         // two words reach one tile's memory in one cycle (value: source tile)
  WidthMismatch,          // 64-bit words outside a format window, or 32-bit ones inside one;
                          // they are not written (value: words)
  FormatDirection,        // 64-bit words under a format that is not their route's direction
                          // (value: the format)
};

struct Fault {
  std::uint16_t tile = 0;
  std::uint32_t cycle = 0;
  FaultKind kind = FaultKind::UnreadableWord;
  // The kind's detail, named beside each kind above.
  std::uint32_t value = 0;

  friend bool operator==(const Fault&, const Fault&) = default;
};

// A selection of a sending tile during which the mux captured nothing: reported, not a fault.
struct IdleSelection {
  std::uint16_t tile = 0;
  std::uint32_t cycle = 0;                 // the selection takes effect
  std::optional<std::uint32_t> end_cycle;  // the next control; absent when none follows
  std::uint32_t mux = 0;                   // the physical tile selected
  bool paired = false;

  friend bool operator==(const IdleSelection&, const IdleSelection&) = default;
};

struct Simulation {
  // Indexed by logical tile.
  std::vector<TileActivity> tiles;
  // Sorted by cycle, then tile.
  std::vector<Fault> faults;
  std::vector<IdleSelection> idle_selections;
  // Words every tile sent, captured and wrote (a 64-bit word counts once per receiving tile).
  std::uint64_t sent_words = 0;
  std::uint64_t captured_words = 0;
  std::uint64_t written_words = 0;

  friend bool operator==(const Simulation&, const Simulation&) = default;
};

// Runs every program from cycle 0. `programs` holds one entry per logical tile of `topology`;
// `tile_event_cycles` is empty or holds one entry per tile. Errors: Schedule "simulated program
// count" or "simulated event cycle count" when a list has the wrong length. Everything a program
// does wrong is a fault of the result, not an error.
[[nodiscard]] std::expected<Simulation, ExchangeError> simulate_phase(
    const ondrix_target::topology::Topology& topology,
    std::span<const std::optional<std::vector<std::uint32_t>>> programs,
    std::span<const std::uint32_t> tile_event_cycles);

// Debug forms, e.g. `Fault { tile: 3, cycle: 166, kind: PointerNeverSet, value: 52 }`.
std::ostream& operator<<(std::ostream& out, const Capture& capture);
std::ostream& operator<<(std::ostream& out, const MemoryWrite& write);
std::ostream& operator<<(std::ostream& out, const CaptureRun& run);
std::ostream& operator<<(std::ostream& out, const WriteRun& run);
std::ostream& operator<<(std::ostream& out, const ImageWord& word);
std::ostream& operator<<(std::ostream& out, const TileActivity& activity);
std::ostream& operator<<(std::ostream& out, FaultKind kind);
std::ostream& operator<<(std::ostream& out, const Fault& fault);
std::ostream& operator<<(std::ostream& out, const IdleSelection& selection);
std::ostream& operator<<(std::ostream& out, const Simulation& simulation);

}  // namespace ondrix_exchange::simulation
