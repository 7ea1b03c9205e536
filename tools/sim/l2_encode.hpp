// Encoding of relay messages as the relay writes them: one MessagePack map per envelope holding
// "seq", "type" and the message's fields in declared order, with the smallest integer and
// string forms, 64-bit floats, snapshot rows as maps and an absent indicator as nil.
#pragma once

#include "sim/msgpack_writer.hpp"
#include "wire/l2_message.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwell::sim {

// Appends the envelope to `out`.
void encode_l2_envelope(const wire::L2Envelope& envelope, MsgpackWriter& out);

std::vector<std::uint8_t> encode_l2_envelope(const wire::L2Envelope& envelope);

// A snapshot of `levels` rows a side, one cent apart, positions from 0: bids from `best_bid` down,
// asks from `best_ask` up, 100 shares each at "NSDQ".
wire::Snapshot ladder_snapshot(const std::string& symbol, int levels, double best_bid,
                               double best_ask);

// The wire tag of a message: "depth", "trade", ...
const char* l2_message_tag(const wire::L2Message& message);

}  // namespace tarnwell::sim
