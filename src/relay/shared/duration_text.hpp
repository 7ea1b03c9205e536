// A wait as the relay clients' log lines write it. The QUIC client's lines have always given
// seconds with a fraction, the WebSocket clients' lines milliseconds below a whole second.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace tarnwell::relay {

enum class DurationForm {
  SecondsOrMilliseconds,  // "5s" for whole seconds, "250ms" otherwise
  DecimalSeconds,         // "3s", "0.05s"
};

inline std::string duration_text(std::chrono::steady_clock::duration d,
                                 DurationForm form = DurationForm::SecondsOrMilliseconds) {
  if (form == DurationForm::DecimalSeconds) {
    return fmt::format("{}s", std::chrono::duration<double>(d).count());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

}  // namespace tarnwell::relay
