// Where the reply writer's buffered bytes leave, byte for byte on an in-memory sink: small
// writes held until the buffer fills, large ones and handed-over buffers sent straight, the
// sniffed type of the first bytes that leave, and writes after the first bytes have left.
#include "http/memory_sink.h"
#include "http/reply_bytes.h"
#include "http/reply_writer.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace zelbor::http {
namespace {

TEST(ReplyWriter, HoldsSmallWritesUntilTheBufferFills) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  const std::string a = body_of(1000, 'a');
  const std::string b = body_of(1000, 'b');
  const std::string c = body_of(1000, 'c');
  reply.write(a);
  reply.write(b);
  EXPECT_EQ(sink.text(), "") << "2000 bytes fit the buffer: nothing leaves yet";
  EXPECT_FALSE(reply.header_sent());
  reply.write(c);
  // The third write tops the buffer up to 2048 bytes, which leave as one chunk; the rest of it
  // is held again.
  const std::string first = a + b + c.substr(0, 48);
  EXPECT_EQ(sink.text(), chunked_header() + chunk(first));
  reply.finish();
  EXPECT_EQ(sink.text(),
            chunked_header() + chunk(first) + chunk(c.substr(48)) + std::string(kLastChunk));
  reply.finish();
  EXPECT_EQ(sink.text(),
            chunked_header() + chunk(first) + chunk(c.substr(48)) + std::string(kLastChunk))
      << "a second finish adds nothing";
}

TEST(ReplyWriter, ExactlyFullBufferStaysHeld) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  const std::string body = body_of(2048);
  reply.write(body.substr(0, 1500));
  reply.write(body.substr(1500));
  EXPECT_EQ(sink.text(), "");
  reply.finish();
  EXPECT_EQ(sink.text(), "HTTP/1.1 200 OK\r\n" + kDateLine + length_line(2048) +
                             std::string(kTextType) + "\r\n" + body);
}

TEST(ReplyWriter, OneMoreByteAfterAFullBufferSendsIt) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  const std::string body = body_of(2048);
  reply.write(body);
  reply.write("!");
  EXPECT_EQ(sink.text(), chunked_header() + chunk(body));
  reply.finish();
  EXPECT_EQ(sink.text(), chunked_header() + chunk(body) + chunk("!") + std::string(kLastChunk));
}

TEST(ReplyWriter, WriteIntoAHeldBufferTopsItUpThenSendsTheRestStraight) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  const std::string a = body_of(100, 'a');
  const std::string b = body_of(5000, 'b');
  reply.write(a);
  reply.write(b);
  // 100 + 1948 bytes fill the buffer; the remaining 3052 do not fit an empty buffer and go out
  // at once instead of being held.
  const std::string sent = chunked_header() + chunk(a + b.substr(0, 1948)) + chunk(b.substr(1948));
  EXPECT_EQ(sink.text(), sent);
  reply.finish();
  EXPECT_EQ(sink.text(), sent + std::string(kLastChunk));
}

TEST(ReplyWriter, LargeWriteOnAnEmptyBufferGoesStraightOut) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  const std::string big = body_of(3000);
  reply.write(big);
  EXPECT_EQ(sink.text(), chunked_header() + chunk(big));
  reply.write("tail");
  EXPECT_EQ(sink.text(), chunked_header() + chunk(big)) << "a small write after it is held";
  reply.finish();
  EXPECT_EQ(sink.text(), chunked_header() + chunk(big) + chunk("tail") + std::string(kLastChunk));
}

TEST(ReplyWriter, SniffsTheFirstBytesThatLeave) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  const std::string page = "<!DOCTYPE html><p>";
  const std::string rest = std::string(3000, 'x');
  reply.write(page);
  reply.write(rest);
  reply.finish();
  EXPECT_EQ(sink.text(),
            "HTTP/1.1 200 OK\r\n" + kDateLine +
                "Content-Type: text/html; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunk(page + rest.substr(0, 2048 - page.size())) +
                chunk(rest.substr(2048 - page.size())) + std::string(kLastChunk));
}

TEST(ReplyWriter, WritesBuffersByTheSameRules) {
  struct Case {
    const char* name;
    int version_minor;
    bool held_first; // 100 bytes written as a copy before the buffer
    std::size_t buffer_size;
    std::string expected; // the whole reply
    std::size_t buffers_taken;
  };
  const std::string held = body_of(100, 'A');
  const std::string small = body_of(100, 'a');
  const std::string medium = body_of(3000, 'a');
  const std::string large = body_of(5000, 'a');
  const Case cases[] = {
      {"small buffer is copied and held", 1, false, 100,
       "HTTP/1.1 200 OK\r\n" + kDateLine + length_line(100) + std::string(kTextType) + "\r\n" +
           small,
       0},
      {"buffer filling the reply buffer exactly is held", 1, false, 2048,
       "HTTP/1.1 200 OK\r\n" + kDateLine + length_line(2048) + std::string(kTextType) + "\r\n" +
           body_of(2048, 'a'),
       0},
      {"buffer topping up the held bytes exactly is held", 1, true, 1948,
       "HTTP/1.1 200 OK\r\n" + kDateLine + length_line(2048) + std::string(kTextType) + "\r\n" +
           held + body_of(1948, 'a'),
       0},
      {"large buffer is handed over", 1, false, 5000,
       chunked_header() + chunk(large) + std::string(kLastChunk), 1},
      {"tops up the held bytes, holds a rest that fits", 1, true, 3000,
       chunked_header() + chunk(held + medium.substr(0, 1948)) + chunk(medium.substr(1948)) +
           std::string(kLastChunk),
       0},
      {"tops up the held bytes, hands over a rest that does not fit", 1, true, 5000,
       chunked_header() + chunk(held + large.substr(0, 1948)) + chunk(large.substr(1948)) +
           std::string(kLastChunk),
       1},
      {"large buffer to HTTP/1.0", 0, false, 5000,
       "HTTP/1.0 200 OK\r\n" + kDateLine + std::string(kTextType) + "\r\n" + large, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    ReplyWriter reply(sink, context_for(c.version_minor));
    if (c.held_first) {
      reply.write(held);
    }
    reply.write(buffer_of(body_of(c.buffer_size, 'a')));
    reply.finish();
    EXPECT_EQ(sink.text(), c.expected);
    EXPECT_EQ(sink.buffers_taken(), c.buffers_taken);
  }
}

// A handed-over buffer that fits is kept as it is rather than copied, while nothing else is
// held: whatever is written after it joins it as though it had been copied into the buffer.
TEST(ReplyWriter, WritesAfterAKeptBufferJoinIt) {
  struct Write {
    bool as_buffer;
    std::string bytes;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    std::string expected; // the whole reply
  };
  const std::string a = body_of(1000, 'a');
  const std::string b = body_of(1500, 'b');
  const std::string c = body_of(5000, 'c');
  const std::string d = body_of(3000, 'd');
  const std::string e = body_of(100, 'e');
  const auto fixed = [](std::string_view body) {
    return "HTTP/1.1 200 OK\r\n" + kDateLine + length_line(body.size()) + std::string(kTextType) +
           "\r\n" + std::string(body);
  };
  const Case cases[] = {
      {"then a copy that fits", {{true, a}, {false, e}}, fixed(a + e)},
      {"then a buffer that fits", {{true, a}, {true, e}}, fixed(a + e)},
      {"then a copy that tops the buffer up",
       {{true, a}, {false, b}},
       chunked_header() + chunk(a + b.substr(0, 1048)) + chunk(b.substr(1048)) +
           std::string(kLastChunk)},
      {"then a large buffer",
       {{true, a}, {true, c}},
       chunked_header() + chunk(a + c.substr(0, 1048)) + chunk(c.substr(1048)) +
           std::string(kLastChunk)},
      {"after the first bytes have left",
       {{false, d}, {true, e}, {false, e}},
       chunked_header() + chunk(d) + chunk(e + e) + std::string(kLastChunk)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    MemorySink sink;
    ReplyWriter reply(sink, context_for(1));
    for (const Write& write : test.writes) {
      if (write.as_buffer) {
        reply.write(buffer_of(write.bytes));
      } else {
        reply.write(write.bytes);
      }
    }
    reply.finish();
    EXPECT_EQ(sink.text(), test.expected);
  }
}

// Nothing leaves while a handler runs, so no write can fail: whatever the handler writes after
// the first bytes left, in copies or in buffers, follows them in order, and the reply ends once.
TEST(ReplyWriter, WritesAfterTheFirstBytesLeftFollowThemInOrder) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  const std::string first = body_of(3000, 'a');
  reply.write(first);
  ASSERT_TRUE(reply.header_sent());
  reply.write("more");
  const std::string second = body_of(5000, 'b');
  reply.write(buffer_of(second));
  reply.write("end");
  reply.finish();
  reply.finish(); // a second call changes nothing
  EXPECT_EQ(sink.text(), chunked_header() + chunk(first) + chunk("more" + second.substr(0, 2044)) +
                             chunk(second.substr(2044)) + chunk("end") + std::string(kLastChunk));
}

} // namespace
} // namespace zelbor::http
