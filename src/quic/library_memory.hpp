// ngtcp2's allocations for one connection, counted: what the library itself still keeps (its
// stream objects among them) can be seen, not only what our own tables hold.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <cstddef>

namespace tarnwell::quic {

class LibraryMemory {
 public:
  LibraryMemory();
  LibraryMemory(const LibraryMemory&) = delete;
  LibraryMemory& operator=(const LibraryMemory&) = delete;

  // The allocator to hand to ngtcp2_conn_client_new / ngtcp2_conn_server_new; it must outlive
  // the connection.
  const ngtcp2_mem* mem() const { return &mem_; }

  // Bytes the library holds right now (without our bookkeeping).
  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  static void* allocate(std::size_t size, void* self);
  static void release(void* ptr, void* self);
  static void* allocate_zeroed(std::size_t count, std::size_t size, void* self);
  static void* reallocate(void* ptr, std::size_t size, void* self);

  ngtcp2_mem mem_{};
  std::atomic<std::size_t> bytes_{0};
};

}  // namespace tarnwell::quic
