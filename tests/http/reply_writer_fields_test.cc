// The reply writer's status line and header block, byte for byte on an in-memory sink: the
// status, the fields it adds, and how the handler's own fields are ordered, kept or replace them.
#include "http/memory_sink.h"
#include "http/reply_bytes.h"
#include "http/reply_writer.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace zelbor::http {
namespace {

// The tests drive a writer through set_status(), headers(), write() and finish(), then compare all
// the text the sink received with the complete expected reply, so an extra, missing or reordered
// field fails. The order of calls matters: the first set_status() or the first write fixes the
// status. Except in the 5000-byte test, the bodies are small enough to be held until finish(), so
// their length can still go into the header.
TEST(ReplyWriter, StatusIsSetOnce) {
  {
    MemorySink sink;
    ReplyWriter reply(sink, context_for(1));
    EXPECT_EQ(reply.status(), 200);
    reply.set_status(418);
    // The first explicit status wins: 418 stays, and 500 leaves no trace in the reply.
    reply.set_status(500);
    EXPECT_EQ(reply.status(), 418);
    reply.finish();
    // Nothing was written, so the length is 0 and there is no Content-Type, as there are no bytes
    // to sniff.
    EXPECT_EQ(sink.text(), "HTTP/1.1 418 I'm a teapot\r\n" + kDateLine + length_line(0) + "\r\n");
  }
  {
    MemorySink sink;
    ReplyWriter reply(sink, context_for(1));
    reply.write("ok");
    // Two bytes are far below what the buffer holds, yet the write alone has settled the status,
    // so a handler has to choose its status before its first write.
    reply.set_status(404);
    EXPECT_EQ(reply.status(), 200) << "writing first sets 200";
    reply.finish();
    EXPECT_EQ(sink.text(), "HTTP/1.1 200 OK\r\n" + kDateLine + length_line(2) +
                               std::string(kTextType) + "\r\nok");
  }
}

TEST(ReplyWriter, StatusWithoutAReasonPhraseKeepsTheSpace) {
  // status-line = HTTP-version SP status-code SP [ reason-phrase ] (RFC 9112, section 4).
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  // 299 has no phrase to print, so the line ends in "299 " and the space stays before the line
  // break.
  reply.set_status(299);
  reply.finish();
  EXPECT_EQ(sink.text(), "HTTP/1.1 299 \r\n" + kDateLine + length_line(0) + "\r\n");
}

// Both codes end at the blank line by definition, so the reply's end is known without a length.
// That is why even the HTTP/1.0 row may keep its connection.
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
    // These seven bytes must vanish completely: they add no body, no length and no sniffed type.
    reply.write("ignored");
    reply.finish();
    EXPECT_EQ(sink.text(), c.expected);
    EXPECT_FALSE(reply.close_after_reply());
  }
}

// The position of the line tells who wrote it: a handler's "Connection" comes before "Date", the
// writer's own comes after the type. The first row therefore proves that the handler's value was
// removed, not merely followed by a second line.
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
  // "close" is found inside a list and in any case, as "upgrade, Close" shows, and a handler's
  // "close" ends the connection even when the client did not ask for it. In the last row
  // "x-custom" stays alone, yet the connection is still kept.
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
    // The name is given in lower case but is expected on the wire as "Connection".
    reply.headers().set("connection", c.handler_value);
    reply.write("hi");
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
  reply.headers().set("x-zeta", "1");
  reply.headers().set("Content-Type", "text/css");
  // Two add() calls whose names differ only in case make two lines that keep the order of adding,
  // b=2 before a=1, while different names are sorted.
  reply.headers().add("Set-Cookie", "b=2");
  reply.headers().set("a-first", "2");
  reply.headers().add("set-cookie", "a=1");
  reply.headers().set("Cache-Control", "no-store");
  reply.write("p{}");
  reply.finish();
  // The handler's own type suppresses the sniffed one, so only "Date" and the length of 3 are
  // added after its fields.
  EXPECT_EQ(sink.text(), "HTTP/1.1 200 OK\r\nA-First: 2\r\nCache-Control: no-store\r\n"
                         "Content-Type: text/css\r\nSet-Cookie: b=2\r\nSet-Cookie: a=1\r\n"
                         "X-Zeta: 1\r\n" +
                             kDateLine + "Content-Length: 3\r\n\r\np{}");
}

TEST(ReplyWriter, HandlerFieldsReplaceTheAddedOnes) {
  struct Case {
    const char* name;
    const char* field;
    const char* value;
    std::string expected;
  };
  // A replaced field appears once, at the handler's place ahead of the added ones. An encoded body
  // gets no Content-Type, since sniffing would see the encoded bytes, but its length of 5 is still
  // added.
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
    reply.write("hello");
    reply.finish();
    EXPECT_EQ(sink.text(), c.expected);
  }
}

TEST(ReplyWriter, HandlerLengthOnALargeBodyIsNotChunked) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  const std::string body = body_of(5000);
  // 5000 bytes overflow the 2048-byte buffer and would otherwise be chunked; the handler's length
  // already tells the client where the body ends.
  reply.headers().set("Content-Length", "5000");
  reply.write(body);
  reply.finish();
  EXPECT_EQ(sink.text(), "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n" + kDateLine +
                             std::string(kTextType) + "\r\n" + body);
  EXPECT_FALSE(reply.close_after_reply());
}

// Ten fields of 307 bytes each ("X-A: ", 300 letters and a line break) make 3070 bytes, more than
// the 2048 the reply buffer holds for a body.
TEST(ReplyWriter, LongHeaderBlocksStayWhole) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1));
  std::string fields;
  for (char name = 'a'; name <= 'j'; ++name) {
    const std::string value(300, name);
    reply.headers().set(std::string("X-") + name, value);
    // The expected name is "X-A" for the "X-a" set above; the cast is needed because the
    // arithmetic yields an int.
    fields += std::string("X-") + static_cast<char>(name - 'a' + 'A') + ": " + value + "\r\n";
  }
  reply.write("x");
  reply.finish();
  EXPECT_EQ(sink.text(), "HTTP/1.1 200 OK\r\n" + fields + kDateLine + length_line(1) +
                             std::string(kTextType) + "\r\nx");
  // One piece is the header block and the other the single body byte, which text() alone could not
  // show.
  EXPECT_EQ(sink.pieces().size(), 2u) << "the header block goes out in one piece";
}

} // namespace
} // namespace zelbor::http
