/*
 * Turns exchange errors into text, either the bare kind name or the kind followed by the data that
 * belongs to it. The stream operator does the formatting and the string form wraps it, so the two
 * read alike.
 */
#include "ondrix/exchange/error.hpp"

#include <ostream>
#include <sstream>

namespace ondrix_exchange {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Tile:
      return "Tile";
    case ErrorKind::DuplicateTile:
      return "DuplicateTile";
    case ErrorKind::Count:
      return "Count";
    case ErrorKind::ReceiverSet:
      return "ReceiverSet";
    case ErrorKind::Schedule:
      return "Schedule";
    case ErrorKind::PlanOffsetRange:
      return "PlanOffsetRange";
    case ErrorKind::Address:
      return "Address";
    case ErrorKind::HostPacket:
      return "HostPacket";
  }
  // Reached only for a value that matches no case; leaving out a default lets compilers warn when
  // a new kind is not handled.
  return "Unknown";
}

std::string to_string(const ExchangeError& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const ExchangeError& error) {
  out << to_string(error.kind());
  switch (error.kind()) {
    case ErrorKind::Tile:
    case ErrorKind::Count:
    case ErrorKind::Address:
      out << '(' << error.value() << ')';
      break;
    case ErrorKind::Schedule:
      out << "(\"" << error.message() << "\")";
      break;
    case ErrorKind::PlanOffsetRange:
      out << " { cycles: " << error.value() << ", maximum: " << error.maximum() << " }";
      break;
    // Nothing follows the name for these kinds.
    case ErrorKind::DuplicateTile:
    case ErrorKind::ReceiverSet:
    case ErrorKind::HostPacket:
      break;
  }
  return out;
}

}  // namespace ondrix_exchange
