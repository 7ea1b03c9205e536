// ws-age-probe URL SECONDS [WARMUP_SECONDS]: the age of the depth updates of the viewer's
// WebSocket relay client at the book (see age_probe.hpp), to set beside quic-age-probe's under the
// same load: what the WebSocket feed's reading adds to an update's age. A "wss" URL is verified
// against the roots SSL_CERT_FILE names.
#include "age_probe.hpp"
#include "feed/shutdown_signal.hpp"
#include "relay/ws_client/ws_client.hpp"

#include <string>

int main(int argc, char** argv) {
  using namespace tarnwell;
  if (argc < 3) {
    std::fprintf(stderr, "usage: ws-age-probe URL SECONDS [WARMUP_SECONDS]\n");
    return 2;
  }
  const std::string url = argv[1];
  const double seconds = std::atof(argv[2]);
  const double warmup = argc > 3 ? std::atof(argv[3]) : 3.0;

  core::Runtime runtime(1);
  auto signal = feed::ShutdownSignal::create();
  auto handle = ws_client::start_ws_client(runtime.executor(), url, "LOAD", std::nullopt, false,
                                           signal.receiver);
  const auto counted = age_probe::count_ages(runtime, std::move(handle.depth_rx), warmup, seconds);
  signal.sender.send(true);
  signal.sender.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  age_probe::report_and_exit(counted, "");
}
