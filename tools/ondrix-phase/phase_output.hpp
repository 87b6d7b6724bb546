// The output folder of a built phase: one program file per busy tile and the phase record.
//
//   OUT/tile-0004.bin   the tile's program, little-endian 32-bit words
//   OUT/phase.json      per transfer its offset and timing, per busy tile its event cycles and
//                       program length, the phase's event cycles and lower bound, and under
//                       "phase" the phase file as read (the transfers as meant)
//
// A folder is written whole or not at all: the files go into a fresh temporary folder beside the
// target, which is renamed onto the target at the end. An existing target is replaced only when
// asked (`Replace::Allowed`), and only when it holds nothing but files of this layout, so a
// mistyped -o can never remove a folder of other files.
//
// The parts live in a file each: output_folder.cpp (atomic folder and file replacement),
// phase_record.cpp (the phase.json record, written as a stream; phase_record.hpp),
// program_file.cpp (the program-file codec) and output_reader.cpp (reading a folder back).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "phase_build.hpp"
#include "phase_file.hpp"

namespace ondrix_phase {

inline constexpr std::string_view PHASE_RECORD_NAME = "phase.json";
inline constexpr std::string_view PHASE_RECORD_FORMAT = "ondrix-phase build output 1";
// Program files larger than this are refused before they are read.
inline constexpr std::uintmax_t MAX_PROGRAM_FILE_BYTES = 64u << 20;

// "tile-0004.bin".
[[nodiscard]] std::string program_file_name(std::uint16_t tile);
// Whether `name` is the name of a program file: "tile-", four digits, ".bin".
[[nodiscard]] bool is_program_file_name(std::string_view name);

// Little-endian bytes of the words, and back; the bytes must be a whole number of words.
[[nodiscard]] std::string encode_program(std::span<const std::uint32_t> words);
[[nodiscard]] std::vector<std::uint32_t> decode_program(std::string_view bytes);

// The phase as a phase file that reads back to the same description (every receive address
// spelt out, addresses in hexadecimal): what OUT/phase.json holds under "phase".
[[nodiscard]] std::string phase_file_text(const PhaseDescription& description);

// The text of OUT/phase.json.
[[nodiscard]] std::string phase_record_text(const PhaseDescription& description,
                                            const BuiltPhase& built);

enum class Replace : std::uint8_t { Refused, Allowed };

// The folder a target names: "out/" names the folder "out".
[[nodiscard]] std::filesystem::path output_folder_path(const std::filesystem::path& target);

// Where a folder would be written: the folder named by the target ("out/" names "out") and
// whether it exists already.
struct OutputTarget {
  std::filesystem::path folder;
  bool exists = false;
};

// Whether the folder may be written: its parent exists, and it does not or (with
// Replace::Allowed) holds only files of this layout. A command checks before its work and
// write_output_folder checks again.
[[nodiscard]] std::expected<OutputTarget, std::string> check_output_folder(
    const std::filesystem::path& target, Replace replace);

// Writes the folder; every failure is a message naming the path, and leaves nothing behind.
[[nodiscard]] std::expected<void, std::string> write_output_folder(
    const std::filesystem::path& target, const PhaseDescription& description,
    const BuiltPhase& built, Replace replace);

// Whether the file may be written: its folder exists, and it does not or (with Replace::Allowed)
// is a regular file. A command checks before its work and write_output_file checks again.
[[nodiscard]] std::expected<void, std::string> check_output_file(const std::filesystem::path& path,
                                                                 Replace replace);

// Writes one file whole: to a temporary file beside it, renamed at the end. An existing file is
// replaced only with `Replace::Allowed`, and never a folder or a symbolic link.
[[nodiscard]] std::expected<void, std::string> write_output_file(const std::filesystem::path& path,
                                                                 std::string_view bytes,
                                                                 Replace replace);

// Reads one program file; messages name the path as written.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> read_program_file(
    const std::filesystem::path& path);

// An output folder read back: the phase as meant, its placement and every busy tile's program.
struct OutputFolder {
  PhaseDescription description;
  BuiltPhase built;  // programs, tile event cycles, transfer timing, lower bound
};

[[nodiscard]] std::expected<OutputFolder, std::string> read_output_folder(
    const std::filesystem::path& folder);

}  // namespace ondrix_phase
