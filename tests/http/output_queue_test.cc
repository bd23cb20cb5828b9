// The output queue's gather and consume: copied pieces that follow each other in the arena make
// one vector, a handed-over body one of its own (unless it is small and the arena has room), and
// consuming any number of bytes (inside a piece, to its end, across several) leaves exactly the
// bytes after them to gather next.
#include "http/output_queue.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace zelbor::http {
namespace {

struct Piece {
  std::string bytes;
  bool handed_over = false; // queued as a buffer of its own rather than copied
};

// Everything gather() describes with up to `max` vectors, and how many it used.
std::string gathered(const OutputQueue& queue, std::size_t max, std::size_t* count = nullptr) {
  std::vector<iovec> vectors(max);
  const std::size_t used = queue.gather(vectors.data(), max);
  if (count != nullptr) {
    *count = used;
  }
  std::string bytes;
  for (std::size_t i = 0; i < used; ++i) {
    bytes.append(static_cast<const char*>(vectors[i].iov_base), vectors[i].iov_len);
  }
  return bytes;
}

TEST(OutputQueue, GatherDescribesWhatIsLeftAfterEveryConsume) {
  const std::string body(5000, 'b');
  const struct {
    const char* name;
    std::vector<Piece> pieces;
    std::size_t vectors;               // what one gather of everything uses
    std::vector<std::size_t> consumed; // one consume() after another
  } cases[] = {
      {"copied pieces make one vector",
       {{"HTTP/1.1 418\r\n"}, {"A: b\r\n"}, {"\r\n"}},
       1,
       {3, 0, 10, 9}},
      {"a body between copied pieces", {{"head\r\n"}, {body, true}, {"\r\ntail"}}, 3, {6, 5000, 6}},
      {"consumes that end inside pieces",
       {{"head\r\n"}, {body, true}, {"\r\ntail"}},
       3,
       {2, 4000, 1004, 3, 3}},
      {"one consume across every piece", {{"a"}, {body, true}, {"c"}, {body, true}}, 4, {10002}},
      {"bodies alone", {{body, true}, {"x", true}}, 2, {4999, 1, 1}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    BufferPool arena_pool(64, 64 * 1024, 4); // small, so that the arena grows while queued
    SharedBodies bodies(4);
    OutputQueue queue(arena_pool, bodies);
    std::string all;
    for (const Piece& piece : row.pieces) {
      all += piece.bytes;
      if (piece.handed_over) {
        Buffer buffer = Buffer::allocate(piece.bytes.size());
        std::memcpy(buffer.data(), piece.bytes.data(), piece.bytes.size());
        buffer.commit(piece.bytes.size());
        queue.append(std::move(buffer));
      } else {
        queue.append(piece.bytes);
      }
    }
    std::size_t count = 0;
    EXPECT_EQ(gathered(queue, 64, &count), all);
    EXPECT_EQ(count, row.vectors);
    EXPECT_EQ(queue.pending_bytes(), all.size());
    // Fewer vectors than pieces: the first ones, in order.
    EXPECT_EQ(gathered(queue, 1), all.substr(0, gathered(queue, 1).size()));

    std::size_t sent = 0;
    for (const std::size_t bytes : row.consumed) {
      queue.consume(bytes);
      sent += bytes;
      EXPECT_EQ(gathered(queue, 64), all.substr(sent)) << "after " << sent << " bytes";
      EXPECT_EQ(queue.pending_bytes(), all.size() - sent);
    }
    EXPECT_EQ(sent, all.size()) << "a row consumes everything";
    EXPECT_TRUE(queue.empty());
    const bool copied = std::any_of(row.pieces.begin(), row.pieces.end(),
                                    [](const Piece& piece) { return !piece.handed_over; });
    EXPECT_EQ(arena_pool.free_count(), copied ? 1u : 0u) << "an empty queue gives its arena back";
  }
}

// A small body handed over after a copied piece is copied beside it, and its buffer goes back
// to its pool at once rather than when the send ends; a body the arena has no room for waits
// in its own buffer until it has been sent.
TEST(OutputQueue, ASmallBodyIsCopiedAndItsBufferGivenBackAtOnce) {
  BufferPool arena_pool(4096, 64 * 1024, 4);
  BufferPool body_pool(16 * 1024, 64 * 1024, 4);
  SharedBodies bodies(4);
  OutputQueue queue(arena_pool, bodies);
  const auto body_of = [&](std::size_t size) {
    Buffer buffer = body_pool.acquire();
    std::memset(buffer.data(), 'b', size);
    buffer.commit(size);
    return buffer;
  };
  queue.append("head\r\n");
  queue.append(body_of(1024));
  EXPECT_EQ(body_pool.free_count(), 1u) << "the small body's buffer is back in its pool";
  queue.append(body_of(8000));
  EXPECT_EQ(body_pool.free_count(), 0u) << "the large body waits in its buffer";
  std::size_t count = 0;
  EXPECT_EQ(gathered(queue, 8, &count),
            "head\r\n" + std::string(1024, 'b') + std::string(8000, 'b'));
  EXPECT_EQ(count, 2u) << "the head and the small body are one piece";
  queue.consume(queue.pending_bytes());
  EXPECT_EQ(body_pool.free_count(), 1u);
}

} // namespace
} // namespace zelbor::http
