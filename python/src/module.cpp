// ondrix._ondrix: the extension module behind the `ondrix` package.
#include <pybind11/pybind11.h>

#include <ondrix/scheduling/schedule.hpp>

#include "bindings.hpp"

PYBIND11_MODULE(_ondrix, module) {
  module.doc() =
      "Exchange code of the Ondrix d440 card: phases built, listed, pictured and simulated\n"
      "with the ondrix-phase tool's rules, outputs and messages.";
  // The exception classes are Python's (ondrix._errors); importing them here fails early when
  // the package is incomplete.
  pybind11::module_::import("ondrix._errors");
  ondrix_python::bind_phase(module);
  ondrix_python::bind_built_phase(module);
  ondrix_python::bind_lower_level(module);
  // The scheduler's "no limit" values of receiver_wait_percent and program_words_percent.
  module.attr("NO_RECEIVER_WAIT_LIMIT") = ondrix_exchange::scheduling::NO_RECEIVER_WAIT_LIMIT;
  module.attr("NO_PROGRAM_WORDS_BOUND") = ondrix_exchange::scheduling::NO_PROGRAM_WORDS_BOUND;
}
