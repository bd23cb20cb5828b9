// The connection fuzzer's page, in a temporary working directory, and its router.
#include "fuzz/connection/page_fixture.h"

#include "page_handler/page_handler.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace zelbor::fuzz::connection {

// Null until set_up_fixture runs, and never freed, since the exit handler and InPageDirectory both
// reach through it.
Fixture* fixture = nullptr;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

// Used by the echo handler and by the prediction alike, so the two cannot drift apart. The target
// keeps its query: "GET /echo/a?b" and a newline.
std::string echo_text(const http::Request& request) {
  return std::string(request.method) + " " + std::string(request.target) + "\n";
}

namespace {

void echo_handler(http::ReplyWriter& reply, const http::Request& request, http::FileContents*) {
  reply.headers().set("Content-Type", "text/plain; charset=utf-8");
  reply.set_status(200);
  reply.write(echo_text(request));
}

// The result is exactly `bytes` long: for 3000, the lines are cut at 2985 and the 15-byte closing
// tags follow. `bytes` must be at least 15, or the subtraction wraps.
std::string make_page(std::size_t bytes) {
  std::string page = "<!DOCTYPE html>\n<html><head><title>zelbor</title></head><body>\n";
  for (int line = 0; page.size() < bytes; ++line) {
    page += "<p>line " + std::to_string(line) + ": &amp; \"quoted\" text</p>\n";
  }
  page.resize(bytes - 15);
  page += "</body></html>\n";
  return page;
}

void write_page(const std::string& name, const std::string& page) {
  const std::string file = fixture->directory + "/" + name;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A short write counts as a failure, because the replies are compared with the complete page.
  if (fd < 0 || ::write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size())) {
    die("writing a page file");
  }
  ::close(fd);
}

// The files go first, as rmdir removes only an empty directory.
void remove_fixture() {
  for (const char* name : {zelbor::page_handler::kPageFileName, kLargePageFileName}) {
    ::unlink((fixture->directory + "/" + name).c_str());
  }
  ::rmdir(fixture->directory.c_str());
}

} // namespace

void set_up_fixture() {
  fixture = new Fixture;
  // A writable array, because mkdtemp replaces the X characters in place.
  char name[] = "/tmp/zelbor-connection-fuzz-XXXXXX";
  if (::mkdtemp(name) == nullptr) {
    die("mkdtemp");
  }
  fixture->directory = name;
  fixture->page = make_page(kPageBytes);
  fixture->large_page = make_page(kLargePageBytes);
  write_page(zelbor::page_handler::kPageFileName, fixture->page);
  write_page(kLargePageFileName, fixture->large_page);
  fixture->directory_fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Records the directory to return to, so this must run before the first InPageDirectory is
  // created.
  fixture->home_fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fixture->directory_fd < 0 || fixture->home_fd < 0) {
    die("opening the working directories");
  }
  // expect_answer repeats this choice of page by path prefix; a change to the routes has to be
  // made there too.
  fixture->routes.handle("/", zelbor::page_handler::handler, zelbor::page_handler::kPageFileName);
  fixture->routes.handle(kEchoPattern, echo_handler);
  fixture->routes.handle(kLargePattern, zelbor::page_handler::handler, kLargePageFileName);
  std::atexit(remove_fixture);
}
} // namespace zelbor::fuzz::connection
