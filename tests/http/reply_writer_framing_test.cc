// The reply writer's framing, byte for byte on an in-memory sink: length, chunked or
// close-delimited bodies and connection reuse for every request version, method, body size and
// client "Connection" choice.
#include "http/memory_sink.h"
#include "http/reply_bytes.h"
#include "http/reply_writer.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace zelbor::http {
namespace {

// Two tables are crossed here: one says how a body is framed, the other whether the connection
// survives and which line announces it. A row of each is paired when version and length_known
// agree, because reuse depends on the framing only through that flag. Each pair gets its own sink
// and writer, and the expected reply is assembled from both rows. Two further tests check literal
// replies and a HEAD reply written in several pieces.
enum class ClientConnection { none, close, keep_alive };

// Used only in trace messages. The switch has no default, so compilers can warn about an
// enumerator that is not handled; the last return covers values outside the enumeration.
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
  int version_minor;
  bool head;
  // The bytes the handler writes, also for a HEAD request, where none of them may reach the sink.
  std::size_t body_size;
  std::string before_connection; // the lines between "Date" and "Connection"
  std::string after_connection;  // "Transfer-Encoding", if any
  // as_is covers both a body with a length and one that ends when the connection closes.
  enum class Body { none, as_is, chunked } body;
  bool length_known; // a length, a HEAD request or a status without a body
};

// Whether the connection stays open and which "Connection" line the writer adds.
struct Reuse {
  int version_minor;
  ClientConnection client;
  bool unread_body_too_large;
  bool length_known;
  std::string_view connection_line;
  // May be true with an empty connection_line: HTTP/1.0 closes by default, so nothing has to be
  // announced.
  bool close;
};

// 16 framings meet 6 reuse rows each, which makes 96 replies.
TEST(ReplyWriter, FramesEveryVersionMethodSizeAndConnectionChoice) {
  using B = Framing::Body;
  std::vector<Framing> framings;
  for (const int minor : {0, 1}) {
    // An empty body still gets its length, but no type, as there is nothing to sniff.
    framings.push_back({minor, false, 0, length_line(0), "", B::none, true});
    // A HEAD reply with nothing written states no length: a 0 would claim that the same GET has an
    // empty body.
    framings.push_back({minor, true, 0, "", "", B::none, true});
    // 1 and 2048 are the smallest and largest non-empty bodies that the buffer holds whole, so
    // finish() still knows their length.
    for (const std::size_t size : {std::size_t{1}, std::size_t{2048}}) {
      framings.push_back(
          {minor, false, size, length_line(size) + std::string(kTextType), "", B::as_is, true});
      framings.push_back(
          {minor, true, size, length_line(size) + std::string(kTextType), "", B::none, true});
    }
    // 2049 bytes leave before the handler returns: no length is known then.
    framings.push_back({minor, true, 2049, std::string(kTextType), "", B::none, true});
  }
  // Past 2048 bytes the version decides: HTTP/1.1 can mark the end with chunks, while HTTP/1.0 has
  // only the close of the connection.
  framings.push_back({1, false, 2049, std::string(kTextType), "Transfer-Encoding: chunked\r\n",
                      B::chunked, false});
  framings.push_back({0, false, 2049, std::string(kTextType), "", B::as_is, false});

  using C = ClientConnection;
  // Six rows for each pair of version and length_known: three client choices, with and without an
  // unread body that is too large. A missing row would shrink the test silently, since unmatched
  // pairs are skipped.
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
      if (reuse.version_minor != framing.version_minor ||
          reuse.length_known != framing.length_known) {
        continue;
      }
      SCOPED_TRACE(std::string(framing.version_minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ") +
                   (framing.head ? "HEAD, " : "GET, ") + std::to_string(framing.body_size) +
                   " bytes, " + connection_name(reuse.client) +
                   (reuse.unread_body_too_large ? ", unread body too large" : ""));
      ReplyContext context = context_for(framing.version_minor, framing.head);
      // With ClientConnection::none both flags are false, which stands for a request without the
      // header.
      context.client_close = reuse.client == C::close;
      context.client_keep_alive = reuse.client == C::keep_alive;
      context.unread_body_too_large = reuse.unread_body_too_large;
      MemorySink sink;
      ReplyWriter reply(sink, context);
      const std::string body = body_of(framing.body_size);
      // The whole body goes into one write, so 2049 bytes leave as a single chunk; the write also
      // happens for the empty body.
      reply.write(body);
      reply.finish();

      std::string expected =
          framing.version_minor == 0 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
      // The order is fixed: "Date", length, type, "Connection", then "Transfer-Encoding".
      expected += kDateLine + framing.before_connection + std::string(reuse.connection_line) +
                  framing.after_connection + "\r\n";
      switch (framing.body) {
      case B::none:
        break;
      case B::as_is:
        expected += body;
        break;
      case B::chunked:
        expected += chunk(body) + std::string(kLastChunk);
        break;
      }
      EXPECT_EQ(sink.text(), expected);
      EXPECT_EQ(reply.close_after_reply(), reuse.close);
      // finish() sends the header even when no body byte was written.
      EXPECT_TRUE(reply.header_sent());
    }
  }
}

// These replies are spelled out instead of built with chunk() and length_line(), so a mistake in
// those helpers cannot hide one in the writer.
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
  // 2049 is 801 in hexadecimal, the chunk size expected below, and one byte more than the buffer
  // holds.
  const std::string big = std::string(2049, 'z');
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
    reply.write(c.body);
    reply.finish();
    EXPECT_EQ(sink.text(), c.expected);
  }
}

TEST(ReplyWriter, HeadDropsEveryBodyByte) {
  MemorySink sink;
  ReplyWriter reply(sink, context_for(1, true));
  // The third write passes 2048 bytes, so the total of 5000 is not known when the header is made
  // and no length appears.
  for (int i = 0; i < 5; ++i) {
    reply.write(body_of(1000));
  }
  reply.finish();
  EXPECT_EQ(sink.text(), "HTTP/1.1 200 OK\r\n" + kDateLine + std::string(kTextType) + "\r\n");
  // A HEAD reply ends at the blank line, so the missing length does not cost the connection.
  EXPECT_FALSE(reply.close_after_reply());
}

} // namespace
} // namespace zelbor::http
