/*
 * Reduces a sender row's timing to the cycles in which it occupies its lane and the cycle its
 * program ends, and prints that.
 */
#include "ondrix/exchange/reserved_tiles.hpp"

#include <ostream>

namespace ondrix_exchange {

ReservedTileUse reserved_tile_use(const SenderRowTiming& sender) {
  ReservedTileUse use;
  // With start equal to end there is nothing to occupy, so the lane stays empty.
  if (sender.start_cycles < sender.end_cycles)
    use.lane = ReservedTileUse::Lane{sender.start_cycles, sender.end_cycles};
  use.program_end = sender.horizon_cycles;
  return use;
}

std::ostream& operator<<(std::ostream& out, const ReservedTileUse& use) {
  out << "ReservedTileUse { lane: ";
  if (use.lane)
    out << "Some([" << use.lane->start << ", " << use.lane->end << "))";
  else
    out << "None";
  return out << ", program_end: " << use.program_end << " }";
}

}  // namespace ondrix_exchange
