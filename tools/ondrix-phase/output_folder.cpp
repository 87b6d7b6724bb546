// Writing an output folder or a single output file whole: everything goes to a fresh temporary
// name beside the target and is renamed onto it at the end, so a failure leaves nothing half
// written and an existing target is only ever swapped out whole. What may be replaced is checked
// before the work and again before the rename.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "phase_output.hpp"
#include "phase_record.hpp"

namespace ondrix_phase {
namespace {

namespace fs = std::filesystem;

std::string system_reason(int error) {
  return std::generic_category().message(error);
}

// The folder a path goes into: its parent, or "." for a bare name.
fs::path parent_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Refuses a path whose parent folder does not exist; `name` is the path as messages show it.
std::expected<void, std::string> check_parent_exists(const std::string& name,
                                                     const fs::path& path) {
  std::error_code error;
  const fs::path parent = parent_of(path);
  if (!fs::is_directory(parent, error))
    return std::unexpected(name + ": the folder it goes into, " + parent.string() +
                           ", does not exist");
  return {};
}

// Empty, or the files of an output folder only: what --force may replace.
std::expected<void, std::string> check_replaceable(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const bool ours = (name == PHASE_RECORD_NAME || is_program_file_name(name)) &&
                      entry->symlink_status().type() == fs::file_type::regular;
    if (!ours)
      return std::unexpected(folder.string() + ": holds " + name +
                             ", which ondrix-phase build did not write; not replaced (choose "
                             "another output folder or remove it yourself)");
  }
  if (error)
    return std::unexpected(folder.string() + ": cannot list: " + error.message());
  return {};
}

// Writes the file through `write`, which is given the open stream.
template <class Write>
std::expected<void, std::string> write_file_with(const fs::path& path, const Write& write) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  write(out);
  out.close();
  if (!out)
    return std::unexpected(path.string() + ": cannot write");
  return {};
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  return write_file_with(path, [&](std::ostream& out) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  });
}

// A fresh, empty folder beside the target, named after it and hidden.
std::expected<fs::path, std::string> make_temporary_folder(const fs::path& folder,
                                                           std::string_view role) {
  const fs::path parent = parent_of(folder);
  std::string name =
      (parent / ("." + folder.filename().string() + "." + std::string(role) + "-XXXXXX")).string();
  if (mkdtemp(name.data()) == nullptr)
    return std::unexpected(parent.string() +
                           ": cannot create a temporary folder: " + system_reason(errno));
  // mkdtemp creates the folder for its owner only; the output gets the usual permissions.
  const mode_t mask = umask(0);
  umask(mask);
  fs::permissions(name, static_cast<fs::perms>(0777 & ~mask));
  return fs::path(name);
}

// Moves `from` onto `to`: atomically swapped when `to` exists (the old folder ends up at
// `from`), renamed otherwise.
std::expected<void, std::string> move_into_place(const fs::path& from, const fs::path& to,
                                                 bool target_exists) {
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
  if (std::rename(to.c_str(), aside->c_str()) != 0) {
    const int error = errno;
    fs::remove(*aside);
    return std::unexpected(to.string() +
                           ": cannot move the old folder aside: " + system_reason(error));
  }
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    std::rename(aside->c_str(), to.c_str());
    return std::unexpected(
        to.string() + ": cannot rename the written folder into place: " + system_reason(error));
  }
  // `from` is gone; hand the old folder back under that name for removal.
  if (std::rename(aside->c_str(), from.c_str()) != 0)
    fs::remove_all(*aside);
  return {};
}

}  // namespace

fs::path output_folder_path(const fs::path& target) {
  fs::path path = target;
  while (!path.has_filename() && path.has_parent_path() && path != path.root_path())
    path = path.parent_path();
  return path;
}

std::expected<OutputTarget, std::string> check_output_folder(const fs::path& target,
                                                             Replace replace) {
  const fs::path folder = output_folder_path(target);
  const std::string name = folder.string();
  const std::string base = folder.filename().string();
  if (base.empty() || base == "." || base == "..")
    return std::unexpected(name + ": name a new output folder, not . or .. or /");

  if (auto parent = check_parent_exists(name, folder); !parent)
    return std::unexpected(parent.error());

  std::error_code error;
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
  const auto written = [&]() -> std::expected<void, std::string> {
    // The program files and the record are written side by side (one after the other when no
    // thread can be started); a failure of the programs is reported first.
    const auto policy = std::launch::async | std::launch::deferred;
    auto programs = std::async(policy, [&]() -> std::expected<void, std::string> {
      for (std::size_t tile = 0; tile < built.phase.programs.size(); ++tile) {
        if (const auto& program = built.phase.programs[tile]) {
          if (auto done =
                  write_file(*temporary / program_file_name(static_cast<std::uint16_t>(tile)),
                             encode_program(*program));
              !done)
            return done;
        }
      }
      return {};
    });
    const auto record = write_file_with(*temporary / PHASE_RECORD_NAME, [&](std::ostream& out) {
      write_phase_record(out, description, built);
    });
    if (auto done = programs.get(); !done)
      return done;
    if (!record)
      return record;
    return move_into_place(*temporary, folder, exists);
  }();
  // After a swap the temporary name holds the replaced folder; after a failure, the partial one.
  fs::remove_all(*temporary, error);
  return written;
}

std::expected<void, std::string> check_output_file(const fs::path& path, Replace replace) {
  const std::string name = path.string();
  if (!path.has_filename())
    return std::unexpected(name + ": name a file to write");
  if (auto parent = check_parent_exists(name, path); !parent)
    return parent;
  std::error_code error;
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

std::expected<void, std::string> write_output_file(const fs::path& path, std::string_view bytes,
                                                   Replace replace) {
  if (auto checked = check_output_file(path, replace); !checked)
    return checked;
  const std::string name = path.string();
  std::error_code error;
  const fs::path parent = parent_of(path);
  std::string temporary = (parent / ("." + path.filename().string() + ".new-XXXXXX")).string();
  const int descriptor = mkstemp(temporary.data());
  if (descriptor < 0)
    return std::unexpected(parent.string() +
                           ": cannot create a temporary file: " + system_reason(errno));
  close(descriptor);
  const mode_t mask = umask(0);
  umask(mask);
  fs::permissions(temporary, static_cast<fs::perms>(0666 & ~mask), error);
  if (auto written = write_file(temporary, bytes); !written) {
    fs::remove(temporary, error);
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

}  // namespace ondrix_phase
