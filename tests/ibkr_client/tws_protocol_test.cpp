// The TWS API codec over bytes: request encodings against frames recorded from another client,
// framing of the gateway's stream, message layouts by server version, malformed input.
#include "ibkr_client/tws_protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "gateway-sim/gateway_messages.hpp"
#include "tarnwell_test_paths.hpp"

using namespace tarnwell;
using namespace tarnwell::ibkr_client;
namespace sim = tarnwell::gateway_sim;

namespace {

// Turns each pair of hex digits into one byte, so "0a41" becomes the bytes 10 and 65. A trailing
// odd digit is dropped because the loop needs both digits of a pair, and std::stoi throws on a
// pair that is not hex.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The recorded frames of one file: message name -> bytes.
std::map<std::string, std::string> read_golden(int server_version) {
  // One recording per server version: 176 reads requests-sv176.txt under tests/ibkr/golden in the
  // source tree.
  const std::string path = std::string(TARNWELL_SOURCE_DIR) + "/tests/ibkr/golden/requests-sv" +
                           std::to_string(server_version) + ".txt";
  std::ifstream in(path);
  // A missing file is recorded as a failure but not fatal. The empty map that results then fails
  // the caller's size check.
  EXPECT_TRUE(in.good()) << path;
  std::map<std::string, std::string> frames;
  std::string line, name;
  while (std::getline(in, line)) {
    // A "C->S " line names the frame whose hex follows on a later line. Hex lines seen before any
    // name are skipped, and a repeated name keeps only its last frame.
    if (line.rfind("C->S ", 0) == 0) name = line.substr(5);
    const auto hex = line.find("hex: ");
    if (hex != std::string::npos && !name.empty()) frames[name] = unhex(line.substr(hex + 5));
  }
  return frames;
}

// Splits a whole frame into its fields. On a split failure it records the failure and returns an
// empty vector, so a comparison against it fails visibly instead of crashing.
std::vector<std::string> fields_of_frame(const std::string& frame) {
  std::vector<std::string> out;
  // Skips the four-byte length prefix. A frame shorter than four bytes makes string_view::substr
  // throw std::out_of_range.
  auto split = split_fields(std::string_view(frame).substr(4));
  EXPECT_TRUE(split.ok());
  if (split.ok()) {
    for (auto f : *split) out.emplace_back(f);
  }
  return out;
}

// Throws if the frame has no field at that index or the field is not a number, which aborts the
// test rather than encoding with a wrong id.
std::int32_t request_id_in(const std::string& frame, std::size_t index) {
  return std::stoi(fields_of_frame(frame).at(index));
}

// Drops the first four bytes, the length prefix, leaving the payload form that decode_message and
// decode_server_hello take.
std::string payload_of(const sim::Fields& fields) { return sim::frame(fields).substr(4); }

// Decodes at the given version and expects the alternative T. On any mismatch it records the
// failure and returns a default T, so the test's later checks still run.
template <class T>
T decode_as(int server_version, const sim::Fields& fields) {
  auto decoded = decode_message(server_version, payload_of(fields));
  EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error().message);
  EXPECT_TRUE(decoded.ok() && std::holds_alternative<T>(*decoded));
  if (!decoded.ok() || !std::holds_alternative<T>(*decoded)) return T{};
  return std::get<T>(*decoded);
}

}  // namespace

// Our requests for ABAT carry the recorded fields, byte for byte, for every recorded server
// version; the request ids are taken over from the recording.
class GoldenRequests : public ::testing::TestWithParam<int> {};

TEST_P(GoldenRequests, MatchTheRecordedFrames) {
  const int sv = GetParam();
  const auto golden = read_golden(sv);
  // Nine recorded messages per file, one for each entry built into ours below.
  ASSERT_EQ(golden.size(), 9u);
  const auto contract = stock_contract("ABAT");

  std::map<std::string, std::string> ours;
  ours["handshake"] = encode_opening();
  // The start request is built with client id 7. The recordings must carry that same id, since
  // nothing here is taken from them.
  ours["START_API"] = *encode_start_api(sv, 7);
  ours["REQ_MKT_DEPTH"] = *encode_market_depth_request(
      sv, request_id_in(golden.at("REQ_MKT_DEPTH"), 2), contract, 10, true);
  ours["REQ_TICK_BY_TICK_DATA"] = *encode_tick_by_tick_request(
      sv, request_id_in(golden.at("REQ_TICK_BY_TICK_DATA"), 1), contract, "AllLast", 0, false);
  ours["REQ_MKT_DATA"] = *encode_market_data_request(
      sv, request_id_in(golden.at("REQ_MKT_DATA"), 2), contract, "233", false, false);
  ours["REQ_CONTRACT_DATA"] = *encode_contract_details_request(
      sv, request_id_in(golden.at("REQ_CONTRACT_DATA"), 2), contract);
  ours["CANCEL_MKT_DEPTH"] =
      encode_cancel_market_depth(sv, request_id_in(golden.at("CANCEL_MKT_DEPTH"), 2), true);
  ours["CANCEL_TICK_BY_TICK_DATA"] =
      encode_cancel_tick_by_tick(sv, request_id_in(golden.at("CANCEL_TICK_BY_TICK_DATA"), 1));
  ours["CANCEL_MKT_DATA"] =
      encode_cancel_market_data(sv, request_id_in(golden.at("CANCEL_MKT_DATA"), 2));

  // Each recorded message must have an encoding of ours. An extra entry in ours that is not in the
  // recording is never checked.
  for (const auto& [name, bytes] : golden) {
    ASSERT_TRUE(ours.count(name)) << name;
    if (name != "handshake") {
      // The field-by-field comparison shows which field differs before the byte comparison below.
      // The handshake gets only the byte comparison.
      EXPECT_EQ(fields_of_frame(ours[name]), fields_of_frame(bytes)) << name;
    }
    EXPECT_EQ(ours[name], bytes) << name;
  }
}

// One instance per recorded version, named "sv151", "sv157" and so on.
INSTANTIATE_TEST_SUITE_P(RecordedServerVersions, GoldenRequests,
                         ::testing::Values(151, 157, 163, 164, 176, 182, 187, 193),
                         [](const auto& info) { return "sv" + std::to_string(info.param); });

// The clock request that asks a quiet gateway whether it still answers: id 49, version 1.
TEST(RequestEncoding, CurrentTime) {
  // The explicit length of 9 keeps the embedded NULs. The prefix's 5 counts "49\0" (3 bytes) plus
  // "1\0" (2 bytes).
  EXPECT_EQ(encode_current_time_request(), std::string("\0\0\0\x05"
                                                       "49\0"
                                                       "1\0",
                                                       9));
}

// Below the recorded versions fields drop out, and what the gateway cannot do is refused.
TEST(RequestEncoding, OlderServerVersions) {
  const auto c = stock_contract("ABAT");
  struct Case {
    const char* what;
    core::Result<Frame> frame;
    // A refusal is kept as the failed Result itself, so refused and accepted cases sit in one
    // table.
    std::size_t fields;  // 0: refused
  };
  // The same depth request loses one field between 148 and 145 (17 to 16) when SMART depth is off,
  // and is refused at 145 when it is on. Likewise, a count is refused at 139, where a zero count
  // is accepted.
  Case cases[] = {
      {"depth at 148: no primary exchange", encode_market_depth_request(148, 1, c, 10, true), 17},
      {"depth at 145 with SMART depth", encode_market_depth_request(145, 1, c, 10, true), 0},
      {"depth at 145 without SMART depth", encode_market_depth_request(145, 1, c, 10, false), 16},
      {"tick-by-tick at 139: no count, no ignore size",
       encode_tick_by_tick_request(139, 1, c, "AllLast", 0, false), 15},
      {"tick-by-tick at 139 with a count",
       encode_tick_by_tick_request(139, 1, c, "AllLast", 5, false), 0},
      {"tick-by-tick at 136", encode_tick_by_tick_request(136, 1, c, "AllLast", 0, false), 0},
      {"market data at 113: no regulatory snapshot",
       encode_market_data_request(113, 1, c, "233", false, false), 19},
      {"contract details at 175: no issuer id", encode_contract_details_request(175, 1, c), 18},
      {"start at 100", encode_start_api(100, 1), 4},
  };
  for (auto& k : cases) {
    if (k.fields == 0) {
      ASSERT_FALSE(k.frame.ok()) << k.what;
      // Refusals must say that the server version is the reason, not some other fault.
      EXPECT_THAT(k.frame.error().message, ::testing::HasSubstr("server version")) << k.what;
    } else {
      ASSERT_TRUE(k.frame.ok()) << k.what;
      EXPECT_EQ(fields_of_frame(*k.frame).size(), k.fields) << k.what;
    }
  }
  // Cancelling depth without SMART depth at 145 carries only three fields, the last being the
  // request id 9.
  EXPECT_EQ(fields_of_frame(encode_cancel_market_depth(145, 9, false)),
            (std::vector<std::string>{"11", "1", "9"}));
}

TEST(RequestEncoding, AFieldHoldingANulIsRefused) {
  // The explicit length 5 keeps the NUL inside the symbol. On the wire that NUL would end the
  // field early, so the encoder must refuse it.
  auto frame =
      encode_market_depth_request(193, 1, stock_contract(std::string("AB\0AT", 5)), 10, true);
  ASSERT_FALSE(frame.ok());
  EXPECT_THAT(frame.error().message, ::testing::HasSubstr("NUL"));
}

TEST(FrameReader, CutsTheStreamWhateverTheChunking) {
  // The empty third frame yields an empty payload. The reader must deliver it as a message, not
  // treat it as "nothing yet".
  std::string stream =
      sim::frame({"9", "1", "42"}) + sim::frame({"15", "1", "DU1,DU2"}) + sim::frame({});
  // Byte by byte, in threes (so frame edges fall mid-chunk), and all at once. Every chunking must
  // yield the same three payloads.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, stream.size()}) {
    FrameReader reader;
    std::vector<std::string> payloads;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      // The last chunk may be shorter. substr clamps to what remains.
      reader.feed(std::string_view(stream).substr(at, chunk));
      for (;;) {
        auto next = reader.next();
        ASSERT_TRUE(next.ok());
        // An empty optional means no whole message is buffered yet: go back and feed more.
        if (!*next) break;
        payloads.push_back(**next);
      }
    }
    // Once the whole stream is fed and drained, no partial message may remain.
    EXPECT_FALSE(reader.mid_message());
    ASSERT_EQ(payloads.size(), 3u) << "chunk " << chunk;
    EXPECT_EQ(payloads[0], std::string("9\0"
                                       "1\0"
                                       "42\0",
                                       7));
    EXPECT_EQ(payloads[2], "");
  }
}

TEST(FrameReader, ViewsStayValidUntilTheNextFeed) {
  // Two whole messages and the start of a third in one chunk: both views point into the reader's
  // buffer and stay readable together; the third completes with the next chunk.
  const std::string third =
      sim::frame({"4", "2", "-1", "2104", "Market data farm connection is OK"});
  const std::string stream =
      sim::frame({"9", "1", "42"}) + sim::frame({"15", "1", "DU1,DU2"}) + third;
  FrameReader reader;
  // The last 10 bytes are held back, so the third frame is incomplete after this feed.
  reader.feed(std::string_view(stream).substr(0, stream.size() - 10));
  auto first = reader.next_view();
  auto second = reader.next_view();
  // The incomplete third frame gives no view yet, and no error.
  auto none = reader.next_view();
  ASSERT_TRUE(first.ok() && second.ok() && none.ok());
  ASSERT_TRUE(first->has_value() && second->has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(**first, std::string_view("9\0"
                                      "1\0"
                                      "42\0",
                                      7));
  EXPECT_EQ(**second, std::string_view("15\0"
                                       "1\0"
                                       "DU1,DU2\0",
                                       13));
  // The third frame's first bytes are buffered, so the reader is mid-message.
  EXPECT_TRUE(reader.mid_message());
  // This feed may move the buffer, so first and second must not be read from here on.
  reader.feed(std::string_view(stream).substr(stream.size() - 10));
  auto last = reader.next_view();
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ(**last, std::string_view(third).substr(4));
  EXPECT_FALSE(reader.mid_message());
  // The reassembled error decodes with its text intact at 176.
  auto decoded = decode_message(176, **last);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(std::get<ErrorMessage>(*decoded).text, "Market data farm connection is OK");
}

TEST(FrameReader, RefusesAnOversizedLengthBeforeItsBodyArrives) {
  // A cap of 100 bytes: a declared length of 100 (0x64) is accepted, and one of 101 (0x65) is
  // refused.
  FrameReader reader(100);
  reader.feed(std::string("\x00\x00\x00\x64", 4) + std::string(100, 'a'));  // exactly the cap
  auto first = reader.next();
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->has_value());
  // Only the header is fed. The refusal comes from the length alone, before any body arrives.
  reader.feed(std::string("\x00\x00\x00\x65", 4));
  auto second = reader.next();
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.error().message, ::testing::HasSubstr("101 bytes exceeds"));

  FrameReader full;
  // With no cap given, the reader refuses a declared length of 16 MiB + 1.
  full.feed(std::string("\x01\x00\x00\x01", 4));  // 16 MiB + 1
  EXPECT_FALSE(full.next().ok());
  // A fresh reader, so the refused length above leaves nothing behind for the next check.
  full = FrameReader();
  full.feed(
      std::string("\x00\x00\x00\x05"
                  "ab",
                  6));
  // The header declares 5 bytes but only 2 follow: no message and no error, just a partial one
  // pending.
  auto partial = full.next();
  ASSERT_TRUE(partial.ok());
  EXPECT_FALSE(partial->has_value());
  EXPECT_TRUE(full.mid_message());
}

TEST(Decoding, ServerHello) {
  auto hello = decode_server_hello(payload_of({"176", "20240614 09:30:00 EST"}));
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->server_version, 176);
  EXPECT_EQ(hello->connection_time, "20240614 09:30:00 EST");
  // A version field that is not a number is an error, and so is an empty payload.
  EXPECT_FALSE(decode_server_hello(payload_of({"v176"})).ok());
  EXPECT_FALSE(decode_server_hello("").ok());
}

// Each message the feed reads, as the gateway lays it out before and after the versions that
// change it (fractional sizes at 163, the error's JSON field at 166, the SMART flag at 146).
TEST(Decoding, MessagesAcrossServerVersions) {
  // The versions straddle each threshold named above: 146, 162/163 and 166, plus an old and a
  // recent version.
  for (int sv : {100, 146, 162, 163, 166, 193}) {
    SCOPED_TRACE(sv);
    auto e = decode_as<ErrorMessage>(
        sv, sim::error_message(sv, 7, 10092, "Deep market data is not supported"));
    EXPECT_EQ(e.id, 7);
    EXPECT_EQ(e.code, 10092);
    EXPECT_EQ(e.text, "Deep market data is not supported");

    auto row = decode_as<MarketDepthRow>(sv, sim::market_depth(sv, 3, 4, 1, 0, 25.13, 1200.5));
    EXPECT_EQ(row.request_id, 3);
    EXPECT_EQ(row.position, 4);
    EXPECT_EQ(row.operation, 1);
    EXPECT_EQ(row.side, 0);
    EXPECT_DOUBLE_EQ(row.price, 25.13);
    // Below 163 the size arrives as a whole number, so 1200.5 is read back as 1200.
    EXPECT_DOUBLE_EQ(row.size, sv < 163 ? 1200.0 : 1200.5);

    auto l2 =
        decode_as<MarketDepthL2Row>(sv, sim::market_depth_l2(sv, 3, 0, "ARCA", 2, 1, 25.1, 300));
    EXPECT_EQ(l2.market_maker, "ARCA");
    EXPECT_EQ(l2.operation, 2);
    EXPECT_EQ(l2.side, 1);
    EXPECT_DOUBLE_EQ(l2.size, 300);

    auto trade = decode_as<TickByTickTrade>(
        sv, sim::tick_by_tick_trade(sv, 5, 1718400800, 25.12, 99.99, "NSDQ", "I"));
    EXPECT_EQ(trade.request_id, 5);
    // Tick type 2 is expected although the call gives none.
    EXPECT_EQ(trade.tick_type, 2);
    EXPECT_EQ(trade.time, 1718400800);
    EXPECT_DOUBLE_EQ(trade.price, 25.12);
    EXPECT_EQ(trade.exchange, "NSDQ");
    EXPECT_EQ(trade.special_conditions, "I");

    auto size = decode_as<TickSize>(sv, sim::tick_size(sv, 6, 8, 123456));
    EXPECT_EQ(size.tick_type, 8);
    EXPECT_DOUBLE_EQ(size.size, 123456);
    // The string, generic, contract-end, next-id and accounts records are built without a version,
    // yet must decode at every one of them.
    auto text = decode_as<TickString>(
        sv, sim::tick_string(6, 48, "25.1;100;1718400800000;5000;25.0876;false"));
    EXPECT_EQ(text.tick_type, 48);
    EXPECT_EQ(text.value, "25.1;100;1718400800000;5000;25.0876;false");
    EXPECT_EQ(decode_as<TickPrice>(sv, sim::tick_price(sv, 6, 4, 25.1, 100)).tick_type, 4);
    EXPECT_DOUBLE_EQ(decode_as<TickGeneric>(sv, sim::tick_generic(6, 49, 1)).value, 1);
    EXPECT_EQ(decode_as<ContractDataEnd>(sv, sim::contract_data_end(8)).request_id, 8);
    EXPECT_EQ(decode_as<NextValidId>(sv, sim::next_valid_id(17)).order_id, 17);
    EXPECT_EQ(decode_as<ManagedAccounts>(sv, sim::managed_accounts("DU1,DU2")).accounts, "DU1,DU2");
  }
}

// The contract-details record moves its fields with the version: its version field goes at 164,
// a last trade date arrives at 182, the md size multiplier lives from 110 to 163. Two records are
// written out by hand to pin the layout; the simulator's writer is checked at every version.
TEST(Decoding, ContractDataLayout) {
  // 28 fields: a version field "8" after the message id, and "100" after the "0.01" tick, which
  // the 182 record does not have.
  const sim::Fields at163 = {"10",
                             "8",
                             "4",
                             "ABAT",
                             "STK",
                             "",
                             "0",
                             "",
                             "SMART",
                             "USD",
                             "ABAT",
                             "NMS",
                             "NMS",
                             "265598",
                             "0.01",
                             "100",
                             "",
                             "LMT,MKT",
                             "SMART,NASDAQ",
                             "1",
                             "0",
                             "ABAT Holdings Inc",
                             "NASDAQ",
                             "",
                             "Technology",
                             "Computers",
                             "Computer Services",
                             "US/Eastern"};
  // 27 fields: no version field and no "100", but an extra empty field after "STK".
  const sim::Fields at182 = {"10",
                             "4",
                             "ABAT",
                             "STK",
                             "",
                             "",
                             "0",
                             "",
                             "SMART",
                             "USD",
                             "ABAT",
                             "NMS",
                             "NMS",
                             "265598",
                             "0.01",
                             "",
                             "LMT,MKT",
                             "SMART,NASDAQ",
                             "1",
                             "0",
                             "ABAT Holdings Inc",
                             "NASDAQ",
                             "",
                             "Technology",
                             "Computers",
                             "Computer Services",
                             "US/Eastern"};
  for (const auto& [sv, fields] : {std::pair{163, at163}, std::pair{182, at182}}) {
    auto d = decode_as<ContractData>(sv, fields);
    EXPECT_EQ(d.request_id, 4) << sv;
    EXPECT_EQ(d.details.con_id, 265598) << sv;
    EXPECT_EQ(d.details.long_name, "ABAT Holdings Inc") << sv;
    EXPECT_EQ(d.details.primary_exchange, "NASDAQ") << sv;
    EXPECT_EQ(d.details.industry, "Technology") << sv;
    EXPECT_EQ(d.details.category, "Computers") << sv;
  }

  sim::ContractRecord record;
  record.long_name = "Société Générale 株式会社 𝄞";
  // Every version the client accepts, checking that the simulator writes what the decoder reads
  // back.
  for (int sv = kMinClientVersion; sv <= kMaxClientVersion; ++sv) {
    auto d = decode_as<ContractData>(sv, sim::contract_data(sv, 12, record));
    ASSERT_EQ(d.details.industry, "Technology") << sv;
    ASSERT_EQ(d.details.category, "Computers") << sv;
    ASSERT_EQ(d.details.subcategory, "Computer Services") << sv;
    ASSERT_EQ(d.details.long_name, record.long_name) << sv;  // escaped on the wire from 153 on
  }
  // At 153 the long name, field 21, carries é as an escape on the wire.
  EXPECT_THAT(sim::contract_data(153, 1, record)[21], ::testing::HasSubstr("\\u00e9"));
}

// Error texts carry non-ASCII characters as \uXXXX escapes from 153 on, like the long names;
// before that a backslash is just a backslash.
TEST(Decoding, ErrorTextsAreUnescapedFrom153On) {
  const struct {
    int sv;
    const char* wire;
    const char* text;
  } cases[] = {
      {152, "Caf\\u00e9", "Caf\\u00e9"},
      {153, "Caf\\u00e9 \\u682a", "Café 株"},
      {193, "\\ud834\\udd1e clef", "𝄞 clef"},
  };
  for (const auto& c : cases) {
    // The raw wire text goes in a hand-written record, so the decoder sees exactly the escapes in
    // the table, not the simulator's.
    auto e = decode_as<ErrorMessage>(c.sv, {"4", "2", "7", "200", c.wire, ""});
    EXPECT_EQ(e.text, c.text) << c.sv;
  }
  // A round trip through the simulator's writer either side of 153 must give back the plain text.
  for (int sv : {152, 153, 193}) {
    EXPECT_EQ(decode_as<ErrorMessage>(sv, sim::error_message(sv, 7, 200, "Société inconnue")).text,
              "Société inconnue")
        << sv;
  }
}

TEST(Decoding, TrailingFieldsAndUnreadMessagesAreSkipped) {
  // A field appended after a known layout is ignored, not an error.
  auto longer = sim::market_depth(193, 3, 1, 0, 1, 25.0, 100);
  longer.emplace_back("a field from a later version");
  EXPECT_EQ(decode_as<MarketDepthRow>(193, longer).position, 1);
  // Ids the decoder does not read, and the midpoint tick-by-tick record, come out as OtherMessage
  // carrying their id.
  EXPECT_EQ(decode_as<OtherMessage>(193, {"81", "3", "0.01", "9c0001", "3"}).message_id, 81);
  EXPECT_EQ(decode_as<OtherMessage>(193, {"777", "anything"}).message_id, 777);
  EXPECT_EQ(
      decode_as<OtherMessage>(193, sim::tick_by_tick_midpoint(5, 1718400800, 25.1)).message_id, 99);
  // An empty numeric field reads as 0, as the gateway means it.
  EXPECT_EQ(decode_as<MarketDepthRow>(193, {"12", "1", "3", "", "0", "1", "", ""}).position, 0);
  // The gateway's own texts for the largest and unset values.
  EXPECT_TRUE(std::isinf(decode_as<TickSize>(193, {"2", "6", "1", "8", "1e999"}).size));
  // The largest finite double's text must read back exactly, not become infinity.
  EXPECT_EQ(decode_as<TickSize>(193, {"2", "6", "1", "8", "1.7976931348623157E308"}).size,
            1.7976931348623157e308);
  EXPECT_TRUE(
      std::isinf(decode_as<TickPrice>(193, {"1", "6", "1", "1", "-Infinity", "0", "0"}).price));
}

TEST(Decoding, MalformedMessagesAreErrors) {
  struct Case {
    const char* what;
    std::string payload;
    const char* error;
  };
  // Each payload decoded at 193 must fail with an error containing its listed text. For example,
  // "12,5" is refused because a comma is not a decimal point, and 99999999999 does not fit 32
  // bits.
  const Case cases[] = {
      {"empty", "", "no message id"},
      {"unterminated last field",
       std::string("12\0"
                   "1\0"
                   "3",
                   6),
       "not terminated"},
      {"id not a number", payload_of({"x12", "1"}), "message id"},
      {"depth row cut short", payload_of({"12", "1", "3", "0", "0"}), "ends after 5 fields"},
      {"price not a number", payload_of({"12", "1", "3", "0", "0", "1", "12,5", "100"}),
       "price is not a number"},
      {"position not an integer", payload_of({"12", "1", "3", "1.5", "0", "1", "12", "100"}),
       "not an integer"},
      {"request id beyond 32 bits", payload_of({"2", "6", "99999999999", "8", "1"}),
       "not an integer"},
      {"contract data cut before its category", payload_of({"10", "4", "ABAT", "STK"}),
       "ends after"},
      {"double sign", payload_of({"2", "6", "1", "8", "+-5"}), "not a number"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_message(193, c.payload);
    ASSERT_FALSE(decoded.ok()) << c.what;
    EXPECT_THAT(decoded.error().message, ::testing::HasSubstr(c.error)) << c.what;
  }
}

TEST(Startup, ReadyOnTheNextValidIdAndRefusedOn326) {
  StartupState state;
  state.client_id = 1100;
  // Code 2104 with id -1 is a notice and keeps start-up waiting.
  auto notice = decode_message(
      193, payload_of(sim::error_message(193, -1, 2104, "Market data farm connection is OK")));
  EXPECT_EQ(*startup_step(state, *notice), StartupStep::Waiting);
  EXPECT_EQ(*startup_step(state, ManagedAccounts{"DU1"}), StartupStep::Waiting);
  // Start-up is ready only on the next valid id. The accounts seen before it are kept alongside
  // the id.
  EXPECT_EQ(*startup_step(state, NextValidId{5}), StartupStep::Ready);
  EXPECT_EQ(state.next_valid_id, 5);
  EXPECT_EQ(state.managed_accounts, "DU1");

  StartupState taken;
  taken.client_id = 1100;
  // Error 326 fails start-up, and the message names the client id and the gateway's code and text.
  auto refused = startup_step(
      taken, ErrorMessage{-1, 326, "Unable to connect as the client id is already in use."});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "gateway refused client id 1100: TWS error 326: Unable to connect as the client id is "
            "already in use.");

  // A close with nothing said first is what a gateway refusing a taken id may do; after an error,
  // that error is the reason and the close no conflict.
  StartupState closed;
  closed.client_id = 7;
  // With nothing said before the close, the reason given is "early eof".
  EXPECT_EQ(startup_closed_error(closed).message,
            "gateway closed the connection during start-up of client id 7 (early eof)");
  EXPECT_EQ(startup_close_said(closed), "early eof");
  // A 2104 notice does not become the close's reason.
  EXPECT_EQ(*startup_step(closed, ErrorMessage{-1, 2104, "Market data farm connection is OK"}),
            StartupStep::Waiting);
  EXPECT_EQ(startup_close_said(closed), "early eof");
  // Error 502 leaves start-up waiting but becomes the reason reported if the gateway then closes.
  EXPECT_EQ(*startup_step(closed, ErrorMessage{-1, 502, "Couldn't connect to TWS."}),
            StartupStep::Waiting);
  EXPECT_EQ(startup_closed_error(closed).message,
            "gateway closed the connection during start-up of client id 7 after TWS error 502: "
            "Couldn't connect to TWS.");
  EXPECT_EQ(startup_close_said(closed), "TWS error 502: Couldn't connect to TWS.");
}
