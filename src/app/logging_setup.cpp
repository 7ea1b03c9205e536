#include "app/logging_setup.hpp"

#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarnwell::app {

core::Status setup_logging(const std::string& log_file, const std::string& log_level) {
  // The file exists from here on, even when the level turns out to be invalid.
  if (auto created = logging::create_private_log_file(log_file); !created.ok()) return created;

  const std::string own_directive = fmt::format("tarnwell={}", log_level);
  const char* env = std::getenv(kLogFilterVariable);
  logging::Filter filter = logging::filter_from_directive_list(
      env ? env : "",
      [](const std::string& report) { std::fprintf(stderr, "%s\n", report.c_str()); });
  auto directive = logging::parse_directive(own_directive);
  if (!directive.ok()) return std::move(directive).error();
  filter.add(std::move(directive).value());
  return logging::install_file_subscriber(log_file, std::move(filter));
}

}  // namespace tarnwell::app
