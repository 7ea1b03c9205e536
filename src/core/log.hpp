// Leveled log events with a target (the emitting module, e.g. "tarnwell::quic_client").
//
// Nothing is written until a subscriber is installed. An event is formatted only after the filter
// admitted it, so a disabled event costs one filter lookup and no formatting.
#pragma once

#include "core/log_file.hpp"
#include "core/result.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarnwell::core {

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

// Installs the process-wide subscriber writing to `file`, which it owns from then on. A line
// that cannot be written (a full disk) is counted, never reported on the terminal, which may be
// showing the screen.
void install_file_subscriber(LogFile file, Filter filter);

// One note on the lines the file subscriber could not write, or none when every line was written:
// "Note: <n> log line(s) could not be written: <the first failure>". For the process to print
// once it has left the screen.
std::optional<std::string> write_failure_note();

// The message as a log line may hold it: control characters (C0, DEL, C1) from a peer or a
// settings value are escaped ("\0", "\n", "\r", "\t", otherwise "\u{1b}"), so a line stays one
// line and nothing reaches a terminal that shows the log as a control sequence. A byte 0x80 to
// 0x9F that is no part of a UTF-8 sequence, which some terminals take for a C1 control, is
// written "\x9b". The invisible characters that turn a line's direction or hide text (U+200B to
// U+200F, U+202A to U+202E, U+2066 to U+2069) are escaped too ("\u{202e}").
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

// The clock of the folding of repeated lines; tests put in their own.
using FoldClock = std::chrono::steady_clock::time_point (*)();
void set_fold_clock(FoldClock clock);  // nullptr: the steady clock again
std::chrono::steady_clock::time_point fold_clock_now();

// One kind of line that a peer can repeat at its own pace (a cut packet, a decode failure): the
// first is written as it is, then at most one per kWindow, carrying the number folded since:
// "<message> (1,234 more like this in the last 10 s)". A folded line is formatted and kept, so
// the count told at the end carries the latest one's text. The count is exact whatever the
// threads.
class RepeatFold {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{10};

  // What admit decided for a line to be written: how many were folded since the last one
  // written, over how long.
  struct Admitted {
    std::uint64_t folded = 0;
    Clock::duration since{};
  };

  RepeatFold();
  ~RepeatFold();
  RepeatFold(const RepeatFold&) = delete;
  RepeatFold& operator=(const RepeatFold&) = delete;

  // The line at `now` is written (a value) or folded (none). `changed`: the line is of another
  // kind than the one before it at its place (a farm back right after it was lost), which gets
  // one more line per window besides.
  std::optional<Admitted> admit(Clock::time_point now, bool changed = false);
  // Writes a line that admit let through, with the count when some were folded; keeps a folded
  // one for the count that tells of it later.
  void record(Level level, std::string_view target, std::string_view message,
              const std::optional<Admitted>& admitted);
  // The latest folded line with the count folded since the last written one, when there is one
  // (the end of the process: a burst that stopped still tells its size). Its window starts anew.
  void flush(Clock::time_point now);
  // Every window over at `now`: the next line of the kind is written.
  bool windows_over(Clock::time_point now);
  // Nothing folded and every window over: the kind may give its place to another.
  bool idle(Clock::time_point now);
  // As new: the next line is written.
  void reset();

  struct State;  // what the signal-exit flush reads too; lives as long as the process

 private:
  State& state();  // taken at the first use: a place of a KeyedRepeatFold never used costs none

  std::atomic<State*> state_{nullptr};
};

// The folds of one call site whose lines are told apart by a key (fold_key of the gateway's code
// and text, a Close's code and reason, a failure's text): each kind folds on its own, up to
// kKinds kinds; while they are all busy, further kinds share one fold. A kind whose window is
// over and has nothing folded gives its place to a new one.
class KeyedRepeatFold {
 public:
  static constexpr std::size_t kKinds = 16;

  // admit of the kind of `key` at `now`; `fold` is set to its fold, for record.
  std::optional<RepeatFold::Admitted> admit(std::uint64_t key, RepeatFold::Clock::time_point now,
                                            RepeatFold*& fold);

 private:
  std::mutex mutex_;
  std::array<std::uint64_t, kKinds> keys_{};
  std::array<RepeatFold, kKinds> folds_;
  std::size_t used_ = 0;
  RepeatFold others_;  // the kinds beyond kKinds while every place is busy
  std::optional<std::uint64_t> last_key_;
};

namespace fold_detail {
inline constexpr std::uint64_t kOffset = 14695981039346656037ull;
inline constexpr std::uint64_t kPrime = 1099511628211ull;
inline std::uint64_t mix(std::uint64_t h, std::string_view bytes) {
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * kPrime;
  return (h ^ 0xFFu) * kPrime;  // an end mark: ("ab", "c") is not ("a", "bc")
}
template <class Part>
std::uint64_t mix_part(std::uint64_t h, const Part& part) {
  if constexpr (std::is_integral_v<Part> || std::is_enum_v<Part>) {
    const auto value = static_cast<std::uint64_t>(static_cast<std::int64_t>(part));
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    return mix(h, std::string_view(bytes, sizeof bytes));
  } else {
    return mix(h, std::string_view(part));
  }
}
}  // namespace fold_detail

// The key of a kind of line, from what tells its events apart (numbers and texts).
template <class... Parts>
std::uint64_t fold_key(const Parts&... parts) {
  std::uint64_t h = fold_detail::kOffset;
  ((h = fold_detail::mix_part(h, parts)), ...);
  return h;
}

// Writes, for every kind with lines folded since its last written one, the latest of them with
// the count; the process calls it on its way out.
void flush_folded_lines();

// The same and the note of write_failure_note, for a signal that ends the process: only what a
// signal handler may do (no lock, no allocation), the lines written to the log file's descriptor
// at once and the note to standard error. What it cannot read whole at that moment (a line being
// folded on the interrupted thread) is left out rather than waited for.
void flush_on_signal();

// " (1,234 more like this in the last 10 s)": whole seconds, at least 1.
std::string folded_suffix(std::uint64_t folded, std::chrono::steady_clock::duration since);

}  // namespace tarnwell::core

#define TW_LOG(level, target, ...)                                            \
  do {                                                                        \
    if (::tarnwell::core::enabled((level), (target))) {                       \
      ::tarnwell::core::write((level), (target), ::fmt::format(__VA_ARGS__)); \
    }                                                                         \
  } while (0)

#define TW_TRACE(target, ...) TW_LOG(::tarnwell::core::Level::Trace, target, __VA_ARGS__)
#define TW_DEBUG(target, ...) TW_LOG(::tarnwell::core::Level::Debug, target, __VA_ARGS__)
#define TW_INFO(target, ...) TW_LOG(::tarnwell::core::Level::Info, target, __VA_ARGS__)
#define TW_WARN(target, ...) TW_LOG(::tarnwell::core::Level::Warn, target, __VA_ARGS__)
#define TW_ERROR(target, ...) TW_LOG(::tarnwell::core::Level::Error, target, __VA_ARGS__)

// The same for a line a peer can repeat at will: repeats of this call site are folded (see
// RepeatFold). A folded line is formatted and kept, not written: the count tells of it later.
#define TW_LOG_FOLDED(level, target, ...)                                           \
  do {                                                                              \
    if (::tarnwell::core::enabled((level), (target))) {                             \
      static ::tarnwell::core::RepeatFold tw_fold_;                                 \
      const auto tw_admitted_ = tw_fold_.admit(::tarnwell::core::fold_clock_now()); \
      tw_fold_.record((level), (target), ::fmt::format(__VA_ARGS__), tw_admitted_); \
    }                                                                               \
  } while (0)

// As TW_LOG_FOLDED, with the lines of this call site told apart by `key` (a fold_key of what
// tells its events apart): each kind folds on its own.
#define TW_LOG_FOLDED_BY(key, level, target, ...)                                    \
  do {                                                                               \
    if (::tarnwell::core::enabled((level), (target))) {                              \
      static ::tarnwell::core::KeyedRepeatFold tw_folds_;                            \
      ::tarnwell::core::RepeatFold* tw_fold_ = nullptr;                              \
      const auto tw_admitted_ =                                                      \
          tw_folds_.admit((key), ::tarnwell::core::fold_clock_now(), tw_fold_);      \
      tw_fold_->record((level), (target), ::fmt::format(__VA_ARGS__), tw_admitted_); \
    }                                                                                \
  } while (0)

#define TW_DEBUG_FOLDED(target, ...) \
  TW_LOG_FOLDED(::tarnwell::core::Level::Debug, target, __VA_ARGS__)
#define TW_INFO_FOLDED(target, ...) \
  TW_LOG_FOLDED(::tarnwell::core::Level::Info, target, __VA_ARGS__)
#define TW_WARN_FOLDED(target, ...) \
  TW_LOG_FOLDED(::tarnwell::core::Level::Warn, target, __VA_ARGS__)
#define TW_ERROR_FOLDED(target, ...) \
  TW_LOG_FOLDED(::tarnwell::core::Level::Error, target, __VA_ARGS__)
#define TW_DEBUG_FOLDED_BY(key, target, ...) \
  TW_LOG_FOLDED_BY(key, ::tarnwell::core::Level::Debug, target, __VA_ARGS__)
#define TW_WARN_FOLDED_BY(key, target, ...) \
  TW_LOG_FOLDED_BY(key, ::tarnwell::core::Level::Warn, target, __VA_ARGS__)
