/*
 * Tests the command-line parser through its public entry points: `parse_args` gives either a
 * filled `feed::Args` or a `CliExit` holding the exit status and the stdout and stderr texts. The
 * helpers `run`, `parsed` and `exited` wrap each call so that every test states only the words
 * after the program name. The tests cover the defaults, each option reaching its field, the equals
 * form, numeric ranges, usage errors, help and version output, and the default texts. The last
 * test drives `cli_command` and `cli_from_arg_matches` directly to reach a path the ordinary
 * defaults hide.
 */
#include "app/cli.hpp"

#include <CLI/CLI.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace tarnwell::app {
namespace {

using ::testing::HasSubstr;

// Every usage error and the help text must contain this line.
constexpr const char* kUsage = "Usage: tarnwell [OPTIONS] [SYMBOL]";

// The program name goes in as argv[0], because `parse_args` reads a full argv. It is inserted
// before the pointers are collected, since inserting afterwards could move the strings and leave
// the `c_str` pointers dangling. `words` outlives the call, so the pointers stay valid while
// parsing.
CliOutcome run(std::vector<std::string> words) {
  words.insert(words.begin(), "tarnwell-tui");
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

// On a refusal this records a non-fatal failure and returns default `Args`, so the caller's
// remaining expectations still run and report against the defaults.
feed::Args parsed(std::vector<std::string> words) {
  auto outcome = run(words);
  if (auto* exit = std::get_if<CliExit>(&outcome)) {
    ADD_FAILURE() << "command line refused: " << exit->err;
    return {};
  }
  return std::get<feed::Args>(std::move(outcome));
}

// Mirrors `parsed`: an accepted command line is a failure here, and the empty `CliExit` returned
// then fails the caller's status and text checks.
CliExit exited(std::vector<std::string> words) {
  auto outcome = run(words);
  if (auto* exit = std::get_if<CliExit>(&outcome)) return *exit;
  ADD_FAILURE() << "command line accepted";
  return {};
}

// The remote and QUIC defaults are built from the `TARNWELL_RELAY_HOST` macro at compile time. By
// default the tunnel URL equals the QUIC URL.
TEST(CliTest, NoArgumentsGiveTheDefaults) {
  const feed::Args a = parsed({});
  EXPECT_EQ(a.symbol, std::nullopt);
  EXPECT_EQ(a.host, std::nullopt);
  EXPECT_EQ(a.port, std::nullopt);
  EXPECT_EQ(a.client_id, 1100);
  EXPECT_EQ(a.ibkr_rows, 10);
  EXPECT_EQ(a.depth, 10u);
  EXPECT_FALSE(a.luld_enabled);
  EXPECT_FALSE(a.chart);
  EXPECT_EQ(a.remote, std::string("wss://") + TARNWELL_RELAY_HOST + "/api/ws/l2");
  EXPECT_EQ(a.api_key, std::nullopt);
  EXPECT_FALSE(a.direct);
  EXPECT_EQ(a.quic_url, std::string("quic://") + TARNWELL_RELAY_HOST + ":4433");
  EXPECT_EQ(a.protocol, "quic");
  EXPECT_EQ(a.tunnel_quic_url, a.quic_url);
  EXPECT_EQ(a.tunnel_ibkr_host, std::nullopt);
  EXPECT_EQ(a.log_level, "info");
  EXPECT_EQ(a.log_file, "/tmp/tarnwell-tui.log");
  EXPECT_FALSE(a.log_file_given);  // the default place may give way to a per-user one
}

// The positional symbol comes first and every option follows, so each field is checked against a
// distinct value.
TEST(CliTest, EveryOptionReachesItsField) {
  const feed::Args a = parsed({"abat",
                               "--host",
                               "10.0.0.5",
                               "--port",
                               "4002",
                               "--client-id",
                               "1200",
                               "--ibkr-rows",
                               "20",
                               "--depth",
                               "15",
                               "--luld-enabled",
                               "--chart",
                               "--remote",
                               "wss://r.test/api/ws/l2",
                               "--api-key",
                               "k-123",
                               "--direct",
                               "--quic-url",
                               "quic://q.test:9",
                               "--protocol",
                               "QUIC",
                               "--tunnel-quic-url",
                               "quic://t.test:7",
                               "--tunnel-ibkr-host",
                               "gw:4001",
                               "--log-level",
                               "debug",
                               "--log-file",
                               "/tmp/x.log"});
  EXPECT_EQ(a.symbol, "abat");  // upper-casing is the start-up's job
  EXPECT_EQ(a.host, "10.0.0.5");
  EXPECT_EQ(a.port, 4002);
  EXPECT_EQ(a.client_id, 1200);
  EXPECT_EQ(a.ibkr_rows, 20);
  EXPECT_EQ(a.depth, 15u);
  EXPECT_TRUE(a.luld_enabled);
  EXPECT_TRUE(a.chart);
  EXPECT_EQ(a.remote, "wss://r.test/api/ws/l2");
  EXPECT_EQ(a.api_key, "k-123");
  EXPECT_TRUE(a.direct);
  EXPECT_EQ(a.quic_url, "quic://q.test:9");
  EXPECT_EQ(a.protocol, "QUIC");  // texts are not compared with a list
  EXPECT_EQ(a.tunnel_quic_url, "quic://t.test:7");
  EXPECT_EQ(a.tunnel_ibkr_host, "gw:4001");
  EXPECT_EQ(a.log_level, "debug");
  EXPECT_EQ(a.log_file, "/tmp/x.log");
  EXPECT_TRUE(a.log_file_given);
}

// Both empty-value spellings are accepted: "--protocol=" ends at the equals sign, and "--api-key"
// takes a separate empty word.
TEST(CliTest, EqualsFormAndEmptyValues) {
  const feed::Args a =
      parsed({"--port=80", "--client-id=-7", "--protocol=", "ABAT", "--api-key", ""});
  EXPECT_EQ(a.port, 80);
  EXPECT_EQ(a.client_id, -7);
  EXPECT_EQ(a.protocol, "");  // "--protocol=" must not swallow the symbol after it
  EXPECT_EQ(a.symbol, "ABAT");
  EXPECT_EQ(a.api_key, "");
}

// One option and its value, plus whether the parser should accept them.
struct NumberCase {
  std::vector<std::string> words;
  bool accepted;
};

// The bounds traced here: port 0 to 65535, client id across the signed 32-bit range, depth up to
// the unsigned 64-bit maximum. Hex, decimal points, empty text, a leading space and "-0" for an
// unsigned field are all refused.
TEST(CliTest, NumbersAreDecimalAndInRange) {
  const std::vector<NumberCase> cases = {
      {{"--port", "65535"}, true},
      {{"--port", "0"}, true},
      {{"--port", "65536"}, false},
      {{"--port", "-1"}, false},
      {{"--port", "0x10"}, false},
      {{"--port", "4001.0"}, false},
      {{"--port", ""}, false},
      {{"--client-id", "-5"}, true},
      {{"--client-id", "-2147483648"}, true},
      {{"--client-id", "2147483648"}, false},
      {{"--ibkr-rows", "0"}, true},
      {{"--ibkr-rows", "ten"}, false},
      {{"--depth", "0"}, true},
      {{"--depth", "18446744073709551615"}, true},
      {{"--depth", "18446744073709551616"}, false},
      {{"--depth", "abc"}, false},
      {{"--depth", "-0"}, false},
      {{"--depth", " 5"}, false},
  };
  // Every case has exactly two words, so `c.words[1]` is in range, and the trace names the failing
  // pair.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    auto outcome = run(c.words);
    if (c.accepted) {
      EXPECT_TRUE(std::holds_alternative<feed::Args>(outcome));
    } else {
      // ASSERT rather than EXPECT, because `std::get` would throw if the outcome held `Args`.
      ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
      EXPECT_EQ(std::get<CliExit>(outcome).status, 2);
    }
  }
  // Accepted values must also reach their fields, not just avoid an exit. These include the
  // negative client id and the largest depth.
  EXPECT_EQ(parsed({"--client-id", "-5"}).client_id, -5);
  EXPECT_EQ(parsed({"--depth", "18446744073709551615"}).depth, 18446744073709551615u);
  // A leading zero is decimal, not octal.
  EXPECT_EQ(parsed({"--port", "010"}).port, 10);
}

// Each refused command line must exit with status 2, write nothing to stdout, and put both an
// "error: " line and the usage line on stderr.
TEST(CliTest, UsageErrorsGoToStandardErrorWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"ABAT", "MSFT"},
      {"--chart=false"},  // flags take no value
      {"--port", "1", "--port", "2"},
      {"--port"},
      {"-p", "4001"},  // no short forms
      {"--depth", "x"},
      {"\xff\xfe"},  // not UTF-8
  };
  for (const auto& words : cases) {
    // Every case has at least one word, so `words[0]` is always valid as a label.
    SCOPED_TRACE(words[0]);
    const CliExit e = exited(words);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_THAT(e.err, HasSubstr("error: "));
    EXPECT_THAT(e.err, HasSubstr(kUsage));
  }
  // The message names the offending option or value.
  EXPECT_THAT(exited({"--bogus"}).err, HasSubstr("--bogus"));
  EXPECT_THAT(exited({"--port", "65536"}).err, HasSubstr("65536"));
  // The user's own text comes back escaped: it cannot retitle or clear the terminal.
  const std::string err = exited({"ABAT", "--depth", "\x1b]0;PWN\x07"}).err;
  EXPECT_THAT(err, HasSubstr("\\u{1b}]0;PWN\\u{7}"));
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

// Both help spellings exit with status 0 and write only to stdout.
TEST(CliTest, HelpShowsAboutUsageAndEveryArgument) {
  for (const char* option : {"-h", "--help"}) {
    const CliExit e = exited({option});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    EXPECT_THAT(e.out, HasSubstr("Level II market depth viewer"));
    EXPECT_THAT(e.out, HasSubstr(kUsage));
  }
  // Each entry is checked as a separate substring, so an option's name and its description are
  // checked apart, not how they are laid out. Adjacent literals concatenate into one expected
  // text.
  const std::string help = exited({"--help"}).out;
  const std::vector<std::string> expected = {
      "SYMBOL",
      "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted",
      "--host HOST",
      "IBKR host (only needed for direct/quic-tunnel modes)",
      "--port PORT",
      "IBKR port (only needed for direct/quic-tunnel modes)",
      "--client-id CLIENT_ID",
      "IBKR client ID [default: 1100]",
      "--ibkr-rows IBKR_ROWS",
      "Number of depth rows to request from IBKR [default: 10]",
      "--depth DEPTH",
      "Initial display depth (runtime-adjustable with +/- keys) [default: 10]",
      "--luld-enabled",
      "Enable LULD price band display on startup",
      "--chart",
      "Enable price chart on startup",
      "--remote REMOTE",
      // The relay host is spliced into the literal, not a missing comma.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "Remote WebSocket URL for L2 relay [default: wss://" TARNWELL_RELAY_HOST "/api/ws/l2]",
      "--api-key API_KEY",
      "API key for sablecrest-api WebSocket endpoints (LULD and remote L2) Can also embed in the "
      "URL as "
      "?api_key=<key>",
      "--direct",
      "Connect directly to IBKR TWS/Gateway instead of via the sablecrest-api relay. Use this when "
      "the relay is "
      "unavailable",
      "--quic-url QUIC_URL",
      "QUIC URL for L2 relay (quic://host:port) [default: quic://" TARNWELL_RELAY_HOST ":4433]",
      "--protocol PROTOCOL",
      "Transport protocol: \"ws\" (WebSocket), \"quic\", \"quic-tunnel\", or \"direct\" (IBKR) "
      "[default: quic]",
      "--tunnel-quic-url TUNNEL_QUIC_URL",
      "QUIC URL for tunnel transport (quic://host:port) \u2014 used only with --protocol "
      "quic-tunnel",
      "--tunnel-ibkr-host TUNNEL_IBKR_HOST",
      "Backend IBKR host for tunnel (e.g. gateway.example.internal:4001) \u2014 required for "
      "--protocol "
      "quic-tunnel",
      "--log-level LOG_LEVEL",
      "Log level (trace, debug, info, warn, error) [default: info]",
      "--log-file LOG_FILE",
      "Log file path [default: /tmp/tarnwell-tui.log]",
  };
  for (const auto& text : expected) EXPECT_THAT(help, HasSubstr(text));
  // Flags take no value, so no value name follows them.
  EXPECT_THAT(help, ::testing::Not(HasSubstr("--chart CHART")));
}

// The version option wins even after a symbol. The whole `CliExit` (status, stdout, stderr) is
// compared at once.
TEST(CliTest, VersionPrintsNameAndVersion) {
  for (const char* option : {"-V", "--version"}) {
    const CliExit e = exited({"ABAT", option});
    EXPECT_EQ(e, (CliExit{0, "tarnwell 0.9.108 (04057239)\n", ""}));
  }
}

// The default texts are checked as the strings the typed defaults print to.
TEST(CliTest, DefaultTextsComeFromTheTypedDefaults) {
  EXPECT_EQ(cli_default_false(), "false");
  EXPECT_EQ(cli_default_client_id(), "1100");
  EXPECT_EQ(cli_default_ibkr_rows(), "10");
  EXPECT_EQ(cli_default_depth(), "10");
  // Built once and kept: the parser holds on to the same texts for every build of the command.
  EXPECT_EQ(&cli_default_client_id(), &cli_default_client_id());
}

// With the defaults of depth and client id cleared and nothing given, `cli_from_arg_matches` must
// fail and name client_id, the field it reports first.
TEST(CliTest, MissingValueWithoutDefaultNamesTheFirstField) {
  // Only reachable when the definition loses a default; the first such field in declared order
  // is the one reported.
  auto command = cli_command();
  // `default_str("")` removes the default text, so these options have no value when parsing an
  // empty command line.
  command->get_option("--depth")->default_str("");
  command->get_option("--client-id")->default_str("");
  command->parse(std::vector<std::string>{});
  auto args = cli_from_arg_matches(*command);
  // ASSERT stops the test here, so `error()` is read only from a failed result.
  ASSERT_FALSE(args.ok());
  EXPECT_EQ(args.error().message, "the following required argument was not provided: client_id");
}

}  // namespace
}  // namespace tarnwell::app
