// ondrix.BuiltPhase: a placed and finished phase, with the tool's listing, timeline, output
// folder and simulation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "bindings.hpp"
#include "listing.hpp"
#include "phase_build.hpp"
#include "phase_output.hpp"
#include "phase_simulate.hpp"
#include "timeline.hpp"

namespace ondrix_python {
namespace {

namespace fs = std::filesystem;
namespace ox = ondrix_exchange;
namespace sx = ondrix_exchange::scheduling;
namespace op = ondrix_phase;

// Every reader of the placed phase below goes through this reference into the shared, const output
// folder. It copies nothing, so the reference is good only while some owner keeps `output` alive,
// and `output` must not be null because it is dereferenced unchecked.
const op::BuiltPhase& built_of(const BuiltPhase& phase) {
  return phase.output->built;
}

// The title the tool gives a timeline of a phase file: the file's name without its folder.
std::string title_of(const std::string& name) {
  // The name is handled as a path only to cut its folder; the file system is not consulted.
  const fs::path path(name);
  // A path that ends in a separator has an empty filename, so the last folder's name is taken
  // instead: "runs/halo/" has the parent path "runs/halo" and gives "halo", while "runs/halo.json"
  // gives "halo.json" directly.
  return path.filename().empty() ? path.parent_path().filename().string()
                                 : path.filename().string();
}

// Empty when numpy cannot be imported, which programs() takes as the signal to hand out bytes. The
// import is attempted on each call; once numpy is loaded, Python answers from its module cache.
std::optional<py::module_> numpy() {
  try {
    return py::module_::import("numpy");
  } catch (py::error_already_set& error) {
    // Only an ImportError, or a subclass such as ModuleNotFoundError, counts as numpy being
    // absent. Any other exception raised while numpy loads goes on to the caller, so a different
    // failure does not silently change the type of the results.
    if (!error.matches(PyExc_ImportError))
      throw;
    return std::nullopt;
  }
}

// Every busy tile's program: a read-only numpy uint32 array over the words the phase holds (no
// copy; the array keeps the built phase alive), or little-endian bytes without numpy.
py::dict programs(const py::object& self) {
  // The function takes the Python object rather than a BuiltPhase reference because the arrays
  // below need that very object as their base; the C++ view is cast out of it here.
  const BuiltPhase& phase = self.cast<const BuiltPhase&>();
  const auto& programs = built_of(phase).phase.programs;
  // Asked once before the loop, so one dict never mixes arrays and bytes.
  const std::optional<py::module_> np = numpy();
  py::dict result;
  for (std::size_t tile = 0; tile < programs.size(); ++tile) {
    // A tile without a program gets no key at all, rather than an empty value, so the dict's
    // length is the number of busy tiles and its keys are logical tile numbers.
    if (!programs[tile])
      continue;
    const std::vector<std::uint32_t>& words = *programs[tile];
    if (np) {
      // The array's base is the built phase, which owns the words: no copy, and the words
      // live as long as any array over them.
      py::array_t<std::uint32_t> array({static_cast<py::ssize_t>(words.size())}, {}, words.data(),
                                       self);
      // The array points straight into words that the built phase shares with its listing,
      // simulation and written folder. pybind11 makes an array over a foreign base writeable, so
      // the flag has to be cleared before the array is handed out; otherwise an assignment in
      // Python would change a phase already finished.
      array.attr("flags").attr("writeable") = false;
      result[py::int_(tile)] = std::move(array);
    } else {
      // The encoded bytes are a copy of their own, so unlike the arrays they do not keep the built
      // phase alive.
      result[py::int_(tile)] = py::bytes(op::encode_program(words));
    }
  }
  return result;
}

// Joins two texts: the listing of the tile's program words, then the tile's roles in the phase's
// transfers. A bad tile number, a tile without a program and a program that cannot be rendered
// each raise their own message.
std::string listing(const BuiltPhase& phase, const py::handle& tile_value) {
  const std::uint16_t tile = to_tile(tile_value, "tile");
  // Indexed by logical tile, which to_tile has already limited to the card's tiles; at() still
  // checks the index against the programs this phase holds.
  const auto& program = built_of(phase).phase.programs.at(tile);
  // raise_error does not return, so the program may be dereferenced freely after this test.
  if (!program)
    raise_error("tile " + std::to_string(tile) +
                " has no program in this phase (it takes part in no transfer)");
  const auto text =
      op::render_listing(*program, op::logical_tiles_of(d440().logical_to_physical()));
  // The message is prefixed with the tile's program file name, so that it names the program that
  // could not be rendered.
  if (!text)
    raise_library_error(text.error(),
                        op::program_file_name(tile) + ": " + ox::to_string(text.error()));
  return *text + op::render_tile_roles(phase.output->description, built_of(phase), tile);
}

// "all", "busiest:N", "0-15,40", or a sequence of tile numbers.
op::LaneChoice lane_choice(const py::object& tiles) {
  // Both accepted forms are reduced to one text, so a single parser decides what is valid and
  // words the refusal.
  std::string text;
  // Strings are tested first because a Python str is itself a sequence: "0-15" would otherwise be
  // walked character by character and fail at the "-".
  if (py::isinstance<py::str>(tiles)) {
    text = tiles.cast<std::string>();
  } else {
    if (!py::isinstance<py::sequence>(tiles))
      raise_error(
          "tiles: expected \"all\", \"busiest:N\", a list such as \"0-15,40\" or a "
          "sequence of tile numbers");
    // Each element is checked as a tile of the card before it joins the text, so the sequence [3,
    // 7, 40] becomes "3,7,40". An empty sequence leaves the text empty, and the parser decides
    // what that means.
    for (const py::handle tile : tiles.cast<py::sequence>()) {
      if (!text.empty())
        text += ',';
      text += std::to_string(to_tile(tile, "tiles"));
    }
  }
  auto choice = op::parse_lane_choice(text);
  if (!choice)
    raise_error(choice.error());
  // The choice is moved out of the local result, which is not used again.
  return std::move(*choice);
}

// Resolves the caller's choice against this phase's transfers and programs. The picture and the
// summary both use it, so the same `tiles` argument gives both the same lanes or the same refusal.
std::vector<std::uint16_t> lanes_of(const BuiltPhase& phase, const py::object& tiles) {
  auto lanes = op::choose_lanes(phase.output->description, built_of(phase), lane_choice(tiles));
  if (!lanes)
    raise_error(lanes.error());
  return std::move(*lanes);
}

// The picture is titled with the bare file name, whereas timeline_summary passes the phase's name
// on whole, folder included.
std::string timeline_svg(const BuiltPhase& phase, const py::object& tiles) {
  return op::render_timeline_svg(phase.output->description, built_of(phase), lanes_of(phase, tiles),
                                 title_of(phase.name));
}

std::string timeline_summary(const BuiltPhase& phase, const py::object& tiles) {
  return op::timeline_summary(phase.output->description, built_of(phase), lanes_of(phase, tiles),
                              phase.name);
}

// What simulate() hands back: the tool's verdict text and its figures.
struct Verdict {
  // The fields are plain values filled in by simulate(), so a Verdict stays valid after the built
  // phase it came from is gone.
  bool delivered = false;
  std::string text;
  std::vector<ox::simulation::TransferDelivery> transfers;
  std::vector<std::string> faults;
  // Only the number of mismatches is kept; the single records stay behind in the simulator's
  // report.
  std::size_t mismatches = 0;
};

// Two outcomes must be kept apart: a phase the simulator refuses to run raises an exception, while
// a phase that ran but lost words or had faults returns normally with `delivered` false.
Verdict simulate(const BuiltPhase& phase) {
  // Declared outside the block so that the result outlives it; the optional allows this without a
  // default-constructed verdict.
  std::optional<std::expected<op::PhaseVerdict, ox::ExchangeError>> verdict;
  {
    // Other Python threads may run until the closing brace. The block must therefore touch C++
    // data only: no Python object may be created or read and no Python exception raised before the
    // lock is taken again.
    py::gil_scoped_release unlocked;
    verdict = op::simulate_output(*phase.output);
  }
  // The first dereference opens the optional, which the block above has filled; the negation then
  // asks whether the expected inside holds an error. Raising is allowed here because the GIL is
  // held again.
  if (!*verdict)
    raise_library_error(verdict->error(), phase.name + ": the simulator refuses the phase: " +
                                              ox::to_string(verdict->error()));
  const op::PhaseVerdict& found = **verdict;
  Verdict result{.delivered = found.delivered(),
                 .text = op::render_verdict(*phase.output, found),
                 .transfers = found.report.transfers,
                 .faults = {},
                 .mismatches = found.report.mismatches.size()};
  // Each fault is flattened to one line of text, so its type needs no Python class. The stream is
  // used because the fault's kind is written through its own stream operator.
  for (const auto& fault : found.simulation.faults) {
    std::ostringstream line;
    line << "tile " << fault.tile << " cycle " << fault.cycle << ": " << fault.kind << " ("
         << fault.value << ")";
    result.faults.push_back(line.str());
  }
  return result;
}

void write(const BuiltPhase& phase, const py::object& folder, bool force) {
  // os.fspath accepts a str or an object with `__fspath__`, such as pathlib.Path, and raises
  // TypeError for other types such as numbers. It runs Python code, so the path must be a C++
  // string before the GIL is released below.
  const std::string target = py::str(py::module_::import("os").attr("fspath")(folder));
  const auto replace = force ? op::Replace::Allowed : op::Replace::Refused;
  // Starts out as success and is overwritten inside the block; it lives outside so that a failure
  // can be raised once the GIL is back.
  std::expected<void, std::string> written;
  {
    // Writing files may take long, so other Python threads run meanwhile. The call uses only the
    // C++ string, the enum and the const phase data.
    py::gil_scoped_release unlocked;
    written = op::write_output_folder(target, phase.output->description, built_of(phase), replace);
  }
  if (!written)
    raise_output_error(written.error());
}

std::string repr(const BuiltPhase& phase) {
  const auto& built = built_of(phase);
  std::size_t busy = 0;
  // Counts the tiles that hold a program, the same ones that become keys of `programs`.
  for (const auto& program : built.phase.programs)
    busy += program ? 1 : 0;
  return "BuiltPhase(" + phase.name + ": " +
         std::to_string(phase.output->description.transfers.size()) + " transfers placed " +
         std::string(op::placed_how(built.placement)) + ", " + std::to_string(busy) +
         " busy tiles, " + std::to_string(built.phase.event_cycles) + " cycles, lower bound " +
         std::to_string(built.lower_bound.cycles) + ")";
}

double ratio(const BuiltPhase& phase) {
  const auto& built = built_of(phase);
  // A zero bound cannot be divided by. A phase of zero cycles meets it exactly and gives 1.0; a
  // phase with cycles but a zero bound gives 0.0, a marker rather than a real quotient.
  if (built.lower_bound.cycles == 0)
    return built.phase.event_cycles == 0 ? 1.0 : 0.0;
  // Both counts are converted first, since integer division would cut 1500 / 1000 down to 1.
  return static_cast<double>(built.phase.event_cycles) /
         static_cast<double>(built.lower_bound.cycles);
}

// The getter of one end of an interval a placed record holds, for the attributes that keep
// the interval's two ends as numbers of their own (payload_start, payload_end, ...).
template <typename Record>
auto interval_end(op::CycleInterval Record::*interval, std::uint32_t op::CycleInterval::*end) {
  // The two member pointers are captured by value, so the getter stays valid after this function
  // returns. With `&PlacedSend::payload` and `&CycleInterval::start` it reads
  // `record.payload.start`; the record type is deduced from the first pointer.
  return [interval, end](const Record& record) { return (record.*interval).*end; };
}

}  // namespace

// Registers the result types before BuiltPhase, whose members return them, so that the signatures
// pybind11 writes into the help texts show Python names. None of these classes binds a
// constructor: Python code receives instances but cannot make them, and their attributes are
// read-only.
void bind_built_phase(py::module_& module) {
  py::class_<sx::PhaseBound>(module, "LowerBound",
                             "A length no placement of the phase's transfers can beat: the larger\n"
                             "of the word bound and the tile bound.")
      .def_readonly("cycles", &sx::PhaseBound::cycles,
                    "The bound in cycles: the larger of word_bound and tile_bound.")
      .def_readonly("word_bound", &sx::PhaseBound::word_bound,
                    "The most words any one tile sends or receives in the phase, in cycles\n"
                    "(one word a cycle).")
      .def_readonly("tile_bound", &sx::PhaseBound::tile_bound,
                    "The cycles the busiest tile needs for its sends, or for its receives, at\n"
                    "their earliest starts and with their least tails to the horizon.")
      .def_readonly("tile", &sx::PhaseBound::tile,
                    "The logical tile where the tile bound is reached (the lowest such tile).")
      .def_property_readonly(
          "direction",
          [](const sx::PhaseBound& bound) {
            return std::string(op::direction_name(bound.direction));
          },
          "\"sending\" or \"receiving\".")
      .def(
          "__str__", [](const sx::PhaseBound& bound) { return op::describe_bound(bound); },
          "The bound as `ondrix-phase build` describes it.")
      .def("__repr__", [](const sx::PhaseBound& bound) {
        // The text follows the form of a keyword call, with the fields in the order they are bound
        // above.
        return "LowerBound(cycles=" + std::to_string(bound.cycles) +
               ", word_bound=" + std::to_string(bound.word_bound) +
               ", tile_bound=" + std::to_string(bound.tile_bound) +
               ", tile=" + std::to_string(bound.tile) + ", direction='" +
               std::string(op::direction_name(bound.direction)) + "')";
      });

  // CycleInterval gets no Python class here; each interval appears as two plain numbers through
  // interval_end. Vector members such as `receivers` become a new Python list on every read, so
  // changing that list leaves the record as it was.
  py::class_<op::PlacedSend>(module, "PlacedSend",
                             "One multicast placed for a transfer; intervals are half-open.")
      .def_readonly("offset", &op::PlacedSend::offset,
                    "The phase cycle at which the multicast's rows were appended.")
      .def_readonly("receivers", &op::PlacedSend::receivers,
                    "The logical tiles this send reaches, in the transfer's order.")
      .def_property_readonly(
          "payload_start", interval_end(&op::PlacedSend::payload, &op::CycleInterval::start),
          "The first cycle of the source's payload interval [payload_start, payload_end).")
      .def_property_readonly("payload_end",
                             interval_end(&op::PlacedSend::payload, &op::CycleInterval::end),
                             "The cycle after the source's last payload word.")
      .def_readonly("sender_horizon", &op::PlacedSend::sender_horizon,
                    "The sender row's horizon: the phase cycle its last event ends.")
      .def_readonly("horizon", &op::PlacedSend::horizon,
                    "The largest of sender_horizon and the horizon of every receive of this send.")
      .def("__repr__", [](const op::PlacedSend& send) {
        // The receivers are converted to a Python list first and its repr is taken, which prints
        // them as "[3, 7]" without a formatter of their own.
        return "PlacedSend(offset=" + std::to_string(send.offset) +
               ", receivers=" + std::string(py::repr(py::cast(send.receivers))) +
               ", payload=" + op::to_string(send.payload) +
               ", sender_horizon=" + std::to_string(send.sender_horizon) +
               ", horizon=" + std::to_string(send.horizon) + ")";
      });
  py::class_<op::PlacedReceive>(module, "PlacedReceive",
                                "One receive of a placed transfer; intervals are half-open.")
      .def_readonly("tile", &op::PlacedReceive::tile, "The receiving logical tile.")
      .def_property_readonly(
          "source_start", interval_end(&op::PlacedReceive::source, &op::CycleInterval::start),
          "The first cycle of [source_start, source_end), the cycles the tile's mux\n"
          "holds the source (for a paired receive: its format window).")
      .def_property_readonly("source_end",
                             interval_end(&op::PlacedReceive::source, &op::CycleInterval::end),
                             "The cycle after the mux last holds the source.")
      .def_property_readonly("payload_start",
                             interval_end(&op::PlacedReceive::payload, &op::CycleInterval::start),
                             "The first cycle of [payload_start, payload_end): from the cycle the\n"
                             "receive pointer is set.")
      .def_property_readonly("payload_end",
                             interval_end(&op::PlacedReceive::payload, &op::CycleInterval::end),
                             "The cycle after the last memory write of the payload.")
      .def_readonly("horizon", &op::PlacedReceive::horizon,
                    "The receiver row's horizon: the phase cycle its last event ends.")
      .def("__repr__", [](const op::PlacedReceive& receive) {
        // All values here are numbers or intervals, so the text is built without converting
        // anything to a Python object.
        return "PlacedReceive(tile=" + std::to_string(receive.tile) +
               ", source=" + op::to_string(receive.source) +
               ", payload=" + op::to_string(receive.payload) +
               ", horizon=" + std::to_string(receive.horizon) + ")";
      });
  py::class_<op::PlacedTransfer>(module, "PlacedTransfer",
                                 "Where one transfer went: its sends (several when the scheduler\n"
                                 "cut it), its receives in the order of its receivers and the\n"
                                 "tiles it reserved.")
      .def_readonly("sends", &op::PlacedTransfer::sends,
                    "The multicasts placed for the transfer: one, or several over subsets of its\n"
                    "receivers when the scheduler cut it.")
      .def_readonly("receives", &op::PlacedTransfer::receives,
                    "One receive per receiver, in the order of the transfer's receivers.")
      .def_readonly("reserved", &op::PlacedTransfer::reserved,
                    "The logical tiles every send of the transfer reserved: the file's, then a\n"
                    "paired source's partner.")
      .def_property_readonly(
          "carriage",
          [](const op::PlacedTransfer& placed) {
            return std::string(op::carriage_name(placed.carriage));
          },
          "\"as requested\", or \"ordinary words\" for a paired transfer the scheduler sent as\n"
          "ordinary words (twice as many) because the paired planner refuses its word count.")
      .def("__repr__", [](const op::PlacedTransfer& placed) {
        // Casting the vectors makes Python lists of the record types, so the text nests the
        // PlacedSend and PlacedReceive reprs defined above. Both classes must be registered by the
        // time this runs, or the cast throws.
        return "PlacedTransfer(sends=" + std::string(py::repr(py::cast(placed.sends))) +
               ", receives=" + std::string(py::repr(py::cast(placed.receives))) +
               ", reserved=" + std::string(py::repr(py::cast(placed.reserved))) + ", carriage='" +
               std::string(op::carriage_name(placed.carriage)) + "')";
      });

  py::class_<ox::simulation::TransferDelivery>(module, "TransferDelivery",
                                               "The words of one transfer the simulator checked.")
      .def_readonly("words_checked", &ox::simulation::TransferDelivery::words_checked,
                    "The words of the transfer the simulator compared, over all receivers.")
      .def_readonly("words_delivered", &ox::simulation::TransferDelivery::words_delivered,
                    "The compared words that arrived as sent.")
      .def("__repr__", [](const ox::simulation::TransferDelivery& delivery) {
        // Delivered comes before checked: 62 good words among 64 compared read
        // "TransferDelivery(62 of 64 words)".
        return "TransferDelivery(" + std::to_string(delivery.words_delivered) + " of " +
               std::to_string(delivery.words_checked) + " words)";
      });
  // With `__bool__` bound, `if phase.simulate():` tests delivery; without it Python would treat
  // every Verdict object as true.
  py::class_<Verdict>(module, "Verdict", "The fabric simulator's verdict on a built phase.")
      .def_readonly("delivered", &Verdict::delivered,
                    "Every word delivered, none stray, and no fault.")
      .def_readonly("text", &Verdict::text, "The verdict as `ondrix-phase simulate` prints it.")
      .def_readonly("transfers", &Verdict::transfers, "Per transfer, in file order.")
      .def_readonly("faults", &Verdict::faults,
                    "The simulator's faults, one line each: \"tile T cycle C: kind (value)\".")
      .def_readonly("mismatches", &Verdict::mismatches, "How many words went wrong or stray.")
      .def(
          "__bool__", [](const Verdict& verdict) { return verdict.delivered; },
          "True when the phase delivered.")
      .def(
          "__str__", [](const Verdict& verdict) { return verdict.text; }, "The verdict text.")
      .def("__repr__", [](const Verdict& verdict) {
        // The flag is spelled out by hand because std::to_string would print it as 1 or 0 instead
        // of Python's True or False.
        return std::string("Verdict(delivered=") + (verdict.delivered ? "True" : "False") +
               ", transfers=" + std::to_string(verdict.transfers.size()) +
               ", faults=" + std::to_string(verdict.faults.size()) +
               ", mismatches=" + std::to_string(verdict.mismatches) + ")";
      });

  // The Python object holds the output folder through a shared pointer. Getters written as lambdas
  // return by value, so `placements` or `tile_event_cycles` copies its whole vector on each
  // access; code that reads one in a loop should keep the result. `programs` differs, since its
  // numpy arrays view the phase's own words.
  py::class_<BuiltPhase>(module, "BuiltPhase",
                         "A placed and finished phase: every busy tile's program, validated.")
      .def_property_readonly(
          "event_cycles",
          [](const BuiltPhase& phase) { return built_of(phase).phase.event_cycles; },
          "The phase's length in cycles.")
      .def_property_readonly(
          "lower_bound", [](const BuiltPhase& phase) { return built_of(phase).lower_bound; },
          "The phase's lower bound: no placement of its transfers lasts fewer cycles.")
      .def_property_readonly("ratio", &ratio, "event_cycles / lower_bound.cycles.")
      .def_property_readonly(
          "tile_event_cycles",
          [](const BuiltPhase& phase) { return built_of(phase).phase.tile_event_cycles; },
          "Every tile's event cycles, indexed by logical tile.")
      .def_property_readonly(
          "longest_tile", [](const BuiltPhase& phase) { return built_of(phase).longest_tile; },
          "The first tile whose event cycles set the phase length.")
      .def_property_readonly(
          "placement",
          [](const BuiltPhase& phase) {
            // The enum reaches Python as its text, so callers compare strings and no enum class
            // has to be registered.
            return std::string(op::to_string(built_of(phase).placement));
          },
          "\"file order\" or \"scheduled\".")
      .def_property_readonly(
          "strategy", [](const BuiltPhase& phase) { return built_of(phase).strategy; },
          "Scheduled: the scheduler's strategy that produced the phase (0 is file order).")
      .def_property_readonly(
          "receiver_wait_percent",
          [](const BuiltPhase& phase) { return built_of(phase).receiver_wait_percent; },
          "Scheduled: the receiver_wait_percent the scheduler was given (100 by default,\n"
          "NO_RECEIVER_WAIT_LIMIT for none); file order: the default.")
      .def_property_readonly(
          "program_words_percent",
          [](const BuiltPhase& phase) { return built_of(phase).program_words_percent; },
          "Scheduled: the program_words_percent the scheduler was given\n"
          "(NO_PROGRAM_WORDS_BOUND by default); file order: the default.")
      .def_property_readonly("programs", &programs,
                             "Per busy tile its program: a read-only numpy uint32 array over the\n"
                             "phase's own words (no copy), or little-endian bytes without numpy.")
      .def_property_readonly(
          "placements", [](const BuiltPhase& phase) { return built_of(phase).transfers; },
          "Per transfer, in file order, its sends and receives.")
      .def("listing", &listing, py::arg("tile"),
           "The tile's listing and its part in the phase, as `ondrix-phase list OUT/ --tile N`\n"
           "prints them after the file name.")
      .def("timeline_svg", &timeline_svg, py::arg("tiles") = "all",
           "The timeline picture `ondrix-phase timeline` draws: tiles is \"all\", \"busiest:N\",\n"
           "\"0-15,40\" or a sequence of tiles.")
      .def("timeline_summary", &timeline_summary, py::arg("tiles") = "all",
           "The summary `ondrix-phase timeline` prints before \"wrote ...\".")
      .def(
          "_repr_svg_", [](const BuiltPhase& phase) { return timeline_svg(phase, py::str("all")); },
          "The timeline of every busy tile, for notebooks.")
      .def("simulate", &simulate,
           "Runs the programs on the fabric simulator and checks every transfer, as\n"
           "`ondrix-phase simulate` does. Releases the GIL.")
      .def("write", &write, py::arg("folder"), py::arg("force") = false,
           "Writes what `ondrix-phase build -o folder` writes; force=True replaces a folder the\n"
           "tool wrote. Raises OutputError.")
      .def("__repr__", &repr);
}

}  // namespace ondrix_python
