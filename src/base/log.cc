// Log lines go out with a single write(2) while the mutex is held: the lock keeps lines from
// different threads in order, the single write keeps each line whole even if another process
// shares the descriptor.
#include "base/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace zelbor::log {
namespace {

std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return; // Nowhere left to report a failing standard error.
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

} // namespace

std::string format_line(const std::tm& local_time, std::string_view message) {
  char stamp[32];
  const int length =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                    local_time.tm_year + 1900, local_time.tm_mon + 1, local_time.tm_mday,
                    local_time.tm_hour, local_time.tm_min, local_time.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(length) + message.size() + 1);
  line.append(stamp, static_cast<std::size_t>(length));
  line.append(message);
  if (message.empty() || message.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

void write_line(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local_time{};
  ::localtime_r(&now, &local_time);
  const std::string line = format_line(local_time, message);
  const std::lock_guard lock(log_mutex());
  write_all(STDERR_FILENO, line);
}

void fatal(std::string_view message) {
  write_line(message);
  // _Exit: other threads may still be serving, so static destructors must not run under them.
  std::_Exit(1);
}

} // namespace zelbor::log
