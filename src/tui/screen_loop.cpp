#include "tui/screen_loop.hpp"

#include "tui/views/frame.hpp"

namespace tarnwell::tui {

namespace {

core::Result<TuiOutcome> loop(Terminal& terminal, const ViewState& view, const SettingsStore& store,
                              const ScreenLoopConfig& config) {
  InputMode mode = input_mode::Normal{};
  std::uint64_t last_seen_update_count = 0;
  book::FlowSnapshot snapshot;  // no Z score, pressure 1.0, sums and tick counts 0
  Buffer frame;
  for (;;) {
    if (auto s = draw_frame(terminal, frame, view, last_seen_update_count, snapshot, mode); !s)
      return std::move(s).error();
    core::Result<std::optional<TerminalEvent>> event = terminal.poll_event(config.poll_interval);
    if (!event) return std::move(event).error();
    if (!event->has_value()) continue;
    const auto* key = std::get_if<KeyEvent>(&**event);
    if (key == nullptr) continue;  // a resize or another event: redraw at the current size
    if (key->kind == KeyKind::Release) continue;
    if (std::optional<TuiOutcome> outcome = handle_key(*key, mode, view, store))
      return std::move(*outcome);
  }
}

// Puts the terminal back: raw mode off, then the alternate screen left (skipped when raw mode
// could not be turned off), then the terminal object released.
core::Result<TuiOutcome> restore(Terminal& terminal, core::Result<TuiOutcome> result) {
  if (core::Status s = terminal.disable_raw_mode(); !s) {
    result = std::move(s).error();
  } else if (core::Status l = terminal.leave_alternate_screen(); !l) {
    result = std::move(l).error();
  }
  terminal.release();
  return result;
}

}  // namespace

core::Result<TuiOutcome> run_screen(Terminal& terminal, ViewState view, const SettingsStore& store,
                                    ScreenLoopConfig config) {
  // Set-up. A step that fails undoes what came before it, so the user's shell is never left
  // in raw mode or on the alternate screen.
  if (core::Status s = terminal.enable_raw_mode(); !s) {
    terminal.release();
    return std::move(s).error();
  }
  if (core::Status s = terminal.enter_alternate_screen(); !s) {
    (void)terminal.disable_raw_mode();
    terminal.release();
    return std::move(s).error();
  }
  core::Status opened = terminal.open_screen();
  if (opened) opened = terminal.clear();
  if (!opened) return restore(terminal, std::move(opened).error());

  core::Result<TuiOutcome> result = loop(terminal, view, store, config);
  return restore(terminal, std::move(result));
}

}  // namespace tarnwell::tui
