/*
 * Encodes masked client frames and decodes the relay's byte stream into whole messages and control
 * frames. read() runs read_frame() over the bytes and keeps only an incomplete tail in pending_.
 * read_frame() checks header bits, length, control-frame rules and fragment order. It checks text
 * as UTF-8 across calls through text_check_ and checked_, and gathers fragments in message_. A
 * fault goes through fail(), which records an Error and the Close code to send, and stops all
 * further reading.
 */
#include "relay/ws_client/ws_frames.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarnwell::ws_client {

namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReserved = 0x70;
constexpr std::uint8_t kMasked = 0x80;
constexpr std::size_t kMaxControlPayload = 125;

// The Close codes that name a fault of the relay's: text that is no UTF-8, a message too big
// (any other is a protocol error, 1002).
constexpr std::uint16_t kNotUtf8 = 1007;
constexpr std::uint16_t kTooBig = 1009;

// Opcodes 0x8 to 0xF are control frames; reserved ones among them are already refused by is_known.
bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// Any 4-bit value is cast to the enum; one that names no enumerator, such as 3 or 0xB, falls out
// of the switch to false.
bool is_known(std::uint8_t opcode) {
  switch (static_cast<WsOpcode>(opcode)) {
    case WsOpcode::Continuation:
    case WsOpcode::Text:
    case WsOpcode::Binary:
    case WsOpcode::Close:
    case WsOpcode::Ping:
    case WsOpcode::Pong: return true;
  }
  return false;
}

// The codes a peer may send; the others are reserved or stand only for a missing one.
bool is_valid_close_code(std::uint16_t code) {
  // For example, 1006 and 2000 are refused and 4001 is accepted.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

std::uint8_t byte_at(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint8_t>(bytes[i]);
}

}  // namespace

std::string encode_client_frame(WsOpcode opcode, std::string_view payload,
                                std::array<std::uint8_t, 4> mask) {
  std::string frame;
  // The 14 is the largest header: 2 bytes, 8 length bytes and 4 mask bytes.
  frame.reserve(14 + payload.size());
  frame.push_back(static_cast<char>(kFin | static_cast<std::uint8_t>(opcode)));
  const std::uint64_t n = payload.size();
  // A length under 126 fits in the second byte. A 300-byte payload writes 126 then 0x01 0x2C, and
  // one above 65535 writes 127 and eight big-endian bytes.
  if (n < 126) {
    frame.push_back(static_cast<char>(kMasked | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(kMasked | 126));
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  } else {
    frame.push_back(static_cast<char>(kMasked | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  }
  for (auto b : mask) frame.push_back(static_cast<char>(b));
  // Each payload byte i is XORed with mask byte i mod 4.
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]));
  }
  return frame;
}

std::string describe_close(const WsFrame& close) {
  // A Close with no payload reaches here with code 0, from read_frame's value_or(0).
  if (close.code == 0) return "no status code";
  if (close.payload.empty()) return std::to_string(close.code);
  return fmt::format("{} {}", close.code, close.payload);
}

std::string close_payload(std::optional<std::uint16_t> code) {
  if (!code) return {};
  // For example, 1000 gives the bytes 0x03 0xE8.
  return {static_cast<char>(*code >> 8), static_cast<char>(*code & 0xFF)};
}

void WsFrameReader::read(std::string_view bytes, std::vector<WsFrame>& out) {
  if (ended_) return;
  // Frames are read straight from the new bytes; only an incomplete one is copied, to wait.
  std::string_view input = bytes;
  // With a tail pending, the new bytes are appended so the frame is read from one contiguous
  // buffer.
  if (!pending_.empty()) {
    pending_.append(bytes);
    input = pending_;
  }
  std::size_t at = 0;
  while (!ended_) {
    const std::size_t used = read_frame(input.substr(at), out);
    // A 0 means either an incomplete frame or a fault; the loop's test of ended_ tells the two
    // apart.
    if (used == 0) break;
    at += used;
  }
  if (ended_) {
    pending_.clear();
  } else if (input.data() == pending_.data()) {
    pending_.erase(0, at);
  } else {
    pending_.assign(input.substr(at));
  }
}

std::size_t WsFrameReader::read_frame(std::string_view input, std::vector<WsFrame>& out) {
  if (input.size() < 2) return 0;
  const std::uint8_t b0 = byte_at(input, 0), b1 = byte_at(input, 1);
  const bool fin = (b0 & kFin) != 0;
  const std::uint8_t opcode = b0 & 0x0F;
  if ((b0 & kReserved) != 0) return fail("a frame with reserved bits set", out);
  if (!is_known(opcode)) return fail(fmt::format("a frame of unknown opcode {}", opcode), out);
  if ((b1 & kMasked) != 0) return fail("a masked frame from the server", out);

  const std::uint8_t short_length = b1 & 0x7F;
  // A short length of 126 is followed by a 16-bit length, and 127 by a 64-bit one.
  const std::size_t length_bytes = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
  const std::size_t header = 2 + length_bytes;
  if (input.size() < header) return 0;
  std::uint64_t length = short_length;
  if (length_bytes > 0) {
    length = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | byte_at(input, 2 + i);
    if ((length >> 63) != 0) return fail("a frame length with its top bit set", out);
  }

  if (is_control(opcode)) {
    if (!fin) return fail("a fragmented control frame", out);
    if (length > kMaxControlPayload) {
      return fail(fmt::format("a control frame of {} bytes", length), out);
    }
  } else {
    const bool continuation = static_cast<WsOpcode>(opcode) == WsOpcode::Continuation;
    if (continuation && !in_message_) return fail("a continuation outside a message", out);
    if (!continuation && in_message_) return fail("a new message inside a fragmented one", out);
    // Checked before the payload is waited for, so no oversized message is ever buffered.
    if (length > max_message_ - message_.size()) {
      return fail(fmt::format("a message of more than {} bytes", max_message_), out, kTooBig);
    }
  }
  const bool text = static_cast<WsOpcode>(opcode) == WsOpcode::Text ||
                    (static_cast<WsOpcode>(opcode) == WsOpcode::Continuation &&
                     message_kind_ == WsFrameKind::Text);
  // The checker is reset only at a Text frame's first look. A nonzero checked_ means the same
  // frame is being read again after more bytes came.
  if (static_cast<WsOpcode>(opcode) == WsOpcode::Text && checked_ == 0) text_check_.reset();
  if (input.size() - header < length) {
    // Text is checked as far as it has come: what makes it invalid fails it at once.
    const std::size_t arrived = input.size() - header;
    // Say a 10-byte payload has 4 bytes here: bytes 0..3 are fed and checked_ becomes 4. The next
    // call feeds from byte 4 on, so no byte is fed twice.
    if (text && arrived > checked_) {
      if (!text_check_.feed(input.substr(header + checked_, arrived - checked_))) {
        return fail("a text message that is not UTF-8", out, kNotUtf8);
      }
      checked_ = arrived;
    }
    return 0;
  }
  const std::string_view payload = input.substr(header, static_cast<std::size_t>(length));
  if (text) {
    // Only the payload bytes not yet checked are fed, and checked_ is reset for the next frame.
    const bool valid = text_check_.feed(payload.substr(std::min(checked_, payload.size())));
    checked_ = 0;
    // A character may span fragments, so an unfinished sequence is an error only on the final
    // fragment.
    if (!valid || (fin && !text_check_.complete())) {
      return fail("a text message that is not UTF-8", out, kNotUtf8);
    }
  }

  switch (static_cast<WsOpcode>(opcode)) {
    case WsOpcode::Ping: out.push_back({WsFrameKind::Ping, std::string(payload)}); break;
    case WsOpcode::Pong: out.push_back({WsFrameKind::Pong, std::string(payload)}); break;
    case WsOpcode::Close: {
      // A 1-byte payload cannot hold the 2-byte status code.
      if (payload.size() == 1) return fail("a close frame of 1 byte", out);
      std::string reason;
      if (payload.size() >= 2) {
        const auto code =
            static_cast<std::uint16_t>((byte_at(payload, 0) << 8) | byte_at(payload, 1));
        if (!is_valid_close_code(code)) {
          return fail(fmt::format("a close frame with code {}", code), out);
        }
        reason = payload.substr(2);
        if (!core::is_valid_utf8(reason)) {
          return fail("a close reason that is not UTF-8", out, kNotUtf8);
        }
        // Kept for the echoed Close; a Close without a code leaves it empty.
        close_code_ = code;
      }
      out.push_back({WsFrameKind::Close, std::move(reason), close_code_.value_or(0)});
      // A Close ends the reading: read() then clears pending_, dropping any bytes after it.
      ended_ = true;
      break;
    }
    default: {
      // The first fragment fixes the message's kind; continuation frames keep it.
      if (!in_message_) {
        in_message_ = true;
        message_kind_ = static_cast<WsOpcode>(opcode) == WsOpcode::Text ? WsFrameKind::Text
                                                                        : WsFrameKind::Binary;
      }
      message_.append(payload);
      if (!fin) break;
      in_message_ = false;
      out.push_back({message_kind_, std::move(message_)});
      // Clearing after the move leaves message_ empty for the next message.
      message_.clear();
      break;
    }
  }
  // Frames that complete no message still consume their header and payload.
  return header + static_cast<std::size_t>(length);
}

// Returns 0, so read()'s loop stops. It also drops a partial message and the text-check progress.
std::size_t WsFrameReader::fail(std::string text, std::vector<WsFrame>& out, std::uint16_t code) {
  out.push_back({WsFrameKind::Error, "WebSocket protocol error: " + std::move(text)});
  ended_ = true;
  fault_code_ = code;
  message_.clear();
  checked_ = 0;
  return 0;
}

}  // namespace tarnwell::ws_client
