#include "phase_file.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <ondrix/exchange/paired_multicast.hpp>
#include <ondrix/exchange/plan.hpp>

#include "json_events.hpp"

namespace ondrix_phase {
namespace {

namespace ox = ondrix_exchange;
using Json = nlohmann::json;

// A refusal inside the document, thrown by the checks and caught in parse_phase_file.
struct Refusal {
  std::string place;
  std::string reason;
};

// Since it never returns, code after an `if (!x) refuse(...)` may use x without a further branch.
[[noreturn]] void refuse(std::string place, std::string reason) {
  throw Refusal{std::move(place), std::move(reason)};
}

// A value as a message shows it: its JSON text, cut short when long.
std::string shown(const Json& value) {
  constexpr std::size_t LONGEST = 40;
  std::string text = value.dump();
  // A text of 60 bytes is cut to 37 and "..." added, so the result is 40 bytes long at most.
  if (text.size() > LONGEST)
    text = text.substr(0, LONGEST - 3) + "...";
  return text;
}

// Worded to follow "found " in a message. Scalars show their value, while lists and objects are
// named by kind only, as their text could be long.
std::string json_type_name(const Json& value) {
  if (value.is_null())
    return "null";
  if (value.is_boolean())
    return value.get<bool>() ? "true" : "false";
  if (value.is_number())
    return "the number " + shown(value);
  if (value.is_string())
    return "the string " + shown(value);
  if (value.is_array())
    return "a list";
  return "an object";
}

// The edit distance of two short keys, to suggest the key a typo meant.
std::size_t edit_distance(std::string_view left, std::string_view right) {
  // One row of the usual edit distance table: after round i, row[j] is the distance between the
  // first i characters of `left` and the first j of `right`. At the start `left` is empty, so
  // row[j] is j insertions.
  std::vector<std::size_t> row(right.size() + 1);
  for (std::size_t j = 0; j <= right.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= left.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= right.size(); ++j) {
      // The old row[j] is saved before it is overwritten, as it is the diagonal neighbour of the
      // next column. The three candidates are dropping a character of `left`, inserting one of
      // `right`, and keeping or replacing. For "ab" against "b" the row goes {0, 1}, {1, 1}, {2,
      // 1}, so the distance is 1.
      const std::size_t above = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (left[i - 1] == right[j - 1] ? 0u : 1u)});
      diagonal = above;
    }
  }
  return row[right.size()];
}

// Needs at least one known key, because the closest one is dereferenced without a check. The first
// unknown key ends the read.
template <std::size_t N>
void refuse_unknown_keys(const Json& object, const std::string& place,
                         const std::array<std::string_view, N>& known) {
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(known, key) != known.end())
      continue;
    std::string reason = "unknown key \"" + key + "\"";
    const auto closest = std::ranges::min_element(
        known, {}, [&](std::string_view candidate) { return edit_distance(key, candidate); });
    // Two edits cover a swap of neighbouring letters: "recievers" is 2 away from "receivers" and
    // gets the suggestion. Anything further off gets the list of known keys.
    if (edit_distance(key, *closest) <= 2) {
      reason += " (did you mean \"" + std::string(*closest) + "\"?)";
    } else {
      reason += " (known keys: ";
      for (std::size_t i = 0; i < N; ++i)
        reason += (i ? ", " : "") + std::string(known[i]);
      reason += ')';
    }
    refuse(place.empty() ? std::string("top level") : place, reason);
  }
}

// The top level has an empty place and then gives the bare key; otherwise "transfers[0]" and
// "words" give "transfers[0].words".
std::string join(const std::string& place, std::string_view key) {
  return place.empty() ? std::string(key) : place + '.' + std::string(key);
}

std::string at_index(const std::string& place, std::size_t index) {
  return place + '[' + std::to_string(index) + ']';
}

// A non-negative integer, or nothing (a float, a negative number or another type).
[[gnu::always_inline]] inline std::optional<std::uint64_t> unsigned_value(const Json& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::uint16_t read_tile(const Json& value, const std::string& place, std::uint32_t tile_count,
                        std::string_view card) {
  const auto number = unsigned_value(value);
  if (number && *number < tile_count)
    return static_cast<std::uint16_t>(*number);
  const std::string range = "(0.." + std::to_string(tile_count - 1) + ")";
  if (!number) {
    if (value.is_number_integer())
      refuse(place,
             "tile " + shown(value) + " is not on the " + std::string(card) + " card " + range);
    refuse(place, "expected a tile number " + range + ", found " + json_type_name(value));
  }
  if (*number >= tile_count)
    refuse(place, "tile " + std::to_string(*number) + " is not on the " + std::string(card) +
                      " card " + range);
  return static_cast<std::uint16_t>(*number);
}

// The tile a value names, or nothing where read_tile refuses it.
std::optional<std::uint16_t> tile_number(const Json& value, std::uint32_t tile_count) {
  if (const auto number = unsigned_value(value); number && *number < tile_count)
    return static_cast<std::uint16_t>(*number);
  return std::nullopt;
}

// The tile, or read_tile's refusal; the place is spelt out only for a refusal.
template <class PlaceOf>
std::uint16_t tile_at(const Json& value, const PlaceOf& place_of, std::uint32_t tile_count,
                      std::string_view card) {
  if (const auto tile = tile_number(value, tile_count))
    return *tile;
  return read_tile(value, place_of(), tile_count, card);
}

// A member of a transfer object as read_transfer reads it: the value, and for a list its
// elements. A list captured without its document (CapturedTransfer) is shown to the checks of
// a value that must not be a list as an empty list, which they refuse with the same words.
struct MemberValue {
  const Json* value = nullptr;
  std::span<const Json> items;  // is_list: the list's elements
  bool is_list = false;
};

template <class PlaceOf>
std::vector<std::uint16_t> read_tile_list(const MemberValue& member, const PlaceOf& place_of,
                                          std::uint32_t tile_count, std::string_view card) {
  if (!member.is_list)
    refuse(place_of(), "expected a list of tile numbers, found " + json_type_name(*member.value));
  std::vector<std::uint16_t> tiles;
  tiles.reserve(member.items.size());
  for (std::size_t i = 0; i < member.items.size(); ++i)
    tiles.push_back(tile_at(
        member.items[i], [&] { return at_index(place_of(), i); }, tile_count, card));
  return tiles;
}

constexpr std::string_view ADDRESS_FORM =
    "a byte address is an integer or a \"0x...\" hexadecimal string";

// Accepts 4096 and "0x1000" alike, but not the string "4096", whose base would be left open.
// Alignment and memory limits are not checked here.
std::uint32_t read_byte_address(const Json& value, const std::string& place) {
  constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint32_t>::max();
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // More than two characters are required, so a bare "0x" is refused as malformed.
    const bool hex_prefix = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (!hex_prefix)
      refuse(place, shown(value) + " is not a byte address (" + std::string(ADDRESS_FORM) + ")");
    std::uint64_t number = 0;
    const char* last = text.data() + text.size();
    // from_chars does not accept a "0x" prefix for base 16, so parsing starts behind it. It reads
    // into 64 bits, so that values just over the limit can still be told apart from malformed
    // text.
    const auto [end, error] = std::from_chars(text.data() + 2, last, number, 16);
    // Tested before the malformed case to give the more exact message. "0x100000000" parses fully
    // but exceeds the limit, and a longer run of digits overflows even 64 bits; "0xffffffff" is
    // the largest accepted.
    if (error == std::errc::result_out_of_range ||
        (error == std::errc{} && end == last && number > LIMIT))
      refuse(place, "byte address " + shown(value) + " does not fit 32 bits");
    // `end` short of `last` means that characters were left over, as in "0x10g".
    if (error != std::errc{} || end != last)
      refuse(place, shown(value) + " is not a byte address (" + std::string(ADDRESS_FORM) + ")");
    return static_cast<std::uint32_t>(number);
  }
  const auto number = unsigned_value(value);
  if (!number)
    refuse(place, "expected a byte address, found " + json_type_name(value) + " (" +
                      std::string(ADDRESS_FORM) + ")");
  if (*number > LIMIT)
    refuse(place, "byte address " + std::to_string(*number) + " does not fit 32 bits");
  return static_cast<std::uint32_t>(*number);
}

// The byte address a value gives, or nothing where read_byte_address refuses it.
std::optional<std::uint32_t> byte_address_number(const Json& value) {
  constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint32_t>::max();
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      std::uint64_t number = 0;
      const char* last = text.data() + text.size();
      const auto [end, error] = std::from_chars(text.data() + 2, last, number, 16);
      if (error == std::errc{} && end == last && number <= LIMIT)
        return static_cast<std::uint32_t>(number);
    }
  } else if (const auto number = unsigned_value(value); number && *number <= LIMIT) {
    return static_cast<std::uint32_t>(*number);
  }
  return std::nullopt;
}

// The address, or read_byte_address's refusal; the place is spelt out only for a refusal.
template <class PlaceOf>
std::uint32_t address_at(const Json& value, const PlaceOf& place_of) {
  if (const auto address = byte_address_number(value))
    return *address;
  return read_byte_address(value, place_of());
}

// The reference points into `object`, which must outlive its use. A missing key is reported at the
// object's place, since the key has no place of its own.
const Json& required(const Json& object, const std::string& place, std::string_view key,
                     std::string_view meaning) {
  const auto found = object.find(key);
  if (found == object.end())
    refuse(place, "missing \"" + std::string(key) + "\" (" + std::string(meaning) + ")");
  return *found;
}

// A transfer object's keys by their place in TRANSFER_KEYS.
enum class TransferKey : std::uint8_t {
  Source,
  Receivers,
  Words,
  Paired,
  SendAddress,
  ReceiveAddress,
  Reserved,
};
constexpr std::string_view key_name(TransferKey key) {
  return TRANSFER_KEYS[static_cast<std::size_t>(key)];
}
static_assert(key_name(TransferKey::Source) == "source" &&
              key_name(TransferKey::Receivers) == "receivers" &&
              key_name(TransferKey::Words) == "words" &&
              key_name(TransferKey::Paired) == "paired" &&
              key_name(TransferKey::SendAddress) == "send_address" &&
              key_name(TransferKey::ReceiveAddress) == "receive_address" &&
              key_name(TransferKey::Reserved) == "reserved" && TRANSFER_KEYS.size() == 7);

// The members of a transfer object held as a document.
class DocumentMembers {
 public:
  explicit DocumentMembers(const Json& object) : object_(object) {}

  [[nodiscard]] std::optional<MemberValue> find(TransferKey key) const {
    const auto found = object_.find(key_name(key));
    if (found == object_.end())
      return std::nullopt;
    if (found->is_array())
      return MemberValue{&*found, found->get_ref<const Json::array_t&>(), true};
    return MemberValue{&*found, {}, false};
  }

 private:
  const Json& object_;
};

// Out of line, so that the readers that find the key stay small.
[[noreturn, gnu::cold, gnu::noinline]] void refuse_missing(std::string place, TransferKey key,
                                                           std::string_view meaning) {
  refuse(std::move(place),
         "missing \"" + std::string(key_name(key)) + "\" (" + std::string(meaning) + ")");
}

template <class Members, class PlaceOf>
[[gnu::always_inline]] inline MemberValue required_member(const Members& members,
                                                          const PlaceOf& place_of, TransferKey key,
                                                          std::string_view meaning) {
  const auto found = members.find(key);
  if (!found)
    refuse_missing(place_of(), key, meaning);
  return *found;
}

// The transfer an object of known keys describes, or its first fault as a Refusal: read in one
// way from a document (DocumentMembers) and from the parser's values (CapturedMembers). The
// place is spelt out only for a refusal.
template <class Members, class PlaceOf>
PhaseTransfer read_members(const Members& members, const PlaceOf& place_of,
                           std::uint32_t tile_count, std::string_view card) {
  const auto member_place = [&](TransferKey key) {
    return [&place_of, key] { return join(place_of(), key_name(key)); };
  };
  PhaseTransfer transfer;
  transfer.source = tile_at(
      *required_member(members, place_of, TransferKey::Source, "the logical tile that sends").value,
      member_place(TransferKey::Source), tile_count, card);

  const auto receivers_place = member_place(TransferKey::Receivers);
  transfer.receivers = read_tile_list(
      required_member(members, place_of, TransferKey::Receivers, "the logical tiles that receive"),
      receivers_place, tile_count, card);
  if (transfer.receivers.empty())
    refuse(receivers_place(), "a transfer needs at least one receiver");
  if (const auto source = std::ranges::find(transfer.receivers, transfer.source);
      source != transfer.receivers.end())
    refuse(
        at_index(receivers_place(), static_cast<std::size_t>(source - transfer.receivers.begin())),
        "tile " + std::to_string(transfer.source) +
            " is the transfer's source (a tile does not receive its own transfer)");

  const Json& words = *required_member(members, place_of, TransferKey::Words,
                                       "the number of words every receiver receives")
                           .value;
  const auto count = unsigned_value(words);
  if (!count || *count == 0)
    refuse(member_place(TransferKey::Words)(),
           "expected a word count (a positive integer), found " + json_type_name(words));

  if (const auto paired = members.find(TransferKey::Paired)) {
    if (!paired->value->is_boolean())
      refuse(member_place(TransferKey::Paired)(),
             "expected true or false, found " + json_type_name(*paired->value));
    transfer.paired = paired->value->template get<bool>();
  }
  // The library's limits, checked here so that a count out of range is refused as bad input
  // like a count that is no count at all.
  const std::uint32_t fewest = transfer.paired ? ox::MINIMUM_PAIRED_COUNT : 1;
  if (*count < fewest || *count > ox::MAX_TRANSFER_WORDS)
    refuse(member_place(TransferKey::Words)(),
           counted(*count, "word", "words") + ": a" + (transfer.paired ? " paired" : "") +
               " transfer carries " + std::to_string(fewest) + ".." +
               std::to_string(ox::MAX_TRANSFER_WORDS) + " words");
  transfer.words = static_cast<std::uint32_t>(*count);

  transfer.send_byte_address =
      address_at(*required_member(members, place_of, TransferKey::SendAddress,
                                  "the byte address the source reads from")
                      .value,
                 member_place(TransferKey::SendAddress));

  const auto receive_place = member_place(TransferKey::ReceiveAddress);
  const MemberValue receive =
      required_member(members, place_of, TransferKey::ReceiveAddress,
                      "the byte address every receiver writes to, or one per receiver");
  if (receive.is_list) {
    if (receive.items.size() != transfer.receivers.size())
      refuse(receive_place(), counted(receive.items.size(), "address", "addresses") + " for " +
                                  counted(transfer.receivers.size(), "receiver", "receivers") +
                                  " (give one address for all or one per receiver)");
    transfer.receive_byte_addresses.reserve(receive.items.size());
    for (std::size_t i = 0; i < receive.items.size(); ++i)
      transfer.receive_byte_addresses.push_back(
          address_at(receive.items[i], [&] { return at_index(receive_place(), i); }));
  } else {
    transfer.receive_byte_addresses.assign(transfer.receivers.size(),
                                           address_at(*receive.value, receive_place));
  }

  if (const auto reserved = members.find(TransferKey::Reserved))
    transfer.reserved =
        read_tile_list(*reserved, member_place(TransferKey::Reserved), tile_count, card);
  return transfer;
}

PhaseTransfer read_transfer(const Json& value, const std::string& place, std::uint32_t tile_count,
                            std::string_view card) {
  if (!value.is_object())
    refuse(place,
           "expected a transfer (an object with \"source\", \"receivers\", \"words\", "
           "\"send_address\" and \"receive_address\"), found " +
               json_type_name(value));
  refuse_unknown_keys(value, place, TRANSFER_KEYS);
  return read_members(
      DocumentMembers(value), [&] { return place; }, tile_count, card);
}

// When the transfers are converted: as the parser ends each one, or from the whole document.
enum class TransferReading : std::uint8_t { AsParsed, FromWholeDocument };

// A transfer object being read whose members are all known keys with a scalar or a list of
// scalars as value: the common shape, kept without building the object as a document.
struct CapturedTransfer {
  struct Member {
    bool present = false;
    bool is_list = false;
    Json scalar;
    std::vector<Json> items;  // is_list: the list's elements so far
  };
  std::array<Member, TRANSFER_KEYS.size()> members;
  const Json empty_list = Json::array();  // what a list member shows as a value (MemberValue)
  std::size_t current = 0;                // the member whose key was read last
  bool value_pending = false;             // its value has not begun yet
  bool list_open = false;                 // its value is a list not yet ended

  void clear() {
    for (Member& member : members) {
      member.present = false;
      member.is_list = false;
      member.items.clear();
    }
    value_pending = false;
    list_open = false;
  }

  // The object as a document, without the value that has not begun; a list still open holds
  // the elements read so far.
  [[nodiscard]] Json document() {
    Json object = Json::object();
    for (std::size_t i = 0; i < members.size(); ++i) {
      Member& member = members[i];
      if (!member.present || (i == current && value_pending))
        continue;
      Json& slot = object[std::string(TRANSFER_KEYS[i])];
      if (member.is_list)
        slot = Json(Json::array_t(std::make_move_iterator(member.items.begin()),
                                  std::make_move_iterator(member.items.end())));
      else
        slot = std::move(member.scalar);
    }
    return object;
  }
};

// The members of a captured transfer object.
class CapturedMembers {
 public:
  explicit CapturedMembers(const CapturedTransfer& captured) : captured_(captured) {}

  [[nodiscard]] std::optional<MemberValue> find(TransferKey key) const {
    const CapturedTransfer::Member& member = captured_.members[static_cast<std::size_t>(key)];
    if (!member.present)
      return std::nullopt;
    if (member.is_list)
      return MemberValue{&captured_.empty_list, member.items, true};
    return MemberValue{&member.scalar, {}, false};
  }

 private:
  const CapturedTransfer& captured_;
};

// The transfers of a phase file as they were converted while the file was parsed.
struct StreamedTransfers {
  std::size_t count = 0;
  std::vector<PhaseTransfer> transfers;  // up to the first refused one
  std::optional<Refusal> refusal;        // of the first refused transfer
};

// Builds the document from the parser's events and refuses a key that an object repeats: the
// JSON library's own reader keeps the last of repeated keys silently, a phase file must not.
// The elements of the top-level "transfers" list are converted to PhaseTransfers as each one
// ends, so the list is never whole in memory as a tree (TransferReading::AsParsed): an object
// is captured member by member (CapturedTransfer) while its events keep the common shape, and
// continues as a document from the first event that does not. A captured object is read from
// its members as they stand (CapturedMembers), any other element through read_transfer from its
// document, which is then dropped: the same reading of the same values either way (read_members).
// The first refused transfer is kept, not reported: a syntax error or a repeated key
// anywhere in the file comes first, then the top level's own faults, then the transfers' in file
// order.
// (A parser callback could see the keys too, but the library then rescans every parent list at
// every object's end, which grows with the square of the transfer count.)
class StrictDocument : public JsonValueEvents<StrictDocument> {
 public:
  // With `take`, accepted transfers go to it rather than into transfers().
  StrictDocument(TransferReading reading, const TransferSink* take)
      : reading_(reading), take_(take) {}

  bool start_object(std::size_t /*elements*/) {
    if (capturing_) {
      to_document();
    } else if (!stack_.empty() && stack_.back().container == transfer_list_) {
      ++stack_.back().elements;
      captured_.clear();
      capturing_ = true;
      return true;
    }
    stack_.push_back({place(Json::object()), {}, 0});
    return true;
  }
  bool key(std::string& key) {
    if (capturing_) {
      const auto known = std::ranges::find(TRANSFER_KEYS, key);
      if (known == TRANSFER_KEYS.end()) {
        to_document();
      } else {
        const auto index = static_cast<std::size_t>(known - TRANSFER_KEYS.begin());
        if (captured_.members[index].present) {
          repeated_ = RepeatedKey{transfer_place(transfers_.count), key};
          return false;
        }
        captured_.members[index].present = true;
        captured_.current = index;
        captured_.value_pending = true;
        return true;
      }
    }
    // The object holds every key read so far: each key's value is placed before the next key.
    Frame& frame = stack_.back();
    if (frame.container->contains(key)) {
      repeated_ = RepeatedKey{place_of_top(), key};
      return false;
    }
    frame.key = std::move(key);
    return true;
  }
  bool end_object() {
    if (capturing_) {
      capturing_ = false;
      take_captured();
      return true;
    }
    stack_.pop_back();
    completed();
    return true;
  }
  bool start_array(std::size_t /*elements*/) {
    if (capturing_) {
      if (captured_.list_open) {
        to_document();
      } else {
        CapturedTransfer::Member& member = captured_.members[captured_.current];
        member.is_list = true;
        captured_.value_pending = false;
        captured_.list_open = true;
        return true;
      }
    }
    Json* list = place(Json::array());
    const bool transfer_list = reading_ == TransferReading::AsParsed && stack_.size() == 1 &&
                               stack_.back().container->is_object() &&
                               stack_.back().key == "transfers";
    stack_.push_back({list, {}, 0});
    if (transfer_list)
      transfer_list_ = list;
    return true;
  }
  bool end_array() {
    if (capturing_) {
      captured_.list_open = false;
      return true;
    }
    stack_.pop_back();
    completed();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Json::exception& error) {
    syntax_error_ = error.what();
    return false;
  }

  // A scalar value: placed in the innermost container (or as the document).
  bool add(Json value) {
    if (capturing_) {
      CapturedTransfer::Member& member = captured_.members[captured_.current];
      if (captured_.list_open) {
        member.items.push_back(std::move(value));
      } else {
        member.scalar = std::move(value);
        captured_.value_pending = false;
      }
      return true;
    }
    place(std::move(value));
    completed();
    return true;
  }

  // Taken when the key is met, as the stack that gives the place is only valid at that moment.
  struct RepeatedKey {
    std::string place;  // of the object that repeats it; empty at the top level
    std::string key;
  };

  [[nodiscard]] Json& document() { return root_; }
  // Whether the top-level "transfers" was a list, whose elements were then taken out.
  [[nodiscard]] bool transfers_taken() const { return transfer_list_ != nullptr; }
  [[nodiscard]] StreamedTransfers& transfers() { return transfers_; }
  [[nodiscard]] const std::optional<std::string>& syntax_error() const { return syntax_error_; }
  [[nodiscard]] const std::optional<RepeatedKey>& repeated_key() const { return repeated_; }

 private:
  struct Frame {
    Json* container = nullptr;
    std::string key;           // objects: the key being read
    std::size_t elements = 0;  // lists: the elements begun, those taken out included
  };

  // Places a value in the innermost container (or as the document) and returns where it went.
  // A container's address stays valid while its own elements are added: only its parent grows,
  // and that happens after the container is finished.
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = stack_.back();
    if (frame.container->is_object()) {
      Json& slot = (*frame.container)[frame.key];
      slot = std::move(value);
      return &slot;
    }
    ++frame.elements;
    frame.container->push_back(std::move(value));
    return &frame.container->back();
  }

  // After each value: an element of the transfer list is converted and dropped as it ends. Its
  // card is the tool's one card: a phase file naming another is refused before its transfers.
  void completed() {
    if (stack_.empty() || stack_.back().container != transfer_list_)
      return;
    auto& list = transfer_list_->get_ref<Json::array_t&>();
    convert(list.back());
    list.pop_back();
  }

  void convert(const Json& value) {
    convert_with([&](const auto& place_of) {
      return read_transfer(value, place_of(), D440_TILE_COUNT, D440_CARD);
    });
  }

  // A captured transfer that has ended, read from the parser's values as it stands.
  void take_captured() {
    convert_with([&](const auto& place_of) {
      return read_members(CapturedMembers(captured_), place_of, D440_TILE_COUNT, D440_CARD);
    });
  }

  // Counts the next transfer and, while none was refused, accepts what `read` reads from it or
  // keeps its refusal.
  template <class Read>
  void convert_with(const Read& read) {
    const std::size_t index = transfers_.count++;
    if (transfers_.refusal)
      return;
    try {
      accept(read([index] { return transfer_place(index); }));
    } catch (Refusal& refusal) {
      transfers_.refusal = std::move(refusal);
    }
  }

  void accept(PhaseTransfer&& transfer) {
    if (take_ != nullptr)
      (*take_)(std::move(transfer));
    else
      transfers_.transfers.push_back(std::move(transfer));
  }

  // Continues a captured transfer as a document, for an event outside the captured shape: the
  // object and, when a list is open, that list become open containers of the document.
  void to_document() {
    capturing_ = false;
    const bool list_open = captured_.list_open;
    const std::size_t list_size = captured_.members[captured_.current].items.size();
    const std::string current(TRANSFER_KEYS[captured_.current]);
    transfer_list_->push_back(captured_.document());
    Json& object = transfer_list_->back();
    stack_.push_back({&object, current, 0});
    if (list_open)
      stack_.push_back({&object[current], {}, list_size});
  }

  // The JSON path of the innermost object: keys and list indices from the top level.
  [[nodiscard]] std::string place_of_top() const {
    std::string place;
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& frame = stack_[i];
      if (frame.container->is_array()) {
        place += '[' + std::to_string(frame.elements - 1) + ']';
      } else {
        if (!place.empty())
          place += '.';
        place += frame.key;
      }
    }
    return place;
  }

  TransferReading reading_;
  const TransferSink* take_;
  CapturedTransfer captured_;
  bool capturing_ = false;  // a transfer object is being captured
  Json root_;
  std::vector<Frame> stack_;
  Json* transfer_list_ = nullptr;
  StreamedTransfers transfers_;
  std::optional<std::string> syntax_error_;
  std::optional<RepeatedKey> repeated_;
};

PhaseDescription read_phase(const Json& document, StreamedTransfers* streamed) {
  if (!document.is_object())
    refuse("top level",
           "expected an object with \"card\" and \"transfers\", found " + json_type_name(document));
  refuse_unknown_keys(document, "", PHASE_KEYS);

  PhaseDescription phase;
  const Json& card =
      required(document, "top level", "card", "the card the phase runs on, \"d440\"");
  if (!card.is_string() || card.get_ref<const std::string&>() != D440_CARD)
    refuse("card", (card.is_string() ? shown(card) : json_type_name(card)) +
                       " is not a known card (the tool knows \"d440\")");
  phase.card = card.get<std::string>();

  if (const auto description = document.find("description"); description != document.end()) {
    if (!description->is_string())
      refuse("description", "expected text, found " + json_type_name(*description));
    phase.description = description->get<std::string>();
  }

  const Json& transfers = required(document, "top level", "transfers", "the list of transfers");
  if (!transfers.is_array())
    refuse("transfers", "expected a list of transfers, found " + json_type_name(transfers));
  if (streamed) {
    if (streamed->count == 0)
      refuse("transfers", "a phase needs at least one transfer");
    if (streamed->refusal)
      throw std::move(*streamed->refusal);
    phase.transfers = std::move(streamed->transfers);
    return phase;
  }
  if (transfers.empty())
    refuse("transfers", "a phase needs at least one transfer");
  phase.transfers.reserve(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i)
    phase.transfers.push_back(
        read_transfer(transfers[i], transfer_place(i), D440_TILE_COUNT, phase.card));
  return phase;
}

// "[json.exception.parse_error.101] parse error at line 2, column 7: syntax error ..." becomes
// "2:7: syntax error ...".
std::string syntax_error_text(std::string text) {
  constexpr std::string_view AT = "parse error at line ";
  const auto at = text.find(AT);
  // A message without the expected phrase, or without column and colon in that order, is passed on
  // whole rather than cut wrongly.
  if (at == std::string::npos)
    return text;
  std::string rest = text.substr(at + AT.size());
  const auto comma = rest.find(", column ");
  const auto colon = rest.find(": ");
  if (comma == std::string::npos || colon == std::string::npos || colon < comma)
    return text;
  // The 9 is the length of ", column ". In "2, column 7: syntax error" the comma is at 1 and the
  // colon at 11, so the column text starts at 10 and is 11 - 1 - 9 = 1 character long.
  return rest.substr(0, comma) + ':' + rest.substr(comma + 9, colon - comma - 9) + ": " +
         rest.substr(colon + 2);
}

std::expected<PhaseDescription, PhaseFileError> parse_text(std::string_view text,
                                                           std::string_view file_name,
                                                           TransferReading reading,
                                                           const TransferSink* take = nullptr) {
  const std::string file(file_name);
  StrictDocument builder(reading, take);
  try {
    Json::sax_parse(text.data(), text.data() + text.size(), &builder);
  } catch (const Json::exception& error) {
    return std::unexpected(PhaseFileError{file + ": " + error.what()});
  }
  if (const auto& syntax = builder.syntax_error())
    return std::unexpected(PhaseFileError{file + ':' + syntax_error_text(*syntax)});
  if (const auto& repeated = builder.repeated_key()) {
    return std::unexpected(PhaseFileError{
        file + ": " + (repeated->place.empty() ? std::string("top level") : repeated->place) +
        ": key \"" + repeated->key + "\" appears twice"});
  }
  try {
    return read_phase(builder.document(),
                      builder.transfers_taken() ? &builder.transfers() : nullptr);
  } catch (const Refusal& refusal) {
    return std::unexpected(PhaseFileError{file + ": " + refusal.place + ": " + refusal.reason});
  }
}

// The bytes of the file at `path`; messages name it as `name`.
// The bytes of a phase file: the file mapped into memory, or read into a string where it cannot
// be mapped. A mapped file is read as the parser reaches it, so parsing starts at once; a file
// cut shorter while it is mapped ends the process (SIGBUS), as it does for other tools that map
// their input.
class FileText {
 public:
  explicit FileText(std::string text) : read_(std::move(text)) {}
  FileText(const char* mapped, std::size_t size) : mapped_(mapped), size_(size) {}
  FileText(FileText&& other) noexcept
      : read_(std::move(other.read_)),
        mapped_(std::exchange(other.mapped_, nullptr)),
        size_(other.size_) {}
  FileText& operator=(FileText&&) = delete;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText() {
    if (mapped_ != nullptr)
      munmap(const_cast<char*>(mapped_), size_);
  }

  [[nodiscard]] std::string_view text() const {
    return mapped_ != nullptr ? std::string_view(mapped_, size_) : std::string_view(read_);
  }

 private:
  std::string read_;
  const char* mapped_ = nullptr;
  std::size_t size_ = 0;
};

// The file's `size` bytes mapped read-only, or nothing.
std::optional<FileText> mapped_file(const std::filesystem::path& path, std::uintmax_t size) {
  if (size == 0)
    return std::nullopt;
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0)
    return std::nullopt;
  void* mapped =
      mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, descriptor, 0);
  close(descriptor);
  if (mapped == MAP_FAILED)
    return std::nullopt;
  madvise(mapped, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
  return FileText(static_cast<const char*>(mapped), static_cast<std::size_t>(size));
}

std::expected<FileText, PhaseFileError> read_file_text(const std::filesystem::path& path,
                                                       const std::string& name) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status))
    return std::unexpected(PhaseFileError{name + ": cannot read: no such file"});
  if (!std::filesystem::is_regular_file(status))
    return std::unexpected(PhaseFileError{name + ": cannot read: not a regular file"});
  const auto size = std::filesystem::file_size(path, error);
  if (!error && size > MAX_PHASE_FILE_BYTES)
    return std::unexpected(PhaseFileError{name + ": is larger than " +
                                          std::to_string(MAX_PHASE_FILE_BYTES >> 20) +
                                          " MiB; not a phase file"});
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(PhaseFileError{name + ": cannot read: permission denied or unreadable"});
  if (!error) {
    if (auto mapped = mapped_file(path, size))
      return std::move(*mapped);
  }
  // Read in one piece when the size is known; the rest, if any, to the end of the file.
  std::string text;
  if (!error) {
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (in.good())
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::unexpected(PhaseFileError{name + ": cannot read: input error"});
  return FileText(std::move(text));
}

}  // namespace

std::string format_byte_address(std::uint32_t byte_address) {
  std::array<char, 2 + 8> text{'0', 'x'};
  const auto written = std::to_chars(text.data() + 2, text.data() + text.size(), byte_address, 16);
  return std::string(text.data(), written.ptr);
}

std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + ' ' + std::string(count == 1 ? one : many);
}

// Counts from 0. Both the file checks and the build's describe() use it, so their messages name a
// transfer in the same way.
std::string transfer_place(std::size_t index) {
  return "transfers[" + std::to_string(index) + "]";
}

std::expected<PhaseDescription, PhaseFileError> parse_phase_file(std::string_view text,
                                                                 std::string_view file_name) {
  return parse_text(text, file_name, TransferReading::AsParsed);
}

std::expected<PhaseDescription, PhaseFileError> parse_phase_file_from_whole_document(
    std::string_view text, std::string_view file_name) {
  return parse_text(text, file_name, TransferReading::FromWholeDocument);
}

std::expected<PhaseDescription, PhaseFileError> read_phase_file(const std::filesystem::path& path) {
  const std::string name = path.string();
  const auto text = read_file_text(path, name);
  if (!text)
    return std::unexpected(text.error());
  return parse_phase_file(text->text(), name);
}

std::expected<PhaseDescription, PhaseFileError> read_phase_file(const std::filesystem::path& path,
                                                                const TransferSink& take) {
  const std::string name = path.string();
  const auto text = read_file_text(path, name);
  if (!text)
    return std::unexpected(text.error());
  return parse_text(text->text(), name, TransferReading::AsParsed, &take);
}

}  // namespace ondrix_phase
