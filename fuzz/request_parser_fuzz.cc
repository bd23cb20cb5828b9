// Fuzzes the request head parser. find_head_end must give the same answer whether the input
// arrives at once or in two pieces (the second call resuming from `scanned`), and a head that
// parses must describe itself with views into its own bytes that add up to its request line.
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

bool same_scan(const HeadScan& a, const HeadScan& b) {
  return a.kind == b.kind && a.start == b.start && a.length == b.length;
}

// The scan of `input` delivered as input[0, split) and then the whole of it.
HeadScan scan_in_two_pieces(std::string_view input, std::size_t split) {
  std::size_t scanned = 0;
  const HeadScan first = zelbor::http::find_head_end(input.substr(0, split), scanned);
  if (first.kind != HeadScan::Kind::incomplete) {
    return first;
  }
  ZELBOR_FUZZ_CHECK(scanned == split);
  return zelbor::http::find_head_end(input, scanned);
}

bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) {
    return true; // an empty view may point anywhere, or nowhere
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(whole.data());
  const auto first = reinterpret_cast<std::uintptr_t>(part.data());
  return first >= begin && first + part.size() <= begin + whole.size();
}

std::string path_and_query(const Request& request) {
  std::string text(request.path);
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
  ZELBOR_FUZZ_CHECK(request.has_query || request.query.empty());
  ZELBOR_FUZZ_CHECK(request.path.find('?') == std::string_view::npos);

  // head = method SP target SP HTTP-version CRLF field-block CRLF
  const std::string line_start =
      std::string(request.method) + " " + std::string(request.target) + " HTTP/1.";
  ZELBOR_FUZZ_CHECK(head.substr(0, line_start.size()) == line_start);
  const std::size_t line_end = line_start.size() + 1;
  ZELBOR_FUZZ_CHECK(head.substr(line_end, 2) == "\r\n");
  ZELBOR_FUZZ_CHECK(request.field_block.size() + line_end + 4 == head.size());
  ZELBOR_FUZZ_CHECK(head.substr(line_end + 2, request.field_block.size()) == request.field_block);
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
    ZELBOR_FUZZ_CHECK(request.content_length == 0);
    break;
  case zelbor::http::BodyFraming::content_length:
    ZELBOR_FUZZ_CHECK(request.content_length > 0);
    break;
  case zelbor::http::BodyFraming::chunked:
    ZELBOR_FUZZ_CHECK(request.version_minor == 1 && request.content_length == 0);
    break;
  }
  for (const std::string_view name : {"host", "Content-Length", "transfer-encoding", "X"}) {
    ZELBOR_FUZZ_CHECK(inside(request.field(name), request.field_block));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t scanned = 0;
  const HeadScan whole = zelbor::http::find_head_end(input, scanned);
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  ZELBOR_FUZZ_CHECK(same_scan(whole, scan_in_two_pieces(input, split)));
  if (whole.kind == HeadScan::Kind::incomplete) {
    ZELBOR_FUZZ_CHECK(scanned == size);
    return 0;
  }
  if (whole.kind == HeadScan::Kind::malformed) {
    return 0;
  }
  ZELBOR_FUZZ_CHECK(whole.start % 2 == 0 && whole.start + whole.length <= size);
  const std::string_view found = input.substr(whole.start, whole.length);
  ZELBOR_FUZZ_CHECK(found.size() >= 4 && found.substr(found.size() - 4) == "\r\n\r\n");

  // The head in an allocation of its own, so that a read past its end is caught.
  const std::unique_ptr<char[]> copy(new char[found.size()]);
  std::memcpy(copy.get(), found.data(), found.size());
  const std::string_view head(copy.get(), found.size());
  Request request;
  if (zelbor::http::parse_request_head(head, request) == RequestError::none) {
    check_request(head, request);
  }
  return 0;
}
