// Fuzz target: the phase-file reader of the ondrix-phase tool on arbitrary text.
//
// Input: the bytes of a phase file.
//
// Invariants:
//   - the reader never throws and never crashes; it accepts or refuses;
//   - a refusal names the file first ("fuzz.json:" then a line number or a space);
//   - an accepted phase is one the tool can hand to the library: the d440 card, at least one
//     transfer, every tile on the card, at least one receiver and exactly one receive address per
//     receiver;
//   - written back as a phase file, it reads back to the same description.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "phase_file.hpp"
#include "phase_output.hpp"

namespace {

using namespace ondrix_phase;

constexpr std::string_view FILE_NAME = "fuzz.json";

bool on_card(std::uint16_t tile) {
  return tile < D440_TILE_COUNT;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto phase = parse_phase_file(text, FILE_NAME);
  if (!phase) {
    const std::string& message = phase.error().message;
    FUZZ_CHECK(message.size() > FILE_NAME.size() + 1 &&
               message.compare(0, FILE_NAME.size(), FILE_NAME) == 0 &&
               (message[FILE_NAME.size()] == ':'))
        << "refusal without the file name: " << message;
    return 0;
  }

  FUZZ_CHECK(phase->card == D440_CARD) << phase->card;
  FUZZ_CHECK(!phase->transfers.empty());
  for (const PhaseTransfer& transfer : phase->transfers) {
    FUZZ_CHECK(on_card(transfer.source)) << transfer.source;
    FUZZ_CHECK(!transfer.receivers.empty());
    FUZZ_CHECK(transfer.receive_byte_addresses.size() == transfer.receivers.size())
        << transfer.receive_byte_addresses.size() << " addresses, " << transfer.receivers.size()
        << " receivers";
    FUZZ_CHECK(transfer.words > 0);
    for (const std::uint16_t tile : transfer.receivers)
      FUZZ_CHECK(on_card(tile)) << tile;
    for (const std::uint16_t tile : transfer.reserved)
      FUZZ_CHECK(on_card(tile)) << tile;
  }

  const std::string written = phase_file_text(*phase);
  const auto again = parse_phase_file(written, FILE_NAME);
  FUZZ_CHECK(again.has_value()) << "written back, refused: " << again.error().message << "\n"
                                << written;
  FUZZ_CHECK(*again == *phase) << "written back, read differently:\n" << written;
  return 0;
}
