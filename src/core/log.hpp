// Leveled log events with a target (the emitting module, e.g. "tarnwell::quic_client").
//
// Nothing is written until a subscriber is installed. An event is formatted only after the filter
// admitted it, so a disabled event costs one filter lookup and no formatting.
#pragma once

#include "core/result.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::logging {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level a directive admits: 0 admits nothing, 5 everything.
using LevelFilter = std::uint8_t;

// "target=level", "level" (every target) or "target" (every level of it).
struct Directive {
  std::optional<std::string> target;  // absent: applies to every target
  LevelFilter level = 5;              // most verbose level admitted
};

// Parses one directive; a malformed level gives the level parse message, repeated as its cause.
core::Result<Directive> parse_directive(std::string_view text);

class Filter {
 public:
  void add(Directive d) { directives_.push_back(std::move(d)); }
  // The directive with the longest target that is a prefix of `target` decides; later
  // directives win ties. No matching directive: the event is dropped.
  bool enabled(Level level, std::string_view target) const;
  bool empty() const { return directives_.empty(); }

 private:
  std::vector<Directive> directives_;
};

// Builds a filter from a comma-separated list of directives (the log-filter environment
// variable); each malformed one is reported as "ignoring `{}`: {}" through `report` and skipped.
template <class Report>
Filter filter_from_directive_list(std::string_view list, Report&& report) {
  Filter filter;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    if (!item.empty()) {
      auto parsed = parse_directive(item);
      if (parsed.ok()) {
        filter.add(std::move(parsed).value());
      } else {
        report(fmt::format("ignoring `{}`: {}", item, parsed.error().message));
      }
    }
    start = end + 1;
  }
  return filter;
}

// One event as a test sees it.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
};

// Collects events in memory, for tests.
class Capture {
 public:
  std::vector<CapturedEvent> events() const;
  // Messages of the events of one target, in order.
  std::vector<std::string> messages(std::string_view target = {}) const;
  // True when some event's message contains `text`.
  bool contains(std::string_view text) const;
  void clear();
  void push(CapturedEvent e);

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// A filter that admits every event.
Filter everything();

// Creates the log file, or truncates an existing one, readable and writable by the user alone
// (0600, also when it existed with wider permissions): it holds hosts, account ids and URLs.
// The error is the system's own text.
core::Status create_private_log_file(const std::string& path);

// Creates (truncates) the log file and installs the process-wide subscriber writing to it. A line
// that cannot be written (a full disk) is counted, never reported on the terminal, which may be
// showing the screen.
core::Status install_file_subscriber(const std::string& path, Filter filter);

// One note on the lines the file subscriber could not write, or none when every line was written:
// "Note: <n> log line(s) could not be written: <the first failure>". For the process to print
// once it has left the screen.
std::optional<std::string> write_failure_note();

// The message as a log line may hold it: control characters (C0, DEL, C1) from a peer or a
// settings value are escaped ("\0", "\n", "\r", "\t", otherwise "\u{1b}"), so a line stays one
// line and nothing reaches a terminal that shows the log as a control sequence.
std::string escape_control_characters(std::string_view text);

// Installs an in-memory subscriber (tests); replaces any earlier subscriber.
std::shared_ptr<Capture> install_capture(Filter filter = everything());

// Removes the subscriber; later events are dropped.
void uninstall();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The five-character level text of a log line: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level);

// One line as the file holds it, without the time and the line break:
// "<level:5> <target>: <message>".
std::string format_line_body(Level level, std::string_view target, std::string_view message);

}  // namespace tarnwell::logging

#define TW_LOG(level, target, ...)                                               \
  do {                                                                           \
    if (::tarnwell::logging::enabled((level), (target))) {                       \
      ::tarnwell::logging::write((level), (target), ::fmt::format(__VA_ARGS__)); \
    }                                                                            \
  } while (0)

#define TW_TRACE(target, ...) TW_LOG(::tarnwell::logging::Level::Trace, target, __VA_ARGS__)
#define TW_DEBUG(target, ...) TW_LOG(::tarnwell::logging::Level::Debug, target, __VA_ARGS__)
#define TW_INFO(target, ...) TW_LOG(::tarnwell::logging::Level::Info, target, __VA_ARGS__)
#define TW_WARN(target, ...) TW_LOG(::tarnwell::logging::Level::Warn, target, __VA_ARGS__)
#define TW_ERROR(target, ...) TW_LOG(::tarnwell::logging::Level::Error, target, __VA_ARGS__)
