#include "ibkr_client/gateway_client.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <charconv>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "core/log.hpp"
#include "core/name_lookup.hpp"
#include "core/strand.hpp"
#include "core/tcp_keepalive.hpp"
#include "ibkr_client/gateway_codes.hpp"
#include "ibkr_client/open_notices.hpp"

namespace tarnwell::ibkr_client {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kLogTarget = "tarnwell::ibkr_client";
constexpr std::size_t kReadChunk = 64 * 1024;

void rethrow_if_failed(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

double seconds_of(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

core::Result<GatewayAddress> parse_gateway_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return core::Error(fmt::format("invalid gateway address \"{}\": expected host:port", address));
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) {
    return core::Error(
        fmt::format("invalid gateway address \"{}\": bad port \"{}\"", address, port));
  }
  return GatewayAddress{std::string(host), std::string(port)};
}

namespace detail {

using DepthQueue = std::shared_ptr<ItemQueue<DepthItem>>;
using TradeQueue = std::shared_ptr<ItemQueue<TradeItem>>;
using MarketDataQueue = std::shared_ptr<ItemQueue<MarketDataItem>>;
using ContractDetailsQueue = std::shared_ptr<ItemQueue<ContractDetailsItem>>;
using Route = std::variant<DepthQueue, TradeQueue, MarketDataQueue, ContractDetailsQueue>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A push that waits for room in a stream; the reader awaits it before it reads on.
  using WaitForRoom = std::optional<asio::awaitable<void>>;

  Connection(core::Executor pool, std::int32_t client_id, LivenessTimings liveness)
      : pool_(pool),
        strand_(core::make_task_strand(pool)),
        socket_(strand_),
        liveness_timings_(liveness),
        liveness_timer_(strand_) {
    startup_.client_id = client_id;
  }

  // The start-up exchange; runs on the strand.
  asio::awaitable<core::Status> start(std::string address) {
    address_ = address;
    auto parsed = parse_gateway_address(address);
    if (!parsed.ok()) co_return std::move(parsed).error();

    tcp::resolver resolver(strand_);
    auto [resolve_ec, endpoints] =
        co_await core::resolve_name(resolver, parsed->host, parsed->port);
    if (resolve_ec) {
      co_return core::Error(fmt::format("resolving the gateway host \"{}\" failed: {}",
                                        parsed->host, resolve_ec.message()));
    }
    auto [connect_ec, endpoint] =
        co_await asio::async_connect(socket_, endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) {
      co_return core::Error(
          fmt::format("connecting to the gateway at {} failed: {}", address, connect_ec.message()));
    }
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // A gateway host that vanished (a dropped network, a half-open connection) would otherwise
    // leave the feed open and silent for as long as it lasts; a live gateway answers the probes,
    // so the start-up keeps no time limit (a TWS may wait for its user to confirm us).
    (void)core::enable_tcp_keepalive(socket_.native_handle(), core::TcpKeepAlive{});

    if (auto sent = co_await write_now(encode_opening()); !sent.ok()) co_return sent;

    auto hello_payload = co_await read_startup_payload();
    if (!hello_payload.ok()) co_return std::move(hello_payload).error();
    auto hello = decode_server_hello(*hello_payload);
    if (!hello.ok()) co_return std::move(hello).error();
    if (hello->server_version < kMinClientVersion || hello->server_version > kMaxClientVersion) {
      co_return core::Error(
          fmt::format("gateway at {} chose server version {}, outside our range {}..{}", address,
                      hello->server_version, kMinClientVersion, kMaxClientVersion));
    }
    server_version_ = hello->server_version;
    connection_time_ = hello->connection_time;

    auto start_api = encode_start_api(server_version_, startup_.client_id);
    if (!start_api.ok()) co_return std::move(start_api).error();
    if (auto sent = co_await write_now(*start_api); !sent.ok()) co_return sent;

    for (;;) {
      auto payload = co_await read_startup_payload();
      if (!payload.ok()) co_return std::move(payload).error();
      auto message = decode_message(server_version_, *payload);
      if (!message.ok()) co_return std::move(message).error();
      auto step = startup_step(startup_, *message);
      if (!step.ok()) {
        if (const auto* refusal = std::get_if<ErrorMessage>(&*message)) {
          gateway_said_ = gateway_error_text(refusal->code, refusal->text);
        }
        co_return std::move(step).error();
      }
      if (*step == StartupStep::Ready) break;
    }
    // What the gateway said on the way counts as said now: a link to IB lost at start-up leaves
    // the feed shown as not connected from its first frame.
    for (const auto& notice : startup_.notices) {
      if (notice.id < 0) (void)on_connection_notice(notice);  // no stream exists yet to wait for
    }
    co_return core::Status{};
  }

  // Starts reading, and watching whether the gateway still answers.
  void start_reader() {
    liveness_.emplace(liveness_timings_, GatewayLiveness::Clock::now());
    asio::co_spawn(strand_, read_loop(shared_from_this()), rethrow_if_failed);
    asio::co_spawn(strand_, watch_liveness(shared_from_this()), rethrow_if_failed);
  }

  std::int32_t allocate_request_id() { return next_request_id_.fetch_add(1); }

  // Registers the stream and sends its request, atomically with respect to close.
  template <class Item>
  core::Result<std::shared_ptr<ItemQueue<Item>>> open_stream(std::int32_t request_id,
                                                             Frame request) {
    auto queue = std::make_shared<ItemQueue<Item>>(kStreamCapacity);
    bool start_writer = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return closed_error();
      if constexpr (std::is_same_v<Item, DepthItem>) {
        // Room for it: the queue is new.
        if (auto text = open_notices_.shown(); !text.empty()) {
          DepthItem first(OpenNoticesText{std::move(text)});
          (void)queue->try_push(first);
        }
      }
      routes_.emplace(request_id, Route(queue));
      start_writer = enqueue_locked(std::move(request));
    }
    if (start_writer) spawn_writer();
    return queue;
  }

  // Forgets a stream; sends its cancel while the connection stands.
  void drop_stream(std::int32_t request_id, std::optional<Frame> cancel) {
    bool start_writer = false;
    Route route;
    bool found = false;
    {
      std::lock_guard lock(mutex_);
      auto it = routes_.find(request_id);
      if (it != routes_.end()) {
        route = std::move(it->second);
        routes_.erase(it);
        found = true;
      }
      if (!closed_ && cancel) start_writer = enqueue_locked(std::move(*cancel));
    }
    if (found) std::visit([](auto& q) { q->detach(); }, route);
    if (start_writer) spawn_writer();
  }

  // Local close: every stream ends, the socket closes.
  void close() {
    std::unordered_map<std::int32_t, Route> routes;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      routes.swap(routes_);
      outbox_.clear();
    }
    for (auto& [id, route] : routes) std::visit([](auto& q) { q->end(); }, route);
    close_socket();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  int server_version() const { return server_version_; }
  const std::string& connection_time() const { return connection_time_; }
  std::int32_t client_id() const { return startup_.client_id; }
  std::int32_t next_valid_id() const { return startup_.next_valid_id.value_or(0); }
  std::string managed_accounts() const {
    std::lock_guard lock(mutex_);
    return startup_.managed_accounts;
  }
  const std::string& gateway_said() const { return gateway_said_; }
  const std::shared_ptr<FeedHealth>& health() const { return health_; }
  core::Executor pool() const { return pool_; }
  const core::Executor& strand() const { return strand_; }

 private:
  core::Error closed_error() const {
    if (failure_) return core::Error("the gateway connection was lost: " + *failure_);
    return core::Error("the gateway connection is closed");
  }

  // Returns whether a writer must be started.
  bool enqueue_locked(Frame frame) {
    outbox_.push_back(std::move(frame));
    if (writing_) return false;
    writing_ = true;
    return true;
  }

  void spawn_writer() {
    asio::co_spawn(strand_, write_loop(shared_from_this()), rethrow_if_failed);
  }

  void close_socket() {
    core::post_to(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
      self->liveness_timer_.cancel();
    });
  }

  // A connection-wide message from the gateway: logged as loudly as it matters; the link to IB
  // shown in the feed's flag; the notices that hold passed to every depth stream when they
  // changed; on "restored, data lost" every streaming request is handed back to its task to be
  // made again. What it returns must be awaited first.
  WaitForRoom on_connection_notice(const ErrorMessage& e) {
    const ConnectionNotice notice = connection_notice_of(e.code);
    if (notice.ib_connectivity_lost)
      health_->set_ib_connectivity_lost(*notice.ib_connectivity_lost);
    TW_LOG_FOLDED_BY(core::fold_key(e.code, e.text), notice.level, kLogTarget,
                     "Gateway message: {}", gateway_error_text(e.code, e.text));
    std::vector<DepthQueue> depth_streams;
    std::string shown;
    {
      std::lock_guard lock(mutex_);
      if (open_notices_.take(e.code, e.text)) {
        shown = open_notices_.shown();
        for (const auto& [id, route] : routes_) {
          if (const auto* q = std::get_if<DepthQueue>(&route)) depth_streams.push_back(*q);
        }
      }
    }
    // Before the requests are handed back: a request made again starts with the notices.
    WaitForRoom wait;
    if (!depth_streams.empty()) wait = deliver_to_all(std::move(depth_streams), std::move(shown));
    if (notice.subscriptions_lost) hand_back_subscriptions();
    return wait;
  }

  // Queues the text on every depth stream that has room; the push that waits for the others.
  static WaitForRoom deliver_to_all(std::vector<DepthQueue> streams, std::string text) {
    std::vector<DepthQueue> full;
    for (auto& q : streams) {
      DepthItem item(OpenNoticesText{text});
      if (q->try_push(item) == ItemQueue<DepthItem>::TryPush::Full) full.push_back(std::move(q));
    }
    if (full.empty()) return std::nullopt;
    return push_to_each(std::move(full), std::move(text));
  }

  static asio::awaitable<void> push_to_each(std::vector<DepthQueue> streams, std::string text) {
    for (auto& q : streams) {
      DepthItem item(OpenNoticesText{text});    // named: g++ 12 and co_await temporaries
      (void)co_await q->push(std::move(item));  // false: the subscriber left; nothing to do
    }
  }

  // The gateway has dropped its streaming requests: each stream ends with SubscriptionLost, and
  // as its route is gone, dropping the subscription sends no cancel for a request that no longer
  // exists. A contract-details answer still due is left waiting.
  void hand_back_subscriptions() {
    std::vector<Route> lost;
    {
      std::lock_guard lock(mutex_);
      for (auto it = routes_.begin(); it != routes_.end();) {
        if (std::holds_alternative<ContractDetailsQueue>(it->second)) {
          ++it;
          continue;
        }
        lost.push_back(std::move(it->second));
        it = routes_.erase(it);
      }
    }
    for (auto& route : lost) {
      std::visit(
          [](auto& q) {
            using Item = typename std::decay_t<decltype(*q)>::value_type;
            if constexpr (!std::is_same_v<Item, ContractDetailsItem>)
              q->end(Item(SubscriptionLost{}));
          },
          route);
    }
  }

  // A whole message came from the gateway, or the reader has dealt with what had come.
  void note_heard() {
    const auto check_was_due = liveness_->next_check();
    const auto silence = liveness_->heard(GatewayLiveness::Clock::now());
    // An answered request moves the next look forward: the watcher's wait is cut short to take
    // it (this strand runs the watcher too).
    if (liveness_->next_check() < check_was_due) liveness_timer_.cancel();
    if (silence) {
      health_->set_gateway_silent(false);
      TW_INFO(kLogTarget, "The gateway at {} answers again after {:.1f} s without a word", address_,
              seconds_of(*silence));
    }
  }

  // Asks a quiet gateway for its clock, and marks it silent when even that goes unanswered.
  static asio::awaitable<void> watch_liveness(std::shared_ptr<Connection> self) {
    for (;;) {
      // Closing cancels the timer on this strand, so a wait armed after this check still ends.
      if (self->is_closed()) co_return;
      self->liveness_timer_.expires_at(self->liveness_->next_check());
      co_await self->liveness_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->is_closed()) co_return;
      const auto now = GatewayLiveness::Clock::now();
      // A reader held back by a slow subscriber reads nothing, though the gateway may well talk.
      if (self->reader_held_) {
        self->liveness_->heard(now);
        continue;
      }
      switch (self->liveness_->check(now)) {
        case GatewayLiveness::Due::Nothing: break;
        case GatewayLiveness::Due::Probe: self->send(encode_current_time_request()); break;
        case GatewayLiveness::Due::Silent:
          self->health_->set_gateway_silent(true);
          TW_WARN(kLogTarget,
                  "Nothing from the gateway at {} for {:.1f} s, not even the answer to a clock "
                  "request: the feed is shown as not connected until it is heard again",
                  self->address_, seconds_of(self->liveness_->quiet_for(now)));
          break;
      }
    }
  }

  // Queues one frame behind the requests already waiting; nothing once closed.
  void send(Frame frame) {
    bool start_writer = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      start_writer = enqueue_locked(std::move(frame));
    }
    if (start_writer) spawn_writer();
  }

  // The connection failed: every stream gets the reason as its last item, then ends.
  void fail(const std::string& reason) {
    std::unordered_map<std::int32_t, Route> routes;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      failure_ = reason;
      routes.swap(routes_);
      outbox_.clear();
    }
    TW_DEBUG(kLogTarget, "Gateway connection at {} ended: {}", address_, reason);
    const std::string text = "the gateway connection was lost: " + reason;
    for (auto& [id, route] : routes) {
      std::visit(
          [&](auto& q) {
            using Item = typename std::decay_t<decltype(*q)>::value_type;
            q->end(Item(StreamError{0, text}));
          },
          route);
    }
    close_socket();
  }

  asio::awaitable<core::Status> write_now(const std::string& bytes) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return core::Error(
          fmt::format("sending to the gateway at {} failed: {}", address_, ec.message()));
    co_return core::Status{};
  }

  // The next whole payload during start-up; a close before it completed is "early eof".
  asio::awaitable<core::Result<std::string>> read_startup_payload() {
    std::string chunk(kReadChunk, '\0');
    for (;;) {
      auto next = frames_.next();
      if (!next.ok()) co_return std::move(next).error();
      if (*next) co_return std::move(**next);
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof || ec == asio::error::connection_reset) {
        // A close before the start-up completed is the gateway's answer too: some refuse a
        // client id that is taken so; after an error, that error is the reason.
        gateway_said_ = startup_close_said(startup_);
        co_return startup_closed_error(startup_);
      }
      if (ec)
        co_return core::Error(
            fmt::format("reading from the gateway at {} failed: {}", address_, ec.message()));
      frames_.feed(std::string_view(chunk.data(), n));
    }
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    std::string chunk(kReadChunk, '\0');
    for (;;) {
      for (;;) {
        // A view into the reader's buffer: decoding copies out what it keeps.
        auto next = self->frames_.next_view();
        if (!next.ok()) {
          self->fail(next.error().message);
          co_return;
        }
        if (!*next) break;
        auto message = decode_message(self->server_version_, **next);
        if (!message.ok()) {
          self->fail(message.error().message);
          co_return;
        }
        // Only a whole message counts as the gateway being heard: a byte now and then of one
        // that never ends is silence.
        self->note_heard();
        // Routed at once while the stream has room; a full stream holds the reader here.
        if (auto wait_for_room = self->dispatch(std::move(message).value())) {
          self->reader_held_ = true;
          co_await std::move(*wait_for_room);
          self->reader_held_ = false;
          self->note_heard();
        }
        if (self->is_closed()) co_return;
      }
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(chunk),
                                                            asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (self->is_closed()) co_return;
        if (ec == asio::error::eof) {
          self->fail(self->frames_.mid_message()
                         ? "the gateway closed the connection in the middle of a message"
                         : "the gateway closed the connection");
        } else {
          self->fail("reading from the gateway failed: " + ec.message());
        }
        co_return;
      }
      self->frames_.feed(std::string_view(chunk.data(), n));
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    for (;;) {
      Frame frame;
      {
        std::lock_guard lock(self->mutex_);
        if (self->closed_ || self->outbox_.empty()) {
          self->writing_ = false;
          co_return;
        }
        frame = std::move(self->outbox_.front());
        self->outbox_.pop_front();
      }
      auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(frame),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) {
        {
          std::lock_guard lock(self->mutex_);
          self->writing_ = false;
        }
        self->fail("writing to the gateway failed: " + ec.message());
        co_return;
      }
    }
  }

  template <class Item>
  static asio::awaitable<void> push_when_room(std::shared_ptr<ItemQueue<Item>> queue, Item item) {
    co_await queue->push(std::move(item));  // false: the subscriber left; nothing to do
  }

  // Queues the item when there is room (a plain call: no coroutine per message); otherwise the
  // push that waits for room.
  template <class Item>
  static WaitForRoom deliver(const std::shared_ptr<ItemQueue<Item>>& queue,
                             std::optional<Item> item) {
    if (!item || queue->try_push(*item) != ItemQueue<Item>::TryPush::Full) return std::nullopt;
    return push_when_room(queue, std::move(*item));
  }

  // Hands the message to the stream of its request; what it returns must be awaited first.
  WaitForRoom dispatch(IncomingMessage message) {
    const auto request_id = request_id_of(message);
    if (!request_id) {
      if (const auto* e = std::get_if<ErrorMessage>(&message)) {
        return on_connection_notice(*e);
      } else if (const auto* accounts = std::get_if<ManagedAccounts>(&message)) {
        std::lock_guard lock(mutex_);
        startup_.managed_accounts = accounts->accounts;
      }
      return std::nullopt;
    }
    Route route;
    {
      std::lock_guard lock(mutex_);
      auto it = routes_.find(*request_id);
      if (it == routes_.end()) {
        if (const auto* e = std::get_if<ErrorMessage>(&message)) {
          TW_LOG_FOLDED_BY(core::fold_key(e->id, e->code, e->text), core::Level::Debug, kLogTarget,
                           "Gateway message for request {}: {}", e->id,
                           gateway_error_text(e->code, e->text));
        }
        return std::nullopt;
      }
      route = it->second;
    }
    if (auto* q = std::get_if<DepthQueue>(&route))
      return deliver(*q, depth_item_of(std::move(message)));
    if (auto* q = std::get_if<TradeQueue>(&route))
      return deliver(*q, trade_item_of(std::move(message)));
    if (auto* q = std::get_if<MarketDataQueue>(&route))
      return deliver(*q, market_data_item_of(std::move(message)));
    return deliver(std::get<ContractDetailsQueue>(route),
                   contract_details_item_of(std::move(message)));
  }

  core::Executor pool_;
  core::Executor strand_;  // a strand over the pool
  tcp::socket socket_;
  std::string address_;
  FrameReader frames_;  // used only on the strand
  int server_version_ = 0;
  std::string connection_time_;
  StartupState startup_;
  std::string gateway_said_;  // the gateway's own words on a failed start-up (see ConnectResult)
  std::atomic<std::int32_t> next_request_id_{1};
  std::shared_ptr<FeedHealth> health_ = std::make_shared<FeedHealth>();

  // Used only on the strand, once the reader runs.
  LivenessTimings liveness_timings_;
  std::optional<GatewayLiveness> liveness_;
  asio::steady_timer liveness_timer_;
  bool reader_held_ = false;  // the reader waits for room in a stream

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::optional<std::string> failure_;
  std::unordered_map<std::int32_t, Route> routes_;
  OpenNotices open_notices_;
  std::deque<Frame> outbox_;
  bool writing_ = false;
};

}  // namespace detail

// ---- Subscription ----------------------------------------------------------------------------

template <class Item>
Subscription<Item>::Subscription(std::shared_ptr<detail::Connection> connection,
                                 std::shared_ptr<ItemQueue<Item>> queue, std::int32_t request_id,
                                 CancelKind cancel, bool smart_depth)
    : connection_(std::move(connection)),
      queue_(std::move(queue)),
      request_id_(request_id),
      cancel_(cancel),
      smart_depth_(smart_depth) {}

template <class Item>
Subscription<Item>& Subscription<Item>::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = std::move(other.connection_);
    queue_ = std::move(other.queue_);
    request_id_ = other.request_id_;
    cancel_ = other.cancel_;
    smart_depth_ = other.smart_depth_;
  }
  return *this;
}

template <class Item>
Subscription<Item>::~Subscription() {
  release();
}

template <class Item>
void Subscription<Item>::release() {
  if (!connection_) return;
  const int sv = connection_->server_version();
  std::optional<Frame> cancel;
  if (!queue_->ended()) {
    switch (cancel_) {
      case CancelKind::MarketDepth:
        cancel = encode_cancel_market_depth(sv, request_id_, smart_depth_);
        break;
      case CancelKind::TickByTick: cancel = encode_cancel_tick_by_tick(sv, request_id_); break;
      case CancelKind::MarketData: cancel = encode_cancel_market_data(sv, request_id_); break;
    }
  }
  connection_->drop_stream(request_id_, std::move(cancel));
  connection_.reset();
  queue_.reset();
}

template <class Item>
boost::asio::awaitable<std::optional<Item>> Subscription<Item>::next() {
  if (!queue_) co_return std::nullopt;
  co_return co_await queue_->next();
}

template class Subscription<DepthItem>;
template class Subscription<TradeItem>;
template class Subscription<MarketDataItem>;

// ---- GatewayClient ---------------------------------------------------------------------------

asio::awaitable<ConnectResult> GatewayClient::connect(core::Executor executor, std::string address,
                                                      std::int32_t client_id,
                                                      LivenessTimings liveness) {
  auto connection =
      std::make_shared<detail::Connection>(core::loop_beneath(executor), client_id, liveness);
  auto started = co_await asio::co_spawn(
      connection->strand(), connection->start(std::move(address)), asio::use_awaitable);
  if (!started.ok()) {
    connection->close();
    co_return ConnectResult{std::move(started).error(), connection->gateway_said()};
  }
  connection->start_reader();
  co_return ConnectResult{std::make_shared<GatewayClient>(std::move(connection)), {}};
}

GatewayClient::GatewayClient(std::shared_ptr<detail::Connection> connection)
    : connection_(std::move(connection)) {}

GatewayClient::~GatewayClient() { connection_->close(); }

int GatewayClient::server_version() const { return connection_->server_version(); }
const std::string& GatewayClient::connection_time() const { return connection_->connection_time(); }
std::int32_t GatewayClient::client_id() const { return connection_->client_id(); }
std::int32_t GatewayClient::next_valid_id() const { return connection_->next_valid_id(); }
std::string GatewayClient::managed_accounts() const { return connection_->managed_accounts(); }
core::Executor GatewayClient::executor() const { return connection_->pool(); }
const std::shared_ptr<FeedHealth>& GatewayClient::health() const { return connection_->health(); }

core::Result<DepthSubscription> GatewayClient::market_depth(const Contract& contract,
                                                            std::int32_t rows, bool smart_depth) {
  const auto id = connection_->allocate_request_id();
  auto request = encode_market_depth_request(server_version(), id, contract, rows, smart_depth);
  if (!request.ok()) return std::move(request).error();
  auto queue = connection_->open_stream<DepthItem>(id, std::move(request).value());
  if (!queue.ok()) return std::move(queue).error();
  return DepthSubscription(connection_, std::move(queue).value(), id, CancelKind::MarketDepth,
                           smart_depth);
}

core::Result<TradeSubscription> GatewayClient::tick_by_tick(const Contract& contract,
                                                            std::string_view tick_type,
                                                            std::int32_t number_of_ticks,
                                                            bool ignore_size) {
  const auto id = connection_->allocate_request_id();
  auto request = encode_tick_by_tick_request(server_version(), id, contract, tick_type,
                                             number_of_ticks, ignore_size);
  if (!request.ok()) return std::move(request).error();
  auto queue = connection_->open_stream<TradeItem>(id, std::move(request).value());
  if (!queue.ok()) return std::move(queue).error();
  return TradeSubscription(connection_, std::move(queue).value(), id, CancelKind::TickByTick,
                           false);
}

core::Result<MarketDataSubscription> GatewayClient::market_data(const Contract& contract,
                                                                std::string_view generic_ticks,
                                                                bool snapshot,
                                                                bool regulatory_snapshot) {
  const auto id = connection_->allocate_request_id();
  auto request = encode_market_data_request(server_version(), id, contract, generic_ticks, snapshot,
                                            regulatory_snapshot);
  if (!request.ok()) return std::move(request).error();
  auto queue = connection_->open_stream<MarketDataItem>(id, std::move(request).value());
  if (!queue.ok()) return std::move(queue).error();
  return MarketDataSubscription(connection_, std::move(queue).value(), id, CancelKind::MarketData,
                                false);
}

asio::awaitable<core::Result<std::vector<ContractDetails>>> GatewayClient::contract_details(
    const Contract& contract) {
  const auto id = connection_->allocate_request_id();
  auto request = encode_contract_details_request(server_version(), id, contract);
  if (!request.ok()) co_return std::move(request).error();
  auto opened = connection_->open_stream<ContractDetailsItem>(id, std::move(request).value());
  if (!opened.ok()) co_return std::move(opened).error();
  auto queue = std::move(opened).value();
  // Forget the stream on every way out; the request has no cancel message.
  struct Forget {
    detail::Connection& connection;
    std::int32_t id;
    ~Forget() { connection.drop_stream(id, std::nullopt); }
  } forget{*connection_, id};

  std::vector<ContractDetails> records;
  for (;;) {
    auto item = co_await queue->next();
    if (!item)
      co_return core::Error(
          "the gateway connection was closed before the contract details arrived");
    if (auto* record = std::get_if<ContractDetails>(&*item)) {
      records.push_back(std::move(*record));
    } else if (std::holds_alternative<ContractDataEnd>(*item)) {
      co_return records;
    } else if (auto* error = std::get_if<StreamError>(&*item)) {
      co_return core::Error(error->text);
    }
  }
}

void GatewayClient::close() { connection_->close(); }
bool GatewayClient::is_closed() const { return connection_->is_closed(); }

}  // namespace tarnwell::ibkr_client
