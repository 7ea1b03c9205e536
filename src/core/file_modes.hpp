// What a refused mode change says about the file system.
#pragma once

#include <cerrno>

namespace tarnwell::core {

// A refusal of fchmod on a file of our own that only says the file system keeps no mode bits
// (vfat and exfat have no owner/group/other bits: EPERM).
inline bool file_system_has_no_modes(int err) {
#if ENOTSUP != EOPNOTSUPP
  if (err == EOPNOTSUPP) return true;
#endif
  return err == EPERM || err == ENOTSUP;
}

}  // namespace tarnwell::core
