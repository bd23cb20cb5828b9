/*
 * Opens the TCP socket that listens on all local addresses, preferring one IPv6 socket that takes
 * IPv4 clients too and falling back to plain IPv4 where the kernel lacks the family. Parsing only
 * splits the number from its colon; the port range is checked on opening. A failed socket, bind or
 * listen call returns an error that names the step.
 */
#include "server/listener.h"

#include "base/system_error.h"

#include <cerrno>
#include <charconv>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace zelbor::server {
namespace {

constexpr int kBacklog = 4096;

// The caller passes errno by value because building the prefix may allocate and change it.
Error listen_error(const std::string& address, std::string_view what, int code) {
  std::string prefix = "listen tcp " + address + ": ";
  prefix.append(what);
  return system_error(prefix, code);
}

int set_flag(int fd, int level, int option, int value) {
  return ::setsockopt(fd, level, option, &value, sizeof value);
}

} // namespace

bool parse_listen_address(const std::string& address, std::int64_t& port) {
  if (address.empty() || address[0] != ':') {
    return false;
  }
  const char* begin = address.data() + 1;
  const char* end = address.data() + address.size();
  const auto result = std::from_chars(begin, end, port);
  // from_chars stops at the first non-digit, so the end check refuses ":80x", though `port` then
  // already holds 80. ":-1" parses, and open_listener turns it away.
  return result.ec == std::errc{} && result.ptr == end && begin != end;
}

Result<Listener> open_listener(const std::string& address, std::int64_t port) {
  if (port < 0 || port > 65535) {
    return Error{"listen tcp " + address + ": invalid port", EINVAL};
  }
  int family = AF_INET6;
  UniqueFd listening(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Only a missing address family leads to the second try; other errors, such as running out of
  // descriptors, are reported below.
  if (!listening && errno == EAFNOSUPPORT) {
    family = AF_INET;
    listening.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  }
  if (!listening) {
    return listen_error(address, "socket", errno);
  }
  const int fd = listening.get();
  // SO_REUSEADDR lets a restarted server bind while old connections sit in TIME_WAIT; it
  // does not let two servers listen on one port. TCP_NODELAY is inherited by every accepted
  // socket: each reply leaves in one write, so Nagle's algorithm could only delay it.
  set_flag(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  set_flag(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  int bound = -1;
  const auto port_number = static_cast<std::uint16_t>(port);
  if (family == AF_INET6) {
    // Has to come before bind; the system default may be IPv6 only, which would shut IPv4 clients
    // out.
    set_flag(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port_number);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  } else {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port_number);
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  }
  if (bound != 0) {
    return listen_error(address, "bind", errno);
  }
  if (::listen(fd, kBacklog) != 0) {
    return listen_error(address, "listen", errno);
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // With port 0 the kernel picks a free port, so the real one is read back; if that fails, the
  // requested number stands.
  std::uint16_t actual_port = port_number;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    actual_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  }
  Listener listener;
  listener.fd = std::move(listening);
  listener.local_address =
      (family == AF_INET6 ? "[::]:" : "0.0.0.0:") + std::to_string(actual_port);
  return listener;
}

} // namespace zelbor::server
