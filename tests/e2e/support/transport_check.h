// Which transport a started server serves with, as its descriptors show.
#pragma once

#include <string>
#include <sys/types.h>

namespace zelbor::e2e {

// Whether this process may set up an io_uring instance at all.
bool io_uring_allowed();

// Whether process `pid` holds an anonymous descriptor of `kind`, e.g. "[io_uring]" or
// "[eventpoll]".
bool holds_descriptor_of_kind(pid_t pid, const std::string& kind);

} // namespace zelbor::e2e
