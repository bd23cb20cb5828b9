// The HTTP/1.x server: a listener and one event loop per core the process may run on, each
// accepting from the listener for itself. The loops use io_uring where the kernel allows it
// and epoll otherwise.
#pragma once

#include "http/accept_backoff.h"
#include "http/listener.h"
#include "http/loop_shared.h"
#include "http/request_handler.h"
#include "http/result.h"
#include "http/serve_failure.h"
#include "http/serve_settings.h"
#include "http/unique_fd.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelbor::http {

struct ServerOptions {
  std::string address; // ":<port>", every local address
  const RequestHandler* handler = nullptr;
  std::size_t max_header_bytes = kDefaultMaxHeaderBytes;
};

class Server {
public:
  explicit Server(ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops the event loops and waits for their threads.
  ~Server();
  // Opens the listener and serves for ever; returns only with the error that ended serving.
  Status listen_and_serve();

private:
  Status start_uring_loops(const LoopShared& shared, std::size_t count);
  Status start_epoll_loops(const LoopShared& shared, std::size_t count);

  ServerOptions options_;
  ServeSettings settings_;
  // Declared before the loops, which use them until they have stopped.
  std::optional<Listener> listener_;
  AcceptBackoff backoff_;
  ServeFailure failure_;
  UniqueFd stop_;
  std::vector<std::unique_ptr<ServingLoop>> loops_;
};

} // namespace zelbor::http
