#include "tui/private_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace tarnwell::tui {

namespace {

namespace fs = std::filesystem;

core::Error system_error(std::string what, int err) {
  return core::Error{std::move(what), {std::strerror(err)}};
}

// The failure of the call just made on `file`; errno is taken before building the text can
// change it.
core::Error last_error(const char* step, const fs::path& file) {
  const int err = errno;
  return system_error(std::string(step) + " " + file.string(), err);
}

// The file the text replaces: a link is followed, so a settings file kept elsewhere (a dotfiles
// folder) stays where it is and the link stays a link.
fs::path replaced_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path target = fs::weakly_canonical(path, ec);
  return ec ? path : target;
}

// A refusal that only says the file system keeps no mode bits: the file we have just created is
// ours, so EPERM cannot mean someone else's file.
bool file_system_has_no_modes(int err) {
#if ENOTSUP != EOPNOTSUPP
  if (err == EOPNOTSUPP) return true;
#endif
  return err == EPERM || err == ENOTSUP;
}

core::Status write_all(int fd, std::string_view text, const fs::path& temporary) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error("write", temporary);
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// The folder's entry for the new file reaches the disk too; a failure here loses nothing that
// was there before, so it is not reported.
void flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

core::Status replace_private_file(const fs::path& path, std::string_view text,
                                  ModeChange change_mode) {
  const fs::path target = replaced_file(path);
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // mkostemp creates the file 0600 (less under a strict umask, hence the mode change below).
  std::string leaf(1, '.');
  leaf.append(target.filename().string()).append(".XXXXXX");
  std::string name = (folder / leaf).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return last_error("create a temporary file in", folder);
  const fs::path temporary = name;

  core::Status status;
  if (change_mode(fd, S_IRUSR | S_IWUSR) != 0) {
    const int err = errno;
    if (!file_system_has_no_modes(err)) status = system_error("fchmod " + temporary.string(), err);
  }
  if (status.ok()) status = write_all(fd, text, temporary);
  // The text is on the disk before it takes the old file's place: a crash or a power cut in
  // between leaves the old file, never an empty new one.
  if (status.ok() && ::fsync(fd) != 0) status = last_error("fsync", temporary);
  if (::close(fd) != 0 && status.ok()) status = last_error("close", temporary);
  if (status.ok() && ::rename(temporary.c_str(), target.c_str()) != 0) {
    status = last_error("replace", target);
  }
  if (!status.ok()) {
    ::unlink(temporary.c_str());
    return status;
  }
  flush_folder(folder);
  return {};
}

}  // namespace tarnwell::tui
