// gateway-sim: a TWS API gateway on loopback with a generated market, for end-to-end runs.
//   gateway-sim --port 0 --server-version 176 --conflicts 1
// With --port 0 the chosen port is the first line on standard output.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "gateway-sim/gateway_sim.hpp"

namespace {
// Set only by the signal handlers and read by the main loop.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_release{false};
void on_signal(int) { g_stop = true; }
void on_release(int) { g_release = true; }
}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwell::gateway_sim;
  CLI::App app{"TWS API gateway simulator on 127.0.0.1", "gateway-sim"};
  int port = 4001;
  GatewaySimConfig config;
  config.lively_market = true;
  int interval_ms = 100;
  double max_seconds = 0;
  bool quiet_market = false;
  app.add_option("--port", port, "TCP port on 127.0.0.1 (0: any free port, printed first)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--server-version", config.server_version,
                 "Server version announced in the handshake")
      ->check(CLI::Range(100, 193));
  app.add_option("--conflicts", config.conflicts,
                 "Start-ups refused with error 326 before one is accepted");
  app.add_option("--startup-closes", config.startup_closes,
                 "Start-ups then refused by closing the connection");
  app.add_option("--interval-ms", interval_ms, "Milliseconds between two market steps")
      ->check(CLI::Range(1, 60000));
  app.add_option("--seed", config.seed, "Seed of the generated market");
  app.add_option("--start-price", config.start_price, "Starting price of the generated market");
  app.add_option("--max-seconds", max_seconds,
                 "Stop after this many seconds (0: run until interrupted)");
  app.add_flag("--quiet-market", quiet_market, "Answer requests but stream no market");
  app.add_flag("--hold-startups", config.hold_startups,
               "Hold every start-up after START_API until SIGUSR1 arrives (a TWS waiting for its "
               "user to accept the connection)");
  app.add_flag("--flood", config.flood_market,
               "Stream the market as fast as the client reads it (load runs)");
  std::string refuse_depth;
  app.add_option("--refuse-depth", refuse_depth,
                 "Answer every depth request with this error, CODE:TEXT (309:Max number ...)");
  bool report_sent = false;
  app.add_flag("--report-sent", report_sent,
               "Print \"sent N\" (market messages so far) every 100 ms");
  CLI11_PARSE(app, argc, argv);
  config.lively_market = !quiet_market;
  // Splits at the first colon, so the text may hold further colons: "309:Max number" gives code
  // 309 and text "Max number". std::atoi gives 0 for a code that is not a number.
  if (!refuse_depth.empty()) {
    const auto colon = refuse_depth.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "gateway-sim: --refuse-depth wants CODE:TEXT\n");
      return 2;
    }
    config.refuse_depth =
        Refusal{std::atoi(refuse_depth.substr(0, colon).c_str()), refuse_depth.substr(colon + 1)};
  }
  config.market_interval = std::chrono::milliseconds(interval_ms);

  // Before the port is announced: a test may signal as soon as it has read it.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGUSR1, on_release);
  // The cast cannot truncate, because --port is range-checked to 0..65535.
  auto sim = GatewaySim::start(config, static_cast<std::uint16_t>(port));
  if (!sim.ok()) {
    std::fprintf(stderr, "gateway-sim: %s\n", sim.error().message.c_str());
    return 1;
  }
  // Tests parse this bare number, so it must come before the listening line.
  if (port == 0) std::printf("%u\n", static_cast<unsigned>((*sim)->port()));
  std::printf("gateway-sim listening on 127.0.0.1:%u (server version %d)\n",
              static_cast<unsigned>((*sim)->port()), config.server_version);
  // Flushes so that a reader on a pipe sees the port at once.
  std::fflush(stdout);

  const auto started = std::chrono::steady_clock::now();
  while (!g_stop) {
    // A value of 0 or below means the loop runs until a signal arrives.
    if (max_seconds > 0 &&
        std::chrono::steady_clock::now() - started > std::chrono::duration<double>(max_seconds))
      break;
    // The 100 ms sleep matches the promised "sent N" period; otherwise the 50 ms sleep bounds how
    // late a signal is noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(report_sent ? 100 : 50));
    // exchange() clears the flag, so each SIGUSR1 leads to one release, made here rather than
    // inside the handler.
    if (g_release.exchange(false)) (*sim)->release_startups();
    if (report_sent) {
      std::printf("sent %llu\n", static_cast<unsigned long long>((*sim)->market_messages()));
      std::fflush(stdout);
    }
  }
  return 0;
}
