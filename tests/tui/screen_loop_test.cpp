// The screen loop over a fake terminal: set-up and restore on every end, one frame per event,
// key releases, resizes, errors and their precedence.
#include "tui/screen_loop.hpp"

#include "tui_test_support.hpp"

#include <gtest/gtest.h>

namespace tarnwell::tui {
namespace {

using testing::add_row;
using testing::FakeTerminal;
using testing::find_row;
using testing::test_view;

// Terminal calls of a run that ends normally: raw mode, alternate screen, screen opening and
// clear, then raw mode and the alternate screen undone and the terminal released.
const std::vector<std::string> kFullRun = {
    "enable_raw_mode",  "enter_alternate_screen", "open_screen", "clear",
    "disable_raw_mode", "leave_alternate_screen", "release"};

// A store that loads empty settings and lets every save succeed without keeping it.
SettingsStore no_store() {
  return SettingsStore{[] { return SavedSettings{}; },
                       [](const SavedSettings&) { return core::Status{}; }};
}

TEST(ScreenLoop, QuitRestoresTheTerminalInOrder) {
  FakeTerminal t;
  t.quiet();
  // A quiet poll comes first, with no event, and then the "q".
  t.key(KeyEvent::character(U'q'));
  auto r = run_screen(t, test_view(), no_store());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, TuiOutcome::quit());
  EXPECT_EQ(t.calls, kFullRun);
  EXPECT_EQ(t.frames.size(), 2u);  // one per turn: after the quiet poll, and before the "q"
}

TEST(ScreenLoop, EachKeystrokeActsOnceOnTerminalsThatReportReleases) {
  FakeTerminal t;
  ViewState view = test_view("ABAT", 3, 10);
  // Queues the key and then a copy of it marked as released.
  auto press_release = [&](KeyEvent k) {
    t.key(k);
    k.kind = KeyKind::Release;
    t.key(k);
  };
  press_release(KeyEvent::character(U'+'));
  KeyEvent repeat = KeyEvent::character(U'+');
  repeat.kind = KeyKind::Repeat;
  t.key(repeat);
  press_release(KeyEvent::character(U'?'));  // opens the help; its release leaves it open
  t.quiet();
  press_release(KeyEvent::character(U'x'));    // closes the help
  t.key(KeyEvent::character(U'q', kControl));  // nothing
  t.key(KeyEvent::character(U'c', kControl));
  auto r = run_screen(t, view, no_store());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, TuiOutcome::quit());
  // From 3, the press and the repeat each add one, giving 5, while the releases add nothing.
  EXPECT_EQ(view.display_depth->load(), 5u);
  // Frame i is drawn after the i-th event; the last event ends the loop.
  ASSERT_EQ(t.frames.size(), 10u);
  // Frame 3 is drawn before the "?" arrives, so it has no help yet.
  EXPECT_EQ(find_row(t.frames[3], "Keybindings"), -1);
  EXPECT_NE(find_row(t.frames[4], "Keybindings"), -1);  // "?" pressed
  EXPECT_NE(find_row(t.frames[5], "Keybindings"), -1);  // its release
  EXPECT_NE(find_row(t.frames[6], "Keybindings"), -1);  // a quiet turn
  EXPECT_EQ(find_row(t.frames[7], "Keybindings"), -1);  // any key closed it
}

TEST(ScreenLoop, FeedChangesAndResizesShowOnTheNextFrame) {
  FakeTerminal t;
  ViewState view = test_view();
  t.quiet();
  t.event(ResizeEvent{});
  t.event(OtherEvent{});
  int polls = 0;
  // The first poll adds a bid row and the second sets a new size just before it hands over the
  // resize.
  t.on_poll = [&] {
    if (++polls == 1) add_row(view, book::Side::Bid, 0, 10.0, 100);
    if (polls == 2) t.screen = TerminalSize{60, 20};
  };
  auto r = run_screen(t, view, no_store());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(t.frames.size(), 4u);
  EXPECT_NE(find_row(t.frames[0], "Waiting for data"), -1);
  // The row added during the first poll shows on the very next frame.
  EXPECT_NE(find_row(t.frames[1], "Updates: 1"), -1);
  EXPECT_EQ(t.frames[2].width(), 60);
  EXPECT_EQ(t.frames[2].height(), 20);
  // The size is read again for each frame, so frame 1 still has the old width of 100.
  EXPECT_EQ(t.frames[1].width(), 100);
}

TEST(ScreenLoop, OutcomesOfThePopups) {
  {
    FakeTerminal t;
    // "s" opens the symbol popup and " abat " is typed into it; the last frame shows the
    // upper-cased text with its blanks, and Enter trims it to "ABAT".
    t.text("s abat ");
    t.key(KeyEvent::key(KeyCode::Enter));
    auto r = run_screen(t, test_view(), no_store());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, TuiOutcome::switch_symbol("ABAT"));
    EXPECT_NE(find_row(t.frames.back(), "Symbol:  ABAT _"), -1);
  }
  {
    FakeTerminal t;
    std::vector<SavedSettings> saved;
    SettingsStore store{[] { return SavedSettings{}; },
                        [&](const SavedSettings& s) {
                          saved.push_back(s);
                          return core::Status{};
                        }};
    // "o" opens the settings form, and Enter saves it once unedited.
    t.text("o");
    t.key(KeyEvent::key(KeyCode::Enter));
    auto r = run_screen(t, test_view(), store);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, TuiOutcome::settings_changed());
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_EQ(t.calls, kFullRun);
  }
}

TEST(ScreenLoop, TerminalErrorsEndTheLoopAfterTheRestore) {
  // A failure at any of these steps ends the loop with "<step> failed", yet the full restore
  // sequence still runs.
  for (const char* step : {"poll", "draw", "size"}) {
    FakeTerminal t;
    t.fail_step = step;
    auto r = run_screen(t, test_view(), no_store());
    ASSERT_FALSE(r.ok()) << step;
    EXPECT_EQ(r.error().message, std::string(step) + " failed");
    EXPECT_EQ(t.calls, kFullRun) << step;
  }
}

TEST(ScreenLoop, APoisonedCellEndsTheScreenWithTheTerminalRestored) {
  FakeTerminal t;
  ViewState view = test_view();
  // A poisoned cell ends the run before any frame is drawn, with an error that names the cell.
  view.price_history->poison_for_test();
  auto r = run_screen(t, view, no_store());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("price_history"), std::string::npos);
  EXPECT_EQ(t.calls, kFullRun);
  EXPECT_TRUE(t.frames.empty());
}

TEST(ScreenLoop, RestoreErrorsReplaceTheResult) {
  {
    FakeTerminal t;
    // Leaving the alternate screen is skipped after this failure, but the terminal is still
    // released.
    t.fail_step = "disable_raw_mode";  // the alternate screen is then not left
    auto r = run_screen(t, test_view(), no_store());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "disable_raw_mode failed");
    EXPECT_EQ(t.calls,
              (std::vector<std::string>{"enable_raw_mode", "enter_alternate_screen", "open_screen",
                                        "clear", "disable_raw_mode", "release"}));
  }
  {
    FakeTerminal t;
    t.fail_step = "leave_alternate_screen";
    auto r = run_screen(t, test_view(), no_store());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "leave_alternate_screen failed");
    EXPECT_EQ(t.calls, kFullRun);
  }
}

TEST(ScreenLoop, SetUpFailuresUndoTheStepsBefore) {
  struct Case {
    const char* step;
    std::vector<std::string> calls;
  };
  // Only the steps that succeeded are undone: a failed raw mode leaves just the release, while a
  // failed clear comes after every set-up step and so gives the full run.
  const Case cases[] = {
      {"enable_raw_mode", {"enable_raw_mode", "release"}},
      {"enter_alternate_screen",
       {"enable_raw_mode", "enter_alternate_screen", "disable_raw_mode", "release"}},
      {"open_screen",
       {"enable_raw_mode", "enter_alternate_screen", "open_screen", "disable_raw_mode",
        "leave_alternate_screen", "release"}},
      {"clear", kFullRun},
  };
  for (const Case& c : cases) {
    FakeTerminal t;
    t.fail_step = c.step;
    auto r = run_screen(t, test_view(), no_store());
    ASSERT_FALSE(r.ok()) << c.step;
    EXPECT_EQ(r.error().message, std::string(c.step) + " failed");
    EXPECT_EQ(t.calls, c.calls) << c.step;
    EXPECT_TRUE(t.frames.empty());
  }
}

TEST(ScreenLoop, ReleasesTheViewStateBeforeReturning) {
  FakeTerminal t;
  ViewState view = test_view();
  // The view is moved into run_screen, and the expired weak pointer shows that the book was let go
  // before the call returned.
  std::weak_ptr<core::Cell<book::OrderBook>> book = view.order_book;
  auto r = run_screen(t, std::move(view), no_store());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(book.expired());
}

}  // namespace
}  // namespace tarnwell::tui
