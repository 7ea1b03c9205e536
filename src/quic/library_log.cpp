/*
 * ngtcp2's printf-style callback and GnuTLS's global log function are routed into core logging.
 * ngtcp2 is given a callback only when its target is admitted at debug. GnuTLS's verbosity is set
 * from what the filter admits, and its lines are mapped back to debug or trace. Each writer checks
 * the filter again before formatting anything.
 */
#include "quic/library_log.hpp"

#include <gnutls/gnutls.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace tarnwell::quic {

namespace {

// One line without its trailing line break (both libraries end some of theirs with one).
std::string_view line_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

void write_ngtcp2_line(void*, const char* format, ...) {
  // The filter may have changed since the connection was made.
  if (!core::enabled(core::Level::Debug, kNgtcp2LogTarget)) return;
  std::array<char, 1024> line{};
  va_list args;
  va_start(args, format);
  // vsnprintf returns the full formatted length even when it truncates. If n is 1500, 1023
  // characters are kept, which is why len is clamped to size - 1.
  const int n = std::vsnprintf(line.data(), line.size(), format, args);
  va_end(args);
  // A negative result is a formatting error, and nothing is written.
  if (n < 0) return;
  const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), line.size() - 1);
  core::write(core::Level::Debug, kNgtcp2LogTarget, line_text({line.data(), len}));
}

void write_gnutls_line(int level, const char* text) {
  const core::Level ours = gnutls_line_level(level);
  if (!core::enabled(ours, kGnutlsLogTarget)) return;
  // A null line from GnuTLS is written as empty text.
  core::write(ours, kGnutlsLogTarget, line_text(text ? text : ""));
}

}  // namespace

Ngtcp2Printf ngtcp2_log_callback() {
  return core::enabled(core::Level::Debug, kNgtcp2LogTarget) ? &write_ngtcp2_line : nullptr;
}

int admitted_gnutls_log_level() {
  // Levels above 3 only reach the log when trace is admitted. gnutls_line_level maps levels up to
  // 3 to debug.
  if (core::enabled(core::Level::Trace, kGnutlsLogTarget)) return 7;
  if (core::enabled(core::Level::Debug, kGnutlsLogTarget)) return 3;
  return 0;
}

core::Level gnutls_line_level(int gnutls_level) {
  return gnutls_level <= 3 ? core::Level::Debug : core::Level::Trace;
}

void apply_gnutls_log_level() {
  static std::once_flag routed;
  // call_once installs the log function once per process, even with concurrent callers. The level
  // itself is set again on every call.
  std::call_once(routed, [] { gnutls_global_set_log_function(&write_gnutls_line); });
  gnutls_global_set_log_level(admitted_gnutls_log_level());
}

}  // namespace tarnwell::quic
