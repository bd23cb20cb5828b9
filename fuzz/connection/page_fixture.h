// The fixture of the connection fuzzers: a working directory holding the page and a larger one,
// and the router that serves the page on "/", the larger one on paths under "/large/", and
// echoes the request on paths under "/echo/".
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
// Larger than a fresh page buffer (16 KiB): its read fills the buffer, measures the file and
// grows the buffer before it reads the rest.
constexpr std::size_t kLargePageBytes = 40000;
constexpr std::string_view kLargePattern = "/large/";
constexpr const char* kLargePageFileName = "large.html";

struct Fixture {
  std::string directory;
  std::string page;
  std::string large_page;
  int directory_fd = -1;
  int home_fd = -1;
  router::Router routes;
};

extern Fixture* fixture;

[[noreturn]] void die(const char* what);

// What an "/echo/" path answers.
std::string echo_text(const http::Request& request);

// Writes the pages into a fresh temporary directory and sets up `fixture`; the directory is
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
