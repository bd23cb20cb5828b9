// Works out a Content-Type for a reply body whose type the handler did not give, by the
// signature rules for resources of unknown type (WHATWG MIME Sniffing), over at most the
// first 512 bytes of the body.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelbor::sniff {

inline constexpr std::size_t kSniffLength = 512;

// `body` may be longer than kSniffLength; only its first kSniffLength bytes are examined. The
// caller never asks for an empty body (such a reply gets no Content-Type). The returned text
// is static, e.g. "text/html; charset=utf-8", "image/png", "application/octet-stream".
std::string_view sniff_content_type(std::string_view body);

} // namespace zelbor::sniff
