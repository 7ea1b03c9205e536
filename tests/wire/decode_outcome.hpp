// A canonical text of a decode outcome (the error text, or every field of the envelope with
// floats in hex), so that two outcomes can be compared exactly.
#pragma once

#include "wire/l2_decode.hpp"

#include <cstdio>
#include <string>
#include <type_traits>

namespace tarnwell::wire::testing {

// Uses printf's %a hexadecimal form, which writes every finite double exactly, so two finite
// values give the same text only when they are the same value; -0.0 and 0.0 also print
// differently.
inline std::string exact(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", d);
  return buf;
}

// An error becomes "error: " plus its text. Otherwise the text starts with seq and the variant
// index, then each field in brackets, so a different variant or any differing field changes the
// string.
inline std::string outcome_text(const L2DecodeResult& r) {
  if (const auto* e = std::get_if<L2DecodeError>(&r)) return "error: " + e->text;
  const auto& env = std::get<L2Envelope>(r);
  std::string out =
      "seq " + std::to_string(env.seq) + " variant " + std::to_string(env.message.index());
  auto add = [&](const std::string& s) { out += " [" + s + "]"; };
  auto entry = [&](const SnapshotEntry& e) {
    add(std::to_string(e.position) + " " + e.side + " " + exact(e.price) + " " +
        std::to_string(e.size) + " " + e.exchange);
  };
  // The field list is chosen per alternative at compile time. The final else serves the
  // alternative not named above, the one with limit_up, limit_down and an optional indicator.
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        add(m.symbol);
        if constexpr (std::is_same_v<T, Depth>) {
          add(std::to_string(m.position)), add(std::to_string(m.operation)), add(m.side),
              add(exact(m.price)), add(std::to_string(m.size)), add(m.exchange);
        } else if constexpr (std::is_same_v<T, Trade>) {
          add(m.time), add(exact(m.price)), add(std::to_string(m.size)), add(m.exchange);
        } else if constexpr (std::is_same_v<T, RtVolume>) {
          add(exact(m.total_volume)), add(exact(m.vwap));
        } else if constexpr (std::is_same_v<T, ContractInfo>) {
          add(m.long_name), add(m.industry), add(m.category);
        } else if constexpr (std::is_same_v<T, Snapshot>) {
          for (const auto& e : m.bids) entry(e);
          // The "asks" marker keeps the two lists apart, so an entry moved from bids to asks
          // changes the text even when the run of entries is the same.
          add("asks");
          for (const auto& e : m.asks) entry(e);
        } else if constexpr (std::is_same_v<T, DepthStatus>) {
          add(m.message);
        } else {
          add(exact(m.limit_up)), add(exact(m.limit_down)),
              add(m.indicator ? "indicator " + *m.indicator : "no indicator");
        }
      },
      env.message);
  return out;
}

}  // namespace tarnwell::wire::testing
