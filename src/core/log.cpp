#include "core/log.hpp"

#include "core/ascii.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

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
  std::string first;  // the first failure's text, e.g. "Failed flush to file ...: No space ..."

  void record(const std::string& what) {
    if (count.fetch_add(1, std::memory_order_relaxed) == 0) {
      std::lock_guard lock(mutex);
      first = what;
    }
  }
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

core::Status create_private_log_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return core::Error(fmt::format("{} (os error {})", std::strerror(errno), errno));
  // An existing file keeps its mode through open; only a regular file is ours to change (a log
  // sent to a device such as /dev/null must not change the device).
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) {
    // A file system without modes (vfat) refuses; the file is still the one to write.
    (void)::fchmod(fd, S_IRUSR | S_IWUSR);
  }
  ::close(fd);
  return {};
}

core::Status install_file_subscriber(const std::string& path, Filter filter) {
  // Create or truncate first, so the failure carries the system's own text.
  if (auto created = create_private_log_file(path); !created.ok()) return created;
  std::shared_ptr<spdlog::logger> logger;
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
    logger = std::make_shared<spdlog::logger>("tarnwell", std::move(sink));
  } catch (const std::exception& e) {
    return core::Error(e.what());
  }
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc, "\n"));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  auto failures = std::make_shared<WriteFailures>();
  logger->set_error_handler([failures](const std::string& what) { failures->record(what); });
  replace_subscriber(
      new Subscriber{std::move(filter), std::move(logger), nullptr, std::move(failures)});
  return {};
}

std::optional<std::string> write_failure_note() {
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (!s || !s->failures) return std::nullopt;
  const std::uint64_t n = s->failures->count.load(std::memory_order_relaxed);
  if (n == 0) return std::nullopt;
  std::lock_guard lock(s->failures->mutex);
  return fmt::format("Note: {} log {} could not be written: {}", n, n == 1 ? "line" : "lines",
                     s->failures->first);
}

std::shared_ptr<Capture> install_capture(Filter filter) {
  auto capture = std::make_shared<Capture>();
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

bool needs_escape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_c0_or_del(text[i]) || is_c1_pair(text, i)) return true;
  }
  return false;
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_c1_pair(text, i)) {
      out.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i])));
      continue;
    }
    if (!is_c0_or_del(c)) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\0': out.append("\\0"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: out.append(fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c))); break;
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

}  // namespace tarnwell::logging
