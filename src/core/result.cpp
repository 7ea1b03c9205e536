#include "core/result.hpp"

#include <fmt/format.h>

namespace tarnwell::core {

namespace {

// Writes a message whose later lines are indented, so a multi-line cause stays readable.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
}

}  // namespace

std::string format_failure_report(const Error& error) {
  std::string out = "Error: ";
  out += error.message;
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
