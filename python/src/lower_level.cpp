// The library below phase files: the card's topology and planners, the phase builder, the
// whole-phase scheduler on its own and the instruction decoder.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ondrix/exchange/diagnostic/decoder.hpp>
#include <ondrix/exchange/phase_builder.hpp>
#include <ondrix/exchange/plan_offset.hpp>
#include <ondrix/scheduling/schedule.hpp>
#include <ondrix/target/topology.hpp>

#include "bindings.hpp"
#include "listing.hpp"

namespace ondrix_python {
namespace {

namespace ox = ondrix_exchange;
namespace sx = ondrix_exchange::scheduling;
namespace dx = ondrix_exchange::diagnostic;
namespace op = ondrix_phase;

// The bound given to to_unsigned where the 32-bit type is the one limit checked here; narrower
// limits are left to the library call that receives the value.
constexpr std::uint32_t MAX_U32 = std::numeric_limits<std::uint32_t>::max();

// Turns the library's returned errors into Python exceptions: a failure raises LibraryError with
// the text "<step>: <error>", and since that call throws, the dereference below is reached with a
// value present. The result is taken by value so that the value can be moved out to the caller.
template <class T>
T value_or_raise(std::expected<T, ox::ExchangeError> result, const std::string& step) {
  if (!result)
    raise_library_error(result.error(), step + ": " + ox::to_string(result.error()));
  return std::move(*result);
}

// The counterpart of value_or_raise for calls that return no value, such as the address patches.
void check(std::expected<void, ox::ExchangeError> result, const std::string& step) {
  if (!result)
    raise_library_error(result.error(), step + ": " + ox::to_string(result.error()));
}

// Takes any Python iterable, generators included, and keeps its order and its duplicates; whether
// a repeated tile is acceptable is left to the library.
std::vector<std::uint16_t> tiles_of(const py::iterable& tiles, const char* what) {
  std::vector<std::uint16_t> result;
  for (const py::handle tile : tiles) {
    result.push_back(to_tile(tile, what));
    // Tested inside the loop so that an endless generator stops too: 1472 entries pass, and the
    // 1473rd raises.
    if (result.size() > op::D440_TILE_COUNT)
      raise_error(std::string(what) + ": more tiles than the card has");
  }
  return result;
}

// Each element is checked on its own, so a negative word or one above 4294967295 raises
// ondrix.Error before decoding starts.
std::vector<std::uint32_t> words_of(const py::iterable& words) {
  std::vector<std::uint32_t> result;
  for (const py::handle word : words)
    result.push_back(to_unsigned(word, "words", MAX_U32));
  return result;
}

// The physical tiles of two logical tiles.
std::pair<std::uint32_t, std::uint32_t> physical_pair(const ox::Topology& topology,
                                                      const py::handle& source,
                                                      const py::handle& destination) {
  // Braced initialisers are evaluated left to right, so a bad source is reported ahead of a bad
  // destination. A number off the card raises ondrix.Error in to_tile; a refusal by the topology
  // raises LibraryError.
  return {value_or_raise(topology.physical(to_tile(source, "source")), "physical"),
          value_or_raise(topology.physical(to_tile(destination, "destination")), "physical")};
}

// A phase builder whose finish() consumes it: every later call raises.
struct Builder {
  // Holds a value from construction until finish() resets it; the empty state is what marks the
  // builder as spent.
  std::optional<ox::PhaseProgramBuilder> builder;

  // The bound methods reach the builder through here, so that a spent one raises instead of being
  // dereferenced. The reference is valid until finish() resets the optional.
  ox::PhaseProgramBuilder& get() {
    if (!builder)
      raise_error("the phase builder is finished");
    return *builder;
  }
};

// The scheduler's result on its own, for callers that want the placement and not the tool's
// outputs.
struct Schedule {
  sx::ScheduledPhase scheduled;
};

// Keys are logical tile numbers and idle tiles are left out: if tiles 0 and 5 are busy, the dict
// has the keys 0 and 5 alone.
py::dict busy_programs(const ox::PhasePrograms& phase) {
  py::dict programs;
  for (std::size_t tile = 0; tile < phase.programs.size(); ++tile) {
    if (phase.programs[tile])
      programs[py::int_(tile)] = py::cast(*phase.programs[tile]);
  }
  return programs;
}

}  // namespace

// Numbers are taken as py::handle and converted by to_tile and to_unsigned, so that a bad one
// raises ondrix.Error naming the argument instead of pybind11's generic TypeError. Classes are
// registered ahead of the methods here that return them, because pybind11 writes the signatures in
// the docstrings at registration and would show an unregistered type by its C++ name. Keep that
// order when adding a binding.
void bind_lower_level(py::module_& module) {
  // The fields are bound read-only; the two patch methods change the rows in place. A plan can
  // therefore be made once and given its addresses later, but patching it also changes what other
  // Python references to the same plan see.
  py::class_<ox::MulticastPlan>(module, "MulticastPlan",
                                "A planned multicast: the sender's row and one row per receiver,\n"
                                "each a fixed number of 32-bit words.")
      .def_readonly("sender", &ox::MulticastPlan::sender, "The sender's row of 32-bit words.")
      .def_readonly("receivers", &ox::MulticastPlan::receivers,
                    "One row of 32-bit words per receiver, in the order of the receivers given\n"
                    "to the planner.")
      .def(
          "patch_send_address",
          [](ox::MulticastPlan& plan, const py::handle& address) {
            check(ox::patch_sender_address(plan.sender, to_unsigned(address, "address", MAX_U32)),
                  "send address");
          },
          py::arg("byte_address"), "Sets the byte address the sender reads.")
      .def(
          "patch_receive_address",
          [](ox::MulticastPlan& plan, const py::handle& index, const py::handle& address) {
            // Goes through to_unsigned, so Python's negative indexing does not apply: -1 raises
            // and does not mean the last receiver.
            const std::uint32_t at = to_unsigned(index, "index", MAX_U32);
            // Must come before receivers[at], which does no bounds check of its own. With 3
            // receivers, 0 to 2 pass and 3 raises.
            if (at >= plan.receivers.size())
              raise_error("index: the plan has " + std::to_string(plan.receivers.size()) +
                          " receivers");
            check(ox::patch_receiver_address(plan.receivers[at],
                                             to_unsigned(address, "address", MAX_U32)),
                  "receive address of receivers[" + std::to_string(at) + "]");
          },
          py::arg("index"), py::arg("byte_address"),
          "Sets the byte address receiver `index` writes.")
      .def("__repr__", [](const ox::MulticastPlan& plan) {
        return "MulticastPlan(sender=" + std::to_string(plan.sender.size()) +
               " words, receivers=" + std::to_string(plan.receivers.size()) + ")";
      });

  // No constructor is bound here; Python code gets its topology from d440(). The lambda returns by
  // value, so Python owns the object it receives. Methods take logical tile numbers and translate
  // to physical ones where the calculation needs them.
  py::class_<ox::Topology>(module, "Topology", "The card's tiles and the planners of transfers.")
      .def_static(
          "d440", [] { return d440(); }, "The d440 card: 1472 tiles.")
      .def_property_readonly("tile_count", &ox::Topology::tile_count,
                             "The number of logical tiles.")
      .def_property_readonly(
          "logical_to_physical",
          [](const ox::Topology& topology) {
            // Copied into a vector so that pybind11 can turn it into a Python list. The index is
            // the logical tile and the element its physical tile.
            const auto map = topology.logical_to_physical();
            return std::vector<std::uint16_t>(map.begin(), map.end());
          },
          "The physical tile of every logical tile.")
      .def(
          "physical",
          [](const ox::Topology& topology, const py::handle& tile) {
            return value_or_raise(topology.physical(to_tile(tile, "tile")), "physical");
          },
          py::arg("tile"), "The physical tile of a logical tile.")
      .def(
          "paired_logical",
          [](const ox::Topology& topology, const py::handle& tile) {
            return value_or_raise(topology.paired_logical(to_tile(tile, "tile")), "paired_logical");
          },
          py::arg("tile"), "The other logical tile of the tile's pair.")
      .def(
          "route_displacement",
          [](const ox::Topology& topology, const py::handle& source, const py::handle& to) {
            // The route functions work on physical tiles while Python passes logical ones, so both
            // are translated first. The order matters: the displacement is signed and runs from
            // source to destination. Both numbers have the same type, so swapping them would
            // compile without complaint.
            const auto [from, into] = physical_pair(topology, source, to);
            return ondrix_target::topology::route_displacement(from, into);
          },
          py::arg("source"), py::arg("destination"),
          "The signed route displacement between two logical tiles' physical tiles.")
      .def(
          "direction",
          [](const ox::Topology& topology, const py::handle& source, const py::handle& to) {
            // Needs no value_or_raise around it: the topology functions called with the pair
            // return plain values, and errors can arise only in physical_pair.
            const auto [from, into] = physical_pair(topology, source, to);
            return ondrix_target::topology::direction(from, into);
          },
          py::arg("source"), py::arg("destination"),
          "The send direction from one logical tile to another: 1 or 2.")
      .def(
          "time_to_mux",
          [](const ox::Topology& topology, const py::handle& source, const py::handle& to) {
            const auto [from, into] = physical_pair(topology, source, to);
            return ondrix_target::topology::time_to_mux(from, into);
          },
          py::arg("source"), py::arg("destination"),
          "The cycles from a send on one logical tile to its data at another's mux.")
      .def(
          "paired_time_to_mux",
          [](const ox::Topology& topology, const py::handle& source, const py::handle& to) {
            const auto [from, into] = physical_pair(topology, source, to);
            return ondrix_target::topology::paired_time_to_mux(from, into);
          },
          py::arg("source"), py::arg("destination"),
          "time_to_mux to the later of the two lanes of the destination's tile pair.")
      .def(
          "multicast",
          [](const ox::Topology& topology, const py::handle& source, const py::iterable& receivers,
             const py::handle& words, const py::handle& offset) {
            // C++ does not fix the order in which these arguments are converted, so when several
            // are bad, which one the exception names is not defined. Bad Python values raise
            // ondrix.Error before the planner runs; a refusal by the planner itself raises
            // LibraryError with the prefix "multicast plan".
            return value_or_raise(
                topology.multicast(to_tile(source, "source"), tiles_of(receivers, "receivers"),
                                   to_unsigned(words, "words", MAX_U32),
                                   to_unsigned(offset, "schedule_offset", MAX_U32)),
                "multicast plan");
          },
          py::arg("source"), py::arg("receivers"), py::arg("words"), py::arg("schedule_offset") = 0,
          "Plans a multicast of `words` words from source to every receiver.")
      .def(
          "paired_multicast",
          [](const ox::Topology& topology, const py::handle& source, const py::iterable& receivers,
             const py::handle& words) {
            // Unlike multicast, this planner is given no schedule offset.
            return value_or_raise(topology.paired_multicast(to_tile(source, "source"),
                                                            tiles_of(receivers, "receivers"),
                                                            to_unsigned(words, "words", MAX_U32)),
                                  "paired multicast plan");
          },
          py::arg("source"), py::arg("receivers"), py::arg("words"),
          "Plans a 64-bit multicast to whole receiving tile pairs.")
      .def("__repr__", [](const ox::Topology& topology) {
        return "Topology(tile_count=" + std::to_string(topology.tile_count()) + ")";
      });

  // The three receiver lists run in parallel: entry i of each belongs to receiver i of the call.
  // With half-open intervals, a payload of [10, 16) covers cycles 10 to 15 and lasts 16 - 10 = 6
  // cycles.
  py::class_<ox::PhaseTransferTiming>(module, "TransferTiming",
                                      "When a placed transfer moves its payload; half-open cycles.")
      .def_readonly("payload_start", &ox::PhaseTransferTiming::payload_start,
                    "The first cycle of the sender row's payload interval\n"
                    "[payload_start, payload_end).")
      .def_readonly("payload_end", &ox::PhaseTransferTiming::payload_end,
                    "The cycle after the sender row's last payload word.")
      .def_readonly("sender_horizon", &ox::PhaseTransferTiming::sender_horizon,
                    "The sender row's horizon: the phase cycle its last event ends.")
      .def_readonly("receiver_payload_starts", &ox::PhaseTransferTiming::receiver_payload_starts,
                    "Per receiver, in the order of the receivers given, the first cycle of its\n"
                    "window's payload interval.")
      .def_readonly("receiver_payload_ends", &ox::PhaseTransferTiming::receiver_payload_ends,
                    "Per receiver, the cycle after its window's payload interval.")
      .def_readonly("receiver_horizons", &ox::PhaseTransferTiming::receiver_horizons,
                    "Per receiver, its row's horizon in phase cycles.")
      .def_readonly("horizon", &ox::PhaseTransferTiming::horizon,
                    "The largest of sender_horizon and every receiver horizon.")
      .def("__repr__", [](const ox::PhaseTransferTiming& timing) {
        // The lists are cast to Python and printed with Python's own repr, so they look the same
        // as when the attributes are printed.
        return "TransferTiming(payload=[" + std::to_string(timing.payload_start) + ", " +
               std::to_string(timing.payload_end) +
               "), sender_horizon=" + std::to_string(timing.sender_horizon) +
               ", receiver_payload_starts=" +
               std::string(py::repr(py::cast(timing.receiver_payload_starts))) +
               ", receiver_payload_ends=" +
               std::string(py::repr(py::cast(timing.receiver_payload_ends))) +
               ", receiver_horizons=" + std::string(py::repr(py::cast(timing.receiver_horizons))) +
               ", horizon=" + std::to_string(timing.horizon) + ")";
      });

  // programs is a property computed by busy_programs, which builds a new dict on each read. Code
  // that loops over tiles should read it once and keep it, and changes made to the dict do not
  // reach the phase.
  py::class_<ox::PhasePrograms>(module, "PhasePrograms", "A finished phase's programs.")
      .def_property_readonly("programs", &busy_programs, "Per busy tile its words.")
      .def_readonly("tile_event_cycles", &ox::PhasePrograms::tile_event_cycles,
                    "Every tile's event cycles, indexed by logical tile (0 for an idle tile).")
      .def_readonly("event_cycles", &ox::PhasePrograms::event_cycles,
                    "The phase's length in cycles: the largest tile event cycles.")
      .def("__repr__", [](const ox::PhasePrograms& phase) {
        std::size_t busy = 0;
        // Counts the slots that hold a program, the same test busy_programs uses, so the number
        // equals the size of the programs dict.
        for (const auto& program : phase.programs)
          busy += program ? 1 : 0;
        return "PhasePrograms(busy_tiles=" + std::to_string(busy) +
               ", event_cycles=" + std::to_string(phase.event_cycles) + ")";
      });

  // The usual order is to plan a multicast with the topology, ask earliest_transfer_offset for a
  // place, pass that offset to append_transfer_at, repeat for the next transfer and call finish
  // once. Search and append should be given the same source, receivers, plan, words and reserved
  // tiles, or the offset found is for a different transfer than the one placed.
  py::class_<Builder>(module, "PhaseProgramBuilder",
                      "Places transfers one by one: search an offset, append there, finish.")
      .def(py::init([](const py::handle& tiles) {
             // This is a count and not a tile number, so to_unsigned is used and 1472 itself is
             // allowed; the limit also makes the cast to 16 bits lossless. Later tile arguments
             // are checked against the card and not against this count: on a builder of 8 tiles,
             // tile 1000 passes to_tile and goes on to the library.
             const auto count = to_unsigned(tiles, "tile_count", op::D440_TILE_COUNT);
             return Builder{ox::PhaseProgramBuilder::create(static_cast<std::uint16_t>(count))};
           }),
           py::arg("tile_count") = op::D440_TILE_COUNT,
           "An empty phase of `tile_count` logical tiles (the d440 card's 1472 by default).")
      .def(
          "earliest_transfer_offset",
          [](Builder& self, const py::handle& source, const py::iterable& receivers,
             const ox::MulticastPlan& plan, const py::handle& words, const py::iterable& reserved,
             const py::handle& requested) {
            // The library takes reserved before receivers, while the Python signature has
            // receivers second and reserved near the end. Both are vectors of the same type, so
            // the compiler would not notice a swap. self.get() is evaluated before the arguments,
            // so a spent builder is reported ahead of a bad argument.
            return value_or_raise(
                self.get().earliest_transfer_offset(
                    to_tile(source, "source"), tiles_of(reserved, "reserved"),
                    tiles_of(receivers, "receivers"), plan, to_unsigned(words, "words", MAX_U32),
                    to_unsigned(requested, "requested", MAX_U32)),
                "earliest transfer offset");
          },
          py::arg("source"), py::arg("receivers"), py::arg("plan"), py::arg("words"),
          py::arg("reserved") = py::tuple(), py::arg("requested") = 0,
          "The earliest offset from `requested` at which every tile of the transfer takes it.")
      .def(
          "transfer_timing_at",
          [](Builder& self, const py::handle& source, const py::iterable& receivers,
             const ox::MulticastPlan& plan, const py::handle& offset, const py::handle& words) {
            // Takes no reserved tiles, unlike search and append. offset comes before words here,
            // whereas the search takes words first and then requested; both are 32-bit numbers, so
            // a mix-up compiles.
            return value_or_raise(
                self.get().transfer_timing_at(
                    to_tile(source, "source"), tiles_of(receivers, "receivers"), plan,
                    to_unsigned(offset, "offset", MAX_U32), to_unsigned(words, "words", MAX_U32)),
                "transfer timing");
          },
          py::arg("source"), py::arg("receivers"), py::arg("plan"), py::arg("offset"),
          py::arg("words"), "The timing the transfer would have at `offset`, placing nothing.")
      .def(
          "append_transfer_at",
          [](Builder& self, const py::handle& source, const py::iterable& receivers,
             const ox::MulticastPlan& plan, const py::handle& offset, const py::handle& words,
             const py::iterable& reserved) {
            // Again reserved goes ahead of receivers in the library call, and offset ahead of
            // words. Hands back what the library returns for the placed transfer; a refusal raises
            // LibraryError with the prefix "append transfer".
            return value_or_raise(
                self.get().append_transfer_at(
                    to_tile(source, "source"), tiles_of(reserved, "reserved"),
                    tiles_of(receivers, "receivers"), plan, to_unsigned(offset, "offset", MAX_U32),
                    to_unsigned(words, "words", MAX_U32)),
                "append transfer");
          },
          py::arg("source"), py::arg("receivers"), py::arg("plan"), py::arg("offset"),
          py::arg("words"), py::arg("reserved") = py::tuple(),
          "Places the transfer at `offset`; a refusal leaves the builder unchanged.")
      .def(
          "finish",
          [](Builder& self) {
            // The builder is moved to a local and the optional reset before finish() runs, so the
            // object is spent even if finishing fails. The reset is needed because moving from the
            // contained value leaves the optional engaged, and get() would then hand out a
            // moved-from builder.
            ox::PhaseProgramBuilder builder = std::move(self.get());
            self.builder.reset();
            // finish() is called on an rvalue, as it consumes the builder. A failure raises
            // LibraryError here, and a second call from Python raises "the phase builder is
            // finished" from get().
            return value_or_raise(std::move(builder).finish(), "finish");
          },
          "Emits, decodes and validates every busy tile's program; the builder is spent.");

  // The cycles are half-open, so an instruction over [4, 9) takes 5 cycles and the next one issues
  // at 9.
  py::class_<dx::DecodedPlanInstruction>(module, "Instruction", "One decoded instruction.")
      .def_readonly("word_offset", &dx::DecodedPlanInstruction::word_offset,
                    "The index of the instruction's first word in the program.")
      .def_readonly("start_cycle", &dx::DecodedPlanInstruction::start_cycle,
                    "The cycle the instruction issues; it runs over [start_cycle, end_cycle).")
      .def_readonly("end_cycle", &dx::DecodedPlanInstruction::end_cycle,
                    "The cycle the next instruction issues.")
      .def(
          "text",
          [](const dx::DecodedPlanInstruction& instruction) {
            // The tile map comes from the d440 topology, whichever topology the caller worked
            // with, and is derived anew on each call; this is a cost to remember when printing
            // long programs.
            return op::describe_instruction(instruction,
                                            op::logical_tiles_of(d440().logical_to_physical()));
          },
          "The listing's form, e.g. \"delay 25\" or \"send 6 words from 0x20000 dir 3\".")
      .def("__repr__", [](const dx::DecodedPlanInstruction& instruction) {
        // Uses the same describe_instruction call as text(), so the quoted part matches what
        // text() returns.
        return "Instruction(word_offset=" + std::to_string(instruction.word_offset) + ", cycles=[" +
               std::to_string(instruction.start_cycle) + ", " +
               std::to_string(instruction.end_cycle) + "), text='" +
               op::describe_instruction(instruction,
                                        op::logical_tiles_of(d440().logical_to_physical())) +
               "')";
      });
  module.def(
      "decode",
      [](const py::iterable& words) {
        // Kept in a named local so that the words stay alive while the decoder reads them.
        const std::vector<std::uint32_t> program = words_of(words);
        // The lambda's return type is deduced as a plain value, so the instructions are moved out
        // of the temporary result and do not refer to it after it is gone. A program the decoder
        // rejects raises LibraryError with the prefix "decode".
        return value_or_raise(dx::diagnose_plan_program(program, std::nullopt), "decode")
            .instructions;
      },
      py::arg("words"),
      "Decodes a program's words into instructions placed on its timeline from cycle 0.");

  py::class_<sx::PlacedPiece>(module, "PlacedPiece",
                              "One multicast the scheduler placed for a request.")
      .def_readonly("receivers", &sx::PlacedPiece::receivers,
                    "The logical tiles this multicast reaches: a subset of the request's\n"
                    "receivers, in the request's order.")
      .def_readonly("offset", &sx::PlacedPiece::offset,
                    "The phase cycle at which the multicast was appended.")
      .def_readonly("timing", &sx::PlacedPiece::timing,
                    "The timing the phase builder returned for the multicast.")
      .def_readonly("sequence", &sx::PlacedPiece::sequence,
                    "Its position among all appends of the phase (0 first): appending every\n"
                    "piece at its offset in this order rebuilds the phase.")
      .def("__repr__", [](const sx::PlacedPiece& piece) {
        // Shows the sender's payload interval and the overall horizon; the values per receiver are
        // left to the timing attribute.
        return "PlacedPiece(receivers=" + std::string(py::repr(py::cast(piece.receivers))) +
               ", offset=" + std::to_string(piece.offset) + ", payload=[" +
               std::to_string(piece.timing.payload_start) + ", " +
               std::to_string(piece.timing.payload_end) +
               "), horizon=" + std::to_string(piece.timing.horizon) +
               ", sequence=" + std::to_string(piece.sequence) + ")";
      });
  // The fields sit inside the wrapped ScheduledPhase, so they are exposed through lambdas and not
  // with def_readonly. The lambdas return by value: each read of phase copies the finished
  // programs, so keep the result when it is used repeatedly.
  py::class_<Schedule>(module, "Schedule", "The whole-phase scheduler's placement of a phase.")
      .def_property_readonly(
          "event_cycles", [](const Schedule& s) { return s.scheduled.phase.event_cycles; },
          "The scheduled phase's length in cycles.")
      .def_property_readonly(
          "lower_bound", [](const Schedule& s) { return s.scheduled.lower_bound; },
          "The phase's lower bound: no placement of its transfers lasts fewer cycles.")
      .def_property_readonly(
          "ratio", [](const Schedule& s) { return s.scheduled.ratio; },
          "event_cycles / lower_bound.cycles.")
      .def_property_readonly(
          "strategy", [](const Schedule& s) { return strategy_number(s.scheduled.strategy); },
          "The scheduler's strategy that produced the placement (0 is file order).")
      .def_property_readonly(
          "phase", [](const Schedule& s) { return s.scheduled.phase; },
          "The finished programs of the placement.")
      .def_property_readonly(
          "pieces",
          [](const Schedule& s) {
            // One inner list per request, including those served by a single multicast, so the
            // outer index is the request's index. If the first of two requests was split in two,
            // the result has the shape [[a, b], [c]].
            py::list pieces;
            for (const sx::PlacedRequest& request : s.scheduled.placements)
              pieces.append(py::cast(request.pieces));
            return pieces;
          },
          "Per request, in file order, the multicasts placed for it.")
      .def("__repr__", [](const Schedule& s) {
        return "Schedule(event_cycles=" + std::to_string(s.scheduled.phase.event_cycles) +
               ", lower_bound=" + std::to_string(s.scheduled.lower_bound.cycles) +
               ", strategy=" + std::to_string(strategy_number(s.scheduled.strategy)) +
               ", requests=" + std::to_string(s.scheduled.placements.size()) + ")";
      });
  // Runs in three stages: options are read from Python objects with the GIL held, the scheduler
  // works without it, and the result or error is turned back into Python objects with the GIL held
  // again. New steps must go in the stage that fits their use of Python.
  module.def(
      "schedule",
      [](const Phase& phase, const py::object& effort, const py::object& threads,
         const py::object& split_multicasts, const py::object& receiver_wait_percent,
         const py::object& program_words_percent) {
        // Must be done before the GIL is released, since the five arguments are Python objects.
        // Bad options are thus reported before any scheduling work starts.
        const sx::ScheduleOptions options = schedule_options(
            effort, threads, split_multicasts, receiver_wait_percent, program_words_percent);
        // The optional starts empty so that the result can be declared outside the block and
        // assigned inside it, without first building a placeholder ScheduledPhase.
        std::optional<std::expected<sx::ScheduledPhase, sx::ScheduleError>> scheduled;
        {
          // Lets other Python threads run during a long search. Nothing in this block may touch a
          // Python object or raise through the raise_ functions, which need the GIL. The block
          // ends right after the call so that the GIL is back for the error handling below; the
          // destructor also takes it back if the scheduler throws.
          py::gil_scoped_release unlocked;
          scheduled = sx::schedule_phase(d440(), requests_of(phase), options);
        }
        // The star opens the optional, and the test is then on the expected inside. Writing
        // !scheduled would test the optional, which holds a value by now, and a failure would be
        // missed.
        if (!*scheduled) {
          // An index at or past the number of transfers stands for a failure that belongs to no
          // single transfer. With 3 transfers, index 2 names the last one, while 3 gives nullopt
          // and so None for transfer and path in the exception.
          const std::size_t index = scheduled->error().request_index;
          // Raises BuildError and not the LibraryError used elsewhere here, because the input is a
          // whole phase with a name: the message can then point to the transfer in it. "schedule"
          // becomes the exception's step attribute.
          raise_build_error(op::BuildFailure{index < phase.description.transfers.size()
                                                 ? std::optional<std::size_t>(index)
                                                 : std::nullopt,
                                             "schedule", scheduled->error().error},
                            phase.name);
        }
        // The first star opens the optional and the second the expected; the phase is moved, so
        // its programs are not copied into the wrapper.
        return Schedule{std::move(**scheduled)};
      },
      py::arg("phase"), py::kw_only(), py::arg("effort") = py::none(),
      py::arg("threads") = py::none(), py::arg("split_multicasts") = py::none(),
      py::arg("receiver_wait_percent") = py::none(), py::arg("program_words_percent") = py::none(),
      "Runs the whole-phase scheduler alone on the phase's transfers (no replay and no tool\n"
      "outputs). Releases the GIL.");
}

}  // namespace ondrix_python
