// The reply writer's framing, byte for byte on an in-memory sink: length, chunked or
// close-delimited bodies and connection reuse for every request version, method, body size and
// client "Connection" choice; where buffered bytes leave; the status; and the header block.
#include "http/memory_sink.h"
#include "http/reply_writer.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace zelbor::http {
namespace {

// The tests run a ReplyWriter against a MemorySink and compare the complete text it received, so
// both the bytes and their order are checked. The helpers build expected replies from the same few
// parts: date line, type line, length line, chunks. Small writes stay in a 2048-byte buffer, and
// whether that buffer overflows before finish() decides between a length and chunks, so many body
// sizes sit at or near that limit. Writes return a result here, which the tests check before going
// on.
const std::string kDateLine = "Date: " + std::string(MemorySink::kDate) + "\r\n";
// A string_view cannot be added to a std::string with +, hence the std::string(kTextType) in the
// expressions below.
constexpr std::string_view kTextType = "Content-Type: text/plain; charset=utf-8\r\n";

// Body bytes that differ from their neighbours, so misplaced or repeated bytes show.
std::string body_of(std::size_t size, char first = 'a') {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The pattern repeats every 26 bytes, so a shift by a multiple of 26 would not show. Different
    // `first` characters give bodies that can be told apart at the same index.
    body[i] = static_cast<char>(first + static_cast<char>(i % 26));
  }
  return body;
}

// One chunk as HTTP/1.1 frames it: the size in hexadecimal, a line break, the bytes and another
// line break. "more" becomes "4\r\nmore\r\n".
std::string chunk(std::string_view bytes) {
  // A 64-bit size needs at most 16 digits, plus two for the line break and one for the terminator,
  // so 24 is enough.
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

// Equal to chunk("") and therefore the end of a chunked body: a chunk of size zero in the middle
// would cut the reply short.
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Makes a separate copy, so the expected string stays usable after the buffer is moved into the
// writer.
Buffer buffer_of(std::string_view bytes) {
  Buffer buffer = Buffer::allocate(bytes.size());
  std::memcpy(buffer.data(), bytes.data(), bytes.size());
  // The count is committed after the bytes are in place.
  buffer.commit(bytes.size());
  return buffer;
}

// Only version and method are set. The tests rely on the remaining defaults meaning that the
// client asked for nothing and no body was left unread: with them an HTTP/1.1 reply has no
// "Connection" line.
ReplyContext context_for(int version_minor, bool head = false) {
  ReplyContext context;
  context.version_minor = version_minor;
  context.head_request = head;
  return context;
}

enum class ClientConnection { none, close, keep_alive };

// Gives the trace a readable name for each client choice; the text plays no part in the expected
// bytes.
const char* connection_name(ClientConnection connection) {
  switch (connection) {
  case ClientConnection::none:
    return "no Connection";
  case ClientConnection::close:
    return "Connection: close";
  case ClientConnection::keep_alive:
    return "Connection: keep-alive";
  }
  return "?";
}

// How the body is framed for one request version, method and body size (written in one write
// by a handler that sets nothing), as the lines around "Connection".
struct Framing {
  // The minor number only, 0 or 1; the major version is 1 throughout.
  int version_minor;
  bool head;
  std::size_t body_size;
  std::string before_connection; // the lines between "Date" and "Connection"
  std::string after_connection;  // "Transfer-Encoding", if any
  // Says what follows the blank line, not what was written: a HEAD row has `none` even with a
  // body_size of 2049.
  enum class Body { none, as_is, chunked } body;
  bool length_known; // a length, a HEAD request or a status without a body
};

// Whether the connection stays open and which "Connection" line the writer adds.
struct Reuse {
  int version_minor;
  ClientConnection client;
  bool unread_body_too_large;
  // The key that ties a row to the framings, together with the version; it is not passed to the
  // writer, which has to work it out.
  bool length_known;
  // Views string literals, which outlive the table; empty when the writer adds no line.
  std::string_view connection_line;
  bool close;
};

// The size is decimal here, unlike in a chunk line.
std::string length_line(std::size_t size) {
  return "Content-Length: " + std::to_string(size) + "\r\n";
}

TEST(ReplyWriter, FramesEveryVersionMethodSizeAndConnectionChoice) {
  using B = Framing::Body;
  // Rows are filled by position, so a change in the order of the fields of Framing has to be made
  // in the rows too.
  std::vector<Framing> framings;
  for (const int minor : {0, 1}) {
    framings.push_back({minor, false, 0, length_line(0), "", B::none, true});
    framings.push_back({minor, true, 0, "", "", B::none, true});
    // The sizes are typed explicitly so that both list elements are std::size_t. 2048 is the last
    // size that is still sent with a length.
    for (const std::size_t size : {std::size_t{1}, std::size_t{2048}}) {
      framings.push_back(
          {minor, false, size, length_line(size) + std::string(kTextType), "", B::as_is, true});
      // HEAD repeats the header lines of the same GET, length and type included, and leaves out
      // only the body.
      framings.push_back(
          {minor, true, size, length_line(size) + std::string(kTextType), "", B::none, true});
    }
    // 2049 bytes leave before the handler returns: no length is known then.
    framings.push_back({minor, true, 2049, std::string(kTextType), "", B::none, true});
  }
  // The only chunked framing: HTTP/1.1, not HEAD, and one byte too many for the buffer.
  framings.push_back({1, false, 2049, std::string(kTextType), "Transfer-Encoding: chunked\r\n",
                      B::chunked, false});
  // The body goes out unframed and its end is the close of the connection, so no client choice can
  // keep the connection open.
  framings.push_back({0, false, 2049, std::string(kTextType), "", B::as_is, false});

  using C = ClientConnection;
  // An HTTP/1.1 close is always announced in these rows, whereas an HTTP/1.0 close is silent. The
  // single HTTP/1.0 row that keeps the connection is also the only one there with a line.
  const Reuse reuses[] = {
      // HTTP/1.1 keeps the connection unless the client or an unread body says otherwise.
      {1, C::none, false, true, "", false},
      {1, C::keep_alive, false, true, "", false},
      {1, C::close, false, true, "Connection: close\r\n", true},
      {1, C::none, true, true, "Connection: close\r\n", true},
      {1, C::keep_alive, true, true, "Connection: close\r\n", true},
      {1, C::close, true, true, "Connection: close\r\n", true},
      {1, C::none, false, false, "", false},
      {1, C::keep_alive, false, false, "", false},
      {1, C::close, false, false, "Connection: close\r\n", true},
      {1, C::none, true, false, "Connection: close\r\n", true},
      {1, C::keep_alive, true, false, "Connection: close\r\n", true},
      {1, C::close, true, false, "Connection: close\r\n", true},
      // HTTP/1.0 closes unless the client asked to keep it and the length is known.
      {0, C::none, false, true, "", true},
      {0, C::close, false, true, "", true},
      {0, C::keep_alive, false, true, "Connection: keep-alive\r\n", false},
      {0, C::none, true, true, "", true},
      {0, C::close, true, true, "", true},
      {0, C::keep_alive, true, true, "", true},
      {0, C::none, false, false, "", true},
      {0, C::close, false, false, "", true},
      {0, C::keep_alive, false, false, "", true},
      {0, C::none, true, false, "", true},
      {0, C::close, true, false, "", true},
      {0, C::keep_alive, true, false, "", true},
  };

  for (const Framing& framing : framings) {
    for (const Reuse& reuse : reuses) {
      // Without this check a chunked framing would meet rows meant for a known length, and the
      // expected reuse would be wrong for HTTP/1.0.
      if (reuse.version_minor != framing.version_minor ||
          reuse.length_known != framing.length_known) {
        continue;
      }
      // With 96 combinations in one test, a failure is hard to place without the version, method,
      // size and client choice.
      SCOPED_TRACE(std::string(framing.version_minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ") +
                   (framing.head ? "HEAD, " : "GET, ") + std::to_string(framing.body_size) +
                   " bytes, " + connection_name(reuse.client) +
                   (reuse.unread_body_too_large ? ", unread body too large" : ""));
      ReplyContext context = context_for(framing.version_minor, framing.head);
      context.client_close = reuse.client == C::close;
      context.client_keep_alive = reuse.client == C::keep_alive;
      context.unread_body_too_large = reuse.unread_body_too_large;
      MemorySink sink;
      ReplyWriter reply(sink, context);
      const std::string body = body_of(framing.body_size);
      // An assertion here ends the whole test, as the comparisons after a failed write would say
      // nothing useful.
      ASSERT_TRUE(reply.write(body).ok());
      reply.finish();

      std::string expected =
          framing.version_minor == 0 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
      // "Connection" falls between the two halves of the framing, which is why Framing keeps
      // before_connection and after_connection apart.
      expected += kDateLine + framing.before_connection + std::string(reuse.connection_line) +
                  framing.after_connection + "\r\n";
      switch (framing.body) {
      case B::none:
        break;
      case B::as_is:
        expected += body;
        break;
      case B::chunked:
        // One write into an empty buffer makes one chunk, so 2049 bytes are expected as "801" and
        // the bytes, then the last chunk.
        expected += chunk(body) + std::string(kLastChunk);
        break;
      }
      EXPECT_EQ(sink.text(), expected);
      // Checked separately from the text, because an HTTP/1.0 reply that closes does not say so in
      // its header.
      EXPECT_EQ(reply.close_after_reply(), reuse.close);
      EXPECT_TRUE(reply.header_sent());
    }
  }
}

// The expected replies are written out, date included, and do not pass through the helpers, so
// helper and writer cannot be wrong in the same way unnoticed.
TEST(ReplyWriter, WritesTheseRepliesExactly) {
  struct Case {
    const char* name;
    ReplyContext context;
    std::string body;
    std::string expected;
  };
  ReplyContext keep_alive_10 = context_for(0);
  keep_alive_10.client_keep_alive = true;
  ReplyContext close_11 = context_for(1);
  close_11.client_close = true;
  // One byte over the buffer: 2049 is 0x801, the size line in the chunked reply.
  const std::string big = std::string(2049, 'z');
  // The two closing lines differ in meaning: an HTTP/1.1 reply may be chunked and still announce a
  // close, while the big HTTP/1.0 reply drops the requested keep-alive because its length is
  // unknown.
  const Case cases[] = {
      {"one byte", context_for(1), "x",
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 1\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nx"},
      {"chunked, then closed", close_11, big,
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
           big + "\r\n0\r\n\r\n"},
      {"HTTP/1.0 kept alive", keep_alive_10, "",
       "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n"
       "Connection: keep-alive\r\n\r\n"},
      {"HTTP/1.0 until close", keep_alive_10, big,
       "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
           big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    ReplyWriter reply(sink, c.context);
    ASSERT_TRUE(reply.write(c.body).ok());
    reply.finish();
    EXPECT_EQ(sink.text(), c.expected);
  }
}

// Fits only replies to context_for(1) whose body is sniffed as plain text and whose handler sets
// no fields; other cases spell out their header.
std::string chunked_header() {
  return "HTTP/1.1 200 OK\r\n" + kDateLine + std::string(kTextType) +
         "Transfer-Encoding: chunked\r\n\r\n";
}

TEST(ReplyWriter, HoldsSmallWritesUntilTheBufferFills) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  const std::string a = body_of(1000, 'a');
  const std::string b = body_of(1000, 'b');
  const std::string c = body_of(1000, 'c');
  ASSERT_TRUE(reply.write(a).ok());
  ASSERT_TRUE(reply.write(b).ok());
  EXPECT_EQ(sink.text(), "") << "2000 bytes fit the buffer: nothing leaves yet";
  // The header waits together with the body, which leaves both the length and the type open until
  // bytes leave.
  EXPECT_FALSE(reply.header_sent());
  ASSERT_TRUE(reply.write(c).ok());
  // The third write tops the buffer up to 2048 bytes, which leave as one chunk; the rest of it
  // is held again.
  const std::string first = a + b + c.substr(0, 48);
  // 1000 + 1000 + 48 bytes make 2048, so the size line reads 800. Since finish() has not been
  // called, the length cannot be known and the reply becomes chunked.
  EXPECT_EQ(sink.text(), chunked_header() + chunk(first));
  reply.finish();
  // The 952 bytes left from `c` form the second chunk, 3b8 in hexadecimal, and the last chunk
  // follows once.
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
  ASSERT_TRUE(reply.write(body.substr(0, 1500)).ok());
  // 1500 + 548 bytes reach the limit exactly. Only a byte beyond it forces the buffer out.
  ASSERT_TRUE(reply.write(body.substr(1500)).ok());
  EXPECT_EQ(sink.text(), "");
  reply.finish();
  // Everything was still held at finish(), so the reply carries a length and no chunks.
  EXPECT_EQ(sink.text(), "HTTP/1.1 200 OK\r\n" + kDateLine + length_line(2048) +
                             std::string(kTextType) + "\r\n" + body);
}

TEST(ReplyWriter, OneMoreByteAfterAFullBufferSendsIt) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  const std::string body = body_of(2048);
  ASSERT_TRUE(reply.write(body).ok());
  // The single byte does not fit, so the 2048 held bytes leave as a chunk and "!" starts the next
  // buffer.
  ASSERT_TRUE(reply.write("!").ok());
  EXPECT_EQ(sink.text(), chunked_header() + chunk(body));
  reply.finish();
  EXPECT_EQ(sink.text(), chunked_header() + chunk(body) + chunk("!") + std::string(kLastChunk));
}

// The held bytes have to go first to keep the order; topping them up yields one full chunk instead
// of a tiny one of 100 bytes.
TEST(ReplyWriter, WriteIntoAHeldBufferTopsItUpThenSendsTheRestStraight) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  const std::string a = body_of(100, 'a');
  const std::string b = body_of(5000, 'b');
  ASSERT_TRUE(reply.write(a).ok());
  ASSERT_TRUE(reply.write(b).ok());
  // 100 + 1948 bytes fill the buffer; the remaining 3052 do not fit an empty buffer and go out
  // at once instead of being held.
  const std::string sent = chunked_header() + chunk(a + b.substr(0, 1948)) + chunk(b.substr(1948));
  EXPECT_EQ(sink.text(), sent);
  reply.finish();
  // Nothing was left in the buffer, so finish() adds only the last chunk.
  EXPECT_EQ(sink.text(), sent + std::string(kLastChunk));
}

TEST(ReplyWriter, LargeWriteOnAnEmptyBufferGoesStraightOut) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  const std::string big = body_of(3000);
  ASSERT_TRUE(reply.write(big).ok());
  // 3000 bytes exceed the empty buffer and leave as one chunk, not as pieces of 2048 and 952.
  EXPECT_EQ(sink.text(), chunked_header() + chunk(big));
  ASSERT_TRUE(reply.write("tail").ok());
  // The sink is unchanged after "tail": having sent the header does not switch buffering off.
  EXPECT_EQ(sink.text(), chunked_header() + chunk(big)) << "a small write after it is held";
  reply.finish();
  EXPECT_EQ(sink.text(), chunked_header() + chunk(big) + chunk("tail") + std::string(kLastChunk));
}

// The second write alone would look like plain text. The HTML type shows that sniffing starts at
// the held bytes, not at the write that overflows the buffer.
TEST(ReplyWriter, SniffsTheFirstBytesThatLeave) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  const std::string page = "<!DOCTYPE html><p>";
  const std::string rest = std::string(3000, 'x');
  ASSERT_TRUE(reply.write(page).ok());
  ASSERT_TRUE(reply.write(rest).ok());
  reply.finish();
  // The page takes 18 bytes, so 2030 of the 3000 fill the first chunk and the other 970 are held
  // until finish().
  EXPECT_EQ(sink.text(),
            "HTTP/1.1 200 OK\r\n" + kDateLine +
                "Content-Type: text/html; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunk(page + rest.substr(0, 2048 - page.size())) +
                chunk(rest.substr(2048 - page.size())) + std::string(kLastChunk));
}

// 5000 bytes pass through the buffer in five writes. The third overflows it, so the header is made
// before the total is known and carries a type but no length.
TEST(ReplyWriter, HeadDropsEveryBodyByte) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1, true));
  for (int i = 0; i < 5; ++i) {
    // Dropped bytes still count as a successful write, so a handler need not treat HEAD
    // differently.
    ASSERT_TRUE(reply.write(body_of(1000)).ok());
  }
  reply.finish();
  EXPECT_EQ(sink.text(), "HTTP/1.1 200 OK\r\n" + kDateLine + std::string(kTextType) + "\r\n");
  // No length and no chunks, yet the connection stays open, since a HEAD reply has no body to
  // delimit.
  EXPECT_FALSE(reply.close_after_reply());
}

TEST(ReplyWriter, WritesBuffersByTheSameRules) {
  struct Case {
    const char* name;
    int version_minor;
    bool held_first; // 100 bytes written as a copy before the buffer
    std::size_t buffer_size;
    std::string expected; // the whole reply
    // Tells a handed-over buffer from a copied one; the text in the sink is the same for both.
    std::size_t buffers_taken;
  };
  // Upper case, so the held bytes stand out from the buffer's lower-case ones in the expected
  // text.
  const std::string held = body_of(100, 'A');
  const std::string small = body_of(100, 'a');
  const std::string medium = body_of(3000, 'a');
  const std::string large = body_of(5000, 'a');
  // With 100 bytes held, 1948 more fill the buffer. Of a 3000-byte buffer 1052 remain, which fit
  // and are held as a copy; of 5000 there remain 3052, which do not fit and are handed over, so
  // only that row counts a taken buffer.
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
      ASSERT_TRUE(reply.write(held).ok());
    }
    const Result<std::size_t> written = reply.write(buffer_of(body_of(c.buffer_size, 'a')));
    ASSERT_TRUE(written.ok());
    // The result covers the whole buffer, including bytes that are only held so far.
    EXPECT_EQ(written.value(), c.buffer_size);
    reply.finish();
    EXPECT_EQ(sink.text(), c.expected);
    // Read after finish(), so a rest that leaves only then would be counted as well.
    EXPECT_EQ(sink.buffers_taken(), c.buffers_taken);
  }
}

// Two ways to fix the status, each on a fresh writer: an explicit call, and a write that settles
// it at 200.
TEST(ReplyWriter, StatusIsSetOnce) {
  {
    MemorySink sink;
    ReplyWriter reply(sink, context_for(1));
    EXPECT_EQ(reply.status(), 200);
    reply.set_status(418);
    // Ignored, because 418 is already set.
    reply.set_status(500);
    EXPECT_EQ(reply.status(), 418);
    reply.finish();
    EXPECT_EQ(sink.text(), "HTTP/1.1 418 I'm a teapot\r\n" + kDateLine + length_line(0) + "\r\n");
  }
  {
    MemorySink sink;
    ReplyWriter reply(sink, context_for(1));
    ASSERT_TRUE(reply.write("ok").ok());
    // Comes too late although the header has not left: the two bytes are held, and it is the
    // write, not the sending, that decides.
    reply.set_status(404);
    EXPECT_EQ(reply.status(), 200) << "writing first sets 200";
    reply.finish();
    EXPECT_EQ(sink.text(), "HTTP/1.1 200 OK\r\n" + kDateLine + length_line(2) +
                               std::string(kTextType) + "\r\nok");
  }
}

// The reply to a code without a phrase must still have the space after 299, as a strict parser
// expects it before the line break.
TEST(ReplyWriter, StatusWithoutAReasonPhraseKeepsTheSpace) {
  // status-line = HTTP-version SP status-code SP [ reason-phrase ] (RFC 9112, section 4).
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  reply.set_status(299);
  reply.finish();
  EXPECT_EQ(sink.text(), "HTTP/1.1 299 \r\n" + kDateLine + length_line(0) + "\r\n");
}

// For these codes the client reads no body, so any byte sent after the header would be taken for
// the start of the next reply on the kept connection.
TEST(ReplyWriter, StatusWithoutContentGetsNoBodyNoLengthNoType) {
  struct Case {
    int status;
    ReplyContext context;
    std::string expected;
  };
  ReplyContext keep_alive_10 = context_for(0);
  keep_alive_10.client_keep_alive = true;
  const Case cases[] = {
      {204, context_for(1), "HTTP/1.1 204 No Content\r\n" + kDateLine + "\r\n"},
      {304, context_for(1), "HTTP/1.1 304 Not Modified\r\n" + kDateLine + "\r\n"},
      {204, keep_alive_10,
       "HTTP/1.0 204 No Content\r\n" + kDateLine + "Connection: keep-alive\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    MemorySink sink;
    ReplyWriter reply(sink, c.context);
    reply.set_status(c.status);
    // The write reports success although its bytes are dropped.
    ASSERT_TRUE(reply.write("ignored").ok());
    reply.finish();
    EXPECT_EQ(sink.text(), c.expected);
    // Holds for the HTTP/1.0 row too: the status itself tells where the reply ends, and the client
    // asked to keep the connection.
    EXPECT_FALSE(reply.close_after_reply());
  }
}

// The decision to close and the header line must agree: a handler's value stays unless the
// connection closes and the value does not say so.
TEST(ReplyWriter, HandlerConnectionHeaderIsReplacedOrKept) {
  struct Case {
    const char* name;
    ReplyContext context;
    const char* handler_value;
    std::string expected_fields; // between the status line and the blank line
    bool close;
  };
  ReplyContext close_11 = context_for(1);
  close_11.client_close = true;
  ReplyContext too_large_11 = context_for(1);
  too_large_11.unread_body_too_large = true;
  ReplyContext keep_alive_10 = context_for(0);
  keep_alive_10.client_keep_alive = true;
  const std::string length_and_type = length_line(2) + std::string(kTextType);
  // In the third row the unread body forces the close, and the handler's list already names it, so
  // no second line is added. In the second row the handler's "close" is itself the reason for
  // closing.
  const Case cases[] = {
      {"keep-alive replaced by close", close_11, "keep-alive",
       kDateLine + length_and_type + "Connection: close\r\n", true},
      {"close kept", context_for(1), "close", "Connection: close\r\n" + kDateLine + length_and_type,
       true},
      {"a list saying close kept", too_large_11, "upgrade, Close",
       "Connection: upgrade, Close\r\n" + kDateLine + length_and_type, true},
      {"kept on a reused HTTP/1.1 connection", context_for(1), "keep-alive",
       "Connection: keep-alive\r\n" + kDateLine + length_and_type, false},
      {"HTTP/1.0 keep-alive not added over the handler's", keep_alive_10, "x-custom",
       "Connection: x-custom\r\n" + kDateLine + length_and_type, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    ReplyWriter reply(sink, c.context);
    // Looked up without regard to case; otherwise the writer would miss the handler's value and
    // add its own line beside it.
    reply.headers().set("connection", c.handler_value);
    ASSERT_TRUE(reply.write("hi").ok());
    reply.finish();
    const std::string status_line =
        c.context.version_minor == 0 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
    EXPECT_EQ(sink.text(), status_line + c.expected_fields + "\r\nhi");
    EXPECT_EQ(reply.close_after_reply(), c.close);
  }
}

TEST(ReplyWriter, HandlerFieldsComeFirstInNameOrder) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  // The fields are set out of order and in mixed case on purpose for the comparison: names come
  // out sorted and capitalised as in "X-Zeta".
  reply.headers().set("x-zeta", "1");
  reply.headers().set("Content-Type", "text/css");
  reply.headers().add("Set-Cookie", "b=2");
  reply.headers().set("a-first", "2");
  // Joins the earlier "Set-Cookie" as a second line; the values are not merged and not sorted.
  reply.headers().add("set-cookie", "a=1");
  reply.headers().set("Cache-Control", "no-store");
  ASSERT_TRUE(reply.write("p{}").ok());
  reply.finish();
  EXPECT_EQ(sink.text(), "HTTP/1.1 200 OK\r\nA-First: 2\r\nCache-Control: no-store\r\n"
                         "Content-Type: text/css\r\nSet-Cookie: b=2\r\nSet-Cookie: a=1\r\n"
                         "X-Zeta: 1\r\n" +
                             kDateLine + "Content-Length: 3\r\n\r\np{}");
}

// Each added field is left out when the handler has set it, so no reply carries two dates or two
// lengths.
TEST(ReplyWriter, HandlerFieldsReplaceTheAddedOnes) {
  struct Case {
    const char* name;
    const char* field;
    const char* value;
    std::string expected;
  };
  // Content-Encoding affects a different field than its own: it suppresses the sniffed type,
  // because the first bytes no longer show what the content is.
  const Case cases[] = {
      {"own Date", "Date", "Mon, 01 Jan 2001 00:00:00 GMT",
       "HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2001 00:00:00 GMT\r\nContent-Length: 5\r\n" +
           std::string(kTextType) + "\r\nhello"},
      {"own Content-Length: no chunks", "Content-Length", "5",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + kDateLine + std::string(kTextType) +
           "\r\nhello"},
      {"Content-Encoding: not sniffed", "Content-Encoding", "gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + kDateLine + length_line(5) + "\r\nhello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    ReplyWriter reply(sink, context_for(1));
    reply.headers().set(c.field, c.value);
    ASSERT_TRUE(reply.write("hello").ok());
    reply.finish();
    EXPECT_EQ(sink.text(), c.expected);
  }
}

TEST(ReplyWriter, HandlerLengthOnALargeBodyIsNotChunked) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  const std::string body = body_of(5000);
  // Has to be set before the write, since 5000 bytes overflow the buffer and send the header at
  // once.
  reply.headers().set("Content-Length", "5000");
  ASSERT_TRUE(reply.write(body).ok());
  reply.finish();
  EXPECT_EQ(sink.text(), "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n" + kDateLine +
                             std::string(kTextType) + "\r\n" + body);
  // The handler's length matches the body, so the client can find the end and the connection can
  // be reused.
  EXPECT_FALSE(reply.close_after_reply());
}

// The header block has no 2048-byte limit: ten lines of 307 bytes give 3070 before the writer's
// own fields are added.
TEST(ReplyWriter, LongHeaderBlocksStayWhole) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  std::string fields;
  // Adds the names in sorted order, so the expected text can be built in the same loop.
  for (char name = 'a'; name <= 'j'; ++name) {
    const std::string value(300, name);
    reply.headers().set(std::string("X-") + name, value);
    fields += std::string("X-") + static_cast<char>(name - 'a' + 'A') + ": " + value + "\r\n";
  }
  ASSERT_TRUE(reply.write("x").ok());
  reply.finish();
  EXPECT_EQ(sink.text(), "HTTP/1.1 200 OK\r\n" + fields + kDateLine + length_line(1) +
                             std::string(kTextType) + "\r\nx");
  // text() joins the pieces, so only the count shows a split header: one piece for it and one for
  // the body.
  EXPECT_EQ(sink.pieces().size(), 2u) << "the header block goes out in one piece";
}

TEST(ReplyWriter, WritesFailOnceTheClientIsGone) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  // 3000 bytes leave at once, so the header and a first chunk are in the sink before the
  // connection breaks.
  ASSERT_TRUE(reply.write(body_of(3000)).ok());
  const std::size_t sent = sink.text().size();
  sink.set_broken(true);
  // Four bytes would fit the buffer, but the write must fail instead of holding them, so that the
  // handler learns it can stop.
  EXPECT_FALSE(reply.write("more").ok());
  EXPECT_FALSE(reply.write(buffer_of("more")).ok());
  // Neither the copy nor the buffer may add a byte after the break.
  EXPECT_EQ(sink.text().size(), sent);

  MemorySink gone;
  gone.set_broken(true);
  ReplyWriter late(gone, context_for(1));
  // Here the sink is broken from the start, so the failure does not depend on a header having been
  // sent.
  EXPECT_FALSE(late.write("x").ok());
  late.finish(); // must not crash; what it queues is never delivered
}

} // namespace
} // namespace zelbor::http
