// A shared cell of the view state: one value behind its own blocking lock.
//
// Poisoning: a holder that leaves its critical section by an exception (stack unwinding) marks the
// cell poisoned. The mark is never cleared; `lock` on a poisoned cell gives nothing, so each
// caller decides what a poisoned cell means to it (the screen treats it as fatal, a forwarding
// task ends quietly).
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnwell::core {

template <class T>
class Cell {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : cell_(std::exchange(other.cell_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (cell_ && std::uncaught_exceptions() > exceptions_) cell_->poisoned_ = true;
    }
    T& operator*() { return cell_->value_; }
    T* operator->() { return &cell_->value_; }
    const T& operator*() const { return cell_->value_; }
    const T* operator->() const { return &cell_->value_; }

   private:
    friend class Cell;
    Guard(Cell* cell, std::unique_lock<std::mutex> lock)
        : cell_(cell), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Cell* cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}

  // Waits for the lock; nothing when the cell is poisoned.
  std::optional<Guard> lock() {
    std::unique_lock<std::mutex> l(mutex_);
    if (poisoned_) return std::nullopt;
    return Guard(this, std::move(l));
  }

  bool poisoned() {
    std::lock_guard l(mutex_);
    return poisoned_;
  }

  // For tests of the poisoned paths.
  void poison_for_test() {
    std::lock_guard l(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

template <class T>
using SharedCell = std::shared_ptr<Cell<T>>;

template <class T, class... Args>
SharedCell<T> make_cell(Args&&... args) {
  return std::make_shared<Cell<T>>(T(std::forward<Args>(args)...));
}

}  // namespace tarnwell::core
