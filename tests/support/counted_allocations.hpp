// Counts the allocations of the calling thread and the bytes they asked for, so a test can show
// that some work takes nothing, or little, from the heap. It replaces the global allocation
// functions: include it in one source file of a test program only.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tarnwell::test_support {

inline thread_local std::size_t allocations_on_this_thread = 0;
inline thread_local std::size_t bytes_allocated_on_this_thread = 0;

inline void* counted_alloc(std::size_t n) noexcept {
  ++allocations_on_this_thread;
  bytes_allocated_on_this_thread += n;
  return std::malloc(n == 0 ? 1 : n);
}

inline void* counted_alloc_or_throw(std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}

}  // namespace tarnwell::test_support

// Every unaligned form, so that each allocation is paired with the matching release (the
// aligned forms stay the library's own, allocated and released together).
void* operator new(std::size_t n) { return tarnwell::test_support::counted_alloc_or_throw(n); }
void* operator new[](std::size_t n) { return tarnwell::test_support::counted_alloc_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return tarnwell::test_support::counted_alloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return tarnwell::test_support::counted_alloc(n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
