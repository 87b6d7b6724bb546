// Reading a scheduled phase back, for the scheduler's tests and its fuzz target: its pieces in
// the order they were appended, the receivers of a piece as positions among its request's, and
// the transfers the fabric simulator's delivery check expects of the requests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ondrix/scheduling/schedule.hpp"
#include "ondrix/scheduling/transfer_request.hpp"
#include "ondrix/simulation/delivery.hpp"

namespace ondrix_exchange::scheduling::test_support {

// A placed piece and the index of its request.
struct SequencedPiece {
  std::size_t request = 0;
  const PlacedPiece* piece = nullptr;
};

// Every piece of the phase, in sequence order: appending each piece's plan at its offset in this
// order rebuilds the phase.
inline std::vector<SequencedPiece> pieces_in_sequence(const ScheduledPhase& scheduled) {
  std::vector<SequencedPiece> pieces;
  for (std::size_t index = 0; index < scheduled.placements.size(); ++index) {
    for (const PlacedPiece& piece : scheduled.placements[index].pieces)
      pieces.push_back({index, &piece});
  }
  std::ranges::sort(pieces, {}, [](const SequencedPiece& step) { return step.piece->sequence; });
  return pieces;
}

// The positions in `request.receivers` of the piece's receivers, in the piece's order (what
// plan_request_piece takes); nothing when one of them is not a receiver of the request.
inline std::optional<std::vector<std::uint16_t>> receiver_indices(const TransferRequest& request,
                                                                  const PlacedPiece& piece) {
  std::vector<std::uint16_t> indices;
  for (const std::uint16_t tile : piece.receivers) {
    const auto found = std::ranges::find(request.receivers, tile);
    if (found == request.receivers.end())
      return std::nullopt;
    indices.push_back(static_cast<std::uint16_t>(found - request.receivers.begin()));
  }
  return indices;
}

// The requests as the delivery check takes them.
inline std::vector<simulation::IntendedTransfer> intended_transfers(
    std::span<const TransferRequest> requests) {
  std::vector<simulation::IntendedTransfer> transfers;
  transfers.reserve(requests.size());
  for (const TransferRequest& request : requests) {
    transfers.push_back({request.source, request.receivers, request.words,
                         request.send_byte_address, request.receive_byte_addresses,
                         request.paired});
  }
  return transfers;
}

}  // namespace ondrix_exchange::scheduling::test_support
