/*
 * Checks that the process entry point, given runtime options whose thread factory always fails,
 * writes a single report line to standard error, returns 1 and never creates the log file named on
 * its command line.
 */
#include "app/process_entry.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace tarnwell;

// No thread to be had for the runtime's worker: the process reports it and ends with status 1,
// before any log file or screen exists.
TEST(ProcessEntry, ARuntimeWithoutThreadsEndsWithStatusOneAndTheReport) {
  const test::ScratchDir dir("tarnwell-process-entry");
  const std::string err_path = (dir / "stderr").string();
  const std::string log_path = (dir / "viewer.log").string();
  setenv("HOME", dir.path().c_str(), 1);
  const char* argv[] = {"tarnwell-tui", "ABAT", "--log-file", log_path.c_str()};
  // One worker thread is asked for; the factory ignores its index and body and always returns an
  // error, so building the runtime fails.
  core::RuntimeOptions no_threads{
      1, [](std::size_t, std::function<void()>) -> core::Result<std::thread> {
        return core::Error("Resource temporarily unavailable");
      }};

  // Flushing before redirecting keeps earlier buffered output out of the capture, and the saved
  // descriptor puts standard error back afterwards.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  const int status = app::run_process(4, argv, no_threads);
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  EXPECT_EQ(status, 1);
  std::stringstream err;
  err << std::ifstream(err_path).rdbuf();
  EXPECT_EQ(err.str(), "Failed building the Runtime: Resource temporarily unavailable\n");
  EXPECT_NE(::access(log_path.c_str(), F_OK), 0);
}
