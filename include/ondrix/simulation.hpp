// ondrix/simulation.hpp: every public header of the fabric simulator at once.
//
//   #include <ondrix/simulation.hpp>
//   const auto simulation = ondrix_exchange::simulation::simulate_phase(topology, programs, {});
#pragma once

#include "ondrix/simulation/delivery.hpp"
#include "ondrix/simulation/fabric.hpp"
