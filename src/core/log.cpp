#include "core/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>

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
  auto equals_ci = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::size_t i = 0; i < 6; ++i) {
    if (equals_ci(text, names[i])) return static_cast<LevelFilter>(i);
  }
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5')
    return static_cast<LevelFilter>(text[0] - '0');
  return std::nullopt;
}

bool is_level_word(std::string_view text) { return parse_level(text).has_value(); }

struct Subscriber {
  Filter filter;
  std::shared_ptr<spdlog::logger> file;
  std::shared_ptr<Capture> capture;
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

core::Status install_file_subscriber(const std::string& path, Filter filter) {
  // Create or truncate first, so the failure carries the system's own text.
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return core::Error(fmt::format("{} (os error {})", std::strerror(errno), errno));
  std::fclose(f);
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
  replace_subscriber(new Subscriber{std::move(filter), std::move(logger), nullptr});
  return {};
}

std::shared_ptr<Capture> install_capture(Filter filter) {
  auto capture = std::make_shared<Capture>();
  replace_subscriber(new Subscriber{std::move(filter), nullptr, capture});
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

void write(Level level, std::string_view target, std::string_view message) {
  const Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (!s) return;
  if (s->capture) s->capture->push({level, std::string(target), std::string(message)});
  if (s->file) {
    const std::string body = format_line_body(level, target, message);
    s->file->log(spdlog::level::info, "{}", body);
  }
}

}  // namespace tarnwell::logging
