// A viewer screen over a fixed view state, on the real console through the ncursesw backend,
// for the test that drives it inside tmux. Writes its process id to argv[1] + ".pid" and the
// outcome to argv[1].
#include "tui/screen_loop.hpp"
#include "tui/terminal/curses_terminal.hpp"
#include "tui/terminal/utf8_locale.hpp"

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <string>

using namespace tarnwell;
using namespace tarnwell::tui;

// Builds a fixed view state with four book levels and forty prices and trades, then runs the
// screen loop on the console through CursesTerminal. The pid file is written before the screen
// starts, and the outcome file only after run_screen returns. Settings load from and save to a
// local variable through the store's two lambdas. Each outcome kind writes one line, and an error
// writes its message and returns 1.
int main(int argc, char** argv) {
  // Without a path argument it returns 2 before any file is written.
  if (argc < 2) return 2;
  use_environment_locale_with_utf8();
  std::ofstream(std::string(argv[1]) + ".pid") << ::getpid() << "\n";
  ViewState view = make_view_cells(ViewCellsConfig{"ABAT", 10, true, true});
  view.feed_connected = feed::make_flag(true);
  view.max_depth = 10;
  view.port = 4001;
  {
    auto book = view.order_book->lock();
    using enum book::DepthOperation;
    using enum book::Side;
    (*book)->apply_update(book::DepthUpdate{0, Insert, Bid, 10.00, 300, "NSDQ"});
    (*book)->apply_update(book::DepthUpdate{1, Insert, Bid, 10.00, 200, "ARCA"});
    (*book)->apply_update(book::DepthUpdate{2, Insert, Bid, 9.99, 100, "EDGX"});
    (*book)->apply_update(book::DepthUpdate{0, Insert, Ask, 10.02, 400, "NSDQ"});
  }
  {
    auto trades = view.time_and_sales->lock();
    auto prices = view.price_history->lock();
    for (int i = 0; i < 40; ++i) {
      // i % 10 cycles the prices from 10.00 to 10.09, so i = 13 gives 10.03.
      double p = 10.0 + (i % 10) * 0.01;
      (*prices)->push_back(p);
      (*trades)->push_back(feed::TradeTick{"09:30:00", "NSDQ", p, 100 + i});
    }
  }
  SavedSettings stored;
  SettingsStore store{[&] { return stored; },
                      [&](const SavedSettings& s) {
                        stored = s;
                        return core::Status{};
                      }};
  CursesTerminal terminal;
  core::Result<TuiOutcome> r = run_screen(terminal, std::move(view), store);
  // Because this file is opened only here, a process ended by a signal leaves no outcome file.
  std::ofstream out(argv[1]);
  if (!r) {
    out << "Error " << r.error().message << "\n";
    return 1;
  }
  switch (r->kind) {
    case TuiOutcome::Kind::Quit: out << "Quit\n"; break;
    case TuiOutcome::Kind::SwitchSymbol: out << "SwitchSymbol " << r->symbol << "\n"; break;
    case TuiOutcome::Kind::SettingsChanged: out << "SettingsChanged\n"; break;
  }
  return 0;
}
