#include "tui/settings/saved_settings.hpp"

#include "core/log.hpp"
#include "feed/args.hpp"
#include "tui/settings/private_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwell::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::HasSubstr;

// Every test runs with HOME pointing at a fresh temporary folder, never the real one.
class SavedSettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    std::string pattern = (fs::temp_directory_path() / "tarnwell-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  fs::path file() const { return home_ / ".config" / "sablecrest" / "tarnwell-tui.json"; }

  void write_file(const std::string& text) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }

  std::string read_back() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  mode_t file_mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  // Every name in the settings folder: a failed save leaves no temporary file behind.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file().parent_path()))
      names.push_back(e.path().filename().string());
    return names;
  }

  fs::path home_;
  std::optional<std::string> old_home_;
};

SavedSettings full_record() {
  SavedSettings s;
  s.host = "10.0.0.5";
  s.port = 4002;
  s.api_key = "k\"ey\n\x1f\xc3\xa9";  // quote, line feed, a control character and "é"
  s.protocol = "quic-tunnel";
  s.remote = "wss://relay.test/api/ws/l2";
  s.quic_url = "quic://relay.test:4433";
  s.depth = 18446744073709551615u;
  s.tunnel_quic_url = "quic://tunnel.test:4433";
  s.tunnel_ibkr_host = "gw.test:4001";
  return s;
}

std::string nested(std::size_t levels) {
  // `levels` containers in all: the top object and levels-1 arrays under an unknown key.
  return "{\"x\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

struct ReadCase {
  std::string name;
  std::string json;
  std::optional<SavedSettings> expected;  // none: refused
  std::string reason = {};                // part of the refusal's cause
};

SavedSettings port_only(std::uint16_t port) {
  SavedSettings s;
  s.port = port;
  return s;
}

TEST(SavedSettingsReadTest, AcceptsAndRefuses) {
  SavedSettings hosts;
  hosts.host = "a\"b\xc3\xa9";
  SavedSettings max_depth;
  max_depth.depth = 18446744073709551615u;
  SavedSettings array_form;
  array_form.host = "h";
  array_form.port = 7;
  array_form.depth = 3;
  array_form.tunnel_ibkr_host = "t";

  const std::vector<ReadCase> cases = {
      {"port only", R"({"port": 4001})", port_only(4001)},
      {"empty object", "{}", SavedSettings{}},
      {"nulls are absent", R"({"host": null, "port": null, "depth": null, "api_key": null})",
       SavedSettings{}},
      {"escapes in keys and values", R"({"\u0068ost": "a\"b\u00e9"})", hosts},
      {"largest depth", R"({"depth": 18446744073709551615})", max_depth},
      {"unknown keys skipped whatever they hold",
       R"({"x": {"y": [1, {"z": null}], "host": 5}, "port": 1, "HOST": true, "n": -2.5e9, "x": "again"})",
       port_only(1)},
      {"white space around", " \t\r\n{\"port\": 1}\r\n\t ", port_only(1)},
      {"array of nine", R"(["h", 7, null, null, null, null, 3, null, "t"])", array_form},
      {"nesting of 128", nested(128), SavedSettings{}},

      {"port above 65535", R"({"port": 70000})", std::nullopt, "expected u16"},
      {"port as string", R"({"port": "4001"})", std::nullopt, "string for `port`"},
      {"port with fraction", R"({"port": 4001.0})", std::nullopt, "floating point"},
      {"port with exponent", R"({"port": 4e3})", std::nullopt, "floating point"},
      {"negative port", R"({"port": -1})", std::nullopt, "negative"},
      {"negative zero depth", R"({"depth": -0})", std::nullopt, "negative"},
      {"depth above u64", R"({"depth": 18446744073709551616})", std::nullopt, "floating point"},
      {"boolean depth", R"({"depth": true})", std::nullopt, "boolean"},
      {"number for text", R"({"host": 5})", std::nullopt, "for `host`"},
      {"boolean for text", R"({"protocol": false})", std::nullopt, "for `protocol`"},
      {"object for text", R"({"remote": {}})", std::nullopt, "map for `remote`"},
      {"duplicate key", R"({"host": "a", "host": "b"})", std::nullopt, "duplicate field `host`"},
      {"duplicate null key", R"({"api_key": null, "api_key": null})", std::nullopt,
       "duplicate field `api_key`"},
      {"trailing text", R"({"port": 1} x)", std::nullopt},
      // The reader would stop at a NUL byte and take what came before it.
      {"text after a NUL", "{\"remote\":\"FILE\"}\0garbage"s, std::nullopt,
       "NUL byte at offset 17"},
      {"NUL alone after the value", "{}\0"s, std::nullopt, "NUL"},
      {"NUL inside a string", "{\"host\": \"a\0b\"}"s, std::nullopt, "NUL"},
      {"second value", R"({} {})", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"form feed is not white space", "{}\f", std::nullopt},
      {"comment", "{/* c */}", std::nullopt},
      {"truncated", R"({"port": 1)", std::nullopt},
      {"empty file", "", std::nullopt},
      {"null", "null", std::nullopt, "expected a settings object"},
      {"string", R"("host")", std::nullopt, "expected a settings object"},
      {"invalid UTF-8 in a skipped value", "{\"x\": \"\xff\"}", std::nullopt, "UTF-8"},
      {"array of eight", R"([null, null, null, null, null, null, null, null])", std::nullopt,
       "invalid length 8"},
      {"array of ten", R"([null, null, null, null, null, null, null, null, null, null])",
       std::nullopt, "invalid length"},
      {"array with wrong type", R"(["h", "7", null, null, null, null, 3, null, "t"])", std::nullopt,
       "for `port`"},
      {"array with nested array", R"(["h", 7, null, null, [], null, 3, null, "t"])", std::nullopt,
       "sequence for `remote`"},
      {"nesting of 129", nested(129), std::nullopt, "recursion limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_saved_settings(c.json);
    if (c.expected) {
      ASSERT_TRUE(result.ok()) << result.error().causes.at(0);
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result.ok());
      ASSERT_FALSE(result.error().causes.empty());
      EXPECT_THAT(result.error().causes[0], HasSubstr(c.reason));
    }
  }
}

TEST(SavedSettingsReadTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  EXPECT_FALSE(parse_saved_settings(std::string(1'000'000, '[')).ok());
  EXPECT_FALSE(parse_saved_settings("{\"x\": " + std::string(1'000'000, '{')).ok());
}

TEST_F(SavedSettingsFileTest, PathIsUnderHomeAndNeedsAUsableHome) {
  EXPECT_EQ(settings_path(), file());

  for (const char* bad : {"", "/tmp/\xff"}) {
    SCOPED_TRACE(bad);
    ::setenv("HOME", bad, 1);
    EXPECT_EQ(settings_path(), std::nullopt);
  }

  ::unsetenv("HOME");
  EXPECT_EQ(settings_path(), std::nullopt);
  EXPECT_EQ(load_saved_settings(), SavedSettings{});
  EXPECT_TRUE(save_saved_settings(full_record()).ok());  // nothing to write to
}

TEST_F(SavedSettingsFileTest, WritesTheExactLayout) {
  SavedSettings s;
  s.port = 4001;
  s.api_key = "k\"ey\n\x1f\xc3\xa9";
  s.depth = 25;
  ASSERT_TRUE(save_saved_settings(s).ok());
  EXPECT_EQ(read_back(),
            "{\n"
            "  \"host\": null,\n"
            "  \"port\": 4001,\n"
            "  \"api_key\": \"k\\\"ey\\n\\u001f\xc3\xa9\",\n"
            "  \"protocol\": null,\n"
            "  \"remote\": null,\n"
            "  \"quic_url\": null,\n"
            "  \"depth\": 25,\n"
            "  \"tunnel_quic_url\": null,\n"
            "  \"tunnel_ibkr_host\": null\n"
            "}");

  ASSERT_TRUE(save_saved_settings(SavedSettings{}).ok());
  EXPECT_EQ(read_back(),
            "{\n  \"host\": null,\n  \"port\": null,\n  \"api_key\": null,\n  \"protocol\": null,\n"
            "  \"remote\": null,\n  \"quic_url\": null,\n  \"depth\": null,\n  "
            "\"tunnel_quic_url\": null,\n"
            "  \"tunnel_ibkr_host\": null\n}");
}

TEST_F(SavedSettingsFileTest, SaveThenLoadGivesTheRecordBack) {
  ASSERT_TRUE(save_saved_settings(full_record()).ok());
  EXPECT_EQ(load_saved_settings(), full_record());

  // A shorter record replaces the longer file completely.
  ASSERT_TRUE(save_saved_settings(port_only(1)).ok());
  EXPECT_EQ(load_saved_settings(), port_only(1));
}

TEST_F(SavedSettingsFileTest, FileIsPrivateWhetherNewOrExisting) {
  const mode_t old_mask = ::umask(0);  // the most permissive creation mask
  ASSERT_TRUE(save_saved_settings(full_record()).ok());
  EXPECT_EQ(file_mode(), 0600u);

  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  ASSERT_TRUE(save_saved_settings(full_record()).ok());
  EXPECT_EQ(file_mode(), 0600u);
  ::umask(old_mask);
}

// The screen goes on after a failed save, so the log is the only place that tells of it.
TEST_F(SavedSettingsFileTest, SaveReportsTheFailingStepAndLogsIt) {
  const auto capture = core::install_capture();
  // A plain file where the folder should be.
  std::ofstream(home_ / ".config") << "x";
  auto status = save_saved_settings(full_record());
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().message, HasSubstr("create folder"));
  EXPECT_THAT(capture->messages("tarnwell_tui"),
              ::testing::ElementsAre(
                  HasSubstr("Saving settings to " + file().string() + " failed: create folder ")));

  // A folder where the file should be.
  capture->clear();
  fs::remove(home_ / ".config");
  fs::create_directories(file());
  status = save_saved_settings(full_record());
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(capture->messages("tarnwell_tui"),
              ::testing::ElementsAre("Saving settings to " + file().string() +
                                     " failed: " + file().string() + " is not a regular file"));
  EXPECT_TRUE(fs::is_directory(file()));
  core::uninstall();

  // Without a home folder nothing is written, and nothing failed.
  const auto quiet = core::install_capture();
  ::unsetenv("HOME");
  EXPECT_TRUE(save_saved_settings(full_record()).ok());
  EXPECT_TRUE(quiet->events().empty());
  core::uninstall();
}

// How the stand-in of an in-place write below behaves: the first call writes at most this many
// bytes, every later call fails as a full disk does.
std::size_t g_first_write_bytes = 0;
int g_in_place_writes = 0;

ssize_t write_then_fill_up(int fd, const void* data, size_t size, off_t offset) {
  if (g_in_place_writes++ == 0)
    return ::pwrite(fd, data, std::min(size, g_first_write_bytes), offset);
  errno = ENOSPC;
  return -1;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

// A settings file bind-mounted into a container cannot be renamed over (EBUSY), nor one on another
// file system (EXDEV): the text goes into the file itself, which stays the same file.
TEST_F(SavedSettingsFileTest, AFileThatCannotBeRenamedOverIsWrittenInPlace) {
  const std::string old_text(300, 'o');
  struct Case {
    int refusal;
    std::string text;
  };
  for (const Case& c : {Case{EBUSY, "{\"short\": 1}"}, Case{EXDEV, "{\"short\": 1}"},
                        Case{EBUSY, std::string(1000, ' ') + "{}"}}) {
    SCOPED_TRACE(std::string(std::strerror(c.refusal)) + ", " + std::to_string(c.text.size()));
    write_file(old_text);
    ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
    const ino_t before = inode_of(file());
    static int refusal = 0;
    refusal = c.refusal;
    const auto status = replace_private_file(
        file(), c.text, {.rename = [](const char*, const char*) { return errno = refusal, -1; }});
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(read_back(), c.text);  // a shorter text leaves nothing of the old one's tail
    EXPECT_EQ(inode_of(file()), before);
    EXPECT_EQ(file_mode(), 0600u);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"tarnwell-tui.json"});
  }

  // Any other refusal is the save's failure, with the old file left as it was.
  write_file(old_text);
  const auto status = replace_private_file(
      file(), "{}", {.rename = [](const char*, const char*) { return errno = EACCES, -1; }});
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().message, HasSubstr("replace " + file().string()));
  EXPECT_EQ(read_back(), old_text);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"tarnwell-tui.json"});
}

// The disk fills up half-way through an in-place write: the old text is put back whole.
TEST_F(SavedSettingsFileTest, AnInPlaceWriteThatFailsPutsTheOldTextBack) {
  ASSERT_TRUE(save_saved_settings(full_record()).ok());
  const std::string before = read_back();
  for (const std::size_t longer_by : {std::size_t{0}, std::size_t{500}}) {
    SCOPED_TRACE(longer_by);
    g_in_place_writes = 0;
    g_first_write_bytes = 7;
    const std::string text = std::string(before.size() + longer_by, 'n');
    const auto status =
        replace_private_file(file(), text,
                             {.rename = [](const char*, const char*) { return errno = EBUSY, -1; },
                              .write_in_place = write_then_fill_up});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "write in place " + file().string());
    EXPECT_EQ(status.error().causes, std::vector<std::string>{std::strerror(ENOSPC)});
    EXPECT_EQ(g_in_place_writes, 2);
    EXPECT_EQ(read_back(), before);
    EXPECT_EQ(load_saved_settings(), full_record());
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"tarnwell-tui.json"});
  }
}

int g_flushes = 0;
int g_failing_flush = 0;  // the number of the flush that fails, from 1

int flush_fails_once_counted(int fd) {
  if (++g_flushes == g_failing_flush) return errno = EIO, -1;
  return ::fsync(fd);
}

// A flush that fails after the text went in, or after the file was cut to the text's length: the
// old text comes back whole, tail included, not its first bytes and zeros.
TEST_F(SavedSettingsFileTest, AnInPlaceSaveWhoseFlushFailsPutsTheWholeOldTextBack) {
  const std::string before = std::string(443, ' ') + "{}";
  for (const int failing : {2, 3}) {  // the first flush is the temporary file's
    SCOPED_TRACE(failing);
    write_file(before);
    g_flushes = 0;
    g_failing_flush = failing;
    const auto status =
        replace_private_file(file(), "{\"port\": 4001}",
                             {.rename = [](const char*, const char*) { return errno = EBUSY, -1; },
                              .flush = flush_fails_once_counted});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "fsync " + file().string());
    EXPECT_EQ(g_flushes, failing);
    EXPECT_EQ(read_back(), before);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"tarnwell-tui.json"});
  }
}

// A save that fails on the way (a full disk, a refused mode change) must not cost the values
// saved before: the old file stays whole and no temporary file is left.
TEST_F(SavedSettingsFileTest, AFailedSaveLeavesTheOldFileWhole) {
  ASSERT_TRUE(save_saved_settings(full_record()).ok());
  const std::string before = read_back();

  {
    // The disk fills up mid-write: files may not grow past 64 bytes.
    SavedSettings longer = full_record();
    longer.remote = std::string(200, 'r');
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto status = save_saved_settings(longer);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error().message, HasSubstr("write "));
    EXPECT_EQ(read_back(), before);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"tarnwell-tui.json"});
    EXPECT_EQ(load_saved_settings(), full_record());
  }
  {
    // A mode change that fails for a reason other than a file system without modes.
    const auto status = replace_private_file(
        file(), "{}", {.change_mode = [](int, mode_t) { return errno = EIO, -1; }});
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.error().message, HasSubstr("fchmod "));
    EXPECT_EQ(read_back(), before);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"tarnwell-tui.json"});
  }
}

// vfat and exfat keep no owner/group/other bits and refuse mode changes with EPERM; the file is
// written all the same.
TEST_F(SavedSettingsFileTest, AFileSystemWithoutModesStillGetsTheFile) {
  fs::create_directories(file().parent_path());
  ASSERT_TRUE(replace_private_file(file(), "{}",
                                   {.change_mode = [](int, mode_t) { return errno = EPERM, -1; }})
                  .ok());
  EXPECT_EQ(read_back(), "{}");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"tarnwell-tui.json"});
}

// A settings file behind a link (a dotfiles folder) is written where it lives and the link kept;
// a dangling link gets its file, private; a link to a device or a FIFO (/dev/null, to say "never
// save") is refused and the device or FIFO left as it was.
TEST_F(SavedSettingsFileTest, ALinkIsWrittenThroughOnlyToARegularFile) {
  const fs::path kept = home_ / "dotfiles" / "tarnwell-tui.json";
  const fs::path device = home_ / "dotfiles" / "null";
  const fs::path fifo = home_ / "dotfiles" / "fifo";
  struct Case {
    std::string name;
    std::function<void()> make;  // what the link points at, made afresh
    fs::path link_to;
    bool saved;
  };
  const Case cases[] = {
      {"a regular file", [&] { std::ofstream(kept) << "{}"; }, kept, true},
      {"nothing yet", [] {}, kept, true},
      {"a character device",
       [&] { ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); }, device,
       false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }, fifo, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(kept.parent_path());
    fs::create_directories(file().parent_path());
    c.make();
    struct stat made {};
    (void)::lstat(c.link_to.c_str(), &made);
    fs::create_symlink(c.link_to, file());
    const auto capture = core::install_capture();
    const auto status = save_saved_settings(port_only(7));
    core::uninstall();
    EXPECT_EQ(status.ok(), c.saved);
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(fs::read_symlink(file()), c.link_to);
    struct stat st {};
    ASSERT_EQ(::lstat(c.link_to.c_str(), &st), 0);
    if (c.saved) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(load_saved_settings(), port_only(7));
    } else {
      EXPECT_EQ(st.st_mode, made.st_mode);
      EXPECT_EQ(st.st_size, 0);
      EXPECT_THAT(capture->messages("tarnwell_tui"),
                  ::testing::ElementsAre("Saving settings to " + file().string() + " failed: " +
                                         c.link_to.string() + " is not a regular file"));
    }
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"tarnwell-tui.json"});
  }
}

TEST_F(SavedSettingsFileTest, MissingOrRefusedFileGivesEmptySettingsAndIsLeftAlone) {
  const LoadedSettings missing = read_saved_settings();
  EXPECT_EQ(missing.settings, SavedSettings{});
  EXPECT_EQ(missing.path, file());
  EXPECT_EQ(missing.refusal, std::nullopt);  // no file is no refusal: the first start
  EXPECT_FALSE(fs::exists(file()));          // loading never creates the file

  const std::string broken = R"({"port": 4001, "host": "a", "host": "b"})";
  write_file(broken);
  const LoadedSettings refused = read_saved_settings();
  EXPECT_EQ(refused.settings, SavedSettings{});
  EXPECT_EQ(refused.refusal, "parse settings: duplicate field `host`");
  EXPECT_EQ(read_back(), broken);

  write_file("{\"port\": 4001}\n");
  const LoadedSettings used = read_saved_settings();
  EXPECT_EQ(used.settings, port_only(4001));
  EXPECT_EQ(used.refusal, std::nullopt);
}

// A hand-edited file with a typo in the key: the refusal, which goes to the log users send for
// support, names the place and the kind of fault and quotes nothing the file holds.
TEST_F(SavedSettingsFileTest, ARefusalNamesThePlaceAndKindButNoValue) {
  const std::string key = "TOPSECRET-KEY-123";
  struct Case {
    const char* name;
    std::string text;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"unterminated string", "{\"api_key\": \"" + key,
       "line 1, column 30: syntax error while parsing value - invalid string: missing closing "
       "quote"},
      {"control character", "{\n  \"api_key\": \"" + key + "\x01\"}",
       "line 2, column 32: syntax error while parsing value - invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001"},
      {"bad escape", "{\"api_key\": \"" + key + "\\x\"}",
       "line 1, column 32: syntax error while parsing value - invalid string: forbidden character "
       "after backslash"},
      {"bad unicode escape", "{\"api_key\": \"" + key + "\\u12G4\"}",
       "line 1, column 35: syntax error while parsing value - invalid string: '\\u' must be "
       "followed by 4 hex digits"},
      {"no quotes at all", "{\"api_key\": " + key + "}",
       "line 1, column 13: syntax error while parsing value - invalid literal"},
      {"number too large", "{\"port\": 1e999" + key + "}",
       "line 1, column 14: number overflow parsing"},
      {"port out of range", "{\"api_key\": \"" + key + "\", \"port\": 123456}",
       "invalid value: an integer above 65535 for `port`, expected u16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.text);
    const LoadedSettings loaded = read_saved_settings();
    EXPECT_EQ(loaded.settings, SavedSettings{});
    ASSERT_TRUE(loaded.refusal);
    EXPECT_EQ(*loaded.refusal, "parse settings: " + c.refusal);
    EXPECT_THAT(*loaded.refusal, Not(HasSubstr("TOPSECRET")));
    EXPECT_THAT(*loaded.refusal, Not(HasSubstr("123456")));
  }
}

// Only a regular file of at most 1 MiB is read. What else may sit at the path would block the
// start for ever (a FIFO without a writer), read without end (a device) or cost seconds and
// hundreds of megabytes (a huge file); each is refused like a malformed file.
TEST_F(SavedSettingsFileTest, WhatIsNoSmallRegularFileIsRefusedWithoutWaiting) {
  const std::string valid = "{\"port\": 4001}";
  const auto padded_to = [&valid](std::size_t size) {
    return std::string(size - valid.size(), ' ') + valid;  // leading white space is allowed
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> refusal;  // none: read
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"a file of 1 MiB and a byte",
       [&](const fs::path& p) { std::ofstream(p) << padded_to(kMaxSettingsFileBytes + 1); },
       "larger than 1048576 bytes"},
      {"a file of 1 MiB",
       [&](const fs::path& p) { std::ofstream(p) << padded_to(kMaxSettingsFileBytes); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(file(), ec);
    fs::create_directories(file().parent_path());
    c.make(file());
    const LoadedSettings loaded = read_saved_settings();
    if (c.refusal) {
      EXPECT_EQ(loaded.settings, SavedSettings{});
      EXPECT_EQ(loaded.refusal, "read " + file().string() + ": " + *c.refusal);
    } else {
      EXPECT_EQ(loaded.settings, port_only(4001));
      EXPECT_EQ(loaded.refusal, std::nullopt);
    }
  }
}

TEST(ApplySavedSettingsTest, PresentFieldsReplaceAbsentOnesKeep) {
  feed::Args args;
  args.host = "cli-host";
  args.api_key = "cli-key";
  args.remote = "wss://cli/api/ws/l2";
  args.quic_url = "quic://cli:4433";
  args.tunnel_quic_url = "quic://cli:4433";
  args.tunnel_ibkr_host = "cli-gw:4001";

  feed::Args untouched = args;
  apply_saved_settings(SavedSettings{}, untouched);
  EXPECT_EQ(untouched.host, "cli-host");
  EXPECT_EQ(untouched.api_key, "cli-key");  // a null key in the file keeps the key in effect
  EXPECT_EQ(untouched.protocol, "quic");
  EXPECT_FALSE(untouched.direct);

  apply_saved_settings(full_record(), args);
  const SavedSettings s = full_record();
  EXPECT_EQ(args.host, s.host);
  EXPECT_EQ(args.port, s.port);
  EXPECT_EQ(args.api_key, s.api_key);
  EXPECT_EQ(args.protocol, "quic-tunnel");
  EXPECT_EQ(args.remote, *s.remote);
  EXPECT_EQ(args.quic_url, *s.quic_url);
  EXPECT_EQ(args.depth, *s.depth);
  EXPECT_EQ(args.tunnel_quic_url, *s.tunnel_quic_url);
  EXPECT_EQ(args.tunnel_ibkr_host, s.tunnel_ibkr_host);
  EXPECT_EQ(args.client_id, 1100);  // not in the file
}

TEST(ApplySavedSettingsTest, SavedProtocolSetsTheDirectFlagBothWays) {
  struct Case {
    std::string saved;
    bool direct_before;
    bool direct_after;
  };
  for (const Case& c : std::vector<Case>{{"quic", true, false},
                                         {"direct", false, true},
                                         {"ws", true, false},
                                         {"", true, false},
                                         {"Direct", false, false}}) {
    SCOPED_TRACE(c.saved);
    feed::Args args;
    args.direct = c.direct_before;
    SavedSettings s;
    s.protocol = c.saved;
    apply_saved_settings(s, args);
    EXPECT_EQ(args.protocol, c.saved);  // an empty saved text still replaces
    EXPECT_EQ(args.direct, c.direct_after);
  }
}

}  // namespace
}  // namespace tarnwell::tui
