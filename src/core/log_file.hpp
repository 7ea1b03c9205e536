// The log file: opened once at start, for the file subscriber to write to until the process ends.
//
// The default place (/tmp) is shared with every user of the machine, so the file is never a
// link, never someone else's file and never anything but a regular file: our log must not reach
// another user, and a link planted there (symbolic or hard) must not make us empty a file of ours.
#pragma once

#include "core/result.hpp"

#include <string>

namespace tarnwell::core {

// The open log file: its descriptor and the path it was opened as (for error texts).
class LogFile {
 public:
  LogFile() = default;
  // Takes `fd` as it is, without the checks of open_log_file (a test's /dev/full).
  static LogFile adopt(int fd, std::string path);
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Hands the descriptor over; the object no longer closes it.
  int release();

 private:
  int fd_ = -1;
  std::string path_;
};

// What open_log_file may do instead of refusing.
struct LogFileOptions {
  // A file at `path` that belongs to another user (the default place in a shared /tmp, taken by
  // the first user who ran the viewer): use the per-user name beside it instead.
  bool per_user_when_taken = false;
};

// Opens `path` for appending, creating it readable and writable by the user alone (0600), and
// empties it unless another running viewer has it open: each holds a shared lock on it for as
// long as it is open, so two viewers on one log both append whole lines. Without following a
// link: a link, anything but a regular file, a file that belongs to another user or one with
// other names (a hard link) is refused. An existing file of ours gets mode 0600. Every error
// names the path and the way out: "cannot use the log file <path>: <why>; choose another with
// --log-file". The LogFile's path is the one opened, the per-user one when that was used.
core::Result<LogFile> open_log_file(const std::string& path, LogFileOptions options = {});

// "/tmp/tarnwell-tui.log" as "/tmp/tarnwell-tui-<uid>.log", for the effective user.
std::string per_user_log_path(const std::string& path);

}  // namespace tarnwell::core
