// The only source file of the relay clients that compiles Beast.
#include "relay/ws_transport.hpp"

#include "core/name_lookup.hpp"
#include "relay/url_ws_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <chrono>
#include <type_traits>

namespace tarnwell::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// How long the closing handshake that we start may take, our Close frame's write included;
// without a bound an unresponsive peer would hold the task that closes. A quit gives the feeds
// about 100 ms in all to say goodbye, so this is no longer.
constexpr std::chrono::milliseconds kClosingHandshakeLimit{100};

// Ping and Pong notifications that may wait for the task at once; the library has already
// answered each ping, so notifications past this are dropped rather than piled up.
constexpr std::size_t kMaxPendingControlFrames = 64;

core::Error step_error(std::string_view step, const error_code& ec) {
  return core::Error(fmt::format("{}: {}", step, ec.message()));
}

}  // namespace

class WsSession {
 public:
  virtual ~WsSession() = default;
  virtual asio::awaitable<core::Status> send_text(std::string text) = 0;
  virtual asio::awaitable<core::Status> send_close() = 0;
  virtual asio::awaitable<core::Status> send_ping() = 0;
  // Both run on the session's executor.
  virtual void abandon() = 0;
  virtual void abort_connect() = 0;
  virtual core::Executor executor() = 0;
};

namespace {

template <bool Secure>
class BeastSession final : public WsSession,
                           public std::enable_shared_from_this<BeastSession<Secure>> {
  using Lower = std::conditional_t<Secure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  BeastSession(core::Executor ex, std::unique_ptr<ssl::context> tls, core::TcpKeepAlive keep_alive)
      : ex_(ex),
        tls_(std::move(tls)),
        keep_alive_(keep_alive),
        resolver_(ex),
        ws_(make_stream(ex, tls_.get())) {}

  core::Executor executor() override { return ex_; }

  // The session is held by the coroutine until the outcome is delivered (or found unwanted).
  static asio::awaitable<void> connect(std::shared_ptr<BeastSession> self, WsEndpoint endpoint,
                                       core::Sender<core::Result<WsConnection>> outcome) {
    // clang-tidy 14 takes the coroutine's own use of its parameters for a use after the move.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    auto result = co_await self->run_connect(std::move(endpoint));
    if (!result.ok()) self->phase_ = Phase::Failed;
    co_await outcome.send(std::move(result));
  }

  asio::awaitable<core::Status> send_text(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kAwait);
    if (ec) co_return step_error("WebSocket write", ec);
    co_return core::Status{};
  }

  asio::awaitable<core::Status> send_ping() override {
    auto [ec] = co_await ws_.async_ping(websocket::ping_data{}, kAwait);
    if (ec) co_return step_error("WebSocket ping", ec);
    co_return core::Status{};
  }

  asio::awaitable<core::Status> send_close() override {
    closing_ = true;
    ws_.set_option(websocket::stream_base::timeout{kClosingHandshakeLimit,
                                                   websocket::stream_base::none(), false});
    const websocket::close_reason no_code_no_reason;  // an empty Close payload
    auto [ec] = co_await ws_.async_close(no_code_no_reason, kAwait);
    if (ec) co_return step_error("WebSocket close", ec);
    co_return core::Status{};
  }

  void abandon() override {
    abandoned_ = true;
    close_socket();
  }

  void abort_connect() override {
    if (phase_ != Phase::Connecting) return;
    abandoned_ = true;
    close_socket();
  }

 private:
  enum class Phase { Connecting, Open, Failed };

  static websocket::stream<Lower> make_stream(core::Executor ex, ssl::context* tls) {
    if constexpr (Secure) {
      return websocket::stream<Lower>(ex, *tls);
    } else {
      return websocket::stream<Lower>(ex);
    }
  }

  void close_socket() {
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  asio::awaitable<core::Result<WsConnection>> run_connect(WsEndpoint endpoint) {
    auto self = this->shared_from_this();
    auto [resolve_ec, addresses] =
        co_await core::resolve_name(resolver_, endpoint.host, std::to_string(endpoint.port));
    if (resolve_ec) co_return step_error(fmt::format("resolve {}", endpoint.host), resolve_ec);
    if (abandoned_) co_return step_error("connect", asio::error::operation_aborted);

    auto [connect_ec, peer] =
        co_await beast::get_lowest_layer(ws_).async_connect(addresses, kAwait);
    if (connect_ec) co_return step_error("connect", connect_ec);
    // Only a socket that is no TCP socket refuses it; the connection is of use without.
    (void)core::enable_tcp_keepalive(beast::get_lowest_layer(ws_).socket().native_handle(),
                                     keep_alive_);

    if constexpr (Secure) {
      auto& tls_stream = ws_.next_layer();
      if (!endpoint.host_is_address &&
          !SSL_set_tlsext_host_name(tls_stream.native_handle(), endpoint.host.c_str())) {
        co_return core::Error("TLS handshake: cannot set the server name");
      }
      tls_stream.set_verify_callback(ssl::host_name_verification(endpoint.host));
      auto [tls_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kAwait);
      if (tls_ec) co_return step_error("TLS handshake", tls_ec);
    }

    auto [handshake_ec] =
        co_await ws_.async_handshake(endpoint.host_header, endpoint.target, kAwait);
    if (handshake_ec) co_return step_error("WebSocket handshake", handshake_ec);
    if (abandoned_) co_return step_error("connect", asio::error::operation_aborted);

    phase_ = Phase::Open;
    auto [frames_tx, frames_rx] = core::make_channel<WsFrame>(kWsFrameQueue);
    frames_tx_ = std::move(frames_tx);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      on_control_frame(kind, std::string(payload));
    });
    asio::co_spawn(ex_, read_loop(self), asio::detached);
    co_return WsConnection(self, std::move(frames_rx));
  }

  // Runs inside a read; the frame is queued without waiting so that order is kept.
  void on_control_frame(websocket::frame_type kind, std::string payload) {
    WsFrame frame;
    switch (kind) {
      case websocket::frame_type::close: frame.kind = WsFrameKind::Close; break;
      case websocket::frame_type::ping: frame.kind = WsFrameKind::Ping; break;
      case websocket::frame_type::pong: frame.kind = WsFrameKind::Pong; break;
    }
    if (frame.kind != WsFrameKind::Close && pending_control_ >= kMaxPendingControlFrames) return;
    frame.payload = std::move(payload);
    ++pending_control_;
    frames_tx_.async_send(std::move(frame),
                          asio::bind_executor(ex_, [self = this->shared_from_this()](error_code) {
                            --self->pending_control_;
                          }));
  }

  asio::awaitable<void> read_loop(std::shared_ptr<BeastSession> self) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, kAwait);
      if (ec) {
        co_await report_read_end(ec);
        break;
      }
      WsFrame frame{ws_.got_text() ? WsFrameKind::Text : WsFrameKind::Binary,
                    beast::buffers_to_string(buffer.data())};
      buffer.clear();
      if (!co_await frames_tx_.send(std::move(frame))) break;
    }
    frames_tx_.reset();
  }

  asio::awaitable<void> report_read_end(const error_code& ec) {
    // Our own close or abandonment ends the read; the Close frame of the peer was already queued.
    if (abandoned_ || closing_ || ec == websocket::error::closed) co_return;
    // A named frame: g++ 12 relocates a braced temporary argument of a coroutine bitwise.
    WsFrame last{WsFrameKind::Error, ec.message()};
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
      last = WsFrame{WsFrameKind::End, {}};
    co_await frames_tx_.send(std::move(last));
  }

  core::Executor ex_;
  std::unique_ptr<ssl::context> tls_;  // before the stream, which refers to it
  core::TcpKeepAlive keep_alive_;
  tcp::resolver resolver_;
  websocket::stream<Lower> ws_;
  core::Sender<WsFrame> frames_tx_;
  std::size_t pending_control_ = 0;
  Phase phase_ = Phase::Connecting;
  bool abandoned_ = false;
  bool closing_ = false;
};

// A session that failed before any I/O (a bad URL or TLS set-up): nothing to abandon.
class FailedSession final : public WsSession {
 public:
  explicit FailedSession(core::Executor ex) : ex_(ex) {}
  asio::awaitable<core::Status> send_text(std::string) override {
    co_return core::Error("not connected");
  }
  asio::awaitable<core::Status> send_close() override { co_return core::Error("not connected"); }
  asio::awaitable<core::Status> send_ping() override { co_return core::Error("not connected"); }
  void abandon() override {}
  void abort_connect() override {}
  core::Executor executor() override { return ex_; }

 private:
  core::Executor ex_;
};

core::Result<std::unique_ptr<ssl::context>> make_client_tls() {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec) return step_error("TLS set-up: trusted roots", ec);
  tls->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return step_error("TLS set-up", ec);
  return tls;
}

}  // namespace

WsConnection::WsConnection(std::shared_ptr<WsSession> session, core::Receiver<WsFrame> frames)
    : session_(std::move(session)), frames_(std::move(frames)) {}

WsConnection::WsConnection(WsConnection&&) noexcept = default;

WsConnection& WsConnection::operator=(WsConnection&& other) noexcept {
  if (this != &other) {
    abandon();
    session_ = std::move(other.session_);
    frames_ = std::move(other.frames_);
  }
  return *this;
}

WsConnection::~WsConnection() { abandon(); }

void WsConnection::abandon() {
  if (!session_) return;
  frames_.close();
  auto session = std::move(session_);
  auto ex = session->executor();
  asio::post(ex, [session = std::move(session)] { session->abandon(); });
}

asio::awaitable<core::Status> WsConnection::send_text(std::string text) {
  if (!session_) co_return core::Error("WebSocket write: not connected");
  co_return co_await session_->send_text(std::move(text));
}

asio::awaitable<core::Status> WsConnection::send_ping() {
  if (!session_) co_return core::Error("WebSocket ping: not connected");
  co_return co_await session_->send_ping();
}

asio::awaitable<core::Status> WsConnection::send_close() {
  if (!session_) co_return core::Error("WebSocket close: not connected");
  co_return co_await session_->send_close();
}

WsConnectAttempt::WsConnectAttempt(std::shared_ptr<WsSession> session,
                                   core::Receiver<core::Result<WsConnection>> outcome)
    : session_(std::move(session)), outcome_(std::move(outcome)) {}

WsConnectAttempt::~WsConnectAttempt() {
  if (!session_) return;
  auto session = std::move(session_);
  auto ex = session->executor();
  asio::post(ex, [session = std::move(session)] { session->abort_connect(); });
}

WsConnectAttempt start_ws_connect(core::Executor ex, std::string url,
                                  core::TcpKeepAlive keep_alive) {
  auto channel = core::make_channel<core::Result<WsConnection>>(1);
  auto& outcome_tx = channel.first;
  auto& outcome_rx = channel.second;
  auto fail = [&](core::Error error) {
    asio::co_spawn(
        ex,
        [tx = std::move(outcome_tx), error = std::move(error)]() mutable -> asio::awaitable<void> {
          core::Result<WsConnection> failed(std::move(error));
          co_await tx.send(std::move(failed));
        },
        asio::detached);
    return WsConnectAttempt(std::make_shared<FailedSession>(ex), std::move(outcome_rx));
  };

  auto endpoint = parse_ws_endpoint(url);
  if (!endpoint.ok()) return fail(std::move(endpoint).error());

  if (endpoint->secure) {
    auto tls = make_client_tls();
    if (!tls.ok()) return fail(std::move(tls).error());
    auto session = std::make_shared<BeastSession<true>>(ex, std::move(tls).value(), keep_alive);
    asio::co_spawn(
        ex,
        BeastSession<true>::connect(session, std::move(endpoint).value(), std::move(outcome_tx)),
        asio::detached);
    return WsConnectAttempt(session, std::move(outcome_rx));
  }
  auto session = std::make_shared<BeastSession<false>>(ex, nullptr, keep_alive);
  asio::co_spawn(
      ex, BeastSession<false>::connect(session, std::move(endpoint).value(), std::move(outcome_tx)),
      asio::detached);
  return WsConnectAttempt(session, std::move(outcome_rx));
}

}  // namespace tarnwell::relay
