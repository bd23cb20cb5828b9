// Captures what a test writes to standard error, by pointing file descriptor 2 at a
// temporary file for as long as the capture lives.
#pragma once

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace zelbor::test_support {

// Points standard error at a temporary file for as long as it lives.
class StderrCapture {
public:
  StderrCapture() {
    char name[] = "/tmp/zelbor-page-stderr-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores standard error and returns what was written to it.
  std::string finish() {
    restore();
    std::string text;
    char chunk[4096];
    ::lseek(file_, 0, SEEK_SET);
    ssize_t got = 0;
    while ((got = ::read(file_, chunk, sizeof chunk)) > 0) {
      text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
  }

private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int file_ = -1;
  int saved_ = -1;
};

} // namespace zelbor::test_support
