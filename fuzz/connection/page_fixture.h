// The fixture of the connection fuzzer: a working directory holding the page, and the router
// that serves it on "/" and echoes the request on paths under "/echo/".
#pragma once

#include "http/reply_writer.h"
#include "http/request.h"
#include "router/router.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <unistd.h>

namespace zelbor::fuzz::connection {

constexpr std::size_t kPageBytes = 3000; // above the writer's 2048-byte buffer: sent chunked
constexpr std::string_view kEchoPattern = "/echo/";

struct Fixture {
  std::string directory;
  std::string page;
  int directory_fd = -1;
  int home_fd = -1;
  router::Router routes;
};

extern Fixture* fixture;

[[noreturn]] void die(const char* what);

// What an "/echo/" path answers.
std::string echo_text(const http::Request& request);

// Writes the page into a fresh temporary directory and sets up `fixture`; the directory is
// removed at exit.
void set_up_fixture();

// The page handler reads the page from the working directory; the fuzzer's own working
// directory is restored after each input so that its relative paths keep working.
class InPageDirectory {
public:
  InPageDirectory() {
    if (::fchdir(fixture->directory_fd) != 0) {
      die("fchdir");
    }
  }
  InPageDirectory(const InPageDirectory&) = delete;
  InPageDirectory& operator=(const InPageDirectory&) = delete;
  ~InPageDirectory() {
    if (::fchdir(fixture->home_fd) != 0) {
      die("fchdir");
    }
  }
};
} // namespace zelbor::fuzz::connection
