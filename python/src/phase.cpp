// ondrix.Phase: a phase file read and checked by the tool's reader, and its builds.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "bindings.hpp"
#include "phase_build.hpp"
#include "phase_file.hpp"
#include "phase_output.hpp"

namespace ondrix_python {
namespace {

namespace fs = std::filesystem;
namespace ox = ondrix_exchange;
namespace sx = ondrix_exchange::scheduling;
namespace op = ondrix_phase;

// How a phase given as Python values is named in messages.
constexpr std::string_view VALUES_NAME = "<phase>";

// The name serves three ends: the reader uses it in its messages, the exception carries it, and
// the Phase keeps it so that later build errors name the same source. The code relies on
// raise_phase_file_error not returning, because the description is dereferenced right after it.
Phase parse(std::string_view text, std::string name) {
  auto description = op::parse_phase_file(text, name);
  if (!description)
    raise_phase_file_error(description.error().message, name);
  // Each new Phase starts with an empty request cache of its own. The cache holds a once-flag,
  // which can be neither copied nor moved, so it sits behind a shared pointer.
  return Phase{std::move(*description), std::move(name), std::make_shared<PhaseRequests>()};
}

Phase from_file(const py::object& path) {
  // os.fspath takes a str or a path-like object and raises TypeError for others, such as an int.
  // The path is kept as written, not made absolute, because it doubles as the name in messages.
  const std::string name = py::str(py::module_::import("os").attr("fspath")(path));
  auto description = op::read_phase_file(fs::path(name));
  if (!description)
    raise_phase_file_error(description.error().message, name);
  return Phase{std::move(*description), name, std::make_shared<PhaseRequests>()};
}

// The phase file text of Python values: dicts of the phase-file schema or ondrix.Transfer
// values, through the json module, so that the reader judges exactly what a file would hold.
std::string json_text(const py::object& card, const py::object& transfers,
                      const py::object& description) {
  const py::object types = py::module_::import("ondrix._types");
  py::dict phase;
  phase["card"] = card;
  // None leaves the key out altogether instead of writing a JSON null for the reader to judge.
  if (!description.is_none())
    phase["description"] = description;
  // This call stands outside the try block, so exceptions from phase_values reach the caller
  // unchanged and do not become a PhaseFileError.
  phase["transfers"] = types.attr("phase_values")(transfers);
  try {
    // With allow_nan off, NaN and the infinities raise ValueError. By default json would write
    // them as bare words that are not valid JSON.
    return py::module_::import("json")
        .attr("dumps")(phase, py::arg("allow_nan") = false,
                       py::arg("default") = types.attr("json_value"))
        .cast<std::string>();
  } catch (py::error_already_set& error) {
    // These three are what json.dumps raises for unusable data: ValueError for a NaN or a circular
    // reference, TypeError for an unsupported type, RecursionError for nesting that is too deep.
    // Other exceptions, a KeyboardInterrupt for instance, pass through untouched.
    if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError) &&
        !error.matches(PyExc_RecursionError))
      throw;
    const std::string reason = py::str(error.value());
    raise_phase_file_error(std::string(VALUES_NAME) + ": top level: " + reason, VALUES_NAME);
  }
}

// The first five values go to ondrix.Transfer by position, so their order must match its
// constructor. Sequences are turned into tuples, which Python code cannot edit in place.
py::object transfer_value(const op::PhaseTransfer& transfer) {
  const py::object type = py::module_::import("ondrix._types").attr("Transfer");
  return type(transfer.source, py::tuple(py::cast(transfer.receivers)), transfer.words,
              transfer.send_byte_address, py::tuple(py::cast(transfer.receive_byte_addresses)),
              py::arg("paired") = transfer.paired,
              py::arg("reserved") = py::tuple(py::cast(transfer.reserved)));
}

// Runs in three stages: the Python arguments are checked and converted with the GIL held, the
// phase is built without it, and the result is wrapped or raised with it held again. Any code that
// touches a Python object belongs in the first or last stage.
BuiltPhase build(const Phase& phase, bool schedule, const py::object& effort,
                 const py::object& threads, const py::object& split_multicasts,
                 const py::object& receiver_wait_percent, const py::object& program_words_percent) {
  // Only None counts as not given. Passing effort in a file-order build is refused even when the
  // value equals the scheduler's default.
  const bool default_options = effort.is_none() && threads.is_none() &&
                               split_multicasts.is_none() && receiver_wait_percent.is_none() &&
                               program_words_percent.is_none();
  if (!schedule && !default_options)
    raise_error(
        "effort, threads, split_multicasts, receiver_wait_percent and program_words_percent "
        "apply only to build(schedule=True)");
  const sx::ScheduleOptions options = schedule_options(
      effort, threads, split_multicasts, receiver_wait_percent, program_words_percent);
  // The optional lets the result be declared out here and filled inside the unlocked scope, so
  // that it outlives that scope.
  std::optional<std::expected<op::BuiltPhase, op::BuildFailure>> built;
  {
    // No Python object may be touched until this scope ends. raise_build_error therefore waits
    // until after the closing brace, where the GIL has been taken back.
    py::gil_scoped_release unlocked;
    built =
        op::build_phase(d440(), phase.description,
                        schedule ? op::Placement::Scheduled : op::Placement::FileOrder, options);
  }
  if (!*built)
    raise_build_error(built->error(), phase.name);
  // The outer dereference opens the expected and the inner one the optional. The folder is const
  // from here on, so copies of the shared pointer can read one result without locking.
  return BuiltPhase{std::make_shared<const op::OutputFolder>(
                        op::OutputFolder{phase.description, std::move(**built)}),
                    phase.name};
}

}  // namespace

// The scheduler's options from build()'s keywords; None keeps the library's default.
sx::ScheduleOptions schedule_options(const py::object& effort, const py::object& threads,
                                     const py::object& split_multicasts,
                                     const py::object& receiver_wait_percent,
                                     const py::object& program_words_percent) {
  // Starts from the library's defaults and overwrites only the fields whose keyword was given, so
  // a default changed in the library takes effect here with no edit.
  sx::ScheduleOptions options;
  if (!effort.is_none())
    options.effort = to_unsigned(effort, "effort", sx::MAX_SCHEDULE_EFFORT);
  if (!threads.is_none())
    options.threads = to_unsigned(threads, "threads", 256);
  if (!split_multicasts.is_none()) {
    // The type is checked first because pybind11's bool conversion would also take an integer such
    // as 1 and go by its truth value.
    if (!py::isinstance<py::bool_>(split_multicasts))
      raise_error("split_multicasts: expected True or False");
    options.split_multicasts = split_multicasts.cast<bool>();
  }
  // The largest value of each is the library's "no limit" (NO_RECEIVER_WAIT_LIMIT,
  // NO_PROGRAM_WORDS_BOUND), exported under those names.
  if (!receiver_wait_percent.is_none()) {
    options.receiver_wait_percent =
        to_unsigned(receiver_wait_percent, "receiver_wait_percent", sx::NO_RECEIVER_WAIT_LIMIT);
  }
  if (!program_words_percent.is_none()) {
    options.program_words_percent =
        to_unsigned(program_words_percent, "program_words_percent", sx::NO_PROGRAM_WORDS_BOUND);
  }
  return options;
}

// The requests are computed on the first call and reused afterwards. Threads that arrive during
// that first call wait for it, and if it throws, the flag stays unset and the next call tries
// again. The returned reference points into the phase's cache, so the caller must keep that cache
// alive while using it.
const std::vector<sx::TransferRequest>& requests_of(const Phase& phase) {
  std::call_once(phase.requests->made, [&] {
    phase.requests->requests = op::transfer_requests(d440(), phase.description);
  });
  return phase.requests->requests;
}

// Built on first use and kept until the program ends, so references to it stay valid. C++ makes
// the initialisation of a local static thread-safe, which matters because build() calls this
// without the GIL.
const ox::Topology& d440() {
  static const ox::Topology topology = ox::Topology::d440();
  return topology;
}

void bind_phase(py::module_& module) {
  py::class_<Phase>(module, "Phase",
                    "One exchange phase of the d440 card: its card, description and transfers,\n"
                    "read and checked exactly as the ondrix-phase tool reads a phase file.")
      .def(py::init([](const py::object& card, const py::object& transfers,
                       const py::object& description) {
             return parse(json_text(card, transfers, description), std::string(VALUES_NAME));
           }),
           py::kw_only(), py::arg("card") = "d440", py::arg("transfers") = py::tuple(),
           py::arg("description") = py::none(),
           "A phase from Python values: `transfers` holds dicts of the phase-file schema\n"
           "(docs/phase-format.md) or ondrix.Transfer values. Refusals raise PhaseFileError\n"
           "naming the phase \"<phase>\".")
      .def_static("from_file", &from_file, py::arg("path"),
                  "Reads a phase file; messages name it as `path` is written.")
      .def_static(
          "from_json",
          [](std::string_view text, std::string name) { return parse(text, std::move(name)); },
          py::arg("text"), py::arg("name") = "<json>",
          "Parses phase-file text; messages name it `name`.")
      .def_property_readonly(
          "card", [](const Phase& phase) { return phase.description.card; }, "The card, \"d440\".")
      .def_property_readonly(
          "description", [](const Phase& phase) { return phase.description.description; },
          "The phase file's free text (empty when it has none).")
      .def_property_readonly(
          "name", [](const Phase& phase) { return phase.name; }, "How messages name the phase.")
      .def_property_readonly(
          "transfers",
          [](const Phase& phase) {
            // A new list is made on each access, so appending to it or clearing it in Python does
            // not change the phase.
            py::list transfers;
            for (const op::PhaseTransfer& transfer : phase.description.transfers)
              transfers.append(transfer_value(transfer));
            return transfers;
          },
          "The transfers as ondrix.Transfer values, one receive address per receiver.")
      .def("__len__", [](const Phase& phase) { return phase.description.transfers.size(); })
      .def(
          "__eq__",
          [](const Phase& left, const Phase& right) {
            // Only the descriptions are compared, so phases read from two differently named files
            // can be equal. With is_operator, comparing to an unrelated type yields NotImplemented
            // instead of a TypeError.
            return left.description == right.description;
          },
          py::is_operator())
      .def("__repr__",
           [](const Phase& phase) {
             return "Phase(" + phase.name + ": " + phase.description.card + ", " +
                    std::to_string(phase.description.transfers.size()) + " transfers)";
           })
      .def(
          "to_json", [](const Phase& phase) { return op::phase_file_text(phase.description); },
          "The phase as phase-file text that reads back to an equal phase (every receive\n"
          "address spelt out, addresses in hexadecimal).")
      .def("build", &build, py::kw_only(), py::arg("schedule") = false,
           py::arg("effort") = py::none(), py::arg("threads") = py::none(),
           py::arg("split_multicasts") = py::none(), py::arg("receiver_wait_percent") = py::none(),
           py::arg("program_words_percent") = py::none(),
           "Places the transfers and finishes the phase, as `ondrix-phase build` does: in file\n"
           "order, or with schedule=True by the whole-phase scheduler (effort, threads,\n"
           "split_multicasts, receiver_wait_percent and program_words_percent set its options;\n"
           "None keeps the defaults). Raises BuildError with the tool's message when the library\n"
           "refuses the phase. Releases the GIL.");
  py::object phase_class = module.attr("Phase");
  // Equality goes by content, so a hash based on identity would break Python's rule that equal
  // objects hash alike. With None, hash(phase) raises TypeError, and a phase cannot be a set
  // member or a dict key.
  phase_class.attr("__hash__") = py::none();
}

}  // namespace ondrix_python
