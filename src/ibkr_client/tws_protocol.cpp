/*
 * Encodes requests for, and decodes messages from, the gateway's wire format, where each frame is
 * a four-byte big-endian length followed by NUL-terminated text fields. On the way out, FieldList
 * collects a request's fields as text and add_contract appends the shared contract block.
 * encode_fields then checks the fields and adds the length prefix. On the way in, FrameReader
 * buffers socket bytes and cuts out whole payloads; decode_server_hello reads the greeting, and
 * decode_message reads the id, then walks the remaining fields with a FieldReader that keeps its
 * first failure, so finish checks only once. The server version sv decides which optional fields
 * are written or read, and startup_step folds the first messages into a StartupState until the
 * next valid id arrives.
 */
#include "ibkr_client/tws_protocol.hpp"

#include "ibkr_client/gateway_codes.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

namespace tarnwell::ibkr_client {

namespace {

// Builds the fields of one request; the text of unset values is empty.
class FieldList {
 public:
  FieldList& add(std::string_view text) {
    fields_.emplace_back(text);
    return *this;
  }
  // Gives string literals an exact match, so add("") always writes one empty field instead of
  // reaching a converting overload.
  FieldList& add(const char* text) { return add(std::string_view(text)); }
  // fmt's "{}" writes plain decimal, e.g. -12 becomes "-12".
  FieldList& add(std::int64_t value) {
    fields_.push_back(fmt::format("{}", value));
    return *this;
  }
  // Plain int arguments, such as the version numbers written after each request kind, go through
  // the 64-bit form.
  FieldList& add(int value) { return add(static_cast<std::int64_t>(value)); }
  FieldList& add_bool(bool value) { return add(value ? "1" : "0"); }
  // For example 5 writes "5" and an unset value writes "".
  FieldList& add(const std::optional<std::int32_t>& value) {
    return value ? add(static_cast<std::int64_t>(*value)) : add("");
  }
  FieldList& add(const std::optional<double>& value) {
    if (!value) return add("");
    // fmt's default form is the shortest text that reads back as the same double, e.g. 2.5 becomes
    // "2.5".
    fields_.push_back(fmt::format("{}", *value));
    return *this;
  }
  // true writes "1", false writes "0", and an unset value writes "".
  FieldList& add(const std::optional<bool>& value) { return value ? add_bool(*value) : add(""); }

  const std::vector<std::string>& fields() const { return fields_; }

 private:
  std::vector<std::string> fields_;
};

// Big-endian, most significant byte first: a length of 258 becomes the bytes 00 00 01 02.
void put_length(std::string& out, std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
}

// The fields every request repeats for its contract, up to the currency and local symbol.
// `with_primary_exchange` follows the server version of each request kind.
void add_contract(FieldList& f, const Contract& c, bool with_primary_exchange) {
  // The gateway reads fields by position, so this order must match what it expects; an unset
  // optional still takes its place as an empty field.
  f.add(c.con_id)
      .add(c.symbol)
      .add(c.sec_type)
      .add(c.last_trade_date_or_contract_month)
      .add(c.strike)
      .add(c.right)
      .add(c.multiplier)
      .add(c.exchange);
  // Left out entirely rather than sent empty, because an older server expects one field fewer
  // here.
  if (with_primary_exchange) f.add(c.primary_exchange);
  f.add(c.currency).add(c.local_symbol).add(c.trading_class);
}

// Produces errors such as "SMART depth needs gateway server version N or later; the gateway has
// M".
core::Error too_old(std::string_view what, int needed, int server_version) {
  return core::Error(fmt::format("{} needs gateway server version {} or later; the gateway has {}",
                                 what, needed, server_version));
}

Frame frame_of_trusted(const FieldList& f) {
  auto framed = encode_fields(f.fields());
  return std::move(framed).value();  // numbers only: no NUL can occur
}

// Reads the fields of one message in order. The first failure is kept and later reads return
// defaults, so a decoder reads straight through and checks once at the end.
// Reads the NUL-terminated fields of one payload in order, straight from the payload: a message
// is decoded without building a list of its fields first.
class FieldReader {
 public:
  // `rest`: the payload after the message id; every field in it ends with a NUL.
  FieldReader(std::string_view rest, int message_id) : rest_(rest), message_id_(message_id) {}

  // Each call consumes the text up to the next NUL. Once a failure is recorded, later calls return
  // an empty view and consume nothing.
  std::string_view text(const char* what) {
    if (failed()) return {};
    if (rest_.empty()) {
      fail(
          fmt::format("message {} ends after {} fields, before its {}", message_id_, index_, what));
      return {};
    }
    // decode_message has already checked that the payload ends with a NUL, so a terminator is
    // always found here; remove_prefix(end + 1) drops it along with the field.
    const std::size_t end = rest_.find('\0');
    const std::string_view field = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    ++index_;
    return field;
  }

  template <class Int>
  Int integer(const char* what) {
    std::string_view t = text(what);
    // An empty field reads as 0 without failing, so an unset integer comes back as zero.
    if (failed() || t.empty()) return 0;
    Int value = 0;
    const char* begin = t.data();
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // ptr != end rejects trailing text such as "12x", and ec catches values outside Int's range,
    // e.g. 3000000000 for i32.
    if (ec != std::errc() || ptr != end) {
      fail(fmt::format("message {}: {} is not an integer: \"{}\"", message_id_, what, clip(t)));
      return 0;
    }
    return value;
  }

  std::int32_t i32(const char* what) { return integer<std::int32_t>(what); }
  std::int64_t i64(const char* what) { return integer<std::int64_t>(what); }

  double number(const char* what) {
    std::string_view t = text(what);
    // As with integers, an empty field reads as 0.0 without failing; any other text must pass
    // parse_number.
    if (failed() || t.empty()) return 0.0;
    auto value = parse_number(t);
    if (!value) {
      fail(fmt::format("message {}: {} is not a number: \"{}\"", message_id_, what, clip(t)));
      return 0.0;
    }
    return *value;
  }

  // A skipped field is still consumed and counted, and it fails the reader like any read if the
  // payload has run out.
  void skip(const char* what, std::size_t count = 1) {
    for (std::size_t i = 0; i < count; ++i) text(what);
  }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  // Keeps quoted field text in error messages to at most 40 characters.
  static std::string_view clip(std::string_view t) { return t.size() > 40 ? t.substr(0, 40) : t; }

  void fail(std::string message) {
    // Only the first failure is kept, since later ones usually follow from the fields already
    // being out of step.
    if (error_.empty()) error_ = std::move(message);
  }

  std::string_view rest_;
  int message_id_;
  // Starting at 1 makes "ends after 3 fields" count the message id as the first field.
  std::size_t index_ = 1;  // fields read, the message id included
  std::string error_;
};

// Long names and error texts since server version 153 carry non-ASCII characters as \uXXXX
// escapes.
std::string decode_unicode_escapes(std::string_view text) {
  // Reads exactly four hex digits in either case. It fails if fewer than four characters remain or
  // any of them is not a hex digit.
  auto hex4 = [&](std::size_t at, std::uint32_t& out) {
    if (at + 4 > text.size()) return false;
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    out = v;
    return true;
  };
  // Writes the code point in one to four bytes according to its range, e.g. 0xE9 becomes C3 A9.
  auto put_utf8 = [](std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'u' && hex4(i + 2, cp)) {
      std::size_t used = 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::uint32_t low = 0;
        if (i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
            hex4(i + 8, low) && low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          used = 12;
        } else {
          cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        // A low surrogate with no high surrogate before it also becomes U+FFFD.
        cp = 0xFFFD;
      }
      put_utf8(out, cp);
      i += used;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

core::Result<IncomingMessage> finish(FieldReader& r, IncomingMessage message) {
  // finish never checks for unread fields, so trailing fields a decoder leaves unread are ignored.
  if (r.failed()) return core::Error("malformed gateway message: " + r.error());
  return message;
}

core::Result<IncomingMessage> decode_error(int sv, FieldReader& r) {
  ErrorMessage m;
  // The message's version field is read past without checking its value.
  r.skip("version");
  m.id = r.i32("id");
  m.code = r.i32("error code");
  // Like the long names, error texts carry non-ASCII characters as \uXXXX escapes from server
  // version 153 on.
  const std::string_view text = r.text("error text");
  // Below kEncodeAscii7 the text is taken byte for byte, so a backslash sequence stays as it is.
  m.text = sv >= server_version::kEncodeAscii7 ? decode_unicode_escapes(text) : std::string(text);
  // Since server version 166 an advanced-reject JSON field follows; we do not read it.
  return finish(r, std::move(m));
}

core::Result<IncomingMessage> decode_contract_data(int sv, FieldReader& r) {
  int version = 8;
  // From kSizeRules on, no version field is read, and version 8 keeps every version-gated field
  // below treated as present.
  if (sv < server_version::kSizeRules) version = r.i32("version");
  ContractData m;
  // Below version 3 there is no request id field, and request_id keeps its default.
  if (version >= 3) m.request_id = r.i32("request id");
  auto& d = m.details;
  d.symbol = std::string(r.text("symbol"));
  d.sec_type = std::string(r.text("security type"));
  // Skipped fields must still be read past, because every later field is found only by its
  // position.
  r.skip("last trade date or contract month");
  if (sv >= server_version::kLastTradeDate) r.skip("last trade date");
  r.skip("strike");
  r.skip("right");
  d.exchange = std::string(r.text("exchange"));
  d.currency = std::string(r.text("currency"));
  d.local_symbol = std::string(r.text("local symbol"));
  r.skip("market name");
  d.trading_class = std::string(r.text("trading class"));
  d.con_id = r.i32("contract id");
  r.skip("minimum tick");
  // The md size multiplier is present only for server versions from kMdSizeMultiplier up to, but
  // not including, kSizeRules.
  if (sv >= server_version::kMdSizeMultiplier && sv < server_version::kSizeRules)
    r.skip("md size multiplier");
  r.skip("multiplier");
  r.skip("order types");
  r.skip("valid exchanges");
  r.skip("price magnifier");
  if (version >= 4) r.skip("underlying contract id");
  if (version >= 5) {
    const auto long_name = r.text("long name");
    // Long names get the same escape decoding as error texts.
    d.long_name = sv >= server_version::kEncodeAscii7 ? decode_unicode_escapes(long_name)
                                                      : std::string(long_name);
    d.primary_exchange = std::string(r.text("primary exchange"));
  }
  if (version >= 6) {
    r.skip("contract month");
    d.industry = std::string(r.text("industry"));
    d.category = std::string(r.text("category"));
    d.subcategory = std::string(r.text("subcategory"));
  }
  // The rest (time zone, trading hours, rules, sec ids, sizes...) is not read.
  return finish(r, std::move(m));
}

}  // namespace

// Parses a whole decimal field, accepting one leading '+' or '-', which from_chars alone does not
// allow for '+'. Values too large or too small for a double become ±infinity or ±0 instead of
// failing.
std::optional<double> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // A second sign ("+-1", "--1") or a bare sign is rejected.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Any text left over after the number, e.g. "1.5x", rejects the field.
  if (ptr != body.data() + body.size()) return std::nullopt;
  // The text is a valid number that does not fit in a double, so its decimal magnitude decides
  // between infinity and zero.
  if (ec == std::errc::result_out_of_range) {
    // The decimal order of magnitude decides: mantissa 0.d... times 10^(order).
    const auto e = body.find_first_of("eE");
    const std::string_view mantissa = body.substr(0, e);
    long long order = 0;
    if (e != std::string_view::npos) {
      std::string_view exponent = body.substr(e + 1);
      bool exp_negative = false;
      if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
        exp_negative = exponent.front() == '-';
        exponent.remove_prefix(1);
      }
      for (char c : exponent) {
        // Exponent digits stop adding once the order reaches 100000, so a very long exponent
        // cannot overflow long long; the result is the same either way.
        if (order < 100000) order = order * 10 + (c - '0');
      }
      if (exp_negative) order = -order;
    }
    const auto point = mantissa.find('.');
    const long long int_len =
        static_cast<long long>(point == std::string_view::npos ? mantissa.size() : point);
    // Counts the leading zeros of the mantissa, ignoring the point: "0.001" has an integer part of
    // length 1 and 3 leading zeros.
    long long first_nonzero = 0;
    for (char c : mantissa) {
      if (c == '.') continue;
      if (c != '0') break;
      ++first_nonzero;
    }
    // "1e400": 1 - 0 + 400 > 0 gives infinity. "1e-400": 1 - 0 - 400 ≤ 0 gives 0. "0.001e-320": 1
    // - 3 - 320 ≤ 0 gives 0.
    value = int_len - first_nonzero + order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Every other contract field keeps its default and is sent as an empty field.
Contract stock_contract(std::string symbol) {
  Contract c;
  c.symbol = std::move(symbol);
  c.sec_type = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// Each field is followed by a NUL, and the length counts those NULs but not its own four bytes:
// {"49", "1"} gives length 5 and a 9-byte frame.
core::Result<Frame> encode_fields(const std::vector<std::string>& fields) {
  std::size_t length = 0;
  for (const auto& f : fields) {
    // A NUL inside a field would split it in two on the gateway's side, so such fields are
    // refused.
    if (f.find('\0') != std::string::npos) {
      return core::Error(
          fmt::format("a request field holds a NUL character: \"{}\"", f.substr(0, f.find('\0'))));
    }
    length += f.size() + 1;
  }
  Frame out;
  out.reserve(length + 4);
  put_length(out, length);
  for (const auto& f : fields) {
    out.append(f);
    out.push_back('\0');
  }
  return out;
}

// Sends "API" and one NUL as four raw bytes, then the supported client version range as
// length-prefixed text with no terminating NUL.
std::string encode_opening() {
  std::string out("API\0", 4);
  const std::string range = fmt::format("v{}..{}", kMinClientVersion, kMaxClientVersion);
  put_length(out, range.size());
  out.append(range);
  return out;
}

core::Result<Frame> encode_start_api(int sv, std::int32_t client_id) {
  FieldList f;
  // The 2 after the message id is this request's version number, written before the client id.
  f.add(outgoing::kStartApi).add(2).add(static_cast<std::int64_t>(client_id));
  // From kOptionalCapabilities on, an empty capabilities field is sent.
  if (sv >= server_version::kOptionalCapabilities) f.add("");
  return encode_fields(f.fields());
}

core::Result<Frame> encode_market_depth_request(int sv, std::int32_t request_id,
                                                const Contract& contract, std::int32_t rows,
                                                bool smart_depth) {
  // Refuses here rather than sending a request that has no field for the flag.
  if (smart_depth && sv < server_version::kSmartDepth) {
    return too_old("SMART depth", server_version::kSmartDepth, sv);
  }
  FieldList f;
  f.add(outgoing::kReqMktDepth).add(5).add(static_cast<std::int64_t>(request_id));
  add_contract(f, contract, sv >= server_version::kMarketDepthPrimaryExchange);
  f.add(static_cast<std::int64_t>(rows));
  // The SMART flag is sent only to servers that read it, which the check above keeps consistent
  // with smart_depth.
  if (sv >= server_version::kSmartDepth) f.add_bool(smart_depth);
  f.add("");  // depth options: none
  return encode_fields(f.fields());
}

Frame encode_cancel_market_depth(int sv, std::int32_t request_id, bool smart_depth) {
  FieldList f;
  f.add(outgoing::kCancelMktDepth).add(1).add(static_cast<std::int64_t>(request_id));
  if (sv >= server_version::kSmartDepth) f.add_bool(smart_depth);
  return frame_of_trusted(f);
}

core::Result<Frame> encode_tick_by_tick_request(int sv, std::int32_t request_id,
                                                const Contract& contract,
                                                std::string_view tick_type,
                                                std::int32_t number_of_ticks, bool ignore_size) {
  if (sv < server_version::kTickByTick)
    return too_old("tick-by-tick data", server_version::kTickByTick, sv);
  // With the defaults (0 ticks, sizes kept) older servers still work, and the two fields are
  // simply left out for them.
  if ((number_of_ticks != 0 || ignore_size) && sv < server_version::kTickByTickIgnoreSize) {
    return too_old("tick-by-tick history or ignore size", server_version::kTickByTickIgnoreSize,
                   sv);
  }
  FieldList f;
  // This request carries no version field after its message id.
  f.add(outgoing::kReqTickByTickData).add(static_cast<std::int64_t>(request_id));
  add_contract(f, contract, true);
  f.add(tick_type);
  if (sv >= server_version::kTickByTickIgnoreSize)
    f.add(static_cast<std::int64_t>(number_of_ticks)).add_bool(ignore_size);
  return encode_fields(f.fields());
}

Frame encode_cancel_tick_by_tick(int sv, std::int32_t request_id) {
  FieldList f;
  f.add(outgoing::kCancelTickByTickData).add(static_cast<std::int64_t>(request_id));
  (void)sv;
  return frame_of_trusted(f);
}

core::Result<Frame> encode_market_data_request(int sv, std::int32_t request_id,
                                               const Contract& contract,
                                               std::string_view generic_ticks, bool snapshot,
                                               bool regulatory_snapshot) {
  FieldList f;
  f.add(outgoing::kReqMktData).add(11).add(static_cast<std::int64_t>(request_id));
  add_contract(f, contract, true);
  // Combo legs follow only for "BAG" contracts, which the feed never asks for.
  f.add_bool(false);  // no delta-neutral contract
  f.add(generic_ticks).add_bool(snapshot);
  // The regulatory-snapshot flag is written only for servers at kRegulatorySnapshot or later.
  if (sv >= server_version::kRegulatorySnapshot) f.add_bool(regulatory_snapshot);
  f.add("");  // market data options: none
  return encode_fields(f.fields());
}

Frame encode_cancel_market_data(int sv, std::int32_t request_id) {
  FieldList f;
  f.add(outgoing::kCancelMktData).add(1).add(static_cast<std::int64_t>(request_id));
  (void)sv;
  return frame_of_trusted(f);
}

core::Result<Frame> encode_contract_details_request(int sv, std::int32_t request_id,
                                                    const Contract& contract) {
  FieldList f;
  f.add(outgoing::kReqContractData).add(8).add(static_cast<std::int64_t>(request_id));
  add_contract(f, contract, sv >= server_version::kContractDataPrimaryExchange);
  // include_expired is an optional bool, so unset writes an empty field rather than "0".
  f.add(contract.include_expired).add(contract.sec_id_type).add(contract.sec_id);
  if (sv >= server_version::kBondIssuerId) f.add(contract.issuer_id);
  return encode_fields(f.fields());
}

Frame encode_current_time_request() {
  FieldList f;
  f.add(outgoing::kReqCurrentTime).add(1);
  return frame_of_trusted(f);
}

// Compacts before appending: an empty remainder clears the buffer, and a consumed prefix of at
// least half the buffer is erased. For example, with 100 bytes and start_ 60, 60 bytes are
// dropped; with start_ 30, they are kept. Either way, views from next_view no longer hold after
// this call.
void FrameReader::feed(std::string_view bytes) {
  if (start_ == buffer_.size()) {
    buffer_.clear();  // keeps its capacity
    start_ = 0;
  } else if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

// Returns nothing until a whole frame is buffered. The payload view excludes the four length
// bytes.
core::Result<std::optional<std::string_view>> FrameReader::next_view() {
  const std::size_t available = buffer_.size() - start_;
  if (available < 4) return std::optional<std::string_view>{};
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const std::size_t length =
      (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  // The limit is checked from the four-byte header alone, so an oversized frame fails at once
  // instead of being buffered.
  if (length > max_) {
    return core::Error(
        fmt::format("gateway message of {} bytes exceeds the limit of {} bytes", length, max_));
  }
  // For a partial frame start_ stays unchanged, and the next call reads the same header again.
  if (available - 4 < length) return std::optional<std::string_view>{};
  const std::string_view payload(buffer_.data() + start_ + 4, length);
  start_ += 4 + length;
  // The bytes stay where they are until the next feed, so the view stays valid until then.
  return std::optional<std::string_view>(payload);
}

// Copies the payload so the caller can keep it past the next feed.
core::Result<std::optional<std::string>> FrameReader::next() {
  auto view = next_view();
  if (!view.ok()) return std::move(view).error();
  if (!*view) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(**view));
}

// Splits a payload into its NUL-terminated fields: "a\0\0" gives {"a", ""}, and an empty payload
// gives no fields.
core::Result<std::vector<std::string_view>> split_fields(std::string_view payload) {
  std::vector<std::string_view> fields;
  if (payload.empty()) return fields;
  if (payload.back() != '\0')
    return core::Error("malformed gateway message: its last field is not terminated");
  std::size_t start = 0;
  while (start < payload.size()) {
    const std::size_t end = payload.find('\0', start);
    fields.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// The greeting's first field is the server version; a second field, if present, is the connection
// time, and any further fields are ignored.
core::Result<ServerHello> decode_server_hello(std::string_view payload) {
  auto fields = split_fields(payload);
  if (!fields.ok()) return std::move(fields).error();
  const auto& f = *fields;
  if (f.empty()) return core::Error("malformed gateway greeting: no server version");
  ServerHello hello;
  const char* end = f[0].data() + f[0].size();
  auto [ptr, ec] = std::from_chars(f[0].data(), end, hello.server_version);
  if (f[0].empty() || ec != std::errc() || ptr != end) {
    return core::Error(fmt::format(
        "malformed gateway greeting: server version \"{}\" is not a number", f[0].substr(0, 40)));
  }
  if (f.size() > 1) hello.connection_time = std::string(f[1]);
  return hello;
}

// The first field is the message id. Unknown ids become OtherMessage rather than errors, so
// messages this client does not read pass through harmlessly.
core::Result<IncomingMessage> decode_message(int sv, std::string_view payload) {
  if (payload.empty()) return core::Error("malformed gateway message: no message id");
  if (payload.back() != '\0')
    return core::Error("malformed gateway message: its last field is not terminated");
  const std::size_t id_end = payload.find('\0');
  int id = 0;
  {
    const auto t = payload.substr(0, id_end);
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(t.data(), end, id);
    if (t.empty() || ec != std::errc() || ptr != end) {
      return core::Error(fmt::format("malformed gateway message: message id \"{}\" is not a number",
                                     t.substr(0, 40)));
    }
  }
  FieldReader r(payload.substr(id_end + 1), id);
  switch (id) {
    case incoming::kErrMsg: return decode_error(sv, r);
    case incoming::kNextValidId: {
      NextValidId m;
      r.skip("version");
      m.order_id = r.i32("order id");
      return finish(r, m);
    }
    case incoming::kManagedAccts: {
      ManagedAccounts m;
      r.skip("version");
      m.accounts = std::string(r.text("accounts"));
      return finish(r, std::move(m));
    }
    case incoming::kMarketDepth: {
      MarketDepthRow m;
      r.skip("version");
      m.request_id = r.i32("request id");
      m.position = r.i32("position");
      m.operation = r.i32("operation");
      m.side = r.i32("side");
      m.price = r.number("price");
      m.size = r.number("size");
      return finish(r, m);
    }
    case incoming::kMarketDepthL2: {
      MarketDepthL2Row m;
      r.skip("version");
      m.request_id = r.i32("request id");
      m.position = r.i32("position");
      m.market_maker = std::string(r.text("market maker"));
      m.operation = r.i32("operation");
      m.side = r.i32("side");
      m.price = r.number("price");
      m.size = r.number("size");
      // Since server version 146 a SMART-depth flag follows; we do not read it.
      return finish(r, std::move(m));
    }
    case incoming::kTickByTick: {
      const auto request_id = r.i32("request id");
      const auto tick_type = r.i32("tick type");
      const auto time = r.i64("time");
      // Bid/ask and midpoint ticks are dropped before their fields are read. After a failed header
      // read, decoding goes on so that finish reports the error.
      if (!r.failed() && tick_type != kTickByTickLast && tick_type != kTickByTickAllLast) {
        return IncomingMessage(OtherMessage{id});  // bid/ask and midpoint ticks: not requested
      }
      TickByTickTrade m;
      m.request_id = request_id;
      m.tick_type = tick_type;
      m.time = time;
      m.price = r.number("price");
      m.size = r.number("size");
      m.attributes = r.i32("attributes");
      m.exchange = std::string(r.text("exchange"));
      m.special_conditions = std::string(r.text("special conditions"));
      return finish(r, std::move(m));
    }
    case incoming::kTickPrice: {
      TickPrice m;
      r.skip("version");
      m.request_id = r.i32("request id");
      m.tick_type = r.i32("tick type");
      m.price = r.number("price");
      return finish(r, m);
    }
    case incoming::kTickSize: {
      TickSize m;
      r.skip("version");
      m.request_id = r.i32("request id");
      m.tick_type = r.i32("tick type");
      m.size = r.number("size");
      return finish(r, m);
    }
    case incoming::kTickString: {
      TickString m;
      r.skip("version");
      m.request_id = r.i32("request id");
      m.tick_type = r.i32("tick type");
      m.value = std::string(r.text("value"));
      return finish(r, std::move(m));
    }
    case incoming::kTickGeneric: {
      TickGeneric m;
      r.skip("version");
      m.request_id = r.i32("request id");
      m.tick_type = r.i32("tick type");
      m.value = r.number("value");
      return finish(r, m);
    }
    case incoming::kContractData: return decode_contract_data(sv, r);
    case incoming::kContractDataEnd: {
      ContractDataEnd m;
      r.skip("version");
      m.request_id = r.i32("request id");
      return finish(r, m);
    }
    default: return IncomingMessage(OtherMessage{id});
  }
}

std::string gateway_error_text(std::int32_t code, std::string_view text) {
  return fmt::format("TWS error {}: {}", code, text);
}

// NextValidId ends start-up with Ready, and the accounts are stored while waiting goes on. A
// client-id refusal fails start-up. Any other error is recorded, with the latest non-notice error
// replacing earlier ones, and every error, notice or not, is appended to notices. All other
// messages are ignored.
core::Result<StartupStep> startup_step(StartupState& state, const IncomingMessage& message) {
  if (const auto* next = std::get_if<NextValidId>(&message)) {
    state.next_valid_id = next->order_id;
    return StartupStep::Ready;
  }
  if (const auto* accounts = std::get_if<ManagedAccounts>(&message)) {
    state.managed_accounts = accounts->accounts;
    return StartupStep::Waiting;
  }
  if (const auto* error = std::get_if<ErrorMessage>(&message)) {
    if (refuses_client_id(error->code)) {
      return core::Error(fmt::format("gateway refused client id {}: {}", state.client_id,
                                     gateway_error_text(error->code, error->text)));
    }
    if (!is_notice_code(error->code)) state.last_error = *error;
    state.notices.push_back(*error);
  }
  return StartupStep::Waiting;
}

// Names the last non-notice error if there is one; otherwise it adds kClosedWithoutError and, when
// there is one, the most recent notice.
core::Error startup_closed_error(const StartupState& state) {
  if (state.last_error) {
    return core::Error(fmt::format(
        "gateway closed the connection during start-up of client id {} after {}", state.client_id,
        gateway_error_text(state.last_error->code, state.last_error->text)));
  }
  std::string text =
      fmt::format("gateway closed the connection during start-up of client id {} ({})",
                  state.client_id, kClosedWithoutError);
  if (!state.notices.empty()) {
    const ErrorMessage& notice = state.notices.back();
    text += fmt::format(" after its notice {}", gateway_error_text(notice.code, notice.text));
  }
  return core::Error(std::move(text));
}

// The short form of startup_closed_error's reason, without the client id or the notices.
std::string startup_close_said(const StartupState& state) {
  if (state.last_error) return gateway_error_text(state.last_error->code, state.last_error->text);
  return std::string(kClosedWithoutError);
}

}  // namespace tarnwell::ibkr_client
