/*
 * Maps each request error to a complete reply, headers and body, joined from string literals at
 * compile time. The returned views point at static storage, so they stay valid for the whole run
 * and cost no allocation. No reply carries a Content-Length: its body ends where the connection
 * closes, so nothing may be sent after it.
 */
#include "http/refusals.h"

namespace zelbor::http {
namespace {

// Starts with the CR LF that ends the status line and finishes with the blank line before the
// body.
#define ZELBOR_ERROR_HEADERS                                                                       \
  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
// Arguments must be string literals, since they are joined by adjacency. The reason appears twice:
// after the phrase in the status line and again in the body.
#define ZELBOR_REASONED_REFUSAL(code, phrase, reason)                                              \
  "HTTP/1.1 " code " " phrase ": " reason ZELBOR_ERROR_HEADERS code " " phrase ": " reason

constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large" ZELBOR_ERROR_HEADERS
    "431 Request Header Fields Too Large";
constexpr std::string_view kUnsupportedCoding =
    "HTTP/1.1 501 Not Implemented" ZELBOR_ERROR_HEADERS "Unsupported transfer encoding";
constexpr std::string_view kMissingHost =
    ZELBOR_REASONED_REFUSAL("400", "Bad Request", "missing required Host header");
constexpr std::string_view kMalformedHost =
    ZELBOR_REASONED_REFUSAL("400", "Bad Request", "malformed Host header");
constexpr std::string_view kInvalidName =
    ZELBOR_REASONED_REFUSAL("400", "Bad Request", "invalid header name");
constexpr std::string_view kInvalidValue =
    ZELBOR_REASONED_REFUSAL("400", "Bad Request", "invalid header value");
constexpr std::string_view kUnsupportedVersion =
    ZELBOR_REASONED_REFUSAL("505", "HTTP Version Not Supported", "unsupported protocol version");
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request" ZELBOR_ERROR_HEADERS "400 Bad Request";

#undef ZELBOR_REASONED_REFUSAL
#undef ZELBOR_ERROR_HEADERS

} // namespace

std::string_view refusal_for(RequestError error) {
  switch (error) {
  case RequestError::header_too_large:
    return kHeaderTooLarge;
  case RequestError::unsupported_transfer_encoding:
    return kUnsupportedCoding;
  case RequestError::missing_host:
    return kMissingHost;
  case RequestError::malformed_host:
    return kMalformedHost;
  case RequestError::invalid_header_name:
    return kInvalidName;
  case RequestError::invalid_header_value:
    return kInvalidValue;
  case RequestError::unsupported_version:
    return kUnsupportedVersion;
  // `none` breaks the caller's precondition, yet still yields a well-formed 400.
  case RequestError::none:
  case RequestError::malformed:
    return kBadRequest;
  }
  // Reached only by a value outside the enumerators, as every case above returns.
  return kBadRequest;
}

} // namespace zelbor::http
