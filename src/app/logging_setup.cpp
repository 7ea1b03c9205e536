#include "app/logging_setup.hpp"

#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarnwell::app {

core::Status setup_logging(const std::string& log_file, const std::string& log_level,
                           bool default_place) {
  // Opened once, here: the file exists (empty) from now on, even when the level turns out to be
  // invalid, and the subscriber writes to this very descriptor.
  auto file = core::open_log_file(log_file, {.per_user_when_taken = default_place});
  if (!file.ok()) return std::move(file).error();
  if (file->path() != log_file) {
    std::fprintf(stderr, "The log file %s belongs to another user; this viewer logs to %s\n",
                 log_file.c_str(), file->path().c_str());
  }

  const std::string own_directive = fmt::format("tarnwell={}", log_level);
  const char* env = std::getenv(kLogFilterVariable);
  core::Filter filter = core::filter_from_directive_list(
      env ? env : "",
      // The report quotes the variable's text, escaped like every text that reaches stderr.
      [](const std::string& report) {
        std::fprintf(stderr, "%s\n", core::escape_control_characters(report).c_str());
      });
  auto directive = core::parse_directive(own_directive);
  if (!directive.ok()) return std::move(directive).error();
  filter.add(std::move(directive).value());
  core::install_file_subscriber(std::move(file).value(), std::move(filter));
  return {};
}

}  // namespace tarnwell::app
