// The fixed raw replies for requests that cannot be read. They are written to the connection
// byte for byte, always with an HTTP/1.1 status line, and the connection then closes.
#pragma once

#include "http/request_parser.h"

#include <string_view>

namespace zelbor::http {

// The complete reply for `error` (which must not be RequestError::none).
std::string_view refusal_for(RequestError error);

} // namespace zelbor::http
