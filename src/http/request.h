// A parsed request head as handlers and the serving facility see it. Every view points into the
// bytes of the head (in the connection's read buffer, or a copy of them) and is valid only while
// the request is being answered.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelbor::http {

enum class TargetForm : std::uint8_t { origin, absolute, authority, asterisk };

enum class BodyFraming : std::uint8_t { none, content_length, chunked };

struct Request {
  std::string_view method;
  std::string_view target; // the request target exactly as sent
  std::string_view path;   // escaped path; empty for the asterisk and authority forms
  std::string_view query;  // without the '?'
  bool has_query = false;
  TargetForm form = TargetForm::origin;
  int version_minor = 1; // HTTP/1.0 or HTTP/1.1 (later 1.x minors are answered as 1.1)

  // The field lines of the head, each ending in CRLF, already validated.
  std::string_view field_block;

  BodyFraming framing = BodyFraming::none;
  std::uint64_t content_length = 0;
  bool connection_close = false;
  bool connection_keep_alive = false;
  bool expect_continue = false;

  bool is_head() const { return method == "HEAD"; }
  bool is_http10() const { return version_minor == 0; }

  // The first value of the named field (case-insensitive), or an empty view.
  std::string_view field(std::string_view name) const;
};

} // namespace zelbor::http
