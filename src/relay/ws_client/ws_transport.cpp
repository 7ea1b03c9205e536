// The only source file of the relay clients that compiles the TLS and socket streams.
#include "relay/ws_client/ws_transport.hpp"

#include "core/name_lookup.hpp"
#include "relay/shared/duration_text.hpp"
#include "relay/ws_client/url_ws_endpoint.hpp"
#include "relay/ws_client/ws_handshake.hpp"
#include "relay/ws_client/ws_liveness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <tuple>
#include <type_traits>

namespace tarnwell::ws_client {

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

// The most of our writes that may wait in the system unsent: far more than our frames (Pongs,
// commands) ever need, far less than a relay that stopped reading would otherwise absorb.
constexpr int kUnsentLimit = 16 * 1024;

core::Error step_error(std::string_view step, const error_code& ec) {
  return core::Error(fmt::format("{}: {}", step, ec.message()));
}

// The name the relay's certificate must hold: the URL's host name, or its address. OpenSSL's own
// check (the same as the verify callback's that it replaces), so that a mismatch is told in the
// verification's own words.
bool expect_peer_name(SSL* tls, const WsEndpoint& endpoint) {
  if (endpoint.host_is_address)
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), endpoint.host.c_str()) == 1;
  return SSL_set1_host(tls, endpoint.host.c_str()) == 1;
}

// A refused certificate says why ("certificate has expired", "hostname mismatch", ...), not only
// that it was refused.
core::Error tls_handshake_error(SSL* tls, const error_code& ec) {
  const long verified = SSL_get_verify_result(tls);
  if (verified == X509_V_OK) return step_error("TLS handshake", ec);
  return core::Error(fmt::format("TLS handshake: certificate verify failed: {}",
                                 X509_verify_cert_error_string(verified)));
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

// A timer that only ever wakes whoever waits on it, by a cancel.
asio::steady_timer wake_timer(const core::Executor& ex) {
  return asio::steady_timer(ex, asio::steady_timer::time_point::max());
}

// A time limit on something the session waits for. Its expiry may already be on its way when
// the limit is lifted; the round tells such a stale one from the limit that is set.
struct TimeLimit {
  explicit TimeLimit(const core::Executor& ex) : timer(ex) {}
  void lift() {
    ++round;
    timer.cancel();
  }
  asio::steady_timer timer;
  std::uint64_t round = 0;
};

}  // namespace

class WsSession {
 public:
  virtual ~WsSession() = default;
  virtual asio::awaitable<core::Status> send_text(std::string text) = 0;
  virtual asio::awaitable<core::Status> send_close() = 0;
  virtual void send_ping() = 0;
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
  StreamSession(core::Executor ex, std::unique_ptr<ssl::context> tls, WsTransportTiming timing)
      : ex_(ex),
        tls_(std::move(tls)),
        timing_(timing),
        resolver_(ex),
        stream_(make_stream(ex, tls_.get())),
        writer_idle_(wake_timer(ex)),
        task_idle_(wake_timer(ex)),
        close_answered_(ex),
        limit_(ex),
        write_limit_(ex),
        read_limit_(ex),
        gather_(ex),
        frames_(std::make_shared<WsFrameQueue>()) {}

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

  void send_ping() override {
    ping_due_ = true;
    start_control_writer();
  }

  asio::awaitable<core::Status> send_close() override {
    closing_ = true;
    stop_asking_for_receipts();
    const auto deadline = std::chrono::steady_clock::now() + kClosingHandshakeLimit;
    // What the relay still sends is of no use now: the reader drops it from here on, and one
    // that waits for the task to take frames goes on reading for the answer.
    task_idle_.cancel();
    // At the limit the socket is closed, which ends a write that cannot get out as well.
    arm_limit(limit_, kClosingHandshakeLimit, "closing handshake not finished");
    close_answered_.expires_at(deadline);
    auto sent = co_await write_frame(WsOpcode::Close, {}, "WebSocket close");
    // The reader ends the wait when the relay's Close (or the end of the stream) comes.
    if (sent.ok() && !reader_done_) (void)co_await close_answered_.async_wait(kAwait);
    limit_.lift();
    close_socket();
    co_return sent;
  }

  void abandon() override {
    abandoned_ = true;
    // A closing handshake the reader finishes ends by itself, soon.
    if (!finishing_) close_socket();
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

  // Ends every operation on the socket; waits of the reader and the writers end too.
  void close_socket() {
    read_limit_.lift();
    resolver_.cancel();
    error_code ignored;
    socket().close(ignored);
    gather_.cancel();
    task_idle_.cancel();
    writer_idle_.cancel();
  }

  // How many bytes must be queued before the socket counts as readable; a read takes what there
  // is all the same.
  void set_low_water(std::size_t bytes) {
    if (bytes == low_water_) return;
    low_water_ = bytes;
    error_code ignored;
    socket().set_option(asio::socket_base::receive_low_watermark(static_cast<int>(bytes)), ignored);
  }

  // After a pause: what came meanwhile, read at once, without a trip through the event loop
  // where the stream allows it; nothing (and no error) when the stream has nothing to give now,
  // and the read that waits for it follows.
  std::tuple<error_code, std::size_t> read_now(asio::mutable_buffer buffer) {
    error_code ec;
    std::size_t n = 0;
    if constexpr (Secure) {
      // TLS may hold a record back, half read: its own read is the one to use.
      (void)buffer;
      return {error_code{}, 0};
    } else {
      n = socket().read_some(buffer, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return {error_code{}, 0};
    }
    return {ec, n};
  }

  // A write completes once the system has taken its bytes, and with the system's own buffers it
  // takes megabytes from us while the relay reads nothing: the write limit would never see a
  // relay that stopped reading. Only kUnsentLimit may wait unsent, so that a write waits, and
  // times out, as soon as the relay's side holds what it will hold.
  void limit_unsent() {
    const int bytes = kUnsentLimit;
    (void)::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes,
                       sizeof bytes);
  }

  // Gives the connection up for `why`, which the task receives as the read error.
  void give_up(std::string why) {
    if (!failure_) failure_ = std::move(why);
    close_socket();
  }

  // Gives the connection up for `why` at the end of `limit` unless lifted first.
  void arm_limit(TimeLimit& limit, WsTransportTiming::Duration after, std::string why) {
    limit.lift();
    limit.timer.expires_after(after);
    limit.timer.async_wait([self = this->shared_from_this(), &limit, round = limit.round,
                            why = std::move(why)](const error_code& ec) mutable {
      if (!ec && limit.round == round) self->give_up(std::move(why));
    });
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
    (void)core::enable_tcp_keepalive(socket().native_handle(), timing_.keep_alive);
    limit_unsent();
    // For the reads at once after a pause, which must not wait.
    error_code ignored;
    socket().non_blocking(true, ignored);

    // A relay that takes the connection and never answers would otherwise hold it for ever.
    arm_limit(limit_, timing_.upgrade_limit,
              fmt::format("no answer to the upgrade within {}",
                          relay::duration_text(timing_.upgrade_limit)));
    auto opened = co_await open_secure_websocket(endpoint);
    limit_.lift();
    if (failure_) co_return core::Error(fmt::format("WebSocket handshake: {}", *failure_));
    if (!opened.ok()) co_return std::move(opened).error();
    if (abandoned_) co_return step_error("connect", asio::error::operation_aborted);

    phase_ = Phase::Open;
    asio::co_spawn(ex_, read_loop(self, std::move(opened).value()), asio::detached);
    co_return WsConnection(self, frames_);
  }

  // TLS for "wss", then the opening handshake.
  asio::awaitable<core::Result<std::string>> open_secure_websocket(const WsEndpoint& endpoint) {
    if constexpr (Secure) {
      if (!endpoint.host_is_address &&
          !SSL_set_tlsext_host_name(stream_.native_handle(), endpoint.host.c_str())) {
        co_return core::Error("TLS handshake: cannot set the server name");
      }
      if (!expect_peer_name(stream_.native_handle(), endpoint)) {
        co_return core::Error("TLS handshake: cannot set the name to verify");
      }
      auto [tls_ec] = co_await stream_.async_handshake(ssl::stream_base::client, kAwait);
      if (tls_ec) co_return tls_handshake_error(stream_.native_handle(), tls_ec);
    }
    co_return co_await open_websocket(endpoint);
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

  // One frame at a time on the wire: a write waits for the one before it to be out. A write
  // that is not out within the write limit gives the connection up, and with it every write
  // that waits.
  asio::awaitable<core::Status> write_frame(WsOpcode opcode, std::string_view payload,
                                            std::string_view step) {
    const std::string frame = encode_client_frame(opcode, payload, unpredictable_bytes<4>());
    while (writing_ && !failure_) (void)co_await writer_idle_.async_wait(kAwait);
    if (failure_) co_return core::Error(fmt::format("{}: {}", step, *failure_));
    writing_ = true;
    arm_limit(
        write_limit_, timing_.write_limit,
        fmt::format("a write not finished within {}", relay::duration_text(timing_.write_limit)));
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(frame), kAwait);
    write_limit_.lift();
    writing_ = false;
    writer_idle_.cancel();  // wakes the writes that wait
    if (failure_) co_return core::Error(fmt::format("{}: {}", step, *failure_));
    if (ec) co_return step_error(step, ec);
    if (opcode == WsOpcode::Text || opcode == WsOpcode::Pong) ask_for_receipt();
    co_return core::Status{};
  }

  // The system takes our bytes, and the relay's system acknowledges them, whether or not the
  // relay reads them: for one that stopped reading but goes on writing to us, its receive buffer
  // grows as our frames come, to megabytes. Only its answer shows that it read: behind what we
  // wrote goes a Ping of our own, whose Pong must come within the write limit. One such Ping is
  // out at a time; the writes made meanwhile get the next one.
  void ask_for_receipt() {
    if (closing_ || finishing_ || failure_) return;  // nothing goes out behind our Close
    unconfirmed_ = true;
    start_control_writer();
  }

  void stop_asking_for_receipts() {
    unconfirmed_ = false;
    receipt_.reset();
    read_limit_.lift();
  }

  // The Pong to our receipt Ping: the relay has read everything before it.
  void take_receipt(const WsFrameBatch& batch) {
    if (!receipt_) return;
    const bool answered = std::any_of(batch.begin(), batch.end(), [&](const WsFrame& f) {
      return f.kind == WsFrameKind::Pong && f.payload == *receipt_;
    });
    if (!answered) return;
    receipt_.reset();
    read_limit_.lift();
    if (unconfirmed_) start_control_writer();
  }

  // Pongs and our Pings (the liveness one, the one behind our writes) go out behind the other
  // writes, without anyone waiting for them; while one is written, only the latest Ping's Pong
  // waits (one answer is enough for earlier ones, RFC 6455 5.5.3).
  void start_control_writer() {
    if (control_writing_ || closing_ || failure_) return;
    control_writing_ = true;
    asio::co_spawn(ex_, write_controls(this->shared_from_this()), asio::detached);
  }

  asio::awaitable<void> write_controls(std::shared_ptr<StreamSession> self) {
    while (!closing_ && !failure_ && !abandoned_) {
      if (pong_due_) {
        const std::string payload = std::move(*pong_due_);
        pong_due_.reset();
        (void)co_await write_frame(WsOpcode::Pong, payload, "WebSocket pong");
      } else if (ping_due_) {
        ping_due_ = false;
        (void)co_await write_frame(WsOpcode::Ping, {}, "WebSocket ping");
      } else if (unconfirmed_ && !receipt_) {
        unconfirmed_ = false;
        receipt_ = fmt::format("tw-{}", ++receipts_);
        const std::string payload = *receipt_;
        arm_limit(read_limit_, timing_.write_limit,
                  fmt::format("a write not read by the relay within {}",
                              relay::duration_text(timing_.write_limit)));
        (void)co_await write_frame(WsOpcode::Ping, payload, "WebSocket ping");
      } else {
        break;
      }
    }
    control_writing_ = false;
  }

  asio::awaitable<void> read_loop(std::shared_ptr<StreamSession> self, std::string first_bytes) {
    WsFrameReader reader;
    WsFrameBatch batch;
    reader.read(first_bytes, batch);
    frames_->wake_reader_with(&task_idle_);
    std::vector<char> piece(kReadSize);
    bool after_pause = false;
    for (;;) {
      if (batch.empty() && !reader.ended()) {
        auto [ec, n] =
            after_pause ? read_now(asio::buffer(piece)) : std::tuple<error_code, std::size_t>{};
        after_pause = false;
        if (!ec && n == 0) {
          // A read that waits wakes on the first byte.
          set_low_water(1);
          std::tie(ec, n) = co_await stream_.async_read_some(asio::buffer(piece), kAwait);
        }
        // Our own close or abandonment ends the read: nothing to report.
        if (abandoned_ && !failure_) break;
        if (ec) {
          if (!closing_) batch.push_back(read_end(ec));
          hand_over(batch);
          break;
        }
        // Any byte is a sign of life, a piece of a long message still on its way as well.
        if (n > 0) frames_->bytes_arrived(std::chrono::steady_clock::now());
        reader.read(std::string_view(piece.data(), n), batch);
        // A relay that writes its frames one by one: let more of them come, so the next read
        // takes them together. A read that filled the buffer has more waiting already.
        if (timing_.gather.count() > 0 && n < piece.size() && !reader.ended()) {
          gather_.expires_after(timing_.gather);
          pause_ = true;
          // Until the socket is found empty, it counts as readable only with a read's worth
          // queued: that ends the pause early, and below it an arrival wakes nothing (the event
          // loop would wake for each, though no read waits).
          set_low_water(kReadSize);
        }
      }
      if (closing_) {
        // Everything after our Close is dropped; its answer ends the closing handshake.
        batch.clear();
        if (reader.ended()) break;
        continue;
      }
      answer_pings(batch);
      take_receipt(batch);
      const bool waits = hand_over(batch);
      if (reader.ended()) {
        co_await finish(reader);
        break;
      }
      if (waits) {
        // Until the task has taken all: back-pressure reaches the socket.
        while (frames_->waiting() && !closing_ && !abandoned_ && !failure_) {
          (void)co_await task_idle_.async_wait(kAwait);
        }
        if (abandoned_ || failure_) {
          if (failure_ && !abandoned_) {
            batch.push_back({WsFrameKind::Error, *failure_});
            hand_over(batch);
          }
          break;
        }
      }
      if (pause_) {
        pause_ = false;
        co_await gather_more();
        after_pause = true;
      }
    }
    frames_->end();
    frames_->wake_reader_with(nullptr);
    reader_done_ = true;
    close_answered_.cancel();  // a closing handshake waits for nothing more
  }

  // The pause after a read: until its time is up, or until a read's worth is queued, whichever
  // comes first. A relay that writes frame by frame is read a pause's worth at a time, while a
  // feed that brings more than the pause lets through is read as fast as it comes: a pause of
  // its full length would hold it to about a receive window per pause.
  asio::awaitable<void> gather_more() {
    // A parallel group gives its operations no executor of their own: bind the session's.
    (void)co_await asio::experimental::make_parallel_group(
        gather_.async_wait(asio::bind_executor(ex_, asio::deferred)),
        socket().async_wait(tcp::socket::wait_read, asio::bind_executor(ex_, asio::deferred)))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }

  // Hands the frames to the task; true when some wait for it.
  bool hand_over(WsFrameBatch& batch) {
    if (batch.empty()) return frames_->waiting();
    return frames_->offer(batch);
  }

  WsFrame read_end(const error_code& ec) const {
    if (failure_) return {WsFrameKind::Error, *failure_};
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return {WsFrameKind::End, {}};
    }
    return {WsFrameKind::Error, ec.message()};
  }

  // The Pong for the latest Ping of the read waits for its turn to be written.
  void answer_pings(const WsFrameBatch& batch) {
    const auto ping = std::find_if(batch.rbegin(), batch.rend(),
                                   [](const WsFrame& f) { return f.kind == WsFrameKind::Ping; });
    if (ping == batch.rend()) return;
    pong_due_ = ping->payload;
    start_control_writer();
  }

  // Once the reading ended on the relay's Close or on its protocol fault: our Close, echoing the
  // relay's code or naming the fault; then the relay has close_wait to end the TCP connection,
  // while what it still sends is read and dropped. Closing at once would make the system answer
  // unread bytes with a reset, which may lose our Close on the way.
  asio::awaitable<void> finish(const WsFrameReader& reader) {
    finishing_ = true;
    stop_asking_for_receipts();
    arm_limit(limit_, timing_.close_wait, "closing handshake not finished");
    const auto code = reader.fault_code() ? reader.fault_code() : reader.close_code();
    pong_due_.reset();
    ping_due_ = false;
    auto sent = co_await write_frame(WsOpcode::Close, close_payload(code), "WebSocket close");
    if (sent.ok()) {
      error_code ec;
      // After its fault the relay may never answer: our side ends now, so that it sees the end
      // behind our Close. After its own Close it is the one to end the connection first.
      if (reader.fault_code()) socket().shutdown(tcp::socket::shutdown_send, ec);
      std::array<char, 4096> sink{};
      while (!ec)
        std::tie(ec, std::ignore) = co_await socket().async_read_some(asio::buffer(sink), kAwait);
    }
    limit_.lift();
    finishing_ = false;
    close_socket();
  }

  core::Executor ex_;
  std::unique_ptr<ssl::context> tls_;  // before the stream, which refers to it
  WsTransportTiming timing_;
  tcp::resolver resolver_;
  Stream stream_;
  asio::steady_timer writer_idle_;     // never expires: cancelled when a write is out
  asio::steady_timer task_idle_;       // never expires: cancelled when the task took all frames
  asio::steady_timer close_answered_;  // cancelled by the reader when the closing is answered
  TimeLimit limit_;                    // the upgrade's, and the closing handshake's, time limit
  TimeLimit write_limit_;              // the time limit of the write that is out
  TimeLimit read_limit_;               // the time limit of the receipt Ping's answer
  asio::steady_timer gather_;          // the reader's pause between two reads
  std::shared_ptr<WsFrameQueue> frames_;
  std::optional<std::string> failure_;   // why the connection was given up
  std::optional<std::string> pong_due_;  // the Pong that waits to be written
  std::optional<std::string> receipt_;   // the payload of our receipt Ping that is out
  std::uint64_t receipts_ = 0;           // receipt Pings sent, for their payloads
  bool unconfirmed_ = false;             // written since the receipt Ping that is out
  Phase phase_ = Phase::Connecting;
  std::size_t low_water_ = 1;  // the socket's receive low-water mark
  bool ping_due_ = false;
  bool pause_ = false;
  bool writing_ = false;
  bool control_writing_ = false;
  bool abandoned_ = false;
  bool closing_ = false;
  bool finishing_ = false;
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
  void send_ping() override {}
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

WsConnection::WsConnection(std::shared_ptr<WsSession> session, std::shared_ptr<WsFrameQueue> frames)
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
  if (frames_) frames_->set_sink(nullptr);
  if (!session_) return;
  auto session = std::move(session_);
  auto ex = session->executor();
  asio::post(ex, [session = std::move(session)] { session->abandon(); });
}

asio::awaitable<core::Status> WsConnection::send_text(std::string text) {
  if (!session_) co_return core::Error("WebSocket write: not connected");
  co_return co_await session_->send_text(std::move(text));
}

void WsConnection::send_ping() {
  if (session_) session_->send_ping();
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

WsConnectAttempt start_ws_connect(core::Executor ex, std::string url, WsTransportTiming timing) {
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
    auto session = std::make_shared<StreamSession<true>>(ex, std::move(tls).value(), timing);
    asio::co_spawn(
        ex,
        StreamSession<true>::connect(session, std::move(endpoint).value(), std::move(outcome_tx)),
        asio::detached);
    return WsConnectAttempt(session, std::move(outcome_rx));
  }
  auto session = std::make_shared<StreamSession<false>>(ex, nullptr, timing);
  asio::co_spawn(
      ex,
      StreamSession<false>::connect(session, std::move(endpoint).value(), std::move(outcome_tx)),
      asio::detached);
  return WsConnectAttempt(session, std::move(outcome_rx));
}

}  // namespace tarnwell::ws_client
