// The connection fuzzer's page, in a temporary working directory, and its router.
#include "fuzz/connection/page_fixture.h"

#include "page_handler/page_handler.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace zelbor::fuzz::connection {

Fixture* fixture = nullptr;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

std::string echo_text(const http::Request& request) {
  return std::string(request.method) + " " + std::string(request.target) + "\n";
}

namespace {

void echo_handler(http::ReplyWriter& reply, const http::Request& request, http::FileContents*) {
  reply.headers().set("Content-Type", "text/plain; charset=utf-8");
  reply.set_status(200);
  reply.write(echo_text(request));
}

std::string make_page() {
  std::string page = "<!DOCTYPE html>\n<html><head><title>zelbor</title></head><body>\n";
  for (int line = 0; page.size() < kPageBytes; ++line) {
    page += "<p>line " + std::to_string(line) + ": &amp; \"quoted\" text</p>\n";
  }
  page.resize(kPageBytes - 15);
  page += "</body></html>\n";
  return page;
}

void remove_fixture() {
  std::string file = fixture->directory + "/" + zelbor::page_handler::kPageFileName;
  ::unlink(file.c_str());
  ::rmdir(fixture->directory.c_str());
}

} // namespace

void set_up_fixture() {
  fixture = new Fixture;
  char name[] = "/tmp/zelbor-connection-fuzz-XXXXXX";
  if (::mkdtemp(name) == nullptr) {
    die("mkdtemp");
  }
  fixture->directory = name;
  fixture->page = make_page();
  const std::string file = fixture->directory + "/" + zelbor::page_handler::kPageFileName;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, fixture->page.data(), fixture->page.size()) !=
                    static_cast<ssize_t>(fixture->page.size())) {
    die("writing the page file");
  }
  ::close(fd);
  fixture->directory_fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fixture->home_fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fixture->directory_fd < 0 || fixture->home_fd < 0) {
    die("opening the working directories");
  }
  fixture->routes.handle("/", zelbor::page_handler::handler, zelbor::page_handler::kPageFileName);
  fixture->routes.handle(kEchoPattern, echo_handler);
  std::atexit(remove_fixture);
}
} // namespace zelbor::fuzz::connection
