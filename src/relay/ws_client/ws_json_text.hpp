// Reading the WebSocket endpoints' JSON text messages within bounds. The clients need only a few
// members of each message, so no value tree is built: the text is parsed as a stream of events
// and only the members asked for are kept. A text longer than the size limit is refused unread
// and one that opens more objects and arrays at once than the depth limit is refused where it
// does, so a hostile message costs about its own size and never a deep nesting.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::ws_client {

struct JsonTextLimits {
  // A longer text is refused without being parsed; the relays' messages are a few hundred bytes.
  std::size_t max_bytes = 64 * 1024;
  // Objects and arrays open at once; opening one more refuses the text.
  std::size_t max_depth = 32;
};

// Member names from the top-level value down: {} is the top-level value itself, {"data",
// "limit_up"} the member "limit_up" of its member "data". Values inside arrays are never picked.
using JsonPath = std::vector<std::string_view>;

// The value found at one path, as a value tree of the whole text would hold it: of members met
// twice the last one counts, and what it replaces goes with everything beneath it.
struct JsonMember {
  enum class Kind { Absent, Object, Array, String, Number, Other };
  Kind kind = Kind::Absent;
  std::string text;   // a String's text
  double number = 0;  // a Number of any JSON kind (integer, unsigned, floating point) as a double
};

struct JsonTextRead {
  enum class Outcome {
    Read,     // valid JSON within the limits: `members` holds what was found
    NotJson,  // not one JSON value
    Refused,  // past a limit: `refusal` says which
  };
  Outcome outcome = Outcome::NotJson;
  std::string refusal;
  std::vector<JsonMember> members;  // one per path asked for, in that order
};

// Reads `text` as exactly one JSON value (nothing but white space after it) and picks the values
// at `paths`.
JsonTextRead read_json_text(std::string_view text, std::span<const JsonPath> paths,
                            JsonTextLimits limits = {});

}  // namespace tarnwell::ws_client
