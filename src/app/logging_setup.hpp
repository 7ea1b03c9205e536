// Logging set-up at start: the log file, the filter from the log level and TARNWELL_LOG.
#pragma once

#include "core/result.hpp"

#include <string>

namespace tarnwell::app {

// Name of the environment variable with extra filter directives ("target=level,...").
inline constexpr const char* kLogFilterVariable = "TARNWELL_LOG";

// Opens the log file once (see open_log_file: it is emptied unless another viewer has it open,
// and refused when it is a link, not a regular file or another user's), builds the filter from
// "tarnwell=<log_level>" after the directives of TARNWELL_LOG (malformed ones are reported on
// standard error and skipped) and installs the process-wide subscriber. Done once per process.
// `default_place`: the path is the default one, not given with --log-file; when another user's
// file is there, the per-user name beside it is used instead, and standard error says so.
core::Status setup_logging(const std::string& log_file, const std::string& log_level,
                           bool default_place = false);

}  // namespace tarnwell::app
