// The log file: opened once at start, for the file subscriber to write to until the process ends.
//
// The default place (/tmp) is shared with every user of the machine, so the file is never a
// link, never someone else's file and never anything but a regular file: our log must not reach
// another user, and a link planted there (symbolic or hard) must not make us empty a file of ours.
#pragma once

#include "core/result.hpp"

#include <string>

namespace tarnwell::logging {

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

// Opens `path` for writing, creating it readable and writable by the user alone (0600), and
// empties it. Without following a link: a link, anything but a regular file, a file that
// belongs to another user or one with other names (a hard link) is refused. An existing file of
// ours gets mode 0600. Every error names the path and the way out: "cannot use the log file <path>:
// <why>; choose another with
// --log-file".
core::Result<LogFile> open_log_file(const std::string& path);

}  // namespace tarnwell::logging
