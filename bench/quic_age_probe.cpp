// quic-age-probe URL CA_FILE SECONDS [WARMUP_SECONDS]: the viewer's QUIC relay client, on one
// worker thread as in the viewer, subscribed to a relay whose depth updates carry the moment they
// were sent ("@" and the steady clock's nanoseconds as their exchange: relay-sim
// --quic-stamp-depth). Each update is applied to an order book as the depth forwarding task
// applies a batch; its age is taken there. After the warm-up it counts for SECONDS and prints
//   ages p50 <ms> p99 <ms> max <ms> updates <n> cpu <s/s> stalls <n>
// (the process's CPU seconds per second over the same stretch, and the client's warnings of
// stream messages dropped, as stalled or overtaken, from its start), or "no updates" with
// status 1.
#include "book/order_book.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "feed/shutdown_signal.hpp"
#include "relay/quic_client/quic_relay_client.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarnwell;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The ages of the updates applied while `counting`, in nanoseconds.
struct Ages {
  std::mutex mutex;
  std::vector<std::int64_t> ns;
  std::atomic<bool> counting{false};
};

boost::asio::awaitable<void> apply_to_book(core::Receiver<book::DepthUpdate> rx, Ages* ages) {
  book::OrderBook book("LOAD");
  std::vector<book::DepthUpdate> batch;
  std::vector<std::int64_t> seen;
  while (co_await rx.recv_batch(batch)) {
    const std::int64_t now = Clock::now().time_since_epoch().count();
    seen.clear();
    for (auto& update : batch) {
      std::int64_t sent = 0;
      const std::string& ex = update.exchange;
      if (ex.size() > 1 && ex[0] == '@' &&
          std::from_chars(ex.data() + 1, ex.data() + ex.size(), sent).ec == std::errc{}) {
        seen.push_back(now - sent);
      }
      book.apply_update(std::move(update));
    }
    batch.clear();
    if (ages->counting && !seen.empty()) {
      std::lock_guard lock(ages->mutex);
      ages->ns.insert(ages->ns.end(), seen.begin(), seen.end());
    }
  }
}

double percentile_ms(std::vector<std::int64_t>& sorted, double p) {
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return static_cast<double>(sorted[i]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: quic-age-probe URL CA_FILE SECONDS [WARMUP_SECONDS]\n");
    return 2;
  }
  const std::string url = argv[1];
  const double seconds = std::atof(argv[3]);
  const double warmup = argc > 4 ? std::atof(argv[4]) : 3.0;

  // Only what the count below reads: the QUIC client's warnings. Capturing everything would turn
  // on the QUIC library's line for every frame and time the capture instead of the feed.
  logging::Filter warnings_only;
  warnings_only.add({std::string(quic_client::kLogTarget),
                     static_cast<logging::LevelFilter>(logging::Level::Warn)});
  auto capture = logging::install_capture(std::move(warnings_only));
  core::Runtime runtime(1);
  auto signal = feed::ShutdownSignal::create();
  quic_client::QuicClientConfig config;
  config.ca_file = std::filesystem::path(argv[2]);
  auto handle = quic_client::start_quic_client(runtime.executor(), url, "LOAD", std::nullopt, false,
                                               signal.receiver, config);
  Ages ages;
  core::spawn(runtime.executor(), apply_to_book(std::move(handle.depth_rx), &ages));

  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  ages.counting = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ages.counting = false;
  const double cpu =
      (cpu_seconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();

  std::vector<std::int64_t> ns;
  {
    std::lock_guard lock(ages.mutex);
    ns = ages.ns;
  }
  signal.sender.send(true);
  signal.sender.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (ns.empty()) {
    std::printf("no updates\n");
    std::fflush(stdout);
    _exit(1);
  }
  std::sort(ns.begin(), ns.end());
  // The lines of streams dropped (stalled, or overtaken by the messages that waited for them)
  // are folded: each written one stands for itself and the repeats it counts.
  logging::flush_folded_lines();
  std::size_t stalls = 0;
  for (const auto& m : capture->messages(quic_client::kLogTarget)) {
    if (m.find("; dropped") == std::string::npos) continue;
    ++stalls;
    if (const auto at = m.rfind(" ("); at != std::string::npos) {
      std::string digits;
      for (std::size_t i = at + 2;
           i < m.size() && (std::isdigit(static_cast<unsigned char>(m[i])) || m[i] == ','); ++i)
        if (m[i] != ',') digits += m[i];
      if (!digits.empty() && m.find(" more like this", at) != std::string::npos)
        stalls += std::stoull(digits);
    }
  }
  std::printf("ages p50 %.3f p99 %.3f max %.3f updates %zu cpu %.4f stalls %zu\n",
              percentile_ms(ns, 0.50), percentile_ms(ns, 0.99),
              static_cast<double>(ns.back()) / 1e6, ns.size(), cpu, stalls);
  std::fflush(stdout);
  // The runtime's tasks are abandoned with the process, as the viewer's are.
  _exit(0);
}
