// Counts the allocations of the calling thread and the bytes they asked for, so a test can show
// that some work takes nothing, or little, from the heap. It replaces the global allocation
// functions: include it in one source file of a test program only.
//
// ThreadSanitizer's runtime defines the allocation functions itself, and a second definition
// does not link: under it nothing is replaced or counted, and kCountsAllocations is false for
// the tests to leave their counts out.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)  // g++
#define TARNWELL_TEST_ALLOCATIONS_OWNED_BY_SANITIZER 1
#elif defined(__has_feature)  // clang
#if __has_feature(thread_sanitizer)
#define TARNWELL_TEST_ALLOCATIONS_OWNED_BY_SANITIZER 1
#endif
#endif

namespace tarnwell::test_support {

#ifdef TARNWELL_TEST_ALLOCATIONS_OWNED_BY_SANITIZER
inline constexpr bool kCountsAllocations = false;
#else
inline constexpr bool kCountsAllocations = true;
#endif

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

#ifndef TARNWELL_TEST_ALLOCATIONS_OWNED_BY_SANITIZER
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
#endif
