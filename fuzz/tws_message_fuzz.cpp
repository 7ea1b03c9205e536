// libFuzzer target: arbitrary bytes as the gateway's stream. The first byte picks the server
// version; the rest is cut into messages and each is decoded and dispatched as the reader does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ibkr_client/stream_items.hpp"
#include "ibkr_client/tws_protocol.hpp"

using namespace tarnwell::ibkr_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int server_version =
      kMinClientVersion + data[0] % (kMaxClientVersion - kMinClientVersion + 1);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  FrameReader reader;  // the real cap (16 MiB), as the gateway client reads with
  // Feed in two pieces so a message split across reads is exercised too.
  reader.feed(bytes.substr(0, bytes.size() / 2));
  bool fed_rest = false;
  bool first = true;
  StartupState startup;
  for (;;) {
    auto next = reader.next();
    if (!next.ok()) break;
    if (!*next) {
      if (fed_rest) break;
      reader.feed(bytes.substr(bytes.size() / 2));
      fed_rest = true;
      continue;
    }
    const std::string& payload = **next;
    if (first) {
      (void)decode_server_hello(payload);
      first = false;
    }
    auto message = decode_message(server_version, payload);
    if (!message.ok()) continue;
    (void)startup_step(startup, *message);
    (void)request_id_of(*message);
    (void)depth_item_of(*message);
    (void)trade_item_of(*message);
    (void)market_data_item_of(*message);
    (void)contract_details_item_of(*message);
  }
  return 0;
}
