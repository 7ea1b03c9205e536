#include "tui/settings/saved_settings.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "feed/args.hpp"
#include "tui/settings/private_file.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <variant>

namespace tarnwell::tui {
namespace {

// The record's keys in file order; the array form of the file uses the same order.
constexpr std::array<std::string_view, 9> kKeys = {
    "host",     "port",  "api_key",         "protocol",         "remote",
    "quic_url", "depth", "tunnel_quic_url", "tunnel_ibkr_host",
};
enum FieldIndex : std::size_t {
  kHost,
  kPort,
  kApiKey,
  kProtocol,
  kRemote,
  kQuicUrl,
  kDepth,
  kTunnelQuicUrl,
  kTunnelIbkrHost
};

// Deeper nesting refuses the file, so a crafted file cannot make the reader work without bound.
constexpr std::size_t kMaxNesting = 128;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

using Json = nlohmann::json;

// One JSON scalar as the reader met it; a number keeps the form it was written in.
struct Null {};
using Scalar = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string>;

std::string kind_of(const Scalar& v) {
  switch (v.index()) {
    case 0: return "null";
    case 1: return "boolean";
    case 2: return "negative integer";
    case 3: return "integer";
    case 4: return "floating point number";
    default: return "string";
  }
}

// Reads the JSON events of the file into a SavedSettings, refusing what does not fit the record.
class SavedSettingsVisitor {
 public:
  explicit SavedSettingsVisitor(std::string_view text) : text_(text) {}

  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return scalar(Null{}); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(number_integer_t v) { return scalar(std::int64_t{v}); }
  bool number_unsigned(number_unsigned_t v) { return scalar(std::uint64_t{v}); }
  bool number_float(number_float_t v, const string_t&) { return scalar(double{v}); }
  bool string(string_t& v) { return scalar(std::move(v)); }
  bool binary(binary_t&) { return fail("invalid type: binary data"); }

  bool start_object(std::size_t) { return start_container(true); }
  bool start_array(std::size_t) { return start_container(false); }
  bool end_object() { return end_container(); }
  bool end_array() { return end_container(); }

  bool key(string_t& k) {
    if (skipping_ || depth_ != 1) return true;
    current_.reset();
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (k == kKeys[i]) {
        if (seen_.test(i)) return fail("duplicate field `" + k + "`");
        seen_.set(i);
        current_ = i;
        break;
      }
    }
    return true;
  }

  // The reader's own text quotes the bytes it last read, which may be the start of the API key:
  // only the place and the kind of fault are kept.
  bool parse_error(std::size_t position, const std::string& last_read,
                   const nlohmann::detail::exception& e) {
    return fail(place_of(position) + ": " + fault_kind(e.what(), last_read));
  }

  const SavedSettings& settings() const { return settings_; }
  const std::string& error() const { return error_; }

 private:
  bool start_container(bool is_object) {
    if (++depth_ > kMaxNesting) return fail("recursion limit exceeded");
    if (skipping_) return true;
    if (depth_ == 1) {
      top_is_object_ = is_object;
      return true;
    }
    // A value of the top object or array.
    if (!top_is_object_) current_ = index_;
    if (top_is_object_ && !current_) {
      skipping_ = true;  // an unrecognised key: its value is skipped whole
      skip_depth_ = depth_;
      return true;
    }
    return fail(std::string("invalid type: ") + (is_object ? "map" : "sequence") +
                (current_ && *current_ < kKeys.size() ? field_label() : std::string{}));
  }

  bool end_container() {
    if (skipping_) {
      if (depth_ == skip_depth_) skipping_ = false;
    } else if (depth_ == 1 && !top_is_object_ && index_ != kKeys.size()) {
      return fail("invalid length " + std::to_string(index_) + ", expected an array of 9 elements");
    }
    --depth_;
    return true;
  }

  bool scalar(Scalar v) {
    if (skipping_) return true;
    if (depth_ == 0) return fail("invalid type: " + kind_of(v) + ", expected a settings object");
    if (top_is_object_) {
      if (!current_) return true;  // value of an unrecognised key
      return assign(*current_, std::move(v));
    }
    if (index_ >= kKeys.size()) return fail("invalid length, expected an array of 9 elements");
    current_ = index_++;
    return assign(*current_, std::move(v));
  }

  bool assign(std::size_t field, Scalar v) {
    if (std::holds_alternative<Null>(v)) return true;  // null and missing are alike
    switch (field) {
      case kPort: {
        auto* n = std::get_if<std::uint64_t>(&v);
        if (n == nullptr)
          return fail("invalid type: " + kind_of(v) + field_label() + ", expected u16");
        if (*n > 65535)
          return fail("invalid value: an integer above 65535" + field_label() + ", expected u16");
        settings_.port = static_cast<std::uint16_t>(*n);
        return true;
      }
      case kDepth: {
        auto* n = std::get_if<std::uint64_t>(&v);
        if (n == nullptr)
          return fail("invalid type: " + kind_of(v) + field_label() + ", expected usize");
        settings_.depth = *n;
        return true;
      }
      default: {
        auto* s = std::get_if<std::string>(&v);
        if (s == nullptr)
          return fail("invalid type: " + kind_of(v) + field_label() + ", expected a string");
        text_field(field) = std::move(*s);
        return true;
      }
    }
  }

  std::optional<std::string>& text_field(std::size_t field) {
    switch (field) {
      case kHost: return settings_.host;
      case kApiKey: return settings_.api_key;
      case kProtocol: return settings_.protocol;
      case kRemote: return settings_.remote;
      case kQuicUrl: return settings_.quic_url;
      case kTunnelQuicUrl: return settings_.tunnel_quic_url;
      default: return settings_.tunnel_ibkr_host;
    }
  }

  // "line 3, column 14" for the byte offset `position` of the text.
  std::string place_of(std::size_t position) const {
    const std::string_view before = text_.substr(0, std::min(position, text_.size()));
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column =
        line_start == std::string_view::npos ? before.size() : before.size() - line_start - 1;
    return "line " + std::to_string(1 + std::count(before.begin(), before.end(), '\n')) +
           ", column " + std::to_string(std::max<std::size_t>(column, 1));
  }

  // The reader's message without its place and without any quote of what it read: "syntax error
  // while parsing value - invalid string: missing closing quote".
  static std::string fault_kind(std::string what, const std::string& last_read) {
    if (const auto column = what.find(", column "); column != std::string::npos) {
      if (const auto colon = what.find(": ", column); colon != std::string::npos)
        what.erase(0, colon + 2);
    } else if (what.starts_with("[json.exception.")) {
      if (const auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
    }
    for (const std::string& quoted : {"; last read: '" + last_read + "'", "'" + last_read + "'"}) {
      for (auto at = what.find(quoted); at != std::string::npos; at = what.find(quoted, at))
        what.erase(at, quoted.size());
    }
    while (!what.empty() && what.back() == ' ') what.pop_back();
    return what;
  }

  std::string field_label() const {
    return current_ ? " for `" + std::string(kKeys[*current_]) + "`" : std::string{};
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  SavedSettings settings_;
  std::bitset<9> seen_;
  std::optional<std::size_t> current_;  // field of the value that comes next; none: skip it
  std::size_t depth_ = 0;               // open objects and arrays
  bool top_is_object_ = true;
  std::size_t index_ = 0;       // next element of the array form
  bool skipping_ = false;       // inside the value of an unrecognised key
  std::size_t skip_depth_ = 0;  // depth at which that value opened
  std::string error_;
  std::string_view text_;  // the whole text read, for the place of a syntax error
};

// The text of a regular file of at most kMaxSettingsFileBytes. Opening does not wait: a FIFO
// opens at once without a writer and is then refused for what it is, like a device or a folder.
// `missing` tells a file that is not there from one that was refused.
core::Result<std::string> read_settings_file(const std::filesystem::path& path, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    missing = err == ENOENT;
    return system_error("open " + path.string(), err);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return system_error("fstat " + path.string(), err);
  }
  if (!S_ISREG(st.st_mode)) return core::Error{"read " + path.string(), {"not a regular file"}};
  const auto too_large = [&path] {
    return core::Error{"read " + path.string(),
                       {"larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes"}};
  };
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsFileBytes) return too_large();
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      // A file that grows while it is read is held to the same limit.
      if (text.size() > kMaxSettingsFileBytes) return too_large();
    } else if (n == 0) {
      break;
    } else if (const int err = errno; err != EINTR) {
      return system_error("read " + path.string(), err);
    }
  }
  return text;
}

core::Result<std::string> settings_json(const SavedSettings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&j](std::string_view key, const auto& value) {
    if (value) {
      j[std::string(key)] = *value;
    } else {
      j[std::string(key)] = nullptr;
    }
  };
  put(kKeys[kHost], s.host);
  put(kKeys[kPort], s.port);
  put(kKeys[kApiKey], s.api_key);
  put(kKeys[kProtocol], s.protocol);
  put(kKeys[kRemote], s.remote);
  put(kKeys[kQuicUrl], s.quic_url);
  put(kKeys[kDepth], s.depth);
  put(kKeys[kTunnelQuicUrl], s.tunnel_quic_url);
  put(kKeys[kTunnelIbkrHost], s.tunnel_ibkr_host);
  try {
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    // A text that is not UTF-8 cannot be written as JSON.
    return core::Error{"encode settings as JSON", {e.what()}};
  }
}

}  // namespace

core::Result<SavedSettings> parse_saved_settings(std::string_view json) {
  // JSON white space is blank, tab, line feed and carriage return only; the parser would skip a
  // byte-order mark silently.
  if (json.starts_with(kByteOrderMark))
    return core::Error{"parse settings", {"expected value at line 1 column 1"}};
  // The reader takes a NUL byte for the end of the text, so whatever follows one would pass
  // unread; JSON has no place for a raw NUL, so one anywhere refuses the file.
  if (const auto nul = json.find('\0'); nul != std::string_view::npos) {
    return core::Error{"parse settings", {"NUL byte at offset " + std::to_string(nul)}};
  }
  if (!core::is_valid_utf8(json))
    return core::Error{"parse settings", {"stream did not contain valid UTF-8"}};
  SavedSettingsVisitor visitor(json);
  bool ok = false;
  try {
    ok = Json::sax_parse(json.begin(), json.end(), &visitor, Json::input_format_t::json, true,
                         false);
  } catch (const std::exception&) {
    // Its text may quote the file; the file's values never reach the log.
    return core::Error{"parse settings", {"the JSON reader failed"}};
  }
  if (!ok) return core::Error{"parse settings", {visitor.error()}};
  return visitor.settings();
}

std::optional<std::filesystem::path> settings_path() {
  const char* home = std::getenv("HOME");
  // An empty HOME would put the file (and the key in it) in whatever folder the program runs in.
  if (home == nullptr || *home == '\0' || !core::is_valid_utf8(home)) return std::nullopt;
  return std::filesystem::path(home) / ".config" / "sablecrest" / "tarnwell-tui.json";
}

LoadedSettings read_saved_settings() {
  LoadedSettings loaded;
  loaded.path = settings_path();
  if (!loaded.path) return loaded;
  bool missing = false;
  auto text = read_settings_file(*loaded.path, missing);
  if (!text.ok()) {
    if (!missing) loaded.refusal = core::error_line(text.error());
    return loaded;
  }
  auto settings = parse_saved_settings(*text);
  if (!settings.ok()) {
    loaded.refusal = core::error_line(settings.error());
    return loaded;
  }
  loaded.settings = std::move(settings).value();
  return loaded;
}

SavedSettings load_saved_settings() { return read_saved_settings().settings; }

namespace {

core::Status write_settings_file(const std::filesystem::path& path, const SavedSettings& settings) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return core::Error{"create folder " + path.parent_path().string(), {ec.message()}};
  auto text = settings_json(settings);
  if (!text.ok()) return std::move(text).error();
  return replace_private_file(path, *text);
}

}  // namespace

core::Status save_saved_settings(const SavedSettings& settings) {
  auto path = settings_path();
  if (!path) return {};
  auto saved = write_settings_file(*path, settings);
  // The screen goes on whatever the result; the log is where a lost save is told.
  if (!saved.ok()) {
    TW_WARN(kSettingsLogTarget, "Saving settings to {} failed: {}", path->string(),
            core::error_line(saved.error()));
  }
  return saved;
}

void apply_saved_settings(const SavedSettings& settings, feed::Args& args) {
  if (settings.host) args.host = *settings.host;
  if (settings.port) args.port = *settings.port;
  if (settings.api_key) args.api_key = *settings.api_key;
  if (settings.protocol) {
    args.protocol = *settings.protocol;
    args.direct = *settings.protocol == "direct";
  }
  if (settings.remote) args.remote = *settings.remote;
  if (settings.quic_url) args.quic_url = *settings.quic_url;
  if (settings.depth) args.depth = *settings.depth;
  if (settings.tunnel_quic_url) args.tunnel_quic_url = *settings.tunnel_quic_url;
  if (settings.tunnel_ibkr_host) args.tunnel_ibkr_host = *settings.tunnel_ibkr_host;
}

}  // namespace tarnwell::tui
