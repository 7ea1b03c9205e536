// Logging set-up at start: the log file, the filter from the log level and TARNWELL_LOG.
#pragma once

#include "core/result.hpp"

#include <string>

namespace tarnwell::app {

// Name of the environment variable with extra filter directives ("target=level,...").
inline constexpr const char* kLogFilterVariable = "TARNWELL_LOG";

// Opens the log file once (see open_log_file: it is emptied, and refused when it is a link,
// not a regular file or another user's), builds the filter from "tarnwell=<log_level>" after the
// directives of TARNWELL_LOG (malformed ones are reported on standard error and skipped) and
// installs the process-wide subscriber. Done once per process.
core::Status setup_logging(const std::string& log_file, const std::string& log_level);

}  // namespace tarnwell::app
