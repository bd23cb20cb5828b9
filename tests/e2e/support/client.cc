// The raw-socket client of the end-to-end tests: blocking sends, and reads bounded by a deadline.
#include "e2e/support/server_process.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace zelbor::e2e {
namespace {

// Talks to a server over loopback through a move-only object that owns one socket. Bytes taken in
// by fill gather in pending_, and read_reply cuts one reply off its front, so the start of a
// following reply stays for the next read. Each read with a timeout fixes a single deadline at its
// start, and remaining_ms turns that into the wait for each poll, so data arriving in pieces does
// not restart the clock. closed_by_server and silent_for look at the socket alone and take no
// account of pending_.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // poll takes a negative timeout as no limit, so a passed deadline must become 0, which still
  // picks up data already received.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

std::optional<Client> Client::connect(int port, bool ipv6) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::nullopt;
  }
  int result = -1;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (result != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return Client(fd);
}

// Leaving -1 behind keeps the moved-from object's destructor from closing the descriptor this one
// now owns.
Client::Client(Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

Client& Client::operator=(Client&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

Client::~Client() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE rather than kill the test
    // process with SIGPIPE.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // The kernel may take only part of the data; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// `bytes` is the wanted size of pending_ as a whole, not an amount to add: callers pass size() + 1
// to wait for whatever comes next. One recv may overshoot it, and what arrived before a failure
// stays in pending_.
bool Client::fill(std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
  char chunk[65536];
  while (pending_.size() < bytes) {
    pollfd poll_fd{fd_, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, remaining_ms(deadline));
    if (ready <= 0) {
      return false;
    }
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

std::string Client::read_reply(bool head_request, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t head_end = std::string::npos;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(pending_.size() + 1, deadline)) {
      return std::exchange(pending_, {});
    }
  }
  head_end += 4;
  const std::string head = pending_.substr(0, head_end);
  // Header names are case-insensitive, so the searches below use a lowered copy; its offsets are
  // the same as in head.
  std::string lower = head;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::size_t total = head_end;
  // "HTTP/1.1 " is 9 characters, so "HTTP/1.1 204 No Content" gives 204; atoi stops at the space.
  const int code = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  // A Content-Length on such a reply announces no bytes to come, and waiting for them would last
  // until the deadline.
  const bool no_body = head_request || code == 204 || code == 304 || (code >= 100 && code < 200);
  if (no_body) {
    // nothing
  } else if (const auto length = lower.find("\r\ncontent-length: "); length != std::string::npos) {
    // 18 is the length of the searched text, line break included. A 100-byte head with length 13
    // gives a total of 113.
    total += static_cast<std::size_t>(std::atoll(lower.c_str() + length + 18));
    fill(total, deadline);
  } else if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    std::size_t position = head_end;
    while (true) {
      std::size_t line_end = std::string::npos;
      while ((line_end = pending_.find("\r\n", position)) == std::string::npos) {
        if (!fill(pending_.size() + 1, deadline)) {
          return std::exchange(pending_, {});
        }
      }
      const std::size_t size = std::strtoull(pending_.c_str() + position, nullptr, 16);
      // Skips the size line, the data and the line break after it: "5\r\nhello\r\n" at 100 has
      // line_end 101, so the next chunk starts at 101 + 2 + 5 + 2 = 110.
      position = line_end + 2 + size + 2;
      if (!fill(position, deadline)) {
        return std::exchange(pending_, {});
      }
      if (size == 0) {
        break;
      }
    }
    total = position;
  } else {
    while (fill(pending_.size() + 1, deadline)) {
    }
    total = pending_.size();
  }
  // A fill cut short by a timeout or close leaves fewer bytes than announced.
  total = std::min(total, pending_.size());
  std::string reply = pending_.substr(0, total);
  pending_.erase(0, total);
  return reply;
}

std::string Client::read_until_close(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(pending_.size() + 1, deadline)) {
  }
  return std::exchange(pending_, {});
}

// Reads by itself because fill returns false for a close and a timeout alike. On a timeout the
// bytes stay in pending_ for a later read.
std::optional<std::string> Client::read_to_close(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[65536];
  while (true) {
    pollfd poll_fd{fd_, POLLIN, 0};
    if (::poll(&poll_fd, 1, remaining_ms(deadline)) <= 0) {
      return std::nullopt;
    }
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
      return std::exchange(pending_, {});
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

bool Client::closed_by_server(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[65536];
  while (true) {
    pollfd poll_fd{fd_, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, remaining_ms(deadline));
    if (ready <= 0) {
      return false;
    }
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
      return true;
    }
  }
}

bool Client::silent_for(std::chrono::milliseconds wait) {
  pollfd poll_fd{fd_, POLLIN, 0};
  // A close also makes the socket readable, so poll returns 1 for it and the result is false.
  return ::poll(&poll_fd, 1, static_cast<int>(wait.count())) == 0;
}

void Client::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

void Client::reset() {
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of an orderly
  // end.
  linger option{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(fd_);
  // Keeps the destructor from closing a number that may by then belong to another descriptor.
  fd_ = -1;
}

} // namespace zelbor::e2e
