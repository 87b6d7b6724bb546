// The pieces of the extension module ondrix._ondrix and what they share.
//
// The module wraps the library and the ondrix-phase tool's own library (phase_file, phase_build,
// phase_output, listing, timeline, phase_simulate), so that a phase built from Python gives the
// tool's programs, texts and messages. Every refusal becomes an exception of the hierarchy that
// ondrix._errors defines, raised with the tool's message; the work itself (building, scheduling,
// simulating) runs with the GIL released, on data no Python code can change meanwhile.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <ondrix/exchange/error.hpp>
#include <ondrix/exchange/topology.hpp>
#include <ondrix/scheduling/schedule.hpp>

#include "phase_build.hpp"
#include "phase_file.hpp"
#include "phase_output.hpp"

namespace ondrix_python {

namespace py = pybind11;

// The scheduler's requests of a phase, made once on first use, from any thread.
struct PhaseRequests {
  std::once_flag made;
  std::vector<ondrix_exchange::scheduling::TransferRequest> requests;
};

// A phase as read: the description and the name messages give it ("halo.json", or the name
// passed to from_json). The description never changes once read.
struct Phase {
  ondrix_phase::PhaseDescription description;
  std::string name;
  std::shared_ptr<PhaseRequests> requests = std::make_shared<PhaseRequests>();
};

// The phase's requests (ondrix_phase::transfer_requests); safe without the GIL.
[[nodiscard]] const std::vector<ondrix_exchange::scheduling::TransferRequest>& requests_of(
    const Phase& phase);

// A built phase: the phase as meant and its placement, shared with the arrays handed out of it.
struct BuiltPhase {
  std::shared_ptr<const ondrix_phase::OutputFolder> output;
  std::string name;
};

// The card's topology, made once.
[[nodiscard]] const ondrix_exchange::Topology& d440();

// Raising the package's exceptions (ondrix._errors); each sets the Python error and throws
// py::error_already_set.
[[noreturn]] void raise_error(const std::string& message);
[[noreturn]] void raise_phase_file_error(const std::string& message, std::string_view file_name);
[[noreturn]] void raise_build_error(const ondrix_phase::BuildFailure& failure,
                                    std::string_view file_name);
[[noreturn]] void raise_library_error(const ondrix_exchange::ExchangeError& error,
                                      const std::string& message);
[[noreturn]] void raise_output_error(const std::string& message);

// The error's payload as a dict, e.g. {"tile": 1472} or {"rule": "sender delay"}.
[[nodiscard]] py::dict payload_of(const ondrix_exchange::ExchangeError& error);

// A Python int as an unsigned value of at most `maximum`; anything else raises ondrix.Error
// naming `what`.
[[nodiscard]] std::uint32_t to_unsigned(const py::handle& value, std::string_view what,
                                        std::uint32_t maximum);
// A logical tile of the card; raises ondrix.Error naming `what` otherwise.
[[nodiscard]] std::uint16_t to_tile(const py::handle& value, std::string_view what);

// The scheduler's options from the keywords of build() and schedule(); None keeps a default.
[[nodiscard]] ondrix_exchange::scheduling::ScheduleOptions schedule_options(
    const py::object& effort, const py::object& threads, const py::object& split_multicasts,
    const py::object& receiver_wait_percent, const py::object& program_words_percent);

void bind_phase(py::module_& module);
void bind_built_phase(py::module_& module);
void bind_lower_level(py::module_& module);

}  // namespace ondrix_python
