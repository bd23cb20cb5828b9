// Reading a whole file by name into a buffer, with error texts that name the operation, the
// file and the system's reason: "open zelbor.html: no such file or directory".
#pragma once

#include "base/buffer.h"
#include "base/result.h"

namespace zelbor::page_handler {

// Reads all of `name` into `buffer` (which may come from a pool and be reused), growing it
// only when the file fills it, and then to the file's size at once.
Result<Buffer> read_whole_file(const char* name, Buffer buffer);

} // namespace zelbor::page_handler
