// A completion handler parked until some other party completes it: type-erased, move-only,
// completed at most once and always through a post to the handler's own executor, so no
// handler ever runs under the lock of the object that parked it.
#pragma once

#include "core/strand.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tarnwell::core {

template <class... Args>
class ParkedHandler {
 public:
  ParkedHandler() = default;

  // Not for a ParkedHandler itself: copying one must fail to compile, not wrap it in another.
  template <class Handler,
            class = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, ParkedHandler>>>
  explicit ParkedHandler(Handler&& handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Posts the completion to the handler's executor; the handler is consumed.
  void complete(Args... args) {
    auto impl = std::move(impl_);
    if (impl) impl->post(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Args... args) = 0;
  };

  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void post(Args... args) override {
      auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
      auto completion = [h = std::move(handler),
                         tup = std::make_tuple(std::move(args)...)]() mutable {
        // The slot is cleared on the handler's own executor, where cancellation is emitted.
        boost::asio::get_associated_cancellation_slot(h).clear();
        std::apply([&h](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(tup));
      };
      // Every task runs on a strand, posted to through its own type (see core/strand.hpp).
      if constexpr (std::is_same_v<decltype(ex), boost::asio::any_io_executor>) {
        post_to(ex, std::move(completion));
      } else {
        boost::asio::post(ex, std::move(completion));
      }
    }
    Handler handler;
  };

  std::unique_ptr<Base> impl_;
};

// Installs a cancellation hook on a handler's slot when it has one. `on_cancel` runs on the thread
// that emits the cancellation and must find the parked handler by its own means (an id).
template <class Handler, class OnCancel>
void on_cancellation(Handler& handler, OnCancel on_cancel) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([fn = std::move(on_cancel)](boost::asio::cancellation_type type) mutable {
      if (type != boost::asio::cancellation_type::none) fn();
    });
  }
}

}  // namespace tarnwell::core
