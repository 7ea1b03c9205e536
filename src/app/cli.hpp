// The command line: the definition the parser works from, and the reading of its matches into Args.
#pragma once

#include "core/result.hpp"
#include "feed/args.hpp"

#include <memory>
#include <string>
#include <variant>

namespace CLI {
class App;
}

namespace tarnwell::app {

// What the process does instead of running when the command line asks for help or version, or is
// wrong: print `out` and `err`, then end with `status`.
struct CliExit {
  int status = 0;   // 0 after help or version, 2 after a usage error
  std::string out;  // text for standard output (help, version)
  std::string err;  // text for standard error (the error and the usage line)

  bool operator==(const CliExit&) const = default;
};

// Either the values to run with or the text to end with.
using CliOutcome = std::variant<feed::Args, CliExit>;

// The shell's one entry: parses the process arguments (argv[0], the program path, is skipped).
CliOutcome parse_args(int argc, const char* const* argv);

// Writes the texts of `exit` to standard output and standard error; returns the exit status.
int print_cli_exit(const CliExit& exit);

// The command "tarnwell" with every argument, its version and about text.
std::unique_ptr<CLI::App> cli_command();

// Adds the 17 arguments, the version option and the about text to `command`.
CLI::App& cli_augment_args(CLI::App& command);

// Takes each value out of a parsed command by its field name, in declared order. A value with no
// default that is missing gives "the following required argument was not provided: <field>".
core::Result<feed::Args> cli_from_arg_matches(const CLI::App& matches);

// Default texts derived once from the typed defaults of Args.
const std::string& cli_default_false();
const std::string& cli_default_client_id();
const std::string& cli_default_ibkr_rows();
const std::string& cli_default_depth();

// The relay's endpoints on the build's relay host (TARNWELL_RELAY_HOST).
const std::string& cli_default_remote();    // "wss://<host>/api/ws/l2"
const std::string& cli_default_quic_url();  // "quic://<host>:4433", also the tunnel's default

}  // namespace tarnwell::app
