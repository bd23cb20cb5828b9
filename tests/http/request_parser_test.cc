// Request heads as tables: what is refused and why, what an accepted head turns into, and the
// search for the end of a head replayed with the input split at every byte. Every input sits
// in a heap buffer of exactly its size, so a read one past the end is an AddressSanitizer error.
#include "http/request_parser.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>

namespace zelbor::http {
namespace {

using namespace std::string_literals;

// Views handed out by view() point into memory this object owns, so they stay valid only while it
// lives. A test that reads a parsed request afterwards therefore keeps its ExactBytes in a local
// variable. No terminating NUL is added, so code that relied on finding one would also read past
// the end.
class ExactBytes {
public:
  explicit ExactBytes(std::string_view bytes)
      : data_(std::make_unique<char[]>(bytes.size())), size_(bytes.size()) {
    // A default-constructed string_view has a null data pointer, and memcpy does not allow null
    // pointers even for zero bytes. The empty prefixes used by the split tests come through here
    // too.
    if (size_ != 0) {
      std::memcpy(data_.get(), bytes.data(), size_);
    }
  }
  std::string_view view() const { return {data_.get(), size_}; }

private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

// Turns an error into text so that a failed comparison prints names instead of numbers. The switch
// has no default, which lets a compiler that checks enum switches warn about an enumerator without
// a case.
const char* error_name(RequestError error) {
  switch (error) {
  case RequestError::none:
    return "none";
  case RequestError::header_too_large:
    return "header_too_large";
  case RequestError::unsupported_transfer_encoding:
    return "unsupported_transfer_encoding";
  case RequestError::missing_host:
    return "missing_host";
  case RequestError::malformed_host:
    return "malformed_host";
  case RequestError::invalid_header_name:
    return "invalid_header_name";
  case RequestError::invalid_header_value:
    return "invalid_header_value";
  case RequestError::unsupported_version:
    return "unsupported_version";
  case RequestError::malformed:
    return "malformed";
  }
  // Reached only by a value with no case above. Two different errors without a case would both
  // give "?" and compare equal, so a new enumerator needs its own line in the switch.
  return "?";
}

// Only the error code leaves this function: the buffer and the request are both destroyed on
// return. It suits checks of the result alone. Tests that look into the request call
// parse_request_head themselves.
RequestError parse_exact(std::string_view head) {
  const ExactBytes bytes(head);
  Request request;
  return parse_request_head(bytes.view(), request);
}

struct ErrorCase {
  const char* name;
  // A std::string carries its own length, which the "NUL in value" row depends on. That row uses
  // the s suffix, because a plain literal converted from const char* would end at the NUL and lose
  // the rest of the head.
  std::string head;
  RequestError expected;
};

// Apart from the rows about precedence, the heads are kept acceptable except for the one defect in
// the row's name, so the expected error can be traced to that defect.
TEST(RequestParser, RefusesWhatItCannotAccept) {
  using E = RequestError;
  // Some rows fix which error wins. "GET bad HTTP/3.1" also has a bad target and no Host, yet the
  // version is reported; "X Y: a" without Host reports the field name. A length of 2^64 would wrap
  // to 0 in 64 bits and look like no body, hence its own row next to the larger number. In new
  // rows, a \x escape swallows every hex digit after it, so the next character must not be one, as
  // with the z in "a\x01z".
  const ErrorCase cases[] = {
      // Request line.
      {"no target or version", "GET\r\nHost: a\r\n\r\n", E::malformed},
      {"no version", "GET /\r\nHost: a\r\n\r\n", E::malformed},
      {"empty method", " / HTTP/1.1\r\nHost: a\r\n\r\n", E::malformed},
      {"double space", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", E::malformed},
      {"trailing space", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", E::malformed},
      {"tab separator", "GET\t/ HTTP/1.1\r\nHost: a\r\n\r\n", E::malformed},
      {"non-token method", "G@T / HTTP/1.1\r\nHost: a\r\n\r\n", E::malformed},
      {"space inside target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", E::malformed},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", E::malformed},
      {"fragment in target", "GET /a#b HTTP/1.1\r\nHost: a\r\n\r\n", E::malformed},
      // Version: a well-formed version other than 1.x is 505, a malformed one is 400.
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", E::unsupported_version},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", E::unsupported_version},
      {"HTTP/3.1 before a bad target", "GET bad HTTP/3.1\r\n\r\n", E::unsupported_version},
      {"lower-case protocol", "GET / http/1.1\r\nHost: a\r\n\r\n", E::malformed},
      {"one version digit", "GET / HTTP/1\r\nHost: a\r\n\r\n", E::malformed},
      {"two minor digits", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", E::malformed},
      {"two major digits", "GET / HTTP/11.1\r\nHost: a\r\n\r\n", E::malformed},
      {"letter as digit", "GET / HTTP/x.1\r\nHost: a\r\n\r\n", E::malformed},
      {"no protocol", "GET / 1.1\r\nHost: a\r\n\r\n", E::malformed},
      // Host (RFC 9112, section 3.2).
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", E::missing_host},
      {"HTTP/1.1 with other fields only", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", E::missing_host},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", E::malformed_host},
      {"two Host fields in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n",
       E::malformed_host},
      {"space inside Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", E::malformed_host},
      {"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", E::malformed_host},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: a.example:80/x\r\n\r\n", E::malformed_host},
      // Field names (RFC 9112, section 5.1).
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", E::invalid_header_name},
      {"tab before colon", "GET / HTTP/1.1\r\nHost: a\r\nX-A\t: b\r\n\r\n", E::invalid_header_name},
      {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: b\r\n\r\n", E::invalid_header_name},
      {"control byte in name", "GET / HTTP/1.1\r\nHost: a\r\nX\x01Y: b\r\n\r\n",
       E::invalid_header_name},
      {"non-ASCII name", "GET / HTTP/1.1\r\nHost: a\r\nX\xC3\xA9: b\r\n\r\n",
       E::invalid_header_name},
      {"line without colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", E::malformed},
      // Field values (RFC 9110, section 5.5).
      {"control byte in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n",
       E::invalid_header_value},
      {"NUL in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\0z\r\n\r\n"s, E::invalid_header_value},
      {"DEL in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7fz\r\n\r\n", E::invalid_header_value},
      {"bare CR in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rz\r\n\r\n", E::invalid_header_value},
      {"bad field reported before missing Host", "GET / HTTP/1.1\r\nX Y: a\r\n\r\n",
       E::invalid_header_name},
      // Line folding is refused (RFC 9112, section 5.2).
      {"obs-fold with space", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", E::malformed},
      {"obs-fold with tab", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n\tb\r\n\r\n", E::malformed},
      {"whitespace before the first field", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", E::malformed},
      // Transfer-Encoding (RFC 9112, sections 6.1 and 6.3).
      {"Transfer-Encoding and Content-Length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       E::malformed},
      {"Content-Length before Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       E::malformed},
      {"Transfer-Encoding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       E::malformed},
      {"gzip, chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       E::unsupported_transfer_encoding},
      {"gzip alone", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       E::unsupported_transfer_encoding},
      {"gzip and chunked in two fields",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       E::unsupported_transfer_encoding},
      {"chunked, chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", E::malformed},
      {"chunked in two fields",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       E::malformed},
      {"empty Transfer-Encoding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \r\n\r\n",
       E::malformed},
      // Content-Length (RFC 9110, section 8.6; RFC 9112, section 6.3).
      {"differing lengths in one field",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\n", E::malformed},
      {"differing lengths in two fields",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       E::malformed},
      {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", E::malformed},
      {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", E::malformed},
      {"hexadecimal length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\n",
       E::malformed},
      {"space inside length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1 0\r\n\r\n",
       E::malformed},
      {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", E::malformed},
      {"only commas", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: ,\r\n\r\n", E::malformed},
      {"length past 2^64",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n", E::malformed},
      {"length of 2^64 exactly",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551616\r\n\r\n", E::malformed},
      // Targets.
      {"percent at the end", "GET /a% HTTP/1.1\r\nHost: a\r\n\r\n", E::malformed},
      {"one digit after percent", "GET /a%2 HTTP/1.1\r\nHost: a\r\n\r\n", E::malformed},
      {"non-hex escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", E::malformed},
      {"half-hex escape", "GET /a%2G/b HTTP/1.1\r\nHost: a\r\n\r\n", E::malformed},
      {"bad escape in absolute path", "GET http://a/%g0 HTTP/1.1\r\nHost: a\r\n\r\n", E::malformed},
      {"no scheme separator", "GET example.com/ HTTP/1.1\r\nHost: a\r\n\r\n", E::malformed},
      {"empty scheme", "GET ://a/ HTTP/1.1\r\nHost: a\r\n\r\n", E::malformed},
      {"scheme starting with a digit", "GET 1http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", E::malformed},
      {"empty authority", "GET http:///a HTTP/1.1\r\nHost: a\r\n\r\n", E::malformed},
      {"authority-form without CONNECT", "GET a.example:443 HTTP/1.1\r\nHost: a\r\n\r\n",
       E::malformed},
      {"CONNECT to a bad authority", "CONNECT a/b HTTP/1.1\r\n\r\n", E::malformed},
      // Structure of the head.
      {"no line end at all", "GET / HTTP/1.1", E::malformed},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT lets the loop go on after a mismatch, so one run shows all failing rows, each
    // labelled by the trace.
    EXPECT_STREQ(error_name(parse_exact(c.head)), error_name(c.expected));
  }
}

// The defaults describe what "GET / HTTP/1.1" with a Host and no body turns into, so a row states
// only where it differs. Designated initializers must follow the order of declaration, so moving a
// member here means reordering the rows that name it.
struct ParsedCase {
  const char* name;
  std::string head;
  std::string_view method = "GET";
  std::string_view path = "/";
  std::string_view query = "";
  // Separates "/a?" from "/a". Both have an empty query, but only the first has a question mark.
  bool has_query = false;
  // Holds the version to act on rather than the digit received: "HTTP/1.9" is expected to give 1.
  int version_minor = 1;
  TargetForm form = TargetForm::origin;
  // "Content-Length: 0" keeps the default none, so content_length framing in these rows goes with
  // a length above zero.
  BodyFraming framing = BodyFraming::none;
  std::uint64_t content_length = 0;
  // The two flags record which options the Connection fields named, not the default of the
  // version: HTTP/1.0 without the field leaves both false. They are independent, and "keep-alive"
  // followed by "close" sets both, leaving the choice to the caller.
  bool connection_close = false;
  bool connection_keep_alive = false;
};

TEST(RequestParser, ParsesAcceptedHeads) {
  using F = BodyFraming;
  // Several rows mirror a refused head to mark the boundary. "/a?%zz" is accepted although "/a%zz"
  // is not, since escapes are checked in the path and not in the query. Equal lengths such as "7,
  // 7" collapse to 7, while "5, 6" is an error. "closed, x-keep-alive" sets neither flag, because
  // whole options are compared, not parts of them.
  const ParsedCase cases[] = {
      {.name = "simple", .head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {.name = "HTTP/1.0 without Host", .head = "GET / HTTP/1.0\r\n\r\n", .version_minor = 0},
      {.name = "later 1.x minor as 1.1", .head = "GET / HTTP/1.9\r\nHost: a\r\n\r\n"},
      {.name = "any token method",
       .head = "M-SEARCH /x HTTP/1.1\r\nHost: a\r\n\r\n",
       .method = "M-SEARCH",
       .path = "/x"},
      {.name = "path and query",
       .head = "GET /a/b?x=1&y=%20 HTTP/1.1\r\nHost: a\r\n\r\n",
       .path = "/a/b",
       .query = "x=1&y=%20",
       .has_query = true},
      {.name = "empty query",
       .head = "GET /a? HTTP/1.1\r\nHost: a\r\n\r\n",
       .path = "/a",
       .has_query = true},
      {.name = "non-canonical path kept as sent",
       .head = "GET /a//./b/../%2e HTTP/1.1\r\nHost: a\r\n\r\n",
       .path = "/a//./b/../%2e"},
      {.name = "good escapes",
       .head = "GET /%41%7e HTTP/1.1\r\nHost: a\r\n\r\n",
       .path = "/%41%7e"},
      {.name = "bad escape in query only",
       .head = "GET /a?%zz HTTP/1.1\r\nHost: a\r\n\r\n",
       .path = "/a",
       .query = "%zz",
       .has_query = true},
      {.name = "CONNECT without Host",
       .head = "CONNECT a.example:443 HTTP/1.1\r\n\r\n",
       .method = "CONNECT",
       .path = "",
       .form = TargetForm::authority},
      {.name = "absolute-form",
       .head = "GET http://a.example:8080/p/q?r HTTP/1.1\r\nHost: a.example:8080\r\n\r\n",
       .path = "/p/q",
       .query = "r",
       .has_query = true,
       .form = TargetForm::absolute},
      {.name = "absolute-form without a path",
       .head = "GET http://a.example HTTP/1.1\r\nHost: a.example\r\n\r\n",
       .path = "",
       .form = TargetForm::absolute},
      {.name = "absolute-form with only a query",
       .head = "GET https://a.example?x HTTP/1.1\r\nHost: a.example\r\n\r\n",
       .path = "",
       .query = "x",
       .has_query = true,
       .form = TargetForm::absolute},
      {.name = "asterisk",
       .head = "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
       .method = "OPTIONS",
       .path = "",
       .form = TargetForm::asterisk},
      {.name = "asterisk with GET",
       .head = "GET * HTTP/1.1\r\nHost: a\r\n\r\n",
       .path = "",
       .form = TargetForm::asterisk},
      {.name = "Host in another case with blanks around the value",
       .head = "GET / HTTP/1.1\r\nhOST: \t a.example \t\r\n\r\n"},
      {.name = "Host as an IP literal with port",
       .head = "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"},
      {.name = "obs-text in a value", .head = "GET / HTTP/1.1\r\nHost: a\r\nX: \x80\xff\r\n\r\n"},
      {.name = "empty value", .head = "GET / HTTP/1.1\r\nHost: a\r\nX:\r\n\r\n"},
      {.name = "Content-Length",
       .head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n",
       .method = "POST",
       .framing = F::content_length,
       .content_length = 5},
      {.name = "Content-Length zero is no body",
       .head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
       .method = "POST"},
      {.name = "identical lengths in one field",
       .head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 7, 7\r\n\r\n",
       .method = "POST",
       .framing = F::content_length,
       .content_length = 7},
      {.name = "identical lengths in two fields",
       .head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\ncontent-length: 7\r\n\r\n",
       .method = "POST",
       .framing = F::content_length,
       .content_length = 7},
      {.name = "leading zeros",
       .head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 007\r\n\r\n",
       .method = "POST",
       .framing = F::content_length,
       .content_length = 7},
      {.name = "largest length",
       .head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 999999999999999999\r\n\r\n",
       .method = "POST",
       .framing = F::content_length,
       .content_length = 999999999999999999},
      {.name = "chunked",
       .head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       .method = "POST",
       .framing = F::chunked},
      {.name = "chunked in capitals with empty list elements",
       .head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: , CHUNKED ,\r\n\r\n",
       .method = "POST",
       .framing = F::chunked},
      {.name = "Connection: close",
       .head = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       .connection_close = true},
      {.name = "Connection: keep-alive in HTTP/1.0",
       .head = "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       .version_minor = 0,
       .connection_keep_alive = true},
      {.name = "Connection options in a list",
       .head = "GET / HTTP/1.1\r\nHost: a\r\nConnection: upgrade,CLOSE\r\n\r\n",
       .connection_close = true},
      {.name = "Connection options in two fields",
       .head = "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       .version_minor = 0,
       .connection_close = true,
       .connection_keep_alive = true},
      {.name = "Connection option that only contains close",
       .head = "GET / HTTP/1.1\r\nHost: a\r\nConnection: closed, x-keep-alive\r\n\r\n"},
  };
  for (const ParsedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is a local of the loop body so that it outlives the checks on request below.
    const ExactBytes bytes(c.head);
    Request request;
    // A refused head leaves nothing meaningful to compare, so ASSERT ends the test here, and the
    // rows after it do not run.
    ASSERT_STREQ(error_name(parse_request_head(bytes.view(), request)), "none");
    EXPECT_EQ(request.method, c.method);
    // The expected target is cut from the head itself: it starts one past the method and ends
    // before the next space. For "GET /a/b?x=1&y=%20 HTTP/1.1" the method has 3 characters, the
    // search from offset 4 finds the space at 18, and 18 - 3 - 1 gives a length of 14. This relies
    // on single spaces in the request line, which acceptance already requires.
    EXPECT_EQ(request.target,
              c.head.substr(c.method.size() + 1,
                            c.head.find(' ', c.method.size() + 1) - c.method.size() - 1));
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query, c.query);
    EXPECT_EQ(request.has_query, c.has_query);
    EXPECT_EQ(request.version_minor, c.version_minor);
    EXPECT_EQ(request.form, c.form);
    EXPECT_EQ(request.framing, c.framing);
    EXPECT_EQ(request.content_length, c.content_length);
    EXPECT_EQ(request.connection_close, c.connection_close);
    EXPECT_EQ(request.connection_keep_alive, c.connection_keep_alive);
    EXPECT_EQ(request.is_http10(), c.version_minor == 0);
    // No row uses HEAD, so this checks that none of the other methods is taken for it.
    EXPECT_EQ(request.is_head(), c.method == "HEAD");
  }
}

// RFC 9110, section 10.1.1: an HTTP/1.0 client cannot be waiting for 100 (Continue).
// Every byte value in a field value, against the field-value bytes of RFC 9110, section 5.5
// (HTAB, SP, VCHAR, obs-text) rather than the parser's own table. Values are scanned 16 bytes
// at a time while 16 remain: the byte sits in both halves of the first two blocks and in the
// bytes after them.
TEST(RequestParser, FieldValueBytes) {
  // The counter is wider than a byte on purpose: an unsigned char would wrap from 255 to 0 and the
  // loop would not end.
  for (unsigned byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    // This admits 224 of the 256 values. The 32 refused ones are 0x00 to 0x1F without the tab,
    // which makes 31, and DEL (0x7F).
    const bool allowed =
        byte == '\t' || byte == ' ' || (byte >= 0x21 && byte <= 0x7E) || byte >= 0x80;
    // Offsets 0, 5, 8 and 15 fall in the first block of 16, offsets 16, 27 and 31 in the second,
    // and 35 and 39 in the 8 bytes left over. A blank at 0 or 39 lies at the edge of the value,
    // where surrounding blanks are accepted, so the expected result is the same there.
    for (const std::size_t at : {0U, 5U, 8U, 15U, 16U, 27U, 31U, 35U, 39U}) {
      std::string value(40, 'v');
      // The inserted byte does not complete a CR LF pair at any of these offsets: a CR is followed
      // by 'v' or by another CR, and an LF is preceded by a space or 'v'. Both are thus judged as
      // value bytes, not as a line end.
      value[at] = static_cast<char>(byte);
      const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX: " + value + "\r\n\r\n";
      EXPECT_STREQ(error_name(parse_exact(head)), allowed ? "none" : "invalid_header_value")
          << "at " << at;
    }
  }
}

TEST(RequestParser, IgnoresExpectContinueFromHttp10) {
  Request request;
  ASSERT_EQ(parse_request_head(
                "POST / HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n", request),
            RequestError::none);
  // The field is ignored rather than refused: parsing succeeds and only the flag stays false. The
  // next test sends the same field in HTTP/1.1 and requires the flag to be true.
  EXPECT_FALSE(request.expect_continue);
}

// One Request is used for two heads in a row, as a caller reusing the object would do. A framing
// left over from the first head would announce a 3-byte body that the second does not have.
TEST(RequestParser, ClearsTheRequestBeforeParsing) {
  Request request;
  // This head gives the query, the framing, the length, both connection flags and the expect flag
  // values that differ from what the second head must produce.
  ASSERT_EQ(parse_request_head("POST /a?b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
                               "Connection: keep-alive, close\r\nExpect: 100-continue\r\n\r\n",
                               request),
            RequestError::none);
  // Confirms that the flag was really set; otherwise finding it false at the end would prove
  // nothing about clearing.
  ASSERT_TRUE(request.expect_continue);
  const ExactBytes bytes("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(parse_request_head(bytes.view(), request), RequestError::none);
  EXPECT_FALSE(request.has_query);
  EXPECT_EQ(request.query, "");
  EXPECT_EQ(request.version_minor, 1);
  EXPECT_EQ(request.framing, BodyFraming::none);
  EXPECT_EQ(request.content_length, 0u);
  EXPECT_FALSE(request.connection_close);
  EXPECT_FALSE(request.connection_keep_alive);
  EXPECT_FALSE(request.expect_continue);
}

TEST(RequestParser, LooksFieldsUpByNameIgnoringCase) {
  // X-Long-Name stands before X-Name to show that a longer name with a similar start is not
  // matched. X-Name appears twice with different values to show which one is returned.
  const ExactBytes bytes("GET / HTTP/1.1\r\nHost: a\r\nX-Long-Name: 1\r\nX-Name:  first \r\n"
                         "x-name: second\r\nLast:\r\n\r\n");
  Request request;
  ASSERT_EQ(parse_request_head(bytes.view(), request), RequestError::none);
  // The first of the repeated fields wins, and the blanks around its value are removed.
  EXPECT_EQ(request.field("x-NAME"), "first");
  EXPECT_EQ(request.field("host"), "a");
  EXPECT_EQ(request.field("Last"), "");
  // A mere prefix of a name does not match. The result is "" for a missing field as well as for
  // the empty "Last", so field() alone cannot tell the two apart.
  EXPECT_EQ(request.field("X-Nam"), "");
  EXPECT_EQ(request.field("Missing"), "");
  // The block keeps the raw bytes, including the blanks that field() trims. It begins after the
  // request line and ends with the CR LF of the last field, without the blank line.
  EXPECT_EQ(request.field_block, "Host: a\r\nX-Long-Name: 1\r\nX-Name:  first \r\n"
                                 "x-name: second\r\nLast:\r\n");
}

// For a complete head, start counts the bytes of empty lines skipped before the request line, and
// length runs through the final blank line. For the other kinds both stay 0 and are not compared.
struct ScanCase {
  const char* name;
  std::string input;
  HeadScan::Kind kind;
  std::size_t start = 0;
  std::size_t length = 0;
};

// The scanned count is both input and output: it tells where to resume and is updated for the next
// call. Each call copies the input into a new buffer, so progress must be carried as an offset,
// not as a pointer. The returned offsets remain usable after the buffer is gone.
HeadScan scan_exact(std::string_view input, std::size_t& scanned) {
  const ExactBytes bytes(input);
  return find_head_end(bytes.view(), scanned);
}

void expect_same(const HeadScan& actual, const ScanCase& expected) {
  EXPECT_EQ(actual.kind, expected.kind);
  if (expected.kind == HeadScan::Kind::complete) {
    EXPECT_EQ(actual.start, expected.start);
    EXPECT_EQ(actual.length, expected.length);
  }
}

// Each input is scanned whole, then in two steps for every split point, then growing by one byte
// per call. All three ways must reach the same answer.
TEST(FindHeadEnd, FindsTheBlankLineWhereverTheInputIsSplit) {
  using K = HeadScan::Kind;
  const std::string simple = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // The simple head has 16 + 9 + 2 = 27 bytes, and the one without fields 16 + 2 = 18. In the "CR
  // CR LF" row the LF does follow a CR, so it is not bare, but the line still holds one CR and is
  // not empty; the scan therefore waits for more. A bare LF counts as malformed only up to the end
  // of the head.
  const ScanCase cases[] = {
      {"empty input", "", K::incomplete},
      {"request line only", "GET / HTTP/1.1\r\n", K::incomplete},
      {"one field, no blank line", "GET / HTTP/1.1\r\nHost: a\r\n", K::incomplete},
      {"blank line missing its LF", "GET / HTTP/1.1\r\nHost: a\r\n\r", K::incomplete},
      {"complete", simple, K::complete, 0, simple.size()},
      {"no fields", "GET / HTTP/1.0\r\n\r\n", K::complete, 0, 18},
      {"pipelined bytes after the head", simple + "GET /next HTTP/1.1\r\n\r\n", K::complete, 0,
       simple.size()},
      {"body bytes after the head", simple + "\r\n\r\nbody", K::complete, 0, simple.size()},
      {"empty lines before the request line", "\r\n\r\n" + simple, K::complete, 4, simple.size()},
      {"only empty lines", "\r\n\r\n\r\n", K::incomplete},
      {"bare LF ends the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n", K::malformed},
      {"bare LF ends a field", "GET / HTTP/1.1\r\nHost: a\n\r\n", K::malformed},
      {"bare LF as the blank line", "GET / HTTP/1.1\r\nHost: a\r\n\n", K::malformed},
      {"bare LF first", "\nGET / HTTP/1.1\r\n\r\n", K::malformed},
      {"bare LF after an empty line", "\r\n\nGET / HTTP/1.1\r\n\r\n", K::malformed},
      {"CR CR LF is no blank line", "GET / HTTP/1.1\r\nHost: a\r\n\r\r\n", K::incomplete},
      {"LF after the blank line is not looked at", simple + "\n", K::complete, 0, simple.size()},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t scanned = 0;
    const HeadScan whole = scan_exact(c.input, scanned);
    expect_same(whole, c);
    // An incomplete scan must have covered all its input, even when that ends in a lone CR. For
    // the simple head without its last byte, scanned is 26, so the call that receives the LF at
    // offset 26 must look back at bytes already counted to recognise the blank line.
    if (whole.kind == K::incomplete) {
      EXPECT_EQ(scanned, c.input.size());
    }
    // Both ends are included: 0 stands for a first read that brought nothing, and the full size
    // for one that brought everything.
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      SCOPED_TRACE("split at " + std::to_string(split));
      scanned = 0;
      const HeadScan first = scan_exact(std::string_view(c.input).substr(0, split), scanned);
      // A prefix can already settle the matter, for instance once it holds the whole head or a
      // bare LF. That early answer must equal the one for the full input, because later bytes may
      // not change it.
      if (first.kind != K::incomplete) {
        expect_same(first, c);
        continue;
      }
      // A count beyond the split would make the next call skip bytes that had not arrived yet.
      EXPECT_LE(scanned, split);
      // The second call gets the input from its beginning, not just the new part, together with
      // the count left by the first.
      expect_same(scan_exact(c.input, scanned), c);
    }
    // One byte at a time, as a slow client sends it.
    scanned = 0;
    // The loop below runs at least once, with size 0, so this is assigned even for the empty
    // input.
    HeadScan last;
    for (std::size_t size = 0; size <= c.input.size(); ++size) {
      // Unlike in the split loop, scanned is not reset between calls, so any error in resuming
      // carries on into the following steps.
      last = scan_exact(std::string_view(c.input).substr(0, size), scanned);
      if (last.kind != K::incomplete) {
        break;
      }
    }
    SCOPED_TRACE("one byte at a time");
    expect_same(last, c);
  }
}

TEST(FindHeadEnd, DelimitsExactlyTheHeadTheParserTakes) {
  // The head that find_head_end delimits is exactly what parse_request_head expects.
  const std::string input = "\r\nPOST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi";
  std::size_t scanned = 0;
  const ExactBytes bytes(input);
  // The leading CR LF gives start 2. The head has 18 + 9 + 19 + 2 = 48 bytes, so the body begins
  // at offset 50.
  const HeadScan scan = find_head_end(bytes.view(), scanned);
  // The offsets mean something only for a complete head, so the test must not go on to use them
  // otherwise.
  ASSERT_EQ(scan.kind, HeadScan::Kind::complete);
  Request request;
  ASSERT_EQ(parse_request_head(bytes.view().substr(scan.start, scan.length), request),
            RequestError::none);
  EXPECT_EQ(request.path, "/x");
  EXPECT_EQ(request.content_length, 2u);
  // The sum of start and length is the offset of the first body byte. One byte too many or too few
  // would show up here as a shortened "hi" or a stray LF.
  EXPECT_EQ(input.substr(scan.start + scan.length), "hi");
}

} // namespace
} // namespace zelbor::http
