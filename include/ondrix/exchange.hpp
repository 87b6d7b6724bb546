// ondrix/exchange.hpp: every public header of the exchange library and the target model at once.
//
// For callers that would rather not pick headers one by one; each header below also stands on
// its own. The layers are listed in the order the data flows.
//
//   #include <ondrix/exchange.hpp>
//   const auto topology = ondrix_exchange::Topology::d440();
#pragma once

// Target model: instruction words, scalar encoders, tile topology.
#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/scalar.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"
#include "ondrix/target/topology.hpp"

// Transfer planning.
#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/paired_multicast.hpp"
#include "ondrix/exchange/plan.hpp"
#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/transfer_request.hpp"

// Phase scheduling.
#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/reserved_tiles.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/tile_schedule.hpp"

// Program emission.
#include "ondrix/exchange/program_emission.hpp"
#include "ondrix/exchange/receive_controls.hpp"

// Host transfers.
#include "ondrix/exchange/host_packet.hpp"
#include "ondrix/exchange/host_program.hpp"
#include "ondrix/exchange/host_request.hpp"
#include "ondrix/exchange/host_transfer.hpp"

// Diagnostics.
#include "ondrix/exchange/diagnostic/decoder.hpp"
#include "ondrix/exchange/diagnostic/validator.hpp"

// Structured logging.
#include "ondrix/exchange/log.hpp"
#include "ondrix/exchange/log_consumers.hpp"
