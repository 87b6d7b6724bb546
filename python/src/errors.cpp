// The package's exceptions raised from C++: the classes live in ondrix._errors, so that Python
// code can subclass and document them; here they are looked up and instantiated.
#include <pybind11/pybind11.h>

#include <limits>
#include <optional>
#include <string>

#include "bindings.hpp"

namespace ondrix_python {
namespace {

namespace ox = ondrix_exchange;

// Imports the module, looks the class up by name and calls it with the message as the one
// positional argument and the dict's entries as keyword arguments, so each key must be a parameter
// the class accepts. Needs the GIL. If the import, the lookup or the constructor fails, that
// Python error is thrown in place of the intended one.
[[noreturn]] void raise_instance(const char* class_name, const std::string& message,
                                 const py::dict& attributes) {
  const py::object errors = py::module_::import("ondrix._errors");
  const py::object type = errors.attr(class_name);
  const py::object instance = type(message, **attributes);
  // The error must be pending before the throw: error_already_set takes the current Python error
  // when constructed, and pybind11 hands it back to Python at the binding boundary.
  PyErr_SetObject(type.ptr(), instance.ptr());
  throw py::error_already_set();
}

// The place a reader message names after "<file>: ": a JSON path such as
// "transfers[3].receivers[1]" or "top level", or a line and column of a syntax error.
struct MessagePlace {
  std::optional<std::string> path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
};

MessagePlace place_in(std::string_view message, std::string_view file_name) {
  MessagePlace place;
  if (!message.starts_with(file_name))
    return place;
  std::string_view rest = message.substr(file_name.size());
  if (rest.starts_with(": ")) {
    rest.remove_prefix(2);
    // Without a second ": " the rest is plain message text, so no path is reported.
    if (const auto end = rest.find(": "); end != std::string_view::npos)
      place.path = std::string(rest.substr(0, end));
    return place;
  }
  // "<file>:7:15: syntax error ..."
  std::uint32_t numbers[2] = {0, 0};
  // Line and column are stored after both passes succeed, so they are set together or not at all:
  // "a.json:7: text" stops in the second pass and reports neither.
  for (std::uint32_t& number : numbers) {
    // The size test comes before rest[1] is read, since a view must not be indexed past its end.
    if (!rest.starts_with(':') || rest.size() < 2 || rest[1] < '0' || rest[1] > '9')
      return place;
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      number = number * 10 + static_cast<std::uint32_t>(rest.front() - '0');
      rest.remove_prefix(1);
    }
  }
  place.line = numbers[0];
  place.column = numbers[1];
  return place;
}

}  // namespace

// error.value() has a different meaning per kind, so the kind picks the key it is stored under.
// Kinds with nothing to add give an empty dict, not None.
py::dict payload_of(const ox::ExchangeError& error) {
  py::dict payload;
  switch (error.kind()) {
    case ox::ErrorKind::Tile:
      payload["tile"] = error.value();
      break;
    case ox::ErrorKind::Count:
      payload["count"] = error.value();
      break;
    case ox::ErrorKind::PlanOffsetRange:
      payload["cycles"] = error.value();
      payload["maximum"] = error.maximum();
      break;
    case ox::ErrorKind::Address:
      payload["byte_address"] = error.value();
      break;
    case ox::ErrorKind::Schedule:
      payload["rule"] = std::string(error.message());
      break;
    case ox::ErrorKind::DuplicateTile:
    case ox::ErrorKind::ReceiverSet:
    case ox::ErrorKind::HostPacket:
      break;
  }
  return payload;
}

// Callers such as as_int and Builder::get rely on this not returning: raise_instance throws on
// every path.
void raise_error(const std::string& message) {
  raise_instance("Error", message, py::dict());
}

// The three attributes are passed each time, with None for what the message does not tell. Either
// path is set, or line and column are, or none of them.
void raise_phase_file_error(const std::string& message, std::string_view file_name) {
  const MessagePlace place = place_in(message, file_name);
  py::dict attributes;
  attributes["path"] = place.path ? py::cast(*place.path) : py::none();
  attributes["line"] = place.line ? py::cast(*place.line) : py::none();
  attributes["column"] = place.column ? py::cast(*place.column) : py::none();
  raise_instance("PhaseFileError", message, attributes);
}

// transfer and path come from the same optional index, so they are both set or both None.
void raise_build_error(const ondrix_phase::BuildFailure& failure, std::string_view file_name) {
  py::dict attributes;
  attributes["kind"] = std::string(ox::to_string(failure.error.kind()));
  attributes["payload"] = payload_of(failure.error);
  attributes["transfer"] = failure.transfer ? py::cast(*failure.transfer) : py::none();
  attributes["path"] =
      failure.transfer ? py::cast(ondrix_phase::transfer_place(*failure.transfer)) : py::none();
  attributes["step"] = failure.step;
  raise_instance("BuildError", ondrix_phase::describe(failure, file_name), attributes);
}

void raise_library_error(const ox::ExchangeError& error, const std::string& message) {
  py::dict attributes;
  attributes["kind"] = std::string(ox::to_string(error.kind()));
  attributes["payload"] = payload_of(error);
  raise_instance("LibraryError", message, attributes);
}

void raise_output_error(const std::string& message) {
  raise_instance("OutputError", message, py::dict());
}

namespace {

// The value as a Python int: ints and integer types of other libraries (numpy's), not bools
// or floats; raises ondrix.Error naming `what` and `expected` otherwise.
py::int_ as_int(const py::handle& value, std::string_view what, std::string_view expected) {
  // bool is a subclass of int in Python, so PyNumber_Index would take True as 1; it has to be
  // ruled out first.
  if (!py::isinstance<py::bool_>(value)) {
    // PyNumber_Index returns a new reference, which reinterpret_steal takes over without another
    // increment.
    if (PyObject* number = PyNumber_Index(value.ptr()))
      return py::reinterpret_steal<py::int_>(number);
    // The failed call left a Python error pending; it is cleared before more Python code runs to
    // fetch the type's name.
    PyErr_Clear();
  }
  raise_error(std::string(what) + ": expected " + std::string(expected) + ", found " +
              py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
}

std::string text_of(const py::int_& number) {
  return py::str(py::handle(number)).cast<std::string>();
}

}  // namespace

// The maximum itself is allowed: with 1472, the value 1472 passes and 1473 raises.
std::uint32_t to_unsigned(const py::handle& value, std::string_view what, std::uint32_t maximum) {
  // Compared as Python ints, so that no value is cut to fit a C++ type first.
  const py::int_ number = as_int(value, what, "an int");
  if (number < py::int_(0) || number > py::int_(maximum))
    raise_error(std::string(what) + ": " + text_of(number) + " is not in 0.." +
                std::to_string(maximum));
  return number.cast<std::uint32_t>();
}

std::uint16_t to_tile(const py::handle& value, std::string_view what) {
  const py::int_ number = as_int(value, what, "a tile number");
  // Here the upper bound is exclusive, as tiles count from 0: of 1472 tiles the last is 1471.
  if (number < py::int_(0) || number >= py::int_(ondrix_phase::D440_TILE_COUNT))
    raise_error(std::string(what) + ": tile " + text_of(number) + " is not on the d440 card (0.." +
                std::to_string(ondrix_phase::D440_TILE_COUNT - 1) + ")");
  return static_cast<std::uint16_t>(number.cast<std::uint32_t>());
}

}  // namespace ondrix_python
