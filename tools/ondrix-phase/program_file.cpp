// The program files of an output folder: tile-0004.bin holds tile 4's program as little-endian
// 32-bit words, nothing else. Their names, the byte codec both ways and the checked reader.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "phase_output.hpp"

namespace ondrix_phase {

namespace fs = std::filesystem;

std::string program_file_name(std::uint16_t tile) {
  // The largest 16-bit tile number has five digits, giving 14 characters, which fit with the
  // terminator.
  char name[16];
  std::snprintf(name, sizeof name, "tile-%04u.bin", static_cast<unsigned>(tile));
  return name;
}

std::string encode_program(std::span<const std::uint32_t> words) {
  std::string bytes;
  bytes.reserve(words.size() * 4);
  for (const std::uint32_t word : words) {
    // Shifting puts the lowest byte first whatever the host's byte order: 0x71794000 becomes 00 40
    // 79 71.
    for (unsigned shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<char>((word >> shift) & 0xffu));
  }
  return bytes;
}

// One to three bytes left over at the end are dropped silently, so a caller that cares must check
// the length first, as read_program_file does.
std::vector<std::uint32_t> decode_program(std::string_view bytes) {
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::uint32_t word = 0;
    // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise be sign-extended and set the bits of the bytes above it.
    for (unsigned byte = 0; byte < 4; ++byte)
      word |= std::uint32_t{static_cast<unsigned char>(bytes[i * 4 + byte])} << (8 * byte);
    words[i] = word;
  }
  return words;
}

bool is_program_file_name(std::string_view name) {
  // Five characters of prefix, four digits and four of suffix make 13. Checking the length first
  // also keeps the digit loop in bounds; "tile-4.bin" is refused.
  if (name.size() != 13 || !name.starts_with("tile-") || !name.ends_with(".bin"))
    return false;
  for (std::size_t i = 5; i < 9; ++i) {
    if (name[i] < '0' || name[i] > '9')
      return false;
  }
  return true;
}

std::expected<std::vector<std::uint32_t>, std::string> read_program_file(const fs::path& path) {
  const std::string name = path.string();
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error || !fs::exists(status))
    return std::unexpected(name + ": cannot read: no such file");
  if (!fs::is_regular_file(status))
    return std::unexpected(name + ": cannot read: not a regular file");
  // The size is checked before the contents are loaded, so an oversized file is refused without
  // filling memory. If the size cannot be determined, the read below goes ahead.
  const auto size = fs::file_size(path, error);
  if (!error && size > MAX_PROGRAM_FILE_BYTES)
    return std::unexpected(name + ": is larger than " +
                           std::to_string(MAX_PROGRAM_FILE_BYTES >> 20) +
                           " MiB; not a tile program");
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(name + ": cannot read");
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Reaching the end of the file does not set bad(), so this catches only real read errors, which
  // could otherwise pass for a shorter program.
  if (in.bad())
    return std::unexpected(name + ": cannot read: input error");
  // Ten bytes would decode to two words and lose the last two bytes, so they are refused here. An
  // empty file passes and gives a program of no words.
  if (bytes.size() % 4 != 0)
    return std::unexpected(name + ": " + std::to_string(bytes.size()) +
                           " bytes is not a whole number of 32-bit words");
  return decode_program(bytes);
}

}  // namespace ondrix_phase
