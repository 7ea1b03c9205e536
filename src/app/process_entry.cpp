#include "app/process_entry.hpp"

#include "app/cli.hpp"
#include "app/shell.hpp"
#include "core/log.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <variant>

namespace tarnwell::app {

int run_process(int argc, const char* const* argv, core::RuntimeOptions runtime_options) {
  auto parsed = parse_args(argc, argv);
  if (auto* exit = std::get_if<CliExit>(&parsed)) return print_cli_exit(*exit);

  auto built = core::Runtime::build(std::move(runtime_options));
  if (!built.ok()) {
    // Nothing has started yet: no screen, no log file, no task to abandon.
    std::fprintf(stderr, "Failed building the Runtime: %s\n",
                 core::escape_control_characters(built.error().message).c_str());
    std::fflush(stderr);
    return 1;
  }
  std::unique_ptr<core::Runtime> runtime = std::move(built).value();
  core::Status status = async_main(*runtime, std::get<feed::Args>(std::move(parsed)));
  // Stopping the workers abandons every task still alive (feeds, forwarding tasks, the tunnel).
  runtime->shutdown();
  (void)runtime.release();
  // Repeats folded since their kind's last line are told before the process ends.
  core::flush_folded_lines();
  int code = 0;
  if (!status.ok()) {
    const std::string report = core::format_failure_report(status.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    code = 1;
  }
  if (auto note = core::write_failure_note()) {
    std::fprintf(stderr, "%s\n", core::escape_control_characters(*note).c_str());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace tarnwell::app
