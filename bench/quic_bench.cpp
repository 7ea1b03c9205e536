// Depth updates from the relay simulator over loopback QUIC into an OrderBook.
//
// The client and the consumer that applies each update to an OrderBook share a runtime of one
// thread (one core); the simulator has its own. The simulator keeps a bounded number of
// envelopes ahead of the consumer, so it sends as fast as the client takes them. Reported:
// updates per second reaching the book, and the client thread's CPU seconds per 100,000 updates.
#include "book/order_book.hpp"
#include "feed/shutdown_signal.hpp"
#include "relay-sim/quic_relay_endpoint.hpp"
#include "relay/quic_client/quic_relay_client.hpp"
#include "relay/quic_client/quic_test_support.hpp"
#include "sim/l2_encode.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace tarnwell;
using namespace std::chrono_literals;

constexpr std::size_t kUpdates = 200'000;
constexpr std::uint64_t kAhead = 4'000;  // envelopes the simulator may be ahead of the book
constexpr std::size_t kBurst = 64;       // envelopes handed to the simulator at once

struct Rig {
  core::Runtime client_rt{1};
  core::Runtime sim_rt{1};
  quic_test::TestCerts certs = quic_test::TestCerts::make();
  std::unique_ptr<relay_sim::QuicRelaySim> sim;
  feed::ShutdownSignal signal = feed::ShutdownSignal::create();
  std::optional<relay::RelayClientHandle> handle;
  std::atomic<std::uint64_t> applied{0};
  clockid_t client_clock{};
  std::vector<std::vector<std::uint8_t>> envelopes;
  std::uint64_t next_seq = 1;
  bool ready = false;

  Rig() {
    relay_sim::QuicRelaySimOptions options;
    options.cert_pem = certs.pki.server_cert_pem;
    options.key_pem = certs.pki.server_key_pem;
    auto started = relay_sim::QuicRelaySim::start(sim_rt.executor(), options);
    if (!started.ok()) return;
    sim = std::move(started).value();
    quic_client::QuicClientConfig config;
    config.ca_file = certs.files.ca_cert;
    handle = quic_client::start_quic_client(client_rt.executor(), sim->url(), "ABAT",
                                            std::string("bench"), false, signal.receiver, config);
    // The consumer: what the shell's depth forwarding task does with each update.
    auto consume = [](core::Receiver<book::DepthUpdate> rx,
                      std::atomic<std::uint64_t>* applied) -> boost::asio::awaitable<void> {
      book::OrderBook book("ABAT");
      while (auto update = co_await rx.recv()) {
        book.apply_update(std::move(*update));
        applied->fetch_add(1, std::memory_order_release);
      }
    };
    core::spawn(client_rt.executor(), consume(std::move(handle->depth_rx), &applied));
    std::promise<clockid_t> clock;
    boost::asio::post(client_rt.executor(), [&] {
      clockid_t id{};
      pthread_getcpuclockid(pthread_self(), &id);
      clock.set_value(id);
    });
    client_clock = clock.get_future().get();
    ready = relay_sim::QuicRelaySim::wait_until([&] { return sim->subscribers() == 1; }, 5000ms);
  }

  ~Rig() {
    signal.sender.send(true);
    signal.sender.close();
    if (handle) {
      auto flag = handle->connected;
      handle.reset();
      relay_sim::QuicRelaySim::wait_until([&] { return flag.use_count() == 1; }, 5000ms);
    }
    sim.reset();
  }

  // A depth change per envelope, walking over ten rows of each side.
  void encode(std::size_t n) {
    envelopes.clear();
    envelopes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      wire::Depth d{"ABAT",
                    static_cast<std::int32_t>(i % 10),
                    1,
                    i % 2 ? "ask" : "bid",
                    4.20 + static_cast<double>(i % 10) * 0.01,
                    static_cast<std::int64_t>(100 + i % 900),
                    "NSDQ"};
      envelopes.push_back(sim::encode_l2_envelope(wire::L2Envelope{next_seq++, std::move(d)}));
    }
  }

  double cpu_seconds() const {
    timespec ts{};
    clock_gettime(client_clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
};

void run(benchmark::State& state, bool as_streams) {
  Rig rig;
  if (!rig.ready) {
    state.SkipWithError("the client did not subscribe");
    return;
  }
  double total_cpu = 0;
  double total_wall = 0;
  std::uint64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.encode(kUpdates);
    const std::uint64_t base = rig.applied.load();
    state.ResumeTiming();
    const double cpu0 = rig.cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    // Envelopes go out in bursts, as a relay fanning out a busy book would send them.
    for (std::size_t i = 0; i < kUpdates; i += kBurst) {
      while (base + i + kBurst - rig.applied.load(std::memory_order_acquire) > kAhead)
        std::this_thread::yield();
      const std::size_t end = std::min(kUpdates, i + kBurst);
      const std::vector<std::vector<std::uint8_t>> burst(
          rig.envelopes.begin() + static_cast<std::ptrdiff_t>(i),
          rig.envelopes.begin() + static_cast<std::ptrdiff_t>(end));
      if (as_streams) {
        rig.sim->send_streams(burst);  // one stream per envelope, as the relay sends trades
      } else {
        rig.sim->send_datagrams(burst);
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (rig.applied.load(std::memory_order_acquire) < base + kUpdates &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total_cpu += rig.cpu_seconds() - cpu0;
    total_wall += wall;
    total += rig.applied.load() - base;
  }
  state.counters["updates"] = static_cast<double>(total);
  state.counters["updates_per_s"] = static_cast<double>(total) / total_wall;
  state.counters["client_cpu_s_per_100k"] = total_cpu / (static_cast<double>(total) / 100'000.0);
  if (total < kUpdates * state.iterations())
    state.SkipWithError("updates were lost or the run timed out");
}

void BM_QuicDatagramToBook(benchmark::State& state) { run(state, false); }
void BM_QuicStreamToBook(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_QuicDatagramToBook)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_QuicStreamToBook)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
