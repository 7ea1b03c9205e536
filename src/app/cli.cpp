/*
 * Turns the viewer's command line into feed::Args, or into a CliExit holding the status and text
 * to end with. One table of argument definitions drives both sides: cli_augment_args registers
 * each entry with CLI11 as an option or flag, with its value name, default text and decimal check.
 * cli_from_arg_matches reads the same fields back in table order through MatchReader, which keeps
 * the first error. parse_args refuses non-UTF-8 arguments, rewrites "--opt=" into an explicit
 * empty value, parses, and maps CLI11's help, version and error exits to status 0 or 2.
 * print_cli_exit writes such an exit's texts and returns its status.
 */
#include "app/cli.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/version.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <vector>

#ifndef TARNWELL_RELAY_HOST
// This host appears in both built-in relay URLs below unless the build defines another.
#define TARNWELL_RELAY_HOST "localhost"
#endif

namespace tarnwell::app {
namespace {

constexpr std::string_view kCommandName = "tarnwell";
constexpr std::string_view kAbout = "Level II market depth viewer";

// How the parser reads a value.
enum class ValueKind {
  Text,   // taken as written
  Port,   // decimal 0 to 65535
  Int32,  // decimal, 32-bit signed
  Count,  // decimal, 64-bit unsigned
  Flag,   // no value; presence sets true
};

// One argument of the command, in the order of Args.
struct ArgDef {
  const char* field;       // identifier: the feed::Args field name
  const char* name;        // parser name: "--long-option", or the field name for the positional
  const char* value_name;  // shown in usage and help
  ValueKind kind;
  const char* help;
  const std::string& (*default_text)();  // null: no default
};

// Each default is built once from a default-constructed feed::Args and kept static, so the
// reference handed to default_str stays valid and help shows the struct's own default.
const std::string& default_protocol() {
  static const std::string text = feed::Args{}.protocol;
  return text;
}
const std::string& default_log_level() {
  static const std::string text = feed::Args{}.log_level;
  return text;
}
const std::string& default_log_file() {
  static const std::string text = feed::Args{}.log_file;
  return text;
}

// The table's order is the order of registration, so of the help lines, and also the order
// cli_from_arg_matches reads in. An argument without a default text reads back as absent when it
// is not given.
const std::vector<ArgDef>& arg_defs() {
  static const std::vector<ArgDef> defs = {
      {"symbol", "symbol", "SYMBOL", ValueKind::Text,
       "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted", nullptr},
      {"host", "--host", "HOST", ValueKind::Text,
       "IBKR host (only needed for direct/quic-tunnel modes)", nullptr},
      {"port", "--port", "PORT", ValueKind::Port,
       "IBKR port (only needed for direct/quic-tunnel modes)", nullptr},
      {"client_id", "--client-id", "CLIENT_ID", ValueKind::Int32, "IBKR client ID",
       &cli_default_client_id},
      {"ibkr_rows", "--ibkr-rows", "IBKR_ROWS", ValueKind::Int32,
       "Number of depth rows to request from IBKR", &cli_default_ibkr_rows},
      {"depth", "--depth", "DEPTH", ValueKind::Count,
       "Initial display depth (runtime-adjustable with +/- keys)", &cli_default_depth},
      {"luld_enabled", "--luld-enabled", "LULD_ENABLED", ValueKind::Flag,
       "Enable LULD price band display on startup", &cli_default_false},
      {"chart", "--chart", "CHART", ValueKind::Flag, "Enable price chart on startup",
       &cli_default_false},
      {"remote", "--remote", "REMOTE", ValueKind::Text, "Remote WebSocket URL for L2 relay",
       &cli_default_remote},
      {"api_key", "--api-key", "API_KEY", ValueKind::Text,
       "API key for sablecrest-api WebSocket endpoints (LULD and remote L2) Can also embed in the "
       "URL as "
       "?api_key=<key>",
       nullptr},
      {"direct", "--direct", "DIRECT", ValueKind::Flag,
       "Connect directly to IBKR TWS/Gateway instead of via the sablecrest-api relay. Use this "
       "when the relay is "
       "unavailable",
       &cli_default_false},
      {"quic_url", "--quic-url", "QUIC_URL", ValueKind::Text,
       "QUIC URL for L2 relay (quic://host:port)", &cli_default_quic_url},
      {"protocol", "--protocol", "PROTOCOL", ValueKind::Text,
       "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or \"direct\" (IBKR)",
       &default_protocol},
      {"tunnel_quic_url", "--tunnel-quic-url", "TUNNEL_QUIC_URL", ValueKind::Text,
       "QUIC URL for tunnel transport (quic://host:port) \u2014 used only with --protocol "
       "quic-tunnel",
       &cli_default_quic_url},
      {"tunnel_ibkr_host", "--tunnel-ibkr-host", "TUNNEL_IBKR_HOST", ValueKind::Text,
       "Backend IBKR host for tunnel (e.g. gateway.example.internal:4001) \u2014 required for "
       "--protocol quic-tunnel",
       nullptr},
      {"log_level", "--log-level", "LOG_LEVEL", ValueKind::Text,
       "Log level (trace, debug, info, warn, error)", &default_log_level},
      {"log_file", "--log-file", "LOG_FILE", ValueKind::Text, "Log file path", &default_log_file},
  };
  return defs;
}

// Linear search of the table by field name.
const ArgDef& arg_def(std::string_view field) {
  for (const ArgDef& d : arg_defs()) {
    if (field == d.field) return d;
  }
  // Only reached through a typo in this file; every caller names a field of the table.
  std::abort();
}

// Decimal integer with an optional sign; nothing else (no blanks, no 0x, no octal).
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign or an empty text is not a number.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // A minus on an unsigned type is refused here, so "-0" is not a valid Port or Count.
  if (negative && !std::is_signed_v<T>) return std::nullopt;
  // A leading '-' stays in the text handed to from_chars, which accepts it, while '+' is stripped
  // because from_chars refuses it: "+42" converts "42", and "-7" converts "-7".
  std::string_view convert = negative ? text : digits;
  T value{};
  auto [end, ec] = std::from_chars(convert.data(), convert.data() + convert.size(), value);
  // A value out of range fails as well: "70000" as uint16_t gives result_out_of_range, so the
  // result is nothing.
  if (ec != std::errc{} || end != convert.data() + convert.size()) return std::nullopt;
  return value;
}

std::optional<bool> parse_bool(std::string_view text) {
  // Only these exact words count; flag values come from raw, which gives "true" for a given flag
  // and the default text otherwise.
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

template <class T>
std::string range_text() {
  // For uint16_t this gives "0 to 65535", which the validator puts in its message.
  return std::to_string(std::numeric_limits<T>::min()) + " to " +
         std::to_string(std::numeric_limits<T>::max());
}

// Refuses, while parsing, a value that is not a decimal integer in T's range.
template <class T>
CLI::Validator decimal_validator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // CLI11 takes an empty string from the validator as a pass and any other text as the error
        // to report.
        if (parse_decimal<T>(value)) return {};
        return "invalid value '" + value + "': expected a decimal integer from " + range_text<T>();
      },
      "");
}

// Help lines that show each option's value name, with its default after the help text.
class HelpFormatter : public CLI::Formatter {
  // A maximum of zero expected values marks a flag.
  static bool takes_no_value(const CLI::Option* opt) { return opt->get_expected_max() == 0; }

 public:
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    // The positional shows its value name, SYMBOL, in place of its field name.
    if (is_positional) return opt->get_type_name();
    return CLI::Formatter::make_option_name(opt, false);
  }
  std::string make_option_opts(const CLI::Option* opt) const override {
    // Options that take a value show it after their name, as in "--port PORT"; positionals and
    // flags show nothing here.
    if (opt->get_positional() || takes_no_value(opt)) return {};
    return " " + opt->get_type_name();
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = opt->get_description();
    // Flags skip the default even though they carry "false" as their default text, so their lines
    // show only the help.
    if (!takes_no_value(opt) && !opt->get_default_str().empty()) {
      desc += " [default: " + opt->get_default_str() + "]";
    }
    return desc;
  }
};

std::string usage_line(const CLI::App& command) {
  // The formatter is held as a base pointer; if it is not a CLI::Formatter, the usage line is left
  // out.
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(command.get_formatter());
  if (!formatter) return {};
  return formatter->make_usage(&command, command.get_name());
}

std::string usage_error_text(const CLI::App& command, const std::string& message) {
  // The parser's message quotes the user's own arguments: escaped as the log escapes text, an
  // argument cannot send the terminal a control sequence (a title, a cleared screen).
  return "error: " + core::escape_control_characters(message) + "\n\n" + usage_line(command) +
         "\nFor more information, try '--help'.\n";
}

CliExit usage_error(const CLI::App& command, const std::string& message) {
  // A usage error ends with status 2 and writes only to standard error.
  return CliExit{2, {}, usage_error_text(command, message)};
}

// "--remote=" gives the option an empty value; left alone, the parser would take the next
// argument as the value instead. Returns the arguments in the parser's order (last first).
std::vector<std::string> split_empty_values(const CLI::App& command, int argc,
                                            const char* const* argv) {
  std::vector<std::string> args;
  bool after_separator = false;  // everything after "--" is positional
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The "--" itself is still passed on, so the parser sees the separator as well.
    if (arg == "--") after_separator = true;
    // size > 3 requires a name before the '=', as in "--x=". A flag or an unknown name is passed
    // through whole for the parser to refuse. For example, "--remote=" becomes "--remote" followed
    // by an empty argument.
    if (!after_separator && arg.size() > 3 && arg.starts_with("--") && arg.ends_with('=')) {
      std::string name(arg.substr(0, arg.size() - 1));
      const CLI::Option* opt = command.get_option_no_throw(name);
      if (opt != nullptr && opt->get_expected_max() > 0) {
        args.push_back(std::move(name));
        args.emplace_back();
        continue;
      }
    }
    args.emplace_back(arg);
  }
  std::reverse(args.begin(), args.end());
  return args;
}

// Reads the matches field by field; the first failure sticks and the remaining reads give
// defaults, so the error reported is the first one in declared order.
class MatchReader {
 public:
  // The reader keeps a reference, so the parsed command must outlive it.
  explicit MatchReader(const CLI::App& matches) : matches_(matches) {}

  std::optional<std::string> optional_text(std::string_view field) { return raw(field); }

  // A missing required value records an error and yields an empty string.
  std::string text(std::string_view field) { return required(field).value_or(std::string{}); }

  template <class T>
  std::optional<T> optional_number(std::string_view field) {
    auto value = raw(field);
    if (!value) return std::nullopt;
    auto number = parse_decimal<T>(*value);
    // The value may be absent, but a present value that is not a decimal of T records an error.
    if (!number) wrong_kind(field, *value);
    return number;
  }

  template <class T>
  T number(std::string_view field) {
    auto value = required(field);
    // A missing or wrong value gives T{} so later fields still read; error() tells the caller to
    // discard the whole result.
    if (!value) return T{};
    auto number = parse_decimal<T>(*value);
    if (!number) {
      wrong_kind(field, *value);
      return T{};
    }
    return *number;
  }

  bool flag(std::string_view field) {
    auto value = required(field);
    if (!value) return false;
    auto parsed = parse_bool(*value);
    if (!parsed) {
      wrong_kind(field, *value);
      return false;
    }
    return *parsed;
  }

  // Whether the command line holds the option (not only its default).
  bool given(std::string_view field) const {
    // This counts only what the command line held, so log_file_given is true for an explicit
    // --log-file even when it equals the default.
    const CLI::Option* opt = matches_.get_option_no_throw(arg_def(field).name);
    return opt != nullptr && opt->count() > 0;
  }

  std::optional<core::Error> error() const { return error_; }

 private:
  // The given value, else the default text, else none.
  std::optional<std::string> raw(std::string_view field) {
    // After the first error every read comes back empty, so no later error is recorded.
    if (error_) return std::nullopt;
    const ArgDef& def = arg_def(field);
    const CLI::Option* opt = matches_.get_option_no_throw(def.name);
    if (opt == nullptr) {
      fail(core::Error{"argument `" + std::string(field) + "` is not defined in the command"});
      return std::nullopt;
    }
    if (opt->count() > 0) {
      // A given flag reads as true; otherwise the flag reads its default text.
      if (def.kind == ValueKind::Flag) return std::string("true");
      const auto& results = opt->results();
      // If an option was given several times, the last value wins.
      if (!results.empty()) return results.back();
    }
    // An empty default text counts as no default.
    if (!opt->get_default_str().empty()) return opt->get_default_str();
    return std::nullopt;
  }

  std::optional<std::string> required(std::string_view field) {
    auto value = raw(field);
    if (!value && !error_) {
      fail(core::Error{"the following required argument was not provided: " + std::string(field)});
    }
    return value;
  }

  void wrong_kind(std::string_view field, const std::string& value) {
    fail(core::Error{"argument `" + std::string(field) + "` holds `" + value +
                     "`, not a value of its kind"});
  }

  void fail(core::Error e) {
    // Only the first error is kept.
    if (!error_) error_ = std::move(e);
  }

  const CLI::App& matches_;
  std::optional<core::Error> error_;
};

}  // namespace

// One default is shared by all three flags, taken from luld_enabled's default.
const std::string& cli_default_false() {
  static const std::string text =
      feed::Args{}.luld_enabled ? "true" : "false";  // the flags' shared default
  return text;
}

const std::string& cli_default_client_id() {
  static const std::string text = std::to_string(feed::Args{}.client_id);
  return text;
}

const std::string& cli_default_ibkr_rows() {
  static const std::string text = std::to_string(feed::Args{}.ibkr_rows);
  return text;
}

const std::string& cli_default_depth() {
  static const std::string text = std::to_string(feed::Args{}.depth);
  return text;
}

const std::string& cli_default_remote() {
  static const std::string text = std::string("wss://") + TARNWELL_RELAY_HOST + "/api/ws/l2";
  return text;
}

const std::string& cli_default_quic_url() {
  static const std::string text = std::string("quic://") + TARNWELL_RELAY_HOST + ":4433";
  return text;
}

std::unique_ptr<CLI::App> cli_command() {
  // The command starts with an empty description and is named by kCommandName; cli_augment_args
  // fills in the rest.
  auto command = std::make_unique<CLI::App>(std::string{}, std::string(kCommandName));
  cli_augment_args(*command);
  return command;
}

CLI::App& cli_augment_args(CLI::App& command) {
  command.formatter(std::make_shared<HelpFormatter>());
  command.get_formatter()->column_width(36);
  // Parse errors that CLI11 reports through exit() print in the same form as the text from
  // usage_error.
  command.failure_message(
      [](const CLI::App* app, const CLI::Error& e) { return usage_error_text(*app, e.what()); });

  for (const ArgDef& def : arg_defs()) {
    CLI::Option* opt = nullptr;
    if (def.kind == ValueKind::Flag) {
      // A flag takes no value: "--chart=false" must not pass for "--chart".
      opt = command.add_flag(def.name, def.help)->disable_flag_override();
    } else {
      opt = command.add_option(def.name, def.help);
    }
    opt->type_name(def.value_name);
    // The default text is both shown in help and read back by MatchReader when the option is
    // absent.
    if (def.default_text != nullptr) opt->default_str(def.default_text());
    switch (def.kind) {
      // Validation runs during parsing, so an out-of-range --port fails before the matches are
      // read; Text and Flag take anything the parser accepts.
      case ValueKind::Port: opt->check(decimal_validator<std::uint16_t>()); break;
      case ValueKind::Int32: opt->check(decimal_validator<std::int32_t>()); break;
      case ValueKind::Count: opt->check(decimal_validator<std::uint64_t>()); break;
      case ValueKind::Text:
      case ValueKind::Flag: break;
    }
  }

  // Asking for the version prints "tarnwell" and the version, then ends with status 0 through the
  // CLI::Error path in parse_args.
  command.set_version_flag("-V,--version",
                           std::string(command.get_name()) + " " + std::string(core::kVersion));
  command.description(std::string(kAbout));
  return command;
}

core::Result<feed::Args> cli_from_arg_matches(const CLI::App& matches) {
  // Fields are read in the table's order, so the reported error is the first bad field as
  // declared; a result is returned only when no read failed.
  MatchReader r(matches);
  feed::Args args;
  args.symbol = r.optional_text("symbol");
  args.host = r.optional_text("host");
  args.port = r.optional_number<std::uint16_t>("port");
  args.client_id = r.number<std::int32_t>("client_id");
  args.ibkr_rows = r.number<std::int32_t>("ibkr_rows");
  args.depth = r.number<std::uint64_t>("depth");
  args.luld_enabled = r.flag("luld_enabled");
  args.chart = r.flag("chart");
  args.remote = r.text("remote");
  args.api_key = r.optional_text("api_key");
  args.direct = r.flag("direct");
  args.quic_url = r.text("quic_url");
  args.protocol = r.text("protocol");
  args.tunnel_quic_url = r.text("tunnel_quic_url");
  args.tunnel_ibkr_host = r.optional_text("tunnel_ibkr_host");
  args.log_level = r.text("log_level");
  args.log_file = r.text("log_file");
  args.log_file_given = r.given("log_file");
  if (auto e = r.error()) return *e;
  return args;
}

CliOutcome parse_args(int argc, const char* const* argv) {
  auto command = cli_command();
  // Every text of the program is Unicode; a byte string that is not would break the JSON writers
  // and the screen further on.
  for (int i = 1; i < argc; ++i) {
    // This check runs before parsing, so no invalid bytes reach the parser's messages.
    if (!core::is_valid_utf8(argv[i])) {
      return usage_error(*command, "invalid UTF-8 was detected in one or more arguments");
    }
  }
  try {
    command->parse(split_empty_values(*command, argc, argv));
  } catch (const CLI::Error& e) {
    std::ostringstream out;
    std::ostringstream err;
    // exit() writes help or version text to out with status 0, and error text to err; any nonzero
    // status becomes 2.
    const int status = command->exit(e, out, err);
    return CliExit{status == 0 ? 0 : 2, out.str(), err.str()};
  } catch (const std::exception& e) {
    // Any other exception from parsing is reported as a usage error carrying its message.
    return usage_error(*command, e.what());
  }
  auto args = cli_from_arg_matches(*command);
  // A field that reads back wrongly is reported as a usage error too.
  if (!args.ok()) return usage_error(*command, args.error().message);
  return std::move(args).value();
}

int print_cli_exit(const CliExit& exit) {
  if (!exit.out.empty()) {
    std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    // Each stream is flushed right after it is written, so the standard output text goes out
    // before the standard error text.
    std::fflush(stdout);
  }
  if (!exit.err.empty()) {
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    std::fflush(stderr);
  }
  // The status is returned for the caller.
  return exit.status;
}

}  // namespace tarnwell::app
