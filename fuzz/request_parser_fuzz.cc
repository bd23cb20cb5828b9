// Fuzzes the request head parser. find_head_end must give the same answer whether the input
// arrives at once or in two pieces (the second call resuming from `scanned`), and a head that
// parses must describe itself with views into its own bytes that add up to its request line.
// A valid request built from the input's bytes must parse to exactly what it was built from.
#include "fuzz/fuzz_target.h"
#include "http/request.h"
#include "http/request_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

using zelbor::http::HeadScan;
using zelbor::http::Request;
using zelbor::http::RequestError;
using zelbor::http::TargetForm;

// Tests the head parser in two ways: on the raw input, where only general properties can be
// checked, and on a valid head generated from the same bytes, where the exact result is known. For
// the raw input, the scan in one go is compared with a scan in two pieces, and a complete head is
// then copied, parsed and passed to check_request(). For the generated head, generate_request()
// returns the text together with the Request it has to give, and check_generated_request()
// compares the two. Requests hold views, so the text behind them has to live as long as they are
// used.
bool same_scan(const HeadScan& a, const HeadScan& b) {
  return a.kind == b.kind && a.start == b.start && a.length == b.length;
}

// The scan of `input` delivered as input[0, split) and then the whole of it.
HeadScan scan_in_two_pieces(std::string_view input, std::size_t split) {
  std::size_t scanned = 0;
  const HeadScan first = zelbor::http::find_head_end(input.substr(0, split), scanned);
  // An answer other than incomplete is final: the caller compares it with the scan of the whole
  // input, so later bytes must not change it.
  if (first.kind != HeadScan::Kind::incomplete) {
    return first;
  }
  // An incomplete scan has to have covered the whole first piece, because the second call resumes
  // from this offset.
  ZELBOR_FUZZ_CHECK(scanned == split);
  return zelbor::http::find_head_end(input, scanned);
}

bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) {
    return true; // an empty view may point anywhere, or nowhere
  }
  // Compared as integers, since the order of pointers into unrelated buffers is unspecified. A
  // view that ends exactly where the whole ends counts as inside.
  const auto begin = reinterpret_cast<std::uintptr_t>(whole.data());
  const auto first = reinterpret_cast<std::uintptr_t>(part.data());
  return first >= begin && first + part.size() <= begin + whole.size();
}

std::string path_and_query(const Request& request) {
  std::string text(request.path);
  // has_query keeps "/a?" apart from "/a"; the query is empty in both.
  if (request.has_query) {
    text.push_back('?');
    text.append(request.query);
  }
  return text;
}

void check_request(std::string_view head, const Request& request) {
  for (const std::string_view view :
       {request.method, request.target, request.path, request.query, request.field_block}) {
    ZELBOR_FUZZ_CHECK(inside(view, head));
  }
  ZELBOR_FUZZ_CHECK(!request.method.empty() && !request.target.empty());
  ZELBOR_FUZZ_CHECK(request.version_minor == 0 || request.version_minor == 1);
  // Query text without the flag would be lost in path_and_query(), which looks at the flag alone.
  ZELBOR_FUZZ_CHECK(request.has_query || request.query.empty());
  ZELBOR_FUZZ_CHECK(request.path.find('?') == std::string_view::npos);

  // head = method SP target SP HTTP-version CRLF field-block CRLF
  const std::string line_start =
      std::string(request.method) + " " + std::string(request.target) + " HTTP/1.";
  ZELBOR_FUZZ_CHECK(head.substr(0, line_start.size()) == line_start);
  // The one extra byte is the minor version digit. In "GET / HTTP/1.1" line_start has 13 bytes, so
  // line_end is 14.
  const std::size_t line_end = line_start.size() + 1;
  ZELBOR_FUZZ_CHECK(head.substr(line_end, 2) == "\r\n");
  // The 4 bytes are the CRLF of the request line and that of the empty line. With the single field
  // line "Host: a\r\n" this gives 9 + 14 + 4 = 27, the size of the whole head.
  ZELBOR_FUZZ_CHECK(request.field_block.size() + line_end + 4 == head.size());
  ZELBOR_FUZZ_CHECK(head.substr(line_end + 2, request.field_block.size()) == request.field_block);
  // The block keeps the CRLF of its last field line, and is empty when there are no fields.
  ZELBOR_FUZZ_CHECK(request.field_block.empty() ||
                    request.field_block.substr(request.field_block.size() - 2) == "\r\n");

  switch (request.form) {
  case TargetForm::origin:
    ZELBOR_FUZZ_CHECK(request.target.front() == '/');
    ZELBOR_FUZZ_CHECK(path_and_query(request) == request.target);
    break;
  case TargetForm::absolute: {
    const std::string tail = path_and_query(request);
    ZELBOR_FUZZ_CHECK(request.target.size() > tail.size());
    ZELBOR_FUZZ_CHECK(request.target.substr(request.target.size() - tail.size()) == tail);
    ZELBOR_FUZZ_CHECK(request.target.find("://") != std::string_view::npos);
    ZELBOR_FUZZ_CHECK(request.path.empty() || request.path.front() == '/');
    break;
  }
  case TargetForm::authority:
    ZELBOR_FUZZ_CHECK(request.method == "CONNECT");
    ZELBOR_FUZZ_CHECK(request.path.empty() && !request.has_query);
    break;
  case TargetForm::asterisk:
    ZELBOR_FUZZ_CHECK(request.target == "*");
    ZELBOR_FUZZ_CHECK(request.path.empty() && !request.has_query);
    break;
  }

  switch (request.framing) {
  case zelbor::http::BodyFraming::none:
    // A Content-Length of 0 counts as no body, so content_length framing below implies a positive
    // length.
    ZELBOR_FUZZ_CHECK(request.content_length == 0);
    break;
  case zelbor::http::BodyFraming::content_length:
    ZELBOR_FUZZ_CHECK(request.content_length > 0);
    break;
  case zelbor::http::BodyFraming::chunked:
    ZELBOR_FUZZ_CHECK(request.version_minor == 1 && request.content_length == 0);
    break;
  }
  // Mixed spellings exercise the lookup by name. A field that is not there may give an empty view,
  // which inside() accepts.
  for (const std::string_view name : {"host", "Content-Length", "transfer-encoding", "X"}) {
    ZELBOR_FUZZ_CHECK(inside(request.field(name), request.field_block));
  }
}

// Reads the input as choices, one byte at a time, and gives zeros once it runs out.
class Choices {
public:
  explicit Choices(std::string_view input) : input_(input) {}
  // Running out is not an error: with zeros to follow, even an empty input generates a complete
  // request.
  unsigned next() {
    if (position_ >= input_.size()) {
      return 0;
    }
    // The cast keeps bytes from 0x80 up positive, so the remainders taken from them stay in range.
    return static_cast<unsigned char>(input_[position_++]);
  }
  // The alphabet must not be empty, as its size is the divisor. Once the input has run out this
  // gives the first character.
  char pick(std::string_view alphabet) { return alphabet[next() % alphabet.size()]; }

private:
  std::string_view input_;
  std::size_t position_ = 0;
};

// The views in expected point into storage, so storage must not change once they are set, and the
// views of a copied object still refer to the storage of the source.
struct Generated {
  std::string text;
  Request expected;
  std::string field_name;
  std::string field_value;
  std::string storage; // method, target, path and query that `expected` points into
};

// A valid request head built from the input's bytes, and what parsing it must give.
Generated generate_request(std::string_view input) {
  // CONNECT is left out because its target is an authority, while the targets built here all start
  // with "/".
  static constexpr std::string_view kMethods[] = {"GET",    "HEAD",  "POST",     "PUT",
                                                  "DELETE", "PATCH", "X-Custom", "OPTIONS"};
  // Has no "?", which would start the query early, and no "%", which is added only as a complete
  // escape.
  static constexpr std::string_view kPathChars = "abcXYZ019-._~!$&'()*+,;=:@/";
  static constexpr std::string_view kValueChars = "abc XYZ 019 \"(),/:;<=>?@[]{}\t\x80\xff";
  Choices choice(input);
  Generated generated;
  // Bit 0 adds a query, bit 1 picks HTTP/1.0, bits 2-3 count the leading empty lines, bit 4 adds
  // Host to HTTP/1.0, bits 5 and 6 put whitespace before and after the field value, and bit 7 adds
  // the Connection field.
  const unsigned flags = choice.next();
  const std::string method(kMethods[choice.next() % std::size(kMethods)]);
  std::string path = "/";
  for (unsigned length = choice.next() % 24; length > 0; --length) {
    if (choice.next() % 8 == 0) {
      // The escape also stands undecoded in the expected path, so the parser has to leave it as it
      // is.
      path += "%4a";
    } else {
      path.push_back(choice.pick(kPathChars));
    }
  }
  std::string query;
  const bool has_query = (flags & 1U) != 0;
  for (unsigned length = has_query ? choice.next() % 12 : 0; length > 0; --length) {
    query.push_back(choice.pick("ab=&/?:@"));
  }
  const std::string target = has_query ? path + "?" + query : path;
  const bool http10 = (flags & 2U) != 0;
  // The prefix keeps the random name from matching Host, Content-Length or another field that has
  // a meaning of its own.
  generated.field_name = "X-";
  for (unsigned length = 1 + choice.next() % 8; length > 0; --length) {
    generated.field_name.push_back(choice.pick("abcXYZ019!#$%&'*+-.^_`|~"));
  }
  for (unsigned length = choice.next() % 16; length > 0; --length) {
    generated.field_value.push_back(choice.pick(kValueChars));
  }
  // Whitespace around a value is not part of it, so the expected value must have none at either
  // end. It may end up empty.
  while (!generated.field_value.empty() &&
         (generated.field_value.back() == ' ' || generated.field_value.back() == '\t')) {
    generated.field_value.pop_back();
  }
  while (!generated.field_value.empty() &&
         (generated.field_value.front() == ' ' || generated.field_value.front() == '\t')) {
    generated.field_value.erase(0, 1);
  }

  std::string& text = generated.text;
  for (unsigned lines = (flags >> 2) & 3U; lines > 0; --lines) {
    text += "\r\n"; // empty lines before the request line are ignored
  }
  text += method + " " + target + (http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  // HTTP/1.1 requires a Host field; for HTTP/1.0 both cases are generated.
  if (!http10 || (flags & 16U) != 0) {
    text += "Host: example.com:8080\r\n";
  }
  text += generated.field_name + ":" + ((flags & 32U) != 0 ? " \t" : "") + generated.field_value +
          ((flags & 64U) != 0 ? "\t " : "") + "\r\n";
  Request& expected = generated.expected;
  // 0 gives no body field, 1 a Content-Length and 2 chunked coding. With HTTP/1.0, 2 adds nothing,
  // since chunked belongs to HTTP/1.1.
  const unsigned body = choice.next() % 3;
  if (body == 1) {
    expected.content_length = choice.next();
    text += "Content-Length: " + std::to_string(expected.content_length) + "\r\n";
    expected.framing = expected.content_length > 0 ? zelbor::http::BodyFraming::content_length
                                                   : zelbor::http::BodyFraming::none;
  } else if (body == 2 && !http10) {
    text += "Transfer-Encoding: chunked\r\n";
    expected.framing = zelbor::http::BodyFraming::chunked;
  }
  if ((flags & 128U) != 0) {
    // Both options in one list, with a capital in one, so the parser has to split the list and
    // ignore case.
    text += "Connection: keep-alive, Close\r\n";
    expected.connection_close = true;
    expected.connection_keep_alive = true;
  }
  text += "\r\n";

  // Joined without a space: "GET" and "/a?b" give "GET/a?b", with the target from 3, the path
  // being its first 2 bytes and the query starting at its offset 3. The views are taken only after
  // this assignment.
  generated.storage = method + target;
  const std::string_view stored = generated.storage;
  expected.method = stored.substr(0, method.size());
  expected.target = stored.substr(method.size());
  expected.path = expected.target.substr(0, path.size());
  expected.has_query = has_query;
  expected.query = has_query ? expected.target.substr(path.size() + 1) : std::string_view{};
  expected.version_minor = http10 ? 0 : 1;
  return generated;
}

void check_generated_request(std::string_view input) {
  const Generated generated = generate_request(input);
  std::size_t scanned = 0;
  const HeadScan scan = zelbor::http::find_head_end(generated.text, scanned);
  ZELBOR_FUZZ_CHECK(scan.kind == HeadScan::Kind::complete);
  // The head has to reach exactly to the end of the text; scan.start accounts for the empty lines
  // in front.
  ZELBOR_FUZZ_CHECK(scan.start + scan.length == generated.text.size());
  const std::string_view head = std::string_view(generated.text).substr(scan.start);
  Request request;
  ZELBOR_FUZZ_CHECK(zelbor::http::parse_request_head(head, request) == RequestError::none);
  const Request& expected = generated.expected;
  ZELBOR_FUZZ_CHECK(request.method == expected.method && request.target == expected.target);
  ZELBOR_FUZZ_CHECK(request.path == expected.path && request.query == expected.query);
  ZELBOR_FUZZ_CHECK(request.has_query == expected.has_query);
  ZELBOR_FUZZ_CHECK(request.form == TargetForm::origin);
  ZELBOR_FUZZ_CHECK(request.version_minor == expected.version_minor);
  ZELBOR_FUZZ_CHECK(request.framing == expected.framing);
  ZELBOR_FUZZ_CHECK(request.content_length == expected.content_length);
  ZELBOR_FUZZ_CHECK(request.connection_close == expected.connection_close);
  ZELBOR_FUZZ_CHECK(request.connection_keep_alive == expected.connection_keep_alive);
  // Shows that the whitespace added around the value was removed and that bytes inside it, 0x80
  // and 0xff included, were kept.
  ZELBOR_FUZZ_CHECK(request.field(generated.field_name) == generated.field_value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t scanned = 0;
  const HeadScan whole = zelbor::http::find_head_end(input, scanned);
  // The remainder allows a split from 0 up to size itself: with 4 bytes and a first byte of 14, 14
  // % 5 = 4 puts everything in the first piece. An empty input has no data[0] to read.
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  ZELBOR_FUZZ_CHECK(same_scan(whole, scan_in_two_pieces(input, split)));
  // Stands before the early returns, so inputs without a complete head still test the parser.
  check_generated_request(input);
  if (whole.kind == HeadScan::Kind::incomplete) {
    ZELBOR_FUZZ_CHECK(scanned == size);
    return 0;
  }
  if (whole.kind == HeadScan::Kind::malformed) {
    return 0;
  }
  // Skipped empty lines are 2 bytes each, so the head starts at an even offset.
  ZELBOR_FUZZ_CHECK(whole.start % 2 == 0 && whole.start + whole.length <= size);
  const std::string_view found = input.substr(whole.start, whole.length);
  ZELBOR_FUZZ_CHECK(found.size() >= 4 && found.substr(found.size() - 4) == "\r\n\r\n");

  // The head in an allocation of its own, so that a read past its end is caught.
  const std::unique_ptr<char[]> copy(new char[found.size()]);
  std::memcpy(copy.get(), found.data(), found.size());
  const std::string_view head(copy.get(), found.size());
  Request request;
  // Refusing a raw head is a valid outcome; only an accepted one has properties to check.
  if (zelbor::http::parse_request_head(head, request) == RequestError::none) {
    check_request(head, request);
  }
  return 0;
}
