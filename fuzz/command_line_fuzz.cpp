// libFuzzer target: the command line. The bytes, cut at each line feed, are the arguments after
// the program name. Parsing must give the values to run with or the text to end with, never
// crash, throw or end the process; an ending carries status 0 with text for standard output
// (help, version) or status 2 with an error on standard error.
#include "app/cli.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

constexpr std::size_t kMaxArguments = 64;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  while (!rest.empty() && words.size() < kMaxArguments) {
    const std::size_t end = rest.find('\n');
    words.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  std::vector<const char*> argv = {"tarnwell-tui"};
  for (const auto& w : words) argv.push_back(w.c_str());  // an argument ends at its first NUL
  argv.push_back(nullptr);

  const auto outcome = tarnwell::app::parse_args(static_cast<int>(argv.size() - 1), argv.data());
  if (const auto* exit = std::get_if<tarnwell::app::CliExit>(&outcome)) {
    if (exit->status == 0 && (exit->out.empty() || !exit->err.empty()))
      fault("help or version without text");
    if (exit->status == 2 && (!exit->err.starts_with("error: ") || !exit->out.empty())) {
      fault("usage error without its report");
    }
    if (exit->status != 0 && exit->status != 2) fault("exit status neither 0 nor 2");
  }
  return 0;
}
