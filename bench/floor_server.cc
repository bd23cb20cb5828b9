// The floor of this job: the least a server can do and still answer every request with status
// 418 and the bytes of zelbor.html, opened and read for every request. It makes only the
// system calls the job needs (receive, open, read, close, one gather write per reply) and
// nothing else: worker processes with their own descriptor tables, a fixed reply head with no
// Date, and no checks of the request beyond finding its end. Connections reach the workers in
// one of two ways, whichever suits the load: with keep-alive connections the parent accepts
// and passes each one to the next worker in turn (SCM_RIGHTS), so that long-lived connections
// are spread evenly; with a new connection per request (--accept-in-workers) every worker
// accepts for itself from the shared listener, so there is no hand-off at all. It is not a
// server anyone should run; the load benchmark measures it beside zelbor and nginx to show how
// close zelbor comes to what the kernel allows.
//
//   floor_server PORT [--accept-in-workers]
//
// Serves zelbor.html from the working directory on [::]:PORT (and 127.0.0.1) with one worker
// process per CPU it may run on. The workers end when the parent does.
#include "floor_listener.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kInputBytes = 16 * 1024;
constexpr std::size_t kFirstPageBytes = 128 * 1024;
constexpr int kMaxEvents = 256;

// What a connection keeps: its unparsed input and the part of a reply the socket did not take.
struct FloorConnection {
  int fd = -1;
  std::size_t input_used = 0;
  bool close_after_send = false;
  std::string unsent;
  char input[kInputBytes];
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "floor_server: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// A worker's buffer for the page file, kept between requests. Page-aligned like the page
// cache it is copied from: a buffer a few bytes past a page boundary makes the copy's loads
// wait on its stores (4 KiB aliasing) and the copy much slower.
struct PageBuffer {
  char* data = nullptr;
  std::size_t capacity = 0;
};

PageBuffer make_page_buffer(std::size_t capacity) {
  auto* data = static_cast<char*>(std::aligned_alloc(4096, capacity));
  if (data == nullptr) {
    fail("aligned_alloc");
  }
  return {data, capacity};
}

// Twice the room, keeping the first `used` bytes.
void grow(PageBuffer& page, std::size_t used) {
  const PageBuffer larger = make_page_buffer(page.capacity * 2);
  std::memcpy(larger.data, page.data, used);
  std::free(page.data);
  page = larger;
}

// The whole file in `page`, or -1. One read unless the file fills the buffer, which then grows.
long read_page(PageBuffer& page) {
  const int fd = ::open("zelbor.html", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  std::size_t size = 0;
  while (true) {
    if (size == page.capacity) {
      grow(page, size);
    }
    const std::size_t space = page.capacity - size;
    const ssize_t got = ::read(fd, page.data + size, space);
    if (got <= 0) {
      break;
    }
    size += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < space) {
      break; // a short read from a regular file is its end
    }
  }
  ::close(fd);
  return static_cast<long>(size);
}

void close_connection(FloorConnection* connection) {
  ::close(connection->fd);
  delete connection;
}

// Sends what is left of earlier replies; false when the connection is finished.
bool send_unsent(FloorConnection* connection) {
  while (!connection->unsent.empty()) {
    const ssize_t sent =
        ::send(connection->fd, connection->unsent.data(), connection->unsent.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      return errno == EAGAIN;
    }
    connection->unsent.erase(0, static_cast<std::size_t>(sent));
  }
  return !connection->close_after_send;
}

// Answers one request whose head is complete; false when the connection is finished.
bool answer(FloorConnection* connection, std::string_view head, PageBuffer& page) {
  const bool close = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
  const long size = read_page(page);
  char header[256];
  int header_bytes = 0;
  if (size < 0) {
    header_bytes = std::snprintf(
        header, sizeof header, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n%s\r\n",
        close ? "Connection: close\r\n" : "");
  } else {
    header_bytes = std::snprintf(header, sizeof header,
                                 "HTTP/1.1 418 I'm a teapot\r\nContent-Length: %ld\r\n"
                                 "Content-Type: text/html; charset=utf-8\r\n%s\r\n",
                                 size, close ? "Connection: close\r\n" : "");
  }
  const std::size_t body_bytes = size < 0 ? 0 : static_cast<std::size_t>(size);
  iovec parts[2] = {{header, static_cast<std::size_t>(header_bytes)}, {page.data, body_bytes}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t sent = 0;
  if (connection->unsent.empty()) {
    sent = ::sendmsg(connection->fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN) {
      return false;
    }
    sent = sent < 0 ? 0 : sent;
  }
  // Keep whatever the socket did not take, in order.
  for (const iovec& part : parts) {
    const auto* bytes = static_cast<const char*>(part.iov_base);
    if (static_cast<std::size_t>(sent) >= part.iov_len) {
      sent -= static_cast<ssize_t>(part.iov_len);
      continue;
    }
    connection->unsent.append(bytes + sent, part.iov_len - static_cast<std::size_t>(sent));
    sent = 0;
  }
  connection->close_after_send = close;
  return connection->unsent.empty() ? !close : true;
}

// Reads and answers what has arrived; false when the connection is finished.
bool serve_input(FloorConnection* connection, PageBuffer& page) {
  while (true) {
    if (!connection->unsent.empty() || connection->close_after_send) {
      if (!send_unsent(connection)) {
        return false;
      }
      if (!connection->unsent.empty()) {
        return true; // wait for room in the socket
      }
    }
    if (connection->input_used == kInputBytes) {
      return false; // a head this large is not part of the job
    }
    const ssize_t got = ::recv(connection->fd, connection->input + connection->input_used,
                               kInputBytes - connection->input_used, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN)) {
      return false;
    }
    if (got < 0) {
      return true;
    }
    connection->input_used += static_cast<std::size_t>(got);
    std::size_t start = 0;
    while (true) {
      const std::string_view rest(connection->input + start, connection->input_used - start);
      const std::size_t end = rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        break;
      }
      if (!answer(connection, rest.substr(0, end + 2), page)) {
        return false;
      }
      start += end + 4;
      if (connection->close_after_send) {
        return send_unsent(connection);
      }
    }
    std::memmove(connection->input, connection->input + start, connection->input_used - start);
    connection->input_used -= start;
    if (static_cast<std::size_t>(got) < kInputBytes) {
      // Edge-triggered: a short receive means the socket is empty for now.
      return true;
    }
  }
}

constexpr std::size_t kMaxPassed = 64;

// Edge-triggered for input and output, registered once.
void register_connection(int epoll_fd, int fd) {
  auto* connection = new FloorConnection;
  connection->fd = fd;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = connection;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
    close_connection(connection);
  }
}

// Receives the connections the parent passed and registers them.
void adopt_passed(int epoll_fd, int inbox) {
  while (true) {
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(inbox, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) <= 0) {
      return;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
        continue;
      }
      const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
        register_connection(epoll_fd, fd);
      }
    }
  }
}

// Accepts what is waiting on the shared listener and registers it.
void accept_waiting(int epoll_fd, int listener) {
  while (true) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    register_connection(epoll_fd, fd);
  }
}

// `source` is the shared listener (accept_in_worker) or this worker's end of the hand-off pair.
[[noreturn]] void run_worker(int source, bool accept_in_worker) {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    fail("epoll_create1");
  }
  epoll_event source_event{};
  source_event.events = accept_in_worker ? EPOLLIN | EPOLLEXCLUSIVE : EPOLLIN;
  source_event.data.ptr = nullptr;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, source, &source_event) != 0) {
    fail("epoll_ctl");
  }
  PageBuffer page = make_page_buffer(kFirstPageBytes);
  epoll_event events[kMaxEvents];
  while (true) {
    const int ready = ::epoll_wait(epoll_fd, events, kMaxEvents, -1);
    for (int i = 0; i < ready; ++i) {
      auto* connection = static_cast<FloorConnection*>(events[i].data.ptr);
      if (connection == nullptr) {
        if (accept_in_worker) {
          accept_waiting(epoll_fd, source);
        } else {
          adopt_passed(epoll_fd, source);
        }
        continue;
      }
      if (!serve_input(connection, page)) {
        close_connection(connection);
      }
    }
  }
}

// Forks a worker serving from `source`; the child first closes the descriptors it must not
// hold (the other workers' hand-off ends), and ends when the parent does.
void spawn_worker(int source, bool accept_in_worker, const std::vector<int>& close_in_child) {
  const pid_t child = ::fork();
  if (child < 0) {
    fail("fork");
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const int fd : close_in_child) {
      ::close(fd);
    }
    run_worker(source, accept_in_worker);
  }
}

// Passes one accepted connection to a worker through its hand-off socket.
void pass_connection(int outbox, int fd) {
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  ::sendmsg(outbox, &message, MSG_NOSIGNAL);
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

} // namespace

int main(int argc, char** argv) {
  int port = 0;
  const std::string_view text = argc >= 2 ? argv[1] : "";
  const bool accept_in_workers = argc == 3 && std::string_view(argv[2]) == "--accept-in-workers";
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || parsed.ec != std::errc{} || port < 1 || port > 65535 ||
      (argc == 3 && !accept_in_workers) || argc > 3) {
    std::fprintf(stderr, "usage: floor_server PORT [--accept-in-workers]\n");
    return 2;
  }
  const int listener = open_floor_listener(port, accept_in_workers);
  if (listener < 0) {
    fail("listen");
  }
  const int workers = usable_cpus();
  std::vector<int> outboxes; // the parent's ends of the hand-off pairs
  for (int i = 0; i < workers; ++i) {
    if (accept_in_workers) {
      spawn_worker(listener, true, {});
      continue;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
      fail("socketpair");
    }
    std::vector<int> close_in_child = outboxes;
    close_in_child.push_back(listener);
    close_in_child.push_back(pair[0]);
    spawn_worker(pair[1], false, close_in_child);
    ::close(pair[1]);
    outboxes.push_back(pair[0]);
  }
  std::printf("floor_server listening on port %d with %d workers\n", port, workers);
  std::fflush(stdout);
  if (accept_in_workers) {
    while (true) {
      ::pause();
    }
  }
  std::size_t next = 0;
  while (true) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        ::usleep(1000);
      }
      continue;
    }
    pass_connection(outboxes[next], fd);
    ::close(fd);
    next = next + 1 == outboxes.size() ? 0 : next + 1;
  }
}
