// The parameter points of the family sweep: for every workload family, settings that span its
// ranges (the full sweep) or small instances of the same shapes (the quick sweep).
#pragma once

#include <string_view>
#include <vector>

#include <ondrix/workloads/families.hpp>

namespace ondrix_bench {

struct SweepPoint {
  std::string_view family;
  std::vector<ondrix_exchange::workloads::ParameterSetting> settings;
};

enum class SweepSize : bool { Quick, Full };

// Every point of the sweep, families in their listed order.
[[nodiscard]] std::vector<SweepPoint> sweep_points(SweepSize size);

}  // namespace ondrix_bench
