// Where a save may write: links planted in shared folders, files the user may not write, and a
// file with more than one name.
#include "tui/settings/private_file.hpp"

#include "core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnwell::tui {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A user id no file of the test's own has: "nobody" on Debian.
constexpr uid_t kOtherUser = 65534;

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tarnwell-private-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// The settings link points into a shared folder (/tmp) at a link there, which points at a file of
// the user's (.bashrc). Someone else may have planted that second link: it is followed only
// where the kernel itself would follow it.
TEST_F(PrivateFileTest, ALinkInASharedFolderIsFollowedOnlyAsTheKernelWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t link_owner;
    bool followed;
  };
  const Case cases[] = {
      {"another user's link in a sticky shared folder", 01777, me, kOtherUser, false},
      {"the folder owner's link", 01777, kOtherUser, kOtherUser, true},
      {"my own link in another user's sticky folder", 01777, kOtherUser, me, true},
      {"another user's link in a shared folder that is not sticky", 0777, me, kOtherUser, true},
      {"another user's link in a sticky folder only its owner writes", 01755, me, kOtherUser, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path shared = dir_ / "shared";
    const fs::path victim = dir_ / "bashrc";
    const fs::path planted = shared / "tarnwell-tui.json";
    const fs::path settings = dir_ / "settings.json";
    fs::remove_all(shared);
    fs::remove(settings);
    std::ofstream(victim) << "alias ls='ls -F'\n";
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, 0), 0);
    fs::create_symlink(victim, planted);
    ASSERT_EQ(::lchown(planted.c_str(), c.link_owner, 0), 0);
    fs::create_symlink(planted, settings);

    const core::Status status = replace_private_file(settings, "{\"port\": 7}");
    EXPECT_EQ(status.ok(), c.followed);
    if (c.followed) {
      EXPECT_EQ(text_of(victim), "{\"port\": 7}");
    } else {
      EXPECT_EQ(core::error_line(status.error()),
                "follow the link " + planted.string() + ": it lies in the shared folder " +
                    shared.string() + " and belongs to another user");
      EXPECT_EQ(text_of(victim), "alias ls='ls -F'\n");
    }
    EXPECT_TRUE(fs::is_symlink(settings));
    EXPECT_TRUE(fs::is_symlink(planted));
  }
}

// A rename needs only the folder's permission, so the file's own is checked: a file the user may
// not write stays as it was. For root the mode's bits of the class that applies decide.
TEST_F(PrivateFileTest, AFileTheUserMayNotWriteIsLeftAsItWas) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t mode;
    bool another_owner;  // root only: the file belongs to another user
    bool written;
  };
  const Case cases[] = {
      {"my own 0444 file", 0444, false, false},
      {"my own 0644 file", 0644, false, true},
      {"another user's 0644 file", 0644, true, false},
      {"another user's 0666 file", 0666, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.another_owner && !root) continue;
    const fs::path file = dir_ / "tarnwell-tui.json";
    fs::remove(file);
    std::ofstream(file) << "{}";
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.another_owner) {
      ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
    }

    const core::Status status = replace_private_file(file, "{\"port\": 7}");
    EXPECT_EQ(status.ok(), c.written);
    if (c.written) {
      EXPECT_EQ(text_of(file), "{\"port\": 7}");
      EXPECT_EQ(mode_of(file), 0600u);
    } else {
      EXPECT_EQ(core::error_line(status.error()), file.string() + " is read-only");
      EXPECT_EQ(text_of(file), "{}");
      EXPECT_EQ(mode_of(file), c.mode);
    }
  }
}

// The save replaces the file whole (never a cut file after a crash), which gives the path a file
// of its own: the other name keeps the earlier text, and the log says so.
TEST_F(PrivateFileTest, AFileWithAnotherNameIsReplacedAndTheLogSaysSo) {
  const fs::path file = dir_ / "tarnwell-tui.json";
  const fs::path other = dir_ / "dotfiles-copy.json";
  std::ofstream(file) << "{}";
  fs::create_hard_link(file, other);
  const auto capture = core::install_capture();
  ASSERT_TRUE(replace_private_file(file, "{\"port\": 7}").ok());
  EXPECT_THAT(capture->messages("tarnwell_tui"),
              ::testing::ElementsAre(file.string() +
                                     " had 2 names (hard links): the save made it a file of its "
                                     "own; its other names keep the earlier settings"));
  EXPECT_EQ(text_of(file), "{\"port\": 7}");
  EXPECT_EQ(text_of(other), "{}");

  // Once it has one name, a save says nothing.
  capture->clear();
  ASSERT_TRUE(replace_private_file(file, "{\"port\": 8}").ok());
  EXPECT_TRUE(capture->events().empty());
  core::uninstall();
}

}  // namespace
}  // namespace tarnwell::tui
