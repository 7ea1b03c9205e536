#include "relay/shared/url_api_key.hpp"
#include "relay/shared/url_redaction.hpp"

#include <gtest/gtest.h>

namespace {

using tarnwell::relay::append_api_key;
using tarnwell::relay::percent_encode_query_value;
using tarnwell::relay::strip_api_key;

TEST(AppendApiKey, UsesQuestionMarkOrAmpersandAndLeavesUrlAloneWithoutKeyOrWithOne) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
    const char* expected;
  };
  const Case cases[] = {
      {"wss://relay.example/api/ws/l2", std::nullopt, "wss://relay.example/api/ws/l2"},
      {"wss://relay.example/api/ws/l2", "K3y-_.~9",
       "wss://relay.example/api/ws/l2?api_key=K3y-_.~9"},
      {"wss://relay.example/api/ws/l2?x=1", "abc", "wss://relay.example/api/ws/l2?x=1&api_key=abc"},
      // A "?" anywhere counts, even one that is not where a query would start.
      {"wss://relay.example/a?b/api/ws/luld", "abc",
       "wss://relay.example/a?b/api/ws/luld&api_key=abc"},
      {"ws://h/p", "", "ws://h/p?api_key="},
      // A key written in the URL wins: the option's is not added beside it.
      {"wss://h/p?api_key=URLKEY&x=1", "OPTKEY", "wss://h/p?api_key=URLKEY&x=1"},
      {"wss://h/p?x=1&api%5Fkey=URLKEY", "OPTKEY", "wss://h/p?x=1&api%5Fkey=URLKEY"},
      {"wss://h/p?api_key", "OPTKEY", "wss://h/p?api_key"},
      // Names the relay may not take for the key leave room for the option's.
      {"wss://h/p?API_KEY=U&api_keys=1", "OPTKEY", "wss://h/p?API_KEY=U&api_keys=1&api_key=OPTKEY"},
  };
  for (const auto& c : cases) EXPECT_EQ(append_api_key(c.url, c.key), c.expected) << c.url;
}

TEST(AppendApiKey, KeyCannotAddOrChangeQueryParameters) {
  EXPECT_EQ(append_api_key("ws://h/p", std::string("a&symbol=X#f=1")),
            "ws://h/p?api_key=a%26symbol%3DX%23f%3D1");
  EXPECT_EQ(percent_encode_query_value("a b+c/d?\xC3\xA9"), "a%20b%2Bc%2Fd%3F%C3%A9");
}

TEST(StripApiKey, RemovesEveryApiKeyParameterAndKeepsTheRest) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"wss://h/api/ws/l2", "wss://h/api/ws/l2"},
      {"wss://h/api/ws/l2?api_key=SECRET", "wss://h/api/ws/l2"},
      {"wss://h/p?api_key=SECRET&x=1", "wss://h/p?x=1"},
      {"wss://h/p?x=1&api_key=SECRET&y=2", "wss://h/p?x=1&y=2"},
      {"wss://h/p?x=1&api_key=SECRET", "wss://h/p?x=1"},
      {"wss://h/p?api_key=A&api_key=B", "wss://h/p"},
      {"wss://h/p?api_key", "wss://h/p"},
      {"wss://h/p?api_key=", "wss://h/p"},
      // A fragment never reaches the relay and may hold the key: it is never shown.
      {"wss://h/p?api_key=S#frag", "wss://h/p"},
      {"wss://h/p#api_key=SECRET", "wss://h/p"},
      {"wss://h/p?x=1#api_key=SECRET&y", "wss://h/p?x=1"},
      {"wss://h/p#?api_key=SECRET", "wss://h/p"},
      {"wss://h/p?api_keys=1&xapi_key=2", "wss://h/p?api_keys=1&xapi_key=2"},
      {"wss://h/p?", "wss://h/p"},
      // The relay decodes the name, so an encoded one is the key too, in either letter case.
      {"wss://h/p?api%5Fkey=SECRET&x=1", "wss://h/p?x=1"},
      {"wss://h/p?x=1&%61pi%5fkey=SECRET", "wss://h/p?x=1"},
      {"wss://h/p?%61%70%69%5F%6B%65%79", "wss://h/p"},
      {"wss://h/p?api%5Fkeys=1&api%5=2&api%", "wss://h/p?api%5Fkeys=1&api%5=2&api%"},
      // The name in any letter case, plain or encoded.
      {"wss://h/p?API_KEY=SECRET", "wss://h/p"},
      {"wss://h/p?x=1&Api_Key=SECRET&y=2", "wss://h/p?x=1&y=2"},
      {"wss://h/p?aPI%5fKeY=SECRET", "wss://h/p"},
      {"wss://h/p?%41%50%49%5F%4B%45%59=SECRET&API_KEYS=1", "wss://h/p?API_KEYS=1"},
      {"quic://relay.example:4433?API_KEY=SECRET", "quic://relay.example:4433"},
      // The LULD URL of a relay URL that carried the key: the key's value runs to the end.
      {"wss://h/api/ws/l2?api_key=SECRET/api/ws/luld&api_key=SECRET", "wss://h/api/ws/l2"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_api_key(c.url), c.expected) << c.url;
}

TEST(StripApiKey, UndoesAppendApiKeyForAnyKey) {
  for (const std::string key : {"plain", "a&b=c", "x#y", "%41", ""}) {
    for (const std::string url : {"ws://h/p", "ws://h/p?z=1"}) {
      const auto connect_url = append_api_key(url, key);
      EXPECT_EQ(strip_api_key(connect_url), url) << connect_url;
      if (!key.empty()) {
        EXPECT_EQ(strip_api_key(connect_url).find(key), std::string::npos);
      }
    }
  }
}

}  // namespace
