// The HTTP/1.x server: a listener and one event loop per core the process may run on, each
// accepting from the listener for itself.
#pragma once

#include "http/accept_backoff.h"
#include "http/listener.h"
#include "http/result.h"
#include "http/router.h"
#include "http/serve_failure.h"
#include "http/serve_settings.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelbor::http {

class EventLoop;

struct ServerOptions {
  std::string address;            // ":<port>", every local address
  const Router* router = nullptr; // nullptr: the default router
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
  ServerOptions options_;
  ServeSettings settings_;
  // Declared before the loops, which use them until they have stopped.
  std::optional<Listener> listener_;
  AcceptBackoff backoff_;
  ServeFailure failure_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
};

} // namespace zelbor::http
