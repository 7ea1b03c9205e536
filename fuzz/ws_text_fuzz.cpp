// libFuzzer target: any byte string as a WebSocket text message, read by both of its readers:
// the depth feed's classifier and the LULD feed's parser. Neither may crash, throw or hang, and
// the two must agree on what they both recognise ("Ping", and text that is no JSON object).
#include "relay/luld_message.hpp"
#include "relay/ws_messages.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

namespace {

[[noreturn]] void disagree(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarnwell::ws_client::TextMessageKind;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const TextMessageKind kind = tarnwell::ws_client::classify_text_message(text);
  const tarnwell::luld::LuldMessage luld = tarnwell::luld::parse_luld_message(text);

  const bool luld_ping = std::holds_alternative<tarnwell::luld::PingMessage>(luld);
  const bool luld_bands = std::holds_alternative<tarnwell::feed::LuldBands>(luld);
  if ((kind == TextMessageKind::Ping) != luld_ping) disagree("readers disagree on Ping", text);
  if (kind == TextMessageKind::NotJson &&
      !std::holds_alternative<tarnwell::luld::IgnoredMessage>(luld)) {
    disagree("LULD reader took text that is not JSON", text);
  }
  if (luld_bands && kind != TextMessageKind::Unknown)
    disagree("LULD bands classified as another kind", text);
  return 0;
}
