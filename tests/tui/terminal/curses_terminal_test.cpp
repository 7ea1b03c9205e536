// The ncursesw backend without a console: key decoding, set-up failures as values, and the
// output it writes into a file for changed and unchanged frames.
#include "tui/terminal/curses_terminal.hpp"
#include "tui/terminal/utf8_locale.hpp"

#include <curses.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <string>

namespace tarnwell::tui {
namespace {

TEST(CursesKeys, DecodeAsTheKeyRulesExpectThem) {
  struct Case {
    bool key_code;
    long c;
    long next;
    TerminalEvent want;
  };
  const Case cases[] = {
      {false, 'q', -1, KeyEvent::character(U'q')},
      {false, 'Q', -1, KeyEvent::character(U'Q')},
      {false, 3, -1, KeyEvent::character(U'c', kControl)},   // Ctrl+C in raw mode
      {false, 12, -1, KeyEvent::character(U'l', kControl)},  // Ctrl+L
      {false, 27, 'q', KeyEvent::character(U'q', kAlt)},     // Alt+q: Esc prefix
      {false, 27, 3, KeyEvent::character(U'c', kAlt | kControl)},
      {false, 27, -1, KeyEvent::key(KeyCode::Esc)},
      {false, 9, -1, KeyEvent::key(KeyCode::Tab)},
      {false, 13, -1, KeyEvent::key(KeyCode::Enter)},
      {false, 10, -1, KeyEvent::key(KeyCode::Enter)},
      {false, 127, -1, KeyEvent::key(KeyCode::Backspace)},
      {false, 0xDF, -1, KeyEvent::character(U'ß')},
      {true, KEY_BTAB, -1, KeyEvent::key(KeyCode::BackTab, kShift)},
      {true, KEY_BACKSPACE, -1, KeyEvent::key(KeyCode::Backspace)},
      {true, KEY_ENTER, -1, KeyEvent::key(KeyCode::Enter)},
      {true, KEY_UP, -1, KeyEvent::key(KeyCode::Up)},
      {true, KEY_F(5), -1, KeyEvent::key(KeyCode::Function)},
      {true, KEY_RESIZE, -1, ResizeEvent{}},
      {true, KEY_MOUSE, -1, KeyEvent::key(KeyCode::Other)},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_curses_key(c.key_code, c.c, c.next), c.want) << c.c;
}

// A curses screen writing into a temporary file instead of a terminal.
struct FileScreen {
  std::FILE* out = std::tmpfile();
  std::FILE* in = std::fopen("/dev/null", "r");
  ~FileScreen() {
    std::fclose(out);
    std::fclose(in);
  }
  long written() {
    std::fflush(out);
    struct stat st {};
    fstat(fileno(out), &st);
    return static_cast<long>(st.st_size);
  }
  std::string text() {
    std::fflush(out);
    std::string all(static_cast<std::size_t>(written()), '\0');
    (void)!::pread(fileno(out), all.data(), all.size(), 0);
    return all;
  }
};

TEST(CursesTerminal, AnUnknownTerminalTypeIsAnErrorNotAnExit) {
  // In a child: curses keeps a little memory of a failed newterm for good, which is no concern
  // of the test; the child reports the error text through a pipe and leaves with _exit.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    FileScreen f;
    CursesTerminal t(CursesConfig{f.out, f.in, "no-such-terminal-type", 50, false});
    core::Status s = t.create_screen();
    std::string msg = s.ok() ? "ok" : s.error().message;
    t.release();
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(7);  // reached only when curses did not end the process itself
  }
  ::close(fds[1]);
  std::string msg;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_NE(msg.find("no-such-terminal-type"), std::string::npos) << msg;
}

TEST(CursesTerminal, WritesOnlyWhatChanged) {
  ASSERT_TRUE(use_environment_locale_with_utf8());  // as the program does before its screen
  FileScreen f;
  CursesTerminal t(CursesConfig{f.out, f.in, "xterm-256color", 50, false});
  ASSERT_TRUE(t.create_screen());
  ASSERT_TRUE(t.open_screen());
  auto size = t.size();
  ASSERT_TRUE(size.ok());
  Buffer frame(size->width, size->height);
  frame.set_string(0, 0, "┌ ABAT ─┐ 漢 ⠿", fg_bold(Color::White), 40);
  ASSERT_TRUE(t.draw(frame));
  const long first = f.written();
  EXPECT_GT(first, 0);
  ASSERT_TRUE(t.draw(frame));
  EXPECT_EQ(f.written(), first);  // an unchanged frame writes nothing
  frame.set_string(3, 1, "x", fg(Color::Cyan), 1);
  ASSERT_TRUE(t.draw(frame));
  const long change = f.written() - first;
  EXPECT_GT(change, 0);
  EXPECT_LT(change, 40);  // a cursor move, a colour and one character

  // A combining mark goes out with its character, in its cell, and a mark alone is a change.
  frame.set_string(0, 2, "Cafe", Style{}, 40);
  ASSERT_TRUE(t.draw(frame));
  const long before_mark = f.written();
  EXPECT_EQ(f.text().find("e\u0301"), std::string::npos);
  frame.set_string(0, 2, "Cafe\u0301s", Style{}, 40);
  ASSERT_TRUE(t.draw(frame));
  const std::string marked = f.text().substr(static_cast<std::size_t>(before_mark));
  EXPECT_NE(marked.find("e\u0301s"), std::string::npos) << marked;
  (void)t.leave_alternate_screen();  // fails on a file: there are no terminal modes to put back
  t.release();
}

}  // namespace
}  // namespace tarnwell::tui
