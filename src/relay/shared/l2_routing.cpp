#include "relay/shared/l2_routing.hpp"

#include "feed/placed_rows_removal.hpp"

#include <optional>

// Records are built as named values before each co_await: g++ 12 corrupts the heap when a braced
// temporary holding a std::string is passed straight into a co_await expression.
namespace tarnwell::relay {

book::Side side_from_text(const std::string& side) {
  return side == "bid" ? book::Side::Bid : book::Side::Ask;
}

namespace {

book::DepthOperation operation_from_wire(std::int32_t op) {
  if (op == 0) return book::DepthOperation::Insert;
  if (op == 2) return book::DepthOperation::Delete;
  return book::DepthOperation::Update;
}

// Queues the record at once when its channel has room: true sent, false receiver gone; nothing
// when it must wait. Trying before awaiting `send` spares a coroutine frame per record, which
// otherwise comes from the heap once a few coroutines are nested.
template <class T>
std::optional<bool> send_without_waiting(core::Sender<T>& tx, T& record) {
  switch (tx.try_send(record)) {
    case core::Sender<T>::TrySend::Sent: return true;
    case core::Sender<T>::TrySend::ReceiverGone: return false;
    case core::Sender<T>::TrySend::Full: break;
  }
  return std::nullopt;
}

// The records of a depth update and a trade, their texts moved out of the message.
book::DepthUpdate depth_update(wire::Depth& d) {
  return {d.position,
          operation_from_wire(d.operation),
          side_from_text(d.side),
          d.price,
          d.size,
          std::move(d.exchange)};
}

feed::TradeTick trade_tick(wire::Trade& t) {
  return {std::move(t.time), std::move(t.exchange), t.price, t.size};
}

// Sends the record at once when its channel has room, or leaves the send, holding the record, to
// await.
template <class T>
L2Routing send_or_wait(core::Sender<T>& tx, T& record) {
  if (auto sent = send_without_waiting(tx, record)) return {sent, {}};
  return {std::nullopt, tx.send(std::move(record))};
}

// The kinds that always take a wait: a few a second at most, or a snapshot's many rows.
boost::asio::awaitable<bool> route_other_message(wire::L2Message message,
                                                 relay::RelaySenders& senders) {
  if (auto* v = std::get_if<wire::RtVolume>(&message)) {
    feed::VolumeTick tick{v->total_volume, v->vwap};
    co_return co_await senders.volume.send(tick);
  }
  if (auto* c = std::get_if<wire::ContractInfo>(&message)) {
    std::optional<feed::ContractSummary> summary(feed::ContractSummary{
        std::move(c->long_name), std::move(c->industry), std::move(c->category)});
    co_await senders.contract.send(std::move(summary));
    co_return true;
  }
  if (auto* s = std::get_if<wire::Snapshot>(&message)) {
    for (auto* list : {&s->bids, &s->asks}) {
      for (auto& e : *list) {
        book::DepthUpdate u{
            e.position, book::DepthOperation::Insert, side_from_text(e.side), e.price,
            e.size,     std::move(e.exchange)};
        senders.placed.note(u);
        auto sent = send_without_waiting(senders.depth, u);
        if (!sent) sent = co_await senders.depth.send(std::move(u));
        if (!*sent) co_return true;
      }
    }
    co_return true;
  }
  if (auto* st = std::get_if<wire::DepthStatus>(&message)) {
    feed::FeedStatus status{std::move(st->message)};
    co_await senders.status.send(std::move(status));
    co_return true;
  }
  auto& l = std::get<wire::Luld>(message);
  feed::LuldBands bands{l.limit_up, l.limit_down};
  co_await senders.luld.send(bands);
  co_return true;
}

}  // namespace

L2Routing start_route_l2_message(wire::L2Message& message, relay::RelaySenders& senders) {
  if (auto* d = std::get_if<wire::Depth>(&message)) {
    book::DepthUpdate u = depth_update(*d);
    senders.placed.note(u);
    return send_or_wait(senders.depth, u);
  }
  if (auto* t = std::get_if<wire::Trade>(&message)) {
    feed::TradeTick tick = trade_tick(*t);
    return send_or_wait(senders.trade, tick);
  }
  return {std::nullopt, route_other_message(std::move(message), senders)};
}

boost::asio::awaitable<bool> clear_placed_rows(relay::RelaySenders& senders) {
  return feed::remove_placed_rows(senders.placed, senders.depth);
}

boost::asio::awaitable<bool> route_l2_message(wire::L2Message message,
                                              relay::RelaySenders& senders) {
  auto routing = start_route_l2_message(message, senders);
  if (routing.now) co_return *routing.now;
  co_return co_await std::move(routing.wait);
}

}  // namespace tarnwell::relay
