// The sequence check both relay clients run on each envelope; each logs the gap in its own line.
#pragma once

#include <cstdint>
#include <optional>

namespace tarnwell::relay {

// The number of messages missed between last and seq, when last is not 0 and seq is more than
// last + 1; nothing otherwise, so an older, a repeated or a connection's first number is no gap.
// In every case last becomes seq. Written without last + 1, which would wrap at the top.
constexpr std::optional<std::uint64_t> seq_gap(std::uint64_t seq, std::uint64_t& last) {
  std::optional<std::uint64_t> missed;
  if (last != 0 && seq > last && seq - last > 1) missed = seq - last - 1;
  last = seq;
  return missed;
}

}  // namespace tarnwell::relay
