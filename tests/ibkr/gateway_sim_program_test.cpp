// The gateway-sim program: started on a free port (printed first), it serves the real feed.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "feed_test_support.hpp"
#include "ibkr/ibkr.hpp"

using namespace tarnwell;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// The simulator program as a child process whose standard output we read; killed at the end.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~SimProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_) fclose(out_);
  }
  std::string line() {
    char buf[256];
    if (!out_ || !fgets(buf, sizeof buf, out_)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace

TEST(GatewaySimProgram, PrintsItsPortAndServesTheFeed) {
  SimProcess sim({std::string(TARNWELL_BINARY_DIR) + "/tools/gateway-sim/gateway-sim", "--port", "0",
                  "--server-version", "187", "--interval-ms", "5", "--conflicts", "1", "--max-seconds", "60"});
  ASSERT_TRUE(sim.started());
  const std::string first = sim.line();
  ASSERT_FALSE(first.empty());
  const int port = std::stoi(first);
  ASSERT_GT(port, 0);
  EXPECT_EQ(sim.line(), "gateway-sim listening on 127.0.0.1:" + first + " (server version 187)");

  auto capture = logging::install_capture();
  core::Runtime rt(3);
  auto signal = app::ShutdownSignal::create();
  app::Args args;
  args.host = "127.0.0.1";
  args.port = static_cast<std::uint16_t>(port);
  auto result = test::run(rt, ibkr::connect_ibkr_and_subscribe("ABAT", args, signal.receiver));
  ASSERT_TRUE(result.ok()) << result.error().message;
  auto feed = std::move(result).value();
  EXPECT_TRUE(test::logged(capture, "Connected with alternate client_id=1101 (original 1100 was in use)"));
  EXPECT_TRUE(test::next_item(rt, feed.depth_rx).has_value());
  EXPECT_TRUE(test::next_item(rt, feed.trade_rx).has_value());
  EXPECT_TRUE(test::next_item(rt, feed.volume_rx).has_value());
  auto contract = test::next_item(rt, feed.contract_rx);
  ASSERT_TRUE(contract && contract->has_value());
  EXPECT_EQ((*contract)->long_name, "ABAT Holdings Inc");
  signal.sender.send(true);
  EXPECT_TRUE(test::logged(capture, "IBKR direct connection released for ABAT"));
  EXPECT_TRUE(test::closes_within(rt, feed.depth_rx));
}
