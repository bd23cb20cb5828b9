// Starts the built server binary in a temporary working directory on a free loopback port, and
// a raw-socket client to talk to it. Every wait is bounded.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace zelbor::e2e {

using namespace std::chrono_literals;

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  void write_file(std::string_view name, std::string_view content) const;
  void remove_file(std::string_view name) const;

private:
  std::string path_;
};

std::string read_file(const std::string& path);

// A port that was free a moment ago on both 127.0.0.1 and ::1.
int pick_free_port();

// True if a child of this process may take `hard` as its hard RLIMIT_NOFILE: lowering it is
// always allowed, raising it above this process's own only with privilege.
bool can_set_open_files_limit(long hard);

struct ServerLaunch {
  std::vector<std::string> arguments; // after the program name; empty: -port=<free port>
  // RLIMIT_NOFILE for the server: the hard limit (0 to inherit both limits) and the soft one
  // (0: the same as the hard one). The server is not started if the limits cannot be set.
  int open_files_limit = 0;
  int open_files_soft_limit = 0;
  bool wait_until_listening = true;
  std::vector<std::string> environment = {}; // extra "NAME=value" entries for the server
  // The server runs with io_uring refused, as under a seccomp filter, so that it serves with
  // its epoll transport. Also set for every server of a test run whose environment has
  // ZELBOR_TEST_TRANSPORT=epoll, so the whole suite can run under each transport.
  bool deny_io_uring = false;
  // >= 0: the server runs on this CPU alone, and so with one event loop.
  int cpu = -1;
  // Not empty: the cgroup.procs file of a cgroup the server is moved into before it runs.
  std::string cgroup_procs = {};
};

// Whether this test run asks for the epoll transport (ZELBOR_TEST_TRANSPORT=epoll).
bool epoll_transport_requested();

class ServerProcess {
public:
  // Starts the server in `working_dir`. With default arguments it listens on a free port and
  // returns once that port accepts connections.
  static std::unique_ptr<ServerProcess> start(const std::string& working_dir,
                                              ServerLaunch launch = {});
  ~ServerProcess(); // kills the server if still running

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string standard_output() const;
  std::string standard_error() const;
  // Waits for the server to exit; the exit status, or nullopt on timeout or a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 5s);
  // Waits until standard error holds at least `lines` lines.
  bool wait_for_log_lines(std::size_t lines, std::chrono::milliseconds timeout = 5s) const;
  // Resident set size in bytes, from /proc.
  long resident_bytes() const;
  // Resident anonymous memory in bytes (RssAnon), from /proc: the heaps, stacks and mappings
  // the server made, without its program and libraries.
  long anonymous_bytes() const;
  // The descriptors the server holds, from /proc.
  std::size_t open_descriptors() const;
  void kill_now();

private:
  ServerProcess() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string stdout_path_;
  std::string stderr_path_;
  std::unique_ptr<TempDir> capture_dir_;
};

// A blocking TCP client with timeouts on every read.
class Client {
public:
  static std::optional<Client> connect(int port, bool ipv6 = false);
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  bool send(std::string_view bytes);
  // Reads one reply: the head, then a body by Content-Length, chunked coding or until the
  // server closes. `head_request`: the reply has no body whatever its headers say. Returns the
  // raw bytes, or what arrived before the timeout.
  std::string read_reply(bool head_request = false, std::chrono::milliseconds timeout = 5s);
  // Reads until the server closes the connection (or the timeout).
  std::string read_until_close(std::chrono::milliseconds timeout = 5s);
  // True if the server closes the connection (read returns 0 or a reset) within `timeout`,
  // after discarding anything still unread.
  bool closed_by_server(std::chrono::milliseconds timeout = 5s);
  // Reads until the server closes the connection: what arrived, or nullopt if it was still
  // open at the timeout.
  std::optional<std::string> read_to_close(std::chrono::milliseconds timeout = 5s);
  // Nothing arrives within `wait`, and the connection is still open.
  bool silent_for(std::chrono::milliseconds wait);
  void shutdown_write();
  // Closes with a reset (SO_LINGER 0).
  void reset();
  int fd() const { return fd_; }

private:
  explicit Client(int fd) : fd_(fd) {}
  // Appends to pending_ until it holds `bytes` or more; false on close/timeout.
  bool fill(std::size_t bytes, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

// One HTTP request "METHOD target HTTP/1.1" with a Host header and the extra lines given.
std::string request(std::string_view method = "GET", std::string_view target = "/",
                    std::string_view extra_headers = "", std::string_view version = "HTTP/1.1");

// Replaces the Date header value with "<date>" so replies can be compared byte for byte, and
// checks that the value had the IMF-fixdate form.
std::string mask_date(const std::string& reply, bool* date_ok = nullptr);

// The body of a raw reply (after the blank line), with chunked framing removed if present.
std::string reply_body(const std::string& reply);
// The head of a raw reply (up to and including the blank line).
std::string reply_head(const std::string& reply);

} // namespace zelbor::e2e
