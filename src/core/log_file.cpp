#include "core/log_file.hpp"

#include "core/file_modes.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace tarnwell::core {

namespace {

core::Error refused(const std::string& path, std::string_view why) {
  return core::Error(
      fmt::format("cannot use the log file {}: {}; choose another with --log-file", path, why));
}

std::string system_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

}  // namespace

LogFile LogFile::adopt(int fd, std::string path) {
  LogFile f;
  f.fd_ = fd;
  f.path_ = std::move(path);
  return f;
}

LogFile::LogFile(LogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

int LogFile::release() { return std::exchange(fd_, -1); }

namespace {

// Whose file is at the path, as far as open_file_of_ours got.
enum class Refusal { Other, AnotherUsers };

// Another viewer's shared lock is let go only by its end, or held exclusively for the moment it
// takes to empty the file: a few tries wait that out, and a lock that stays away (a tool of
// someone else's holding it) costs only the protection.
void hold_shared_lock(int fd) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
    ::usleep(10'000);
  }
}

core::Result<LogFile> open_file_of_ours(const std::string& path, Refusal& refusal) {
  refusal = Refusal::Other;
  // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of holding the start-up.
  // No O_TRUNC: nothing is cut before the file is known to be ours and no other viewer's.
  // O_APPEND: each line lands whole at the end, also when another viewer writes to the file.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
             S_IRUSR | S_IWUSR);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return refused(path, "it is a symbolic link");
    if (err == ENXIO) return refused(path, "it is not a regular file");
    return refused(path, system_text(err));
  }
  LogFile file = LogFile::adopt(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refused(path, system_text(errno));
  if (!S_ISREG(st.st_mode)) return refused(path, "it is not a regular file");
  // Who may read the file is its owner's choice, not ours: another user's file stays theirs.
  if (st.st_uid != ::geteuid()) {
    refusal = Refusal::AnotherUsers;
    return refused(path, "it belongs to another user");
  }
  // A hard link planted in a shared folder would make us empty a file of ours kept elsewhere.
  if (st.st_nlink > 1) return refused(path, "it has other names (hard links)");
  if ((st.st_mode & 07777) != (S_IRUSR | S_IWUSR) && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    // A file system without modes (vfat) refuses; the file is ours and still the one to write.
    if (const int err = errno; !core::file_system_has_no_modes(err))
      return refused(path, "cannot make it private: " + system_text(err));
  }
  // The exclusive lock is had only when no other viewer holds the file open: then it is emptied,
  // as every start does; otherwise both go on appending to it. A file system without locks
  // (EINVAL, ENOLCK) tells nothing: the file is emptied as ever.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
    if (::ftruncate(fd, 0) != 0) return refused(path, "cannot empty it: " + system_text(errno));
  }
  hold_shared_lock(fd);  // in place of the exclusive one, for as long as the file is open
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return refused(path, system_text(errno));
  return file;
}

}  // namespace

std::string per_user_log_path(const std::string& path) {
  const std::filesystem::path p(path);
  return (p.parent_path() /
          (p.stem().string() + "-" + std::to_string(::geteuid()) + p.extension().string()))
      .string();
}

core::Result<LogFile> open_log_file(const std::string& path, LogFileOptions options) {
  Refusal refusal = Refusal::Other;
  auto opened = open_file_of_ours(path, refusal);
  if (opened.ok() || !options.per_user_when_taken || refusal != Refusal::AnotherUsers)
    return opened;
  return open_file_of_ours(per_user_log_path(path), refusal);
}

}  // namespace tarnwell::core
