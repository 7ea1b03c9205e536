// quic-age-probe URL CA_FILE SECONDS [WARMUP_SECONDS]: the age of the depth updates of the
// viewer's QUIC relay client at the book (see age_probe.hpp), followed on the same line by
//   stalls <n>
// the client's warnings of stream messages dropped, as stalled or overtaken, from its start.
#include "age_probe.hpp"
#include "core/log.hpp"
#include "feed/shutdown_signal.hpp"
#include "relay/quic_client/quic_relay_client.hpp"

#include <cctype>
#include <string>

int main(int argc, char** argv) {
  using namespace tarnwell;
  if (argc < 4) {
    std::fprintf(stderr, "usage: quic-age-probe URL CA_FILE SECONDS [WARMUP_SECONDS]\n");
    return 2;
  }
  const std::string url = argv[1];
  const double seconds = std::atof(argv[3]);
  const double warmup = argc > 4 ? std::atof(argv[4]) : 3.0;

  // Only what the count below reads: the QUIC client's warnings. Capturing everything would turn
  // on the QUIC library's line for every frame and time the capture instead of the feed.
  core::Filter warnings_only;
  warnings_only.add(
      {std::string(quic_client::kLogTarget), static_cast<core::LevelFilter>(core::Level::Warn)});
  auto capture = core::install_capture(std::move(warnings_only));
  core::Runtime runtime(1);
  auto signal = feed::ShutdownSignal::create();
  quic_client::QuicClientConfig config;
  config.ca_file = std::filesystem::path(argv[2]);
  auto handle = quic_client::start_quic_client(runtime.executor(), url, "LOAD", std::nullopt, false,
                                               signal.receiver, config);
  const auto counted = age_probe::count_ages(runtime, std::move(handle.depth_rx), warmup, seconds);
  signal.sender.send(true);
  signal.sender.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // The lines of streams dropped (stalled, or overtaken by the messages that waited for them)
  // are folded: each written one stands for itself and the repeats it counts.
  core::flush_folded_lines();
  std::size_t stalls = 0;
  for (const auto& m : capture->messages(quic_client::kLogTarget)) {
    if (m.find("; dropped") == std::string::npos) continue;
    ++stalls;
    if (const auto at = m.rfind(" ("); at != std::string::npos) {
      std::string digits;
      for (std::size_t i = at + 2;
           i < m.size() && (std::isdigit(static_cast<unsigned char>(m[i])) || m[i] == ','); ++i)
        if (m[i] != ',') digits += m[i];
      if (!digits.empty() && m.find(" more like this", at) != std::string::npos)
        stalls += std::stoull(digits);
    }
  }
  age_probe::report_and_exit(counted, " stalls " + std::to_string(stalls));
}
