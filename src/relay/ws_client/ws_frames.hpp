// The WebSocket framing of the client side, over bytes: the frames the client writes (masked, as
// a client's must be) and the reading of the relay's bytes into whole messages and control
// frames. No extension is ever negotiated, so reserved bits make a frame a protocol fault.
//
// The reader takes the bytes as they come, in pieces of any size, and turns every piece into all
// the messages it completes at once: a read of the socket that brings a hundred small frames
// costs one pass, not a hundred.
#pragma once

#include "core/utf8.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::ws_client {

enum class WsFrameKind : std::uint8_t {
  Text,    // payload: the message text (valid UTF-8)
  Binary,  // payload: the message bytes
  Ping,    // payload: the ping data; the transport has already answered it with a pong of it
  Pong,    // payload: the pong data
  Close,   // payload: the close reason text, code: its status code; the transport answers it
  End,     // the peer ended the stream without a close frame
  Error,   // payload: the read error's text
};

struct WsFrame {
  WsFrameKind kind = WsFrameKind::Error;
  std::string payload;
  std::uint16_t code = 0;  // a Close frame's status code; 0 when it has none
};

enum class WsOpcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// One whole frame from the client (FIN set), its payload masked with `mask`.
std::string encode_client_frame(WsOpcode opcode, std::string_view payload,
                                std::array<std::uint8_t, 4> mask);

// A Close frame from the relay as a log line shows it: "4001 bad key", "1000", or
// "no status code".
std::string describe_close(const WsFrame& close);

// A Close frame's payload: the status code in network order, or nothing.
std::string close_payload(std::optional<std::uint16_t> code);

// Longest message the reader assembles, as the WebSocket library's default was.
inline constexpr std::size_t kWsMaxMessage = 16 * 1024 * 1024;

class WsFrameReader {
 public:
  explicit WsFrameReader(std::size_t max_message = kWsMaxMessage) : max_message_(max_message) {}

  // Takes the next bytes from the relay and appends to `out` each message and control frame they
  // complete, in order. A protocol fault appends an Error, and a Close frame the Close; either
  // ends the reading, and nothing after it is read. Text is checked as its bytes arrive, so text
  // that is no UTF-8 fails at once, though its frame or message is not complete.
  void read(std::string_view bytes, std::vector<WsFrame>& out);

  bool ended() const { return ended_; }
  // The status code of the relay's Close frame, for the answer to echo.
  std::optional<std::uint16_t> close_code() const { return close_code_; }
  // After a protocol fault, the status code of the Close frame that tells the relay of it.
  std::optional<std::uint16_t> fault_code() const { return fault_code_; }

 private:
  // Reads one frame from the front of `input`; the bytes it took, or 0 for an incomplete one.
  std::size_t read_frame(std::string_view input, std::vector<WsFrame>& out);
  // Appends the Error and ends the reading with `code` as the fault's; 0, for read_frame to
  // return.
  std::size_t fail(std::string text, std::vector<WsFrame>& out, std::uint16_t code = 1002);

  std::size_t max_message_;
  std::string pending_;  // an incomplete frame's bytes, kept until the rest comes
  bool in_message_ = false;
  WsFrameKind message_kind_ = WsFrameKind::Binary;
  std::string message_;           // the fragments of a message so far
  core::Utf8Checker text_check_;  // of the text message so far, through the checked bytes
  std::size_t checked_ = 0;       // payload bytes of the incomplete frame already checked
  bool ended_ = false;
  std::optional<std::uint16_t> close_code_;
  std::optional<std::uint16_t> fault_code_;
};

}  // namespace tarnwell::ws_client
