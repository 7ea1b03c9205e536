/*
 * ngtcp2 is given an allocator table whose functions wrap malloc and keep a header in front of
 * each block. The header holds the requested size, so release and reallocate can subtract exactly
 * what was added to the counter. user_data points at the LibraryMemory, and each static callback
 * reaches its counter through self. The counter uses relaxed ordering because it orders no other
 * memory.
 */
#include "quic/library_memory.hpp"

#include <cstdlib>
#include <cstring>

namespace tarnwell::quic {

namespace {

// Each block carries its size in front, padded so the library's pointer keeps the alignment
// malloc gives.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// The size is stored at the very start of the raw block, inside the kHeader bytes.
std::size_t& size_of(void* block) { return *static_cast<std::size_t*>(block); }

}  // namespace

LibraryMemory::LibraryMemory() {
  // ngtcp2 passes this pointer back as the self argument of every function below.
  mem_.user_data = this;
  mem_.malloc = &LibraryMemory::allocate;
  mem_.free = &LibraryMemory::release;
  mem_.calloc = &LibraryMemory::allocate_zeroed;
  mem_.realloc = &LibraryMemory::reallocate;
}

void* LibraryMemory::allocate(std::size_t size, void* self) {
  void* block = std::malloc(kHeader + size);
  if (!block) return nullptr;
  size_of(block) = size;
  static_cast<LibraryMemory*>(self)->bytes_.fetch_add(size, std::memory_order_relaxed);
  // The library gets a pointer kHeader bytes into the block. release and reallocate step back by
  // the same amount.
  return static_cast<char*>(block) + kHeader;
}

void LibraryMemory::release(void* ptr, void* self) {
  if (!ptr) return;
  void* block = static_cast<char*>(ptr) - kHeader;
  static_cast<LibraryMemory*>(self)->bytes_.fetch_sub(size_of(block), std::memory_order_relaxed);
  std::free(block);
}

void* LibraryMemory::allocate_zeroed(std::size_t count, std::size_t size, void* self) {
  // This refuses any count and size whose product would overflow once the header is added. With a
  // 16-byte header and size 8, any count above (SIZE_MAX - 16) / 8 returns null.
  if (size != 0 && count > (static_cast<std::size_t>(-1) - kHeader) / size) return nullptr;
  void* ptr = allocate(count * size, self);
  if (ptr) std::memset(ptr, 0, count * size);
  return ptr;
}

void* LibraryMemory::reallocate(void* ptr, std::size_t size, void* self) {
  if (!ptr) return allocate(size, self);
  auto* memory = static_cast<LibraryMemory*>(self);
  void* block = static_cast<char*>(ptr) - kHeader;
  const std::size_t old = size_of(block);
  // Reallocating the whole block moves the header along with the data, so the stored size is
  // rewritten afterwards.
  void* grown = std::realloc(block, kHeader + size);
  // On failure realloc leaves the original block, so its stored size and the counter stay as they
  // were.
  if (!grown) return nullptr;
  size_of(grown) = size;
  // Adding before subtracting keeps the unsigned counter from passing below zero in between.
  memory->bytes_.fetch_add(size, std::memory_order_relaxed);
  memory->bytes_.fetch_sub(old, std::memory_order_relaxed);
  return static_cast<char*>(grown) + kHeader;
}

}  // namespace tarnwell::quic
