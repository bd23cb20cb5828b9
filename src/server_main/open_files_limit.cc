#include "server_main/open_files_limit.h"

#include <sys/resource.h>

namespace zelbor::server_main {

void raise_open_files_limit_to_hard() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  // Raising the soft limit up to the hard one needs no privilege. Should it fail all the same,
  // the soft limit stays as it was, which still serves; nothing is worth a log line here.
  static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
}

} // namespace zelbor::server_main
