#include "gateway-sim/gateway_sim.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "gateway-sim/lively_market.hpp"
#include "ibkr_client/tws_protocol.hpp"

namespace tarnwell::gateway_sim {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace out = ibkr_client::outgoing;

namespace {

// Tells the market loop which kind of stream to send for a subscribed request id.
enum class SubscriptionKind { Depth, Trades, MarketData };

struct SimSubscription {
  SubscriptionKind kind = SubscriptionKind::Depth;
  // The row limit for a depth subscription. Other kinds store 0 and never read it.
  int rows = 10;
};

std::string rt_volume_text(const MarketTrade& t, std::int64_t now_ms) {
  return fmt::format("{:.2f};{};{};{};{:.6f};false", t.price, t.size, now_ms, t.total_volume,
                     t.vwap);
}

}  // namespace

// The most bytes one write takes from the outbox.
constexpr std::size_t kWriteBatchBytes = 256 * 1024;

// One client connection. It is used only on the io thread, so its flags need no lock. It is shared
// by the session coroutine, the write loop and the market loop, and lives until the last of them
// ends.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket s) : socket(std::move(s)) {}

  // The writing flag keeps one write loop per session, so batches never interleave on the socket.
  // Bytes queued while a loop runs are picked up by that same loop.
  void write(std::string bytes) {
    if (closed) return;
    outbox.push_back(std::move(bytes));
    if (!writing) {
      writing = true;
      asio::co_spawn(socket.get_executor(), write_loop(shared_from_this()), asio::detached);
    }
  }

  // When a write loop is running, it closes the socket itself after draining, so queued replies
  // such as a conflict error still reach the client.
  void close_after_flush() {
    close_requested = true;
    if (!writing) close_now();
  }

  // Can be called more than once; later calls do nothing. Queued bytes are dropped. Cancelling the
  // market timer wakes run_market with an error so it stops.
  void close_now() {
    if (closed) return;
    closed = true;
    outbox.clear();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    timer_cancel();
  }

  void timer_cancel() {
    if (market_timer) market_timer->cancel();
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) {
    std::string bytes;
    while (!self->outbox.empty() && !self->closed) {
      // Everything queued goes out in one write: a flooding market queues thousands of frames.
      bytes.clear();
      // The size is checked before each append, so a batch can overshoot the limit by one frame,
      // and a single frame larger than the limit goes out whole.
      while (!self->outbox.empty() && bytes.size() < kWriteBatchBytes) {
        bytes += self->outbox.front();
        self->outbox.pop_front();
      }
      auto [ec, n] = co_await asio::async_write(self->socket, asio::buffer(bytes),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) {
        self->close_now();
        break;
      }
    }
    // Cleared after the loop, so the next write spawns a fresh loop. A close requested during the
    // drain is carried out here.
    self->writing = false;
    if (self->close_requested) self->close_now();
  }

  tcp::socket socket;
  std::deque<std::string> outbox;
  bool writing = false;
  bool closed = false;
  bool close_requested = false;
  // Set only once start-up has passed every check and any hold. run_session uses it to decide
  // whether to undo the live count and the live id.
  bool ready = false;
  std::int32_t client_id = 0;
  // Keyed by request id, so repeating a request with the same id replaces the earlier
  // subscription.
  std::map<std::int32_t, SimSubscription> subscriptions;
  // Created only by run_market, and stays null for sessions without a market.
  std::unique_ptr<asio::steady_timer> market_timer;
};

// Owned through shared_ptr, so posted handlers and the io thread's coroutines keep it alive past
// the owner's calls.
struct GatewaySim::Impl : std::enable_shared_from_this<GatewaySim::Impl> {
  explicit Impl(GatewaySimConfig c)
      : config(std::move(c)),
        acceptor(io),
        release_timer(io, asio::steady_timer::time_point::max()) {
    holding = config.hold_startups;
  }

  GatewaySimConfig config;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  std::future<void> finished;  // ready once the context has run out of work

  // Shared with the test thread.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Every parsed client message in arrival order, including START_API.
  std::vector<ClientMessage> received;
  std::vector<std::int32_t> start_ids;
  // The number of sessions currently ready. It goes up and down only through set_live.
  std::size_t live = 0;
  // Scripted start-up outcomes, consumed one per START_API. Conflicts are used up before closes.
  int conflicts_left = 0;
  int closes_left = 0;

  // Only on the simulator's thread.
  std::vector<std::shared_ptr<Session>> sessions;
  // The most recently readied session. send_raw and close_latest act on it and do nothing once it
  // is gone.
  std::weak_ptr<Session> latest;
  // A multiset, because the same client id can be live twice when reject_ids_in_use is off.
  // run_session therefore erases one instance through find.
  std::multiset<std::int32_t> live_ids;
  bool holding = false;
  asio::steady_timer release_timer;  // held start-ups wait on it; cancelled to let them go

  // The lock is released before notifying, so woken waiters do not block on it at once.
  void record(const ClientMessage& m) {
    {
      std::lock_guard lock(mutex);
      received.push_back(m);
      if (m.message_id == out::kStartApi) start_ids.push_back(m.request_id);
    }
    changed.notify_all();
  }

  void set_live(long delta) {
    {
      std::lock_guard lock(mutex);
      live = static_cast<std::size_t>(static_cast<long>(live) + delta);
    }
    changed.notify_all();
  }

  // The next `n` bytes; nothing once the client is gone.
  static asio::awaitable<std::optional<std::string>> read_exact(tcp::socket& socket,
                                                                std::size_t n) {
    // A zero length returns an empty string without reading. An empty frame is then refused later
    // by read_client_message.
    std::string bytes(n, '\0');
    if (n == 0) co_return bytes;
    auto [ec, got] =
        co_await asio::async_read(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return bytes;
  }

  static asio::awaitable<std::optional<std::string>> read_frame(tcp::socket& socket) {
    auto prefix = co_await read_exact(socket, 4);
    if (!prefix) co_return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(prefix->data());
    // Decodes the big-endian prefix that frame writes, so 00 00 01 00 means 256. A length over
    // kMaxMessageBytes ends the session instead of allocating the buffer.
    const std::size_t length =
        (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (length > ibkr_client::kMaxMessageBytes) co_return std::nullopt;
    co_return co_await read_exact(socket, length);
  }

  // For example, "v100..193" with version 176 gives lo 100 and hi 193, so the range is admitted. A
  // missing "v" or "..", or a number that does not parse, refuses it.
  static bool range_admits(std::string_view range, int version) {
    // "v100..193"
    if (range.size() < 2 || range.front() != 'v') return false;
    const auto dots = range.find("..");
    if (dots == std::string_view::npos) return false;
    int lo = 0, hi = 0;
    auto a = range.substr(1, dots - 1), b = range.substr(dots + 2);
    if (std::from_chars(a.data(), a.data() + a.size(), lo).ec != std::errc()) return false;
    if (std::from_chars(b.data(), b.data() + b.size(), hi).ec != std::errc()) return false;
    return version >= lo && version <= hi;
  }

  // Re-arms itself after every accept. Closing the acceptor fails the pending accept and ends the
  // chain.
  void accept_next() {
    acceptor.async_accept(
        [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
          if (ec) return;  // the acceptor was closed
          if (self->config.socket_send_buffer > 0) {
            boost::system::error_code ignored;
            socket.set_option(asio::socket_base::send_buffer_size(self->config.socket_send_buffer),
                              ignored);
          }
          auto session = std::make_shared<Session>(std::move(socket));
          self->sessions.push_back(session);
          // Keeping the session in sessions lets stop close every connection, including ones still
          // in the handshake or held.
          asio::co_spawn(self->io, self->run_session(session), asio::detached);
          self->accept_next();
        });
  }

  // Whatever way serve ends, the live bookkeeping is undone only for sessions that became ready.
  // The close waits for the outbox, so a final error message is still delivered.
  asio::awaitable<void> run_session(std::shared_ptr<Session> s) {
    co_await serve(s);
    if (s->ready) {
      live_ids.erase(live_ids.find(s->client_id));
      set_live(-1);
    }
    s->close_after_flush();
    std::erase(sessions, s);
  }

  // The handshake must arrive in order: the 4-byte "API\0" opening, a version-range frame, then a
  // START_API message. Any other input ends the session.
  asio::awaitable<void> serve(std::shared_ptr<Session> s) {
    const int sv = config.server_version;
    auto opening = co_await read_exact(s->socket, 4);
    if (!opening || *opening != std::string("API\0", 4)) co_return;
    auto range = co_await read_frame(s->socket);
    if (!range || !range_admits(*range, sv)) co_return;
    s->write(frame(server_hello(sv, config.connection_time)));

    auto start_payload = co_await read_frame(s->socket);
    if (!start_payload) co_return;
    auto start = read_client_message(*start_payload);
    if (!start || start->message_id != out::kStartApi) co_return;
    record(*start);
    s->client_id = start->request_id;

    bool conflict = false, close_alone = false;
    {
      std::lock_guard lock(mutex);
      if (conflicts_left > 0) {
        --conflicts_left;
        conflict = true;
      } else if (closes_left > 0) {
        --closes_left;
        close_alone = true;
      }
    }
    // Only ids of sessions already ready count, since held sessions enter live_ids only after
    // release. A scripted outcome takes precedence over this check.
    if (!conflict && !close_alone && config.reject_ids_in_use && live_ids.count(s->client_id) > 0)
      conflict = true;
    // Returning after the error lets run_session close after flushing, so the client sees the
    // error and then the end of the stream.
    if (conflict) {
      s->write(frame(error_message(sv, -1, config.conflict_code, config.conflict_text)));
      co_return;
    }
    if (close_alone) {
      for (const auto& notice : config.notices_before_close)
        s->write(frame(error_message(sv, -1, notice.code, notice.text)));
      co_return;
    }
    // release_timer never expires on its own. Only a cancel from release_startups or stop wakes
    // these waiters, and the loop rechecks holding because a cancel can come from stop.
    while (holding && !s->closed) {
      co_await release_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (s->closed) co_return;

    // ready is set before the live id and count change, so run_session undoes exactly what was
    // done here.
    s->ready = true;
    live_ids.insert(s->client_id);
    latest = s;
    set_live(+1);
    // Start-up replies go out in this order: managed accounts, configured notices, next valid id,
    // then optional farm notices.
    s->write(frame(managed_accounts(config.managed_accounts)));
    for (const auto& notice : config.notices_before_ready)
      s->write(frame(error_message(sv, -1, notice.code, notice.text)));
    s->write(frame(next_valid_id(config.next_valid_id)));
    if (config.startup_notices) {
      s->write(frame(error_message(sv, -1, 2104, "Market data farm connection is OK:usfarm")));
      s->write(frame(error_message(sv, -1, 2106, "HMDS data farm connection is OK:ushmds")));
      s->write(frame(error_message(sv, -1, 2158, "Sec-def data farm connection is OK:secdefnj")));
    }
    std::shared_ptr<LivelyMarket> market;
    if (config.lively_market) {
      // The seed is offset by the client id, so sessions with different client ids get different
      // markets from one configured seed.
      market = std::make_shared<LivelyMarket>(
          config.seed + static_cast<std::uint64_t>(s->client_id), config.start_price);
      asio::co_spawn(io, run_market(s, market), asio::detached);
    }

    // Reads until the client disconnects or sends a payload that does not parse. Each message is
    // recorded before it is answered.
    for (;;) {
      auto payload = co_await read_frame(s->socket);
      if (!payload) co_return;
      auto message = read_client_message(*payload);
      if (!message) co_return;
      record(*message);
      answer(*s, *message, market.get());
    }
  }

  // A refusal sends an error carrying the request's id and subscribes nothing, so the market loop
  // never streams to that id.
  void refuse_or_subscribe(Session& s, const ClientMessage& m,
                           const std::optional<Refusal>& refusal, SimSubscription sub) {
    if (refusal) {
      s.write(
          frame(error_message(config.server_version, m.request_id, refusal->code, refusal->text)));
      return;
    }
    s.subscriptions[m.request_id] = sub;
  }

  // Only the cases below get replies. Every other message is still recorded by serve.
  void answer(Session& s, const ClientMessage& m, LivelyMarket* market) {
    const int sv = config.server_version;
    switch (m.message_id) {
      case out::kReqContractData: {
        const auto& a = config.contract_details;
        switch (a.kind) {
          case ContractDetailsAnswer::Kind::OneForSymbol: {
            ContractRecord r;
            r.symbol = r.local_symbol = request_symbol(m);
            r.long_name = r.symbol + " Holdings Inc";
            s.write(frame(contract_data(sv, m.request_id, r)));
            s.write(frame(contract_data_end(m.request_id)));
            break;
          }
          case ContractDetailsAnswer::Kind::Records:
            for (const auto& r : a.records) s.write(frame(contract_data(sv, m.request_id, r)));
            s.write(frame(contract_data_end(m.request_id)));
            break;
          case ContractDetailsAnswer::Kind::Error:
            s.write(frame(error_message(sv, m.request_id, a.error_code, a.error_text)));
            break;
          // No reply at all, so a client waiting for contract details gets nothing back.
          case ContractDetailsAnswer::Kind::Silent: break;
        }
        break;
      }
      case out::kReqMktDepth: {
        // The row count's field index depends on the server version. If the field is absent or
        // does not parse, rows stays 10, because from_chars leaves it unchanged on error.
        const std::size_t rows_at =
            sv >= ibkr_client::server_version::kMarketDepthPrimaryExchange ? 15 : 14;
        int rows = 10;
        if (rows_at < m.fields.size()) {
          const auto& f = m.fields[rows_at];
          std::from_chars(f.data(), f.data() + f.size(), rows);
        }
        refuse_or_subscribe(s, m, config.refuse_depth, {SubscriptionKind::Depth, rows});
        if (market && !config.refuse_depth) {
          // The current book is sent at once as a snapshot, and later changes arrive from
          // run_market.
          for (const auto& c : market->snapshot(rows)) send_row(s, m.request_id, c);
        }
        break;
      }
      case out::kReqTickByTickData:
        refuse_or_subscribe(s, m, config.refuse_trades, {SubscriptionKind::Trades, 0});
        break;
      case out::kReqMktData:
        refuse_or_subscribe(s, m, config.refuse_market_data, {SubscriptionKind::MarketData, 0});
        if (market && !config.refuse_market_data) {
          s.write(frame(market_data_type(m.request_id, 1)));
          s.write(frame(tick_req_params(m.request_id)));
        }
        break;
      case out::kCancelMktDepth:
      case out::kCancelTickByTickData:
      // Removes whatever subscription holds this request id, whichever cancel was sent.
      case out::kCancelMktData: s.subscriptions.erase(m.request_id); break;
      case out::kReqCurrentTime:
        if (config.answer_current_time) {
          const auto now = std::chrono::system_clock::now().time_since_epoch();
          s.write(
              frame(current_time(std::chrono::duration_cast<std::chrono::seconds>(now).count())));
        }
        break;
      default: break;
    }
  }

  // Frames a flooding session may have queued before its market pauses.
  static constexpr std::size_t kFloodBacklog = 512;

  // Atomic because the test thread reads these counters without taking the mutex.
  std::atomic<std::uint64_t> market_messages{0};
  std::atomic<std::uint64_t> flood_waits{0};

  void send_row(Session& s, std::int32_t request_id, const BookRowChange& c) {
    ++market_messages;
    const int sv = config.server_version;
    // A change with a market maker goes out as the L2 message, which adds a smart-depth flag under
    // new enough versions.
    if (c.market_maker) {
      s.write(frame(market_depth_l2(sv, request_id, c.position, *c.market_maker, c.operation,
                                    c.side, c.price, c.size)));
    } else {
      s.write(
          frame(market_depth(sv, request_id, c.position, c.operation, c.side, c.price, c.size)));
    }
  }

  asio::awaitable<void> run_market(std::shared_ptr<Session> s,
                                   std::shared_ptr<LivelyMarket> market) {
    s->market_timer = std::make_unique<asio::steady_timer>(io);
    const int sv = config.server_version;
    std::size_t steps_since_pause = 0;
    while (!s->closed) {
      // A lively market pauses between steps. A flood pauses only while the client has not taken
      // what was queued, and for a moment every few hundred steps so the session's reads get a
      // turn; the pause is short, so the socket never runs dry.
      std::optional<std::chrono::steady_clock::duration> pause;
      // For example, with flood_market on and 600 frames queued, the loop pauses 200µs. If 600 are
      // still queued after the pause, it counts a flood wait and pauses again without stepping.
      // Otherwise a zero pause after 512 unpaused steps yields so reads can run.
      if (!config.flood_market) {
        pause = config.market_interval;
      } else if (s->outbox.size() >= kFloodBacklog) {
        pause = std::chrono::microseconds(200);
      } else if (++steps_since_pause >= kFloodBacklog) {
        pause = std::chrono::microseconds(0);
      }
      if (pause) {
        // Any pause restarts the count of steps since the last pause.
        steps_since_pause = 0;
        s->market_timer->expires_after(*pause);
        auto [ec] = co_await s->market_timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || s->closed) break;
        // Still backed up: look again after the next pause, without adding to the backlog.
        if (config.flood_market && s->outbox.size() >= kFloodBacklog) {
          ++flood_waits;
          continue;
        }
      }
      // The market is stepped with the largest row count of any depth subscription, or 0 when
      // there is none.
      int rows = 0;
      for (const auto& [id, sub] : s->subscriptions) {
        if (sub.kind == SubscriptionKind::Depth) rows = std::max(rows, sub.rows);
      }
      const auto step = market->step(rows);
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
      const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
      for (const auto& [id, sub] : s->subscriptions) {
        switch (sub.kind) {
          case SubscriptionKind::Depth:
            for (const auto& c : step.depth) {
              // Each depth subscription gets only the changes inside its own row limit.
              if (c.position < sub.rows) send_row(*s, id, c);
            }
            break;
          case SubscriptionKind::Trades:
            if (step.trade) {
              ++market_messages;
              s->write(frame(tick_by_tick_trade(sv, id, now_s, step.trade->price, step.trade->size,
                                                step.trade->exchange)));
            }
            break;
          case SubscriptionKind::MarketData:
            if (step.trade) {
              // Matches the three frames written below for each trade.
              market_messages += 3;
              s->write(frame(tick_price(sv, id, 4, step.trade->price, step.trade->size)));
              s->write(frame(tick_size(sv, id, 8, step.trade->total_volume)));
              s->write(frame(tick_string(id, 48, rt_volume_text(*step.trade, now_ms))));
            }
            break;
        }
      }
    }
  }

  // Posted so the closes run on the io thread. Cancelling release_timer wakes held start-ups,
  // which then find their session closed and return.
  void stop() {
    asio::post(io, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor.close(ignored);
      for (auto& s : self->sessions) s->close_now();
      self->release_timer.cancel();  // held start-ups see their session closed
    });
  }
};

GatewaySim::GatewaySim(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Result<std::unique_ptr<GatewaySim>> GatewaySim::start(GatewaySimConfig config,
                                                            std::uint16_t port) {
  // The scripted counts are set before the io thread starts, so no lock is needed yet.
  auto impl = std::make_shared<Impl>(std::move(config));
  impl->conflicts_left = impl->config.conflicts;
  impl->closes_left = impl->config.startup_closes;
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, which port() then reports.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return core::Error(
        fmt::format("gateway simulator: listening on 127.0.0.1:{} failed: {}", port, ec.message()));
  impl->accept_next();
  std::promise<void> finished;
  impl->finished = finished.get_future();
  // The thread holds its own impl reference and signals finished once run returns, which the
  // destructor waits on.
  impl->thread = std::thread([impl, finished = std::move(finished)]() mutable {
    impl->io.run();
    finished.set_value();
  });
  return std::unique_ptr<GatewaySim>(new GatewaySim(std::move(impl)));
}

GatewaySim::~GatewaySim() {
  // Closing the acceptor and every session lets each pending operation finish, so the context
  // runs out of work and its thread ends; a stop after a grace period covers anything stuck.
  impl_->stop();
  // Gives up to 5 seconds for the context to drain before forcing it to stop, so the join cannot
  // hang.
  if (impl_->finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t GatewaySim::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

int GatewaySim::server_version() const { return impl_->config.server_version; }

std::vector<ClientMessage> GatewaySim::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// Counts matches from the start of the recording, not from this call, so index 1 means the second
// such message ever received. Returns nullopt if none arrives before the timeout.
std::optional<ClientMessage> GatewaySim::wait_for_request(int message_id,
                                                          std::chrono::milliseconds timeout,
                                                          std::size_t index) const {
  std::unique_lock lock(impl_->mutex);
  std::optional<ClientMessage> found;
  impl_->changed.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& m : impl_->received) {
      if (m.message_id == message_id && seen++ == index) {
        found = m;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::int32_t> GatewaySim::start_api_client_ids() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->start_ids;
}

bool GatewaySim::wait_for_live_sessions(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Waits for exact equality, so it can also wait for the live count to fall back to a lower
  // number.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->live == count; });
}

void GatewaySim::send(const Fields& fields) { send_raw(frame(fields)); }

// The bytes go to the latest ready session only and are dropped when there is none.
void GatewaySim::send_raw(std::string bytes) {
  asio::post(impl_->io, [impl = impl_, bytes = std::move(bytes)]() mutable {
    if (auto s = impl->latest.lock()) s->write(std::move(bytes));
  });
}

std::uint64_t GatewaySim::market_messages() const { return impl_->market_messages.load(); }
std::uint64_t GatewaySim::flood_waits() const { return impl_->flood_waits.load(); }

void GatewaySim::release_startups() {
  asio::post(impl_->io, [impl = impl_] {
    // holding is cleared before the cancel, so woken waiters leave their loop and later start-ups
    // are not held.
    impl->holding = false;
    impl->release_timer.cancel();
  });
}

void GatewaySim::answer_current_time(bool answer) {
  // Posted, so config is changed only on the io thread, where answer reads it.
  asio::post(impl_->io, [impl = impl_, answer] { impl->config.answer_current_time = answer; });
}

void GatewaySim::close_latest() {
  asio::post(impl_->io, [impl = impl_] {
    if (auto s = impl->latest.lock()) s->close_after_flush();
  });
}

}  // namespace tarnwell::gateway_sim
