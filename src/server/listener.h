// The listening socket: one dual-stack TCP socket on every local address.
#pragma once

#include "base/result.h"
#include "base/unique_fd.h"

#include <cstdint>
#include <string>

namespace zelbor::server {

struct Listener {
  UniqueFd fd;
  std::string local_address; // for error texts, e.g. "[::]:8080"
};

// Opens a listener on `port` for every local IPv4 and IPv6 address (an IPv6 socket that also
// accepts IPv4, or IPv4 alone where the system has no IPv6). `address` is the listen address
// as configured, used in error texts: "listen tcp :8080: bind: address already in use".
Result<Listener> open_listener(const std::string& address, std::int64_t port);

// Parses a listen address of the form ":<port>" (the host part must be empty).
bool parse_listen_address(const std::string& address, std::int64_t& port);

} // namespace zelbor::server
