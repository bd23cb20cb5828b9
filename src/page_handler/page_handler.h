// The server's one request handler: status 418 and the bytes of "zelbor.html" from the working
// directory, read anew for every request; a plain-text 500 and a log line when it cannot be read.
#pragma once

#include "http/reply_writer.h"
#include "http/request.h"
#include "http/request_handler.h"

namespace zelbor::page_handler {

inline constexpr const char* kPageFileName = "zelbor.html";

// `page` is what reading kPageFileName gave for this request: the handler is routed with that
// file, which the transport reads for it (see RequestHandler::file_to_read).
void handler(http::ReplyWriter& reply, const http::Request& request, http::FileContents* page);

} // namespace zelbor::page_handler
