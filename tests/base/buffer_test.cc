// Growing a buffer keeps exactly its content, wherever the content starts, and every block a
// buffer or pool hands out starts on a page boundary (the page file is copied into it from the
// page-aligned page cache). Pools give back the grown capacity they kept.
#include "base/buffer.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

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

TEST(Buffer, EveryBlockStartsOnAPageBoundary) {
  EXPECT_TRUE(page_aligned(Buffer::allocate(1).data()));
  EXPECT_TRUE(page_aligned(Buffer::allocate(16 * 1024).data()));
  EXPECT_TRUE(page_aligned(Buffer::allocate(3 << 20).data())); // large enough for mmap
  BufferPool pool(8 * 1024, 64 * 1024, 4);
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

} // namespace
} // namespace zelbor
