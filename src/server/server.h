// The HTTP/1.x server: a listener and one event loop per core the process may run on (its
// affinity mask, capped by the CPU quota of its cgroups), each accepting from the listener for
// itself. The loops use io_uring where the kernel allows it and epoll otherwise.
#pragma once

#include "base/result.h"
#include "base/unique_fd.h"
#include "http/loop_resources.h"
#include "http/request_handler.h"
#include "http/serve_settings.h"
#include "server/accept_backoff.h"
#include "server/accept_balance.h"
#include "server/listener.h"
#include "server/loop_shared.h"
#include "server/serve_failure.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelbor::server {

using http::kDefaultMaxHeaderBytes;
using http::RequestHandler;
using http::ServeSettings;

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
  Status start_uring_loops(std::size_t count);
  template <class Loop>
  Status start_loops(std::size_t count, int listener_watch_fd,
                     DescriptorLocks* descriptor_locks = nullptr);

  ServerOptions options_;
  ServeSettings settings_;
  // Declared before the loops, which use them until they have stopped.
  std::optional<Listener> listener_;
  AcceptBackoff backoff_;
  std::optional<AcceptBalance> balance_; // of the loops that serve
  ServeFailure failure_;
  ProcessResources process_;
  UniqueFd stop_;
  UniqueFd listener_watch_; // for io_uring loops (LoopShared::listener_watch_fd)
  std::optional<DescriptorLocks> descriptor_locks_; // for epoll loops
  std::vector<std::unique_ptr<ServingLoop>> loops_;
};

} // namespace zelbor::server
