// Opens many keep-alive connections to a server on 127.0.0.1, makes one request on each and
// reads the whole reply, then holds them all idle and reports how much the server's resident
// memory grew: the cost of an idle connection. With "silent" the connections send nothing at
// all, as a client that connects and waits would. Used by idle_bench.sh.
//
//   idle_connections PORT PID[,PID...] [COUNT] [HOLD_SECONDS] [silent]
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
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view kRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: idle\r\n\r\n";
constexpr int kIoTimeoutSeconds = 10;
constexpr std::size_t kMaxReplyBytes = 1 << 22;

std::optional<long> parse_long(std::string_view text) {
  long value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// VmRSS of one process in bytes, or -1 when it cannot be read.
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

void raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::size_t ascii_find_ignoring_case(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < word.size() && same; ++j) {
      const char a = text[i + j];
      const char lower = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
      same = lower == word[j];
    }
    if (same) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Whether the reply collected so far is complete: a head with Content-Length and that many
// body bytes, or a chunked body through its last chunk.
bool reply_complete(std::string_view reply) {
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    return false;
  }
  const std::string_view head = reply.substr(0, head_end + 2);
  const std::size_t body_start = head_end + 4;
  const std::size_t length_at = ascii_find_ignoring_case(head, "\r\ncontent-length:");
  if (length_at != std::string_view::npos) {
    std::size_t digits = length_at + 17;
    while (digits < head.size() && head[digits] == ' ') {
      ++digits;
    }
    const std::size_t digits_end = head.find("\r\n", digits);
    const auto length = parse_long(head.substr(digits, digits_end - digits));
    return length && reply.size() >= body_start + static_cast<std::size_t>(*length);
  }
  return reply.size() >= body_start + 5 && reply.substr(reply.size() - 5) == "0\r\n\r\n";
}

// Connects, sends one request and reads its reply; the socket is left open, or -1.
int open_used_connection(const sockaddr_in& address, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  timeval timeout{kIoTimeoutSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kRequest.size())) {
    error = std::string("send: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  std::string reply;
  char chunk[16384];
  while (!reply_complete(reply)) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0 || reply.size() > kMaxReplyBytes) {
      error =
          got == 0 ? "recv: closed by the server" : std::string("recv: ") + std::strerror(errno);
      ::close(fd);
      return -1;
    }
    reply.append(chunk, static_cast<std::size_t>(got));
  }
  if (reply.rfind("HTTP/1.1 418", 0) != 0) {
    error = "unexpected reply: " + reply.substr(0, reply.find('\r'));
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects and sends nothing; the socket, or -1.
int open_silent_connection(const sockaddr_in& address, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Lets the server settle (memory returned to the system, pending work done) before reading:
// a loop gives back what its traffic touched once a whole housekeeping interval (500 ms) has
// passed without any, so within two intervals of the last request.
long settled_rss(const std::vector<long>& pids) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  return total_rss(pids);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT PID[,PID...] [COUNT] [HOLD_SECONDS] [silent]\n", argv[0]);
    return 2;
  }
  const auto port = parse_long(argv[1]);
  std::vector<long> pids;
  std::string_view pid_list = argv[2];
  while (!pid_list.empty()) {
    const std::size_t comma = pid_list.find(',');
    const auto pid = parse_long(pid_list.substr(0, comma));
    if (!pid) {
      std::fprintf(stderr, "bad pid list: %s\n", argv[2]);
      return 2;
    }
    pids.push_back(*pid);
    pid_list = comma == std::string_view::npos ? "" : pid_list.substr(comma + 1);
  }
  const auto count = parse_long(argc > 3 ? argv[3] : "10000");
  const auto hold_seconds = parse_long(argc > 4 ? argv[4] : "0");
  const bool silent = argc > 5 && std::string_view(argv[5]) == "silent";
  if ((argc > 5 && !silent) || !port || *port <= 0 || *port > 65535 || !count || *count <= 0 ||
      *count > 1000000 || !hold_seconds || *hold_seconds < 0) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  raise_file_limit();

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(*port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // Used and closed connections first, so that per-loop buffers and pools the server creates on
  // its first requests are in the baseline, not counted against idle connections: enough that
  // every loop's ring of receive buffers (4,096 buffers of 2 KiB each, used in turn) has been
  // round once.
  std::string error;
  for (int i = 0; i < 10'000; ++i) {
    const int fd = open_used_connection(address, error);
    if (fd < 0) {
      std::fprintf(stderr, "warm-up: %s\n", error.c_str());
      return 1;
    }
    ::close(fd);
  }

  const long before = settled_rss(pids);
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(*count) + 1);
  // Silent connections are followed by one request: the listen queue hands connections over
  // in order, so its reply means the server has accepted every silent one before it (and the
  // settling below gives each loop time to set up the ones it took).
  const long opened = silent ? *count + 1 : *count;
  for (long i = 0; i < opened; ++i) {
    const bool used = !silent || i == *count;
    const int fd =
        used ? open_used_connection(address, error) : open_silent_connection(address, error);
    if (fd < 0) {
      std::fprintf(stderr, "connection %ld: %s\n", i + 1, error.c_str());
      for (const int open_fd : fds) {
        ::close(open_fd);
      }
      return 1;
    }
    fds.push_back(fd);
  }
  const long after = settled_rss(pids);
  if (before < 0 || after < 0) {
    std::fprintf(stderr, "cannot read VmRSS of the server\n");
    return 1;
  }
  // Check the server still holds every connection open (none closed it as idle meanwhile).
  long closed = 0;
  for (const int fd : fds) {
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (got == 0) {
      ++closed;
    }
  }
  std::printf("connections %ld\nclosed_by_server %ld\nrss_before %ld\nrss_after %ld\n"
              "bytes_per_connection %.1f\n",
              *count, closed, before, after,
              static_cast<double>(after - before) / static_cast<double>(*count));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(*hold_seconds));
  for (const int fd : fds) {
    ::close(fd);
  }
  return 0;
}
