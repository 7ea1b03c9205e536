// Shared pieces of the end-to-end tests: paths of the programs, a private HOME and log file per
// test, and the command line that starts the viewer inside tmux.
#pragma once

#include "support/child_process.hpp"
#include "support/tmux_session.hpp"
#include "tarnwell_test_paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::test {

inline std::string viewer_program() {
  return std::string(TARNWELL_BINARY_DIR) + "/src/bin/tarnwell-tui";
}
inline std::string relay_sim_program() {
  return std::string(TARNWELL_BINARY_DIR) + "/tools/relay-sim/relay-sim";
}
inline std::string gateway_sim_program() {
  return std::string(TARNWELL_BINARY_DIR) + "/tools/gateway-sim/gateway-sim";
}

// Reads the child's output until a line equal to `wanted`; false when the child ends first or the
// time is up (the child is then stopped, which ends the read).
inline bool wait_for_line(ChildProcess& child, const std::string& wanted,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto found = std::async(std::launch::async, [&] {
    for (std::string line = child.line(); !line.empty(); line = child.line()) {
      if (line == wanted) return true;
    }
    return false;
  });
  if (found.wait_for(timeout) == std::future_status::ready) return found.get();
  kill(child.pid(), SIGTERM);
  return false;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until the file at `p` holds `text`; false after the timeout.
inline bool wait_for_file_text(const std::filesystem::path& p, const std::string& text,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (read_file(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// The relay simulator program with the endpoints `extra` asks for, once it has said "ready".
struct RelaySimProcess {
  explicit RelaySimProcess(std::vector<std::string> extra) {
    std::vector<std::string> args{relay_sim_program(), "--interval-ms", "10", "--max-seconds",
                                  "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    child = std::make_unique<ChildProcess>(args);
    for (std::string line = child->line(); !line.empty() && line != "ready"; line = child->line()) {
      const auto space = line.find(' ');
      const std::string key = line.substr(0, space), value = line.substr(space + 1);
      if (key == "ws") ws_url = value;
      if (key == "quic") quic_url = value;
      if (key == "ca") ca_file = value;
    }
  }
  std::unique_ptr<ChildProcess> child;
  std::string ws_url, quic_url, ca_file;
};

// A fresh HOME (so no real settings file is read or written) and a log file inside it.
class ViewerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    home_ = std::filesystem::temp_directory_path() /
            ("tarnwell-e2e-" + std::to_string(getpid()) + "-" + info->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    log_ = home_ / "viewer.log";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // The shell command that runs the viewer with `args` (each already shell-safe or quoted here).
  std::string viewer_command(const std::vector<std::string>& args,
                             const std::string& env = "") const {
    std::string cmd =
        "HOME=" + shell_quote(home_.string()) + " " + env + " " + shell_quote(viewer_program());
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " --log-file " + shell_quote(log_.string());
    return cmd;
  }

  std::string log_text() const { return read_file(log_); }

  // Waits until the log holds `text`; false after the timeout.
  bool wait_for_log(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_for_file_text(log_, text, timeout);
  }
  std::filesystem::path settings_file() const {
    return home_ / ".config" / "sablecrest" / "tarnwell-tui.json";
  }

  std::filesystem::path home_;
  std::filesystem::path log_;
};

}  // namespace tarnwell::test
