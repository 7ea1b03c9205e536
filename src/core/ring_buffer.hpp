// A first-in, first-out queue over one array that grows by doubling up to a fixed limit and never
// shrinks, so a bounded queue in its steady state allocates nothing per item (std::deque allocates
// and frees a block every few items when used as a queue).
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace tarnwell::core {

template <class T>
class RingBuffer {
 public:
  // `limit`: the most items it will hold; room for them is allocated as it is needed.
  explicit RingBuffer(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;
  ~RingBuffer() { clear(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ >= limit_; }
  std::size_t limit() const { return limit_; }

  // Precondition: !full().
  void push_back(T item) {
    if (size_ == slots_) grow();
    new (slot(head_ + size_)) T(std::move(item));
    ++size_;
  }

  // Precondition: !empty().
  T pop_front() {
    T* p = slot(head_);
    T item(std::move(*p));
    p->~T();
    head_ = head_ + 1 == slots_ ? 0 : head_ + 1;
    --size_;
    return item;
  }

  void clear() {
    while (size_ > 0) (void)pop_front();
  }

 private:
  // Index `i` counted from the start of the array, wrapping around its end.
  T* slot(std::size_t i) {
    if (i >= slots_) i -= slots_;
    return std::launder(reinterpret_cast<T*>(storage_.get()) + i);
  }

  void grow() {
    std::size_t bigger = slots_ == 0 ? 16 : slots_ * 2;
    if (bigger > limit_) bigger = limit_;
    auto fresh = std::make_unique<Storage[]>(bigger);
    T* to = reinterpret_cast<T*>(fresh.get());
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = slot(head_ + i);
      new (to + i) T(std::move(*from));
      from->~T();
    }
    storage_ = std::move(fresh);
    slots_ = bigger;
    head_ = 0;
  }

  struct alignas(T) Storage {
    unsigned char bytes[sizeof(T)];
  };

  std::size_t limit_;
  std::unique_ptr<Storage[]> storage_;
  std::size_t slots_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tarnwell::core
