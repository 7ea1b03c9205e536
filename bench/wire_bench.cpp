// Decoding relay envelopes: our reader against msgpack-cxx (unpack, then conversion of the map
// into the same plain records), on the same bytes; plus the simulators' encoder and market.
#include "sim/l2_encode.hpp"
#include "sim/market.hpp"
#include "wire/l2_decode.hpp"
#include "wire/l2_decode_paths.hpp"

#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

using namespace tarnwell;

namespace {

// One depth update in an envelope with sequence 123456, built by the simulators' encoder; both
// decoders read these same bytes.
std::vector<std::uint8_t> depth_bytes() {
  return sim::encode_l2_envelope({123456, wire::Depth{"ABAT", 3, 1, "bid", 4.19, 300, "NSDQ"}});
}

std::vector<std::uint8_t> snapshot50_bytes() {
  wire::Snapshot s{"ABAT", {}, {}};
  const char* venues[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX"};
  for (int k = 0; k < 25; ++k) {
    const int tick = k / 3;  // three venues' rows to a price
    s.bids.push_back({k, "bid", 4.20 - 0.01 * tick, 100 * (k % 7 + 1), venues[k % 5]});
    s.asks.push_back({k, "ask", 4.21 + 0.01 * tick, 100 * (k % 5 + 1), venues[(k + 2) % 5]});
  }
  return sim::encode_l2_envelope({77, std::move(s)});
}

// ---- the msgpack-cxx yardstick: the same records by key, type-checked by msgpack-cxx ----

bool key_is(const msgpack::object& k, std::string_view name) {
  // Only string keys can match; a key of any other msgpack type is passed over like an unknown
  // one.
  return k.type == msgpack::type::STR && std::string_view(k.via.str.ptr, k.via.str.size) == name;
}

// Keys may come in any order; unknown keys are ignored and missing ones leave the record's default
// value. A value of the wrong type throws from as<>.
wire::SnapshotEntry entry_from(const msgpack::object& o) {
  wire::SnapshotEntry e;
  if (o.type != msgpack::type::MAP) throw std::runtime_error("entry");
  for (const auto& kv : std::span(o.via.map.ptr, o.via.map.size)) {
    if (key_is(kv.key, "position")) e.position = kv.val.as<std::int32_t>();
    else if (key_is(kv.key, "side")) e.side = kv.val.as<std::string>();
    else if (key_is(kv.key, "price")) e.price = kv.val.as<double>();
    else if (key_is(kv.key, "size")) e.size = kv.val.as<std::int64_t>();
    else if (key_is(kv.key, "exchange")) e.exchange = kv.val.as<std::string>();
  }
  return e;
}

std::vector<wire::SnapshotEntry> entries_from(const msgpack::object& o) {
  if (o.type != msgpack::type::ARRAY) throw std::runtime_error("entries");
  std::vector<wire::SnapshotEntry> out;
  // Reserving the array's length keeps the vector to a single allocation.
  out.reserve(o.via.array.size);
  for (const auto& e : std::span(o.via.array.ptr, o.via.array.size)) out.push_back(entry_from(e));
  return out;
}

// Decodes in two passes over the top-level map because the type key may follow the fields it
// governs. The first pass takes seq and type, and the second fills the record that type selects.
// Anything but a map, or a type other than depth or snapshot, throws.
wire::L2Envelope msgpack_cxx_decode(const std::vector<std::uint8_t>& bytes) {
  msgpack::object_handle handle =
      msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The object tree, and the type view taken from it, point into memory owned by handle, so handle
  // must outlive them; strings are copied out with as<std::string>.
  const msgpack::object& root = handle.get();
  if (root.type != msgpack::type::MAP) throw std::runtime_error("envelope");
  const auto pairs = std::span(root.via.map.ptr, root.via.map.size);
  wire::L2Envelope env;
  std::string_view type;
  for (const auto& kv : pairs) {
    if (key_is(kv.key, "seq")) env.seq = kv.val.as<std::uint64_t>();
    else if (key_is(kv.key, "type") && kv.val.type == msgpack::type::STR)
      type = {kv.val.via.str.ptr, kv.val.via.str.size};
  }
  if (type == "depth") {
    wire::Depth d;
    for (const auto& kv : pairs) {
      if (key_is(kv.key, "symbol")) d.symbol = kv.val.as<std::string>();
      else if (key_is(kv.key, "position")) d.position = kv.val.as<std::int32_t>();
      else if (key_is(kv.key, "operation")) d.operation = kv.val.as<std::int32_t>();
      else if (key_is(kv.key, "side")) d.side = kv.val.as<std::string>();
      else if (key_is(kv.key, "price")) d.price = kv.val.as<double>();
      else if (key_is(kv.key, "size")) d.size = kv.val.as<std::int64_t>();
      else if (key_is(kv.key, "exchange")) d.exchange = kv.val.as<std::string>();
    }
    env.message = std::move(d);
  } else if (type == "snapshot") {
    wire::Snapshot s;
    for (const auto& kv : pairs) {
      if (key_is(kv.key, "symbol")) s.symbol = kv.val.as<std::string>();
      else if (key_is(kv.key, "bids")) s.bids = entries_from(kv.val);
      else if (key_is(kv.key, "asks")) s.asks = entries_from(kv.val);
    }
    env.message = std::move(s);
  } else {
    throw std::runtime_error("type");
  }
  return env;
}

// This runs once before timing: our decoder must give an envelope with the same seq and the same
// message alternative as msgpack-cxx. Otherwise the benchmark is reported as skipped with an error
// in place of a timing.
void check_same(const wire::L2Envelope& a, const std::vector<std::uint8_t>& bytes,
                benchmark::State& state) {
  auto ours = wire::decode_l2_envelope(bytes);
  auto* env = std::get_if<wire::L2Envelope>(&ours);
  if (!env || env->seq != a.seq || env->message.index() != a.message.index())
    state.SkipWithError("decoders disagree");
}

void BM_DecodeDepth_Own(benchmark::State& state) {
  const auto bytes = depth_bytes();
  for (auto _ : state) {
    auto r = wire::decode_l2_envelope(bytes);
    benchmark::DoNotOptimize(r);
  }
  // Bytes processed give throughput per second, and the bytes counter reports the size of one
  // encoded message.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// The reference path alone, which decides every input that strays from the relay's shape.
void BM_DecodeDepth_TwoStages(benchmark::State& state) {
  const auto bytes = depth_bytes();
  for (auto _ : state) {
    auto r = wire::decode_l2_envelope_in_two_stages(bytes);
    benchmark::DoNotOptimize(r);
  }
}

void BM_DecodeDepth_MsgpackCxx(benchmark::State& state) {
  const auto bytes = depth_bytes();
  check_same(msgpack_cxx_decode(bytes), bytes, state);
  for (auto _ : state) {
    auto r = msgpack_cxx_decode(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_DecodeSnapshot50_Own(benchmark::State& state) {
  const auto bytes = snapshot50_bytes();
  for (auto _ : state) {
    auto r = wire::decode_l2_envelope(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_DecodeSnapshot50_MsgpackCxx(benchmark::State& state) {
  const auto bytes = snapshot50_bytes();
  check_same(msgpack_cxx_decode(bytes), bytes, state);
  for (auto _ : state) {
    auto r = msgpack_cxx_decode(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// What a simulator pays per message: the next message of the market, encoded.
void BM_MarketNextEncoded(benchmark::State& state) {
  // The market keeps its state across iterations, so each iteration encodes the next message. The
  // writer is reserved once and cleared before each message so its bytes never pile up.
  sim::Market market;
  sim::MsgpackWriter w;
  w.reserve(4096);
  for (auto _ : state) {
    w.clear();
    sim::encode_l2_envelope(market.next(), w);
    benchmark::DoNotOptimize(w.bytes().data());
  }
}

}  // namespace

// The order of registration sets the order of the report.
BENCHMARK(BM_DecodeDepth_Own);
BENCHMARK(BM_DecodeDepth_MsgpackCxx);
BENCHMARK(BM_DecodeDepth_TwoStages);
BENCHMARK(BM_DecodeSnapshot50_Own);
BENCHMARK(BM_DecodeSnapshot50_MsgpackCxx);
BENCHMARK(BM_MarketNextEncoded);
