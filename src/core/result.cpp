#include "core/result.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

namespace tarnwell::core {

namespace {

// Writes a message whose later lines are indented, so a multi-line cause stays readable. The
// texts may hold what a relay or a gateway sent: every other control character is escaped as the
// log escapes it, so none reaches the terminal as a control sequence.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    out += logging::escape_control_characters(text.substr(start, end - start));
    if (end == std::string_view::npos) return;
    out += '\n';
    out.append(indent);
    start = end + 1;
  }
}

}  // namespace

std::string format_failure_report(const Error& error) {
  std::string out = "Error: ";
  append_indented(out, error.message, "");
  if (!error.causes.empty()) {
    out += "\n\nCaused by:";
    if (error.causes.size() == 1) {
      out += "\n    ";
      append_indented(out, error.causes.front(), "    ");
    } else {
      for (std::size_t i = 0; i < error.causes.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, error.causes[i], "       ");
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
