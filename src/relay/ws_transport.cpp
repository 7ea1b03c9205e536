// The only source file of the relay clients that compiles the TLS and socket streams.
#include "relay/ws_transport.hpp"

#include "core/name_lookup.hpp"
#include "relay/url_ws_endpoint.hpp"
#include "relay/ws_handshake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <type_traits>

namespace tarnwell::relay {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// How long the closing handshake that we start may take, our Close frame's write included;
// without a bound an unresponsive peer would hold the task that closes. A quit gives the feeds
// about 100 ms in all to say goodbye, so this is no longer.
constexpr std::chrono::milliseconds kClosingHandshakeLimit{100};

// The most one read of the socket takes: many small frames at once, each batch still small.
constexpr std::size_t kReadSize = 64 * 1024;

// Ping and Pong notifications handed over from one read at most; the pings are answered
// already, so the rest are dropped rather than piled up.
constexpr std::size_t kMaxControlNotices = 64;

core::Error step_error(std::string_view step, const error_code& ec) {
  return core::Error(fmt::format("{}: {}", step, ec.message()));
}

// Bytes the relay cannot guess, for the handshake's key and the frames' masks.
template <std::size_t N>
std::array<std::uint8_t, N> unpredictable_bytes() {
  std::array<std::uint8_t, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
  }
  return bytes;
}

bool is_control_notice(const WsFrame& frame) {
  return frame.kind == WsFrameKind::Ping || frame.kind == WsFrameKind::Pong;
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
class StreamSession final : public WsSession,
                            public std::enable_shared_from_this<StreamSession<Secure>> {
  using Stream = std::conditional_t<Secure, ssl::stream<tcp::socket>, tcp::socket>;

 public:
  StreamSession(core::Executor ex, std::unique_ptr<ssl::context> tls, core::TcpKeepAlive keep_alive)
      : ex_(ex),
        tls_(std::move(tls)),
        keep_alive_(keep_alive),
        resolver_(ex),
        stream_(make_stream(ex, tls_.get())),
        writer_idle_(ex, asio::steady_timer::time_point::max()),
        close_limit_(ex),
        close_answered_(ex) {}

  core::Executor executor() override { return ex_; }

  // The session is held by the coroutine until the outcome is delivered (or found unwanted).
  static asio::awaitable<void> connect(std::shared_ptr<StreamSession> self, WsEndpoint endpoint,
                                       core::Sender<core::Result<WsConnection>> outcome) {
    // clang-tidy 14 takes the coroutine's own use of its parameters for a use after the move.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    auto result = co_await self->run_connect(std::move(endpoint));
    if (!result.ok()) self->phase_ = Phase::Failed;
    co_await outcome.send(std::move(result));
  }

  asio::awaitable<core::Status> send_text(std::string text) override {
    co_return co_await write_frame(WsOpcode::Text, text, "WebSocket write");
  }

  asio::awaitable<core::Status> send_ping() override {
    co_return co_await write_frame(WsOpcode::Ping, {}, "WebSocket ping");
  }

  asio::awaitable<core::Status> send_close() override {
    closing_ = true;
    const auto deadline = std::chrono::steady_clock::now() + kClosingHandshakeLimit;
    // What the relay still sends is of no use now, and a reader waiting for room to hand it over
    // would not see the answer: it drops it from here on.
    handover_cancel_.emit(asio::cancellation_type::terminal);
    // At the limit the socket is closed, which ends a write that cannot get out as well.
    close_limit_.expires_at(deadline);
    close_limit_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      if (!ec) self->close_socket();
    });
    close_answered_.expires_at(deadline);
    auto sent = co_await write_frame(WsOpcode::Close, {}, "WebSocket close");
    // The reader ends the wait when the relay's Close (or the end of the stream) comes.
    if (sent.ok() && !reader_done_) (void)co_await close_answered_.async_wait(kAwait);
    close_limit_.cancel();
    close_socket();
    co_return sent;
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

  static Stream make_stream(core::Executor ex, ssl::context* tls) {
    if constexpr (Secure) {
      return Stream(ex, *tls);
    } else {
      return Stream(ex);
    }
  }

  tcp::socket& socket() {
    if constexpr (Secure) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void close_socket() {
    resolver_.cancel();
    error_code ignored;
    socket().close(ignored);
  }

  asio::awaitable<core::Result<WsConnection>> run_connect(WsEndpoint endpoint) {
    auto self = this->shared_from_this();
    auto [resolve_ec, addresses] =
        co_await core::resolve_name(resolver_, endpoint.host, std::to_string(endpoint.port));
    if (resolve_ec) co_return step_error(fmt::format("resolve {}", endpoint.host), resolve_ec);
    if (abandoned_) co_return step_error("connect", asio::error::operation_aborted);

    auto [connect_ec, peer] = co_await asio::async_connect(socket(), addresses, kAwait);
    if (connect_ec) co_return step_error("connect", connect_ec);
    // Only a socket that is no TCP socket refuses it; the connection is of use without.
    (void)core::enable_tcp_keepalive(socket().native_handle(), keep_alive_);

    if constexpr (Secure) {
      if (!endpoint.host_is_address &&
          !SSL_set_tlsext_host_name(stream_.native_handle(), endpoint.host.c_str())) {
        co_return core::Error("TLS handshake: cannot set the server name");
      }
      stream_.set_verify_callback(ssl::host_name_verification(endpoint.host));
      auto [tls_ec] = co_await stream_.async_handshake(ssl::stream_base::client, kAwait);
      if (tls_ec) co_return step_error("TLS handshake", tls_ec);
    }

    auto opened = co_await open_websocket(endpoint);
    if (!opened.ok()) co_return std::move(opened).error();
    if (abandoned_) co_return step_error("connect", asio::error::operation_aborted);

    phase_ = Phase::Open;
    auto [frames_tx, frames_rx] = core::make_channel<WsFrameBatch>(kWsBatchQueue);
    frames_tx_ = std::move(frames_tx);
    asio::co_spawn(ex_, read_loop(self, std::move(opened).value()), asio::detached);
    co_return WsConnection(self, std::move(frames_rx));
  }

  // The opening handshake; the bytes that came after the relay's answer, the first of the frames.
  asio::awaitable<core::Result<std::string>> open_websocket(const WsEndpoint& endpoint) {
    const std::string key = ws_key(unpredictable_bytes<16>());
    const std::string request = ws_upgrade_request(endpoint.host_header, endpoint.target, key);
    auto [write_ec, written] = co_await asio::async_write(stream_, asio::buffer(request), kAwait);
    if (write_ec) co_return step_error("WebSocket handshake", write_ec);
    std::string received;
    std::array<char, 4096> piece{};
    for (;;) {
      auto [read_ec, n] = co_await stream_.async_read_some(asio::buffer(piece), kAwait);
      if (read_ec) co_return step_error("WebSocket handshake", read_ec);
      received.append(piece.data(), n);
      const auto answer = read_ws_upgrade_answer(received, key);
      switch (answer.outcome) {
        case WsUpgradeAnswer::Outcome::Incomplete: break;
        case WsUpgradeAnswer::Outcome::Refused:
          co_return core::Error("WebSocket handshake: " + answer.refusal);
        case WsUpgradeAnswer::Outcome::Accepted: co_return received.substr(answer.header_bytes);
      }
    }
  }

  // One frame at a time on the wire: a write waits for the one before it to be out.
  asio::awaitable<core::Status> write_frame(WsOpcode opcode, std::string_view payload,
                                            std::string_view step) {
    const std::string frame = encode_client_frame(opcode, payload, unpredictable_bytes<4>());
    while (writing_) (void)co_await writer_idle_.async_wait(kAwait);
    writing_ = true;
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(frame), kAwait);
    writing_ = false;
    writer_idle_.cancel();  // wakes the writes that wait
    if (ec) co_return step_error(step, ec);
    co_return core::Status{};
  }

  asio::awaitable<void> read_loop(std::shared_ptr<StreamSession> self, std::string first_bytes) {
    WsFrameReader reader;
    WsFrameBatch batch;
    reader.read(first_bytes, batch);
    std::vector<char> piece(kReadSize);
    bool stream_ended = false;
    for (;;) {
      if (batch.empty() && !reader.ended()) {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(piece), kAwait);
        if (ec) {
          // Our own close or abandonment ends the read: nothing to report.
          if (abandoned_) break;
          stream_ended = true;
          if (!closing_) batch.push_back(read_end(ec));
        } else {
          reader.read(std::string_view(piece.data(), n), batch);
        }
      }
      const bool last = stream_ended || reader.ended();
      if (!closing_) co_await answer_relay(reader, batch);
      if (closing_) {
        batch.clear();
      } else if (!batch.empty()) {
        drop_excess_notices(batch);
        if (!co_await hand_over(batch)) break;
      }
      if (last) break;
    }
    frames_tx_.reset();
    reader_done_ = true;
    close_answered_.cancel();  // a closing handshake waits for nothing more
  }

  static WsFrame read_end(const error_code& ec) {
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return {WsFrameKind::End, {}};
    }
    return {WsFrameKind::Error, ec.message()};
  }

  // A pong for the latest ping of the read (one answer is enough for earlier ones, RFC 6455
  // 5.5.3); once the reading ended, the answer to the relay's Close, echoing its code, or the
  // Close that names its protocol fault. Either ends our side.
  asio::awaitable<void> answer_relay(const WsFrameReader& reader, const WsFrameBatch& batch) {
    const auto ping = std::find_if(batch.rbegin(), batch.rend(),
                                   [](const WsFrame& f) { return f.kind == WsFrameKind::Ping; });
    if (ping != batch.rend()) {
      (void)co_await write_frame(WsOpcode::Pong, ping->payload, "WebSocket pong");
    }
    if (!reader.ended()) co_return;
    const auto code = reader.fault_code() ? reader.fault_code() : reader.close_code();
    (void)co_await write_frame(WsOpcode::Close, close_payload(code), "WebSocket close");
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  static void drop_excess_notices(WsFrameBatch& batch) {
    std::size_t notices = 0;
    std::erase_if(batch, [&](const WsFrame& f) {
      return is_control_notice(f) && ++notices > kMaxControlNotices;
    });
  }

  // False when the task is gone. A batch that waits for room is dropped once closing starts.
  asio::awaitable<bool> hand_over(WsFrameBatch& batch) {
    switch (frames_tx_.try_send(batch)) {
      case core::Sender<WsFrameBatch>::TrySend::Sent: batch.clear(); co_return true;
      case core::Sender<WsFrameBatch>::TrySend::ReceiverGone: co_return false;
      case core::Sender<WsFrameBatch>::TrySend::Full: break;
    }
    auto [ec] = co_await frames_tx_.async_send(
        std::move(batch), asio::bind_cancellation_slot(handover_cancel_.slot(), kAwait));
    batch.clear();
    co_return !ec || ec == asio::error::operation_aborted;
  }

  core::Executor ex_;
  std::unique_ptr<ssl::context> tls_;  // before the stream, which refers to it
  core::TcpKeepAlive keep_alive_;
  tcp::resolver resolver_;
  Stream stream_;
  asio::steady_timer writer_idle_;     // never expires: cancelled when a write is out
  asio::steady_timer close_limit_;     // the closing handshake's limit
  asio::steady_timer close_answered_;  // cancelled by the reader when the closing is answered
  asio::cancellation_signal handover_cancel_;
  core::Sender<WsFrameBatch> frames_tx_;
  Phase phase_ = Phase::Connecting;
  bool writing_ = false;
  bool abandoned_ = false;
  bool closing_ = false;
  bool reader_done_ = false;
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

WsConnection::WsConnection(std::shared_ptr<WsSession> session, core::Receiver<WsFrameBatch> frames)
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
    auto session = std::make_shared<StreamSession<true>>(ex, std::move(tls).value(), keep_alive);
    asio::co_spawn(
        ex,
        StreamSession<true>::connect(session, std::move(endpoint).value(), std::move(outcome_tx)),
        asio::detached);
    return WsConnectAttempt(session, std::move(outcome_rx));
  }
  auto session = std::make_shared<StreamSession<false>>(ex, nullptr, keep_alive);
  asio::co_spawn(
      ex,
      StreamSession<false>::connect(session, std::move(endpoint).value(), std::move(outcome_tx)),
      asio::detached);
  return WsConnectAttempt(session, std::move(outcome_rx));
}

}  // namespace tarnwell::relay
