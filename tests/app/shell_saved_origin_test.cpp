// Saved settings win over the command line; when what they chose fails, the error says so and
// names the file, and a settings file that cannot be used is told in the log.
#include "app/shell.hpp"
#include "support/file_text.hpp"
#include "support/scratch_dir.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tarnwell;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

const std::string kFile = "/home/u/.config/sablecrest/tarnwell-tui.json";

std::string taken(const std::string& names, bool several) {
  return names + (several ? " were" : " was") + " taken from the saved settings " + kFile +
         " (saved settings win over the command line)";
}

// A loopback port that nothing listens on: bound once by the system's choice, then let go.
unsigned short closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace

TEST(SavedOrigin, TheErrorNamesTheFileForTheValuesTheRunUsed) {
  struct Case {
    const char* mode;
    std::vector<const char*> from_file;
    std::optional<std::string> added;  // none: the error stays as it was
  };
  const std::vector<Case> cases = {
      {"direct", {"protocol", "port"}, taken("protocol and port", true)},
      {"direct", {"protocol", "host", "port"}, taken("protocol, host and port", true)},
      {"direct", {"host"}, taken("host", false)},
      {"direct", {"quic_url", "remote", "tunnel_ibkr_host"}, std::nullopt},
      {"quic-tunnel", {"tunnel_ibkr_host", "host"}, taken("tunnel_ibkr_host", false)},
      {"quic-tunnel", {"tunnel_quic_url"}, taken("tunnel_quic_url", false)},
      {"quic", {"protocol", "quic_url", "remote"}, taken("protocol and quic_url", true)},
      {"ws", {"remote", "quic_url"}, taken("remote", false)},
      {"QUIC", {"protocol"}, taken("protocol", false)},
      {"direct", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    app::ShellState state;
    state.mode = app::mode_from_protocol(c.mode);
    tui::LoadedSettings loaded;
    loaded.path = kFile;
    for (std::string_view key : c.from_file) {
      if (key == "protocol") loaded.settings.protocol = c.mode;
      if (key == "host") loaded.settings.host = "10.0.0.5";
      if (key == "port") loaded.settings.port = 4002;
      if (key == "remote") loaded.settings.remote = "ws://h/p";
      if (key == "quic_url") loaded.settings.quic_url = "quic://h:1";
      if (key == "tunnel_quic_url") loaded.settings.tunnel_quic_url = "quic://t:1";
      if (key == "tunnel_ibkr_host") loaded.settings.tunnel_ibkr_host = "gw:4001";
    }
    state.saved.take(loaded);
    const core::Error failed("connecting to the gateway at 127.0.0.1:4001 failed", {"refused"});
    const core::Error told = app::with_saved_origin(failed, state);
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.from_file.size()));
    EXPECT_EQ(told.message, failed.message);
    std::vector<std::string> causes = failed.causes;
    if (c.added) causes.push_back(*c.added);
    EXPECT_EQ(told.causes, causes);
  }

  // Each reload decides anew: a file that no longer holds a value no longer takes the blame.
  app::ShellState state;
  state.mode = app::Mode::Direct;
  tui::LoadedSettings first;
  first.path = kFile;
  first.settings.host = "10.0.0.5";
  first.settings.port = 4002;
  state.saved.take(first);
  EXPECT_EQ(app::with_saved_origin(core::Error("x"), state).causes,
            std::vector<std::string>{taken("host and port", true)});
  tui::LoadedSettings second;
  second.path = kFile;
  second.settings.api_key = "k";
  second.settings.port = 4002;
  state.saved.take(second);
  EXPECT_EQ(app::with_saved_origin(core::Error("x"), state).causes,
            std::vector<std::string>{taken("port", false)});
  state.saved.take(tui::LoadedSettings{});
  EXPECT_TRUE(app::with_saved_origin(core::Error("x"), state).causes.empty());
}

class ShellStartWithSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", dir_.path().c_str(), 1);
    fs::create_directories(settings_file().parent_path());
    args_.symbol = "abat";
    args_.log_file = (dir_ / "viewer.log").string();
  }
  fs::path settings_file() const { return dir_ / ".config" / "sablecrest" / "tarnwell-tui.json"; }

  test::ScratchDir dir_{"tarnwell-shell-settings"};
  feed::Args args_;
};

// One Enter in the popup with Protocol "direct" and no gateway: every later start fails the same
// way whatever the command line says, and the error says where the mode came from.
TEST_F(ShellStartWithSettings, AFailedStartNamesTheSettingsFileThatChoseIt) {
  std::ofstream(settings_file()) << R"({"protocol": "direct", "port": )" << closed_port() << "}";
  args_.protocol = "quic";
  core::Runtime runtime(1);
  const auto status = app::async_main(runtime, args_);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().message, HasSubstr("connecting to the gateway"));
  ASSERT_FALSE(status.error().causes.empty());
  EXPECT_EQ(status.error().causes.back(), "protocol and port were taken from the saved settings " +
                                              settings_file().string() +
                                              " (saved settings win over the command line)");
}

// A FIFO at the settings path used to block the start for ever with nothing on the screen.
TEST_F(ShellStartWithSettings, ASettingsPathThatIsNoFileIsLoggedAsRefused) {
  ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0);
  args_.direct = true;
  args_.port = closed_port();
  core::Runtime runtime(1);
  const auto status = app::async_main(runtime, args_);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().message, HasSubstr("connecting to the gateway"));
  for (const auto& cause : status.error().causes) EXPECT_THAT(cause, Not(HasSubstr("saved")));
  EXPECT_THAT(
      test::file_text(args_.log_file),
      HasSubstr("WARN tarnwell_tui: Saved settings " + settings_file().string() +
                " refused, not used: read " + settings_file().string() + ": not a regular file\n"));
}

// A confirmed popup whose save failed: the restart takes the typed values over what the file
// holds, no longer blames them on the file, and the notice says they are not saved; the next
// confirmed popup that saves clears it.
TEST_F(ShellStartWithSettings, AFailedSaveRestartsWithTheConfirmedValuesOverTheFile) {
  std::ofstream(settings_file()) << R"({"protocol": "quic", "quic_url": "quic://file:1",
                                        "tunnel_ibkr_host": "gw.file:4001"})";
  app::ShellState state;
  state.args = args_;
  tui::SavedSettings typed;
  typed.protocol = "ws";
  typed.remote = "ws://typed/api/ws/l2";
  app::take_settings_change(
      state, tui::TuiOutcome::settings_not_saved(typed, "create folder /h/.config: Not a folder"));
  EXPECT_EQ(state.mode, app::Mode::WebSocketRelay);
  EXPECT_EQ(state.remote, "ws://typed/api/ws/l2");
  EXPECT_EQ(state.quic_url, "quic://file:1");  // what the popup left unset comes from the file
  EXPECT_EQ(state.args.tunnel_ibkr_host, "gw.file:4001");
  EXPECT_EQ(state.notice, "settings not saved: create folder /h/.config: Not a folder");
  EXPECT_FALSE(state.saved.protocol);
  EXPECT_FALSE(state.saved.remote);
  EXPECT_TRUE(state.saved.tunnel_ibkr_host);

  app::take_settings_change(state, tui::TuiOutcome::settings_changed());
  EXPECT_EQ(state.mode, app::Mode::QuicRelay);  // a save that worked: the file decides again
  EXPECT_EQ(state.notice, "");
  EXPECT_TRUE(state.saved.protocol);
}

// The file users send for support: a settings file refused for a typo in its API key is told in
// it by place and kind, and the key is nowhere in the log.
TEST_F(ShellStartWithSettings, ARefusedSettingsFileLeavesItsKeyOutOfTheLog) {
  std::ofstream(settings_file()) << "{\"api_key\": \"TOPSECRET-KEY-123";
  args_.direct = true;
  args_.port = closed_port();
  core::Runtime runtime(1);
  const auto status = app::async_main(runtime, args_);
  ASSERT_FALSE(status.ok());
  const std::string log = test::file_text(args_.log_file);
  EXPECT_THAT(log, HasSubstr("refused, not used: parse settings: line 1, column 30: syntax error "
                             "while parsing value - invalid string: missing closing quote\n"));
  EXPECT_THAT(log, Not(HasSubstr("TOPSECRET")));
  EXPECT_THAT(core::format_failure_report(status.error()), Not(HasSubstr("TOPSECRET")));
}
