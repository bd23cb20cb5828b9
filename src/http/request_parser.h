// The request head parser: pure functions over bytes. Finding the end of the head and parsing it
// are separate so that the connection can rescan only newly arrived bytes, and refuse a head
// that grows past the limit before it is complete.
#pragma once

#include "http/request.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelbor::http {

// Why a request cannot be accepted; each maps to one fixed refusal.
enum class RequestError : std::uint8_t {
  none,
  header_too_large,
  unsupported_transfer_encoding,
  missing_host,
  malformed_host,
  invalid_header_name,
  invalid_header_value,
  unsupported_version,
  malformed,
};

struct HeadScan {
  enum class Kind : std::uint8_t { incomplete, complete, malformed };
  Kind kind = Kind::incomplete;
  std::size_t start = 0;  // empty lines before the request line (RFC 9112, section 2.2)
  std::size_t length = 0; // bytes from `start` through the blank line, when complete
};

// Looks for the blank line that ends the head in `input`. `scanned` carries the progress
// between calls on a growing input (start it at 0); only bytes after it are examined again.
// A line feed not preceded by a carriage return makes the head malformed.
HeadScan find_head_end(std::string_view input, std::size_t& scanned);

// Parses a complete head (request line through the blank line, as found by find_head_end)
// into `request`. Views in `request` point into `head`.
[[nodiscard]] RequestError parse_request_head(std::string_view head, Request& request);

} // namespace zelbor::http
