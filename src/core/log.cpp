#include "core/log.hpp"

#include "core/ascii.hpp"
#include "core/utf8.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tarnwell::logging {

namespace {

constexpr std::string_view kLevelParseError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", "
    "\"trace\", or a number 0-5";

std::optional<LevelFilter> parse_level(std::string_view text) {
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::size_t i = 0; i < 6; ++i) {
    if (core::equals_ascii_lower(text, names[i])) return static_cast<LevelFilter>(i);
  }
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5')
    return static_cast<LevelFilter>(text[0] - '0');
  return std::nullopt;
}

bool is_level_word(std::string_view text) { return parse_level(text).has_value(); }

// Lines the file sink could not write. The library's own handler would print each failure on
// standard error, which is the terminal the screen is drawn on.
struct WriteFailures {
  std::atomic<std::uint64_t> count{0};
  std::mutex mutex;
  std::string first;  // the first failure's text, e.g. "Failed writing to ...: No space ..."

  // The count grows only once the first text is in place, so a reader that sees a count
  // finds that text under the lock.
  void record(const std::string& what) {
    std::lock_guard lock(mutex);
    if (count.load(std::memory_order_relaxed) == 0) first = what;
    count.fetch_add(1, std::memory_order_release);
  }
};

// Writes each line to the one descriptor opened at start, at once (nothing is buffered, so a
// line is in the file when the event happens). A failed write becomes the logger's error.
class DescriptorSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DescriptorSink(LogFile file) : file_(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    for (std::size_t written = 0; written < line.size();) {
      const ssize_t n = ::write(file_.fd(), line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        spdlog::throw_spdlog_ex("Failed writing to file " + file_.path(), n < 0 ? errno : 0);
      written += static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  LogFile file_;
};

struct Subscriber {
  Filter filter;
  std::shared_ptr<spdlog::logger> file;
  std::shared_ptr<Capture> capture;
  std::shared_ptr<WriteFailures> failures;
};

std::atomic<Subscriber*> g_subscriber{nullptr};

void replace_subscriber(Subscriber* next) {
  // Earlier subscribers are kept alive: another thread may still be writing through one.
  static std::mutex retired_mutex;
  static std::vector<std::unique_ptr<Subscriber>> retired;
  Subscriber* old = g_subscriber.exchange(next);
  if (old) {
    std::lock_guard lock(retired_mutex);
    retired.emplace_back(old);
  }
}

}  // namespace

core::Result<Directive> parse_directive(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    if (text.empty()) return core::Error("invalid filter directive: empty");
    if (is_level_word(text)) return Directive{std::nullopt, *parse_level(text)};
    return Directive{std::string(text), 5};
  }
  std::string_view target = text.substr(0, eq);
  std::string_view level = text.substr(eq + 1);
  if (target.empty() || level.find('=') != std::string_view::npos) {
    return core::Error("invalid filter directive");
  }
  auto parsed = parse_level(level);
  if (!parsed) return core::Error(std::string(kLevelParseError), {std::string(kLevelParseError)});
  return Directive{std::string(target), *parsed};
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& d : directives_) {
    std::size_t len = 0;
    if (d.target) {
      if (target.substr(0, d.target->size()) != *d.target) continue;
      len = d.target->size();
    }
    if (!best || len >= best_len) {
      best = &d;
      best_len = len;
    }
  }
  return best && static_cast<std::uint8_t>(level) <= best->level;
}

Filter everything() {
  Filter f;
  f.add(Directive{std::nullopt, 5});
  return f;
}

std::vector<CapturedEvent> Capture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> Capture::messages(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_) {
    if (target.empty() || e.target == target) out.push_back(e.message);
  }
  return out;
}

bool Capture::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : events_) {
    if (e.message.find(text) != std::string::npos) return true;
  }
  return false;
}

void Capture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void Capture::push(CapturedEvent e) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(e));
}

namespace {
void reset_folds();
}  // namespace

void install_file_subscriber(LogFile file, Filter filter) {
  auto logger = std::make_shared<spdlog::logger>("tarnwell",
                                                 std::make_shared<DescriptorSink>(std::move(file)));
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc, "\n"));
  logger->set_level(spdlog::level::trace);
  auto failures = std::make_shared<WriteFailures>();
  logger->set_error_handler([failures](const std::string& what) { failures->record(what); });
  reset_folds();
  replace_subscriber(
      new Subscriber{std::move(filter), std::move(logger), nullptr, std::move(failures)});
}

std::optional<std::string> write_failure_note() {
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (!s || !s->failures) return std::nullopt;
  if (s->failures->count.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lock(s->failures->mutex);
  const std::uint64_t n = s->failures->count.load(std::memory_order_relaxed);
  return fmt::format("Note: {} log {} could not be written: {}", n, n == 1 ? "line" : "lines",
                     s->failures->first);
}

std::shared_ptr<Capture> install_capture(Filter filter) {
  auto capture = std::make_shared<Capture>();
  reset_folds();
  replace_subscriber(new Subscriber{std::move(filter), nullptr, capture, nullptr});
  return capture;
}

void uninstall() { replace_subscriber(nullptr); }

bool enabled(Level level, std::string_view target) {
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  return s && s->filter.enabled(level, target);
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::string format_line_body(Level level, std::string_view target, std::string_view message) {
  std::string out;
  out.reserve(8 + target.size() + message.size());
  out.append(level_text(level));
  out.push_back(' ');
  out.append(target);
  out.append(": ");
  out.append(message);
  return out;
}

namespace {

// The C1 controls U+0080 to U+009F are the UTF-8 pairs C2 80 to C2 9F.
bool is_c1_pair(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

bool is_c0_or_del(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

bool is_c1_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 && b <= 0x9F;
}

// The invisible format characters that change how a terminal lays a line out: the zero-width
// space, joiners and direction marks U+200B to U+200F, the direction embeddings and overrides
// U+202A to U+202E and the isolates U+2066 to U+2069, which can make a line read backwards.
// Their UTF-8 forms: E2 80 8B-8F, E2 80 AA-AE, E2 81 A6-A9. Gives the code point, or 0.
char32_t layout_format_character(std::string_view text, std::size_t i) {
  if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xE2) return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  const bool format = (b1 == 0x80 && ((b2 >= 0x8B && b2 <= 0x8F) || (b2 >= 0xAA && b2 <= 0xAE))) ||
                      (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
  if (!format) return 0;
  return static_cast<char32_t>(0x2000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
}

// What needs escaping at `i`, and how many bytes it covers: 0 when nothing does; the UTF-8
// sequence found there is stepped over whole, so a C1 byte inside one is no lone byte.
enum class Found { Nothing, Control, C1Pair, LoneC1Byte, LayoutFormat };

Found look_at(std::string_view text, std::size_t i, std::size_t& length) {
  const char c = text[i];
  length = 1;
  if (is_c0_or_del(c)) return Found::Control;
  if (static_cast<unsigned char>(c) < 0x80) return Found::Nothing;
  if (is_c1_pair(text, i)) {
    length = 2;
    return Found::C1Pair;
  }
  if (layout_format_character(text, i) != 0) {
    length = 3;
    return Found::LayoutFormat;
  }
  const std::size_t sequence = core::utf8_sequence_length(text, i);
  if (sequence > 0) {
    length = sequence;
    return Found::Nothing;
  }
  return is_c1_byte(c) ? Found::LoneC1Byte : Found::Nothing;
}

bool needs_escape(std::string_view text) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < text.size(); i += length) {
    if (look_at(text, i, length) != Found::Nothing) return true;
  }
  return false;
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t length = 0;
  for (std::size_t i = 0; i < text.size(); i += length) {
    const char c = text[i];
    switch (look_at(text, i, length)) {
      case Found::Nothing: out.append(text.substr(i, length)); break;
      case Found::C1Pair:
        out.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1])));
        break;
      case Found::LoneC1Byte:
        out.append(fmt::format("\\x{:x}", static_cast<unsigned char>(c)));
        break;
      case Found::LayoutFormat:
        out.append(fmt::format("\\u{{{:x}}}",
                               static_cast<std::uint32_t>(layout_format_character(text, i))));
        break;
      case Found::Control:
        switch (c) {
          case '\0': out.append("\\0"); break;
          case '\n': out.append("\\n"); break;
          case '\r': out.append("\\r"); break;
          case '\t': out.append("\\t"); break;
          default: out.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c))); break;
        }
        break;
    }
  }
  return out;
}

void write(Level level, std::string_view target, std::string_view raw_message) {
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (!s) return;
  // Nearly every message is plain text: it is copied only when something needs escaping.
  std::string escaped;
  if (needs_escape(raw_message)) escaped = escape_control_characters(raw_message);
  const std::string_view message = escaped.empty() ? raw_message : std::string_view(escaped);
  if (s->capture) s->capture->push({level, std::string(target), std::string(message)});
  if (s->file) {
    const std::string body = format_line_body(level, target, message);
    s->file->log(spdlog::level::info, "{}", body);
  }
}

namespace {

std::atomic<FoldClock> g_fold_clock{nullptr};

constexpr std::int64_t kNeverWritten = std::numeric_limits<std::int64_t>::min();

std::int64_t ticks(RepeatFold::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Every fold of the process (one per call site), to reset with a new subscriber and to flush
// at the end. Never destroyed: a thread may log while the process ends.
struct FoldRegistry {
  std::mutex mutex;
  std::vector<RepeatFold*> folds;
};

FoldRegistry& fold_registry() {
  static auto* registry = new FoldRegistry;
  return *registry;
}

void reset_folds() {
  FoldRegistry& r = fold_registry();
  std::lock_guard lock(r.mutex);
  for (RepeatFold* f : r.folds) f->reset();
}

// 1234567 as "1,234,567".
std::string with_thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

void set_fold_clock(FoldClock clock) { g_fold_clock.store(clock, std::memory_order_release); }

std::chrono::steady_clock::time_point fold_clock_now() {
  const FoldClock clock = g_fold_clock.load(std::memory_order_acquire);
  return clock ? clock() : std::chrono::steady_clock::now();
}

std::string folded_suffix(std::uint64_t folded, std::chrono::steady_clock::duration since) {
  // Whole seconds, and at least one: "in the last 0 s" would read as no time at all.
  const auto seconds =
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(since).count());
  return fmt::format(" ({} more like this in the last {} s)", with_thousands(folded), seconds);
}

RepeatFold::RepeatFold() : next_allowed_(kNeverWritten) {
  FoldRegistry& r = fold_registry();
  std::lock_guard lock(r.mutex);
  r.folds.push_back(this);
}

RepeatFold::~RepeatFold() {
  FoldRegistry& r = fold_registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.folds, this);
}

std::optional<RepeatFold::Admitted> RepeatFold::admit(Clock::time_point now) {
  const std::int64_t at = ticks(now);
  std::int64_t allowed = next_allowed_.load(std::memory_order_acquire);
  // One thread wins the window; the others that come in the same moment are folded into it.
  if (at < allowed ||
      !next_allowed_.compare_exchange_strong(
          allowed, at + std::chrono::nanoseconds(kWindow).count(), std::memory_order_acq_rel)) {
    folded_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  Admitted admitted;
  // The first line of a kind is written as it is: lines folded by other threads in the moment
  // it won are told by the next one.
  if (allowed == kNeverWritten) return admitted;
  admitted.folded = folded_.exchange(0, std::memory_order_relaxed);
  admitted.since =
      std::chrono::nanoseconds(at - (allowed - std::chrono::nanoseconds(kWindow).count()));
  return admitted;
}

void RepeatFold::write(Level level, std::string_view target, std::string_view message,
                       const Admitted& admitted) {
  if (admitted.folded == 0) {
    logging::write(level, target, message);
  } else {
    logging::write(level, target,
                   std::string(message) + folded_suffix(admitted.folded, admitted.since));
  }
  std::lock_guard lock(mutex_);
  level_ = level;
  target_.assign(target);
  message_.assign(message);
  written_at_ = fold_clock_now();
}

void RepeatFold::flush(Clock::time_point now) {
  const std::uint64_t folded = folded_.exchange(0, std::memory_order_relaxed);
  if (folded == 0) return;
  std::lock_guard lock(mutex_);
  if (message_.empty() || !enabled(level_, target_)) return;
  logging::write(level_, target_, message_ + folded_suffix(folded, now - written_at_));
}

void RepeatFold::reset() {
  next_allowed_.store(kNeverWritten, std::memory_order_release);
  folded_.store(0, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  message_.clear();
}

RepeatFold& KeyedRepeatFold::of(std::int64_t key) {
  if (key_.load(std::memory_order_acquire) != key) {
    std::lock_guard lock(mutex_);
    if (key_.load(std::memory_order_relaxed) != key) {
      fold_.flush(fold_clock_now());
      fold_.reset();
      key_.store(key, std::memory_order_release);
    }
  }
  return fold_;
}

void flush_folded_lines() {
  const auto now = fold_clock_now();
  FoldRegistry& r = fold_registry();
  std::lock_guard lock(r.mutex);
  for (RepeatFold* f : r.folds) f->flush(now);
}

}  // namespace tarnwell::logging
