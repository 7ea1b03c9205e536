#include "core/ring_buffer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using tarnwell::core::RingBuffer;

TEST(RingBuffer, GrowsWhileWrappedAndKeepsOrderUpToItsLimit) {
  // Items owning memory, so a lost move or a double destruction shows under the sanitizers.
  RingBuffer<std::unique_ptr<std::string>> ring(100);
  int next_in = 0, next_out = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i)
      ring.push_back(std::make_unique<std::string>(std::to_string(next_in++)));
  };
  auto pop = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(*ring.pop_front(), std::to_string(next_out++));
  };
  push(10);
  pop(7);    // the head is now inside the array
  push(14);  // wraps round the end of the first 16 slots
  push(40);  // grows twice while wrapped
  EXPECT_EQ(ring.size(), 57u);
  push(43);
  EXPECT_TRUE(ring.full());
  pop(57);
  push(57);  // wraps again at the limit, without growing
  EXPECT_TRUE(ring.full());
  pop(100);
  EXPECT_TRUE(ring.empty());
  push(3);  // what is left is freed by the destructor
}
