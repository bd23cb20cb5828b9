// Reason phrases for status codes (RFC 9110, section 15; RFC 2324 for 418).
#pragma once

#include <string_view>

namespace zelbor::http {

// The reason phrase for `code`, or an empty view for a code without one.
std::string_view reason_phrase(int code);

// Whether a reply with this status may carry content (not 1xx, 204 or 304).
inline bool status_allows_body(int code) {
  return !(code >= 100 && code < 200) && code != 204 && code != 304;
}

} // namespace zelbor::http
