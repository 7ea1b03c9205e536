// The fuzzer's seed corpus (fuzz/seeds/l2_envelope): valid messages of every kind, plus a few in
// the odd encodings the reader must accept. The files are generated here; run with
// TARNWELL_UPDATE_SEEDS=1 to rewrite them after a change.
#include "sim/l2_encode.hpp"
#include "sim/msgpack_writer.hpp"
#include "tarnwell_test_paths.hpp"
#include "wire/l2_decode.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

using namespace tarnwell;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Builds pairs of seed name and encoded envelope: one message of each of seven kinds through
// encode_l2_envelope, then three envelopes written by hand with MsgpackWriter.
std::vector<std::pair<std::string, Bytes>> seeds() {
  std::vector<std::pair<std::string, Bytes>> out;
  auto add = [&](std::string name, wire::L2Message m, std::uint64_t seq) {
    out.emplace_back(std::move(name), sim::encode_l2_envelope({seq, std::move(m)}));
  };
  add("depth", wire::Depth{"ABAT", 3, 1, "bid", 4.19, 300, "NSDQ"}, 17);
  add("trade", wire::Trade{"ABAT", "10:15:02", 4.2, 100, "ARCA"}, 18);
  add("rt_volume", wire::RtVolume{"ABAT", 1254300.0, 4.1873}, 19);
  add("contract_info",
      wire::ContractInfo{"ABAT", "ABAT HOLDINGS INC", "Industrial", "Electrical Components"}, 2);
  add("snapshot",
      wire::Snapshot{"ABAT",
                     {{0, "bid", 4.2, 500, "NSDQ"},
                      {1, "bid", 4.2, 200, "EDGX"},
                      {2, "bid", 4.19, 100, "IEX"}},
                     {{0, "ask", 4.21, 400, "BATS"}, {1, "ask", 4.22, 300, "ARCA"}}},
      1);
  add("depth_status", wire::DepthStatus{"ABAT", "Depth feed live"}, 20);
  add("luld", wire::Luld{"ABAT", 4.62, 3.78, "A"}, 3);

  sim::MsgpackWriter odd;  // integer keys and tag, bin texts, odd widths, "seq" last
  // The ten pairs mix integer keys, an integer "type", bin strings, a negative i16 size, an
  // unknown ext value under "extra", and a seq of 1 << 40, which needs the u64 width.
  odd.map(10).fixpos(0).bin("ABAT").u8(1).i64(4).str("type").fixpos(0).fixpos(2).u32(2);
  odd.str("side").bin("ask").str("price").f32(4.25f).str("size").i16(-1).str("extra").fixext(
      1, "abcd");
  odd.str("exchange").str8("IEX").str("seq").u64(1ull << 40);
  out.emplace_back("depth_odd_kinds", odd.take());

  sim::MsgpackWriter rows;  // snapshot rows as arrays of 5 and 4, mixed with a map
  rows.map(5).str("seq").uint(1).str("type").str("snapshot").str("symbol").str("ABAT");
  // The only bid row is a five-element array and is followed by a four-key map row whose price is
  // the integer 4; the only ask row is an array of four with no exchange.
  rows.str("bids").array16(2).array(5).uint(0).str("bid").f64(4.2).uint(100).str("NSDQ");
  rows.map(4)
      .str("position")
      .uint(1)
      .str("side")
      .str("bid")
      .str("price")
      .uint(4)
      .str("size")
      .uint(9);
  rows.str("asks").array(1).array(4).uint(0).str("ask").f64(4.21).uint(100);
  out.emplace_back("snapshot_array_rows", rows.take());

  sim::MsgpackWriter nested;  // unknown keys holding nested values
  nested.map(7).str("seq").uint(5).str("type").str("depth_status").str("symbol").str("ABAT");
  // The seven pairs include the unknown keys "meta", 9 and "z", which hold a nested map and list,
  // an ext value and an empty map16 that decoding has to get past.
  nested.str("message").str("ok").str("meta").map(1).str("a").array(3).nil().boolean(true).f64(1.5);
  nested.fixpos(9).ext8(2, "xyz").str("z").map16(0);
  out.emplace_back("depth_status_nested_extras", nested.take());
  return out;
}

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A missing file reads as empty, so a seed that was never written fails the comparison below
  // with the stale message.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(SeedCorpus, CommittedSeedsAreCurrentAndDecode) {
  const std::filesystem::path dir =
      std::filesystem::path(TARNWELL_SOURCE_DIR) / "fuzz/seeds/l2_envelope";
  const bool update = std::getenv("TARNWELL_UPDATE_SEEDS") != nullptr;
  // Holds one flag per alternative of the message variant, indexed by index(), so the test can
  // show that some seed covers every kind.
  std::vector<bool> kinds(7, false);
  for (const auto& [name, bytes] : seeds()) {
    SCOPED_TRACE(name);
    auto decoded = wire::decode_l2_envelope(bytes);
    if (auto* e = std::get_if<wire::L2DecodeError>(&decoded)) ADD_FAILURE() << e->text;
    if (auto* env = std::get_if<wire::L2Envelope>(&decoded)) kinds[env->message.index()] = true;
    const auto path = dir / (name + ".msgpack");
    // Writing before the comparison means an update run always compares equal, while the decode
    // checks above still run.
    if (update) {
      std::filesystem::create_directories(dir);
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
    }
    EXPECT_EQ(read_file(path), bytes) << path << " is stale: run with TARNWELL_UPDATE_SEEDS=1";
  }
  for (std::size_t k = 0; k < kinds.size(); ++k)
    EXPECT_TRUE(kinds[k]) << "no seed of variant " << k;
}
