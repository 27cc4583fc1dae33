// The bytes of one chunk as the backup's stages hand them on: an owning pointer whose deleter gives
// buffers of the chunk pool back to it and deletes any other. A std::unique_ptr<char[]> converts
// into one, so buffers from new[] (compressed or decrypted chunks) travel the same way.
//
// The stages take a fresh buffer for every 4 KiB of incoming data and free it on another thread;
// from the heap those are large-bin requests that each consolidate the allocator's fast bins and
// contend for the allocating thread's arena. The pool hands them out of one region instead.
#pragma once

#include <cstddef>
#include <memory>

namespace DedupEngine {

struct ChunkBytesDelete {
  constexpr ChunkBytesDelete() noexcept = default;
  // NOLINTNEXTLINE(google-explicit-constructor): heap buffers convert implicitly.
  constexpr ChunkBytesDelete(const std::default_delete<char[]>&) noexcept {}
  void operator()(char* bytes) const noexcept;
};

using ChunkBytes = std::unique_ptr<char[], ChunkBytesDelete>;

// Buffers of kBytes. Thread-safe; the process's one pool. Its region is reserved on first use and
// fills as buffers are first taken; a buffer given back is handed out again, nothing goes back to the
// system before the process ends. Once the region is used up, buffers come from the heap.
class ChunkBufferPool {
 public:
  static constexpr size_t kBytes = 4096;
  static constexpr size_t kRegionBytes = size_t{256} << 20;

  static ChunkBufferPool& getInstance();

  // kBytes uninitialised bytes.
  ChunkBytes take();
  // Whether `bytes` is a buffer of the pool's region.
  bool owns(const char* bytes) const;
  // Buffers the pool holds for reuse (given back and not taken again).
  size_t freeCount() const;

  ChunkBufferPool(const ChunkBufferPool&) = delete;
  ChunkBufferPool& operator=(const ChunkBufferPool&) = delete;

 private:
  friend struct ChunkBytesDelete;
  ChunkBufferPool();
  ~ChunkBufferPool();
  void giveBack(char* bytes) noexcept;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine
