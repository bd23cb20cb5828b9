// The server end to end: the page and its 500 reply, both address families, concurrency,
// pipelining and clients that go away.
#include "e2e/support/server_process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelbor::e2e {
namespace {

// Runs a real server process over a temporary directory whose zelbor.html is the page served, and
// talks to it through plain client sockets. Replies are compared as whole strings, so the order of
// headers counts as much as their values; mask_date first levels out the one header that changes
// from run to run. The server's standard error is checked beside the replies: a failed page read
// must add one line, good replies and lost clients none. A server must have a valid pid before its
// port is used, hence the assertion after each start.
const std::string kHtmlPage = "<!DocType HTML>\n<title>pot</title>\n";
const std::string kHtmlReply = "HTTP/1.1 418 I'm a teapot\r\nDate: <date>\r\nContent-Length: 35\r\n"
                               "Content-Type: text/html; charset=utf-8\r\n\r\n" +
                               kHtmlPage;
// The header order differs from the page reply: here Date comes after the content headers. The
// length 48 counts the text's final newline.
const std::string kErrorReply =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 48\r\n\r\n"
    "Internal Server Error: Could not read HTML file\n";

// The counter is an int because a char could not reach 256, and the loop would not end. The result
// includes NUL, CR and LF, so a page treated as text anywhere on the way would come back changed.
std::string every_byte_value() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) {
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

// Only text ended by a newline counts as a line: "a\nb" gives just "a", and empty input gives an
// empty vector. Log lines can therefore be counted by the size of the result.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Sends `bytes` on a fresh connection and returns the one reply.
std::string exchange(int port, const std::string& bytes, bool ipv6 = false) {
  auto client = Client::connect(port, ipv6);
  if (!client || !client->send(bytes)) {
    // No expected reply equals this text, so a failed connection or send shows up as a mismatch in
    // the caller's own check.
    return "<no connection>";
  }
  return mask_date(client->read_reply());
}

TEST(Serving, AnyMethodAndPathGetsThePageByteForByte) {
  struct Case {
    std::string page;
    std::string reply_head;
  };
  const Case pages[] = {
      {kHtmlPage, "HTTP/1.1 418 I'm a teapot\r\nDate: <date>\r\nContent-Length: 35\r\n"
                  "Content-Type: text/html; charset=utf-8\r\n\r\n"},
      {every_byte_value(), "HTTP/1.1 418 I'm a teapot\r\nDate: <date>\r\nContent-Length: 256\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n"},
  };
  // The second request carries a body of exactly the three bytes it announces; method, path, query
  // and body must make no difference to the reply.
  const std::string requests[] = {
      request(),
      request("POST", "/any/path?x=1", "Content-Length: 3\r\n") + "a=b",
  };
  TempDir dir;
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  for (const Case& c : pages) {
    // The page is first written after the server has started and is replaced between rounds, so a
    // server that kept the page from its start would fail here.
    dir.write_file("zelbor.html", c.page);
    for (const std::string& bytes : requests) {
      SCOPED_TRACE(bytes.substr(0, bytes.find('\r')) + " for a page of " +
                   std::to_string(c.page.size()) + " bytes");
      EXPECT_EQ(exchange(server->port(), bytes), c.reply_head + c.page);
    }
  }
  EXPECT_EQ(server->standard_error(), "");
}

TEST(Serving, UnreadablePageGets500AndOneLogLineUntilItIsBack) {
  struct Case {
    const char* name;
    void (*make_unreadable)(const TempDir& dir);
    std::string error_text;
  };
  // The causes fail at different steps: a missing or forbidden file cannot be opened, while a
  // directory opens and fails only when read. That is why the log texts begin with "open" or
  // "read".
  const Case cases[] = {
      {"missing", [](const TempDir& dir) { dir.remove_file("zelbor.html"); },
       "open zelbor.html: no such file or directory"},
      {"directory",
       [](const TempDir& dir) {
         dir.remove_file("zelbor.html");
         std::filesystem::create_directory(dir.file("zelbor.html"));
       },
       "read zelbor.html: is a directory"},
      {"no read permission",
       [](const TempDir& dir) { ::chmod(dir.file("zelbor.html").c_str(), 0200); },
       "open zelbor.html: permission denied"},
  };
  // The stamp takes 20 characters: 10 for the date, a space, 8 for the time and a final space. The
  // checks below split the line at that point.
  static const std::regex kStamp("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  TempDir dir;
  dir.write_file("zelbor.html", kHtmlPage);
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  // Counts the lines expected so far, since the log accumulates over the cases. It goes up only
  // for cases that run, so a skipped one does not upset the later checks.
  std::size_t log_lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "no read permission" && ::geteuid() == 0) {
      continue; // root reads the file whatever its mode says
    }
    c.make_unreadable(dir);
    EXPECT_EQ(exchange(server->port(), request()), kErrorReply);
    // The line is written before the reply leaves, so it is there without waiting.
    const std::vector<std::string> lines = lines_of(server->standard_error());
    ASSERT_EQ(lines.size(), ++log_lines);
    const std::string& line = lines.back();
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), kStamp)) << line;
    EXPECT_EQ(line.substr(20), "Error reading HTML file: " + c.error_text);

    // What the case left under this name, a directory or a file with mode 0200, has to go first so
    // that the page is created afresh and readable.
    dir.remove_file("zelbor.html");
    dir.write_file("zelbor.html", kHtmlPage);
    EXPECT_EQ(exchange(server->port(), request()), kHtmlReply);
    EXPECT_EQ(lines_of(server->standard_error()).size(), log_lines);
  }
}

TEST(Serving, ErrorReplyIsFramedLikeAnyOther) {
  // Starts after the HTTP version and stops before the blank line, so that each case can put its
  // own version in front and a Connection header behind.
  const std::string error_headers =
      " 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 48\r\n";
  const std::string text = "Internal Server Error: Could not read HTML file\n";
  struct Case {
    std::string sent;
    std::string reply;
    bool closes;
  };
  // HEAD announces 48 bytes but carries no body. HTTP/1.0 closes unless keep-alive is asked for,
  // and the reply then confirms it; HTTP/1.1 stays open unless told to close.
  const Case cases[] = {
      {request("HEAD"), "HTTP/1.1" + error_headers + "\r\n", false},
      {request("GET", "/", "Connection: close\r\n"),
       "HTTP/1.1" + error_headers + "Connection: close\r\n\r\n" + text, true},
      {request("GET", "/", "", "HTTP/1.0"), "HTTP/1.0" + error_headers + "\r\n" + text, true},
      {request("GET", "/", "Connection: keep-alive\r\n", "HTTP/1.0"),
       "HTTP/1.0" + error_headers + "Connection: keep-alive\r\n\r\n" + text, false},
  };
  TempDir dir;
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  // No page is ever written here, so every request costs one log line, HEAD included. The totals
  // after the four cases are 2, 3, 4 and 6, because the cases that stay open send a second
  // request.
  std::size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    auto client = Client::connect(server->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(c.sent));
    ++requests;
    if (c.closes) {
      EXPECT_EQ(mask_date(client->read_to_close().value_or("still open")), c.reply);
    } else {
      // The reader must be told that this is a HEAD reply, or it would wait for the 48 bytes that
      // Content-Length announces.
      EXPECT_EQ(mask_date(client->read_reply(c.sent.rfind("HEAD", 0) == 0)), c.reply);
      // A second exchange on the same connection proves the framing: any stray byte after the
      // first reply would appear at the start of this one.
      ASSERT_TRUE(client->send(request()));
      ++requests;
      EXPECT_EQ(mask_date(client->read_reply()), kErrorReply);
    }
    EXPECT_EQ(lines_of(server->standard_error()).size(), requests);
  }
}

TEST(Serving, RequestsDeliveredOneByteAtATime) {
  TempDir dir;
  dir.write_file("zelbor.html", kHtmlPage);
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  auto client = Client::connect(server->port());
  ASSERT_TRUE(client);
  // Without this option the kernel may gather small writes into larger segments, and the server
  // would see fewer partial reads.
  const int on = 1;
  ::setsockopt(client->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Covers a body with a length, a chunked body and no body. If either body's end were misjudged,
  // the next request line would be read from the wrong place and the replies would differ.
  const std::string sent = request("POST", "/", "Content-Length: 5\r\n") + "hello" +
                           request("POST", "/", "Transfer-Encoding: chunked\r\n") +
                           "3\r\nabc\r\n0\r\n\r\n" + request();
  for (const char byte : sent) {
    ASSERT_TRUE(client->send(std::string_view(&byte, 1)));
  }
  for (int reply = 0; reply < 3; ++reply) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(mask_date(client->read_reply()), kHtmlReply);
  }
}

TEST(Serving, AnswersOnIpv4AndIpv6Loopback) {
  TempDir dir;
  dir.write_file("zelbor.html", kHtmlPage);
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
    EXPECT_EQ(exchange(server->port(), request(), ipv6), kHtmlReply);
  }
}

TEST(Serving, IdleConnectionsDelayNoOne) {
  TempDir dir;
  dir.write_file("zelbor.html", kHtmlPage);
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  // Several of each, so that whatever spreads connections over threads, every thread holds
  // one that never completes its request.
  std::vector<Client> silent;
  // The vectors keep the clients alive, and so their connections open, while the others are
  // served.
  std::vector<Client> half_sent;
  for (int i = 0; i < 8; ++i) {
    auto quiet = Client::connect(server->port());
    auto slow = Client::connect(server->port());
    ASSERT_TRUE(quiet && slow);
    // Stops in the middle of the Host value; the "host" sent further down completes it to
    // "localhost", so the server must have kept the partial head.
    ASSERT_TRUE(slow->send("GET / HTTP/1.1\r\nHost: local"));
    silent.push_back(std::move(*quiet));
    half_sent.push_back(std::move(*slow));
  }
  auto first = Client::connect(server->port());
  auto second = Client::connect(server->port());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->send(request()));
  ASSERT_TRUE(second->send(request("POST")));
  // Read in the reverse order of sending, as neither client's reply may depend on the other being
  // read.
  EXPECT_EQ(mask_date(second->read_reply()), kHtmlReply);
  EXPECT_EQ(mask_date(first->read_reply()), kHtmlReply);

  for (Client& client : half_sent) {
    ASSERT_TRUE(client.send("host\r\n\r\n"));
    EXPECT_EQ(mask_date(client.read_reply()), kHtmlReply);
  }
  for (Client& client : silent) {
    ASSERT_TRUE(client.send(request()));
    EXPECT_EQ(mask_date(client.read_reply()), kHtmlReply);
  }
}

TEST(Serving, PipelinedRequestsAreAnsweredInOrderOnAnOpenConnection) {
  TempDir dir;
  dir.write_file("zelbor.html", kHtmlPage);
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  auto client = Client::connect(server->port());
  ASSERT_TRUE(client);
  // All three requests go out in one send, so the server has to find where each ends, including
  // the four-byte body in the middle.
  ASSERT_TRUE(client->send(request("HEAD") + request("POST", "/p", "Content-Length: 4\r\n") +
                           "body" + request("GET", "/a//b")));
  EXPECT_EQ(mask_date(client->read_reply(true)),
            "HTTP/1.1 418 I'm a teapot\r\nDate: <date>\r\nContent-Length: 35\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n");
  EXPECT_EQ(mask_date(client->read_reply()), kHtmlReply);
  // The doubled slash in "/a//b" is answered with a redirect to the cleaned path instead of the
  // page, and the connection must survive that too.
  EXPECT_EQ(mask_date(client->read_reply()),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /a/b\r\nDate: <date>\r\nContent-Length: 39\r\n\r\n"
            "<a href=\"/a/b\">Moved Permanently</a>.\n\n");
  EXPECT_TRUE(client->silent_for(50ms)); // still open, and nothing more was answered
  ASSERT_TRUE(client->send(request()));
  EXPECT_EQ(mask_date(client->read_reply()), kHtmlReply);
}

TEST(Serving, ClientsThatGoAwayCostNoLogLineAndNoServer) {
  // Larger than what the socket buffers on both sides can hold, so the server is still
  // writing when the client resets.
  const std::string big_page(16 << 20, 'z');
  TempDir dir;
  dir.write_file("zelbor.html", big_page);
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);

  struct Case {
    const char* name;
    std::string sent;
    bool reset;
  };
  // Clients without a reset just go out of scope at the end of their round.
  const Case cases[] = {
      {"nothing sent", "", false},
      {"half a request head", "GET / HTTP/1.1\r\nHo", false},
      {"half a request body", request("POST", "/", "Content-Length: 10\r\n") + "abc", true},
      {"request, then close before reading", request(), false},
      {"request, then reset mid-body", request(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::connect(server->port());
    ASSERT_TRUE(client);
    // A small receive buffer on the client leaves less room for the reply, so the server stays
    // blocked on the 16 MiB page. It is set before the request is sent.
    const int small = 4096;
    ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(client->send(c.sent));
    if (c.reset) {
      // Only the complete request can count on a reply. Receiving some of it before the reset
      // ensures that the server has begun to write; the half-sent body is reset without waiting.
      if (c.sent == request()) {
        char some[1024];
        ASSERT_GT(::recv(client->fd(), some, sizeof some, 0), 0);
      }
      client->reset();
    }
  }
  // The server still serves the whole page, and none of the above was logged.
  auto client = Client::connect(server->port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(request()));
  const std::string reply = client->read_reply();
  EXPECT_EQ(reply_body(reply), big_page);
  // A missing line can only be shown by waiting, so late messages about the lost clients get 200
  // ms to appear.
  EXPECT_FALSE(server->wait_for_log_lines(1, 200ms)) << server->standard_error();
}

} // namespace
} // namespace zelbor::e2e
