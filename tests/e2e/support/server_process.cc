// Starting, watching and stopping the server binary for the end-to-end tests.
#include "e2e/support/server_process.h"

#include "support/deny_io_uring.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef ZELBOR_BINARY
#error "ZELBOR_BINARY must name the server binary"
#endif

namespace zelbor::e2e {
namespace {

bool can_connect(int port) {
  auto client = Client::connect(port);
  return client.has_value();
}

} // namespace

// Binds to port 0 so that the kernel picks a port, reads it back with getsockname, then closes the
// socket to leave the port for the server. Returns 0 if no socket can be made or 50 attempts fail.
int pick_free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) {
      return 0;
    }
    // With IPV6_V6ONLY off, the wildcard bind claims the IPv4 port too, so a port in use on either
    // family is not picked.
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
  // A failed fork leaves -1, which waitpid would read as any child, so pid is tested first.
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
  // The captured streams get a directory apart from the server's working directory. It lives as
  // long as this object, so output can still be read after the server has exited.
  server->capture_dir_ = std::make_unique<TempDir>();
  server->stdout_path_ = server->capture_dir_->file("stdout");
  server->stderr_path_ = server->capture_dir_->file("stderr");
  std::vector<std::string> arguments = launch.arguments;
  // port_ is set only here. With explicit arguments it stays 0, even for "-port=80", and start
  // returns without waiting for the listener.
  if (arguments.empty()) {
    server->port_ = pick_free_port();
    arguments.push_back("-port=" + std::to_string(server->port_));
  }
  // argv points into program and arguments, so neither may change from here until execve.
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
    // The "=" makes the match cover the whole name: an extra "TZ=ZLB-03:30" drops an inherited
    // "TZ=UTC" but keeps "TZDIR=/x".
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
    // The child reports a failed setup step by exit status: 122 cgroup, 123 CPU, 124 io_uring, 125
    // descriptor limits, 126 working directory, 127 execve.
    if (deny_io_uring && !zelbor::testing::deny_io_uring()) {
      ::_exit(124);
    }
    // Close-on-exec, so that the server holds only its three standard streams of these.
    constexpr int kCapture = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    // Opened before chdir and setrlimit, so neither affects these paths or descriptors. dup2
    // clears close-on-exec on the copies, which is why the standard streams survive execve.
    const int out = ::open(server->stdout_path_.c_str(), kCapture, 0600);
    const int err = ::open(server->stderr_path_.c_str(), kCapture, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, STDIN_FILENO);
    if (::chdir(working_dir.c_str()) != 0) {
      ::_exit(126);
    }
    if (launch.cpu >= 0) {
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      CPU_SET(static_cast<std::size_t>(launch.cpu), &cpus);
      if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
        ::_exit(123);
      }
    }
    if (!launch.cgroup_procs.empty()) {
      // "0" moves the process that writes it.
      const int procs = ::open(launch.cgroup_procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (procs < 0 || ::write(procs, "0", 1) != 1) {
        ::_exit(122);
      }
      ::close(procs);
    }
    // Set last, since a low limit could make the opens above fail. Limit 100 with soft 20 gives
    // {20, 100}, and with soft 0 gives {100, 100}; a soft limit without a hard one is ignored.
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
        // The server may be running without accepting connections; start does not report the
        // timeout itself.
        return server;
      }
      int status = 0;
      // Notices a server that died early instead of polling until the deadline. This reaps it, so
      // its exit status is lost: pid() gives -1 and wait_exit returns nullopt.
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
    // Blocks until the killed process is reaped, so its descriptors are closed before a caller
    // starts another server on the same port.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps a second call from signalling a pid the system may have reused.
    pid_ = -1;
  }
}

std::string ServerProcess::standard_output() const {
  return read_file(stdout_path_);
}
std::string ServerProcess::standard_error() const {
  return read_file(stderr_path_);
}

// A status is delivered once: the first exit seen sets pid_ to -1, and later calls return nullopt
// at once.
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
      // Ended by a signal: the same result as a timeout, but pid() is now -1, while after a
      // timeout it is still positive.
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// Counts newlines, so a line still being written is not included. The server's exit does not end
// the wait early.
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

namespace {

// A field of /proc/PID/status given in kB, in bytes; -1 when it cannot be read.
long status_bytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) {
      // For "VmRSS:    5120 kB", atol skips the blanks and stops before "kB": 5120 * 1024 =
      // 5242880.
      return std::atol(line.c_str() + field.size()) * 1024;
    }
  }
  return -1;
}

} // namespace

long ServerProcess::resident_bytes() const {
  return status_bytes(pid_, "VmRSS:");
}

long ServerProcess::anonymous_bytes() const {
  return status_bytes(pid_, "RssAnon:");
}

// Uses the error_code overloads, so a /proc directory that is gone ends the count instead of
// throwing; an exited server gives 0.
std::size_t ServerProcess::open_descriptors() const {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid_) + "/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    ++count;
  }
  return count;
}

} // namespace zelbor::e2e
