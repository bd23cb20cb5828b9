// zelbor: parse the command line, raise the descriptor limit, announce the port, route every
// path to the page handler and serve until serving fails.
#include "base/log.h"
#include "command_line/command_line.h"
#include "page_handler/page_handler.h"
#include "router/router.h"
#include "server/server.h"
#include "server_main/open_files_limit.h"
#include "server_main/pid1_signals.h"

#include <csignal>
#include <cstdint>
#include <malloc.h>
#include <string>
#include <unistd.h>

namespace {

void write_unbuffered(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written <= 0) {
      return;
    }
    done += static_cast<std::size_t>(written);
  }
}

} // namespace

int main(int argc, char** argv) {
  const std::int64_t port = zelbor::command_line::parse_port_or_exit(argc, argv);

  // A client that vanishes mid-reply must cost an error code, not the process. Every send
  // also passes MSG_NOSIGNAL; this covers any other write to a dead socket or pipe.
  std::signal(SIGPIPE, SIG_IGN);
  // In a container the server is usually PID 1, where a stop request (SIGTERM) would otherwise
  // be dropped and the runtime would wait out its timeout before killing it.
  zelbor::server_main::end_on_termination_signals_as_pid1();
  // A fixed threshold (rather than glibc's adaptive one) keeps every page buffer of 1 MiB or
  // more in its own mapping, so the memory of a huge page goes back to the system at once.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Every connection holds a descriptor: the hard limit, not the soft one, is the operator's
  // word on how many there may be.
  zelbor::server_main::raise_open_files_limit_to_hard();

  write_unbuffered(STDOUT_FILENO, "Server listening on port " + std::to_string(port) + "...\n");

  // Every path is the page's; the transport reads the page file for each request it routes.
  zelbor::router::Router router;
  router.handle("/", zelbor::page_handler::handler, zelbor::page_handler::kPageFileName);
  zelbor::server::Server server({.address = ":" + std::to_string(port), .handler = &router});
  const zelbor::Status status = server.listen_and_serve();
  zelbor::log::fatal(status.error().text);
}
