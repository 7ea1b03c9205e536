// The direct path is only a shortcut: on every input, decode_l2_envelope must give exactly what
// the two-stage path gives.
#include "wire/l2_decode_paths.hpp"

#include "sim/l2_encode.hpp"
#include "sim/market.hpp"
#include "tarnwell_test_paths.hpp"
#include "wire/decode_outcome.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace tarnwell;
using wire::testing::outcome_text;

namespace {

// Reads each file in the seed directory as raw bytes, in whatever order the directory iterator
// yields. Order does not matter, because each input is checked on its own.
std::vector<std::vector<std::uint8_t>> seed_inputs() {
  std::vector<std::vector<std::uint8_t>> out;
  const auto dir = std::filesystem::path(TARNWELL_SOURCE_DIR) / "fuzz/seeds/l2_envelope";
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Going through outcome_text makes errors match word for word and floats bit for bit. A failed
// ASSERT here only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
// test.
void expect_same(const std::vector<std::uint8_t>& bytes) {
  const auto both = outcome_text(wire::decode_l2_envelope(bytes));
  const auto reference = outcome_text(wire::decode_l2_envelope_in_two_stages(bytes));
  ASSERT_EQ(both, reference);
}

}  // namespace

// 3000 messages from a fixed seed. The direct decoder must accept each one, and the full entry
// point must still agree with the two-stage result.
TEST(DecodePaths, TheRelaysOwnMessagesTakeTheDirectPath) {
  sim::Market market({.seed = 3});
  for (int k = 0; k < 3000; ++k) {
    const auto bytes = sim::encode_l2_envelope(market.next());
    wire::L2Envelope direct;
    ASSERT_TRUE(wire::decode_l2_envelope_directly(bytes, direct)) << k;
    ASSERT_NO_FATAL_FAILURE(expect_same(bytes));
  }
}

// Every seed with each byte replaced by a few telling values, and cut at every length.
TEST(DecodePaths, MutatedMessagesDecodeTheSameOnBothPaths) {
  // Values written in turn over each byte position of each seed.
  const std::uint8_t replacements[] = {0x00, 0x01, 0x05, 0x7f, 0x80, 0x91, 0xa3, 0xc0, 0xc1,
                                       0xc4, 0xca, 0xcd, 0xd0, 0xd9, 0xdc, 0xe0, 0xff};
  for (const auto& seed : seed_inputs()) {
    for (std::size_t at = 0; at < seed.size(); ++at) {
      for (std::uint8_t b : replacements) {
        auto bytes = seed;
        bytes[at] = b;
        ASSERT_NO_FATAL_FAILURE(expect_same(bytes)) << "byte " << at << " set to " << int(b);
      }
      // The prefix of the first `at` bytes, from empty up to one byte short, covers truncation at
      // every point.
      const std::vector<std::uint8_t> cut(seed.begin(),
                                          seed.begin() + static_cast<std::ptrdiff_t>(at));
      ASSERT_NO_FATAL_FAILURE(expect_same(cut)) << "cut at " << at;
    }
  }
}
