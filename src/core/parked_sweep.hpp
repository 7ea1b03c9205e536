// Handlers parked in our own waiter lists live outside asio's queues, so an execution context
// being destroyed cannot drop them the way it drops its own pending operations. A task parked
// in an object it also owns (a coroutine reading a stream of a connection it holds) would then
// keep itself alive forever. Objects that park handlers enrol here; when the context shuts down,
// their parked handlers are dropped unrun, as asio does with its own pending operations.
#pragma once

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace tarnwell::core {

class ParksHandlers {
 public:
  virtual ~ParksHandlers() = default;
  // Drops every parked handler without running it; called once, after the workers stopped.
  virtual void drop_parked() = 0;
};

class ParkedSweep : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedSweep;
  static inline boost::asio::execution_context::id id;

  explicit ParkedSweep(boost::asio::execution_context& context) : service(context) {}

  void enrol(std::weak_ptr<ParksHandlers> object) {
    std::lock_guard lock(mutex_);
    if (objects_.size() >= prune_at_) {
      std::erase_if(objects_, [](const auto& w) { return w.expired(); });
      prune_at_ = objects_.size() * 2 + 16;
    }
    objects_.push_back(std::move(object));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ParksHandlers>> objects;
    {
      std::lock_guard lock(mutex_);
      objects.swap(objects_);
    }
    for (auto& weak : objects) {
      if (auto object = weak.lock()) object->drop_parked();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<ParksHandlers>> objects_;
  std::size_t prune_at_ = 16;
};

// Enrols `object` with the execution context behind `ex`.
template <class Executor>
void enrol_parked_sweep(const Executor& ex, std::weak_ptr<ParksHandlers> object) {
  auto& context = boost::asio::query(ex, boost::asio::execution::context);
  boost::asio::use_service<ParkedSweep>(context).enrol(std::move(object));
}

}  // namespace tarnwell::core
