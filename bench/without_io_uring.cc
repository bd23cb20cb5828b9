// Runs a command with io_uring refused to it, as a seccomp filter in a container runtime does,
// so that zelbor serves with its epoll transport: `without_io_uring zelbor -port 8080`. For the
// load and idle benchmarks, which compare the transports side by side.
#include "tests/support/deny_io_uring.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: without_io_uring <program> [arguments...]\n");
    return 2;
  }
  if (!zelbor::testing::deny_io_uring()) {
    std::perror("without_io_uring: seccomp");
    return 1;
  }
  ::execvp(argv[1], argv + 1);
  std::perror("without_io_uring: exec");
  return 127;
}
