#include "core/log.hpp"
#include "core/result.hpp"
#include "support/scratch_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

using namespace tarnwell;

namespace {

core::Status install_log(const std::string& path, core::Filter f = core::everything()) {
  auto file = core::open_log_file(path);
  if (!file.ok()) return std::move(file).error();
  core::install_file_subscriber(std::move(file).value(), std::move(f));
  return {};
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(Filter, LongestMatchingTargetDecides) {
  core::Filter f;
  f.add(*core::parse_directive("tarnwell=info"));
  f.add(*core::parse_directive("tarnwell::ibkr=debug"));
  f.add(*core::parse_directive("rustls=warn"));
  using L = core::Level;
  struct Case {
    L level;
    const char* target;
    bool admitted;
  };
  const Case cases[] = {
      {L::Info, "tarnwell::quic_client", true},
      {L::Debug, "tarnwell::quic_client", false},
      {L::Debug, "tarnwell::ibkr", true},
      {L::Debug, "tarnwell::ibkr_client", true},
      {L::Trace, "tarnwell::ibkr", false},
      {L::Info, "tarnwell_tui", true},
      {L::Warn, "rustls::conn", true},
      {L::Info, "rustls::conn", false},
      {L::Error, "asio", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.enabled(c.level, c.target), c.admitted) << c.target;
}

TEST(Filter, DirectiveForms) {
  auto bare_level = core::parse_directive("debug");
  ASSERT_TRUE(bare_level.ok());
  EXPECT_FALSE(bare_level->target.has_value());
  EXPECT_EQ(bare_level->level, 4);
  auto numeric = core::parse_directive("tarnwell=0");
  ASSERT_TRUE(numeric.ok());
  EXPECT_EQ(numeric->level, 0);
  auto bare_target = core::parse_directive("mylib");
  ASSERT_TRUE(bare_target.ok());
  EXPECT_EQ(*bare_target->target, "mylib");
  auto bad = core::parse_directive("tarnwell=verbose");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message,
            "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
            "\"debug\", "
            "\"trace\", or a number 0-5");
  ASSERT_EQ(bad.error().causes.size(), 1u);
  EXPECT_EQ(bad.error().causes[0], bad.error().message);
}

TEST(Filter, MalformedDirectivesOfTheListAreReportedAndSkipped) {
  std::vector<std::string> reports;
  auto f = core::filter_from_directive_list(
      "mylib=debug,a=b=c,,x=loud", [&](std::string r) { reports.push_back(std::move(r)); });
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].rfind("ignoring `a=b=c`: ", 0), 0u);
  EXPECT_EQ(reports[1].rfind("ignoring `x=loud`: error parsing level filter", 0), 0u);
  EXPECT_TRUE(f.enabled(core::Level::Debug, "mylib::x"));
}

TEST(LogFile, LineFormAndTruncation) {
  const tarnwell::test::ScratchDir dir("tarnwell-log-test");
  const std::string path = (dir / "tarnwell.log").string();
  {
    std::ofstream old(path);
    old << "left over from an earlier run\n";
  }
  core::Filter f;
  f.add(*core::parse_directive("tarnwell=info"));
  ASSERT_TRUE(install_log(path, std::move(f)).ok());
  TW_INFO("tarnwell::quic_client", "L2 QUIC: connected to {}", "127.0.0.1:4433");
  TW_DEBUG("tarnwell::quic_client", "not admitted {}", 1);
  TW_WARN("tarnwell_tui", "Switching symbol: {} -> {}", "ABAT", "MSFT");
  core::uninstall();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO tarnwell::quic_client: L2 QUIC: connected to 127\.0\.0\.1:4433
\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  WARN tarnwell_tui: Switching symbol: ABAT -> MSFT
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Standard error sent to a file for the life of the object; text() is what was written to it.
class StderrToFile {
 public:
  explicit StderrToFile(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace

// The log holds hosts, account ids and URLs: only its owner may read it, whatever the creation
// mask and whatever mode an old file had.
TEST(LogFile, IsReadableByTheUserAloneAlsoWhenItExisted) {
  const tarnwell::test::ScratchDir dir("tarnwell-log-mode");
  const mode_t old_mask = ::umask(0);
  const std::string fresh = (dir / "fresh.log").string();
  const std::string existing = (dir / "existing.log").string();
  std::ofstream(existing) << "old";
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
  for (const std::string& path : {fresh, existing}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(install_log(path).ok());
    EXPECT_EQ(mode_of(path), 0600u);
  }
  EXPECT_EQ(file_text(existing), "");
  core::uninstall();
  ::umask(old_mask);
}

// The default log place is shared by every user: a path that is not our own regular file is
// refused before anything is written or cut, and the error names the path and the way out.
TEST(LogFile, RefusesWhatIsNotOurOwnRegularFile) {
  const tarnwell::test::ScratchDir dir("tarnwell-log-refused");
  const std::string ours = (dir / "ours.txt").string();
  const std::string theirs = (dir / "theirs.log").string();
  const std::string link = (dir / "link.log").string();
  const std::string dangling = (dir / "dangling.log").string();
  const std::string fifo = (dir / "fifo.log").string();
  std::ofstream(ours) << "a file of ours";
  std::ofstream(theirs) << "another user's";
  ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0) << "needs to run as root";
  ASSERT_EQ(::symlink(ours.c_str(), link.c_str()), 0);
  const std::string hard_link = (dir / "hard.log").string();
  ASSERT_EQ(::link(ours.c_str(), hard_link.c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), dangling.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing_folder = (dir / "no-such-folder" / "x.log").string();
  struct Case {
    std::string path;
    std::string why;
  };
  const Case cases[] = {
      {theirs, "it belongs to another user"},
      {link, "it is a symbolic link"},
      {dangling, "it is a symbolic link"},
      {hard_link, "it has other names (hard links)"},
      {fifo, "it is not a regular file"},
      {"/dev/null", "it is not a regular file"},
      {missing_folder, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = core::open_log_file(c.path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message, "cannot use the log file " + c.path + ": " + c.why +
                                          "; choose another with --log-file");
  }
  EXPECT_EQ(file_text(ours), "a file of ours");
  EXPECT_EQ(file_text(theirs), "another user's");
  EXPECT_EQ(mode_of(theirs), 0666u);
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

// A trader watching two symbols runs two viewers on the default log: the second finds the first
// holding it and does not empty it, and the lines of both, written at once, all stay whole.
TEST(LogFile, TwoViewersOnOneLogBothAppendWholeLines) {
  const tarnwell::test::ScratchDir dir("tarnwell-log-two");
  const std::string path = (dir / "shared.log").string();
  std::ofstream(path) << "a line of the run before\n";
  ASSERT_TRUE(install_log(path).ok());
  EXPECT_EQ(file_text(path), "");  // nobody else had it open: emptied as ever
  TW_WARN("tarnwell_tui", "first viewer started");

  const std::string padding(300, 'x');  // long lines: an overwrite at a stale offset shows
  constexpr int kLines = 3000;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t second = ::fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    ::close(ready[0]);
    const bool opened = install_log(path).ok();
    (void)!::write(ready[1], opened ? "1" : "0", 1);
    for (int i = 0; opened && i < kLines; ++i) TW_WARN("tarnwell_tui", "B {} {}", i, padding);
    ::_exit(opened ? 0 : 1);
  }
  ::close(ready[1]);
  char opened = 0;
  ASSERT_EQ(::read(ready[0], &opened, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(opened, '1');
  for (int i = 0; i < kLines; ++i) TW_WARN("tarnwell_tui", "A {} {}", i, padding);
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  core::uninstall();

  std::istringstream lines(file_text(path));
  const std::regex whole(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN tarnwell_tui: ([AB]) (\d+) x{300})");
  int first = 0, of[2] = {0, 0};
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (line.ends_with("WARN tarnwell_tui: first viewer started")) {
      ++first;
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 120);
    ++of[m[1] == "A" ? 0 : 1];
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(of[0], kLines);
  EXPECT_EQ(of[1], kLines);
}

// Another user's file at the default place: this user's viewer takes the per-user name beside
// it (and, run again, that same file). A path given with --log-file is still refused.
TEST(LogFile, AnotherUsersFileAtTheDefaultPlaceGivesWayToAPerUserName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
  const tarnwell::test::ScratchDir dir("tarnwell-log-taken");
  const std::string taken = (dir / "tarnwell-tui.log").string();
  std::ofstream(taken) << "another user's";
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  const std::string own = (dir / ("tarnwell-tui-" + std::to_string(::geteuid()) + ".log")).string();
  EXPECT_EQ(core::per_user_log_path(taken), own);

  const auto given = core::open_log_file(taken);
  ASSERT_FALSE(given.ok());
  EXPECT_EQ(given.error().message, "cannot use the log file " + taken +
                                       ": it belongs to another user; choose another with "
                                       "--log-file");
  for (int run = 0; run < 2; ++run) {
    auto opened = core::open_log_file(taken, {.per_user_when_taken = true});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(opened->path(), own);
  }
  EXPECT_EQ(file_text(taken), "another user's");
  // Refused for another reason, the default place is not swapped for the per-user one.
  const std::string folder = (dir / "a-folder.log").string();
  std::filesystem::create_directory(folder);
  EXPECT_FALSE(core::open_log_file(folder, {.per_user_when_taken = true}).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / ("a-folder-" + std::to_string(::geteuid()) + ".log")));
}

// A full log disk while the screen is up: nothing may reach the terminal (standard error), the
// lines lost are counted, and one note tells of them afterwards.
TEST(LogFile, AFullDiskIsCountedNotWrittenToTheTerminal) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  const tarnwell::test::ScratchDir dir("tarnwell-log-full");
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  core::install_file_subscriber(core::LogFile::adopt(full, "/dev/full"), core::everything());
  EXPECT_EQ(core::write_failure_note(), std::nullopt);
  StderrToFile err((dir / "stderr").string());
  for (int i = 0; i < 3; ++i) TW_WARN("tarnwell_tui", "line {} of a long day", i);
  err.restore();
  EXPECT_EQ(err.text(), "");
  const auto note = core::write_failure_note();
  ASSERT_TRUE(note.has_value());
  EXPECT_THAT(*note, ::testing::StartsWith("Note: 3 log lines could not be written: "));
  EXPECT_THAT(*note, ::testing::HasSubstr("/dev/full: No space left on device"));
  core::uninstall();
  EXPECT_EQ(core::write_failure_note(), std::nullopt);
}

// Text from a peer or a settings file may hold anything; a log line holds no control character.
TEST(LogLine, ControlCharactersAreEscaped) {
  struct Case {
    std::string raw;
    std::string logged;
  };
  const Case cases[] = {
      {"plain text, \u00e9 and \u2500 stay", "plain text, \u00e9 and \u2500 stay"},
      {std::string("host\0name", 9), "host\\0name"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {"\x1b[2J\x07\x7f", "\\u{1b}[2J\\u{7}\\u{7f}"},
      {"C1 \xc2\x9b"
       "31m and \xc2\x85, not \xc2\xa0",
       "C1 \\u{9b}31m and \\u{85}, not \xc2\xa0"},
      {"cut \xc2", "cut \xc2"},
      // A lone byte 0x80-0x9F is a C1 control to some terminals; inside a sequence it is not.
      {"lone \x9b"
       "2J and \x85",
       "lone \\x9b2J and \\x85"},
      {"\xe2\x80\x9cquoted\xe2\x80\x9d", "\xe2\x80\x9cquoted\xe2\x80\x9d"},
      {"cut \xe2\x9b", "cut \xe2\\x9b"},
      {"\xc0\x9b overlong", "\xc0\\x9b overlong"},
      // Invisible characters that turn a line around or hide text; their neighbours stay.
      {"ok\u202e1 evil\u202c done", "ok\\u{202e}1 evil\\u{202c} done"},
      {"\u202a\u202b\u202d \u2066\u2067\u2068\u2069",
       "\\u{202a}\\u{202b}\\u{202d} \\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"zero\u200bwidth\u200c\u200d\u200e\u200f",
       "zero\\u{200b}width\\u{200c}\\u{200d}\\u{200e}\\u{200f}"},
      {"\u200a\u2010\u2029\u2065\u206a\u2070 stay", "\u200a\u2010\u2029\u2065\u206a\u2070 stay"},
      {"cut \xe2\x80", "cut \xe2\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::escape_control_characters(c.raw), c.logged);

  // Through the log itself, to a capture and to the file: one event, one line.
  const auto capture = core::install_capture();
  TW_WARN("tarnwell::ibkr", "Gateway message: {}", std::string("a\0b\nFAKE LINE", 13));
  EXPECT_EQ(capture->messages(), std::vector<std::string>{"Gateway message: a\\0b\\nFAKE LINE"});
  const tarnwell::test::ScratchDir dir("tarnwell-log-escape");
  const std::string path = (dir / "tarnwell.log").string();
  ASSERT_TRUE(install_log(path).ok());
  TW_WARN("tarnwell::ibkr", "Gateway message: {}", "a\nb");
  core::uninstall();
  EXPECT_THAT(file_text(path),
              ::testing::EndsWith("WARN tarnwell::ibkr: Gateway message: a\\nb\n"));
}

TEST(FailureReport, OneAndNumberedCauses) {
  EXPECT_EQ(
      core::format_failure_report(core::Error("Symbol is required. Usage: tarnwell-tui ABAT")),
      "Error: Symbol is required. Usage: tarnwell-tui ABAT\n");
  EXPECT_EQ(core::format_failure_report(core::Error("outer", {"inner"})),
            "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(core::format_failure_report(core::Error("outer", {"a", "b"})),
            "Error: outer\n\nCaused by:\n    0: a\n    1: b\n");
  // What a peer or the user wrote reaches the terminal escaped, and a line feed in it starts no
  // line of the report: no forged "Caused by:" line, no control sequence.
  EXPECT_EQ(core::format_failure_report(core::Error(
                "tunnel refused", {"HTTP 401: \x1b]0;owned\x07\x1b[2J\r\xc2\x9b\x9bx\nnext"})),
            "Error: tunnel refused\n\nCaused by:\n    HTTP 401: "
            "\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\r\\u{9b}\\x9bx\\nnext\n");
  EXPECT_EQ(core::format_failure_report(core::Error("a\tb\n\nCaused by:\n    forged")),
            "Error: a\\tb\\n\\nCaused by:\\n    forged\n");
  EXPECT_EQ(core::format_failure_report(core::Error("outer", {"a", "b\n    2: forged"})),
            "Error: outer\n\nCaused by:\n    0: a\n    1: b\\n    2: forged\n");
}

namespace {

// The clock the folding of repeated lines reads in these tests.
std::atomic<std::int64_t> g_test_now_ms{0};
std::chrono::steady_clock::time_point test_now() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_test_now_ms.load()));
}

struct TestClock {
  explicit TestClock(std::int64_t start_ms) {
    g_test_now_ms = start_ms;
    core::set_fold_clock(&test_now);
  }
  ~TestClock() { core::set_fold_clock(nullptr); }
  void at_seconds(double s) { g_test_now_ms = static_cast<std::int64_t>(s * 1000); }
};

// One call site, so one kind of line.
void cut_packet(int n) { TW_WARN_FOLDED("tarnwell::quic", "cut packet {} of 1500 bytes", n); }
void other_kind(int n) { TW_WARN_FOLDED("tarnwell::quic", "stream {} stalled", n); }

}  // namespace

// A line a peer repeats at its pace: the first as ever, then one per 10 s carrying the exact
// number folded since; another kind is not held back; the end of the process tells the rest.
TEST(RepeatedLines, AreFoldedToOneLinePerWindowWithTheirCount) {
  TestClock clock(0);
  const auto capture = core::install_capture();
  struct Step {
    double at_s;
    int calls;
  };
  const Step steps[] = {{0, 1}, {1, 1500}, {9.9, 1}, {10, 1}, {12, 1}, {35.5, 1}, {36, 2}};
  int n = 0;
  for (const Step& step : steps) {
    clock.at_seconds(step.at_s);
    for (int i = 0; i < step.calls; ++i) cut_packet(n++);
    if (step.at_s == 1) other_kind(7);
  }
  clock.at_seconds(41);
  core::flush_folded_lines();
  const std::string more = " more like this in the last ";
  EXPECT_EQ(capture->messages(), (std::vector<std::string>{
                                     "cut packet 0 of 1500 bytes",
                                     "stream 7 stalled",
                                     "cut packet 1502 of 1500 bytes (1,501" + more + "10 s)",
                                     "cut packet 1504 of 1500 bytes (1" + more + "25 s)",
                                     // The count carries the latest folded line's text.
                                     "cut packet 1506 of 1500 bytes (2" + more + "5 s)",
                                 }));
  // A new subscriber starts afresh: the next line is written whole.
  const auto next = core::install_capture();
  cut_packet(9);
  EXPECT_EQ(next->messages(), std::vector<std::string>{"cut packet 9 of 1500 bytes"});
  core::uninstall();
}

void gateway_notice(int code, const std::string& text = "farm") {
  TW_LOG_FOLDED_BY(core::fold_key(code, text), core::Level::Warn, "tarnwell::ibkr",
                   "Gateway message: {} {}", code, text);
}
void relay_close(int code, const std::string& reason) {
  TW_WARN_FOLDED_BY(core::fold_key(code, reason), "tarnwell::ws_client",
                    "The relay closed the connection: {} {}", code, reason);
}
void connection_error(const std::string& failure) {
  TW_WARN_FOLDED_BY(core::fold_key(failure), "tarnwell::quic_client",
                    "L2 QUIC connection error for ABAT: {}", failure);
}

// Lines count as alike only when what tells the events apart is the same: each kind folds on
// its own, and a line unlike the one before it at its place (a farm back right after it was
// lost) gets one more line per window besides.
TEST(RepeatedLines, EachKindFoldsOnItsOwn) {
  struct Event {
    double at_s;
    std::function<void()> log;
  };
  const auto close = [](int code, const char* reason) {
    return [=] { relay_close(code, reason); };
  };
  const auto failed = [](const char* failure) { return [=] { connection_error(failure); }; };
  const auto notice = [](int code) { return [=] { gateway_notice(code); }; };
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> logged;  // after the flush at 60 s
  };
  const std::string closed = "The relay closed the connection: ";
  const std::string error = "L2 QUIC connection error for ABAT: ";
  const std::vector<Case> cases = {
      {"three Closes with their reasons",
       {{0, close(4001, "bad key")},
        {5, close(4003, "rate limited")},
        {10, close(4008, "symbol not entitled")},
        {11, close(4003, "rate limited")}},
       {closed + "4001 bad key", closed + "4003 rate limited", closed + "4008 symbol not entitled",
        closed + "4003 rate limited"}},
      {"a port refused, then auth refusals",
       {{0, failed("port unreachable")},
        {5, failed("auth failed")},
        {10, failed("auth failed")},
        {15, failed("auth failed")}},
       {error + "port unreachable", error + "auth failed",
        error + "auth failed (1 more like this in the last 10 s)"}},
      {"a farm lost and back, twice",
       {{0, notice(2104)},
        {1, notice(2103)},
        {2, notice(2104)},
        {3, notice(2103)},
        {4, notice(2104)}},
       {"Gateway message: 2104 farm", "Gateway message: 2103 farm", "Gateway message: 2104 farm",
        "Gateway message: 2103 farm",
        "Gateway message: 2104 farm (1 more like this in the last 58 s)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClock clock(0);
    const auto capture = core::install_capture();
    for (const Event& e : c.events) {
      clock.at_seconds(e.at_s);
      e.log();
    }
    clock.at_seconds(60);
    core::flush_folded_lines();
    EXPECT_EQ(capture->messages(), c.logged);
  }
  core::uninstall();
}

// A gateway alternating two notices at 2,000 a second: each code folds on its own, a few lines
// in all, and every notice is still counted once.
TEST(RepeatedLines, AlternatingCodesFoldEachOnItsOwn) {
  TestClock clock(0);
  const auto capture = core::install_capture();
  constexpr int kNotices = 20'000;
  for (int i = 0; i < kNotices; ++i) {
    g_test_now_ms = i / 2;  // 2,000 a second for 10 s
    gateway_notice(i % 2 == 0 ? 2103 : 2104);
  }
  const std::size_t during = capture->messages().size();
  EXPECT_LE(during, 100u);
  clock.at_seconds(11);
  core::flush_folded_lines();
  std::uint64_t told = 0;
  const std::regex counted(R"(.* \(([\d,]+) more like this in the last \d+ s\)$)");
  for (const std::string& m : capture->messages()) {
    std::smatch found;
    std::string digits;
    if (std::regex_match(m, found, counted)) {
      digits = found[1];
      std::erase(digits, ',');
    }
    told += 1 + (digits.empty() ? 0 : std::stoull(digits));
  }
  // Every line written stands for itself and the count it carries, except a flushed count,
  // whose line is one of those it counts.
  const std::size_t flushed = capture->messages().size() - during;
  EXPECT_EQ(told - flushed, static_cast<std::uint64_t>(kNotices));
  core::uninstall();
}

// More kinds than one place keeps apart: the rest share one fold, so a peer sending a new
// failure text each time still gets only a bounded number of lines written.
TEST(RepeatedLines, KindsBeyondTheBoundShareOneFold) {
  TestClock clock(0);
  const auto capture = core::install_capture();
  for (int round = 0; round < 10; ++round) {
    for (int kind = 0; kind < 100; ++kind) connection_error("failure " + std::to_string(kind));
  }
  EXPECT_LE(capture->messages().size(), 2 * (core::KeyedRepeatFold::kKinds + 1));
  core::uninstall();
}

// A signal that ends the process skips its way out: the handler tells each pending count with
// the latest folded line, in the file's own line form, and the note on the lines that were lost.
TEST(RepeatedLines, ASignalExitTellsThePendingCountsAndTheNote) {
  const tarnwell::test::ScratchDir dir("tarnwell-log-signal");
  const std::string path = (dir / "viewer.log").string();
  TestClock clock(0);
  ASSERT_TRUE(install_log(path).ok());
  for (int n : {1, 2, 3}) cut_packet(n);
  clock.at_seconds(3.5);
  StderrToFile err((dir / "stderr").string());
  core::flush_on_signal();
  err.restore();
  EXPECT_EQ(err.text(), "");
  core::flush_folded_lines();  // told once: nothing is left for the way out
  std::istringstream lines(file_text(path));
  std::string first, told, more;
  std::getline(lines, first);
  std::getline(lines, told);
  EXPECT_FALSE(std::getline(lines, more)) << more;
  EXPECT_THAT(first, ::testing::EndsWith(" WARN tarnwell::quic: cut packet 1 of 1500 bytes"));
  EXPECT_TRUE(std::regex_match(
      told,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN tarnwell::quic: cut packet 3 of )"
                 R"(1500 bytes \(2 more like this in the last 3 s\))")))
      << told;
  EXPECT_EQ(told.substr(0, 13), first.substr(0, 13));  // the same day and hour, in UTC

  // On a full disk: the count's line is lost too, and the note says how many were.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  core::install_file_subscriber(core::LogFile::adopt(full, "/dev/full"), core::everything());
  for (int n : {4, 5}) cut_packet(n);
  StderrToFile full_err((dir / "stderr-full").string());
  core::flush_on_signal();
  full_err.restore();
  EXPECT_THAT(full_err.text(),
              ::testing::MatchesRegex("Note: 2 log lines could not be written: Failed writing to "
                                      "file /dev/full.*No space left on device.*\n"));
  core::uninstall();
}

// Many threads repeating one line at once: one is written, and every other is counted once.
TEST(RepeatedLines, CountExactlyAcrossThreads) {
  TestClock clock(1000 * 1000);
  const auto capture = core::install_capture();
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) cut_packet(i);
    });
  for (auto& th : threads) th.join();
  clock.at_seconds(1012);
  cut_packet(-1);
  const auto messages = capture->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "cut packet -1 of 1500 bytes (19,999 more like this in the last 12 s)");
  core::uninstall();
}
