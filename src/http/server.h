// The HTTP/1.x server: a listener, an accept loop on the calling thread, and one event loop per
// core the process may run on.
#pragma once

#include "http/result.h"
#include "http/router.h"
#include "http/serve_settings.h"

#include <cstddef>
#include <memory>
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
  ~Server();
  // Opens the listener and serves for ever; returns only with the error that ended serving.
  Status listen_and_serve();

private:
  ServerOptions options_;
  ServeSettings settings_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
};

// The delay before the next accept after `failures` temporary failures in a row:
// 5ms, 10ms, 20ms, ... up to 1s.
long accept_retry_delay_ms(int failures);
// "5ms", "1s".
std::string format_delay(long milliseconds);

} // namespace zelbor::http
