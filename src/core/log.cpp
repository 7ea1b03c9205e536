#include "core/log.hpp"

#include "core/ascii.hpp"
#include "core/utf8.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

namespace tarnwell::core {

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
// standard error, which is the terminal the screen is drawn on. Read by the signal-exit flush
// too, so without a lock: the first failure's text is put in place once, then marked ready.
struct WriteFailures {
  std::atomic<std::uint64_t> count{0};
  std::atomic<int> first_state{0};  // 0: none yet, 1: being written, 2: ready
  char first[1024] = {};            // e.g. "Failed writing to file ...: No space ..."
  std::size_t first_length = 0;

  void record(std::string_view what) {
    int none = 0;
    if (first_state.compare_exchange_strong(none, 1, std::memory_order_acq_rel)) {
      first_length = std::min(what.size(), sizeof first);
      std::memcpy(first, what.data(), first_length);
      first_state.store(2, std::memory_order_release);
    }
    count.fetch_add(1, std::memory_order_release);
  }
  // The first failure's text; empty while its writer is still at it.
  std::string_view first_text() const {
    return first_state.load(std::memory_order_acquire) == 2 ? std::string_view(first, first_length)
                                                            : std::string_view{};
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
  int fd = -1;       // the log file's descriptor, for the signal-exit flush
  std::string path;  // and its path, for the text of a failure there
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
  const int fd = file.fd();
  std::string path = file.path();
  auto logger = std::make_shared<spdlog::logger>("tarnwell",
                                                 std::make_shared<DescriptorSink>(std::move(file)));
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc, "\n"));
  logger->set_level(spdlog::level::trace);
  auto failures = std::make_shared<WriteFailures>();
  logger->set_error_handler([failures](const std::string& what) { failures->record(what); });
  reset_folds();
  replace_subscriber(new Subscriber{std::move(filter), std::move(logger), nullptr,
                                    std::move(failures), fd, std::move(path)});
}

std::optional<std::string> write_failure_note() {
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (!s || !s->failures) return std::nullopt;
  const std::uint64_t n = s->failures->count.load(std::memory_order_acquire);
  if (n == 0) return std::nullopt;
  // A count without its text: the first failure's writer is copying it this very moment.
  while (s->failures->first_text().empty() &&
         s->failures->first_state.load(std::memory_order_acquire) == 1)
    std::this_thread::yield();
  return fmt::format("Note: {} log {} could not be written: {}", n, n == 1 ? "line" : "lines",
                     s->failures->first_text());
}

std::shared_ptr<Capture> install_capture(Filter filter) {
  auto capture = std::make_shared<Capture>();
  reset_folds();
  replace_subscriber(new Subscriber{std::move(filter), nullptr, capture, nullptr, -1, {}});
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
constexpr std::int64_t kWindowTicks = std::chrono::nanoseconds(RepeatFold::kWindow).count();

std::int64_t ticks(RepeatFold::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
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

// A text that one writer at a time replaces and a signal handler may read without a lock: two
// slots, the writer filling the one not in use and then pointing at it; a reader that finds its
// slot changing under it tries again, a few times. Held in lock-free atomic words, so a read
// racing a write is no data race, only a text the sequence count tells to be torn.
class SignalReadableText {
 public:
  static constexpr std::size_t kBytes = 1024;

  void store(std::string_view text) {
    const int next = current_.load(std::memory_order_relaxed) == 0 ? 1 : 0;
    Slot& slot = slots_[next];
    std::size_t length = std::min(text.size(), kBytes);
    // Cut at a character's start, not inside it.
    while (length < text.size() && length > 0 &&
           (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
      --length;
    slot.sequence.fetch_add(1, std::memory_order_relaxed);  // odd: being written
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < (length + 7) / 8; ++i) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i * 8, std::min<std::size_t>(8, length - i * 8));
      slot.words[i].store(word, std::memory_order_relaxed);
    }
    slot.length.store(static_cast<std::uint32_t>(length), std::memory_order_relaxed);
    slot.sequence.fetch_add(1, std::memory_order_release);  // even: whole
    current_.store(next, std::memory_order_release);
  }

  void clear() { current_.store(-1, std::memory_order_release); }

  // Copies the text into `out` (kBytes long); 0 when there is none or it never held still.
  std::size_t load(char* out) const {
    for (int attempt = 0; attempt < 4; ++attempt) {
      const int index = current_.load(std::memory_order_acquire);
      if (index < 0) return 0;
      const Slot& slot = slots_[index];
      const std::uint32_t before = slot.sequence.load(std::memory_order_acquire);
      if (before % 2 != 0) continue;
      const std::size_t length =
          std::min<std::size_t>(slot.length.load(std::memory_order_relaxed), kBytes);
      for (std::size_t i = 0; i < (length + 7) / 8; ++i) {
        const std::uint64_t word = slot.words[i].load(std::memory_order_relaxed);
        std::memcpy(out + i * 8, &word, std::min<std::size_t>(8, length - i * 8));
      }
      std::atomic_thread_fence(std::memory_order_acquire);
      if (slot.sequence.load(std::memory_order_relaxed) == before) return length;
    }
    return 0;
  }

 private:
  struct Slot {
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<std::uint32_t> length{0};
    std::array<std::atomic<std::uint64_t>, kBytes / 8> words{};
  };
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
                    std::atomic<std::uint32_t>::is_always_lock_free &&
                    std::atomic<int>::is_always_lock_free,
                "a signal handler reads these");
  Slot slots_[2];
  std::atomic<int> current_{-1};
};

}  // namespace

// One kind of line's fold. Never freed: a thread may log while the process ends, and the signal
// flush walks every one; a fold destroyed leaves its state for the next one made.
struct RepeatFold::State {
  std::atomic<std::int64_t> next_allowed{kNeverWritten};  // ns of the fold clock
  std::atomic<std::int64_t> next_change_allowed{kNeverWritten};
  std::atomic<std::int64_t> written_at{0};  // the last line written
  std::atomic<std::uint64_t> folded{0};
  std::atomic<bool> in_use{true};

  std::mutex mutex;  // the latest folded line, for flush
  Level level = Level::Trace;
  std::string target;
  std::string message;  // escaped
  std::string body;     // "<level> <target>: <message>", as the signal flush writes it
  SignalReadableText signal_body;

  State* next = nullptr;  // the list of every state, set before the state is published
};

namespace {

std::atomic<RepeatFold::State*> g_fold_states{nullptr};

RepeatFold::State* take_fold_state() {
  for (RepeatFold::State* s = g_fold_states.load(std::memory_order_acquire); s; s = s->next) {
    bool used = false;
    if (s->in_use.compare_exchange_strong(used, true, std::memory_order_acq_rel)) return s;
  }
  auto* fresh = new RepeatFold::State;
  fresh->next = g_fold_states.load(std::memory_order_relaxed);
  while (!g_fold_states.compare_exchange_weak(fresh->next, fresh, std::memory_order_release,
                                              std::memory_order_relaxed)) {
  }
  return fresh;
}

void reset_state(RepeatFold::State& s) {
  s.next_allowed.store(kNeverWritten, std::memory_order_release);
  s.next_change_allowed.store(kNeverWritten, std::memory_order_release);
  s.folded.store(0, std::memory_order_relaxed);
  std::lock_guard lock(s.mutex);
  s.message.clear();
  s.signal_body.clear();
}

void reset_folds() {
  for (RepeatFold::State* s = g_fold_states.load(std::memory_order_acquire); s; s = s->next)
    reset_state(*s);
}

// The message as the log line holds it.
std::string escaped(std::string_view message) {
  return needs_escape(message) ? escape_control_characters(message) : std::string(message);
}

// Takes the count folded since the last written line and when that was.
RepeatFold::Admitted take_folded(RepeatFold::State& s, std::int64_t at) {
  RepeatFold::Admitted admitted;
  admitted.folded = s.folded.exchange(0, std::memory_order_relaxed);
  admitted.since = std::chrono::nanoseconds(at - s.written_at.exchange(at));
  return admitted;
}

// Writes the latest folded line with the count, when there is one; `restart`: its window starts
// anew, as after any written line.
void flush_state(RepeatFold::State& s, std::int64_t at, bool restart) {
  if (s.folded.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(s.mutex);
  // A count whose line's text is not kept yet (folded this moment) waits for the next flush.
  if (s.message.empty()) return;
  const RepeatFold::Admitted folded = take_folded(s, at);
  if (folded.folded == 0) return;
  if (restart) s.next_allowed.store(at + kWindowTicks, std::memory_order_release);
  if (enabled(s.level, s.target))
    core::write(s.level, s.target, s.message + folded_suffix(folded.folded, folded.since));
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

RepeatFold::RepeatFold() = default;

RepeatFold::~RepeatFold() {
  State* s = state_.load(std::memory_order_acquire);
  if (s == nullptr) return;
  reset_state(*s);
  s->in_use.store(false, std::memory_order_release);
}

RepeatFold::State& RepeatFold::state() {
  State* s = state_.load(std::memory_order_acquire);
  if (s != nullptr) return *s;
  State* taken = take_fold_state();
  if (state_.compare_exchange_strong(s, taken, std::memory_order_acq_rel)) return *taken;
  taken->in_use.store(false, std::memory_order_release);  // another thread was first
  return *s;
}

std::optional<RepeatFold::Admitted> RepeatFold::admit(Clock::time_point now, bool changed) {
  State& s = state();
  const std::int64_t at = ticks(now);
  // One thread wins the window; the others that come in the same moment are folded into it.
  std::int64_t allowed = s.next_allowed.load(std::memory_order_acquire);
  if (at >= allowed && s.next_allowed.compare_exchange_strong(allowed, at + kWindowTicks,
                                                              std::memory_order_acq_rel)) {
    // The first line of a kind is written as it is: lines folded by other threads in the moment
    // it won are told by the next one.
    if (allowed == kNeverWritten) {
      s.written_at.store(at, std::memory_order_relaxed);
      return Admitted{};
    }
    return take_folded(s, at);
  }
  if (changed) {
    std::int64_t change_allowed = s.next_change_allowed.load(std::memory_order_acquire);
    if (at >= change_allowed && s.next_change_allowed.compare_exchange_strong(
                                    change_allowed, at + kWindowTicks, std::memory_order_acq_rel))
      return take_folded(s, at);
  }
  s.folded.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

void RepeatFold::record(Level level, std::string_view target, std::string_view message,
                        const std::optional<Admitted>& admitted) {
  if (admitted) {
    if (admitted->folded == 0) {
      core::write(level, target, message);
    } else {
      core::write(level, target,
                  std::string(message) + folded_suffix(admitted->folded, admitted->since));
    }
    return;
  }
  State& s = state();
  std::string text = escaped(message);
  std::lock_guard lock(s.mutex);
  s.level = level;
  s.target.assign(target);
  s.message = std::move(text);
  s.body.assign(level_text(level));
  s.body.push_back(' ');
  s.body.append(target);
  s.body.append(": ");
  s.body.append(s.message);
  s.signal_body.store(s.body);
}

void RepeatFold::flush(Clock::time_point now) { flush_state(state(), ticks(now), true); }

bool RepeatFold::windows_over(Clock::time_point now) {
  State& s = state();
  const std::int64_t at = ticks(now);
  return at >= s.next_allowed.load(std::memory_order_acquire) &&
         at >= s.next_change_allowed.load(std::memory_order_acquire);
}

bool RepeatFold::idle(Clock::time_point now) {
  return state().folded.load(std::memory_order_relaxed) == 0 && windows_over(now);
}

void RepeatFold::reset() { reset_state(state()); }

std::optional<RepeatFold::Admitted> KeyedRepeatFold::admit(std::uint64_t key,
                                                           RepeatFold::Clock::time_point now,
                                                           RepeatFold*& fold) {
  // Under the lock with the choice of the place: a kind's place is given away only while it is
  // idle, which a line admitted or folded here ends at once.
  std::lock_guard lock(mutex_);
  const bool changed = last_key_.has_value() && *last_key_ != key;
  last_key_ = key;
  fold = nullptr;
  for (std::size_t i = 0; i < used_ && !fold; ++i) {
    if (keys_[i] == key) fold = &folds_[i];
  }
  if (!fold && used_ < kKinds) {
    keys_[used_] = key;
    fold = &folds_[used_++];
  }
  for (std::size_t i = 0; i < used_ && !fold; ++i) {
    if (folds_[i].idle(now)) {
      folds_[i].reset();
      keys_[i] = key;
      fold = &folds_[i];
    }
  }
  if (!fold) {
    // Every place busy: counts whose window is over are told now, so their places come free.
    for (std::size_t i = 0; i < used_; ++i) {
      if (folds_[i].windows_over(now)) folds_[i].flush(now);
    }
    fold = &others_;
  }
  return fold->admit(now, changed);
}

void flush_folded_lines() {
  const std::int64_t at = ticks(fold_clock_now());
  for (RepeatFold::State* s = g_fold_states.load(std::memory_order_acquire); s; s = s->next) {
    if (s->in_use.load(std::memory_order_acquire)) flush_state(*s, at, false);
  }
}

namespace {

// A line built in place, for the signal handler: no allocation; what does not fit is cut.
class FixedLine {
 public:
  void add(std::string_view text) {
    const std::size_t n = std::min(text.size(), sizeof data_ - length_);
    std::memcpy(data_ + length_, text.data(), n);
    length_ += n;
  }
  void add(char c) { add(std::string_view(&c, 1)); }
  // At least `width` digits, with a "," every three when `grouped`.
  void add_number(std::uint64_t n, int width = 1, bool grouped = false) {
    char digits[32];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n > 0 || count < width);
    for (int i = count - 1; i >= 0; --i) {
      add(digits[i]);
      if (grouped && i > 0 && i % 3 == 0) add(',');
    }
  }
  char* room() { return data_ + length_; }
  std::size_t room_size() const { return sizeof data_ - length_; }
  void grew(std::size_t n) { length_ += std::min(n, room_size()); }
  std::string_view text() const { return {data_, length_}; }

 private:
  char data_[SignalReadableText::kBytes + 256];
  std::size_t length_ = 0;
};

// The time at the start of a log line, "2026-12-16T18:05:59.123456Z ", from the realtime clock.
void add_utc_time(FixedLine& line) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t seconds = now.tv_sec;
  std::int64_t days = seconds / 86400;
  std::int64_t of_day = seconds % 86400;
  if (of_day < 0) {
    of_day += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
  line.add_number(u(year), 4);
  line.add('-');
  line.add_number(u(month), 2);
  line.add('-');
  line.add_number(u(day), 2);
  line.add('T');
  line.add_number(u(of_day / 3600), 2);
  line.add(':');
  line.add_number(u(of_day / 60 % 60), 2);
  line.add(':');
  line.add_number(u(of_day % 60), 2);
  line.add('.');
  line.add_number(u(now.tv_nsec / 1000), 6);
  line.add("Z ");
}

bool write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void flush_on_signal() {
  const int saved_errno = errno;
  Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  if (subscriber == nullptr || subscriber->fd < 0) return;
  const std::int64_t at = ticks(fold_clock_now());
  for (RepeatFold::State* s = g_fold_states.load(std::memory_order_acquire); s; s = s->next) {
    if (!s->in_use.load(std::memory_order_acquire)) continue;
    FixedLine line;
    add_utc_time(line);
    const std::size_t body = s->signal_body.load(line.room());
    if (body == 0) continue;
    line.grew(body);
    const std::uint64_t folded = s->folded.exchange(0, std::memory_order_relaxed);
    if (folded == 0) continue;
    const std::int64_t since = (at - s->written_at.load(std::memory_order_relaxed)) / 1'000'000'000;
    line.add(" (");
    line.add_number(folded, 1, true);
    line.add(" more like this in the last ");
    line.add_number(static_cast<std::uint64_t>(std::max<std::int64_t>(1, since)));
    line.add(" s)\n");
    if (!write_whole(subscriber->fd, line.text()) && subscriber->failures) {
      const int err = errno;
      FixedLine what;
      what.add("Failed writing to file ");
      what.add(subscriber->path);
      what.add(": os error ");
      what.add_number(static_cast<std::uint64_t>(err));
      subscriber->failures->record(what.text());
    }
  }
  if (subscriber->failures) {
    const std::uint64_t n = subscriber->failures->count.load(std::memory_order_acquire);
    if (n > 0) {
      FixedLine note;
      note.add("Note: ");
      note.add_number(n);
      note.add(n == 1 ? " log line could not be written: " : " log lines could not be written: ");
      note.add(subscriber->failures->first_text());
      note.add('\n');
      (void)write_whole(STDERR_FILENO, note.text());
    }
  }
  errno = saved_errno;
}

}  // namespace tarnwell::core
