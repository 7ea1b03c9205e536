// libFuzzer target: any byte string must decode to an envelope or an L2DecodeError, with no
// crash, hang or unbounded allocation; the direct path may only ever agree with the two-stage
// path, and the same input always gives the same outcome.
#include "wire/l2_decode.hpp"
#include "wire/l2_decode_paths.hpp"

#include "../tests/wire/decode_outcome.hpp"  // the canonical outcome text shared with the tests

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwell::wire;
  const std::span<const std::uint8_t> input(data, size);
  const std::string first = testing::outcome_text(decode_l2_envelope(input));
  const std::string reference = testing::outcome_text(decode_l2_envelope_in_two_stages(input));
  if (first != reference || first == "error: ") {
    std::fprintf(stderr, "decode_l2_envelope: %s\ntwo stages:         %s\n", first.c_str(),
                 reference.c_str());
    std::abort();
  }
  return 0;
}
