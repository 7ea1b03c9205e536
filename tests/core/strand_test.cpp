// A task's strand: made over the event loop itself, also when asked for from inside another task,
// and cheap enough to hand work through that a warm task's posts and timer waits take nothing from
// the heap.
#include "core/strand.hpp"
#include "core/runtime.hpp"
#include "support/counted_allocations.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using tarnwell::core::IoStrand;
using tarnwell::core::Runtime;

struct Findings {
  bool own_strand_concrete = false;
  bool inner_strand_concrete = false;
  std::size_t allocations = 0;
};

asio::awaitable<Findings> hand_work_through_the_strand() {
  Findings f;
  auto ex = co_await asio::this_coro::executor;
  f.own_strand_concrete = ex.target<IoStrand>() != nullptr;
  f.inner_strand_concrete = tarnwell::core::make_task_strand(ex).target<IoStrand>() != nullptr;
  asio::steady_timer timer(ex);
  auto round = [&]() -> asio::awaitable<void> {
    co_await asio::post(ex, asio::use_awaitable);
    timer.expires_after(std::chrono::seconds(0));
    co_await timer.async_wait(asio::use_awaitable);
  };
  for (int i = 0; i < 50; ++i) co_await round();  // warm-up: asio keeps freed blocks for reuse
  const std::size_t before = tarnwell::test_support::allocations_on_this_thread;
  for (int i = 0; i < 1000; ++i) co_await round();
  f.allocations = tarnwell::test_support::allocations_on_this_thread - before;
  co_return f;
}

TEST(TaskStrand, IsMadeOverTheLoopAndHandsWorkOnWithoutTheHeap) {
  Runtime rt(1);
  const Findings f = tarnwell::core::block_on(rt.executor(), hand_work_through_the_strand());
  EXPECT_TRUE(f.own_strand_concrete);
  // A strand asked for inside a task is a sibling on the loop, not a strand inside a strand.
  EXPECT_TRUE(f.inner_strand_concrete);
  // Through a strand of the type-erased executor this was a few heap objects per round.
  EXPECT_EQ(f.allocations, 0u);
}

}  // namespace
