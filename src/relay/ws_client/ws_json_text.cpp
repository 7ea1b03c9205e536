#include "relay/ws_client/ws_json_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace tarnwell::ws_client {

namespace {

using Json = nlohmann::json;
using Kind = JsonMember::Kind;

// Keeps the values at the paths asked for as the parser reports them, and refuses the text once
// it would open one container too many (the parser then stops at once).
class MemberPicker final : public nlohmann::json_sax<Json> {
 public:
  MemberPicker(std::span<const JsonPath> paths, std::size_t max_depth,
               std::vector<JsonMember>& members)
      : paths_(paths), max_depth_(max_depth), members_(members) {}

  bool refused() const { return refused_; }

  bool null() override { return value(Kind::Other); }
  bool boolean(bool /*v*/) override { return value(Kind::Other); }
  bool number_integer(number_integer_t v) override {
    return value(Kind::Number, {}, static_cast<double>(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return value(Kind::Number, {}, static_cast<double>(v));
  }
  bool number_float(number_float_t v, const string_t& /*text*/) override {
    return value(Kind::Number, {}, v);
  }
  bool string(string_t& v) override { return value(Kind::String, v); }
  bool binary(binary_t& /*v*/) override { return value(Kind::Other); }  // never in JSON text

  bool start_object(std::size_t /*elements*/) override { return open(Kind::Object); }
  bool key(string_t& name) override {
    // Only the names on the way to a path are copied.
    if (open_.back().members_tracked) open_.back().key = name;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*elements*/) override { return open(Kind::Array); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }

 private:
  struct Container {
    bool members_tracked;  // an object whose members can lie on a path asked for
    std::string key;       // the member being read, when tracked
  };

  // Whether `path` passes through the value now beginning (and goes `beyond` it by one or more
  // names, or ends there).
  bool on_path(const JsonPath& path, bool beyond) const {
    const std::size_t depth = open_.size();
    if (beyond ? path.size() <= depth : path.size() != depth) return false;
    for (std::size_t i = 0; i < depth; ++i) {
      if (path[i] != open_[i].key) return false;
    }
    return true;
  }

  bool tracked_here() const { return open_.empty() || open_.back().members_tracked; }

  // A value begins here: it replaces what the paths ending here held and drops what lay beneath.
  bool value(Kind kind, std::string_view text = {}, double number = 0) {
    if (!tracked_here()) return true;
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      if (on_path(paths_[i], false)) {
        members_[i] = JsonMember{kind, std::string(text), number};
      } else if (on_path(paths_[i], true)) {
        members_[i] = JsonMember{};
      }
    }
    return true;
  }

  bool open(Kind kind) {
    if (open_.size() >= max_depth_) {
      refused_ = true;
      return false;
    }
    bool members_tracked = false;
    if (tracked_here()) {
      value(kind);
      members_tracked = kind == Kind::Object &&
                        std::any_of(paths_.begin(), paths_.end(),
                                    [&](const JsonPath& path) { return on_path(path, true); });
    }
    open_.push_back({members_tracked, {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::span<const JsonPath> paths_;
  std::size_t max_depth_;
  std::vector<JsonMember>& members_;
  std::vector<Container> open_;
  bool refused_ = false;
};

}  // namespace

JsonTextRead read_json_text(std::string_view text, std::span<const JsonPath> paths,
                            JsonTextLimits limits) {
  JsonTextRead read;
  if (text.size() > limits.max_bytes) {
    read.outcome = JsonTextRead::Outcome::Refused;
    read.refusal =
        fmt::format("text of {} bytes exceeds the limit of {}", text.size(), limits.max_bytes);
    return read;
  }
  read.members.resize(paths.size());
  MemberPicker picker(paths, limits.max_depth, read.members);
  if (Json::sax_parse(text, &picker)) {
    read.outcome = JsonTextRead::Outcome::Read;
    return read;
  }
  read.members.clear();
  if (picker.refused()) {
    read.outcome = JsonTextRead::Outcome::Refused;
    read.refusal = fmt::format("nesting exceeds the limit of {} levels", limits.max_depth);
  }
  return read;
}

}  // namespace tarnwell::ws_client
