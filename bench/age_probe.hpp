// What the feed age probes share: the viewer's relay client on one worker thread, as in the
// viewer, subscribed to a relay whose depth updates carry the moment they were sent ("@" and the
// steady clock's nanoseconds as their exchange: relay-sim --quic-stamp-depth). Each update is
// applied to an order book as the depth forwarding task applies a batch; its age is taken there.
// After the warm-up the probe counts for its seconds and prints
//   ages p50 <ms> p99 <ms> max <ms> updates <n> cpu <s/s>
// (the process's CPU seconds per second over the same stretch) and what the probe adds, or
// "no updates" with status 1.
#pragma once

#include "book/order_book.hpp"
#include "core/channel.hpp"
#include "core/runtime.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::age_probe {

using Clock = std::chrono::steady_clock;

inline double cpu_seconds() {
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

inline boost::asio::awaitable<void> apply_to_book(core::Receiver<book::DepthUpdate> rx,
                                                  Ages* ages) {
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

// What one probe run counted.
struct Counted {
  std::vector<std::int64_t> ns;  // sorted
  double cpu = 0;                // CPU seconds per second
};

// Applies the depth updates of `depth_rx` on `runtime`; after `warmup` seconds counts for
// `seconds`.
inline Counted count_ages(core::Runtime& runtime, core::Receiver<book::DepthUpdate> depth_rx,
                          double warmup, double seconds) {
  Ages ages;
  core::spawn(runtime.executor(), apply_to_book(std::move(depth_rx), &ages));
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  ages.counting = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ages.counting = false;
  Counted counted;
  counted.cpu = (cpu_seconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  {
    std::lock_guard lock(ages.mutex);
    counted.ns = ages.ns;
  }
  std::sort(counted.ns.begin(), counted.ns.end());
  return counted;
}

inline double percentile_ms(const std::vector<std::int64_t>& sorted, double p) {
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return static_cast<double>(sorted[i]) / 1e6;
}

// Prints the figures and `more` on one line; "no updates" and status 1 when none was counted.
// The runtime's tasks are abandoned with the process, as the viewer's are.
[[noreturn]] inline void report_and_exit(const Counted& counted, const std::string& more) {
  if (counted.ns.empty()) {
    std::printf("no updates\n");
    std::fflush(stdout);
    _exit(1);
  }
  std::printf("ages p50 %.3f p99 %.3f max %.3f updates %zu cpu %.4f%s\n",
              percentile_ms(counted.ns, 0.50), percentile_ms(counted.ns, 0.99),
              static_cast<double>(counted.ns.back()) / 1e6, counted.ns.size(), counted.cpu,
              more.c_str());
  std::fflush(stdout);
  _exit(0);
}

}  // namespace tarnwell::age_probe
