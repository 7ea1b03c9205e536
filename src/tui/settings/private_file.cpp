#include "tui/settings/private_file.hpp"

#include "core/file_modes.hpp"
#include "core/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace tarnwell::tui {

namespace {

namespace fs = std::filesystem;

// The failure of the call just made on `file`; errno is taken before building the text can
// change it.
core::Error last_error(const char* step, const fs::path& file) {
  const int err = errno;
  return system_error(std::string(step) + " " + file.string(), err);
}

// Whether a link in `folder` may be followed by this process: the kernel's rule for links in
// sticky shared folders (fs.protected_symlinks), which does not apply to a chain followed hop by
// hop with readlink. In a sticky, world-writable folder (/tmp) only a link of our own or of the
// folder's owner is followed: anyone can plant one there, and a save must not go where another
// user points it.
core::Status may_follow_link(const fs::path& link, const struct stat& link_st) {
  const fs::path folder = link.parent_path().empty() ? fs::path(".") : link.parent_path();
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) return last_error("stat", folder);
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  if (!shared || link_st.st_uid == ::geteuid() || link_st.st_uid == dir.st_uid) return {};
  return core::Error{
      "follow the link " + link.string(),
      {"it lies in the shared folder " + folder.string() + " and belongs to another user"}};
}

bool in_group(gid_t gid) {
  if (gid == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Whether the user may write the existing file `st` describes. A save replaces the file by a
// rename, which asks only for the folder's permission, so the file's own is checked here.
// access() answers for the user with ACLs and read-only mounts taken into account. Root passes
// it for any file, so for root the mode decides as well: the write bit of the class that applies
// (owner, else group, else other). Root's own 0444 file is read-only so, and another user's
// 0600 file too: replacing it would leave a file of root's in its place.
bool writable_by_user(const fs::path& file, const struct stat& st) {
  if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0)
    return errno != EACCES && errno != EROFS && errno != EPERM;
  if (::geteuid() != 0) return true;
  if (st.st_uid == 0) return (st.st_mode & S_IWUSR) != 0;
  if (in_group(st.st_gid)) return (st.st_mode & S_IWGRP) != 0;
  return (st.st_mode & S_IWOTH) != 0;
}

// The file the text replaces, and how many names it has.
struct ReplacedFile {
  fs::path path;
  nlink_t names = 0;  // 0 when it does not exist yet
};

// The file the text replaces: a link is followed, so a settings file kept elsewhere (a dotfiles
// folder) stays where it is and the link stays a link. A dangling link names the file to create.
// Only a regular file, or none yet, is replaced: a link to a device or a FIFO (/dev/null, to say
// "never save") must not turn it into a file holding the key. An existing file the user may not
// write is left as it is.
core::Result<ReplacedFile> replaced_file(const fs::path& path) {
  fs::path file = path;
  // As the kernel does, a chain of links ends somewhere or is refused.
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) return ReplacedFile{file, 0};
      return last_error("lstat", file);
    }
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISREG(st.st_mode)) return core::Error{file.string() + " is not a regular file"};
      if (!writable_by_user(file, st)) return core::Error{file.string() + " is read-only"};
      return ReplacedFile{file, st.st_nlink};
    }
    if (hops == 40) return system_error("follow the links to " + path.string(), ELOOP);
    if (auto allowed = may_follow_link(file, st); !allowed.ok()) return std::move(allowed).error();
    std::error_code ec;
    const fs::path to = fs::read_symlink(file, ec);
    if (ec) return system_error("read the link " + file.string(), ec.value());
    file = to.is_absolute() ? to : file.parent_path() / to;
  }
}

// Writes all of `bytes` from the file's start, one `write_at` call after another; a failure is
// named `step` on `file`.
core::Status write_all_at(int fd, std::string_view bytes,
                          decltype(FileCalls::write_in_place) write_at, const char* step,
                          const fs::path& file) {
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n =
        write_at(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error(step, file);
    if (n == 0) return core::Error{std::string(step) + " " + file.string(), {"nothing written"}};
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// The old file overwritten with the text, for a file that cannot be renamed over. The whole old
// text is kept first, so a write, a cut or a flush that fails half-way can put it back.
core::Status overwrite_in_place(const fs::path& file, std::string_view text,
                                const FileCalls& calls) {
  const int fd = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_error("open for writing in place", file);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const auto e = last_error("fstat", file);
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Error{"write in place " + file.string(), {"not a regular file"}};
  }
  std::string old(static_cast<std::size_t>(st.st_size), '\0');
  for (std::size_t kept = 0; kept < old.size();) {
    const ssize_t n = ::pread(fd, old.data() + kept, old.size() - kept, static_cast<off_t>(kept));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Without the old text a failed write could not be undone: nothing is touched.
      const auto e = n < 0 ? last_error("read", file)
                           : core::Error{"read " + file.string(), {"the file shrank"}};
      ::close(fd);
      return e;
    }
    kept += static_cast<std::size_t>(n);
  }

  core::Status status;
  if (calls.change_mode(fd, S_IRUSR | S_IWUSR) != 0) {
    const int err = errno;
    if (!core::file_system_has_no_modes(err)) status = system_error("fchmod " + file.string(), err);
  }
  // Room for the text before any byte changes, so a full disk fails here with the old file whole.
  if (status.ok() && !text.empty() &&
      ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(text.size())) != 0 &&
      (errno == ENOSPC || errno == EDQUOT)) {
    status = last_error("reserve space in", file);
  }
  const bool touched = status.ok();
  if (status.ok()) status = write_all_at(fd, text, calls.write_in_place, "write in place", file);
  if (status.ok() && calls.flush(fd) != 0) status = last_error("fsync", file);
  if (status.ok() && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0)
    status = last_error("truncate", file);
  if (status.ok() && calls.flush(fd) != 0) status = last_error("fsync", file);
  if (!status.ok() && touched) {
    // The whole old text goes back, at its old length, whatever step failed.
    (void)write_all_at(fd, old, ::pwrite, "restore", file);
    (void)::ftruncate(fd, st.st_size);
    (void)::fsync(fd);
  }
  ::close(fd);
  return status;
}

// A rename the file system refuses for the target's sake, not for ours: the target is a mount
// point (EBUSY) or on another file system (EXDEV).
bool rename_refused_for_the_target(int err) { return err == EBUSY || err == EXDEV; }

// The folder's entry for the new file reaches the disk too; a failure here loses nothing that
// was there before, so it is not reported.
void flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

core::Status replace_private_file(const fs::path& path, std::string_view text, FileCalls calls) {
  auto resolved = replaced_file(path);
  if (!resolved.ok()) return std::move(resolved).error();
  const ReplacedFile replaced = std::move(resolved).value();
  const fs::path& target = replaced.path;
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // mkostemp creates the file 0600 (less under a strict umask, hence the mode change below).
  std::string leaf(1, '.');
  leaf.append(target.filename().string()).append(".XXXXXX");
  std::string name = (folder / leaf).string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return last_error("create a temporary file in", folder);
  const fs::path temporary = name;

  core::Status status;
  if (calls.change_mode(fd, S_IRUSR | S_IWUSR) != 0) {
    const int err = errno;
    if (!core::file_system_has_no_modes(err))
      status = system_error("fchmod " + temporary.string(), err);
  }
  if (status.ok()) status = write_all_at(fd, text, ::pwrite, "write", temporary);
  // The text is on the disk before it takes the old file's place: a crash or a power cut in
  // between leaves the old file, never an empty new one.
  if (status.ok() && calls.flush(fd) != 0) status = last_error("fsync", temporary);
  if (::close(fd) != 0 && status.ok()) status = last_error("close", temporary);
  if (status.ok() && calls.rename(temporary.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (rename_refused_for_the_target(err)) {
      ::unlink(temporary.c_str());
      return overwrite_in_place(target, text, calls);
    }
    status = system_error("replace " + target.string(), err);
  }
  if (!status.ok()) {
    ::unlink(temporary.c_str());
    return status;
  }
  flush_folder(folder);
  if (replaced.names > 1) {
    // The rename gave the path a file of its own; writing the other names' file in place instead
    // could leave it cut by a crash. Nothing is lost, but the other names now differ.
    TW_WARN(kSettingsLogTarget,
            "{} had {} names (hard links): the save made it a file of its own; its other names "
            "keep the earlier settings",
            target.string(), replaced.names);
  }
  return {};
}

core::Error system_error(std::string what, int err) {
  return core::Error{std::move(what), {std::strerror(err)}};
}

}  // namespace tarnwell::tui
