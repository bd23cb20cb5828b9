// Reading a whole file by name into a buffer, with error texts that name the operation, the
// file and the system's reason: "open zelbor.html: no such file or directory". The epoll
// transport reads the page with these system calls; the io_uring transport reads it through the
// ring and reports its errors in the same words.
#pragma once

#include "base/buffer.h"
#include "base/result.h"

#include <cstddef>
#include <cstdint>

namespace zelbor::server {

// The capacity a page buffer starts with when the pool has none.
inline constexpr std::size_t kMinimumPageBuffer = 16 * 1024;

// Reads all of `name` into `buffer` (which may come from a pool and be reused), growing it
// only when the file fills it, and then to the file's size at once.
Result<Buffer> read_whole_file(const char* name, Buffer buffer);

// The two halves of read_whole_file: the open (O_RDONLY | O_CLOEXEC | O_NONBLOCK, the
// descriptor or -1 with errno set), and the reads of the open `fd` to its end, which leave `fd`
// open for the caller to close or to reuse.
int open_for_reading(const char* name);
Result<Buffer> read_open_file(int fd, const char* name, Buffer buffer);

// The capacity for a full `buffer` to take the rest of a file of `file_size` bytes: its size
// and one byte, in whole pages, so that the next read reaches the end; twice the buffer when
// the size says nothing more (a file that is not regular, or that shrank and grew again between
// the reads). Stepping up by doubling would cost a read, an allocation and a copy per step.
std::size_t capacity_for_rest(const Buffer& buffer, bool regular_file, std::uint64_t file_size);

// "<operation> <name>: <the system's reason for code>", as read_whole_file reports a failure.
Error file_error(const char* operation, const char* name, int code);

} // namespace zelbor::server
