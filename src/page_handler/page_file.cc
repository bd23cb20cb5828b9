// One open, one read and one close for any file that fits the buffer: a short read from a
// regular file means its end, so there is no fstat and no second read. O_NONBLOCK keeps a
// FIFO put in the page file's place from blocking an event loop.
#include "page_handler/page_file.h"

#include "http/system_error.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace zelbor::page_handler {
namespace {

constexpr std::size_t kMinimumBuffer = 16 * 1024;

Error file_error(const char* operation, const char* name, int code) {
  std::string prefix = operation;
  prefix.push_back(' ');
  prefix.append(name);
  return system_error(prefix, code);
}

} // namespace

Result<http::Buffer> read_whole_file(const char* name, http::Buffer buffer) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return file_error("open", name, errno);
  }
  if (!buffer) {
    buffer = http::Buffer::allocate(kMinimumBuffer);
  }
  buffer.clear();
  while (true) {
    if (!buffer || buffer.space() == 0) {
      const std::size_t grown =
          buffer.capacity() < kMinimumBuffer ? kMinimumBuffer : buffer.capacity() * 2;
      if (!buffer.reserve(grown)) {
        ::close(fd);
        return file_error("read", name, ENOMEM);
      }
    }
    const std::size_t space = buffer.space();
    const ssize_t got = ::read(fd, buffer.end(), space);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int code = errno;
      ::close(fd);
      return file_error("read", name, code);
    }
    buffer.commit(static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < space) {
      break;
    }
  }
  ::close(fd);
  return buffer;
}

} // namespace zelbor::page_handler
