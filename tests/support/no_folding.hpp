// For a test that checks each of the lines a peer can repeat: while the object lives, every
// reading of the log's folding clock is one window after the last, so no line is folded.
#pragma once

#include "core/log.hpp"

#include <atomic>
#include <chrono>

namespace tarnwell::test {

class NoFolding {
 public:
  NoFolding() { core::set_fold_clock(&next_window); }
  ~NoFolding() { core::set_fold_clock(nullptr); }
  NoFolding(const NoFolding&) = delete;
  NoFolding& operator=(const NoFolding&) = delete;

 private:
  static std::chrono::steady_clock::time_point next_window() {
    static std::atomic<std::int64_t> windows{0};
    return std::chrono::steady_clock::time_point(core::RepeatFold::kWindow *
                                                 (windows.fetch_add(1) + 1));
  }
};

}  // namespace tarnwell::test
