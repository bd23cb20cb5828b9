// The handler never looks at the request: every method, path, query, header and body gets the
// same page. It owns the bytes it read until it hands them to the reply writer in one write.
#include "page_handler/page_handler.h"

#include "base/log.h"
#include "page_handler/page_file.h"

#include <string>

namespace zelbor::page_handler {

void handler(http::ReplyWriter& reply, const http::Request&) {
  Result<Buffer> page = read_whole_file(kPageFileName, reply.acquire_buffer());
  if (!page) {
    reply.headers().remove("Content-Length");
    reply.headers().set("Content-Type", "text/plain; charset=utf-8");
    reply.headers().set("X-Content-Type-Options", "nosniff");
    reply.set_status(500);
    (void)reply.write("Internal Server Error: Could not read HTML file\n");
    // Logged before the reply leaves: the writer holds it until the handler returns.
    log::write_line("Error reading HTML file: " + page.error().text);
    return;
  }
  reply.set_status(418);
  // A client that has gone away makes the write fail; there is nothing to do about it.
  (void)reply.write(std::move(page).value());
}

} // namespace zelbor::page_handler
