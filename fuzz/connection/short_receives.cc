// The recv(2) of the connection fuzzer's program.
#include "fuzz/connection/short_receives.h"

#include <cstddef>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace zelbor::fuzz::connection {

int short_reads_fd = -1;

} // namespace zelbor::fuzz::connection

namespace {

unsigned short_read_count = 0;

} // namespace

using zelbor::fuzz::connection::short_reads_fd;

// Every receive in this program comes here: the server's ones on `short_reads_fd` get between 1
// and 64 bytes fewer than asked for (at least one byte).
extern "C" ssize_t recv(int fd, void* buffer, std::size_t length, int flags) {
  if (fd == short_reads_fd && length > 1) {
    const std::size_t cut = 1 + (short_read_count++ * 37U) % 64U;
    length = length > cut ? length - cut : 1;
  }
  return ::syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr);
}
