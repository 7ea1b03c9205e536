/*
 * Writes each wire message as one MessagePack map. header opens the map with two extra entries,
 * for "seq" and "type", then the visit branch for the message's type writes its own fields in a
 * fixed order. The field count passed to header must equal the keys that branch writes, or the map
 * is malformed. ladder_snapshot builds a regular test book to feed through the same encoder.
 */
#include "sim/l2_encode.hpp"

#include <type_traits>

namespace tarnwell::sim {

namespace {

// This array is indexed by the variant's index(), so its order must match the order of the
// alternatives in wire::L2Message.
constexpr const char* kTags[] = {"depth",    "trade",        "rt_volume", "contract_info",
                                 "snapshot", "depth_status", "luld"};

void header(MsgpackWriter& w, std::uint32_t fields, std::uint64_t seq, const wire::L2Message& m) {
  // For example, a Depth passes 7, which gives a map of 9 entries.
  w.map(fields + 2);
  w.str("seq").uint(seq);
  w.str("type").str(kTags[m.index()]);
}

void entry(MsgpackWriter& w, const wire::SnapshotEntry& e) {
  w.map(5);
  w.str("position").integer(e.position);
  w.str("side").str(e.side);
  w.str("price").f64(e.price);
  w.str("size").integer(e.size);
  w.str("exchange").str(e.exchange);
}

void entries(MsgpackWriter& w, const std::vector<wire::SnapshotEntry>& list) {
  // The array length comes first, then each row as a map of five keys.
  w.array(static_cast<std::uint32_t>(list.size()));
  for (const auto& e : list) entry(w, e);
}

}  // namespace

const char* l2_message_tag(const wire::L2Message& message) { return kTags[message.index()]; }

void encode_l2_envelope(const wire::L2Envelope& env, MsgpackWriter& w) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, wire::Depth>) {
          header(w, 7, env.seq, env.message);
          w.str("symbol").str(m.symbol);
          w.str("position").integer(m.position);
          w.str("operation").integer(m.operation);
          w.str("side").str(m.side);
          w.str("price").f64(m.price);
          w.str("size").integer(m.size);
          w.str("exchange").str(m.exchange);
        } else if constexpr (std::is_same_v<T, wire::Trade>) {
          header(w, 5, env.seq, env.message);
          w.str("symbol").str(m.symbol);
          w.str("time").str(m.time);
          w.str("price").f64(m.price);
          w.str("size").integer(m.size);
          w.str("exchange").str(m.exchange);
        } else if constexpr (std::is_same_v<T, wire::RtVolume>) {
          header(w, 3, env.seq, env.message);
          w.str("symbol").str(m.symbol);
          w.str("total_volume").f64(m.total_volume);
          w.str("vwap").f64(m.vwap);
        } else if constexpr (std::is_same_v<T, wire::ContractInfo>) {
          header(w, 4, env.seq, env.message);
          w.str("symbol").str(m.symbol);
          w.str("long_name").str(m.long_name);
          w.str("industry").str(m.industry);
          w.str("category").str(m.category);
        } else if constexpr (std::is_same_v<T, wire::Snapshot>) {
          header(w, 3, env.seq, env.message);
          w.str("symbol").str(m.symbol);
          w.str("bids");
          entries(w, m.bids);
          w.str("asks");
          entries(w, m.asks);
        } else if constexpr (std::is_same_v<T, wire::DepthStatus>) {
          header(w, 2, env.seq, env.message);
          w.str("symbol").str(m.symbol);
          w.str("message").str(m.message);
        } else {
          // If a new alternative has no branch above, this assertion stops the build.
          static_assert(std::is_same_v<T, wire::Luld>);
          header(w, 4, env.seq, env.message);
          w.str("symbol").str(m.symbol);
          w.str("limit_up").f64(m.limit_up);
          w.str("limit_down").f64(m.limit_down);
          // The "indicator" key is always written, as nil when it is absent, so the count of 4
          // holds either way.
          w.str("indicator");
          if (m.indicator) w.str(*m.indicator);
          else w.nil();
        }
      },
      env.message);
}

std::vector<std::uint8_t> encode_l2_envelope(const wire::L2Envelope& envelope) {
  MsgpackWriter w;
  encode_l2_envelope(envelope, w);
  return w.take();
}

wire::Snapshot ladder_snapshot(const std::string& symbol, int levels, double best_bid,
                               double best_ask) {
  wire::Snapshot s{symbol, {}, {}};
  // Row i is i cents from the inside. With 3 levels and a best bid of 10.00, the bids are 10.00,
  // 9.99 and 9.98 at positions 0, 1 and 2.
  for (int i = 0; i < levels; ++i) {
    s.bids.push_back({i, "bid", best_bid - 0.01 * i, 100, "NSDQ"});
    s.asks.push_back({i, "ask", best_ask + 0.01 * i, 100, "NSDQ"});
  }
  return s;
}

}  // namespace tarnwell::sim
