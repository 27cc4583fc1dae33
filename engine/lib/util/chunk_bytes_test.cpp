/*
 * Exercises the shared buffer pool through the handles it gives out: a released handle returns its
 * buffer to the pool or to the heap, depending on where the bytes came from. The pool is one
 * instance for the whole process, so free counts are compared with a value read beforehand and not
 * with fixed numbers.
 */
#include <tolvdedup-engine/util/chunk_bytes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/util/chunk.h>

namespace DedupEngine {
namespace {

TEST(ChunkBufferPoolTest, AReleasedBufferIsHandedOutAgain) {
  ChunkBufferPool& pool = ChunkBufferPool::getInstance();
  ChunkBytes first = pool.take();
  // take() falls back to the heap when the region is missing or used up, and the counts below hold
  // just for a pool buffer.
  ASSERT_TRUE(pool.owns(first.get()));
  std::memset(first.get(), 0x5a, ChunkBufferPool::kBytes);  // all of it is writable
  const char* address = first.get();
  const size_t freeBefore = pool.freeCount();
  // Destroying the handle's content runs ChunkBytesDelete, which finds the address inside the
  // region and puts it on the free list.
  first.reset();
  EXPECT_EQ(pool.freeCount(), freeBefore + 1);
  const ChunkBytes again = pool.take();
  // The free list is last in, first out, so the buffer just released is the next one handed out.
  EXPECT_EQ(again.get(), address);
  EXPECT_EQ(pool.freeCount(), freeBefore);
}

TEST(ChunkBufferPoolTest, HeapBuffersTravelAsChunkBytesAndGoBackToTheHeap) {
  ChunkBufferPool& pool = ChunkBufferPool::getInstance();
  const size_t freeBefore = pool.freeCount();
  std::unique_ptr<char[]> heap(new char[16]);
  const char* address = heap.get();
  // The conversion carries no mark of origin; the deleter decides by address when the buffer is
  // released.
  ChunkBytes bytes = std::move(heap);
  EXPECT_FALSE(pool.owns(bytes.get()));
  Chunk chunk(std::move(bytes), 16);
  ChunkInfo info(0, chunk.release(), 16);
  EXPECT_EQ(info.data.get(), address);
  info.data.reset();  // delete[]: the address sanitizer reports a mismatch otherwise
  EXPECT_EQ(pool.freeCount(), freeBefore);
}

TEST(ChunkBufferPoolTest, ThreadsTakeDistinctBuffersAndReleaseThemAnywhere) {
  ChunkBufferPool& pool = ChunkBufferPool::getInstance();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // Sized before the threads start, so each thread appends to its own inner vector and no lock is
  // needed around them.
  std::vector<std::vector<ChunkBytes>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&taken, &pool, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ChunkBytes bytes = pool.take();
        std::memset(bytes.get(), t, ChunkBufferPool::kBytes);
        taken[t].push_back(std::move(bytes));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<const char*> distinct;
  for (int t = 0; t < kThreads; ++t) {
    for (const ChunkBytes& bytes : taken[t]) {
      distinct.insert(bytes.get());
      // No other thread wrote into a buffer this one holds.
      EXPECT_EQ(bytes[0], static_cast<char>(t));
      EXPECT_EQ(bytes[ChunkBufferPool::kBytes - 1], static_cast<char>(t));
    }
  }
  // All 8000 buffers are still held here, so a repeated address would mean that one buffer had two
  // owners.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kPerThread));
  // Each thread releases what another one took.
  const size_t freeBefore = pool.freeCount();
  // These threads are already joined; destroying a joinable one would terminate the process.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&taken, t] { taken[(t + 1) % kThreads].clear(); });
  }
  for (std::thread& thread : threads) thread.join();
  // Heap fallbacks would not raise the free count, so this also requires that every buffer came
  // from the region.
  EXPECT_EQ(pool.freeCount(), freeBefore + kThreads * kPerThread);
}

}  // namespace
}  // namespace DedupEngine
