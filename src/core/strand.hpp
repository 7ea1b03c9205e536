// Strands over the event loop's own executor type, and posting through them by that type.
//
// A strand kept behind the type-erased executor is cheap to copy only while it fits that
// executor's inline storage: a strand of an io_context's executor does, a strand of a
// type-erased executor does not, and then every copy, `prefer` and `require` that asio makes
// for each operation and completion is a fresh heap object. A strand made over a strand also
// runs each handler through two queues. So a new strand is always made over the loop itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <utility>

namespace tarnwell::core {

using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
using PoolStrand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

// What keeps the copies free of the heap: the type-erased executor's inline room.
static_assert(sizeof(IoStrand) <= sizeof(std::shared_ptr<void>) + sizeof(void*));

// The event loop's own executor beneath `ex`: `ex` itself, or what any strands over it run on.
inline boost::asio::any_io_executor loop_beneath(boost::asio::any_io_executor ex) {
  namespace asio = boost::asio;
  for (;;) {
    if (auto* s = ex.target<IoStrand>()) return s->get_inner_executor();
    if (auto* s = ex.target<PoolStrand>()) return s->get_inner_executor();
    auto* s = ex.target<asio::strand<asio::any_io_executor>>();
    if (!s) return ex;
    ex = s->get_inner_executor();
  }
}

// A new strand on the event loop beneath `ex` (an io_context's or thread pool's executor, or any
// strand over one). Its handlers never run concurrently with each other, but they are not
// ordered with the handlers of a strand `ex` may be: what a task shares with another task is
// guarded by its own lock or channel.
inline boost::asio::any_io_executor make_task_strand(boost::asio::any_io_executor ex) {
  namespace asio = boost::asio;
  ex = loop_beneath(std::move(ex));
  if (auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  if (auto* pool = ex.target<asio::thread_pool::executor_type>()) return asio::make_strand(*pool);
  return asio::make_strand(ex);
}

// Posts `f` to `ex`, through the strand's own type when `ex` holds one of ours: the never-blocking
// form of a strand is then made by value, where through the type-erased executor it can be a heap
// object per post.
template <class F>
void post_to(const boost::asio::any_io_executor& ex, F&& f) {
  namespace asio = boost::asio;
  if (auto* s = ex.target<IoStrand>()) {
    asio::post(*s, std::forward<F>(f));
  } else if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    asio::post(*s, std::forward<F>(f));
  } else {
    asio::post(ex, std::forward<F>(f));
  }
}

}  // namespace tarnwell::core
