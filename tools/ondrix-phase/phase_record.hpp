// The phase record, OUT/phase.json, written as a stream: every transfer and every tile one line.
//
// The record is written field by field straight from the PhaseDescription and the BuiltPhase, so a
// phase of 10^5 transfers costs its text and a small buffer, never a document tree beside it:
//
//   {
//    "format": "ondrix-phase build output 1",
//    "card": "d440",
//    ...
//    "transfers": [
//     {"source":0,"words":5,"sends":[...],"reserved":[],"receives":[...]},
//     ...
//    ],
//    "tiles": [
//     {"tile":0,"event_cycles":48,"words":12,"program":"tile-0000.bin"},
//     ...
//    ],
//    "phase": {
//     "card": "d440",
//     "transfers": [
//      {"source":0,"receivers":[1],"words":5,"send_address":"0x20000","receive_address":[...]},
//      ...
//     ]
//    }
//   }
//
// Objects are written key by key, one key a line indented one space per level; a list of objects
// one object a line; every other value on one line without spaces. phase_record_text and
// phase_file_text (phase_output.hpp) return the same text as a string.
#pragma once

#include <ostream>

#include "phase_build.hpp"
#include "phase_file.hpp"

namespace ondrix_phase {

// Writes the text of OUT/phase.json to `out`; the caller checks the stream's state.
void write_phase_record(std::ostream& out, const PhaseDescription& description,
                        const BuiltPhase& built);

// Writes the phase as a phase file (what OUT/phase.json holds under "phase") to `out`.
void write_phase_file(std::ostream& out, const PhaseDescription& description);

}  // namespace ondrix_phase
