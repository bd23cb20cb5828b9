// Growing a buffer keeps exactly its content, wherever the content starts, and every block large
// enough to take a page read starts on a page boundary (the page file is copied into it from
// the page-aligned page cache). Pools give back the grown capacity they kept, within their own
// limits and the budget that pools of several threads share, and free what stayed unused.
#include "base/buffer.h"

#include <barrier>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace zelbor {
namespace {

bool page_aligned(const char* data) {
  return reinterpret_cast<std::uintptr_t>(data) % 4096 == 0;
}

void fill(Buffer& buffer, const std::string& text) {
  std::memcpy(buffer.end(), text.data(), text.size());
  buffer.commit(text.size());
}

TEST(Buffer, GrowingKeepsTheContentWhereverItStarts) {
  struct Case {
    const char* name;
    std::size_t dropped; // bytes consumed from the front before growing
  };
  const Case cases[] = {{"content at the start", 0}, {"content after consumed bytes", 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buffer = Buffer::allocate(256);
    ASSERT_TRUE(buffer);
    std::string text(200, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
      text[i] = static_cast<char>('a' + i % 26);
    }
    fill(buffer, text);
    buffer.drop_front(c.dropped);
    ASSERT_TRUE(buffer.reserve(64 * 1024));
    EXPECT_EQ(buffer.view(), text.substr(c.dropped));
    EXPECT_EQ(buffer.capacity(), 64u * 1024);
    EXPECT_EQ(buffer.space(), 64u * 1024 - buffer.size());
    EXPECT_TRUE(page_aligned(buffer.data()));
    // Asking for no more than it has changes nothing.
    const char* before = buffer.data();
    ASSERT_TRUE(buffer.reserve(1024));
    EXPECT_EQ(buffer.data(), before);
  }
}

TEST(Buffer, EveryBlockOfPageReadSizeStartsOnAPageBoundary) {
  EXPECT_TRUE(page_aligned(Buffer::allocate(16 * 1024).data()));
  EXPECT_TRUE(page_aligned(Buffer::allocate(3 << 20).data())); // large enough for mmap
  BufferPool pool(16 * 1024, 64 * 1024, 4);
  Buffer first = pool.acquire();
  Buffer second = pool.acquire();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(page_aligned(first.data()));
  EXPECT_TRUE(page_aligned(second.data()));
}

TEST(BufferPool, KeepsGrownBuffersUpToItsLimit) {
  BufferPool pool(8 * 1024, 64 * 1024, 4);
  {
    Buffer grown = pool.acquire();
    ASSERT_TRUE(grown.reserve(32 * 1024));
    Buffer too_large = pool.acquire();
    ASSERT_TRUE(too_large.reserve(128 * 1024));
  } // both go back; only the one within the kept limit stays
  Buffer reused = pool.acquire();
  EXPECT_EQ(reused.capacity(), 32u * 1024);
  EXPECT_EQ(reused.size(), 0u);
  EXPECT_TRUE(page_aligned(reused.data()));
  Buffer fresh = pool.acquire();
  EXPECT_EQ(fresh.capacity(), 8u * 1024);
}

TEST(BufferPool, KeepsNoMoreBytesInAllThanItsBudget) {
  BufferPool pool(8 * 1024, 64 * 1024, 8, 96 * 1024);
  {
    Buffer buffers[3] = {pool.acquire(), pool.acquire(), pool.acquire()};
    for (Buffer& buffer : buffers) {
      ASSERT_TRUE(buffer.reserve(40 * 1024));
    }
  } // two fit the budget; the third is freed
  EXPECT_EQ(pool.free_count(), 2u);
  EXPECT_EQ(pool.free_bytes(), 80u * 1024);
  Buffer taken = pool.acquire();
  EXPECT_EQ(pool.free_bytes(), 40u * 1024);
}

// Two threads' pools under one budget of 96 KiB: each wants to keep two 40 KiB buffers, and
// together they keep two.
TEST(PoolBudget, BoundsWhatThePoolsOfEveryThreadKeepTogether) {
  PoolBudget budget(96 * 1024, 1);
  std::barrier both_given_back(2);
  std::size_t kept[2] = {0, 0};
  auto use_pool = [&](std::size_t index) {
    BufferPool pool(16 * 1024, 64 * 1024, 8, BufferPool::kUnlimited, &budget);
    {
      Buffer buffers[2] = {pool.acquire(), pool.acquire()};
      for (Buffer& buffer : buffers) {
        ASSERT_TRUE(buffer.reserve(40 * 1024));
      }
    }
    both_given_back.arrive_and_wait();
    kept[index] = pool.free_count();
    both_given_back.arrive_and_wait();
    pool.release_unused();
    pool.release_unused();
    EXPECT_EQ(pool.free_count(), 0u) << "unused for a whole interval";
  };
  std::thread first(use_pool, 0);
  std::thread second(use_pool, 1);
  first.join();
  second.join();
  EXPECT_EQ(kept[0] + kept[1], 2u);
  EXPECT_EQ(budget.charged(), 0u);
}

TEST(PoolBudget, GrowsWithTheLargestKeptBufferAndForgetsItWhenEverythingIsBack) {
  PoolBudget budget(64 * 1024, 2);
  EXPECT_FALSE(budget.charge(100 * 1024, 40 * 1024)) << "over the floor";
  ASSERT_TRUE(budget.charge(100 * 1024, 100 * 1024)) << "within twice the largest";
  EXPECT_EQ(budget.limit(), 200u * 1024);
  EXPECT_FALSE(budget.charge(101 * 1024, 101 * 1024 / 2));
  budget.refund(100 * 1024);
  EXPECT_EQ(budget.limit(), 64u * 1024);
}

TEST(BufferPool, FreesOnlyTheBuffersThatStayedUnusedSinceTheLastRelease) {
  PoolBudget budget(1 << 20, 1);
  BufferPool pool(16 * 1024, 64 * 1024, 8, BufferPool::kUnlimited, &budget);
  { Buffer buffers[3] = {pool.acquire(), pool.acquire(), pool.acquire()}; }
  EXPECT_EQ(pool.release_unused(), 0u) << "just given back: used in this interval";
  EXPECT_EQ(budget.charged(), 48u * 1024);
  { Buffer in_use = pool.acquire(); }
  EXPECT_EQ(pool.release_unused(), 32u * 1024) << "two stayed in the pool throughout";
  EXPECT_EQ(pool.free_count(), 1u);
  Buffer leaving = pool.acquire();
  leaving.leave_pool(leaving.budget());
  EXPECT_EQ(budget.charged(), 0u) << "a buffer out of its pool is no longer charged";
  leaving = Buffer{};
  EXPECT_EQ(pool.free_count(), 0u) << "freed, not given back";
}

} // namespace
} // namespace zelbor
