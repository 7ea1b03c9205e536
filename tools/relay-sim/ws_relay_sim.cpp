// The only source file of the relay simulator that compiles Beast.
#include "relay-sim/ws_relay_sim.hpp"

#include "relay-sim/ws_sim_text.hpp"
#include "sim/l2_encode.hpp"
#include "sim/market.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <thread>

namespace tarnwell::relay_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Every await returns its error_code in a tuple instead of throwing, and each caller checks it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Generated messages waiting for a slow client beyond this are not made (the market pauses).
constexpr std::size_t kGeneratedBacklog = 1000;

// Runs of frames waiting for a slow client beyond this are dropped: a load offered faster than
// the client reads is not kept in memory without bound.
constexpr std::size_t kFramesBacklog = 200;

// One instruction for a session's writer: Text and Binary are WebSocket messages, Frames are raw
// bytes written below the WebSocket layer, and the other kinds are actions carried in the same
// queue so they take effect after what is already queued.
struct Outgoing {
  enum class Kind { Text, Binary, Frames, Ping, Close, Drop, Reset, Silence, Deaf };
  Kind kind = Kind::Text;
  std::string payload;
};

// State of one upgraded connection, apart from its stream type, so plain and TLS sessions share
// one list; touched only on the io_context's thread.
struct SessionBase {
  SessionBase(asio::any_io_executor ex, std::size_t id_, WsEndpointKind endpoint_)
      : id(id_), endpoint(endpoint_), wake(ex), unread(ex, asio::steady_timer::time_point::max()) {}
  virtual ~SessionBase() = default;

  // The cancel wakes a writer waiting on wake; a writer busy writing finds the queue non-empty at
  // its next check instead.
  void push(Outgoing out) {
    queue.push_back(std::move(out));
    wake.cancel();
  }

  std::size_t id;
  WsEndpointKind endpoint;
  std::deque<Outgoing> queue;
  asio::steady_timer wake;    // cancelled to wake the writer
  asio::steady_timer unread;  // never expires: the reader waits on it while it reads nothing
  // Set once, by end_session; the writer, the generator and text_pings all stop on it.
  bool ended = false;
  bool silent = false;  // ended without a word: the socket stays open, unread
  bool reading = true;  // the reader still reads (and so answers a Ping)
  bool deaf = false;    // reads nothing more after the current message, but goes on writing
  // Keeps a repeated subscribe from starting a second generator.
  bool generating = false;
  bool wants_luld = false;
  std::string symbol;
};

}  // namespace

// Only text frames of that endpoint, in arrival order.
std::vector<std::string> WsRelayObserved::texts(WsEndpointKind endpoint) const {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.endpoint == endpoint && f.kind == ReceivedFrame::Kind::Text) out.push_back(f.payload);
  }
  return out;
}

std::size_t WsRelayObserved::count(ReceivedFrame::Kind kind, WsEndpointKind endpoint) const {
  std::size_t n = 0;
  // The bool adds as 0 or 1.
  for (const auto& f : frames) n += f.endpoint == endpoint && f.kind == kind;
  return n;
}

// All sessions live on one io_context run by a single thread, so session fields need no lock; only
// seen, read by caller threads, is guarded by mutex and changed.
struct WsRelaySim::Impl {
  explicit Impl(WsRelayConfig c) : config(std::move(c)), acceptor(io) {}

  // Declared in this order so that the io_context (and the coroutines it holds) goes before the
  // TLS context and the observed state that they refer to.
  WsRelayConfig config;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  WsRelayObserved seen;
  // Atomic because it is set from a caller's thread and read by the io thread at each request.
  std::atomic<HandshakeFault> fault{HandshakeFault::None};
  std::optional<ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::vector<std::shared_ptr<SessionBase>> sessions;  // the simulator's thread only
  // Holds silenced sessions so their sockets stay open after their coroutines end; released in the
  // destructor.
  std::vector<std::shared_ptr<SessionBase>> silenced;  // kept open and unread until the end
  std::size_t next_id = 0;
  std::thread thread;

  template <class F>
  void record(F&& update) {
    {
      std::lock_guard lock(mutex);
      update(seen);
    }
    // Notifies after unlocking, so a woken wait_until can take the mutex straight away.
    changed.notify_all();
  }

  void to_endpoint(WsEndpointKind endpoint, Outgoing out) {
    // Posted so the session list is touched only on the io thread; sessions upgraded after the
    // post runs get nothing.
    asio::post(io, [this, endpoint, out = std::move(out)] {
      for (auto& s : sessions) {
        if (s->endpoint != endpoint || s->ended) continue;
        // Only Frames are dropped at a backlog of 200; every other kind is always queued, so a
        // Close still arrives behind a full queue.
        if (out.kind == Outgoing::Kind::Frames && s->queue.size() >= kFramesBacklog) continue;
        s->push(out);
      }
    });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      // An error (the acceptor closed or the io_context stopped) ends the loop for good.
      if (ec) co_return;
      record([](WsRelayObserved& s) { ++s.tcp_connections; });
      asio::co_spawn(io, handle_connection(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> handle_connection(tcp::socket socket) {
    // Turns off Nagle's merging so each write can go out in its own segment.
    if (config.frame_per_segment) {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
    }
    // Set in start only when both certificate and key were given.
    if (tls) {
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
      if (ec) co_return;  // e.g. the client refused the certificate
      co_await serve_http(std::move(stream));
    } else {
      co_await serve_http(beast::tcp_stream(std::move(socket)));
    }
  }

  // The response asks to close the connection; write errors are ignored and both directions are
  // shut down afterwards.
  template <class Stream>
  asio::awaitable<void> refuse(Stream& stream, const http::request<http::string_body>& req,
                               http::status status, std::string body) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    // clang-tidy 14 takes the coroutine's own use of its parameters for a use after the move.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    (void)co_await http::async_write(stream, res, kAwait);
    error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  template <class Stream>
  asio::awaitable<void> serve_http(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [read_ec, n] = co_await http::async_read(stream, buffer, req, kAwait);
    if (read_ec) co_return;
    const std::string target(req.target());
    // Recorded before the fault and the checks, so refused and stalled requests appear in targets
    // too.
    record([&](WsRelayObserved& s) { s.targets.push_back(target); });

    // Read once per request, so a change applies to requests read later.
    switch (fault.load()) {
      case HandshakeFault::Stall: {
        // Hold the connection without an answer until the client goes away.
        char sink[256];
        for (;;) {
          // Reads the TCP socket under any TLS layer and discards the bytes, only to notice when
          // the client goes away.
          auto [ec, got] = co_await beast::get_lowest_layer(stream).socket().async_read_some(
              asio::buffer(sink), kAwait);
          if (ec) co_return;
        }
      }
      case HandshakeFault::Refuse:
        co_await refuse(stream, req, http::status::forbidden, "refused");
        co_return;
      case HandshakeFault::None: break;
    }

    const auto path = target_path(target);
    WsEndpointKind endpoint;
    // Checks run in this order: an unknown path gets 404 whatever its key, a known path with a
    // wrong api_key gets 401, and only then is the upgrade itself checked.
    if (path == kDepthPath) {
      endpoint = WsEndpointKind::Depth;
    } else if (path == kLuldPath) {
      endpoint = WsEndpointKind::Luld;
    } else {
      co_await refuse(stream, req, http::status::not_found, "no such endpoint");
      co_return;
    }
    // An empty configured key disables the check.
    if (!config.api_key.empty() && query_parameter(target, "api_key") != config.api_key) {
      co_await refuse(stream, req, http::status::unauthorized, "invalid api_key");
      co_return;
    }
    if (!websocket::is_upgrade(req)) {
      co_await refuse(stream, req, http::status::bad_request, "not a WebSocket upgrade");
      co_return;
    }
    co_await serve_websocket(std::move(stream), std::move(req), endpoint);
  }

  // Templated on the stream type so plain and TLS connections share SessionBase and its queue.
  template <class Stream>
  struct Session final : SessionBase {
    Session(Stream stream, std::size_t id_, WsEndpointKind endpoint_)
        : SessionBase(stream.get_executor(), id_, endpoint_), ws(std::move(stream)) {}
    websocket::stream<Stream> ws;
  };

  template <class Stream>
  asio::awaitable<void> serve_websocket(Stream stream, http::request<http::string_body> req,
                                        WsEndpointKind endpoint) {
    // Ids start at 1 and also seed the generated market, so the market a session sees depends on
    // the order of upgrades; a failed accept still uses an id.
    auto session = std::make_shared<Session<Stream>>(std::move(stream), ++next_id, endpoint);
    auto [ec] = co_await session->ws.async_accept(req, kAwait);
    if (ec) co_return;
    // Listed only after a successful accept, so pushes never reach a connection that never
    // upgraded.
    sessions.push_back(session);
    record([&](WsRelayObserved& s) {
      if (endpoint == WsEndpointKind::Depth) {
        ++s.depth_upgrades;
        ++s.depth_open;
      } else {
        ++s.luld_upgrades;
        ++s.luld_open;
      }
    });
    // Records the client's control frames as the read loop meets them; any frame that is neither
    // ping nor pong is recorded as Close.
    session->ws.control_callback([this, id = session->id, endpoint](websocket::frame_type kind,
                                                                    beast::string_view data) {
      const auto k = kind == websocket::frame_type::ping   ? ReceivedFrame::Kind::Ping
                     : kind == websocket::frame_type::pong ? ReceivedFrame::Kind::Pong
                                                           : ReceivedFrame::Kind::Close;
      record([&](WsRelayObserved& s) { s.frames.push_back({id, endpoint, k, std::string(data)}); });
    });
    // The writer and the ping task run detached; this coroutine goes on as the reader.
    asio::co_spawn(io, write_loop(session), asio::detached);
    if (config.text_ping_interval.count() > 0)
      asio::co_spawn(io, text_pings(session), asio::detached);
    co_await read_loop(session);
  }

  template <class Stream>
  asio::awaitable<void> read_loop(std::shared_ptr<Session<Stream>> session) {
    // Clears reading on every way out, including the early returns, which cut_off_reading polls
    // for.
    struct Stopped {
      SessionBase& session;
      ~Stopped() { session.reading = false; }
    } stopped{*session};
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await session->ws.async_read(buffer, kAwait);
      // Checked before the error: a read cut off by Silence returns quietly, since the writer has
      // already run end_session.
      if (session->silent) co_return;  // the read was cut off to stop answering
      if (ec) break;
      if (session->ws.got_text()) {
        std::string text = beast::buffers_to_string(buffer.data());
        // Runs before the frame is recorded, so a waiter that sees the command also sees its
        // effect on the session.
        on_command(session, text);
        record([&](WsRelayObserved& s) {
          s.frames.push_back(
              {session->id, session->endpoint, ReceivedFrame::Kind::Text, std::move(text)});
        });
      }
      // async_read appends to the buffer, so it is cleared before the next message.
      buffer.clear();
      if (session->deaf) {
        // The client's bytes pile up in the system's buffers from now on; the session ends when
        // a write fails.
        (void)co_await session->unread.async_wait(kAwait);
        co_return;
      }
    }
    // Reached when the client closes or the read fails.
    end_session(session);
  }

  void end_session(const std::shared_ptr<SessionBase>& session) {
    // Idempotent: the reader, the writer and Silence may each call it, but the counters drop only
    // once.
    if (session->ended) return;
    session->ended = true;
    // Both timers are cancelled so a waiting writer and a deaf reader return.
    session->wake.cancel();
    session->unread.cancel();
    std::erase(sessions, session);
    record([&](WsRelayObserved& s) {
      if (session->endpoint == WsEndpointKind::Depth) {
        --s.depth_open;
      } else {
        --s.luld_open;
      }
    });
  }

  void on_command(const std::shared_ptr<SessionBase>& session, const std::string& text) {
    const auto command = parse_client_command(text);
    // Unparseable text is ignored and only recorded.
    if (!command) return;
    if (command->action == "subscribe_luld") session->wants_luld = true;
    if (command->action == "subscribe") {
      session->symbol = command->symbol;
      // The symbol is read once when the generator starts, so a later subscribe changes
      // session->symbol but not the running market.
      if (config.generate_market && !session->generating) {
        session->generating = true;
        asio::co_spawn(io, generate(session), asio::detached);
      }
    }
  }

  // The depth endpoint streams every message of a generated market (LULD messages only after
  // subscribe_luld); the LULD endpoint streams the market's bands as "Luld" text messages.
  asio::awaitable<void> generate(std::shared_ptr<SessionBase> session) {
    sim::MarketConfig market_config;
    if (!session->symbol.empty()) market_config.symbol = session->symbol;
    // A seed per session gives each connection its own market.
    market_config.seed = session->id;
    sim::Market market(market_config);
    asio::steady_timer pace(io);
    while (!session->ended) {
      pace.expires_after(config.market_interval);
      (void)co_await pace.async_wait(kAwait);
      // At a backlog of 1000 the tick is skipped without calling next, so the market pauses
      // instead of losing messages; the loop then rechecks ended.
      if (session->ended || session->queue.size() >= kGeneratedBacklog) continue;
      auto envelope = market.next();
      const auto* luld = std::get_if<wire::Luld>(&envelope.message);
      // The LULD endpoint gets only band messages as text; the depth endpoint gets all others as
      // binary, plus bands once subscribe_luld was seen.
      if (session->endpoint == WsEndpointKind::Luld) {
        if (luld)
          session->push(
              {Outgoing::Kind::Text, luld_text(luld->symbol, luld->limit_up, luld->limit_down)});
      } else if (!luld || session->wants_luld) {
        auto bytes = sim::encode_l2_envelope(envelope);
        session->push({Outgoing::Kind::Binary, std::string(bytes.begin(), bytes.end())});
      }
    }
  }

  asio::awaitable<void> text_pings(std::shared_ptr<SessionBase> session) {
    asio::steady_timer pace(io);
    while (!session->ended) {
      pace.expires_after(config.text_ping_interval);
      (void)co_await pace.async_wait(kAwait);
      // Rechecked after the wait, since the session may have ended meanwhile.
      if (!session->ended) session->push({Outgoing::Kind::Text, ping_text()});
    }
  }

  // A read of the WebSocket layer that was waiting to answer a Ping when the cancel came goes
  // on with a read of its own after the answer, which that cancel did not reach: cancel again
  // until the reader has stopped.
  template <class Stream>
  asio::awaitable<void> cut_off_reading(std::shared_ptr<Session<Stream>> session) {
    auto& socket = beast::get_lowest_layer(session->ws).socket();
    asio::steady_timer again(io);
    // Cancels the socket every 5 ms until the reader's Stopped guard clears reading.
    while (session->reading) {
      error_code ec;
      socket.cancel(ec);
      again.expires_after(std::chrono::milliseconds(5));
      (void)co_await again.async_wait(kAwait);
    }
  }

  template <class Stream>
  asio::awaitable<void> write_loop(std::shared_ptr<Session<Stream>> session) {
    auto& ws = session->ws;
    for (;;) {
      while (session->queue.empty() && !session->ended) {
        // Expiring at max means only a cancel from push or end_session ends the wait; the loop
        // rechecks because a cancel may come before anything is queued.
        session->wake.expires_at(asio::steady_timer::time_point::max());
        (void)co_await session->wake.async_wait(kAwait);
      }
      // Messages still queued when the session ended are dropped.
      if (session->ended) co_return;
      Outgoing out = std::move(session->queue.front());
      session->queue.pop_front();
      error_code ec;
      auto& socket = beast::get_lowest_layer(ws).socket();
      switch (out.kind) {
        case Outgoing::Kind::Text:
        case Outgoing::Kind::Binary: {
          // One stream carries both kinds, so the message type is set before every write.
          ws.text(out.kind == Outgoing::Kind::Text);
          auto [write_ec, n] = co_await ws.async_write(asio::buffer(out.payload), kAwait);
          ec = write_ec;
          break;
        }
        case Outgoing::Kind::Frames: {
          // Below the WebSocket layer, which writes one message per write. Only this loop
          // writes; the layer's own answers (a Pong, the Close) come on a client's Ping or
          // Close, which a client that is kept busy with frames does not send before it quits.
          auto [write_ec, n] =
              co_await asio::async_write(ws.next_layer(), asio::buffer(out.payload), kAwait);
          ec = write_ec;
          break;
        }
        case Outgoing::Kind::Ping: {
          auto [ping_ec] = co_await ws.async_ping(websocket::ping_data(out.payload), kAwait);
          ec = ping_ec;
          break;
        }
        case Outgoing::Kind::Close: {
          auto [close_ec] = co_await ws.async_close(websocket::close_code::normal, kAwait);
          // After a Close nothing more is written, so eof stops this loop whether or not the close
          // succeeded.
          ec = close_ec ? close_ec : asio::error::eof;  // nothing more is written either way
          break;
        }
        case Outgoing::Kind::Drop:
          // Shutdown sends a FIN before the close; the reader then fails and runs end_session.
          socket.shutdown(tcp::socket::shutdown_both, ec);
          socket.close(ec);
          ec = asio::error::eof;
          break;
        case Outgoing::Kind::Reset:
          // Lingering for zero seconds makes the close send a TCP reset instead of a FIN.
          socket.set_option(asio::socket_base::linger(true, 0), ec);
          socket.close(ec);
          ec = asio::error::connection_reset;
          break;
        // The error stays clear, so the writer keeps writing while the reader stops after its
        // current message.
        case Outgoing::Kind::Deaf: session->deaf = true; break;
        case Outgoing::Kind::Silence:
          // Cut off the pending read, which would answer a ping; keep the socket open.
          session->silent = true;
          // Kept in silenced so the socket stays open; end_session stops further pushes to it.
          silenced.push_back(session);
          end_session(session);
          asio::co_spawn(io, cut_off_reading(session), asio::detached);
          ec = asio::error::eof;
          break;
      }
      if (ec) {
        // A deaf reader is waiting on unread and will never see the end, so the writer ends the
        // session, which also releases that reader.
        if (session->deaf) end_session(session);  // no read is left to find the end
        co_return;
      }
    }
  }
};

core::Result<std::unique_ptr<WsRelaySim>> WsRelaySim::start(WsRelayConfig config) {
  auto impl = std::make_unique<Impl>(std::move(config));
  // TLS is used only when both certificate and key are given; with just one, the simulator serves
  // plain WebSocket.
  const bool tls = impl->config.cert_pem && impl->config.key_pem;
  if (tls) {
    impl->tls.emplace(ssl::context::tls_server);
    error_code ec;
    impl->tls->use_certificate_chain(asio::buffer(*impl->config.cert_pem), ec);
    // The key is loaded only if the chain loaded; the first error is reported.
    if (!ec) impl->tls->use_private_key(asio::buffer(*impl->config.key_pem), ssl::context::pem, ec);
    if (ec) return core::Error(fmt::format("relay simulator TLS set-up: {}", ec.message()));
  }
  error_code ec;
  // Always loopback with port 0, so the system picks a free port, read back below.
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(local.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(local, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Error(fmt::format("relay simulator listen: {}", ec.message()));
  const auto port = impl->acceptor.local_endpoint().port();
  // Spawned before the thread starts, so the first run already has the accept loop.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  // This single thread runs every coroutine of the simulator.
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<WsRelaySim>(new WsRelaySim(std::move(impl), port, tls));
}

WsRelaySim::WsRelaySim(std::unique_ptr<Impl> impl, std::uint16_t port, bool tls)
    : impl_(std::move(impl)), port_(port), tls_(tls) {}

WsRelaySim::~WsRelaySim() {
  // Stopping and joining first means no coroutine runs while the session lists are cleared.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Releases Impl's references; silenced sockets can close only once these go.
  impl_->sessions.clear();
  impl_->silenced.clear();
}

std::string WsRelaySim::url(std::string_view path, std::string_view host) const {
  // The scheme follows whether TLS was configured; host and path are used as given.
  return fmt::format("{}://{}:{}{}", tls_ ? "wss" : "ws", host, port_, path);
}

void WsRelaySim::push_binary(WsEndpointKind endpoint, std::vector<std::uint8_t> bytes) {
  // The bytes are copied into a string payload, the form the queue carries.
  impl_->to_endpoint(endpoint, {Outgoing::Kind::Binary, std::string(bytes.begin(), bytes.end())});
}

void WsRelaySim::push_frames(WsEndpointKind endpoint, std::string frames) {
  impl_->to_endpoint(endpoint, {Outgoing::Kind::Frames, std::move(frames)});
}

void WsRelaySim::push_envelope(const wire::L2Envelope& envelope) {
  push_binary(WsEndpointKind::Depth, sim::encode_l2_envelope(envelope));
}

void WsRelaySim::push_text(WsEndpointKind endpoint, std::string text) {
  impl_->to_endpoint(endpoint, {Outgoing::Kind::Text, std::move(text)});
}

void WsRelaySim::push_ping(WsEndpointKind endpoint, std::string payload) {
  impl_->to_endpoint(endpoint, {Outgoing::Kind::Ping, std::move(payload)});
}

void WsRelaySim::close_connections(WsEndpointKind endpoint) {
  // Like the other fault kinds below, it is queued behind what each session already holds, so it
  // takes effect only after those messages.
  impl_->to_endpoint(endpoint, {Outgoing::Kind::Close, {}});
}

void WsRelaySim::drop_connections(WsEndpointKind endpoint) {
  impl_->to_endpoint(endpoint, {Outgoing::Kind::Drop, {}});
}

void WsRelaySim::reset_connections(WsEndpointKind endpoint) {
  impl_->to_endpoint(endpoint, {Outgoing::Kind::Reset, {}});
}

void WsRelaySim::silence_connections(WsEndpointKind endpoint) {
  impl_->to_endpoint(endpoint, {Outgoing::Kind::Silence, {}});
}

void WsRelaySim::stop_reading(WsEndpointKind endpoint) {
  impl_->to_endpoint(endpoint, {Outgoing::Kind::Deaf, {}});
}

// Applies to requests read after this store.
void WsRelaySim::set_handshake_fault(HandshakeFault fault) { impl_->fault.store(fault); }

WsRelayObserved WsRelaySim::observed() const {
  std::lock_guard lock(impl_->mutex);
  // A copy, so the caller reads it without holding the lock.
  return impl_->seen;
}

bool WsRelaySim::wait_until(const std::function<bool(const WsRelayObserved&)>& condition,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The condition runs with the mutex held, so it must not call observed(); it is rechecked at
  // each record, and on timeout its last result is returned.
  return impl_->changed.wait_for(lock, timeout, [&] { return condition(impl_->seen); });
}

}  // namespace tarnwell::relay_sim
