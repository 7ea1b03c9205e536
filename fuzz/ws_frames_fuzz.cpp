// libFuzzer target: any bytes as what a relay writes on a WebSocket connection, read by the
// client's frame reader. It may not crash, hang or make more of the bytes than they hold; it
// reads the same however the bytes are cut into pieces; an Error or a Close is the last thing
// it gives, and a text message is valid UTF-8.
#include "core/utf8.hpp"
#include "relay/ws_client/ws_frames.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

using tarnwell::ws_client::WsFrame;
using tarnwell::ws_client::WsFrameKind;
using tarnwell::ws_client::WsFrameReader;

// Small enough that inputs of a few kilobytes reach the limit.
constexpr std::size_t kMaxMessage = 1024;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool same(const std::vector<WsFrame>& a, const std::vector<WsFrame>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.kind == y.kind && x.payload == y.payload && x.code == y.code;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte says how long the pieces of the second reading are.
  const std::size_t piece = data[0] % 64 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  WsFrameReader whole(kMaxMessage), cut(kMaxMessage);
  std::vector<WsFrame> at_once, in_pieces;
  whole.read(bytes, at_once);
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    cut.read(bytes.substr(at, piece), in_pieces);

  if (!same(at_once, in_pieces) || whole.ended() != cut.ended() ||
      whole.close_code() != cut.close_code() || whole.fault_code() != cut.fault_code())
    fail("the reading depends on how the bytes are cut");
  std::size_t payload = 0;
  for (std::size_t i = 0; i < at_once.size(); ++i) {
    const auto& f = at_once[i];
    const bool ending = f.kind == WsFrameKind::Error || f.kind == WsFrameKind::Close;
    if (ending != (i + 1 == at_once.size() && whole.ended())) fail("an end that is not last");
    if (f.kind == WsFrameKind::Text && !tarnwell::core::is_valid_utf8(f.payload))
      fail("a text message that is not UTF-8");
    if (f.kind != WsFrameKind::Error) payload += f.payload.size();
  }
  if (payload > bytes.size()) fail("more payload than bytes");
  return 0;
}
