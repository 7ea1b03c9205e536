// Replacing a small file that holds a secret (the settings file with its API key) so that no
// failure leaves it empty or cut: the whole text goes to a private temporary file in the same
// folder, is flushed to disk, and only then takes the old file's place.
#pragma once

#include "core/result.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace tarnwell::tui {

// Changes an open file's mode; ::fchmod, or a stand-in that fails the way a file system does.
using ModeChange = int (*)(int fd, mode_t mode);

// Writes `text` as the new content of `path`, readable and writable by the user alone (0600).
// Until the final rename nothing touches the old file, so it survives any failure whole. A mode
// change the file system refuses (vfat and exfat have no owner/group/other bits: EPERM) is no
// failure. A `path` that is a symbolic link keeps the link: the file it points at is replaced.
// The error names the step that failed.
core::Status replace_private_file(const std::filesystem::path& path, std::string_view text,
                                  ModeChange change_mode = ::fchmod);

}  // namespace tarnwell::tui
