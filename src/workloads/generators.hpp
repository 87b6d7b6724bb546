// The family generators and the steps every request set goes through after them.
//
// A generator draws sources, receivers, word counts and reserved tiles from the family's
// parameter values; it sets no addresses. `fit_and_lay_out` then scales words to the tiles'
// memory, checks that every request plans (moving a paired request's word count off a count
// its planner refuses) and lays out the addresses.
#pragma once

#include <cassert>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/transfer_request.hpp"
#include "ondrix/workloads/families.hpp"
#include "random.hpp"

namespace ondrix_exchange::workloads::detail {

// A family's parameter values, read by name.
class Values {
 public:
  Values(const FamilyInfo& family, std::span<const double> values)
      : family_(family), values_(values) {}

  [[nodiscard]] double real(std::string_view name) const {
    for (std::size_t i = 0; i < family_.parameters.size(); ++i) {
      if (family_.parameters[i].name == name)
        return values_[i];
    }
    assert(false && "a generator read a parameter its family does not list");
    return 0;
  }
  [[nodiscard]] std::uint32_t integer(std::string_view name) const {
    return static_cast<std::uint32_t>(real(name));
  }
  [[nodiscard]] bool on(std::string_view name) const { return real(name) != 0; }

 private:
  const FamilyInfo& family_;
  std::span<const double> values_;
};

using Requests = std::vector<scheduling::TransferRequest>;
using Generator = Requests (*)(const Topology&, const Values&, Rng&);

Requests random_sparse(const Topology& topology, const Values& values, Rng& rng);
Requests wide_multicast(const Topology& topology, const Values& values, Rng& rng);
Requests hotspot(const Topology& topology, const Values& values, Rng& rng);
Requests neighbours_1d(const Topology& topology, const Values& values, Rng& rng);
Requests neighbours_2d(const Topology& topology, const Values& values, Rng& rng);
Requests group_all_gather(const Topology& topology, const Values& values, Rng& rng);
Requests group_all_to_all(const Topology& topology, const Values& values, Rng& rng);
Requests transpose(const Topology& topology, const Values& values, Rng& rng);
Requests halves(const Topology& topology, const Values& values, Rng& rng);
Requests mix(const Topology& topology, const Values& values, Rng& rng);

// The words of an ordinary and of a paired request: at least 1 (64), at most 4148.
inline constexpr std::uint32_t LEAST_WORDS = 1;
inline constexpr std::uint32_t LEAST_PAIRED_WORDS = 64;
inline constexpr std::uint32_t MOST_WORDS = 4148;

enum class Fit : std::uint8_t { ScaleWords, Refuse };

// Scales words to memory (or refuses), plans every request and sets every address. Returns the
// factor the words were scaled by.
[[nodiscard]] std::expected<double, WorkloadError> fit_and_lay_out(const Topology& topology,
                                                                   Requests& requests, Fit fit);

}  // namespace ondrix_exchange::workloads::detail
