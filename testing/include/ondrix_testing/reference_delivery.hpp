// The delivery check in its straightforward form, kept to compare the library's check with: per
// receiving tile and address, every slot searches the writes for its arrival and then for the
// first write after it that no slot meant there (quadratic to cubic in the receives that share
// an address).
#pragma once

#include <span>

#include "ondrix/simulation/delivery.hpp"
#include "ondrix/simulation/fabric.hpp"

namespace ondrix_exchange::simulation::reference {

[[nodiscard]] DeliveryReport verify_delivery(const Simulation& simulation,
                                             std::span<const IntendedTransfer> transfers);

}  // namespace ondrix_exchange::simulation::reference
