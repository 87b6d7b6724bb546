// Workload families: seeded, parameterised request sets over a whole card.
//
// A family names a kind of traffic (random sparse, wide multicast, hotspot, neighbours, groups,
// transpose, halves, a mix with paired requests and reserved tiles). Its parameters are named,
// each with a default and a valid range; a family, its parameter settings and a 64-bit seed
// give one request set, the same on every platform (the generator draws from its own
// xoshiro256** stream with its own integer draws, never from the standard distributions).
//
// Every request set holds only requests the planners accept and addresses the tiles hold:
// senders read from SEND_BYTE_ADDRESS, every tile's receive buffers follow each other from
// FIRST_RECEIVE_BYTE_ADDRESS in request order (one address per receiver) and end at or before
// TILE_MEMORY_BYTES. When the drawn words do not fit a tile's memory, every request's words are
// scaled down by the same factor (parameter `scale-to-fit`, on by default; never below a
// request's least word count) or, with `scale-to-fit 0`, the call refuses with MemoryExceeded.
//
//   const auto topology = ondrix_exchange::Topology::d440();
//   const ParameterSetting settings[] = {{"messages", 16}, {"max-receivers", 8}};
//   const auto workload = generate(topology, "random-sparse", settings, /*seed=*/7);
//   if (!workload) {
//     std::cerr << workload.error() << '\n';  // e.g. "max-receivers: 65 is out of range (1..64)"
//     return 2;
//   }
//   const auto phase = scheduling::schedule_phase(topology, workload->requests);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/transfer_request.hpp"

namespace ondrix_exchange::workloads {

// Where every sender reads its words, and where every tile's first receive buffer starts.
inline constexpr std::uint32_t SEND_BYTE_ADDRESS = 0x20000;
inline constexpr std::uint32_t FIRST_RECEIVE_BYTE_ADDRESS = 0x50000;
// One tile's memory; no receive buffer passes its end.
inline constexpr std::uint32_t TILE_MEMORY_BYTES = 0x100000;

enum class ParameterKind : std::uint8_t {
  Integer,   // a whole number in [minimum, maximum]
  Fraction,  // any number in [minimum, maximum]
  Switch,    // 0 or 1
};

struct ParameterInfo {
  std::string_view name;     // as given on a command line: "max-receivers"
  std::string_view meaning;  // one line for help texts
  ParameterKind kind = ParameterKind::Integer;
  double minimum = 0;
  double maximum = 0;
  double default_value = 0;
};

struct FamilyInfo {
  std::string_view name;                      // "random-sparse"
  std::string_view traffic;                   // what traffic it models, one or two sentences
  std::span<const ParameterInfo> parameters;  // in the order the generator reads them
};

// Every family, in a fixed order, with its parameters.
[[nodiscard]] std::span<const FamilyInfo> families();
// The family of that name, or nullptr.
[[nodiscard]] const FamilyInfo* find_family(std::string_view name);

// One parameter as a caller sets it; parameters not set take their defaults.
struct ParameterSetting {
  std::string name;
  double value = 0;

  friend bool operator==(const ParameterSetting&, const ParameterSetting&) = default;
};

enum class WorkloadErrorKind : std::uint8_t {
  UnknownFamily,      // `name`: no family of that name
  UnknownParameter,   // `name`: the family has no such parameter
  RepeatedParameter,  // `name` set twice
  NotInteger,         // `name`: a whole number or a switch set to a fraction
  OutOfRange,         // `name` set to `value` outside [minimum, maximum]
  EmptyRange,         // `name` (a least value) above `other_name` (its greatest)
  MemoryExceeded,     // `tile` would receive `needed_bytes`, beyond `available_bytes`
  Unplannable,        // request `request` refused by its planner with `planning`
};

struct WorkloadError {
  WorkloadErrorKind kind = WorkloadErrorKind::UnknownFamily;
  std::string name;
  std::string other_name;
  double value = 0;
  double minimum = 0;
  double maximum = 0;
  std::uint16_t tile = 0;
  std::uint64_t needed_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::size_t request = 0;
  std::optional<ExchangeError> planning;

  friend bool operator==(const WorkloadError&, const WorkloadError&) = default;
};
// One line in the system's terms, e.g. `max-receivers: 65 is out of range (1..64)`.
[[nodiscard]] std::string to_string(const WorkloadError& error);
std::ostream& operator<<(std::ostream& out, const WorkloadError& error);

struct Workload {
  const FamilyInfo* family = nullptr;
  // Every parameter's value, in the family's order (defaults filled in).
  std::vector<double> parameters;
  std::uint64_t seed = 0;
  std::vector<scheduling::TransferRequest> requests;
  // The factor every request's drawn words were scaled by to fit memory (1: none scaled).
  double words_scale = 1;
};

// The request set of `family` with `settings` and `seed` on `topology`. Errors, in this order:
// UnknownFamily; per setting in order UnknownParameter, RepeatedParameter, NotInteger,
// OutOfRange; EmptyRange; then, once the requests are drawn, MemoryExceeded (with scale-to-fit
// 0, or when scaling cannot bring a tile within its memory) and Unplannable.
[[nodiscard]] std::expected<Workload, WorkloadError> generate(
    const Topology& topology, std::string_view family, std::span<const ParameterSetting> settings,
    std::uint64_t seed);

// The parameters as `name=value` words separated by spaces, in the family's order: the
// settings that reproduce the workload ("messages=8 min-words=1 ...").
[[nodiscard]] std::string describe_parameters(const FamilyInfo& family,
                                              std::span<const double> values);

}  // namespace ondrix_exchange::workloads
