#include "ondrix/exchange/error.hpp"

#include <ostream>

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
  return "Unknown";
}

std::string to_string(const ExchangeError& error) {
  std::string text(to_string(error.kind()));
  switch (error.kind()) {
    case ErrorKind::Tile:
    case ErrorKind::Count:
    case ErrorKind::Address:
      text += "(" + std::to_string(error.value()) + ")";
      break;
    case ErrorKind::Schedule:
      text += "(\"";
      text += error.message();
      text += "\")";
      break;
    case ErrorKind::PlanOffsetRange:
      text += " { cycles: " + std::to_string(error.value()) +
              ", maximum: " + std::to_string(error.maximum()) + " }";
      break;
    case ErrorKind::DuplicateTile:
    case ErrorKind::ReceiverSet:
    case ErrorKind::HostPacket:
      break;
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const ExchangeError& error) {
  return out << to_string(error);
}

}  // namespace ondrix_exchange
