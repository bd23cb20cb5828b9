// Which requests reach the page: redirects to the canonical path, the asterisk-form replies, and
// the fixed raw refusals of requests that cannot be read, each answered once and then closed.
#include "e2e/support/server_process.h"

#include <gtest/gtest.h>

namespace zelbor::e2e {
namespace {

// Sixteen bytes long, the number written by hand into the Content-Length of the expected page
// replies, so changing this text means changing those too.
const std::string kPage = "<html>pot</html>";
// Replies are compared as whole strings, so header order and spelling count. The literal <date>
// stands where mask_date has replaced the changing Date value. Built from kPage, which must stay
// defined above it because globals in one file are initialized in order.
const std::string kPageReply = "HTTP/1.1 418 I'm a teapot\r\nDate: <date>\r\nContent-Length: 16\r\n"
                               "Content-Type: text/html; charset=utf-8\r\n\r\n" +
                               kPage;
// Begins with the CRLF that ends the status line and finishes with the empty line, so it fits
// directly between a status line and a body. It has no Content-Length: the close marks the end of
// the body.
const std::string kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
const std::string kBadRequest = "HTTP/1.1 400 Bad Request" + kErrorHeaders + "400 Bad Request";

// The same text serves as the rest of the status line and as the body. Code 400, phrase Bad
// Request and reason "malformed Host header" give "HTTP/1.1 400 Bad Request: malformed Host
// header", then the headers, then "400 Bad Request: malformed Host header".
std::string refusal(const std::string& code, const std::string& phrase, const std::string& reason) {
  const std::string text = code + " " + phrase + ": " + reason;
  return "HTTP/1.1 " + text + kErrorHeaders + text;
}

// Takes the target twice because the Location header carries it raw while the link in the body
// carries it HTML-escaped; the two differ only when the target has characters such as & or <.
std::string redirect(const std::string& location, const std::string& escaped) {
  // The two newlines count towards Content-Length. For /a/b the body is 39 bytes, the number the
  // HTTP/1.0 case spells out by hand.
  const std::string body = "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n";
  return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Location: " +
         location + "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A request whose head, from the method to the final empty line, is `bytes` long.
std::string head_of_size(std::size_t bytes) {
  const std::string start = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  // The fixed parts take 41 + 4 = 45 bytes, so 1 MiB (1048576) leaves 1048531 fill bytes. `bytes`
  // must be at least 45: the subtraction is unsigned and would wrap to a huge length.
  return start + std::string(bytes - start.size() - end.size(), 'f') + end;
}

// One row of a test table. Rows are brace-initialized by position, so the field order matters, and
// a row that stops after `reply` expects an open connection and a reply to something other than
// HEAD.
struct Case {
  std::string name;
  std::string sent;
  std::string reply; // Date masked
  bool closes = false;
  // Handed to read_reply for a reply to HEAD, which ends at its headers. Used only when the
  // connection stays open.
  bool head = false;
};

// Sends the case's bytes and then one more request. A reply that keeps the connection must be
// followed by the page for that request; one that closes it must be all that ever arrives.
void run_case(int port, const Case& c) {
  SCOPED_TRACE(c.name);
  auto client = Client::connect(port);
  ASSERT_TRUE(client);
  client->send(c.sent); // may fail once the server has refused and closed
  // Sent before anything is read, so it is already on its way when the server decides whether to
  // go on. Its result is ignored for the same reason as the one above.
  client->send(request());
  if (c.closes) {
    const std::optional<std::string> everything = client->read_to_close();
    // A fatal assertion here returns from run_case only; the calling loop goes on with its next
    // case.
    ASSERT_TRUE(everything) << "still open";
    // Compares all bytes up to the close, so a second reply, whether to the follow-up request or
    // to leftover body bytes, fails the case.
    EXPECT_EQ(mask_date(*everything), c.reply);
  } else {
    EXPECT_EQ(mask_date(client->read_reply(c.head)), c.reply);
    // Getting the page here also shows that the server consumed exactly the first request: unread
    // body bytes would be taken as the start of the next one.
    EXPECT_EQ(mask_date(client->read_reply()), kPageReply);
  }
}

// GoogleTest builds a new fixture for each test, so each test has its own directory and server
// process, while the cases within one test share that server and open their own connections.
class Admission : public testing::Test {
protected:
  void SetUp() override {
    dir_.write_file("zelbor.html", kPage);
    server_ = ServerProcess::start(dir_.path());
    // A fatal failure in SetUp keeps the test body from running against a server that did not
    // start.
    ASSERT_GT(server_->pid(), 0);
  }
  int port() const { return server_->port(); }

  // Declared before server_, so it is destroyed after it and the directory outlives the server
  // object.
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(Admission, NonCanonicalPathsAreRedirected) {
  // The rows show that .. stops at the root (/a/../../b becomes /b), that the query survives, and
  // that an absolute target loses its host in Location. The form also depends on the method: GET
  // gets a link as its body, HEAD only the headers, POST an empty body and no Content-Type.
  const Case cases[] = {
      {"GET /a//b", request("GET", "/a//b"), redirect("/a/b", "/a/b")},
      {"GET /a/./b?x=1", request("GET", "/a/./b?x=1"), redirect("/a/b?x=1", "/a/b?x=1")},
      {"GET /a/../../b", request("GET", "/a/../../b"), redirect("/b", "/b")},
      {"GET /..", request("GET", "/.."), redirect("/", "/")},
      {"GET /a//b/ keeps the trailing slash", request("GET", "/a//b/"), redirect("/a/b/", "/a/b/")},
      {"absolute form with an empty path", request("GET", "http://elsewhere.example"),
       redirect("/", "/")},
      {"query with & < > \" '", request("GET", "/a//b?q=&<>\"'"),
       redirect("/a/b?q=&<>\"'", "/a/b?q=&amp;&lt;&gt;&#34;&#39;")},
      {"HEAD /a//b", request("HEAD", "/a//b"),
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /a/b\r\nDate: <date>\r\n\r\n",
       false, true},
      {"POST /a//b with a body", request("POST", "/a//b", "Content-Length: 4\r\n") + "body",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b\r\nDate: <date>\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"HTTP/1.0 GET /a//b", request("GET", "/a//b", "", "HTTP/1.0"),
       "HTTP/1.0 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /a/b\r\nDate: <date>\r\nContent-Length: 39\r\n\r\n"
       "<a href=\"/a/b\">Moved Permanently</a>.\n\n",
       true},
  };
  for (const Case& c : cases) {
    run_case(port(), c);
  }
}

TEST_F(Admission, AsteriskFormIsAnsweredWithoutThePage) {
  // The 400 for GET * is an ordinary reply with Date and an empty body, unlike the raw refusals
  // built from kErrorHeaders. The HTTP/1.0 rows expect a close though their replies have no
  // Connection header.
  const Case cases[] = {
      {"OPTIONS *", request("OPTIONS", "*"),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n"},
      {"OPTIONS * with a body", request("OPTIONS", "*", "Content-Length: 10\r\n") + "0123456789",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n"},
      {"OPTIONS * HTTP/1.0", request("OPTIONS", "*", "", "HTTP/1.0"),
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n", true},
      {"GET *", request("GET", "*"),
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       true},
      {"GET * HTTP/1.0", request("GET", "*", "", "HTTP/1.0"),
       "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    run_case(port(), c);
  }
}

TEST_F(Admission, CanonicalPathsReachThePageWhateverTheMethod) {
  // Differs from kPageReply only in the version of the status line, since the server answers
  // HTTP/1.0 in kind.
  const std::string page_1_0 = "HTTP/1.0 418 I'm a teapot\r\nDate: <date>\r\nContent-Length: 16\r\n"
                               "Content-Type: text/html; charset=utf-8\r\n\r\n" +
                               kPage;
  // Double slashes and dots after the ? are left alone, because only the path is made canonical. A
  // missing Host is accepted in HTTP/1.0, and the last row fixes a head size that must still be
  // served.
  const Case cases[] = {
      {"GET /a/b", request("GET", "/a/b"), kPageReply},
      {"GET /a/b/", request("GET", "/a/b/"), kPageReply},
      {"slashes in the query", request("GET", "/?next=/a//b/../c"), kPageReply},
      {"PUT", request("PUT", "/", "Content-Length: 2\r\n") + "{}", kPageReply},
      {"DELETE", request("DELETE", "/x"), kPageReply},
      {"PATCH", request("PATCH", "/x?y"), kPageReply},
      {"BREW", request("BREW", "/pot"), kPageReply},
      {"M-SEARCH", request("M-SEARCH", "/"), kPageReply},
      {"absolute form, any host", request("GET", "http://elsewhere.example/a/b"), kPageReply},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", page_1_0, true},
      {"a head of exactly 1 MiB", head_of_size(1 << 20), kPageReply},
  };
  for (const Case& c : cases) {
    run_case(port(), c);
  }
}

TEST_F(Admission, UnreadableRequestsGetOneRawRefusalAndAClose) {
  const std::string missing_host = refusal("400", "Bad Request", "missing required Host header");
  const std::string bad_host = refusal("400", "Bad Request", "malformed Host header");
  const std::string bad_name = refusal("400", "Bad Request", "invalid header name");
  const std::string bad_value = refusal("400", "Bad Request", "invalid header value");
  const std::string bad_version =
      refusal("505", "HTTP Version Not Supported", "unsupported protocol version");
  // Written out because its body lacks the status code and its status line has no reason, so
  // refusal() cannot produce it.
  const std::string unsupported_coding =
      "HTTP/1.1 501 Not Implemented" + kErrorHeaders + "Unsupported transfer encoding";
  const std::string too_large = "HTTP/1.1 431 Request Header Fields Too Large" + kErrorHeaders +
                                "431 Request Header Fields Too Large";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  // Each body below looks like a request, so a server that answered it would show it.
  const std::string smuggled = "GET /a//b HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // `header` must hold complete field lines, each with its CRLF. The body is appended whatever
  // length the fields claim, which lets a case state lengths that conflict or make no sense.
  const auto with_length = [&](const std::string& header) {
    return request("POST", "/", header) + smuggled;
  };

  // Rows leave `closes` unset; the loop below sets it. The NUL row passes its length, 8, because a
  // string built from the bare literal would end at the NUL. The last row never sends the empty
  // line that ends a head, so the size alone must bring the refusal.
  const Case cases[] = {
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", missing_host},
      {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", bad_host},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", bad_host},
      {"space in a name", request("GET", "/", "Bad Name: x\r\n"), bad_name},
      {"space before the colon", request("GET", "/", "Foo : x\r\n"), bad_name},
      {"empty name", request("GET", "/", ": x\r\n"), bad_name},
      {"@ in a name", request("GET", "/", "Foo@: x\r\n"), bad_name},
      {"control byte in a value", request("GET", "/", "X: a\x01z\r\n"), bad_value},
      {"DEL in a value", request("GET", "/", "X: a\x7fz\r\n"), bad_value},
      {"NUL in a value", request("GET", "/", std::string("X: a\0z\r\n", 8)), bad_value},
      {"HTTP/2.0", request("GET", "/", "", "HTTP/2.0"), bad_version},
      {"HTTP/0.9", request("GET", "/", "", "HTTP/0.9"), bad_version},
      {"gzip coding", request("POST", "/", "Transfer-Encoding: gzip\r\n") + smuggled,
       unsupported_coding},
      {"gzip, then chunked",
       request("POST", "/", "Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n",
       unsupported_coding},
      {"no version", "GET /\r\nHost: localhost\r\n\r\n", kBadRequest},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: localhost\r\n\r\n", kBadRequest},
      {"lower-case version", request("GET", "/", "", "http/1.1"), kBadRequest},
      {"bad method character", request("G(T", "/"), kBadRequest},
      {"control byte in the target", request("GET", "/\x01"), kBadRequest},
      {"no spaces", "hello\r\n\r\n", kBadRequest},
      {"not HTTP at all", "\x16\x03\x01\x02\xfc\x01\r\n\r\n", kBadRequest},
      {"bare LF everywhere", "GET / HTTP/1.1\nHost: localhost\n\n", kBadRequest},
      {"bare LF after a field", "GET / HTTP/1.1\r\nHost: localhost\nX: y\r\n\r\n", kBadRequest},
      {"obs-fold", request("GET", "/", "X: a\r\n folded\r\n"), kBadRequest},
      {"Transfer-Encoding with Content-Length",
       with_length(chunked + "Content-Length: " + std::to_string(smuggled.size()) + "\r\n"),
       kBadRequest},
      {"differing Content-Length fields", with_length("Content-Length: 5\r\nContent-Length: 6\r\n"),
       kBadRequest},
      {"differing Content-Length list", with_length("Content-Length: 5, 6\r\n"), kBadRequest},
      {"negative Content-Length", with_length("Content-Length: -1\r\n"), kBadRequest},
      {"non-numeric chunk size", request("POST", "/", chunked) + "zz\r\n" + smuggled, kBadRequest},
      {"negative chunk size", request("POST", "/", chunked) + "-5\r\nhello\r\n0\r\n\r\n",
       kBadRequest},
      {"chunk size overflow",
       request("POST", "/", chunked) + "fffffffffffffffffffff\r\nhello\r\n0\r\n\r\n", kBadRequest},
      {"chunk data too long", request("POST", "/", chunked) + "5\r\nhelloX\r\n0\r\n\r\n",
       kBadRequest},
      {"head over 1 MiB + 4 KiB", head_of_size((1 << 20) + 4096 + 512), too_large},
      {"unterminated head over 1 MiB + 4 KiB",
       "GET / HTTP/1.1\r\nHost: localhost\r\nX-Fill: " + std::string((1 << 20) + 8192, 'f'),
       too_large},
  };
  for (const Case& c : cases) {
    // Copies the row with `closes` set to true, so run_case reads to the end of the connection and
    // accepts nothing after the refusal.
    run_case(port(), {c.name, c.sent, c.reply, true});
    // The server survives every refusal.
    auto client = Client::connect(port());
    ASSERT_TRUE(client);
    // On a new connection the send has to succeed, unlike the ones in run_case that may meet a
    // closed socket.
    ASSERT_TRUE(client->send(request()));
    EXPECT_EQ(mask_date(client->read_reply()), kPageReply) << c.name;
  }
}

// The body is itself a request for /a//b, which would be answered with a redirect to /a/b. If the
// server read it as a request, that redirect would appear in place of the page or as extra bytes
// before the close.
TEST_F(Admission, RequestBodiesNeverReadAsRequests) {
  const std::string smuggled = "GET /a//b HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", smuggled.size());
  const std::string chunks = std::string(size) + smuggled + "\r\n0\r\n\r\n";
  // Covers each way a request is answered here: page, redirect, OPTIONS * and GET *. The body has
  // to be skipped even where the reply does not depend on it, or the connection has to close.
  const Case cases[] = {
      {"Content-Length body", request("POST", "/", length) + smuggled, kPageReply},
      {"chunked body", request("POST", "/", chunked) + chunks, kPageReply},
      {"body of a redirected request", request("POST", "//", length) + smuggled,
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /\r\nDate: <date>\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"body of OPTIONS *", request("OPTIONS", "*", length) + smuggled,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n"},
      {"body of GET *", request("GET", "*", length) + smuggled,
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
       true},
      {"HTTP/1.0 body", request("POST", "/", length, "HTTP/1.0") + smuggled,
       "HTTP/1.0 418 I'm a teapot\r\nDate: <date>\r\nContent-Length: 16\r\n"
       "Content-Type: text/html; charset=utf-8\r\n\r\n" +
           kPage,
       true},
  };
  for (const Case& c : cases) {
    run_case(port(), c);
  }
}

} // namespace
} // namespace zelbor::e2e
