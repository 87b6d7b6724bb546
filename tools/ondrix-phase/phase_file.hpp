// The phase file: a JSON description of one exchange phase on a card, read and checked.
//
// A phase file names its card and lists its transfers; each transfer is a multicast (or a
// paired 64-bit multicast) from one logical source tile to logical receiver tiles, with the
// byte address the source reads and the byte address every receiver writes. The reader refuses
// anything it does not understand (unknown or repeated keys, wrong types, tiles off the card)
// with one message that names the file, the place in it and the reason:
//
//   ring.json: transfers[3].receivers[1]: tile 1472 is not on the d440 card (0..1471)
//   ring.json:7:15: syntax error while parsing object - unexpected '}'; expected string literal
//
// Word counts are checked against the library's limits and a receiver must not be the source,
// so that those refusals name their place in the file too. What the reader accepts can still be
// refused by the library when the phase is built (a misaligned address, a receiver named twice,
// a paired transfer to half a pair); phase_build.hpp reports those. docs/phase-format.md
// describes the format.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <ondrix/exchange/transfer_request.hpp>

namespace ondrix_phase {

// The only card the tool knows, and its tile count.
inline constexpr std::string_view D440_CARD = "d440";
inline constexpr std::uint32_t D440_TILE_COUNT = 1472;
// The keys a phase file and each of its transfers may hold; any other key is refused.
inline constexpr std::array<std::string_view, 3> PHASE_KEYS{"card", "description", "transfers"};
inline constexpr std::array<std::string_view, 7> TRANSFER_KEYS{
    "source", "receivers", "words", "paired", "send_address", "receive_address", "reserved"};
// Phase files larger than this are refused before they are read.
inline constexpr std::uintmax_t MAX_PHASE_FILE_BYTES = 256u << 20;

// One transfer as the phase file means it: every receiver receives `words` words. The reader
// gives one receive address per receiver, in the order of `receivers` (a single address in the
// file is repeated), and the file's reserved tiles; a paired transfer's source partner, which a
// 64-bit send also keeps busy, is added when the transfer is built (phase_build.hpp).
using PhaseTransfer = ondrix_exchange::TransferRequest;

struct PhaseDescription {
  std::string card;
  std::string description;  // free text, may be empty
  std::vector<PhaseTransfer> transfers;

  friend bool operator==(const PhaseDescription&, const PhaseDescription&) = default;
};

// A refusal of a phase file, ready to print: "<file>: <place>: <reason>".
struct PhaseFileError {
  std::string message;
};

// Parses and checks phase-file text; `file_name` is how messages name the file.
[[nodiscard]] std::expected<PhaseDescription, PhaseFileError> parse_phase_file(
    std::string_view text, std::string_view file_name);

// The same reading with the whole document built as a tree before any transfer is checked:
// slower and larger, it gives every result and message parse_phase_file gives, and is kept to
// check that in tests.
[[nodiscard]] std::expected<PhaseDescription, PhaseFileError> parse_phase_file_from_whole_document(
    std::string_view text, std::string_view file_name);

// Reads the file at `path` and parses it; messages name the file as `path` is written.
[[nodiscard]] std::expected<PhaseDescription, PhaseFileError> read_phase_file(
    const std::filesystem::path& path);

// Takes each transfer the reader accepts, in file order, as the parser ends it.
using TransferSink = std::function<void(PhaseTransfer&&)>;

// read_phase_file that hands every accepted transfer to `take` as the parser ends it instead of
// keeping it, so that a caller can work on the first transfers while the rest is read: the
// description returned holds no transfers. `take` sees the transfers before the first refused
// one, and the result is read_phase_file's, so a refusal can follow transfers already taken (a
// syntax error further on, a top-level fault, a refused transfer).
[[nodiscard]] std::expected<PhaseDescription, PhaseFileError> read_phase_file(
    const std::filesystem::path& path, const TransferSink& take);

// A byte address as the tool writes it: a "0x..." hexadecimal string.
[[nodiscard]] std::string format_byte_address(std::uint32_t byte_address);

// A count and its noun, singular for one: "1 transfer", "6 transfers".
[[nodiscard]] std::string counted(std::uint64_t count, std::string_view one, std::string_view many);

// The place of the transfer with this index, as messages name it: "transfers[3]".
[[nodiscard]] std::string transfer_place(std::size_t index);

}  // namespace ondrix_phase
