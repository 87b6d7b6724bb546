// Printers of the delivery check's values, in the debug form of the simulator's other types.
#include "ondrix/simulation/delivery.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>

#include "print_support.hpp"

namespace ondrix_exchange::simulation {
namespace {

using ondrix_exchange::detail::hex;

// Mismatches the report's printer shows before it summarises the rest.
constexpr std::size_t PRINTED_MISMATCHES = 20;

}  // namespace

// An enumerator prints as its bare name, without the enum's name in front, so it reads as a field
// value inside DeliveryMismatch.
std::ostream& operator<<(std::ostream& out, MismatchKind kind) {
  switch (kind) {
    case MismatchKind::Missing:
      return out << "Missing";
    case MismatchKind::Wrong:
      return out << "Wrong";
    case MismatchKind::Stray:
      return out << "Stray";
    case MismatchKind::Overwritten:
      return out << "Overwritten";
  }
  // Reached when the value matches no enumerator: a kind holding 9 prints as MismatchKind(9)
  // instead of leaving the field blank.
  return out << "MismatchKind(" << static_cast<int>(kind) << ')';
}

std::ostream& operator<<(std::ostream& out, const WordSource& source) {
  return out << "WordSource { tile: " << source.tile
             << ", byte_address: " << hex(source.byte_address) << " }";
}

namespace {
// Prints the contained value through its own operator<<, or None when empty, so an absent value
// stays distinct from a present zero.
template <class T>
void print_optional(std::ostream& out, const std::optional<T>& value) {
  if (value)
    out << *value;
  else
    out << "None";
}
}  // namespace

// The optional fields go through print_optional; tile and byte_address are plain values and are
// present in each mismatch.
std::ostream& operator<<(std::ostream& out, const DeliveryMismatch& mismatch) {
  out << "DeliveryMismatch { kind: " << mismatch.kind << ", transfer: ";
  print_optional(out, mismatch.transfer);
  out << ", tile: " << mismatch.tile << ", cycle: ";
  print_optional(out, mismatch.cycle);
  out << ", byte_address: " << hex(mismatch.byte_address) << ", expected: ";
  print_optional(out, mismatch.expected);
  out << ", found: ";
  print_optional(out, mismatch.found);
  return out << " }";
}

std::ostream& operator<<(std::ostream& out, const TransferDelivery& delivery) {
  return out << "TransferDelivery { words_checked: " << delivery.words_checked
             << ", words_delivered: " << delivery.words_delivered << " }";
}

// The full mismatch count comes before the bracket, so it stays exact when the list after it is
// cut short.
std::ostream& operator<<(std::ostream& out, const DeliveryReport& report) {
  out << "DeliveryReport { transfers: " << report.transfers.size()
      << ", words_checked: " << report.words_checked()
      << ", words_delivered: " << report.words_delivered()
      << ", mismatches: " << report.mismatches.size() << " [";
  // With 25 mismatches the first 20 are printed, followed by ", ... 5 more"; with 20 or fewer,
  // shown equals the size and the tail is left out.
  const std::size_t shown = std::min(report.mismatches.size(), PRINTED_MISMATCHES);
  for (std::size_t i = 0; i < shown; ++i)
    out << (i == 0 ? "" : ", ") << report.mismatches[i];
  if (shown < report.mismatches.size())
    out << ", ... " << report.mismatches.size() - shown << " more";
  return out << "] }";
}

}  // namespace ondrix_exchange::simulation
