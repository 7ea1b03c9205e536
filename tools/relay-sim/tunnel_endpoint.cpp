/*
 * Serves the relay's tunnel protocol on a QuicServer. Each new connection runs serve_connection:
 * it completes the handshake, reads one auth line on the first bidirectional stream and answers
 * it, and, once accepted, hands every later stream to bridge_stream. bridge_stream reads a service
 * request line, answers it with a configured fault, an error or the connected reply, and then
 * copies bytes between the stream and a TCP connection to the gateway. All these tasks share one
 * State through a shared_ptr, guarded by its mutex, which holds the fault settings, counters,
 * recorded lines and the live connections and bridges. The destructor stops the server, closes
 * connections and gateway sockets, then polls until the tasks have removed themselves from State.
 */
#include "relay-sim/tunnel_endpoint.hpp"

#include "relay/quic_client/quic_control_stream.hpp"
#include "relay/quic_client/relay_alpn.hpp"
#include "relay/tunnel_client/tunnel_copy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <thread>

namespace tarnwell::relay_sim {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Reply to an accepted auth line; a newline is appended before it is written.
constexpr const char* kAuthOk = R"({"status":"ok"})";
// Sent before any bridging starts, so the client knows the bytes that follow come from the
// gateway.
constexpr const char* kConnected = R"({"status":"connected","service":"ibkr"})";

// nlohmann escapes the message, so any text (an error_code message, a service name taken from the
// client) still gives valid JSON.
std::string error_reply(std::string_view message) {
  return nlohmann::json{{"status", "error"}, {"message", message}}.dump();
}

// One bridged stream: the relay's side of the client's stream and the TCP connection to the
// gateway. Touched only on its own strand.
struct Bridge {
  // The executor the bridging coroutine runs on; reset_tunnel_streams and the destructor post
  // their work to it rather than touching stream or gateway from their own thread.
  core::Executor strand;
  quic::BidiStream stream;
  tcp::socket gateway;
};

}  // namespace

// How often a relay that leaves the auth line unanswered pings, so the client's idle timeout
// never ends the wait.
constexpr std::chrono::milliseconds kUnansweredKeepAlive(50);

// Shared by start's callback, serve_connection and bridge_stream, which may outlive the
// TunnelRelaySim; every field they read or change is accessed under mutex.
struct TunnelRelaySim::State {
  core::Executor executor;
  std::string api_key;
  // Mutable so the const accessors can lock it.
  mutable std::mutex mutex;
  std::string gateway;
  // When set, it replaces the key check for every later auth line.
  std::optional<std::string> auth_reply;
  std::optional<std::string> service_reply;
  bool service_unanswered = false;
  bool auth_unanswered = false;
  std::vector<std::string> auth_lines;
  std::vector<std::string> service_lines;
  // These three counters only grow; they count events ever, not live ones.
  std::size_t handshakes = 0;
  std::size_t authentications = 0;
  std::size_t bridges_made = 0;
  std::vector<quic::PeerClose> closes;
  // Handles of connections not yet finished; serve_connection removes its own at the end, and the
  // destructor waits for this to empty.
  std::vector<quic::Connection> connections;
  // Bridges whose copy is running; bridge_stream erases its own when the copy ends.
  std::vector<std::shared_ptr<Bridge>> bridges;

  // The answer to an auth line: the fault reply when one is set, otherwise the key check.
  std::pair<std::string, bool> auth_answer(const std::string& line) {
    std::lock_guard lock(mutex);
    // Recorded before any check, so auth_lines also lists refused and malformed lines.
    auth_lines.push_back(line);
    // A fault reply decides acceptance by its own text through reply_accepts, so a fault reply can
    // also accept.
    if (auth_reply) return {*auth_reply, quic_client::reply_accepts(*auth_reply)};
    // Parsing without exceptions yields a discarded value on bad JSON, which fails is_object;
    // {"action":"auth","api_key":7} fails is_string and is refused the same way.
    const auto json = nlohmann::json::parse(line, nullptr, false);
    const bool is_auth = json.is_object() && json.value("action", "") == "auth" &&
                         json.contains("api_key") && json["api_key"].is_string();
    if (!is_auth) return {error_reply("expected an auth command"), false};
    // An empty api_key accepts any string key.
    if (!api_key.empty() && json["api_key"].get<std::string>() != api_key) {
      return {error_reply("invalid api key"), false};
    }
    return {kAuthOk, true};
  }
};

namespace {

using StatePtr = std::shared_ptr<TunnelRelaySim::State>;

// The stream is taken by reference, so the caller's frame must live until this returns; each
// caller co_awaits it. Write and finish errors are ignored.
asio::awaitable<void> write_reply_and_finish(quic::BidiStream& stream, std::string reply) {
  reply += '\n';
  (void)co_await stream.send.write_all(reply);
  (void)stream.send.finish();
  // Keep the stream until the client has read the answer and let go of its side.
  std::array<std::uint8_t, 256> sink{};
  // Data read here is discarded; the loop ends at the first error, including the end of the
  // client's side.
  for (;;) {
    auto [ec, n] = co_await stream.recv.async_read_some(asio::buffer(sink),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

asio::awaitable<void> bridge_stream(StatePtr state, quic::BidiStream stream) {
  // A stream that ends before a full line gets no answer at all.
  auto line = co_await quic_client::read_reply_line(stream.recv);
  if (!line) co_return;
  std::optional<std::string> fault;
  std::string gateway;
  bool unanswered = false;
  {
    std::lock_guard lock(state->mutex);
    state->service_lines.push_back(*line);
    fault = state->service_reply;
    gateway = state->gateway;
    unanswered = state->service_unanswered;
  }
  // An unanswered setting wins over a fault reply, and the request is never parsed.
  if (unanswered) {
    // Held, unanswered, until the client lets go of the stream or the connection ends.
    std::array<std::uint8_t, 256> sink{};
    for (;;) {
      auto [ec, n] = co_await stream.recv.async_read_some(asio::buffer(sink),
                                                          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
  // A fault reply is sent without parsing the request, so even a malformed line receives it.
  if (fault) co_return co_await write_reply_and_finish(stream, *fault);

  const auto request = nlohmann::json::parse(*line, nullptr, false);
  if (!request.is_object() || !request.contains("service") || !request["service"].is_string()) {
    co_return co_await write_reply_and_finish(stream, error_reply("bad service request"));
  }
  const std::string service = request["service"].get<std::string>();
  // Only "ibkr" is bridged; any other string gets an error naming it.
  if (service != "ibkr")
    co_return co_await write_reply_and_finish(stream, error_reply("unknown service: " + service));

  const auto colon = gateway.rfind(':');
  if (colon == std::string::npos)
    co_return co_await write_reply_and_finish(stream, error_reply("no gateway"));
  const auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, found] = co_await resolver.async_resolve(
      gateway.substr(0, colon), gateway.substr(colon + 1), asio::as_tuple(asio::use_awaitable));
  tcp::socket socket(ex);
  // Starting from the resolve error lets one reply path cover both a failed resolve and a failed
  // connect.
  boost::system::error_code cec = rec;
  if (!rec) {
    // async_connect tries each resolved endpoint in turn and reports only the last failure.
    auto [ec, at] =
        co_await asio::async_connect(socket, found, asio::as_tuple(asio::use_awaitable));
    cec = ec;
  }
  if (cec)
    co_return co_await write_reply_and_finish(stream,
                                              error_reply("gateway unreachable: " + cec.message()));

  const std::string connected = std::string(kConnected) + "\n";
  // If the connected reply cannot be written, the socket is closed with this frame and no bridge
  // is counted.
  if (!co_await stream.send.write_all(connected)) co_return;
  // Stream and socket move into a shared Bridge so the destructor and reset_tunnel_streams can
  // reach them through State.
  auto bridge = std::make_shared<Bridge>(Bridge{ex, std::move(stream), std::move(socket)});
  {
    std::lock_guard lock(state->mutex);
    ++state->bridges_made;
    state->bridges.push_back(bridge);
  }
  (void)co_await tunnel_client::copy_both_ways(bridge->gateway, bridge->stream);
  boost::system::error_code ignored;
  bridge->gateway.close(ignored);
  std::lock_guard lock(state->mutex);
  std::erase(state->bridges, bridge);
}

asio::awaitable<void> serve_connection(StatePtr state, quic::Connection conn) {
  // A failed handshake skips to the end, where the connection is still removed from State.
  if (co_await conn.handshake()) {
    {
      std::lock_guard lock(state->mutex);
      ++state->handshakes;
    }
    // The first bidirectional stream the client opens is the auth stream; an accept error means
    // the connection ended.
    auto [ec, control] = co_await conn.async_accept_bidi(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      // An empty result (the stream ended before a newline) leaves accepted false, so nothing more
      // is served.
      auto line = co_await quic_client::read_reply_line(control.recv);
      bool accepted = false;
      bool unanswered = false;
      {
        std::lock_guard lock(state->mutex);
        unanswered = state->auth_unanswered;
      }
      // A relay that hangs after the auth line yet keeps the connection alive.
      const quic::KeepAlive kept_alive =
          unanswered ? conn.keep_alive(kUnansweredKeepAlive) : quic::KeepAlive{};
      if (line && !unanswered) {
        auto [reply, ok] = state->auth_answer(*line);
        reply += '\n';
        // Accepted only when the reply both accepts and was fully written.
        const bool answered = (co_await control.send.write_all(reply)).ok();
        accepted = ok && answered;
        if (accepted) {
          std::lock_guard lock(state->mutex);
          ++state->authentications;
        }
      }
      // Authenticated: one bridge per stream the client opens, until the connection ends. Refused:
      // nothing more is served; the client drops the connection.
      while (accepted) {
        auto [aec, stream] = co_await conn.async_accept_bidi(asio::as_tuple(asio::use_awaitable));
        if (aec) break;
        // Each stream runs as its own task on the shared executor, so bridges run side by side and
        // this loop goes straight back to accepting.
        core::spawn(state->executor, bridge_stream(state, std::move(stream)));
      }
      // Reached both after refusal and when accepting fails, so the connection stays registered
      // until it is really closed.
      co_await conn.async_wait_closed(asio::as_tuple(asio::use_awaitable));
    }
  }
  std::lock_guard lock(state->mutex);
  // A peer close is recorded only when the client sent one.
  if (auto pc = conn.peer_close()) state->closes.push_back(*pc);
  // Matched by remote endpoint, since the server keeps one connection per client address.
  std::erase_if(state->connections, [&](const quic::Connection& c) {
    return c.remote_endpoint() == conn.remote_endpoint();
  });
}

}  // namespace

core::Result<std::unique_ptr<TunnelRelaySim>> TunnelRelaySim::start(core::Executor executor,
                                                                    TunnelRelaySimOptions options) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<TunnelRelaySim> sim(new TunnelRelaySim());
  sim->state_ = std::make_shared<State>();
  sim->state_->executor = executor;
  sim->state_->api_key = options.api_key;
  sim->state_->gateway = options.gateway;
  // Positional in QuicServerConfig's field order; only the tunnel ALPN is offered and no stateless
  // reset token is set.
  QuicServerConfig config{options.host,
                          options.port,
                          options.cert_pem,
                          options.key_pem,
                          {std::string(quic_client::kTunnelAlpn)},
                          options.transport};
  // The callback captures State rather than the simulator, so it stays valid after the simulator
  // is gone; the handle is registered before serving starts so close_connections reaches it even
  // mid-handshake.
  auto server =
      QuicServer::start(executor, std::move(config), [state = sim->state_](quic::Connection c) {
        {
          std::lock_guard lock(state->mutex);
          state->connections.push_back(c);
        }
        core::spawn(state->executor, serve_connection(state, std::move(c)));
      });
  if (!server) return std::move(server).error();
  sim->server_ = std::move(*server);
  return sim;
}

TunnelRelaySim::~TunnelRelaySim() {
  // Stopping the server first means no new connection can join while the others are being closed.
  server_->stop();
  close_connections(0, "relay simulator stopped");
  // A bridge whose gateway side stays quiet would wait on it for good: its socket is closed too.
  std::vector<std::shared_ptr<Bridge>> bridges;
  {
    std::lock_guard lock(state_->mutex);
    bridges = state_->bridges;
  }
  // Each close runs on its bridge's own executor; the posted lambda holds its own reference to the
  // bridge.
  for (auto& b : bridges) {
    asio::post(b->strand, [b] {
      boost::system::error_code ignored;
      b->gateway.close(ignored);
    });
  }
  bridges.clear();
  // The result is ignored: after 2000 ms the destructor returns anyway, and remaining tasks keep
  // State alive through their shared_ptr.
  wait_until(
      [&] {
        std::lock_guard lock(state_->mutex);
        return state_->connections.empty() && state_->bridges.empty();
      },
      std::chrono::milliseconds(2000));
}

// Always names loopback, whatever host was bound.
std::string TunnelRelaySim::url() const { return fmt::format("quic://127.0.0.1:{}", port()); }

// Read by bridge_stream when a service line arrives, so only later streams use the new gateway.
void TunnelRelaySim::set_gateway(std::string host_port) {
  std::lock_guard lock(state_->mutex);
  state_->gateway = std::move(host_port);
}

void TunnelRelaySim::set_auth_reply(std::optional<std::string> reply) {
  std::lock_guard lock(state_->mutex);
  state_->auth_reply = std::move(reply);
}

void TunnelRelaySim::set_service_reply(std::optional<std::string> reply) {
  std::lock_guard lock(state_->mutex);
  state_->service_reply = std::move(reply);
}

void TunnelRelaySim::set_auth_unanswered(bool unanswered) {
  std::lock_guard lock(state_->mutex);
  state_->auth_unanswered = unanswered;
}

void TunnelRelaySim::set_service_unanswered(bool unanswered) {
  std::lock_guard lock(state_->mutex);
  state_->service_unanswered = unanswered;
}

void TunnelRelaySim::reset_tunnel_streams(std::uint64_t code) {
  std::lock_guard lock(state_->mutex);
  // Resets happen later on each bridge's executor; bridges that start afterwards are not reset.
  for (auto& b : state_->bridges) asio::post(b->strand, [b, code] { b->stream.send.reset(code); });
}

void TunnelRelaySim::close_connections(std::uint64_t code, const std::string& reason) {
  std::vector<quic::Connection> connections;
  {
    std::lock_guard lock(state_->mutex);
    // Copied under the lock and closed outside it, so the mutex is not held while each close runs;
    // the handles leave State when their serve_connection ends.
    connections = state_->connections;
  }
  for (auto& c : connections) c.close(code, reason);
}

std::size_t TunnelRelaySim::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshakes;
}

std::size_t TunnelRelaySim::authentications() const {
  std::lock_guard lock(state_->mutex);
  return state_->authentications;
}

std::vector<std::string> TunnelRelaySim::auth_lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->auth_lines;
}

std::vector<std::string> TunnelRelaySim::service_lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->service_lines;
}

std::size_t TunnelRelaySim::bridges_made() const {
  std::lock_guard lock(state_->mutex);
  return state_->bridges_made;
}

std::size_t TunnelRelaySim::bridges_open() const {
  std::lock_guard lock(state_->mutex);
  return state_->bridges.size();
}

std::vector<quic::PeerClose> TunnelRelaySim::client_closes() const {
  std::lock_guard lock(state_->mutex);
  return state_->closes;
}

quic::Connection::StreamCounts TunnelRelaySim::stream_counts() const {
  std::vector<quic::Connection> connections;
  {
    std::lock_guard lock(state_->mutex);
    connections = state_->connections;
  }
  quic::Connection::StreamCounts total;
  for (const auto& c : connections) {
    // Closed connections still listed (their task has not finished yet) add nothing.
    if (c.is_closed()) continue;
    const auto counts = c.stream_counts();
    total.tracked += counts.tracked;
    total.library += counts.library;
  }
  return total;
}

// Blocks the calling thread, polling every 2 ms; it returns true as soon as done holds, false once
// the timeout passes with done still false, so `done` must not depend on work done on this thread.
bool TunnelRelaySim::wait_until(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tarnwell::relay_sim
