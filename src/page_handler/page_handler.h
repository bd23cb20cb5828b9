// The server's one request handler: status 418 and the bytes of "zelbor.html" from the working
// directory, read anew for every request; a plain-text 500 and a log line when it cannot be read.
#pragma once

#include "http/reply_writer.h"
#include "http/request.h"

namespace zelbor::page_handler {

inline constexpr const char* kPageFileName = "zelbor.html";

void handler(http::ReplyWriter& reply, const http::Request& request);

} // namespace zelbor::page_handler
