// Decoding one relay message (MessagePack) into an L2Envelope.
#pragma once

#include "wire/buffered_value.hpp"
#include "wire/l2_message.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace tarnwell::wire {

// Why a relay message could not be read; the text goes into the clients' debug lines.
struct L2DecodeError {
  std::string text;
};

using L2DecodeResult = std::variant<L2Envelope, L2DecodeError>;
using L2MessageResult = std::variant<L2Message, L2DecodeError>;

// Decodes the whole datagram, stream payload or frame. Keeps no state; bytes after the
// envelope's map are ignored.
L2DecodeResult decode_l2_envelope(std::span<const std::uint8_t> bytes);

// The second stage of decode_l2_envelope: reads the message (tag "type", then the variant's
// fields) from the pairs of the envelope's map other than "seq", in input order.
L2MessageResult deserialize_l2message(const BufferedPairs& entries);

}  // namespace tarnwell::wire
