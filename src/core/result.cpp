#include "core/result.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

namespace tarnwell::core {

// The texts may hold what a relay, a gateway or the user wrote: each is escaped as the log
// escapes it, line feeds included, so none reaches the terminal as a control sequence and none
// can start a line of the report (a forged "Caused by:").
std::string format_failure_report(const Error& error) {
  std::string out = "Error: ";
  out += escape_control_characters(error.message);
  if (!error.causes.empty()) {
    out += "\n\nCaused by:";
    if (error.causes.size() == 1) {
      out += "\n    ";
      out += escape_control_characters(error.causes.front());
    } else {
      for (std::size_t i = 0; i < error.causes.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i);
        out += escape_control_characters(error.causes[i]);
      }
    }
  }
  out += '\n';
  return out;
}

std::string error_line(const Error& error) {
  std::string out = error.message;
  for (const auto& cause : error.causes) out.append(": ").append(cause);
  return out;
}

}  // namespace tarnwell::core
