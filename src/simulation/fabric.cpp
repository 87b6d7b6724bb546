// The fabric model: programs decoded into sends and receive controls, mux selections met with
// the words passing the mux, captured words written through the incoming pointer.
//
// Every stage works on runs of consecutive words, never on idle cycles: a selection is
// intersected with the sends that pass the mux while it holds, a captured run becomes a write
// run one write latency later, and a write run is cut only where a pointer or format control
// takes effect inside it. docs/fabric-model.md gives the reason for every constant below.
#include "ondrix/simulation/fabric.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <utility>
#include <variant>

#include "ondrix/exchange/diagnostic/decoder.hpp"
#include "ondrix/exchange/words.hpp"
#include "print_support.hpp"

namespace ondrix_exchange::simulation {
namespace {

using ondrix_exchange::detail::hex;
using ondrix_exchange::detail::print_sequence;

namespace topo = ondrix_target::topology;
namespace diag = ondrix_exchange::diagnostic;

// A word sent at cycle s passes the mux of a tile at s + time_to_mux + MUX_PASS_CYCLES.
constexpr std::int64_t MUX_PASS_CYCLES = 1;
// A captured word is written WRITE_LATENCY_CYCLES + WRITE_LATENCY_CYCLES_PER_ROW * row cycles
// after it passed the mux (for a 64-bit word: after its later lane passed).
constexpr std::int64_t WRITE_LATENCY_CYCLES = 52;
// A tile in row 3 therefore writes 52 + 2 * 3 = 58 cycles after the pass.
constexpr std::int64_t WRITE_LATENCY_CYCLES_PER_ROW = 2;
// A 64-bit word takes the tile's format FORMAT_LEAD_CYCLES before it is written.
constexpr std::int64_t FORMAT_LEAD_CYCLES = 2;

// Send control: bits 1..0 the route directions, bit 2 a 64-bit paired send.
constexpr std::uint32_t SEND_ROUTE_MASK = 0x3;
// A send control of 0x6 is thus a 64-bit send on route 2, and 0x1 a 32-bit send on route 1.
constexpr std::uint32_t SEND_PAIRED_BIT = 0x4;
// Format control values: 0 ends a paired format window, 1 and 2 (a route direction) start one.
constexpr std::uint32_t FORMAT_END = 0;
// add_control() drops format controls above this value, so format_windows() can treat whatever is
// not FORMAT_END as the start of a window.
constexpr std::uint32_t FORMAT_LAST_START = 2;
// The two tiles of a pair differ in the lane bit of their physical numbers.
constexpr std::uint32_t LANE_BIT = 0x2;
// Physical tile number: [10..6 row | ...].
constexpr std::uint32_t ROW_SHIFT = 6;
// Applied after the shift: physical tile 325 gives 325 >> 6 = 5, so row 5.
constexpr std::uint32_t ROW_MASK = 0x1f;
constexpr std::uint32_t WORD_BYTES = 4;
// The word width doubles as the mark of a paired run: later stages compare word_bytes with this
// value instead of carrying a separate flag.
constexpr std::uint32_t PAIRED_WORD_BYTES = 8;

// End of a selection or format window that nothing closes. Test for it before doing arithmetic:
// adding a lead or latency to it would overflow the signed type.
constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::max();
// The results hold 32-bit cycles while the model computes in 64 bits. Keeping this limit as a
// 64-bit value lets LAST_CYCLE + 1 serve as an exclusive bound without wrapping.
constexpr std::int64_t LAST_CYCLE = std::numeric_limits<std::uint32_t>::max();

// One payload instruction's words on the fabric: word k leaves at cycle + k, read from
// byte_address + k * word_bytes.
struct SendRun {
  std::int64_t cycle = 0;
  std::uint32_t words = 0;
  std::uint32_t byte_address = 0;
  std::uint32_t word_bytes = WORD_BYTES;
  // A mask of directions, tested against the single direction from sender to receiver.
  // decode_send() stores no run whose mask is zero.
  std::uint32_t route = 0;
};

// A raw control word with the cycle at which it takes effect, which is later than the cycle its
// instruction was issued. The fields inside value are read by the stage that uses them.
struct Control {
  std::int64_t cycle = 0;
  std::uint32_t value = 0;
};

// What decode() leaves of one program. The sends are read by the captures of other tiles, while
// the controls steer the tile's own mux and memory writes.
struct DecodedTile {
  std::vector<SendRun> sends;  // in cycle order, as the program issues them
  std::vector<Control> xpic;   // in program order; cycles may be out of order
  std::vector<Control> pic;
};

// A captured run on its way to memory.
struct PendingWrite {
  // Cycle at which the first word is written, with word k following at cycle + k. capture_from()
  // fills it in for each writing tile, because the latency depends on that tile.
  std::int64_t cycle = 0;
  std::uint32_t words = 0;
  std::uint16_t source_tile = 0;
  std::uint32_t source_physical = 0;
  std::uint32_t source_byte_address = 0;
  std::uint32_t word_bytes = WORD_BYTES;
};

// Runs one simulation from decoded programs through captures to memory writes. The topology and
// both spans are borrowed and must outlive the object. It is good for one run(), which moves the
// result out and leaves the decoded and pending lists filled.
class FabricRun {
 public:
  FabricRun(const topo::Topology& topology,
            std::span<const std::optional<std::vector<std::uint32_t>>> programs,
            std::span<const std::uint32_t> tile_event_cycles)
      : topology_(topology), programs_(programs), tile_event_cycles_(tile_event_cycles) {}

  // Each stage finishes for all tiles before the next begins. A capture reads the sends of other
  // tiles, so decoding must be complete; a paired capture queues writes on the partner tile too,
  // so no tile may write before the last capture is done.
  Simulation run() {
    const auto map = topology_.logical_to_physical();
    // One more than the highest physical number. Physical numbers may have gaps, so this can
    // exceed the number of logical tiles.
    std::uint32_t size = 0;
    for (const std::uint16_t physical : map)
      size = std::max<std::uint32_t>(size, physical + 1u);
    // Gaps keep nullopt, which is how logical() tells that a physical number belongs to no tile of
    // the topology.
    physical_to_logical_.assign(size, std::nullopt);
    for (std::size_t logical = 0; logical < map.size(); ++logical)
      physical_to_logical_[map[logical]] = static_cast<std::uint16_t>(logical);

    // These three lists are indexed by logical tile number, unlike physical_to_logical_ and the
    // lanes in check_lanes().
    result_.tiles.resize(map.size());
    decoded_.resize(map.size());
    pending_.resize(map.size());
    for (std::size_t tile = 0; tile < map.size(); ++tile)
      decode(static_cast<std::uint16_t>(tile));
    check_lanes();
    for (std::size_t tile = 0; tile < map.size(); ++tile)
      capture(static_cast<std::uint16_t>(tile));
    for (std::size_t tile = 0; tile < map.size(); ++tile)
      write(static_cast<std::uint16_t>(tile));

    // Stages append faults in their own order, so the list is sorted by cycle and then tile. The
    // stable sort keeps faults of one tile in one cycle in the order they were found.
    std::ranges::stable_sort(result_.faults, [](const Fault& left, const Fault& right) {
      return std::pair(left.cycle, left.tile) < std::pair(right.cycle, right.tile);
    });
    // A member is not moved implicitly on return; without the explicit move all run lists would be
    // copied.
    return std::move(result_);
  }

 private:
  std::uint32_t physical(std::uint16_t logical) const {
    return topology_.logical_to_physical()[logical];
  }
  // Gives nullopt both for a number past the end of the table and for a gap inside it, so callers
  // can pass a mux value straight from a control word.
  std::optional<std::uint16_t> logical(std::uint32_t physical_tile) const {
    if (physical_tile >= physical_to_logical_.size())
      return std::nullopt;
    return physical_to_logical_[physical_tile];
  }

  // Records the fault and lets the simulation go on. The cycle is clamped to the 32-bit range,
  // since writes can be due later than LAST_CYCLE.
  void fault(std::uint16_t tile, std::int64_t cycle, FaultKind kind, std::uint32_t value) {
    const auto clamped = static_cast<std::uint32_t>(std::clamp<std::int64_t>(cycle, 0, LAST_CYCLE));
    result_.faults.push_back({tile, clamped, kind, value});
  }

  // --- programs to sends and controls ------------------------------------------------------

  // Where a send-off or SENDPIC word continues: the address after the last payload
  // instruction, with its width and route.
  struct OutgoingRegister {
    // Empty until the program's first payload instruction with an explicit address; a continuing
    // send before that has nowhere to read from.
    std::optional<std::uint32_t> next_byte_address;
    std::uint32_t word_bytes = WORD_BYTES;
    std::uint32_t route = 0;
  };

  // Walks the program once, keeping the tile's clock in cycle and its position in offset. A tile
  // without a program stays at cycle 0, so it is still reported below when event cycles are
  // expected of it.
  void decode(std::uint16_t tile) {
    const std::optional<std::vector<std::uint32_t>>& program = programs_[tile];
    std::int64_t cycle = 0;
    if (program) {
      DecodedTile& decoded = decoded_[tile];
      OutgoingRegister outgoing;
      const std::span<const std::uint32_t> words = *program;
      std::size_t offset = 0;
      while (offset < words.size()) {
        // Without a decoded operation there is no width to step over, so decoding stops here. The
        // clock keeps the cycle reached so far, and the check after the loop may report the early
        // end as well.
        const auto decoded_operation = diag::decode_operation(words, offset);
        if (!decoded_operation) {
          fault(tile, cycle, FaultKind::UnreadableWord, words[offset]);
          break;
        }
        const std::int64_t start = cycle;
        const std::uint32_t word = words[offset];
        // From here on start is the cycle of issue and cycle the one after the operation.
        // Advancing before the dispatch also counts the advance of a Return towards the program's
        // length.
        cycle += decoded_operation->advance;
        offset += decoded_operation->width;
        const diag::PlanOperation& operation = decoded_operation->operation;
        if (std::holds_alternative<diag::Return>(operation))
          break;  // the program ends here; words after its return never run
        // Unlike a failed decode, an unknown word comes with a width and an advance, so it is
        // reported and the timeline continues behind it.
        if (const auto* unknown = std::get_if<diag::Unknown>(&operation)) {
          fault(tile, start, FaultKind::UnreadableWord, unknown->word);
        } else if (const auto* control = std::get_if<diag::IncomingControl>(&operation)) {
          // A control of its own takes effect once its operation has advanced the clock, while one
          // carried by a send takes effect one cycle after issue. Issued at 10 with an advance of
          // 5, the first acts at 15 and the second at 11.
          add_control(tile, decoded, *control, cycle);
        } else if (const auto* send = std::get_if<diag::Send>(&operation)) {
          for (const diag::IncomingControl& carried : send->controls)
            add_control(tile, decoded, carried, start + 1);
          decode_send(tile, decoded, *send, start, word, outgoing);
        }
      }
    }
    // An empty span turns this check off. A program that runs longer than its event cycles is not
    // reported here; a shorter one is, at the cycle where it ended.
    if (!tile_event_cycles_.empty() && cycle < tile_event_cycles_[tile])
      fault(tile, cycle, FaultKind::EndsBeforeEventCycles, static_cast<std::uint32_t>(cycle));
  }

  // A payload instruction issued at `start`: its words on the fabric from their source address.
  void decode_send(std::uint16_t tile, DecodedTile& decoded, const diag::Send& send,
                   std::int64_t start, std::uint32_t word, OutgoingRegister& outgoing) {
    // Must run before an operand is turned into bytes, because the scale is the width set here. A
    // missing send control is passed as 0, which means 32-bit words and no route.
    const auto take_send_control = [&](std::uint32_t send_control) {
      outgoing.word_bytes = (send_control & SEND_PAIRED_BIT) != 0 ? PAIRED_WORD_BYTES : WORD_BYTES;
      outgoing.route = send_control & SEND_ROUTE_MASK;
    };
    std::uint32_t byte_address = 0;
    switch (send.encoding) {
      case diag::SendEncoding::Explicit:
      case diag::SendEncoding::PicPair: {
        // The early return below leaves the outgoing register alone, so a message can be continued
        // after a pair that only carried controls.
        const std::uint32_t send_control = send.send_control.value_or(0);
        // A pair without route directions only holds the timeline for its controls.
        if (send.encoding == diag::SendEncoding::PicPair && (send_control & SEND_ROUTE_MASK) == 0)
          return;
        take_send_control(send_control);
        // The operand counts words of the send's own width: 0x100 is byte address 0x400 for a
        // 32-bit send and 0x800 for a paired one.
        byte_address = send.raw_operand * outgoing.word_bytes;
        break;
      }
      case diag::SendEncoding::Offset:
      case diag::SendEncoding::Pic:
        if (!outgoing.next_byte_address) {
          fault(tile, start, FaultKind::SendWithoutAddress, word);
          return;
        }
        byte_address = *outgoing.next_byte_address;
        // A send-off word carries its own send control and skips its offset field's words; a
        // SENDPIC word has neither and continues the message as it is.
        if (send.encoding == diag::SendEncoding::Offset) {
          // The offset counts words of the new width. With the next address at 0x1000, an offset
          // of 2 on a paired send reads from 0x1000 + 2 * 8 = 0x1010.
          take_send_control(send.send_control.value_or(0));
          byte_address += send.raw_operand * outgoing.word_bytes;
        }
        break;
    }
    // Summed in 64 bits so that a run past the 32-bit range compares as too large instead of
    // wrapping to a small address.
    const std::uint64_t end =
        std::uint64_t{byte_address} + std::uint64_t{send.words} * outgoing.word_bytes;
    // The value reported is the first address outside memory: the limit itself when the run
    // crosses it, or the run's start when it begins beyond. The run is kept in either case, so
    // receivers still see its words.
    if (end > TILE_MEMORY_BYTES)
      fault(tile, start, FaultKind::ReadOutsideMemory, std::max(byte_address, TILE_MEMORY_BYTES));
    outgoing.next_byte_address = static_cast<std::uint32_t>(end);
    // The next address has already moved by now, so a send without a route advances the message
    // but puts nothing on the fabric and counts no sent words.
    if (outgoing.route != 0) {
      decoded.sends.push_back(
          {start, send.words, byte_address, outgoing.word_bytes, outgoing.route});
      // Counts fabric words, so a 64-bit word counts once, as it does in captured_words and
      // written_words.
      result_.sent_words += send.words;
    }
  }

  void add_control(std::uint16_t tile, DecodedTile& decoded, const diag::IncomingControl& control,
                   std::int64_t cycle) {
    if (control.stream == diag::IncomingControlStream::Xpic) {
      decoded.xpic.push_back({cycle, control.value});
      return;
    }
    // The selector tells the two uses of a PIC control apart: non-zero is a format control with a
    // small range of values, zero an incoming pointer, whose value is not limited here. A rejected
    // format control neither opens nor closes a window.
    if (field::PIC_SELECTOR.read(control.value) != 0 &&
        field::PIC_VALUE.read(control.value) > FORMAT_LAST_START) {
      fault(tile, cycle, FaultKind::FormatValue, field::PIC_VALUE.read(control.value));
      return;
    }
    decoded.pic.push_back({cycle, control.value});
  }

  // --- outgoing lanes ----------------------------------------------------------------------

  // A 64-bit send drives the lanes of both tiles of the sender's pair; no lane carries two
  // words in one cycle.
  void check_lanes() {
    // One send's occupation of a lane over the half-open range [start, end): a send ending at 10
    // and another starting at 10 do not overlap.
    struct LaneUse {
      std::int64_t start;
      std::int64_t end;
      std::uint16_t sender;
    };
    // Indexed by physical number, gaps included, because a paired send can drive a lane that has
    // no logical tile.
    std::vector<std::vector<LaneUse>> lanes(physical_to_logical_.size());
    for (std::size_t tile = 0; tile < decoded_.size(); ++tile) {
      const std::uint32_t own = physical(static_cast<std::uint16_t>(tile));
      for (const SendRun& send : decoded_[tile].sends) {
        const LaneUse use{send.cycle, send.cycle + send.words, static_cast<std::uint16_t>(tile)};
        lanes[own].push_back(use);
        // Flipping the lane bit gives the other half of the pair: 5 and 7 name each other. The
        // bound matters for a highest tile whose partner would lie past the table.
        if (send.word_bytes == PAIRED_WORD_BYTES && (own ^ LANE_BIT) < lanes.size())
          lanes[own ^ LANE_BIT].push_back(use);
      }
    }
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
      std::vector<LaneUse>& uses = lanes[lane];
      std::ranges::sort(uses, {}, &LaneUse::start);
      for (std::size_t i = 1; i < uses.size(); ++i) {
        if (uses[i].start < uses[i - 1].end) {
          // The fault goes to the tile that owns the lane and names the other sender. A lane
          // without a logical tile is charged to the later sender instead. When the owner overlaps
          // with itself, the value is its own number.
          const std::uint16_t owner =
              logical(static_cast<std::uint32_t>(lane)).value_or(uses[i].sender);
          const std::uint16_t other = uses[i].sender == owner ? uses[i - 1].sender : uses[i].sender;
          fault(owner, uses[i].start, FaultKind::OverlappingSends, other);
        }
      }
    }
  }

  // --- incoming mux ------------------------------------------------------------------------

  static std::int64_t row_latency(std::uint32_t physical_tile) {
    // Only the five row bits count, so higher bits of the number have no effect. Physical tile 325
    // is in row 5 and gets 52 + 10 = 62 cycles.
    return WRITE_LATENCY_CYCLES +
           WRITE_LATENCY_CYCLES_PER_ROW * ((physical_tile >> ROW_SHIFT) & ROW_MASK);
  }

  // Turns the tile's mux controls into selections, each holding from its own cycle until the next
  // control's, and captures what passes during each.
  void capture(std::uint16_t tile) {
    std::vector<Control>& xpic = decoded_[tile].xpic;
    if (xpic.empty())
      return;
    // Controls may arrive out of cycle order. Being stable, the sort lets the last of several
    // controls in one cycle win: the earlier ones hold for an empty range, capture nothing and are
    // listed as idle.
    std::ranges::stable_sort(xpic, {}, &Control::cycle);
    const std::uint32_t receiver = physical(tile);
    for (std::size_t i = 0; i < xpic.size(); ++i) {
      const Control& control = xpic[i];
      const std::uint32_t mux = field::XPIC_MUX.read(control.value);
      const bool paired = field::XPIC_SELECTOR.read(control.value) != 0;
      // This value selects no sender. Its effect is to end the selection before it, which reads
      // this control's cycle as its own end.
      if (mux == TILE_MUX_EXCHANGE)
        continue;
      const std::optional<std::uint16_t> selected = logical(mux);
      if (!selected) {
        fault(tile, control.cycle, FaultKind::UnknownMux, mux);
        continue;
      }
      const std::int64_t until = i + 1 < xpic.size() ? xpic[i + 1].cycle : NEVER;
      std::uint64_t captured = 0;
      if (paired) {
        // A paired selection names the sender pair by either lane: the pair's 64-bit sends.
        captured += capture_from(tile, receiver, *selected, control.cycle, until, /*paired=*/true);
        // The partner is looked up separately since it may have no logical tile. In that case the
        // sends of the named tile alone can be captured.
        if (const auto partner = logical(mux ^ LANE_BIT))
          captured += capture_from(tile, receiver, *partner, control.cycle, until, true);
      } else {
        captured += capture_from(tile, receiver, *selected, control.cycle, until, false);
      }
      // A selection that met no fitting word is listed as idle, not as a fault. Its end stays
      // empty when no later control closes it.
      if (captured == 0) {
        std::optional<std::uint32_t> end;
        if (until != NEVER)
          end = static_cast<std::uint32_t>(std::min(until, LAST_CYCLE));
        result_.idle_selections.push_back(
            {tile, static_cast<std::uint32_t>(std::min(control.cycle, LAST_CYCLE)), end, mux,
             paired});
      }
    }
    // A paired selection appends the runs of one sender and then those of its partner, so the list
    // can be out of cycle order until this sort.
    std::ranges::stable_sort(result_.tiles[tile].capture_runs, {}, &CaptureRun::cycle);
  }

  // Captures, on `tile` while its mux selects `sender` over [from, until), the words of the
  // sender's sends of the selection's width; returns the number of words captured.
  std::uint64_t capture_from(std::uint16_t tile, std::uint32_t receiver, std::uint16_t sender,
                             std::int64_t from, std::int64_t until, bool paired) {
    const std::uint32_t source = physical(sender);
    // A single direction for this pair of tiles; a send reaches the receiver when its route mask
    // contains it.
    const std::uint32_t route = topo::direction(source, receiver);
    // With a time_to_mux of 20, a word sent at cycle 100 passes this receiver's mux at 121.
    const std::int64_t pass = topo::time_to_mux(source, receiver) + MUX_PASS_CYCLES;
    const std::uint32_t wanted_bytes = paired ? PAIRED_WORD_BYTES : WORD_BYTES;
    const std::vector<SendRun>& sends = decoded_[sender].sends;
    // Sends are in cycle order and do not overlap: skip those that passed before `from`.
    auto send = std::ranges::partition_point(
        sends, [&](const SendRun& run) { return run.cycle + run.words + pass <= from; });
    std::uint64_t captured = 0;
    // The sends are in cycle order, so the first one whose leading word passes at or after until
    // ends the search.
    for (; send != sends.end() && send->cycle + pass < until; ++send) {
      // A send reaches only the tiles on the routes its send control names.
      if (send->word_bytes != wanted_bytes || (send->route & route) == 0)
        continue;
      // Example: words pass over [100, 120) and the selection holds over [105, 112). Then first is
      // 105, last is 112, seven words are captured and five are skipped, which moves a 32-bit
      // source address on by 20 bytes.
      const std::int64_t first = std::max(from, send->cycle + pass);
      // Bounding by LAST_CYCLE + 1 keeps the captured cycles within 32 bits, even for a selection
      // that lasts until NEVER.
      const std::int64_t last = std::min({until, send->cycle + send->words + pass, LAST_CYCLE + 1});
      if (first >= last)
        continue;
      const auto skipped = static_cast<std::uint32_t>(first - (send->cycle + pass));
      const auto words = static_cast<std::uint32_t>(last - first);
      const std::uint32_t source_byte_address = send->byte_address + skipped * send->word_bytes;
      result_.tiles[tile].capture_runs.push_back({static_cast<std::uint32_t>(first), words, sender,
                                                  source_byte_address, send->word_bytes});
      result_.captured_words += words;
      captured += words;
      // The template shared by the writers below. Its cycle of 0 is a placeholder that is replaced
      // in each queued copy.
      const PendingWrite pending{0, words, sender, source, source_byte_address, send->word_bytes};
      if (!paired) {
        pending_[tile].push_back(pending);
        pending_[tile].back().cycle = first + row_latency(receiver);
        continue;
      }
      // Both tiles of the receiving pair write the 64-bit word once its later lane has passed.
      const std::int64_t later_lane =
          topo::paired_time_to_mux(source, receiver) - topo::time_to_mux(source, receiver);
      // Both tiles are queued although one of them made the selection, so a tile can write words
      // it never captured. The lane bit lies below the row bits, so the two get the same row
      // latency and write in the same cycle.
      for (const std::uint32_t writer : {receiver, receiver ^ LANE_BIT}) {
        const std::optional<std::uint16_t> writer_tile = logical(writer);
        if (!writer_tile)
          continue;
        pending_[*writer_tile].push_back(pending);
        pending_[*writer_tile].back().cycle = first + later_lane + row_latency(writer);
      }
    }
    return captured;
  }

  // --- memory ------------------------------------------------------------------------------

  struct FormatWindow {
    std::int64_t start;
    std::int64_t end;
    std::uint32_t value;
  };

  // Format controls in cycle order, each ending the open window; 1 and 2 open a new one.
  static std::vector<FormatWindow> format_windows(std::vector<Control>& format_controls) {
    // Stable, so that of several controls in one cycle the last in program order decides.
    std::ranges::stable_sort(format_controls, {}, &Control::cycle);
    std::vector<FormatWindow> windows;
    std::optional<FormatWindow> open;
    for (const Control& control : format_controls) {
      const std::uint32_t value = field::PIC_VALUE.read(control.value);
      if (open) {
        open->end = control.cycle;
        // Drops a window closed in the cycle it opened, so the result is ordered, disjoint and
        // free of empty windows, as the search in write() needs. Value 1 at 10, 2 at 10 and 0 at
        // 30 leave the single window [10, 30) with value 2.
        if (open->start < open->end)
          windows.push_back(*open);
        open.reset();
      }
      if (value != FORMAT_END)
        open = FormatWindow{control.cycle, NEVER, value};
    }
    if (open)
      windows.push_back(*open);
    return windows;
  }

  // Places the tile's pending runs in memory. Each run is split where the pointer or format may
  // change, so that one pointer and at most one format window apply to a whole piece.
  void write(std::uint16_t tile) {
    std::vector<PendingWrite>& pending = pending_[tile];
    if (pending.empty())
      return;
    // Runs were queued selection by selection, some by the partner tile, so they must be put in
    // write order before the pointer can be followed through them.
    std::ranges::stable_sort(pending, {}, &PendingWrite::cycle);

    std::vector<Control> pointers;
    std::vector<Control> formats;
    for (const Control& control : decoded_[tile].pic)
      (field::PIC_SELECTOR.read(control.value) != 0 ? formats : pointers).push_back(control);
    // With several pointers set in one cycle, program order is kept and the last one takes effect.
    std::ranges::stable_sort(pointers, {}, &Control::cycle);
    const std::vector<FormatWindow> windows = format_windows(formats);
    const std::uint32_t writer = physical(tile);

    // Cycles (of writes) at which the pointer or the format may change: a run is cut there.
    std::vector<std::int64_t> cuts;
    for (const Control& pointer : pointers)
      cuts.push_back(pointer.cycle);
    for (const FormatWindow& window : windows) {
      // Moves the window from control cycles to write cycles: [10, 30) governs the words written
      // over [12, 32), so the cuts fall at 12 and 32.
      cuts.push_back(window.start + FORMAT_LEAD_CYCLES);
      if (window.end != NEVER)
        cuts.push_back(window.end + FORMAT_LEAD_CYCLES);
    }
    // Duplicates can stay, because the search for the next cut skips all cuts at the current
    // cycle.
    std::ranges::sort(cuts);

    // This index and the pointer carry over from run to run, so a run without a new pointer
    // control continues where the previous one stopped.
    std::size_t pointer_index = 0;  // pointers[0, pointer_index) have taken effect
    std::optional<std::uint32_t> pointer;
    // Starts at the lowest value so that the first run cannot count as a collision.
    std::int64_t busy_until = std::numeric_limits<std::int64_t>::min();
    bool collided = false;
    for (const PendingWrite& run : pending) {
      if (run.cycle < busy_until) {
        fault(tile, run.cycle, FaultKind::WriteCollision, run.source_tile);
        collided = true;
      }
      // Keeps the furthest end seen so far, so a short run inside a long one does not hide a
      // collision of the long one with a later run.
      busy_until = std::max(busy_until, run.cycle + run.words);
      std::int64_t cycle = run.cycle;
      std::uint32_t done = 0;
      while (done < run.words) {
        const std::int64_t run_end = run.cycle + run.words;
        // Looks for a cut strictly after cycle. One at cycle itself has already been applied, and
        // returning it would give a piece of no words and a loop that does not advance.
        auto cut = std::ranges::upper_bound(cuts, cycle);
        // A run over [50, 60) with cuts at 53 and 58 is written as [50, 53), [53, 58) and [58,
        // 60).
        const std::int64_t piece_end = cut == cuts.end() ? run_end : std::min(run_end, *cut);
        const auto words = static_cast<std::uint32_t>(piece_end - cycle);
        const std::uint32_t source_byte_address = run.source_byte_address + done * run.word_bytes;

        // A pointer governs words from its own cycle on. All controls due by now are consumed,
        // including those that fell between runs, and the last one stands. Its value counts 32-bit
        // words, so 0x40 becomes byte address 0x100.
        while (pointer_index < pointers.size() && pointers[pointer_index].cycle <= cycle) {
          pointer = field::PIC_VALUE.read(pointers[pointer_index].value) * WORD_BYTES;
          ++pointer_index;
        }
        const std::int64_t format_cycle = cycle - FORMAT_LEAD_CYCLES;
        // The window before this position is the last to start at or before format_cycle. Its end
        // is checked too, since the cycle may fall in a gap after that window has closed.
        auto after = std::ranges::upper_bound(windows, format_cycle, {}, &FormatWindow::start);
        const FormatWindow* window =
            after != windows.begin() && std::prev(after)->end > format_cycle ? &*std::prev(after)
                                                                             : nullptr;
        // Takes the pointer by reference and moves it past the piece, so the next piece follows on
        // unless a control sets it anew.
        write_piece(tile, writer, run, cycle, words, source_byte_address, pointer, window);
        cycle = piece_end;
        done += words;
      }
    }
    // Colliding runs were written one after the other; the memory saw their words interleaved.
    if (collided)
      std::ranges::stable_sort(result_.tiles[tile].write_runs, {}, &WriteRun::cycle);
  }

  // Checks one piece and records it as a write run. A piece refused for its width, or for lack of
  // a pointer, leaves the pointer as it was; one that leaves memory still advances it.
  void write_piece(std::uint16_t tile, std::uint32_t writer, const PendingWrite& run,
                   std::int64_t cycle, std::uint32_t words, std::uint32_t source_byte_address,
                   std::optional<std::uint32_t>& pointer, const FormatWindow* window) {
    if (cycle > LAST_CYCLE)
      return;  // beyond the 32-bit phase: not simulated
    const bool paired = run.word_bytes == PAIRED_WORD_BYTES;
    // A 64-bit word needs an open format window and a 32-bit word must have none, so either
    // mismatch discards the piece.
    if (paired != (window != nullptr)) {
      fault(tile, cycle, FaultKind::WidthMismatch, words);
      return;
    }
    // A wrong direction is reported, but the piece is still written.
    if (window && window->value != topo::direction(run.source_physical, writer))
      fault(tile, cycle, FaultKind::FormatDirection, window->value);
    if (!pointer) {
      fault(tile, cycle, FaultKind::PointerNeverSet, words);
      return;
    }
    const std::uint64_t start = *pointer;
    const std::uint64_t end = start + std::uint64_t{words} * run.word_bytes;
    // The pointer moves past all the words, including those that do not fit in memory, and stops
    // at the largest 32-bit value instead of wrapping to low addresses.
    pointer = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xffffffffu));
    std::uint32_t kept = words;
    // Keeps the whole words that fit. Five 32-bit words starting 8 bytes below the limit keep two,
    // and the fault is put two cycles later at the limit itself. Two 64-bit words starting 12
    // bytes below keep one, and the fault names the address 4 bytes below the limit.
    if (end > TILE_MEMORY_BYTES) {
      kept = start >= TILE_MEMORY_BYTES
                 ? 0
                 : static_cast<std::uint32_t>((TILE_MEMORY_BYTES - start) / run.word_bytes);
      fault(tile, cycle + kept, FaultKind::WriteOutsideMemory,
            static_cast<std::uint32_t>(start + std::uint64_t{kept} * run.word_bytes));
    }
    if (kept == 0)
      return;
    std::vector<WriteRun>& runs = result_.tiles[tile].write_runs;
    const auto first_cycle = static_cast<std::uint32_t>(cycle);
    const auto byte_address = static_cast<std::uint32_t>(start);
    // A run cut only by a control that changed nothing continues the previous one.
    if (!runs.empty()) {
      WriteRun& last = runs.back();
      // Joining needs cycle, destination and source all to continue without a gap, with the same
      // sender and width. A pointer control that sets the address already reached thus leaves one
      // run instead of two.
      if (last.cycle + last.words == first_cycle && last.source_tile == run.source_tile &&
          last.word_bytes == run.word_bytes &&
          last.byte_address + last.words * last.word_bytes == byte_address &&
          last.source_byte_address + last.words * last.word_bytes == source_byte_address) {
        last.words += kept;
        result_.written_words += kept;
        return;
      }
    }
    runs.push_back(
        {first_cycle, kept, byte_address, run.source_tile, source_byte_address, run.word_bytes});
    // Counted for each writing tile, so a 64-bit word written by both tiles of a pair adds two
    // here but one to captured_words.
    result_.written_words += kept;
  }

  // Borrowed like the two spans below it; none of the three is copied.
  const topo::Topology& topology_;
  std::span<const std::optional<std::vector<std::uint32_t>>> programs_;
  std::span<const std::uint32_t> tile_event_cycles_;
  std::vector<std::optional<std::uint16_t>> physical_to_logical_;
  std::vector<DecodedTile> decoded_;
  // Indexed by the tile that writes, which for paired words need not be the tile whose mux
  // selected them.
  std::vector<std::vector<PendingWrite>> pending_;
  Simulation result_;
};

}  // namespace

// Expands the runs to one entry per fabric word. A 64-bit word stays a single entry with the
// address of its first byte.
std::vector<Capture> TileActivity::captures() const {
  std::vector<Capture> words;
  for (const CaptureRun& run : capture_runs) {
    for (std::uint32_t k = 0; k < run.words; ++k)
      words.push_back(
          {run.cycle + k, run.source_tile, run.source_byte_address + k * run.word_bytes});
  }
  return words;
}

// Expands the runs to 32-bit units, so a 64-bit word gives two entries in the same cycle. With a
// run at cycle 10 and address 0x100, its second 64-bit word becomes writes to 0x108 and 0x10c at
// cycle 11.
std::vector<MemoryWrite> TileActivity::writes() const {
  std::vector<MemoryWrite> words;
  for (const WriteRun& run : write_runs) {
    for (std::uint32_t k = 0; k < run.words; ++k) {
      for (std::uint32_t part = 0; part < run.word_bytes; part += WORD_BYTES) {
        const std::uint32_t offset = k * run.word_bytes + part;
        words.push_back({run.cycle + k, run.byte_address + offset, run.source_tile,
                         run.source_byte_address + offset});
      }
    }
  }
  return words;
}

// Reduces the writes to the last one at each address, in ascending address order. Addresses that
// were never written have no entry.
std::vector<ImageWord> TileActivity::final_image() const {
  std::vector<MemoryWrite> all = writes();
  std::ranges::stable_sort(all, {}, &MemoryWrite::byte_address);
  std::vector<ImageWord> image;
  for (const MemoryWrite& write : all) {
    const ImageWord word{write.byte_address, write.source_tile, write.source_byte_address,
                         write.cycle};
    // Comparing with the last entry alone is enough, because the sort has placed all writes to one
    // address next to each other.
    if (!image.empty() && image.back().byte_address == write.byte_address) {
      // In cycle order within one address (writes() is, and the sort is stable).
      image.back() = word;
    } else {
      image.push_back(word);
    }
  }
  return image;
}

// Simulates one phase with one program slot per tile, where an empty slot is a tile without a
// program. An error is returned here for mismatched argument sizes alone; problems inside the
// programs are recorded as faults in a successful result.
std::expected<Simulation, ExchangeError> simulate_phase(
    const ondrix_target::topology::Topology& topology,
    std::span<const std::optional<std::vector<std::uint32_t>>> programs,
    std::span<const std::uint32_t> tile_event_cycles) {
  // The stages index the programs by logical tile, so the count has to match before any of them
  // runs.
  if (programs.size() != topology.tile_count())
    return std::unexpected(ExchangeError::schedule("simulated program count"));
  // An empty span is accepted and means that program lengths are not checked.
  if (!tile_event_cycles.empty() && tile_event_cycles.size() != topology.tile_count())
    return std::unexpected(ExchangeError::schedule("simulated event cycle count"));
  return FabricRun(topology, programs, tile_event_cycles).run();
}

// --- printers --------------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& out, const Capture& capture) {
  return out << "Capture { cycle: " << capture.cycle << ", source_tile: " << capture.source_tile
             << ", source_byte_address: " << hex(capture.source_byte_address) << " }";
}

std::ostream& operator<<(std::ostream& out, const MemoryWrite& write) {
  return out << "MemoryWrite { cycle: " << write.cycle
             << ", byte_address: " << hex(write.byte_address)
             << ", source_tile: " << write.source_tile
             << ", source_byte_address: " << hex(write.source_byte_address) << " }";
}

std::ostream& operator<<(std::ostream& out, const CaptureRun& run) {
  return out << "CaptureRun { cycle: " << run.cycle << ", words: " << run.words
             << ", source_tile: " << run.source_tile
             << ", source_byte_address: " << hex(run.source_byte_address)
             << ", word_bytes: " << run.word_bytes << " }";
}

std::ostream& operator<<(std::ostream& out, const WriteRun& run) {
  return out << "WriteRun { cycle: " << run.cycle << ", words: " << run.words
             << ", byte_address: " << hex(run.byte_address) << ", source_tile: " << run.source_tile
             << ", source_byte_address: " << hex(run.source_byte_address)
             << ", word_bytes: " << run.word_bytes << " }";
}

// Puts the address first, the order in which final_image() sorts, and the cycle of the surviving
// write last.
std::ostream& operator<<(std::ostream& out, const ImageWord& word) {
  return out << "ImageWord { byte_address: " << hex(word.byte_address)
             << ", source_tile: " << word.source_tile
             << ", source_byte_address: " << hex(word.source_byte_address)
             << ", cycle: " << word.cycle << " }";
}

std::ostream& operator<<(std::ostream& out, const TileActivity& activity) {
  out << "TileActivity { capture_runs: ";
  print_sequence(out, activity.capture_runs);
  out << ", write_runs: ";
  print_sequence(out, activity.write_runs);
  return out << " }";
}

std::ostream& operator<<(std::ostream& out, FaultKind kind) {
  switch (kind) {
    case FaultKind::UnreadableWord:
      return out << "UnreadableWord";
    case FaultKind::UnknownMux:
      return out << "UnknownMux";
    case FaultKind::FormatValue:
      return out << "FormatValue";
    case FaultKind::EndsBeforeEventCycles:
      return out << "EndsBeforeEventCycles";
    case FaultKind::OverlappingSends:
      return out << "OverlappingSends";
    case FaultKind::SendWithoutAddress:
      return out << "SendWithoutAddress";
    case FaultKind::ReadOutsideMemory:
      return out << "ReadOutsideMemory";
    case FaultKind::PointerNeverSet:
      return out << "PointerNeverSet";
    case FaultKind::WriteOutsideMemory:
      return out << "WriteOutsideMemory";
    case FaultKind::WriteCollision:
      return out << "WriteCollision";
    case FaultKind::WidthMismatch:
      return out << "WidthMismatch";
    case FaultKind::FormatDirection:
      return out << "FormatDirection";
  }
  // Reached for a value outside the enumerators, which prints as its number, as in FaultKind(40).
  return out << "FaultKind(" << static_cast<int>(kind) << ')';
}

// The meaning of value depends on the kind: a tile, a word count, an address or a raw word. It is
// therefore printed without the hex form, even when it is an address.
std::ostream& operator<<(std::ostream& out, const Fault& fault) {
  return out << "Fault { tile: " << fault.tile << ", cycle: " << fault.cycle
             << ", kind: " << fault.kind << ", value: " << fault.value << " }";
}

std::ostream& operator<<(std::ostream& out, const IdleSelection& selection) {
  out << "IdleSelection { tile: " << selection.tile << ", cycle: " << selection.cycle
      << ", end_cycle: ";
  // None stands for a selection that no later control ended, which differs from one that ended at
  // cycle 0.
  if (selection.end_cycle)
    out << *selection.end_cycle;
  else
    out << "None";
  return out << ", mux: " << selection.mux << ", paired: " << (selection.paired ? "true" : "false")
             << " }";
}

std::ostream& operator<<(std::ostream& out, const Simulation& simulation) {
  // Counts tiles that captured or wrote. Both lists are tested because the partner of a paired
  // receiver can write without a capture of its own.
  std::size_t busy = 0;
  for (const TileActivity& tile : simulation.tiles)
    busy += !tile.capture_runs.empty() || !tile.write_runs.empty();
  // The tiles appear as counts alone; their runs are left to the TileActivity printer, while
  // faults and idle selections follow as sequences.
  out << "Simulation { tiles: " << simulation.tiles.size() << " (" << busy
      << " receiving), sent_words: " << simulation.sent_words
      << ", captured_words: " << simulation.captured_words
      << ", written_words: " << simulation.written_words << ", faults: ";
  print_sequence(out, simulation.faults);
  out << ", idle_selections: ";
  print_sequence(out, simulation.idle_selections);
  return out << " }";
}

}  // namespace ondrix_exchange::simulation
