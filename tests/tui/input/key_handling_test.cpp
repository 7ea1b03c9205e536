// The keys of every input mode, fed as events without a terminal.
#include "tui/input/key_handling.hpp"

#include "tui/tui_test_support.hpp"

#include <gtest/gtest.h>

namespace tarnwell::tui {
namespace {

using testing::test_view;

// Test double for the settings store: loading returns `on_disk`, and saving first appends the
// record to `saved` and only then looks at `fail`, so a failed save is still recorded and can be
// checked.
struct FakeStore {
  SavedSettings on_disk;
  std::vector<SavedSettings> saved;
  bool fail = false;
  // The lambdas capture `this`, so the store they make reads and writes this FakeStore's fields
  // live and must not outlive it.
  SettingsStore store() {
    return SettingsStore{[this] { return on_disk; },
                         [this](const SavedSettings& s) -> core::Status {
                           saved.push_back(s);
                           // Gives the error whose line the later test expects as "write settings:
                           // disk full".
                           if (fail) return core::Error("write settings", {"disk full"});
                           return {};
                         }};
  }
};

// Builds a key press for one character, with no modifier unless one is given.
KeyEvent ch(char32_t c, std::uint8_t mods = kNoModifier) { return KeyEvent::character(c, mods); }

class KeysTest : public ::testing::Test {
 protected:
  // Hands the fixture's mode, view and a fresh store to handle_key; the tests then read `mode` and
  // `view` to see what the key changed, and an empty result means the screen goes on.
  std::optional<TuiOutcome> press(KeyEvent k) { return handle_key(k, mode, view, store.store()); }
  // next_code_point moves `pos` past one whole UTF-8 character, so "ßx" gives two presses and not
  // three.
  void type(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) press(ch(next_code_point(s, pos)));
  }
  ViewState view = test_view("ABAT", 3, 5);
  InputMode mode = input_mode::Normal{};
  FakeStore store;
};

// Plain, Alt or Shift "q" quits but Control-q does not, while Control-c quits only with no other
// modifier; plain or Alt "c" toggles the chart and the capitals do nothing.
TEST_F(KeysTest, QuitKeysFollowTheControlRules) {
  struct Case {
    KeyEvent key;
    bool quits;
    bool toggles_chart;
  };
  const Case cases[] = {
      {ch(U'q'), true, false},
      {ch(U'q', kAlt), true, false},
      {ch(U'q', kShift), true, false},
      {ch(U'q', kControl), false, false},
      {ch(U'Q'), false, false},
      {ch(U'c', kControl), true, false},
      {ch(U'c', kControl | kShift), false, false},
      {ch(U'c', kControl | kAlt), false, false},
      {ch(U'c'), false, true},
      {ch(U'c', kAlt), false, true},
      {ch(U'C'), false, false},
  };
  for (const Case& c : cases) {
    // The chart flag and the mode are reset for every case so that a toggle or a mode change
    // cannot leak into the next one.
    view.chart_enabled->store(false);
    mode = input_mode::Normal{};
    auto out = press(c.key);
    EXPECT_EQ(out.has_value(), c.quits)
        << static_cast<int>(c.key.ch) << " mods " << int(c.key.modifiers);
    if (out) {
      EXPECT_EQ(*out, TuiOutcome::quit());
    }
    EXPECT_EQ(view.chart_enabled->load(), c.toggles_chart) << static_cast<int>(c.key.ch);
  }
}

TEST_F(KeysTest, NormalModeTogglesAndOpensModes) {
  // The LULD flag starts off: Control-l still toggles it like a plain "l", and the capital "L"
  // leaves it alone.
  press(ch(U'l', kControl));
  EXPECT_TRUE(view.luld_enabled->load());
  press(ch(U'l'));
  EXPECT_FALSE(view.luld_enabled->load());
  press(ch(U'L'));
  EXPECT_FALSE(view.luld_enabled->load());

  press(ch(U'/'));
  EXPECT_EQ(mode, InputMode(input_mode::Symbol{}));
  mode = input_mode::Normal{};
  press(ch(U's'));
  EXPECT_EQ(mode, InputMode(input_mode::Symbol{}));
  mode = input_mode::Normal{};
  press(ch(U'h'));
  EXPECT_EQ(mode, InputMode(input_mode::Help{}));
  press(KeyEvent::key(KeyCode::Down));  // any key closes the help
  EXPECT_EQ(mode, InputMode(input_mode::Normal{}));
  press(ch(U'?'));
  EXPECT_EQ(mode, InputMode(input_mode::Help{}));

  // Keys that are no characters do nothing in Normal mode.
  mode = input_mode::Normal{};
  // Keys that are not characters give no outcome and leave the mode as it is.
  for (KeyCode k : {KeyCode::Enter, KeyCode::Esc, KeyCode::Tab, KeyCode::Up, KeyCode::Function}) {
    EXPECT_FALSE(press(KeyEvent::key(k)));
    EXPECT_EQ(mode, InputMode(input_mode::Normal{}));
  }
}

TEST_F(KeysTest, DepthStaysBetweenOneAndTheMaximumButKeepsItsStartValue) {
  struct Case {
    std::size_t start, max;
    std::string keys;
    std::size_t end;
  };
  // With depth 3 and maximum 5, "+++++" stops at 5, "=" acts like "+" (3 to 4), and "----" stops
  // at 1.
  const Case cases[] = {
      {3, 5, "+++++", 5},
      {3, 5, "=", 4},
      {3, 5, "----", 1},
      {0, 5, "-", 0},  // "-" never goes below 1, nor lifts a 0
      {0, 5, "+", 1},
      {12, 10, "+", 12},  // above the maximum: "+" waits until "-" brings it down
      {12, 10, "-", 11},
      {5, static_cast<std::size_t>(-1), "+", 6},  // a negative row count gives no real limit
  };
  for (const Case& c : cases) {
    view.display_depth->store(c.start);
    view.max_depth = c.max;
    // Each character of the case's text is pressed once.
    for (char k : c.keys) press(ch(static_cast<char32_t>(k)));
    EXPECT_EQ(view.display_depth->load(), c.end) << c.start << " " << c.keys;
  }
}

// A release leaves the depth at 3, but a repeat counts as a press and gives 4.
TEST_F(KeysTest, ReleasesDoNothing) {
  KeyEvent plus = ch(U'+');
  plus.kind = KeyKind::Release;
  press(plus);
  EXPECT_EQ(view.display_depth->load(), 3u);
  plus.kind = KeyKind::Repeat;
  press(plus);
  EXPECT_EQ(view.display_depth->load(), 4u);
}

TEST_F(KeysTest, SymbolEntryUpperCasesAndLimitsToTenBytes) {
  press(ch(U's'));
  // Letters are upper-cased as they are typed, and the eleventh one, "k", is dropped at 10 bytes.
  type("abcdefghijk");
  EXPECT_EQ(std::get<input_mode::Symbol>(mode).text, "ABCDEFGHIJ");

  mode = input_mode::Symbol{"ABCDEFGHI"};
  type("ßx");  // 9 bytes: the two-byte ß still goes in, then nothing more
  EXPECT_EQ(std::get<input_mode::Symbol>(mode).text, "ABCDEFGHIß");

  mode = input_mode::Symbol{"AB"};
  // Backspace drops the last character while Left changes nothing, so "AB" becomes "A".
  press(KeyEvent::key(KeyCode::Backspace));
  press(KeyEvent::key(KeyCode::Left));
  EXPECT_EQ(std::get<input_mode::Symbol>(mode).text, "A");
  press(KeyEvent::key(KeyCode::Backspace));
  // Backspace on an empty text keeps it empty.
  press(KeyEvent::key(KeyCode::Backspace));
  EXPECT_EQ(std::get<input_mode::Symbol>(mode).text, "");
}

TEST_F(KeysTest, SymbolEnterTrimsAndUpperCasesFully) {
  // Enter trims spaces and tabs on both ends before upper-casing.
  mode = input_mode::Symbol{"  abat\t"};
  EXPECT_EQ(press(KeyEvent::key(KeyCode::Enter)), TuiOutcome::switch_symbol("ABAT"));

  mode = input_mode::Symbol{"Xß"};  // ß typed as is; Enter upper-cases it to SS
  EXPECT_EQ(press(KeyEvent::key(KeyCode::Enter)), TuiOutcome::switch_symbol("XSS"));

  // A text of blanks only gives no outcome and closes the popup, as Esc does.
  mode = input_mode::Symbol{"   "};
  EXPECT_FALSE(press(KeyEvent::key(KeyCode::Enter)));
  EXPECT_EQ(mode, InputMode(input_mode::Normal{}));

  mode = input_mode::Symbol{"AB"};
  EXPECT_FALSE(press(KeyEvent::key(KeyCode::Esc)));
  EXPECT_EQ(mode, InputMode(input_mode::Normal{}));
}

TEST_F(KeysTest, SettingsFormIsPrefilledAndEdited) {
  view.api_key = "secret";
  press(ch(U'o'));
  auto& form = std::get<input_mode::Settings>(mode).form;
  // The form opens filled from the view in the order protocol, remote, QUIC URL, host, port, API
  // key, with the focus on the protocol.
  EXPECT_EQ(form.fields,
            (std::array<std::string, 6>{"quic", "wss://relay.test/api/ws/l2",
                                        "quic://relay.test:4433", "127.0.0.1", "4001", "secret"}));
  EXPECT_EQ(form.focus, 0);

  // Focus wraps both ways: BackTab from field 0 goes to 5, and Tab from 5 goes back to 0.
  press(KeyEvent::key(KeyCode::BackTab, kShift));
  EXPECT_EQ(form.focus, 5);
  press(KeyEvent::key(KeyCode::Tab));
  EXPECT_EQ(form.focus, 0);
  // Editing acts on the focused field: "quic" loses its "c", then "x" and the "q" of Control-q
  // follow, giving "quixq".
  press(KeyEvent::key(KeyCode::Backspace));
  type("x");
  press(ch(U'q', kControl));  // modifiers are ignored: a plain character
  EXPECT_EQ(form.protocol(), "quixq");

  // The 64-byte limit is checked before a character goes in: at 63 bytes the two-byte "é" makes
  // 65, but at 64 even a one-byte "b" is refused.
  form.protocol() = std::string(63, 'a');
  type("é");  // at 63 bytes one more character of any length goes in
  EXPECT_EQ(form.protocol().size(), 65u);
  form.protocol() = std::string(64, 'a');
  type("b");
  EXPECT_EQ(form.protocol().size(), 64u);

  // Esc throws the edits away without saving anything.
  press(KeyEvent::key(KeyCode::Esc));
  EXPECT_EQ(mode, InputMode(input_mode::Normal{}));
  EXPECT_TRUE(store.saved.empty());
}

TEST(PortText, StrictUnsignedSixteenBit) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // Only ASCII digits with at most one leading "+" are taken, with no blanks, in 0..65535; a
  // non-ASCII digit or a 20-digit overflow is refused.
  const Case cases[] = {
      {"4001", 4001},   {"+80", 80},   {"070", 70},   {"0", 0},
      {"65535", 65535}, {"65536", {}}, {"4001 ", {}}, {" 4001", {}},
      {"", {}},         {"+", {}},     {"-1", {}},    {"4+1", {}},
      {"++1", {}},      {"1e3", {}},   {"٤", {}},     {"99999999999999999999", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
}

// The saved record starts from the file on disk, so depth and the tunnel fields, which the form
// lacks, keep their loaded values.
TEST_F(KeysTest, ConfirmSavesTrimmedFieldsOverTheLoadedFile) {
  store.on_disk.depth = 7;
  store.on_disk.tunnel_quic_url = "quic://tunnel:1";
  store.on_disk.tunnel_ibkr_host = "10.0.0.2";
  store.on_disk.api_key = "old";
  SettingsForm form;
  // Fields run protocol, remote, QUIC URL, host, port, API key: " ws " is trimmed, the empty QUIC
  // URL becomes absent, and "+4002" parses to 4002.
  form.fields = {" ws ", "wss://r/api/ws/l2", "", "gw.local", "+4002", ""};
  mode = input_mode::Settings{form};
  EXPECT_EQ(press(KeyEvent::key(KeyCode::Enter)), TuiOutcome::settings_changed());
  ASSERT_EQ(store.saved.size(), 1u);
  const SavedSettings& s = store.saved[0];
  EXPECT_EQ(s.protocol, "ws");
  EXPECT_EQ(s.remote, "wss://r/api/ws/l2");
  EXPECT_EQ(s.quic_url, std::nullopt);
  EXPECT_EQ(s.host, "gw.local");
  EXPECT_EQ(s.port, 4002);
  EXPECT_EQ(s.api_key, std::nullopt);  // an emptied key is stored as absent
  EXPECT_EQ(s.depth, 7u);
  EXPECT_EQ(s.tunnel_quic_url, "quic://tunnel:1");
  EXPECT_EQ(s.tunnel_ibkr_host, "10.0.0.2");
}

// A failed save still restarts, and the outcome carries what the user confirmed with the reason.
TEST_F(KeysTest, ConfirmWithABadPortStaysOpenAndAFailedSaveStillRestarts) {
  SettingsForm form;
  form.ibkr_port() = "4001 ";
  mode = input_mode::Settings{form};
  // The trailing blank makes the port unparsable, so Enter keeps the form exactly as it was and
  // nothing is saved.
  EXPECT_FALSE(press(KeyEvent::key(KeyCode::Enter)));
  EXPECT_EQ(std::get<input_mode::Settings>(mode).form, form);
  EXPECT_TRUE(store.saved.empty());

  std::get<input_mode::Settings>(mode).form.ibkr_port() = "4001";
  std::get<input_mode::Settings>(mode).form.protocol() = "ws";
  // The save is still attempted and recorded; the outcome carries that record together with the
  // error line.
  store.fail = true;
  const auto outcome = press(KeyEvent::key(KeyCode::Enter));
  ASSERT_EQ(store.saved.size(), 1u);
  EXPECT_EQ(store.saved[0].protocol, "ws");
  EXPECT_EQ(outcome, TuiOutcome::settings_not_saved(store.saved[0], "write settings: disk full"));
}

TEST_F(KeysTest, ConfirmingAnUneditedFormKeepsTheConfiguredKey) {
  view.api_key = "k3y";
  view.protocol = "quic";  // direct flag set elsewhere: the form still shows the protocol text
  press(ch(U'o'));
  EXPECT_EQ(press(KeyEvent::key(KeyCode::Enter)), TuiOutcome::settings_changed());
  ASSERT_EQ(store.saved.size(), 1u);
  EXPECT_EQ(store.saved[0].api_key, "k3y");
  EXPECT_EQ(store.saved[0].protocol, "quic");
  // The port shown unedited in the form is 4001, so that is what the save holds.
  EXPECT_EQ(store.saved[0].port, 4001);
}

}  // namespace
}  // namespace tarnwell::tui
