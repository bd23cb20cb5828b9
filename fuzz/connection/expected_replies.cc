// Predicts the connection's replies by walking the input with the request parser and the
// chunked decoder, as the connection reads it.
#include "fuzz/connection/expected_replies.h"

#include "fuzz/connection/page_fixture.h"
#include "http/chunked_decoder.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/serve_settings.h"
#include "router/router.h"

#include <algorithm>
#include <cstdint>

namespace zelbor::fuzz::connection {

namespace {

using http::RequestError;

// Has to match the redirect body byte for byte, so the entity spelling counts: a double quote
// becomes "&#34;", not "&quot;". For instance "/a?x=1&y=2" is linked as "/a?x=1&amp;y=2".
std::string link_body(std::string_view location) {
  std::string body = "<a href=\"";
  for (const char c : location) {
    switch (c) {
    case '&':
      body += "&amp;";
      break;
    case '<':
      body += "&lt;";
      break;
    case '>':
      body += "&gt;";
      break;
    case '"':
      body += "&#34;";
      break;
    case '\'':
      body += "&#39;";
      break;
    default:
      body.push_back(c);
      break;
    }
  }
  return body + "\">Moved Permanently</a>.\n\n";
}

// Fields left at their defaults are not compared by the reply checks: status 0 accepts any status,
// and an absent body or location is skipped.
ExpectedAnswer expect_answer(const http::Request& request) {
  ExpectedAnswer answer;
  answer.version_minor = request.version_minor;
  answer.head_method = request.is_head();
  // An HTTP/1.0 reply counts as closing unless it says keep-alive, so only later versions have to
  // announce the close here.
  answer.must_close = !request.is_http10() && request.connection_close;
  if (request.form == http::TargetForm::asterisk) {
    answer.status = request.method == "OPTIONS" ? 200 : 400;
    return answer;
  }
  if (request.method == "CONNECT") {
    return answer; // routed without canonicalisation: any status will do
  }
  std::string canonical = router::canonical_path(request.path);
  // Decided before the route patterns, so "/echo/../x" is a redirect to "/x" and not an echo. The
  // query follows the new path, but a bare "?" is dropped.
  if (canonical != request.path) {
    answer.status = 301;
    if (request.has_query && !request.query.empty()) {
      canonical += "?" + std::string(request.query);
    }
    answer.location = canonical;
    answer.body = request.method == "GET" ? link_body(canonical) : std::string();
  } else if (request.path.starts_with(kEchoPattern)) {
    answer.status = 200;
    answer.body = echo_text(request);
  } else if (request.path.starts_with(kLargePattern)) {
    answer.status = 418;
    answer.body = fixture->large_page;
  } else {
    answer.status = 418;
    answer.body = fixture->page;
  }
  return answer;
}

} // namespace

// Each round takes one request: its head is scanned and parsed, then the framing of its body
// decides where the next round starts. A `break` ends the walk where no later request can be
// reached or relied on.
std::vector<Step> predict(std::string_view input, std::size_t limit) {
  std::vector<Step> steps;
  std::size_t position = 0;
  while (position < input.size()) {
    const std::string_view rest = input.substr(position);
    std::size_t scanned = 0;
    const http::HeadScan scan = http::find_head_end(rest, scanned);
    // A connection that holds limit + 1 bytes of a head (leading empty lines included) without
    // seeing its end refuses it as too large; whether it ever holds that many at once depends
    // on how the bytes arrive.
    std::size_t prefix_scanned = 0;
    // With a limit of 8192, a head that starts at byte 300 and is 8000 bytes long passes the
    // length check below, yet its end lies beyond the first 8193 bytes. Such a step holds both the
    // refusal and the answer, and either is accepted.
    const bool may_be_too_large =
        rest.size() > limit &&
        http::find_head_end(rest.substr(0, limit + 1), prefix_scanned).kind ==
            http::HeadScan::Kind::incomplete;
    Step step;
    if (may_be_too_large) {
      step.refusals.push_back(RequestError::header_too_large);
    }
    if (scan.kind == http::HeadScan::Kind::malformed) {
      step.refusals.push_back(RequestError::malformed);
      steps.push_back(step);
      break;
    }
    if (scan.kind == http::HeadScan::Kind::incomplete) {
      // A head that the input leaves unfinished is owed no reply while it stays within the limit,
      // so no step is recorded for it.
      if (!step.refusals.empty()) {
        steps.push_back(step);
      }
      break;
    }
    if (scan.length > limit) {
      step.refusals.push_back(RequestError::header_too_large);
      steps.push_back(step);
      break;
    }
    http::Request request;
    const RequestError error =
        http::parse_request_head(rest.substr(scan.start, scan.length), request);
    if (error != RequestError::none) {
      step.refusals.push_back(error);
      steps.push_back(step);
      break;
    }
    // From here `position` is the first byte of the body; the lengths below are measured from it.
    position += scan.start + scan.length;
    ExpectedAnswer answer = expect_answer(request);
    const bool options_asterisk =
        request.form == http::TargetForm::asterisk && request.method == "OPTIONS";
    // Only "OPTIONS *" has part of its body read while it is answered; for other requests the
    // whole body remains to be drained.
    const std::uint64_t read_by_handler = options_asterisk ? router::kOptionsBodyReadBytes : 0;
    // The walk goes on even if the answer must close: check_output lets the output stop early
    // after a closing reply.
    if (request.framing == http::BodyFraming::none) {
      step.answer = answer;
      steps.push_back(step);
      continue;
    }
    if (request.expect_continue) {
      answer.must_close = true; // the body we never asked for may not come
      step.answer = answer;
      steps.push_back(step);
      break;
    }
    if (request.framing == http::BodyFraming::content_length) {
      // The min keeps the unsigned subtraction from wrapping when the body is shorter than what
      // the handler may read. What remains beyond kMaxDrainBytes is not drained, so the reply has
      // to close.
      const std::uint64_t unread =
          request.content_length - std::min(request.content_length, read_by_handler);
      answer.must_close = answer.must_close || unread > http::kMaxDrainBytes;
      step.answer = answer;
      steps.push_back(step);
      // The step is recorded first because the answer is owed even if the body is cut short.
      // Stopping when the body exceeds the remaining input also keeps `position` within the input.
      if (answer.must_close || request.content_length > input.size() - position) {
        break;
      }
      position += static_cast<std::size_t>(request.content_length);
      continue;
    }
    // Chunked: answered once the body has been read, refused if it is malformed.
    http::ChunkedDecoder decoder;
    std::size_t consumed = 0;
    const http::ChunkedDecoder::Status status = decoder.feed(input.substr(position), consumed);
    if (status == http::ChunkedDecoder::Status::malformed) {
      step.refusals.push_back(RequestError::malformed);
      steps.push_back(step);
      break;
    }
    // An unfinished body normally gets no reply. Once its payload exceeds what the handler reads
    // plus the drain allowance, the connection answers and closes without waiting for the end.
    if (status == http::ChunkedDecoder::Status::need_more) {
      if (decoder.payload_bytes() > http::kMaxDrainBytes + read_by_handler) {
        answer.must_close = true;
        step.answer = answer;
        steps.push_back(step);
      }
      break;
    }
    step.answer = answer;
    steps.push_back(step);
    position += consumed;
  }
  return steps;
}
} // namespace zelbor::fuzz::connection
