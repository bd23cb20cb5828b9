// How replies are framed on the wire: Content-Length up to 2048 bytes, chunked coding or a
// close beyond that, HEAD, connection reuse by version and "Connection", unread request bodies,
// and the sniffed Content-Type of the page.
#include "e2e/support/server_process.h"

#include <gtest/gtest.h>

namespace zelbor::e2e {
namespace {

// Sixteen bytes with the newline. The tables below spell that as `length(16)`, so a change of this
// text must change those numbers too.
const std::string kText = "short and stout\n";
const std::string kTextType = "Content-Type: text/plain; charset=utf-8\r\n";
// The two sides of the framing boundary: 2048 bytes still go out with a Content-Length, one byte
// more does not.
const std::string k2048(2048, 'a');
const std::string k2049(2049, 'b');

// The status line and Date of the page reply, then `headers` and the empty line.
std::string teapot(const std::string& version, const std::string& headers) {
  // Replies are compared as whole strings, so `headers` must list the fields in the exact order
  // the server writes them. `<date>` is what `mask_date` is expected to leave in place of the real
  // value.
  return version + " 418 I'm a teapot\r\nDate: <date>\r\n" + headers + "\r\n";
}

// Serves both directions: expected reply headers and the heads of requests that carry a body.
std::string length(std::size_t bytes) {
  return "Content-Length: " + std::to_string(bytes) + "\r\n";
}

std::string post_with_body(std::size_t bytes, std::string_view version = "HTTP/1.1") {
  return request("POST", "/", length(bytes), version) + std::string(bytes, 'x');
}

// Builds a chunked body from pieces of at most 0x8000 (32768) bytes. For 200000 bytes that is six
// chunks headed `8000` and one headed `d40` (3392 bytes), then the zero-size chunk and an empty
// trailer. With `bytes` 0 only that ending is sent.
std::string chunked_post(std::size_t bytes) {
  std::string text = request("POST", "/", "Transfer-Encoding: chunked\r\n");
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t chunk = std::min<std::size_t>(left, 0x8000);
    char size[16];
    // The longest size line is `8000` plus CRLF and the terminating null, 7 bytes, so it fits the
    // array.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk);
    text.append(size).append(chunk, 'c').append("\r\n");
    left -= chunk;
  }
  return text + "0\r\n\r\n";
}

// The tables fill this by position, so a case that sets `head` has to spell out `closes` before
// it.
struct Case {
  const char* name;
  std::string page;
  std::string sent;
  std::string reply;   // Date masked
  bool closes = false; // else the connection must carry one more request
  bool head = false;
};

// Runs one case on a fresh connection to a server that is already running. The page is rewritten
// first, so a server shared by a table must serve the new content without a restart. A failed
// ASSERT leaves only this function, and the caller's loop goes on with the next case.
void run_case(const TempDir& dir, int port, const Case& c) {
  SCOPED_TRACE(c.name);
  dir.write_file("zelbor.html", c.page);
  auto client = Client::connect(port);
  ASSERT_TRUE(client);
  if (c.closes) {
    // The server closes once its reply has been acknowledged, which may be while a body over
    // the drain limit is still being sent (RFC 9112, section 9.6): then the rest of the send
    // fails, and the reply is still there to read. A request pipelined behind one that closes
    // the connection is never answered.
    (void)client->send(c.sent);
    (void)client->send(request());
    // Everything up to the close is compared, so a reply to the pipelined second request would
    // show up as extra bytes.
    const std::optional<std::string> reply = client->read_to_close();
    ASSERT_TRUE(reply) << "still open";
    EXPECT_EQ(mask_date(*reply), c.reply);
    return;
  }
  ASSERT_TRUE(client->send(c.sent));
  // A HEAD reply may announce a length, such as 16, with no body behind it; `head` tells the
  // reader not to wait for one.
  EXPECT_EQ(mask_date(client->read_reply(c.head)), c.reply);
  // The second request shows that the first exchange ended at the right byte: leftover reply or
  // request body bytes would spoil this reply. It is a plain HTTP/1.1 GET whatever version the
  // case used, and its status line with CRLF is 27 characters.
  ASSERT_TRUE(client->send(request()));
  const std::string next = client->read_reply();
  EXPECT_EQ(next.substr(0, 27), "HTTP/1.1 418 I'm a teapot\r\n") << next;
  EXPECT_EQ(reply_body(next), c.page);
}

TEST(Framing, LengthChunkedOrClose) {
  // 801 is 2049 in hexadecimal: the whole page is expected as a single chunk.
  const std::string chunked_2049 = "801\r\n" + k2049 + "\r\n0\r\n\r\n";
  const Case cases[] = {
      {"empty page", "", request(), teapot("HTTP/1.1", length(0))},
      {"2048 bytes", k2048, request(), teapot("HTTP/1.1", length(2048) + kTextType) + k2048},
      {"2049 bytes to HTTP/1.1", k2049, request(),
       teapot("HTTP/1.1", kTextType + "Transfer-Encoding: chunked\r\n") + chunked_2049},
      {"2049 bytes to HTTP/1.0", k2049, request("GET", "/", "", "HTTP/1.0"),
       teapot("HTTP/1.0", kTextType) + k2049, true},
      {"2049 bytes to HTTP/1.0 asking for keep-alive", k2049,
       request("GET", "/", "Connection: keep-alive\r\n", "HTTP/1.0"),
       teapot("HTTP/1.0", kTextType) + k2049, true},
      {"2049 bytes to HTTP/1.1 asking for close", k2049,
       request("GET", "/", "Connection: close\r\n"),
       teapot("HTTP/1.1", kTextType + "Connection: close\r\nTransfer-Encoding: chunked\r\n") +
           chunked_2049,
       true},
  };
  TempDir dir;
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  for (const Case& c : cases) {
    run_case(dir, server->port(), c);
  }
}

// Two rows differ from GET: an empty page gets no `Content-Length: 0`, and HTTP/1.0 with
// keep-alive stays open at 2049 bytes, since without a body no close is needed to mark its end.
TEST(Framing, HeadGetsTheHeadersOfGetAndNoBody) {
  const Case cases[] = {
      {"small page", kText, request("HEAD"), teapot("HTTP/1.1", length(16) + kTextType), false,
       true},
      {"2049 bytes: no length, no chunking", k2049, request("HEAD"), teapot("HTTP/1.1", kTextType),
       false, true},
      {"empty page", "", request("HEAD"), teapot("HTTP/1.1", ""), false, true},
      {"2049 bytes to HTTP/1.0 asking for keep-alive", k2049,
       request("HEAD", "/", "Connection: keep-alive\r\n", "HTTP/1.0"),
       teapot("HTTP/1.0", kTextType + "Connection: keep-alive\r\n"), false, true},
  };
  TempDir dir;
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  for (const Case& c : cases) {
    run_case(dir, server->port(), c);
  }
}

// The option is matched without regard to case, while the reply writes it in lower case. An
// HTTP/1.0 reply names keep-alive when granted, but a close by default is not announced.
TEST(Framing, ConnectionReuseByVersionAndConnectionHeader) {
  const std::string reply_1_1 = teapot("HTTP/1.1", length(16) + kTextType) + kText;
  const Case cases[] = {
      {"HTTP/1.1", kText, request(), reply_1_1},
      {"HTTP/1.1 asking for close", kText, request("GET", "/", "Connection: close\r\n"),
       teapot("HTTP/1.1", length(16) + kTextType + "Connection: close\r\n") + kText, true},
      {"HTTP/1.0", kText, request("GET", "/", "", "HTTP/1.0"),
       teapot("HTTP/1.0", length(16) + kTextType) + kText, true},
      {"HTTP/1.0 asking for keep-alive", kText,
       request("GET", "/", "Connection: keep-alive\r\n", "HTTP/1.0"),
       teapot("HTTP/1.0", length(16) + kTextType + "Connection: keep-alive\r\n") + kText},
      {"HTTP/1.0 asking for Keep-Alive", kText,
       request("GET", "/", "Connection: Keep-Alive\r\n", "HTTP/1.0"),
       teapot("HTTP/1.0", length(16) + kTextType + "Connection: keep-alive\r\n") + kText},
      {"HTTP/1.1 asking for CLOSE", kText, request("GET", "/", "Connection: CLOSE\r\n"),
       teapot("HTTP/1.1", length(16) + kTextType + "Connection: close\r\n") + kText, true},
  };
  TempDir dir;
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  for (const Case& c : cases) {
    run_case(dir, server->port(), c);
  }
}

// The limit is 262144 bytes, so the 200000 and 300000 byte bodies fall on either side of it in
// both codings. Below it the body must be consumed entirely, or its bytes would be parsed as the
// next request.
TEST(Framing, UnreadRequestBodiesAreSkippedUpTo256KiB) {
  const std::string kept = teapot("HTTP/1.1", length(16) + kTextType) + kText;
  const std::string closed =
      teapot("HTTP/1.1", length(16) + kTextType + "Connection: close\r\n") + kText;
  const Case cases[] = {
      {"100 bytes", kText, post_with_body(100), kept},
      {"200000 bytes", kText, post_with_body(200000), kept},
      {"300000 bytes", kText, post_with_body(300000), closed, true},
      {"chunked, 5 bytes", kText,
       request("POST", "/", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n", kept},
      {"chunked, with an extension and a trailer", kText,
       request("POST", "/", "Transfer-Encoding: chunked\r\n") +
           "5;name=value\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n",
       kept},
      {"chunked, 200000 bytes", kText, chunked_post(200000), kept},
      {"chunked, 300000 bytes", kText, chunked_post(300000), closed, true},
  };
  TempDir dir;
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  for (const Case& c : cases) {
    run_case(dir, server->port(), c);
  }
}

// Markup is recognised in mixed case and after leading whitespace, but a UTF-8 byte order mark in
// front makes the page plain text. The explicit length 4 keeps the null byte, which a plain
// literal would lose.
TEST(Framing, SniffsTheContentTypeOfThePage) {
  struct Sniff {
    std::string page;
    std::string type;
  };
  const Sniff cases[] = {
      {"<!DoCtYpE hTmL>\n<p>pot", "text/html; charset=utf-8"},
      {"\n\r\n\t <html><p>pot", "text/html; charset=utf-8"},
      {"\xEF\xBB\xBF<!DOCTYPE HTML><p>pot", "text/plain; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {std::string("pot\0", 4), "application/octet-stream"},
  };
  TempDir dir;
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  for (const Sniff& c : cases) {
    SCOPED_TRACE(c.page);
    run_case(
        dir, server->port(),
        {"", c.page, request(),
         teapot("HTTP/1.1", length(c.page.size()) + "Content-Type: " + c.type + "\r\n") + c.page});
  }
}

TEST(Framing, LargePagesArriveWhole) {
  std::string page(3 << 20, '\0');
  std::uint32_t state = 1;
  for (char& byte : page) {
    // Unsigned arithmetic wraps modulo 2^32, and the fixed seed gives the same page on every run.
    // The top byte is used because the low bits of such a generator repeat after short periods.
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  // The first draw is 1015568748, whose top byte is 60, the character `<`.
  page[0] = '\x01'; // not text whatever the generator gave
  TempDir dir;
  dir.write_file("zelbor.html", page);
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);

  auto client = Client::connect(server->port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(request()));
  const std::string chunked = client->read_reply();
  EXPECT_EQ(mask_date(reply_head(chunked)),
            teapot("HTTP/1.1", "Content-Type: application/octet-stream\r\n"
                               "Transfer-Encoding: chunked\r\n"));
  // These seven bytes are the CRLF that ends the last data chunk, the zero-size chunk and the
  // empty trailer.
  EXPECT_EQ(chunked.substr(chunked.size() - 7), "\r\n0\r\n\r\n");
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(reply_body(chunked) == page);

  // Reuses the connection the chunked reply left open. HTTP/1.0 has no chunked coding, so here the
  // close marks the end of the body and this must be the last request.
  ASSERT_TRUE(client->send(request("GET", "/", "", "HTTP/1.0")));
  const std::string closed = client->read_to_close().value_or("still open");
  EXPECT_EQ(mask_date(reply_head(closed)),
            teapot("HTTP/1.0", "Content-Type: application/octet-stream\r\n"));
  EXPECT_TRUE(reply_body(closed) == page);
}

} // namespace
} // namespace zelbor::e2e
