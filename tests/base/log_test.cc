// Log lines: the local date and time with zero padding, the message, and a newline only when
// the message lacks one; write_line sends exactly one such line to standard error.
#include "base/log.h"
#include "support/stderr_capture.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>

namespace zelbor::log {
namespace {

using test_support::StderrCapture;

// Times built by hand go through format_line, so those expected strings depend on neither the
// clock nor the time zone. The tests of write_line and fatal run on the real clock and check the
// shape of the stamp, or compare it with stamps taken just before and after the call. local_time
// takes calendar numbers as written and turns them into std::tm offsets: 2024 and month 1 become
// tm_year 124 and tm_mon 0.
std::tm local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

TEST(Log, FormatsLines) {
  struct Case {
    const char* name;
    std::tm time;
    std::string message;
    std::string expected;
  };
  // Year 999 is stored as tm_year -901 and must still print as four digits, 0999. The "%s %d" row
  // shows that a message is never used as a format string.
  const Case cases[] = {
      {"zero padding", local_time(2024, 1, 5, 3, 4, 9), "hello", "2024/01/05 03:04:09 hello\n"},
      {"two-digit fields", local_time(1999, 12, 31, 23, 59, 58), "x", "1999/12/31 23:59:58 x\n"},
      {"midnight", local_time(2000, 2, 29, 0, 0, 0), "leap", "2000/02/29 00:00:00 leap\n"},
      {"short year padded", local_time(999, 1, 1, 0, 0, 0), "m", "0999/01/01 00:00:00 m\n"},
      {"newline not doubled", local_time(2024, 1, 5, 3, 4, 9), "done\n",
       "2024/01/05 03:04:09 done\n"},
      {"empty message", local_time(2024, 1, 5, 3, 4, 9), "", "2024/01/05 03:04:09 \n"},
      {"only a newline", local_time(2024, 1, 5, 3, 4, 9), "\n", "2024/01/05 03:04:09 \n"},
      {"inner newline kept", local_time(2024, 1, 5, 3, 4, 9), "a\nb", "2024/01/05 03:04:09 a\nb\n"},
      {"two newlines kept", local_time(2024, 1, 5, 3, 4, 9), "a\n\n", "2024/01/05 03:04:09 a\n\n"},
      {"bytes as they are", local_time(2024, 1, 5, 3, 4, 9), "%s %d \t\xff",
       "2024/01/05 03:04:09 %s %d \t\xff\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_line(c.time, c.message), c.expected);
  }
}

// The stamp is 19 characters: 10 for the date, a space and 8 for the time. The cut drops the space
// and newline that follow it for an empty message.
std::string stamp_now() {
  const std::time_t now = std::time(nullptr);
  std::tm time{};
  ::localtime_r(&now, &time);
  return format_line(time, "").substr(0, 19);
}

TEST(Log, WritesOneStampedLineToStandardError) {
  StderrCapture capture;
  // The second may change during the write, so the line's stamp has to equal the one taken before
  // or the one taken after.
  const std::string before = stamp_now();
  write_line("Error reading HTML file: open zelbor.html: no such file or directory");
  const std::string after = stamp_now();
  const std::string text = capture.finish();
  // regex_match has to consume the whole text, so a second line or a missing newline fails here.
  ASSERT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error reading HTML file: open )"
                       R"(zelbor\.html: no such file or directory\n)")))
      << text;
  const std::string stamp = text.substr(0, 19);
  EXPECT_TRUE(stamp == before || stamp == after) << stamp;
}

// EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. The ^ and $
// leave no room for other output around the line.
TEST(Log, FatalWritesTheLineAndExitsWithOne) {
  // The death-test matcher is a POSIX extended expression: no \d.
  EXPECT_EXIT(fatal("listen tcp :99999: invalid port"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "listen tcp :99999: invalid port\n$");
}

} // namespace
} // namespace zelbor::log
