/*
 * Turns a built phase into a folder holding one binary program per tile and a JSON phase record,
 * and reads such a folder back into the same structures. Writing checks the target, fills a hidden
 * temporary folder beside it and then moves that folder into place, so a failure before the move
 * leaves the target as it was. A single output file takes the same path of check, temporary name
 * and rename. Reading starts from the record, passes the phase embedded in it to parse_phase_file
 * and then loads the program of each listed tile. The JSON keys and the byte order of programs are
 * therefore shared between the writing and the reading halves and must change together. Errors
 * come back as text that starts with the path concerned.
 */
#include "phase_output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace ondrix_phase {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string system_reason(int error) {
  return std::generic_category().message(error);
}

// The target as a folder name: "out/" names the folder "out".
fs::path folder_path(const fs::path& target) {
  // The loop drops trailing separators until a last name appears. "/" has none to offer and is its
  // own parent, so the comparison with the root path is what ends the loop there; an empty path
  // comes back empty.
  fs::path path = target;
  while (!path.has_filename() && path.has_parent_path() && path != path.root_path())
    path = path.parent_path();
  return path;
}

// Matches the shape that program_file_name gives to tile numbers of up to four digits: 5
// characters of prefix, 4 digits and 4 of suffix make 13, as in "tile-0007.bin". The length is
// tested first, so the later reads stay inside the string. The number itself is not compared with
// the tile count.
bool is_program_file_name(const std::string& name) {
  if (name.size() != 13 || name.compare(0, 5, "tile-") != 0 || name.compare(9, 4, ".bin") != 0)
    return false;
  for (std::size_t i = 5; i < 9; ++i) {
    if (name[i] < '0' || name[i] > '9')
      return false;
  }
  return true;
}

// Empty, or the files of an output folder only: what --force may replace.
std::expected<void, std::string> check_replaceable(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // The type is taken without following links, so a symbolic link or a subfolder that merely
    // bears one of our names counts as foreign and blocks the replacement.
    const bool ours = (name == PHASE_RECORD_NAME || is_program_file_name(name)) &&
                      entry->symlink_status().type() == fs::file_type::regular;
    if (!ours)
      return std::unexpected(folder.string() + ": holds " + name +
                             ", which ondrix-phase build did not write; not replaced (choose "
                             "another output folder or remove it yourself)");
  }
  // A listing error ends the loop just as the last entry does; only this test keeps a half-listed
  // folder from passing as replaceable.
  if (error)
    return std::unexpected(folder.string() + ": cannot list: " + error.message());
  return {};
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so a full disk may show only now. The stream state is
  // tested after it, and that one test also covers a failed open or write.
  out.close();
  if (!out)
    return std::unexpected(path.string() + ": cannot write");
  return {};
}

// A fresh, empty folder beside the target, named after it and hidden.
std::expected<fs::path, std::string> make_temporary_folder(const fs::path& folder,
                                                           std::string_view role) {
  // The temporary folder must share the target's parent so that the later rename stays within one
  // file system. A bare name such as "out" has no parent path and uses the current folder.
  const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  // For target "out" and role "new" this gives "./.out.new-XXXXXX"; mkdtemp overwrites the six X
  // in this same string, so afterwards it holds the real name.
  std::string name =
      (parent / ("." + folder.filename().string() + "." + std::string(role) + "-XXXXXX")).string();
  if (mkdtemp(name.data()) == nullptr)
    return std::unexpected(parent.string() +
                           ": cannot create a temporary folder: " + system_reason(errno));
  // mkdtemp creates the folder for its owner only; the output gets the usual permissions.
  const mode_t mask = umask(0);
  // The mask can be read only by setting it, so it is cleared and put back at once. With a mask of
  // 022 the folder gets 0777 & ~022 = 0755.
  umask(mask);
  fs::permissions(name, static_cast<fs::perms>(0777 & ~mask));
  return fs::path(name);
}

// Moves `from` onto `to`: atomically swapped when `to` exists (the old folder ends up at
// `from`), renamed otherwise.
std::expected<void, std::string> move_into_place(const fs::path& from, const fs::path& to,
                                                 bool target_exists) {
  // Without a known target a plain rename is enough. Should a folder with content have appeared
  // there since the check, the rename fails and that folder stays.
  if (!target_exists) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
      return std::unexpected(
          to.string() + ": cannot rename the written folder into place: " + system_reason(errno));
    return {};
  }
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0)
    return {};
  // A file system without the exchange: move the old folder aside first, then the new one in.
  auto aside = make_temporary_folder(to, "old");
  if (!aside)
    return std::unexpected(aside.error());
  // Renaming a folder onto an existing one works only if that one is empty, which the fresh
  // temporary folder is. From here until the next rename succeeds, nothing exists under the target
  // name.
  if (std::rename(to.c_str(), aside->c_str()) != 0) {
    // The error number is saved first, because the clean-up call may overwrite errno before the
    // message is made.
    const int error = errno;
    fs::remove(*aside);
    return std::unexpected(to.string() +
                           ": cannot move the old folder aside: " + system_reason(error));
  }
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    // Puts the old folder back under the target name, so that a failed replacement does not leave
    // its content under the hidden name.
    std::rename(aside->c_str(), to.c_str());
    return std::unexpected(
        to.string() + ": cannot rename the written folder into place: " + system_reason(error));
  }
  // `from` is gone; hand the old folder back under that name for removal.
  if (std::rename(aside->c_str(), from.c_str()) != 0)
    fs::remove_all(*aside);
  // The new folder is in place by now, so the result is success whether the old one was handed
  // back or deleted here.
  return {};
}

// Objects key by key and lists of objects one object a line; everything else on one line, so
// that every transfer and every tile reads as one line of the file.
void write_readable(std::string& text, const Json& value, std::size_t indent) {
  // One space per nesting level: members sit one deeper than the brace that closes them.
  const std::string inner(indent + 1, ' ');
  // The test for emptiness matters because all_of is true for an empty list, which would then be
  // spread over two lines; as it stands it prints as []. A list with even one item that is not an
  // object also stays on one line.
  const bool list_of_objects =
      value.is_array() && !value.empty() &&
      std::ranges::all_of(value, [](const Json& item) { return item.is_object(); });
  if (value.is_object() && !value.empty()) {
    text += "{\n";
    std::size_t i = 0;
    for (const auto& [key, item] : value.items()) {
      // Dumping the key as a JSON string adds the quotes and any escapes it needs.
      text += inner + Json(key).dump() + ": ";
      write_readable(text, item, indent + 1);
      text += ++i < value.size() ? ",\n" : "\n";
    }
    text += std::string(indent, ' ') + '}';
  } else if (list_of_objects) {
    text += "[\n";
    // Items are dumped whole instead of going through write_readable again; recursion would break
    // each object over several lines. A comma follows all but the last item, as JSON allows no
    // trailing one.
    for (std::size_t i = 0; i < value.size(); ++i)
      text += inner + value[i].dump() + (i + 1 < value.size() ? ",\n" : "\n");
    text += std::string(indent, ' ') + ']';
  } else {
    text += value.dump();
  }
}

// Start and end become a two-element list; read_output_folder takes them back by position, 0 for
// start and 1 for end.
Json interval(std::uint32_t start, std::uint32_t end) {
  return Json::array({start, end});
}

// Rebuilds the JSON form of a phase from its checked description, both for a phase file of its own
// and for the "phase" key of the record. The keys used must stay within PHASE_KEYS and
// TRANSFER_KEYS, since parse_phase_file refuses others. Optional keys are left out when they hold
// their default: an empty description, an unpaired transfer, no reserved tiles.
Json phase_file_record(const PhaseDescription& description) {
  Json phase;
  // ordered_json keeps keys in the order they are first assigned, so the order of these statements
  // is the order in the file.
  phase["card"] = description.card;
  if (!description.description.empty())
    phase["description"] = description.description;
  Json transfers = Json::array();
  for (const PhaseTransfer& transfer : description.transfers) {
    Json record;
    record["source"] = transfer.source;
    record["receivers"] = transfer.receivers;
    record["words"] = transfer.words;
    if (transfer.paired)
      record["paired"] = true;
    record["send_address"] = format_byte_address(transfer.send_byte_address);
    // Written as a list with one address per receiver, even if the original file gave a single
    // address for all of them.
    Json receive = Json::array();
    for (const std::uint32_t address : transfer.receive_byte_addresses)
      receive.push_back(format_byte_address(address));
    record["receive_address"] = std::move(receive);
    if (!transfer.reserved.empty())
      record["reserved"] = transfer.reserved;
    transfers.push_back(std::move(record));
  }
  phase["transfers"] = std::move(transfers);
  return phase;
}

}  // namespace

// Pads the number to four digits, so tile 7 becomes "tile-0007.bin". The largest 16-bit number,
// 65535, needs 14 characters and the terminator, which fits the buffer of 16.
std::string program_file_name(std::uint16_t tile) {
  char name[16];
  std::snprintf(name, sizeof name, "tile-%04u.bin", static_cast<unsigned>(tile));
  return name;
}

// Writes each word lowest byte first whatever the host's own order, so 0x11223344 becomes the
// bytes 44 33 22 11. decode_program is the exact inverse.
std::string encode_program(std::span<const std::uint32_t> words) {
  std::string bytes;
  bytes.reserve(words.size() * 4);
  for (const std::uint32_t word : words) {
    for (unsigned shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<char>((word >> shift) & 0xffu));
  }
  return bytes;
}

// Joins four bytes to a word, lowest first. One to three bytes left over at the end would be
// dropped silently, so read_program_file refuses such lengths before calling this.
std::vector<std::uint32_t> decode_program(std::string_view bytes) {
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::uint32_t word = 0;
    // Going through unsigned char keeps bytes from 0x80 up from turning negative where char is
    // signed.
    for (unsigned byte = 0; byte < 4; ++byte)
      word |= std::uint32_t{static_cast<unsigned char>(bytes[i * 4 + byte])} << (8 * byte);
    words[i] = word;
  }
  return words;
}

std::string phase_file_text(const PhaseDescription& description) {
  std::string text;
  write_readable(text, phase_file_record(description), 0);
  return text + '\n';
}

// Produces the record that read_output_folder parses. Some values, such as "set_by" and each
// tile's "program", are there for people only: the reader takes no account of them.
std::string phase_record_text(const PhaseDescription& description, const BuiltPhase& built) {
  Json record;
  record["format"] = PHASE_RECORD_FORMAT;
  record["card"] = description.card;
  record["placement"] = to_string(built.placement);
  // The strategy exists in the record only for a scheduled placement; the reader asks for the key
  // under the same condition, and the two tests must agree.
  if (built.placement == Placement::Scheduled)
    record["strategy"] = built.strategy;
  record["event_cycles"] = built.phase.event_cycles;
  const auto& bound = built.lower_bound;
  record["lower_bound"] = {{"cycles", bound.cycles},
                           {"set_by", describe_bound(bound)},
                           {"word_bound", bound.word_bound},
                           {"tile_bound", bound.tile_bound},
                           {"tile", bound.tile},
                           {"direction", direction_name(bound.direction)}};
  record["longest_tile"] = built.longest_tile;

  Json transfers = Json::array();
  // Placed and described transfers are paired by index, so the description must have at least as
  // many entries as the built phase and in the same order.
  for (std::size_t i = 0; i < built.transfers.size(); ++i) {
    const PlacedTransfer& placed = built.transfers[i];
    const PhaseTransfer& meant = description.transfers[i];
    Json transfer;
    // Source and words are repeated from the description to make the line readable by itself; on
    // reading they come from the "phase" key instead.
    transfer["source"] = meant.source;
    transfer["words"] = meant.words;
    Json sends = Json::array();
    for (const PlacedSend& send : placed.sends) {
      sends.push_back({{"offset", send.offset},
                       {"receivers", send.receivers},
                       {"payload", interval(send.payload_start, send.payload_end)},
                       {"sender_horizon", send.sender_horizon},
                       {"horizon", send.horizon}});
    }
    transfer["sends"] = std::move(sends);
    transfer["reserved"] = placed.reserved;
    Json receives = Json::array();
    for (const PlacedReceive& receive : placed.receives) {
      receives.push_back({{"tile", receive.tile},
                          {"source", interval(receive.source_start, receive.source_end)},
                          {"payload", interval(receive.payload_start, receive.payload_end)},
                          {"horizon", receive.horizon}});
    }
    transfer["receives"] = std::move(receives);
    transfers.push_back(std::move(transfer));
  }
  record["transfers"] = std::move(transfers);

  Json tiles = Json::array();
  for (std::size_t tile = 0; tile < built.phase.programs.size(); ++tile) {
    const auto& program = built.phase.programs[tile];
    // Tiles without a program get neither an entry nor a file. The entry therefore carries its
    // tile number, as its position in the list says nothing about it.
    if (!program)
      continue;
    const auto number = static_cast<std::uint16_t>(tile);
    tiles.push_back({{"tile", number},
                     {"event_cycles", built.phase.tile_event_cycles[tile]},
                     {"words", program->size()},
                     {"program", program_file_name(number)}});
  }
  record["tiles"] = std::move(tiles);
  // Embedding the whole phase lets the folder be read back without the phase file it was built
  // from.
  record["phase"] = phase_file_record(description);
  std::string text;
  write_readable(text, record, 0);
  return text + '\n';
}

// Decides whether a folder may be written at this place and reports whether it already exists,
// which later selects between swap and plain rename. It changes nothing on disk. The tests run
// from the name to the parent, the kind of entry, the permission to replace and finally the
// contents, so the listing happens only once the target is known to be a real folder.
std::expected<OutputTarget, std::string> check_output_folder(const fs::path& target,
                                                             Replace replace) {
  // The trailing separator has to go before the link test below: "link/" would be resolved to the
  // folder behind the link, and "out/" would have an empty last name.
  const fs::path folder = folder_path(target);
  const std::string name = folder.string();
  const std::string base = folder.filename().string();
  if (base.empty() || base == "." || base == "..")
    return std::unexpected(name + ": name a new output folder, not . or .. or /");

  std::error_code error;
  const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  if (!fs::is_directory(parent, error))
    return std::unexpected(name + ": the folder it goes into, " + parent.string() +
                           ", does not exist");

  // Looks at the entry itself, so a symbolic link is recognised as one even when what it points to
  // is missing.
  const auto status = fs::symlink_status(folder, error);
  const bool exists = !error && fs::exists(status);
  if (exists) {
    if (fs::is_symlink(status))
      return std::unexpected(name + ": is a symbolic link; not replaced");
    if (!fs::is_directory(status))
      return std::unexpected(name + ": exists and is not a folder; not replaced");
    if (replace == Replace::Refused)
      return std::unexpected(name + ": exists; pass --force to replace it");
    if (auto replaceable = check_replaceable(folder); !replaceable)
      return std::unexpected(replaceable.error());
  }
  return OutputTarget{folder, exists};
}

// Builds the complete folder under a temporary name and makes it visible with one move, so a write
// that fails halfway never shows up under the target name.
std::expected<void, std::string> write_output_folder(const fs::path& target,
                                                     const PhaseDescription& description,
                                                     const BuiltPhase& built, Replace replace) {
  // Checked again: the folder may have changed while the phase was built.
  const auto checked = check_output_folder(target, replace);
  if (!checked)
    return std::unexpected(checked.error());
  const fs::path& folder = checked->folder;
  const bool exists = checked->exists;
  std::error_code error;

  auto temporary = make_temporary_folder(folder, "new");
  if (!temporary)
    return std::unexpected(temporary.error());
  // Wrapping the steps in a lambda lets each of them return early and still reach the removal of
  // the temporary folder below.
  const auto written = [&]() -> std::expected<void, std::string> {
    // The index in the programs list is the tile number, which gives the file its name; tiles
    // without a program are passed over.
    for (std::size_t tile = 0; tile < built.phase.programs.size(); ++tile) {
      if (const auto& program = built.phase.programs[tile]) {
        if (auto done = write_file(*temporary / program_file_name(static_cast<std::uint16_t>(tile)),
                                   encode_program(*program));
            !done)
          return done;
      }
    }
    if (auto done =
            write_file(*temporary / PHASE_RECORD_NAME, phase_record_text(description, built));
        !done)
      return done;
    return move_into_place(*temporary, folder, exists);
  }();
  // After a swap the temporary name holds the replaced folder; after a failure, the partial one.
  fs::remove_all(*temporary, error);
  // A failed removal is ignored on purpose of the result: what counts is whether the new folder
  // was written and moved.
  return written;
}

// Applies the tests of check_output_folder to a single file, with two differences: a trailing
// separator is refused instead of dropped, and the contents of an existing file are not looked at.
std::expected<void, std::string> check_output_file(const fs::path& path, Replace replace) {
  const std::string name = path.string();
  if (!path.has_filename())
    return std::unexpected(name + ": name a file to write");
  std::error_code error;
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (!fs::is_directory(parent, error))
    return std::unexpected(name + ": the folder it goes into, " + parent.string() +
                           ", does not exist");
  const auto status = fs::symlink_status(path, error);
  if (!error && fs::exists(status)) {
    if (fs::is_symlink(status))
      return std::unexpected(name + ": is a symbolic link; not replaced");
    if (!fs::is_regular_file(status))
      return std::unexpected(name + ": exists and is not a file; not replaced");
    if (replace == Replace::Refused)
      return std::unexpected(name + ": exists; pass --force to replace it");
  }
  return {};
}

// Writes to a temporary file beside the target and renames it, which replaces an existing file in
// one step; until then the old content stays readable.
std::expected<void, std::string> write_output_file(const fs::path& path, std::string_view bytes,
                                                   Replace replace) {
  if (auto checked = check_output_file(path, replace); !checked)
    return checked;
  const std::string name = path.string();
  std::error_code error;
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temporary = (parent / ("." + path.filename().string() + ".new-XXXXXX")).string();
  const int descriptor = mkstemp(temporary.data());
  if (descriptor < 0)
    return std::unexpected(parent.string() +
                           ": cannot create a temporary file: " + system_reason(errno));
  // mkstemp also opens the file, but only the reserved name is wanted here, as write_file opens it
  // again by that name.
  close(descriptor);
  // mkstemp gives access to the owner alone, so the usual permissions are set here: with a mask of
  // 022, 0666 & ~022 = 0644. Truncating the file in write_file does not alter them.
  const mode_t mask = umask(0);
  umask(mask);
  fs::permissions(temporary, static_cast<fs::perms>(0666 & ~mask), error);
  if (auto written = write_file(temporary, bytes); !written) {
    fs::remove(temporary, error);
    // Names the file that was asked for; the message from write_file would show the temporary
    // name.
    return std::unexpected(name + ": cannot write");
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int failure = errno;
    fs::remove(temporary, error);
    return std::unexpected(
        name + ": cannot rename the written file into place: " + system_reason(failure));
  }
  return {};
}

// Loads one tile program as words, with the type and size tested before the content is read into
// memory.
std::expected<std::vector<std::uint32_t>, std::string> read_program_file(const fs::path& path) {
  const std::string name = path.string();
  std::error_code error;
  // Unlike the checks before writing, this one follows symbolic links, so a link to a regular file
  // can be read.
  const auto status = fs::status(path, error);
  if (error || !fs::exists(status))
    return std::unexpected(name + ": cannot read: no such file");
  if (!fs::is_regular_file(status))
    return std::unexpected(name + ": cannot read: not a regular file");
  const auto size = fs::file_size(path, error);
  if (!error && size > MAX_PROGRAM_FILE_BYTES)
    return std::unexpected(name + ": is larger than " +
                           std::to_string(MAX_PROGRAM_FILE_BYTES >> 20) +
                           " MiB; not a tile program");
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(name + ": cannot read");
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad())
    return std::unexpected(name + ": cannot read: input error");
  // Ten bytes, for instance, are two words and two bytes over, and are refused. An empty file
  // passes and gives a program of no words.
  if (bytes.size() % 4 != 0)
    return std::unexpected(name + ": " + std::to_string(bytes.size()) +
                           " bytes is not a whole number of 32-bit words");
  return decode_program(bytes);
}

// Rebuilds description and built phase from a folder made by write_output_folder. The record
// leads: files in the folder that it does not list are not looked at, and a listed program that
// cannot be read fails the whole call.
std::expected<OutputFolder, std::string> read_output_folder(const fs::path& folder_argument) {
  const fs::path folder = folder_path(folder_argument);
  std::error_code error;
  if (!fs::is_directory(folder, error))
    return std::unexpected(folder.string() + ": not a folder written by ondrix-phase build");
  const fs::path record_path = folder / PHASE_RECORD_NAME;
  const std::string record_name = record_path.string();
  // The record repeats the phase file and adds the timing of every transfer and tile.
  constexpr std::uintmax_t MAX_RECORD_BYTES = 4 * MAX_PHASE_FILE_BYTES;
  // The limit is 4 times 256 MiB, so the message says 1024 MiB. It is tested before the text is
  // loaded into memory.
  if (const auto size = fs::file_size(record_path, error); !error && size > MAX_RECORD_BYTES)
    return std::unexpected(record_name + ": is larger than " +
                           std::to_string(MAX_RECORD_BYTES >> 20) + " MiB; not a phase record");
  std::ifstream in(record_path, std::ios::binary);
  if (!in)
    return std::unexpected(record_name + ": cannot read: no phase record in this folder");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  OutputFolder output;
  // at() throws on a missing key or index and get() on a wrong type, so the code below reads
  // fields without testing each one; the handler at the end turns any of these into one message.
  try {
    const auto record = nlohmann::json::parse(text);
    // The format is compared before other fields are read, so a record of another format is
    // reported as such and not as a missing key.
    if (record.at("format").get<std::string>() != PHASE_RECORD_FORMAT)
      return std::unexpected(record_name + ": format " + record.at("format").dump() + " is not \"" +
                             std::string(PHASE_RECORD_FORMAT) + "\"");
    // Turning the embedded phase back into text sends it through the same parser, and so the same
    // checks, as a phase file on its own. The added "(phase)" tells its messages apart from those
    // about the record.
    auto description = parse_phase_file(record.at("phase").dump(), record_name + " (phase)");
    if (!description)
      return std::unexpected(description.error().message);
    output.description = std::move(*description);

    BuiltPhase& built = output.built;
    built.phase.event_cycles = record.at("event_cycles").get<std::uint32_t>();
    const auto& bound = record.at("lower_bound");
    built.lower_bound.cycles = bound.at("cycles").get<std::uint32_t>();
    built.lower_bound.word_bound = bound.at("word_bound").get<std::uint32_t>();
    built.lower_bound.tile_bound = bound.at("tile_bound").get<std::uint32_t>();
    built.lower_bound.tile = bound.at("tile").get<std::uint16_t>();
    built.lower_bound.direction =
        bound.at("direction").get<std::string>() ==
                direction_name(ondrix_exchange::scheduling::TransferDirection::Sending)
            ? ondrix_exchange::scheduling::TransferDirection::Sending
            : ondrix_exchange::scheduling::TransferDirection::Receiving;
    built.placement = record.at("placement").get<std::string>() == to_string(Placement::Scheduled)
                          ? Placement::Scheduled
                          : Placement::FileOrder;
    if (built.placement == Placement::Scheduled)
      built.strategy = record.at("strategy").get<std::uint32_t>();
    built.longest_tile = record.at("longest_tile").get<std::uint16_t>();
    // Both lists get one slot per tile on the card before any is filled, since they are indexed by
    // tile number. Tiles absent from the record keep no program and 0 cycles.
    built.phase.programs.assign(D440_TILE_COUNT, std::nullopt);
    built.phase.tile_event_cycles.assign(D440_TILE_COUNT, 0);

    const auto& transfers = record.at("transfers");
    // Transfers are matched with the description by position, here as in phase_record_text, so
    // unequal counts cannot be paired.
    if (transfers.size() != output.description.transfers.size())
      return std::unexpected(record_name + ": " + std::to_string(transfers.size()) +
                             " placed transfers for " +
                             std::to_string(output.description.transfers.size()) + " meant");
    for (const auto& transfer : transfers) {
      PlacedTransfer placed;
      for (const auto& send : transfer.at("sends")) {
        placed.sends.push_back({.offset = send.at("offset").get<std::uint32_t>(),
                                .receivers = send.at("receivers").get<std::vector<std::uint16_t>>(),
                                .payload_start = send.at("payload").at(0).get<std::uint32_t>(),
                                .payload_end = send.at("payload").at(1).get<std::uint32_t>(),
                                .sender_horizon = send.at("sender_horizon").get<std::uint32_t>(),
                                .horizon = send.at("horizon").get<std::uint32_t>()});
      }
      placed.reserved = transfer.at("reserved").get<std::vector<std::uint16_t>>();
      for (const auto& receive : transfer.at("receives")) {
        placed.receives.push_back(
            {.tile = receive.at("tile").get<std::uint16_t>(),
             .source_start = receive.at("source").at(0).get<std::uint32_t>(),
             .source_end = receive.at("source").at(1).get<std::uint32_t>(),
             .payload_start = receive.at("payload").at(0).get<std::uint32_t>(),
             .payload_end = receive.at("payload").at(1).get<std::uint32_t>(),
             .horizon = receive.at("horizon").get<std::uint32_t>()});
      }
      built.transfers.push_back(std::move(placed));
    }

    for (const auto& tile : record.at("tiles")) {
      const auto number = tile.at("tile").get<std::uint16_t>();
      // Must come before the number is used as an index: the lists end at tile 1471.
      if (number >= D440_TILE_COUNT)
        return std::unexpected(record_name + ": tile " + std::to_string(number) +
                               " is not on the d440 card (0..1471)");
      built.phase.tile_event_cycles[number] = tile.at("event_cycles").get<std::uint32_t>();
      // The program's name is derived from the tile number, never taken from the record.
      auto program = read_program_file(folder / program_file_name(number));
      if (!program)
        return std::unexpected(program.error());
      // Comparing the lengths catches a program file that was cut short or swapped for one of
      // another size; the content of the words is not compared.
      if (program->size() != tile.at("words").get<std::size_t>())
        return std::unexpected((folder / program_file_name(number)).string() + ": " +
                               std::to_string(program->size()) + " words, the phase record says " +
                               tile.at("words").dump());
      built.phase.programs[number] = std::move(*program);
    }
  } catch (const nlohmann::json::exception& failure) {
    // Syntax errors, missing keys and wrong types all arrive here, with the library's own text
    // giving the detail.
    return std::unexpected(record_name + ": not a phase record written by ondrix-phase build (" +
                           failure.what() + ")");
  }
  return output;
}

}  // namespace ondrix_phase
