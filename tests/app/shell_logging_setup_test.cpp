// The log at its default place on a shared machine: another user's file there gives way to a
// per-user name, said once on standard error; a path the user chose is refused as it was.
#include "app/logging_setup.hpp"
#include "core/log.hpp"
#include "support/file_text.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace tarnwell;

namespace {

// What `run` writes to standard error.
template <class Run>
std::string standard_error_of(const std::string& capture_path, Run&& run) {
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(capture_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  run();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return test::file_text(capture_path);
}

}  // namespace

TEST(LoggingSetup, AnotherUsersFileAtTheDefaultPlaceGivesWayToAPerUserName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
  const test::ScratchDir dir("tarnwell-logging-setup");
  const std::string taken = (dir / "tarnwell-tui.log").string();
  std::ofstream(taken) << "another user's";
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  const std::string own = (dir / ("tarnwell-tui-" + std::to_string(::geteuid()) + ".log")).string();

  core::Status chosen;
  const std::string refused = standard_error_of((dir / "err1").string(), [&] {
    chosen = app::setup_logging(taken, "info", /*default_place=*/false);
  });
  ASSERT_FALSE(chosen.ok());
  EXPECT_EQ(chosen.error().message, "cannot use the log file " + taken +
                                        ": it belongs to another user; choose another with "
                                        "--log-file");
  EXPECT_EQ(refused, "");

  core::Status by_default;
  const std::string told = standard_error_of((dir / "err2").string(), [&] {
    by_default = app::setup_logging(taken, "info", /*default_place=*/true);
    TW_INFO("tarnwell_tui", "first line");
  });
  ASSERT_TRUE(by_default.ok()) << by_default.error().message;
  EXPECT_EQ(told, "The log file " + taken + " belongs to another user; this viewer logs to " + own +
                      "\n");
  core::uninstall();
  EXPECT_NE(test::file_text(own).find(" INFO tarnwell_tui: first line\n"), std::string::npos);
  EXPECT_EQ(test::file_text(taken), "another user's");
}
