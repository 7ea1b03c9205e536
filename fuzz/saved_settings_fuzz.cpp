// libFuzzer target: any byte string as the saved-settings file. The reader must accept or refuse
// it with a reason, never crash or throw; and what it accepts, written back the way the file is
// written (pretty-printed, two-space indent, every key, null for an absent value), must read
// back as the same settings, so a confirmed settings popup never loses a value.
#include "tui/settings/saved_settings.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

template <class T>
void put(nlohmann::ordered_json& object, const char* key, const std::optional<T>& value) {
  if (value) {
    object[key] = *value;
  } else {
    object[key] = nullptr;
  }
}

std::string written_form(const tarnwell::tui::SavedSettings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  put(j, "host", s.host);
  put(j, "port", s.port);
  put(j, "api_key", s.api_key);
  put(j, "protocol", s.protocol);
  put(j, "remote", s.remote);
  put(j, "quic_url", s.quic_url);
  put(j, "depth", s.depth);
  put(j, "tunnel_quic_url", s.tunnel_quic_url);
  put(j, "tunnel_ibkr_host", s.tunnel_ibkr_host);
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = tarnwell::tui::parse_saved_settings(text);
  if (!settings.ok()) {
    if (settings.error().causes.empty() || settings.error().causes.front().empty()) {
      std::fprintf(stderr, "refusal without a reason: %s\n", settings.error().message.c_str());
      std::abort();
    }
    return 0;
  }
  const std::string again = written_form(*settings);
  auto reread = tarnwell::tui::parse_saved_settings(again);
  if (!reread.ok() || !(*reread == *settings)) {
    std::fprintf(stderr, "settings do not survive being written back:\n%s\n", again.c_str());
    std::abort();
  }
  return 0;
}
