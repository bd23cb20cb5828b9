// Opens many connections to a server on 127.0.0.1, each with a small receive buffer, sends one
// request for the page on each and then stops reading: the server has to hold the rest of every
// reply. Reports the server's resident memory before (2 s after any earlier request), while they
// stall, and 2 s after they have all read their replies whole and closed. Used by
// stalled_bench.sh.
//
//   stalled_readers PORT PID[,PID...] COUNT PAGE_BYTES
//
// PID lists the server processes whose VmRSS is summed (a multi-process server's workers).
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view kRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: stalled\r\n\r\n";
constexpr int kReceiveBufferBytes = 4096;
constexpr auto kSettle = std::chrono::seconds(2);
constexpr auto kDeadline = std::chrono::seconds(60);

std::optional<long> parse_long(std::string_view text) {
  long value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

long rss_bytes(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10) * 1024;
    }
  }
  return -1;
}

long total_rss(const std::vector<long>& pids) {
  long total = 0;
  for (const long pid : pids) {
    const long rss = rss_bytes(pid);
    if (rss < 0) {
      return -1;
    }
    total += rss;
  }
  return total;
}

int open_stalled(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  // Before connecting, so that the window the server sees stays small.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(kRequest.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t unread(int fd) {
  int bytes = 0;
  return ::ioctl(fd, FIONREAD, &bytes) == 0 ? static_cast<std::size_t>(bytes) : 0;
}

// Reads until the reply's head and `page_bytes` of body (with chunk framing, a little more)
// have arrived; false on a closed or failed connection.
bool read_reply(int fd, std::size_t page_bytes) {
  std::size_t got = 0;
  std::string head;
  char chunk[65536];
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, 1000) <= 0) {
      continue;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    if (head.size() < 4096) {
      head.append(chunk, static_cast<std::size_t>(std::min<ssize_t>(n, 4096)));
    }
    got += static_cast<std::size_t>(n);
    if (got >= page_bytes) {
      const std::size_t head_end = head.find("\r\n\r\n");
      if (head_end != std::string::npos && got >= head_end + 4 + page_bytes) {
        return head.rfind("HTTP/1.1 418", 0) == 0;
      }
    }
  }
  return false;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT PID[,PID...] COUNT PAGE_BYTES\n", argv[0]);
    return 2;
  }
  const auto port = parse_long(argv[1]);
  std::vector<long> pids;
  for (std::string_view list = argv[2]; !list.empty();) {
    const std::size_t comma = list.find(',');
    const auto pid = parse_long(list.substr(0, comma));
    if (!pid) {
      std::fprintf(stderr, "bad pid list: %s\n", argv[2]);
      return 2;
    }
    pids.push_back(*pid);
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
  }
  const auto count = parse_long(argv[3]);
  const auto page_bytes = parse_long(argv[4]);
  if (!port || !count || *count <= 0 || *count > 100000 || !page_bytes || *page_bytes <= 0) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(*port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // The idle figure: what earlier requests left pooled has had time to go back.
  std::this_thread::sleep_for(kSettle);
  const long before = total_rss(pids);
  std::vector<int> fds;
  for (long i = 0; i < *count; ++i) {
    const int fd = open_stalled(address);
    if (fd < 0) {
      std::fprintf(stderr, "connection %ld: %s\n", i + 1, std::strerror(errno));
      return 1;
    }
    fds.push_back(fd);
  }
  // Every client has the start of its reply: every request has read the page.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (const int fd : fds) {
    while (unread(fd) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long stalled = total_rss(pids);
  long failed = 0;
  for (const int fd : fds) {
    failed += read_reply(fd, static_cast<std::size_t>(*page_bytes)) ? 0 : 1;
    ::close(fd);
  }
  std::this_thread::sleep_for(kSettle);
  const long after = total_rss(pids);
  std::printf("clients %ld\nfailed %ld\nrss_before %ld\nrss_stalled %ld\nrss_after %ld\n"
              "bytes_per_client %.1f\n",
              *count, failed, before, stalled, after,
              static_cast<double>(stalled - before) / static_cast<double>(*count));
  return failed == 0 ? 0 : 1;
}
