// The terminal as the screen loop uses it. The ncursesw backend implements it for a real
// console; tests use a fake that feeds events and records frames.
//
// The steps are the ones the screen loop takes, in its order of use: set-up (raw mode, the
// alternate screen, the full-screen terminal object, a clear), drawing and polling, then the
// restore steps (raw mode off, the alternate screen left, the terminal object released).
#pragma once

#include "core/result.hpp"
#include "tui/terminal/terminal_event.hpp"
#include "tui/widgets/buffer.hpp"

#include <chrono>
#include <optional>

namespace tarnwell::tui {

struct TerminalSize {
  int width = 0;
  int height = 0;
  bool operator==(const TerminalSize&) const = default;
};

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Set-up.
  virtual core::Status enable_raw_mode() = 0;
  virtual core::Status enter_alternate_screen() = 0;
  virtual core::Status open_screen() = 0;  // the full-screen terminal object
  virtual core::Status clear() = 0;

  // The current size, read once per frame.
  virtual core::Result<TerminalSize> size() = 0;
  // Writes the cells of `frame` that differ from the previous frame and hides the cursor;
  // `frame` has the size last returned by size().
  virtual core::Status draw(const Buffer& frame) = 0;
  // Waits up to `timeout` for one input event; nothing when none came in that time.
  virtual core::Result<std::optional<TerminalEvent>> poll_event(
      std::chrono::milliseconds timeout) = 0;

  // Restore.
  virtual core::Status disable_raw_mode() = 0;
  virtual core::Status leave_alternate_screen() = 0;
  // Releases the terminal object and shows the cursor again if drawing hid it; a failure to
  // show it is written to standard error, never returned.
  virtual void release() = 0;
};

}  // namespace tarnwell::tui
