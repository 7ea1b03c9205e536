// A parked completion handler: completed once, on the handler's own executor, and never a
// wrapper around another parked handler.
#include "core/parked_handler.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

namespace {

using Parked = tarnwell::core::ParkedHandler<int>;

// A non-const lvalue used to match the handler constructor, so a copy compiled into a parked
// handler holding another one; now it is refused like any copy, and a move stays a move.
static_assert(!std::is_constructible_v<Parked, Parked&>);
static_assert(!std::is_copy_constructible_v<Parked>);
static_assert(std::is_nothrow_move_constructible_v<Parked>);

TEST(ParkedHandler, CompletesOnceOnTheHandlersExecutorAfterAMove) {
  boost::asio::io_context io;
  int calls = 0;
  int value = 0;
  Parked parked(boost::asio::bind_executor(io, [&](int v) {
    ++calls;
    value = v;
  }));
  Parked moved(std::move(parked));
  EXPECT_FALSE(parked);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  ASSERT_TRUE(moved);
  moved.complete(7);
  moved.complete(8);    // already consumed: nothing
  EXPECT_EQ(calls, 0);  // posted, never run inline
  io.run();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(value, 7);
}

}  // namespace
