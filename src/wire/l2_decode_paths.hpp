// The two ways decode_l2_envelope reads a message, exposed for the tests and the fuzzer that
// check they agree.
//
// The two-stage path is the reference: it reads the envelope's map into buffered values, then the
// message from them, and gives every failure its exact text in stage order. The direct path
// handles the shape the relay writes (text keys, "seq" and "type" before the fields, only known
// fields, no duplicates) and converts values straight from the bytes; on anything else it gives
// up, and the two-stage path decides. So the direct path never fails, it only declines.
#pragma once

#include "wire/l2_decode.hpp"

#include <cstdint>
#include <span>

namespace tarnwell::wire {

L2DecodeResult decode_l2_envelope_in_two_stages(std::span<const std::uint8_t> bytes);

// True with `out` filled when the input is in the relay's own shape and decodes; false
// otherwise (`out` is then unspecified). `out` must be a default-constructed envelope: fields
// that the input leaves out keep its defaults.
bool decode_l2_envelope_directly(std::span<const std::uint8_t> bytes, L2Envelope& out);

}  // namespace tarnwell::wire
