// The handler never looks at the request: every method, path, query, header and body gets the
// same page. It owns the bytes that were read until it hands them to the reply writer in one
// write.
#include "page_handler/page_handler.h"

#include "base/log.h"

#include <string>

namespace zelbor::page_handler {

void handler(http::ReplyWriter& reply, const http::Request&, http::FileContents* page) {
  if (page == nullptr || !*page) {
    reply.headers().remove("Content-Length");
    reply.headers().set("Content-Type", "text/plain; charset=utf-8");
    reply.headers().set("X-Content-Type-Options", "nosniff");
    reply.set_status(500);
    reply.write("Internal Server Error: Could not read HTML file\n");
    // Logged before the reply leaves: the writer holds it until the handler returns.
    const std::string reason = page != nullptr ? page->error().text : "the page was not read";
    log::write_line("Error reading HTML file: " + reason);
    return;
  }
  reply.set_status(418);
  reply.write(std::move(*page).value());
}

} // namespace zelbor::page_handler
