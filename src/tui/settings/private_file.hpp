// Replacing a small file that holds a secret (the settings file with its API key) so that no
// failure leaves it empty or cut: the whole text goes to a private temporary file in the same
// folder, is flushed to disk, and only then takes the old file's place.
#pragma once

#include "core/result.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwell::tui {

// The log target of the settings file's lines, the saving's and the reading's alike.
inline constexpr std::string_view kSettingsLogTarget = "tarnwell_tui";

// The system calls of a replacement that a file system may refuse; the defaults are the real
// ones, a test puts in stand-ins that fail the way a file system does.
struct FileCalls {
  int (*change_mode)(int fd, mode_t mode) = ::fchmod;          // the new file's mode
  int (*rename)(const char* from, const char* to) = ::rename;  // the temporary file into place
  // One write of the text when the old file is overwritten in place.
  ssize_t (*write_in_place)(int fd, const void* data, size_t size, off_t offset) = ::pwrite;
  int (*flush)(int fd) = ::fsync;  // each flush of the new text to the disk
};

// Writes `text` as the new content of `path`, readable and writable by the user alone (0600).
// Until the final rename nothing touches the old file, so it survives any failure whole. A mode
// change the file system refuses (vfat and exfat have no owner/group/other bits: EPERM) is no
// failure. A `path` that is a symbolic link keeps the link: the file it points at is replaced,
// or created when the link dangles. Only a regular file is replaced: anything else (a device, a
// FIFO, at the path or at the link's end) is refused as "<file> is not a regular file", and an
// existing file the user may not write (its mode or access() says so) as "<file> is read-only".
// A link lying in a sticky, world-writable folder is followed only when it belongs to the user
// or to the folder's owner, as the kernel follows links there. A file with other names (hard
// links) is replaced like any other, so the other names keep the old text; the log says so.
//
// A file that cannot be renamed over (EBUSY: a single file bind-mounted into a container; EXDEV)
// is overwritten in place instead: the whole text, flushed, then cut to its length. Only a
// regular file is overwritten so; when a write, cut or flush of it fails, the whole old text is
// put back.
// The error names the step that failed.
core::Status replace_private_file(const std::filesystem::path& path, std::string_view text,
                                  FileCalls calls = {});

// The failure of a system call: `what` with the system's text for `err` as its cause.
core::Error system_error(std::string what, int err);

}  // namespace tarnwell::tui
