/*
 * Writes a transfer request to a stream on one line, as field names with their values.
 */
#include "ondrix/exchange/transfer_request.hpp"

#include <ostream>
#include <ranges>

#include "print_support.hpp"

namespace ondrix_exchange {

std::ostream& operator<<(std::ostream& out, const TransferRequest& request) {
  out << "TransferRequest { source: " << request.source << ", receivers: ";
  detail::print_sequence(out, request.receivers);
  out << ", words: " << request.words
      << ", send_byte_address: " << detail::hex(request.send_byte_address)
      << ", receive_byte_addresses: ";
  // The view formats each address as it is printed, so no second list is built.
  detail::print_sequence(out, request.receive_byte_addresses | std::views::transform(detail::hex));
  // Spelled out so that the text doesn't depend on the stream's boolalpha flag.
  out << ", paired: " << (request.paired ? "true" : "false") << ", reserved: ";
  detail::print_sequence(out, request.reserved);
  return out << " }";
}

}  // namespace ondrix_exchange
