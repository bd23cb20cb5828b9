// The router: canonical paths as a table and checked against the quick canonical test over
// every short path, HTML escaping for redirect bodies, and whole replies for redirects,
// asterisk-form requests and paths that reach the registered handler.
#include "http/memory_sink.h"
#include "http/request_parser.h"
#include "router/router.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace zelbor::router {
namespace {

using http::MemorySink;
using http::parse_request_head;
using http::ReplyContext;
using http::ReplyWriter;
using http::Request;
using http::RequestError;
using http::TargetForm;

// EscapeHtml's test uses this pair too, with `path` as the raw text and `expected` as the escaped
// one.
struct PathCase {
  const char* path;
  const char* expected;
};

// Checks a row from both ends: `path` must turn into `expected`, and `expected` must come back
// unchanged. For "/a//b" the quick test has to say no, and for its result "/a/b" yes.
void expect_canonical(const PathCase& c) {
  SCOPED_TRACE(std::string("path \"") + c.path + "\"");
  EXPECT_EQ(canonical_path(c.path), c.expected);
  // The string_view makes == compare characters; two const char* would compare addresses.
  EXPECT_EQ(is_canonical_path(c.path), std::string_view(c.path) == c.expected);
  EXPECT_TRUE(is_canonical_path(c.expected));
  EXPECT_EQ(canonical_path(c.expected), c.expected);
}

TEST(CanonicalPath, ResolvesSlashesAndDotSegments) {
  // Segments are resolved left to right: in "/a/b/c/./../../g" the "." vanishes, the first ".."
  // removes c and the second b, leaving "/a/g". Escapes are looked at once, without a second
  // decoding, so "%252e" is no dot, and "%2f" does not separate segments.
  const PathCase cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"///a", "/a"},
      {"/a", "/a"},
      {"/a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../../b", "/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/c/./../../g", "/a/g"},
      // A trailing slash stays.
      {"/a/", "/a/"},
      {"/a//", "/a/"},
      {"/a/b/", "/a/b/"},
      {"/a/./", "/a/"},
      {"/a/b/../", "/a/"},
      // Never above the root.
      {"/..", "/"},
      {"/../", "/"},
      {"/../../x", "/x"},
      {"/a/../..", "/"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/..", "/"},
      // Escaped dots count as dots.
      {"/a/%2e/b", "/a/b"},
      {"/a/%2E/b", "/a/b"},
      {"/a/%2e%2e/b", "/b"},
      {"/a/.%2e/b", "/b"},
      {"/a/%2e./b", "/b"},
      {"/a/%2E%2e/../b", "/b"},
      {"/%2e%2e/%2e%2e/x", "/x"},
      // Segments that only look like dots stay.
      {"/a%2eb", "/a%2eb"},
      {"/a/...", "/a/..."},
      {"/a/.b", "/a/.b"},
      {"/a/..b/", "/a/..b/"},
      {"/a/b..", "/a/b.."},
      {"/a/%2e%2f", "/a/%2e%2f"},
      {"/a/%252e/b", "/a/%252e/b"},
      {"/a/%2e%2e%2e", "/a/%2e%2e%2e"},
      {"/a/%2f/b", "/a/%2f/b"},
  };
  for (const PathCase& c : cases) {
    expect_canonical(c);
  }
}

TEST(CanonicalPath, DotSegmentAtTheEndNamesTheDirectory) {
  // RFC 3986, section 5.2.4: a final "." or ".." segment leaves the slash before it, so the
  // canonical path still names the directory.
  const PathCase cases[] = {
      {"/a/.", "/a/"},        {"/a/b/..", "/a/"}, {"/a/%2e", "/a/"},
      {"/a/b/%2e%2e", "/a/"}, {"/a//.", "/a/"},
  };
  for (const PathCase& c : cases) {
    expect_canonical(c);
  }
}

// Every path of up to six pieces drawn from "/", ".", "a" and "%2e": the quick test must agree
// with building the canonical form, and the canonical form must hold no empty or dot segment.
TEST(CanonicalPath, QuickTestAgreesOnEveryShortPath) {
  // "%2e" counts as one piece, so six pieces are enough for mixed forms such as "/a/.%2e". Paths
  // without a leading slash come up as well.
  const std::string_view pieces[] = {"/", ".", "a", "%2e"};
  std::vector<std::string> paths = {""};
  std::vector<std::string> frontier = {""};
  // At the start of a round `frontier` holds the strings of length - 1 pieces. Each round makes
  // four times as many, 4 up to 4096, which with the empty path gives 5461 paths.
  for (int length = 1; length <= 6; ++length) {
    std::vector<std::string> next;
    for (const std::string& path : frontier) {
      for (const std::string_view piece : pieces) {
        next.push_back(path + std::string(piece));
      }
    }
    // The copy has to come before the move below, which leaves `next` with unspecified contents.
    paths.insert(paths.end(), next.begin(), next.end());
    frontier = std::move(next);
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE("path \"" + path + "\"");
    const std::string canonical = canonical_path(path);
    ASSERT_EQ(is_canonical_path(path), canonical == path);
    // This must stand before front(), which is undefined on an empty string. ASSERT also ends the
    // test at the first bad path instead of reporting thousands.
    ASSERT_FALSE(canonical.empty());
    ASSERT_EQ(canonical.front(), '/');
    ASSERT_EQ(canonical.find("//"), std::string::npos);
    ASSERT_TRUE(is_canonical_path(canonical));
    ASSERT_EQ(canonical_path(canonical), canonical);
  }
}

// Unlike canonical_path, escaping is not idempotent: the & of an existing "&amp;" is escaped
// again, giving "&amp;amp;". Bytes outside ASCII and percent escapes pass through unchanged.
TEST(EscapeHtml, WritesTheFiveCharactersAsReferences) {
  const PathCase cases[] = {
      {"", ""},
      {"/plain/path?x=1", "/plain/path?x=1"},
      {"&", "&amp;"},
      {"<>", "&lt;&gt;"},
      {"\"'", "&#34;&#39;"},
      {"/a?x=1&y=<b>&z=\"'", "/a?x=1&amp;y=&lt;b&gt;&amp;z=&#34;&#39;"},
      {"&amp;", "&amp;amp;"},
      {"caf\xc3\xa9 %26", "caf\xc3\xa9 %26"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(escape_html(c.path), c.expected);
  }
}

// What the handler registered for "/" saw, so a test can tell whether the request reached it.
struct Seen {
  int calls = 0;
  bool file_given = false;
  std::string path;
  std::string method;
};
// Global because the handler is a plain function with no argument for test state. It describes the
// latest request passed to serve, and holds copies of path and method that outlive that Request.
Seen seen;

// No file of this name is opened here; the router hands the name back and serve supplies an empty
// buffer as the contents.
constexpr const char* kPageFile = "page.html";

// Status 418 and the body "page" differ from the router's own 301 and 400 replies, so the reply
// text also shows who answered.
void page(ReplyWriter& reply, const Request& request, FileContents* file) {
  ++seen.calls;
  seen.file_given = file != nullptr;
  seen.path = std::string(request.path);
  seen.method = std::string(request.method);
  reply.set_status(418);
  reply.write("page");
}

struct Served {
  std::string text;
  bool close = false;
  // Counts calls to `page` alone; a request answered by `other` leaves it at 0.
  int handler_calls = 0;
};

// Parses `head`, answers it as the connection does (router, then finish) and returns the wire.
Served serve(const Router& router, const std::string& head) {
  Request request;
  // EXPECT, since ASSERT cannot be used in a function that returns a value; after a parse error
  // the rest still runs.
  EXPECT_EQ(parse_request_head(head, request), RequestError::none) << head;
  ReplyContext context;
  // The writer is built from these fields, not from the request. The expected replies depend on
  // them: HEAD gets no body or Content-Length, and HTTP/1.0 gets its own version in the status
  // line.
  context.version_minor = request.version_minor;
  context.head_request = request.is_head();
  context.client_close = request.connection_close;
  context.client_keep_alive = request.connection_keep_alive;
  MemorySink sink;
  ReplyWriter reply(sink, context);
  // Without this reset calls would add up over a table's rows, and the checks for exactly one call
  // would fail from the second handled request on.
  seen = Seen{};
  // The transport reads the file the router names, and only then has the request answered.
  const char* file = router.file_to_read(request);
  FileContents contents{Buffer{}};
  router.serve(reply, request, file != nullptr ? &contents : nullptr);
  // The sink is read after this, because the writer may hold a short reply back until it is
  // finished.
  reply.finish();
  // A file is read exactly for the requests that reach the handler routed with it, which gets
  // what was read.
  EXPECT_EQ(file != nullptr, seen.calls == 1);
  // When `page` was not called, the reset has left file_given false, so this also holds for
  // redirects, refusals and requests that went to `other`.
  EXPECT_EQ(seen.file_given, seen.calls == 1);
  if (file != nullptr) {
    EXPECT_STREQ(file, kPageFile);
  }
  return {sink.text(), reply.close_after_reply(), seen.calls};
}

const std::string kDateLine = "Date: " + std::string(MemorySink::kDate) + "\r\n";

// Takes the location already escaped, so the tables spell the escaping out by hand and do not lean
// on escape_html.
std::string redirect_body(std::string_view escaped_location) {
  return "<a href=\"" + std::string(escaped_location) + "\">Moved Permanently</a>.\n\n";
}

// The Location header carries the raw location and the link the escaped one. Content-Length counts
// the escaped body with its two newlines: 37 bytes for "/b".
std::string get_redirect(std::string_view location, std::string_view escaped_location) {
  const std::string body = redirect_body(escaped_location);
  return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Location: " +
         std::string(location) + "\r\n" + kDateLine +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Router, RedirectsToTheCanonicalPath) {
  Router router;
  // "/" matches every path, so a count of 0 below means the redirect was sent before any handler
  // was chosen.
  router.handle("/", page, kPageFile);
  struct Case {
    const char* name;
    std::string head;
    std::string expected;
  };
  // The query moves to the new location unchanged, while scheme and host of an absolute-form
  // target are dropped. Only GET gets the link body; HEAD keeps its Content-Type, other methods
  // lose both.
  const Case cases[] = {
      {"GET, doubled slash", "GET /a//b HTTP/1.1\r\nHost: h\r\n\r\n", get_redirect("/a/b", "/a/b")},
      {"GET, dot segment and query", "GET /a/./b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       get_redirect("/a/b?x=1", "/a/b?x=1")},
      {"GET, above the root", "GET /a/../../b HTTP/1.1\r\nHost: h\r\n\r\n",
       get_redirect("/b", "/b")},
      {"GET, escaped dots", "GET /a/%2E%2e/b HTTP/1.1\r\nHost: h\r\n\r\n",
       get_redirect("/b", "/b")},
      {"GET, query to escape in the body", "GET //x?a=1&b='<c>' HTTP/1.1\r\nHost: h\r\n\r\n",
       get_redirect("/x?a=1&b='<c>'", "/x?a=1&amp;b=&#39;&lt;c&gt;&#39;")},
      {"GET, absolute-form without a path", "GET http://h HTTP/1.1\r\nHost: h\r\n\r\n",
       get_redirect("/", "/")},
      {"GET, absolute-form", "GET http://h//a?q HTTP/1.1\r\nHost: h\r\n\r\n",
       get_redirect("/a?q", "/a?q")},
      {"HEAD: type but no body", "HEAD /a//b HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /a/b\r\n" +
           kDateLine + "\r\n"},
      {"POST: neither type nor body", "POST /a//b HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b\r\n" + kDateLine +
           "Content-Length: 0\r\n\r\n"},
      {"PUT: neither type nor body", "PUT /a/./b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b?x=1\r\n" + kDateLine +
           "Content-Length: 0\r\n\r\n"},
      {"get in lower case is another method", "get /a//b HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b\r\n" + kDateLine +
           "Content-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Served served = serve(router, c.head);
    EXPECT_EQ(served.text, c.expected);
    EXPECT_EQ(served.handler_calls, 0);
    EXPECT_FALSE(served.close);
  }
}

TEST(Router, RefusesAsteriskFormOtherThanOptions) {
  Router router;
  router.handle("/", page, kPageFile);
  struct Case {
    const char* name;
    std::string head;
    std::string expected;
  };
  const Case cases[] = {
      {"GET * HTTP/1.1", "GET * HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n" + kDateLine +
           "Content-Length: 0\r\n\r\n"},
      {"HEAD * HTTP/1.1", "HEAD * HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n" + kDateLine + "\r\n"},
      {"GET * HTTP/1.0", "GET * HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\n" + kDateLine + "Content-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Served served = serve(router, c.head);
    EXPECT_EQ(served.text, c.expected);
    EXPECT_EQ(served.handler_calls, 0);
    // Holds for HTTP/1.0 too, where closing is the default and the reply therefore has no
    // Connection header.
    EXPECT_TRUE(served.close);
  }
}

TEST(Router, CanonicalPathsReachTheHandler) {
  Router router;
  router.handle("/", page, kPageFile);
  struct Case {
    std::string head;
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/"},
      {"GET /a/b HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a/b"},
      {"POST /any/path?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "POST", "/any/path"},
      {"DELETE /a/ HTTP/1.1\r\nHost: h\r\n\r\n", "DELETE", "/a/"},
      {"BREW /pot/. HTTP/1.0\r\n\r\n", "BREW", nullptr}, // not canonical: redirected
      {"BREW /pot HTTP/1.0\r\n\r\n", "BREW", "/pot"},
      {"GET /a%2eb/.../%41 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a%2eb/.../%41"},
      {"GET http://other.example/a HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a"},
      {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", "CONNECT", ""}, // routed as "/"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const Served served = serve(router, c.head);
    // A null path marks a redirected row. Skipping it here matters, as comparing a std::string
    // with a null pointer is undefined.
    if (c.path == nullptr) {
      EXPECT_EQ(served.handler_calls, 0);
      continue;
    }
    EXPECT_EQ(served.handler_calls, 1);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, c.path);
    // Nine characters cover "HTTP/1.1 " and "HTTP/1.0 " alike; the next 18 are the status, the
    // reason and the line end.
    EXPECT_EQ(served.text.substr(9, 18), "418 I'm a teapot\r\n");
    EXPECT_EQ(served.text.substr(served.text.size() - 4), "page");
  }
}

// Leaves `seen` alone, which is how the test below tells it from `page`.
void other(ReplyWriter& reply, const Request&, FileContents* file) {
  EXPECT_EQ(file, nullptr) << "routed without a file";
  reply.set_status(202);
}

TEST(Router, LongestMatchingPatternWins) {
  Router router;
  router.handle("/", page, kPageFile);
  router.handle("/api/", other);
  router.handle("/exact", other);
  struct Case {
    const char* target;
    bool reaches_page;
  };
  // A pattern ending in a slash covers everything beneath it, and one without matches that path
  // alone. So "/api", "/exact/" and "/exactly" fall back to "/". The targets are all canonical, so
  // 0 calls means `other` answered, not a redirect.
  const Case cases[] = {
      {"/", true},       {"/api", true},    {"/api/", false},   {"/api/x/y", false},
      {"/exact", false}, {"/exact/", true}, {"/exactly", true}, {"/other", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The checks inside serve apply here as well: file_to_read must pick the same route as the
    // router's serve, and name no file for `other`.
    const Served served =
        serve(router, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(served.handler_calls, c.reaches_page ? 1 : 0);
  }
}

} // namespace
} // namespace zelbor::router
