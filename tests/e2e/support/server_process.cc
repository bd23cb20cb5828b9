// Process and socket plumbing for the end-to-end tests.
#include "e2e/support/server_process.h"

#include "support/deny_io_uring.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#ifndef ZELBOR_BINARY
#error "ZELBOR_BINARY must name the server binary"
#endif

namespace zelbor::e2e {
namespace {

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool can_connect(int port) {
  auto client = Client::connect(port);
  return client.has_value();
}

} // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelbor-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  path_ = made != nullptr ? made : "";
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write_file(std::string_view name, std::string_view content) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void TempDir::remove_file(std::string_view name) const {
  std::error_code ignored;
  std::filesystem::remove_all(file(name), ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int pick_free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) {
      return 0;
    }
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      const int port = ntohs(address.sin6_port);
      ::close(fd);
      return port;
    }
    ::close(fd);
  }
  return 0;
}

bool can_set_open_files_limit(long hard) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) {
    return false;
  }
  if (static_cast<rlim_t>(hard) <= own.rlim_max) {
    return true;
  }
  // Raising needs CAP_SYS_RESOURCE, and the kernel's cap (fs.nr_open) still applies: ask it, in
  // a child, so that this process keeps its own limits.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit wanted{static_cast<rlim_t>(hard), static_cast<rlim_t>(hard)};
    ::_exit(::setrlimit(RLIMIT_NOFILE, &wanted) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool epoll_transport_requested() {
  const char* transport = std::getenv("ZELBOR_TEST_TRANSPORT");
  return transport != nullptr && std::string_view(transport) == "epoll";
}

std::unique_ptr<ServerProcess> ServerProcess::start(const std::string& working_dir,
                                                    ServerLaunch launch) {
  std::unique_ptr<ServerProcess> server(new ServerProcess);
  server->capture_dir_ = std::make_unique<TempDir>();
  server->stdout_path_ = server->capture_dir_->file("stdout");
  server->stderr_path_ = server->capture_dir_->file("stderr");
  std::vector<std::string> arguments = launch.arguments;
  if (arguments.empty()) {
    server->port_ = pick_free_port();
    arguments.push_back("-port=" + std::to_string(server->port_));
  }
  std::vector<char*> argv;
  std::string program = ZELBOR_BINARY;
  argv.push_back(program.data());
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  // Built before fork: the child may only make async-signal-safe calls.
  std::vector<std::string> environment = launch.environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(
        launch.environment.begin(), launch.environment.end(),
        [&](const std::string& extra) { return extra.rfind(std::string(name) + "=", 0) == 0; });
    if (!replaced) {
      environment.emplace_back(text);
    }
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  const bool deny_io_uring = launch.deny_io_uring || epoll_transport_requested();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (deny_io_uring && !zelbor::testing::deny_io_uring()) {
      ::_exit(124);
    }
    // Close-on-exec, so that the server holds only its three standard streams of these.
    constexpr int kCapture = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int out = ::open(server->stdout_path_.c_str(), kCapture, 0600);
    const int err = ::open(server->stderr_path_.c_str(), kCapture, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, STDIN_FILENO);
    if (::chdir(working_dir.c_str()) != 0) {
      ::_exit(126);
    }
    if (launch.open_files_limit > 0) {
      const int soft =
          launch.open_files_soft_limit > 0 ? launch.open_files_soft_limit : launch.open_files_limit;
      const rlimit limit{static_cast<rlim_t>(soft), static_cast<rlim_t>(launch.open_files_limit)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ::_exit(125);
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  server->pid_ = pid;
  if (launch.wait_until_listening && server->port_ != 0) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!can_connect(server->port_)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return server;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        server->pid_ = -1;
        return server;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  return server;
}

ServerProcess::~ServerProcess() {
  kill_now();
}

void ServerProcess::kill_now() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

std::string ServerProcess::standard_output() const {
  return read_file(stdout_path_);
}
std::string ServerProcess::standard_error() const {
  return read_file(stderr_path_);
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
      }
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

bool ServerProcess::wait_for_log_lines(std::size_t lines, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::string text = standard_error();
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
}

long ServerProcess::resident_bytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::atol(line.c_str() + 6) * 1024;
    }
  }
  return -1;
}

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

Client::Client(Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

Client& Client::operator=(Client&& other) noexcept {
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
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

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
  std::string lower = head;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::size_t total = head_end;
  const int code = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  const bool no_body = head_request || code == 204 || code == 304 || (code >= 100 && code < 200);
  if (no_body) {
    // nothing
  } else if (const auto length = lower.find("\r\ncontent-length: "); length != std::string::npos) {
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
  return ::poll(&poll_fd, 1, static_cast<int>(wait.count())) == 0;
}

void Client::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

void Client::reset() {
  linger option{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(fd_);
  fd_ = -1;
}

std::string request(std::string_view method, std::string_view target,
                    std::string_view extra_headers, std::string_view version) {
  std::string text;
  text.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  text.append("Host: localhost\r\n");
  text.append(extra_headers);
  text.append("\r\n");
  return text;
}

std::string mask_date(const std::string& reply, bool* date_ok) {
  static const std::regex date_line(
      "\r\nDate: ((Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "GMT)\r\n");
  std::smatch match;
  const std::string head = reply_head(reply);
  if (!std::regex_search(head, match, date_line)) {
    if (date_ok != nullptr) {
      *date_ok = false;
    }
    return reply;
  }
  if (date_ok != nullptr) {
    *date_ok = true;
  }
  std::string masked = reply;
  masked.replace(static_cast<std::size_t>(match.position(1)),
                 static_cast<std::size_t>(match.length(1)), "<date>");
  return masked;
}

std::string reply_head(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? reply : reply.substr(0, end + 4);
}

std::string reply_body(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) {
    return {};
  }
  std::string body = reply.substr(end + 4);
  if (reply_head(reply).find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos) {
    return body;
  }
  std::string decoded;
  std::size_t position = 0;
  while (position < body.size()) {
    const std::size_t line_end = body.find("\r\n", position);
    if (line_end == std::string::npos) {
      break;
    }
    const std::size_t size = std::strtoull(body.c_str() + position, nullptr, 16);
    if (size == 0) {
      break;
    }
    decoded.append(body, line_end + 2, size);
    position = line_end + 2 + size + 2;
  }
  return decoded;
}

} // namespace zelbor::e2e
