// Process entry: builds the runtime, runs start-up and the mode loop, and turns the result into
// the exit status and, on failure, the report on standard error.
#include "app/cli.hpp"
#include "app/shell.hpp"
#include "core/runtime.hpp"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>

int main(int argc, char** argv) {
  using namespace tarnwell;
  auto parsed = app::parse_args(argc, argv);
  if (auto* exit = std::get_if<app::CliExit>(&parsed)) return app::print_cli_exit(*exit);

  auto built = core::Runtime::build();
  if (!built.ok()) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", built.error().message.c_str());
    std::abort();
  }
  std::unique_ptr<core::Runtime> runtime = std::move(built).value();
  core::Status status = app::async_main(*runtime, std::get<feed::Args>(std::move(parsed)));
  // Stopping the workers abandons every task still alive (feeds, forwarding tasks, the tunnel).
  runtime->shutdown();
  int code = 0;
  if (!status.ok()) {
    const std::string report = core::format_failure_report(status.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    code = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Abandoned tasks still own their frames; ending here skips tearing them down under the
  // stopped pool.
  _exit(code);
}
