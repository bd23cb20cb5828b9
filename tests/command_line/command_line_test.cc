// Tests for the command line: argument vectors against the exact standard-error text and exit
// status, the integer conversion of the port value, and the process-ending entry point.
#include "command_line/command_line.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zelbor::command_line {
namespace {

// Tables of inputs drive three layers: parse for whole argument lists, parse_int64 for the number
// alone, and parse_port_or_exit for what the process really prints and returns. The parse tables
// go through check_parse_cases, which compares the complete diagnostics, so a change of one
// character in the usage text shows in every help and error row. The last layer may end its
// process, so run_in_child forks and reports the child's output and status back to the test.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A path with a space, to show the program name is used exactly as received.
constexpr std::string_view kProgram = "/opt/my tools/zelbor";
// This holds kProgram's path spelled out again, so the two constants have to change together. The
// help line is indented by four spaces and then a tab.
constexpr std::string_view kUsage = "Usage of /opt/my tools/zelbor:\n"
                                    "  -port int\n"
                                    "    \tPort to listen on (default 8080)\n";

TEST(UsageText, IsThreeLinesWithTheProgramNameVerbatim) {
  EXPECT_EQ(usage_text(kProgram), kUsage);
  // A second name shows that only the first line depends on the program name.
  EXPECT_EQ(usage_text("./zelbor"), "Usage of ./zelbor:\n  -port int\n    \tPort to listen on "
                                    "(default 8080)\n");
}

// The arguments leave out the program name, which check_parse_cases passes separately as kProgram.
// Rows for help and errors carry 0 as a filler port. The views point at string literals, which
// outlive the table.
struct ParseCase {
  std::vector<std::string_view> arguments;
  Outcome outcome;
  std::int64_t port;             // checked for Outcome::run only
  std::string_view message = {}; // the line before the usage text, without its newline
};

// The brackets make empty arguments and stray spaces visible in a failure: {"-port", ""} reads
// "arguments: [-port] []".
std::string describe(const std::vector<std::string_view>& arguments) {
  std::string text = "arguments:";
  for (const std::string_view argument : arguments) {
    text += " [";
    text += argument;
    text += "]";
  }
  return text;
}

// The function returns void because ASSERT_EQ needs that. A wrong outcome returns from here at
// once, so the later rows of that table are not run, while a failed EXPECT lets them continue.
void check_parse_cases(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(describe(c.arguments));
    const ParseResult result = parse(kProgram, c.arguments);
    ASSERT_EQ(result.outcome, c.outcome);
    // The switch follows the expected outcome, which the assertion above has shown to be the
    // actual one. Help prints the usage text but still has status 0; errors have status 2.
    switch (c.outcome) {
    case Outcome::run:
      EXPECT_EQ(result.port, c.port);
      EXPECT_EQ(result.diagnostics, "");
      EXPECT_EQ(result.exit_status, 0);
      break;
    case Outcome::help:
      EXPECT_EQ(result.diagnostics, kUsage);
      EXPECT_EQ(result.exit_status, 0);
      break;
    case Outcome::error:
      // An error gives its own line first and then the full usage text.
      EXPECT_EQ(result.diagnostics, std::string(c.message) + "\n" + std::string(kUsage));
      EXPECT_EQ(result.exit_status, 2);
      break;
    }
  }
}

constexpr Outcome kRun = Outcome::run;
constexpr Outcome kHelp = Outcome::help;
constexpr Outcome kError = Outcome::error;

// The value follows integer literal rules, so 012 is octal: 1 * 8 + 2 = 10. parse limits the value
// to the range of int64 and not to that of real ports, which is why -5 and 70000 are accepted
// here.
TEST(Parse, AcceptedSpellingsOfThePort) {
  check_parse_cases({
      {{}, kRun, 8080},
      {{"-port=80"}, kRun, 80},
      {{"--port=80"}, kRun, 80},
      {{"-port", "80"}, kRun, 80},
      {{"--port", "80"}, kRun, 80},
      {{"-port=0x50"}, kRun, 80},
      {{"-port=0X50"}, kRun, 80},
      {{"-port=0o120"}, kRun, 80},
      {{"-port=0b1010000"}, kRun, 80},
      {{"-port=0x_50"}, kRun, 80},
      {{"-port=8_0"}, kRun, 80},
      {{"-port=012"}, kRun, 10},
      {{"-port=0"}, kRun, 0},
      {{"-port=+80"}, kRun, 80},
      {{"-port=-0x50"}, kRun, -80},
      // The next argument is the value whatever it looks like.
      {{"-port", "-1"}, kRun, -1},
      {{"-port=-5"}, kRun, -5},
      {{"-port=70000"}, kRun, 70000},
      {{"-port=-9223372036854775808"}, kRun, kMin},
      {{"-port", "9223372036854775807"}, kRun, kMax},
      // Later occurrences win, whichever syntax they use.
      {{"-port=80", "-port=81"}, kRun, 81},
      {{"--port", "82", "-port=81", "-port", "83"}, kRun, 83},
  });
}

// Parsing ends at the first argument that is not an option, which includes "-" and the empty
// string, or just after "--". What follows is not examined, so "-port=bad" after "extra" is no
// error, and the port keeps its default or the value set before.
TEST(Parse, WhereOptionParsingStops) {
  check_parse_cases({
      {{"extra", "-port=80"}, kRun, 8080},
      {{"-port=80", "extra"}, kRun, 80},
      {{"-port=80", "extra", "-port=bad"}, kRun, 80},
      {{"-", "-port=80"}, kRun, 8080},
      {{"--", "-port=80"}, kRun, 8080},
      {{"-port=80", "--", "-port=81"}, kRun, 80},
      {{"--", "-h"}, kRun, 8080},
      {{"", "-port=80"}, kRun, 8080},
  });
}

// Arguments are handled from left to right and a help request ends the work at once, so malformed
// options after it go unreported. A valid port before it does not prevent the help outcome, and a
// value attached to it, as in "-help=yes", is ignored.
TEST(Parse, HelpExitsWithStatusZeroWhateverFollows) {
  check_parse_cases({
      {{"--help"}, kHelp, 0},
      {{"-help"}, kHelp, 0},
      {{"-h"}, kHelp, 0},
      {{"--h"}, kHelp, 0},
      {{"-h", "-Port=80"}, kHelp, 0},
      {{"--help", "---bad", "-port=x"}, kHelp, 0},
      {{"-port=80", "-h"}, kHelp, 0},
      {{"-help=yes"}, kHelp, 0},
      // Only the exact names count.
      {{"-Help"}, kError, 0, "flag provided but not defined: -Help"},
      {{"-hh"}, kError, 0, "flag provided but not defined: -hh"},
  });
}

// "-port" as the last argument has no value at all, unlike "-port=", whose empty value reaches the
// conversion and fails there. Bad syntax is reported with the whole argument as given, whereas the
// other messages show just the name after one dash.
TEST(Parse, SyntaxAndNameErrors) {
  check_parse_cases({
      {{"-port"}, kError, 0, "flag needs an argument: -port"},
      {{"--port"}, kError, 0, "flag needs an argument: -port"},
      {{"-port=80", "-port"}, kError, 0, "flag needs an argument: -port"},
      {{"-Port=80"}, kError, 0, "flag provided but not defined: -Port"},
      // The name is shown after one dash and without its value.
      {{"--listen=80"}, kError, 0, "flag provided but not defined: -listen"},
      {{"-p", "80"}, kError, 0, "flag provided but not defined: -p"},
      {{"---port=1"}, kError, 0, "bad flag syntax: ---port=1"},
      {{"-=1"}, kError, 0, "bad flag syntax: -=1"},
      {{"--=1"}, kError, 0, "bad flag syntax: --=1"},
      {{"-="}, kError, 0, "bad flag syntax: -="},
      // The first failure ends parsing: a later help request is never seen.
      {{"-nope", "-h"}, kError, 0, "flag provided but not defined: -nope"},
      {{"-port=x", "-h"}, kError, 0, "invalid value \"x\" for flag -port: parse error"},
  });
}

// In {"-port", "-h"} the second argument is taken as the value, so it is a parse error and not a
// help request. Malformed text takes precedence over range: 99999999999999999999x has overflowed
// before its "x" is reached, yet it is a parse error.
TEST(Parse, InvalidValues) {
  check_parse_cases({
      {{"-port="}, kError, 0, "invalid value \"\" for flag -port: parse error"},
      {{"-port", ""}, kError, 0, "invalid value \"\" for flag -port: parse error"},
      // Split at the first "=" only.
      {{"-port==80"}, kError, 0, "invalid value \"=80\" for flag -port: parse error"},
      {{"-port", "-h"}, kError, 0, "invalid value \"-h\" for flag -port: parse error"},
      {{"-port= 80"}, kError, 0, "invalid value \" 80\" for flag -port: parse error"},
      {{"-port=80 "}, kError, 0, "invalid value \"80 \" for flag -port: parse error"},
      {{"-port=_80"}, kError, 0, "invalid value \"_80\" for flag -port: parse error"},
      {{"-port=80_"}, kError, 0, "invalid value \"80_\" for flag -port: parse error"},
      {{"-port=8__0"}, kError, 0, "invalid value \"8__0\" for flag -port: parse error"},
      {{"-port=09"}, kError, 0, "invalid value \"09\" for flag -port: parse error"},
      {{"-port=9223372036854775808"},
       kError,
       0,
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"--port", "-9223372036854775809"},
       kError,
       0,
       "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"-port=99999999999999999999x"},
       kError,
       0,
       "invalid value \"99999999999999999999x\" for flag -port: parse error"},
  });
}

TEST(Parse, ValuesAreQuotedWithEscapes) {
  struct QuoteCase {
    std::string_view value;
    std::string_view quoted;
  };
  const std::array<QuoteCase, 17> cases{{
      {"a\"b\\c", R"("a\"b\\c")"},
      {"8\n0", R"("8\n0")"},
      {"\t\r\a\b\f\v", R"("\t\r\a\b\f\v")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""}, // printable UTF-8 stays
      {"\xf0\x9f\x99\x82", "\"\xf0\x9f\x99\x82\""},
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // private use plane
      {"\xff", R"("\xff")"},                         // never valid in UTF-8
      {"8\x80", R"("8\x80")"},                       // stray continuation byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong form of "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // encoded surrogate
      {"\xe2\x82", R"("\xe2\x82")"},                 // truncated sequence
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}, // past U+10FFFF
  }};
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(std::string("expected ") + std::string(c.quoted));
    // The string has to be a named variable, since the view in `arguments` points into it while
    // parse runs.
    const std::string argument = "-port=" + std::string(c.value);
    const std::array<std::string_view, 1> arguments{argument};
    const ParseResult result = parse(kProgram, arguments);
    EXPECT_EQ(result.diagnostics, "invalid value " + std::string(c.quoted) +
                                      " for flag -port: parse error\n" + std::string(kUsage));
  }
}

// The text is an owned string because some rows build it by concatenation. The default error lets
// rows that succeed leave it out.
struct ConversionCase {
  std::string text;
  bool ok;
  std::int64_t value;                                   // when ok
  ConversionError error = ConversionError::parse_error; // when not ok
};

constexpr ConversionError kParse = ConversionError::parse_error;
constexpr ConversionError kRange = ConversionError::out_of_range;

// The limits are asymmetric: 2^63 is out of range, but its negative is the smallest int64 and is
// accepted. In octal, 21 sevens are 63 one bits and so equal kMax. 18446744073709551697 is 2^64 +
// 81 and would wrap to 81, a plausible port, without an overflow check. "0_12" is octal 10, as
// "012" is.
TEST(ParseInt64, Table) {
  const std::vector<ConversionCase> cases{
      // Bases and signs.
      {"0", true, 0},
      {"-0", true, 0},
      {"+0", true, 0},
      {"7", true, 7},
      {"+80", true, 80},
      {"-80", true, -80},
      {"0x50", true, 80},
      {"0XfF", true, 255},
      {"-0x50", true, -80},
      {"0b101", true, 5},
      {"0B1", true, 1},
      {"-0b11", true, -3},
      {"0o17", true, 15},
      {"0O17", true, 15},
      {"017", true, 15},
      {"00", true, 0},
      {"-017", true, -15},
      // Underscores: one at a time, between digits or right after a prefix.
      {"1_000_000", true, 1000000},
      {"0x_5_0", true, 80},
      {"0b_1", true, 1},
      {"0o_7", true, 7},
      {"0_12", true, 10}, // a bare leading zero is a prefix as well
      {"-0_12", true, -10},
      {"_1", false, 0, kParse},
      {"1_", false, 0, kParse},
      {"1__0", false, 0, kParse},
      {"0__1", false, 0, kParse},
      {"0x__1", false, 0, kParse},
      {"0x1_", false, 0, kParse},
      {"0_", false, 0, kParse},
      {"+_1", false, 0, kParse},
      {"0_x1", false, 0, kParse},
      // Malformed text.
      {"", false, 0, kParse},
      {"+", false, 0, kParse},
      {"-", false, 0, kParse},
      {"0x", false, 0, kParse},
      {"0b", false, 0, kParse},
      {"0o", false, 0, kParse},
      {"-0x", false, 0, kParse},
      {"08", false, 0, kParse},
      {"09", false, 0, kParse},
      {"0b2", false, 0, kParse},
      {"0o8", false, 0, kParse},
      {"0xg", false, 0, kParse},
      {"12a", false, 0, kParse},
      {" 1", false, 0, kParse},
      {"1 ", false, 0, kParse},
      {"+-1", false, 0, kParse},
      {"--1", false, 0, kParse},
      {"1.0", false, 0, kParse},
      {"1e3", false, 0, kParse},
      {"\xd9\xa3", false, 0, kParse}, // a digit of another script
      {"99999999999999999999x", false, 0, kParse},
      {"0x8000000000000000_", false, 0, kParse},
      // Range edges in several bases.
      {"9223372036854775807", true, kMax},
      {"-9223372036854775808", true, kMin},
      {"9223372036854775808", false, 0, kRange},
      {"-9223372036854775809", false, 0, kRange},
      {"0x7fffffffffffffff", true, kMax},
      {"-0x8000000000000000", true, kMin},
      {"0x8000000000000000", false, 0, kRange},
      {"-0x8000000000000001", false, 0, kRange},
      {"0777777777777777777777", true, kMax},
      {"01000000000000000000000", false, 0, kRange},
      {"0b" + std::string(63, '1'), true, kMax},
      {"-0b1" + std::string(63, '0'), true, kMin},
      {"0b1" + std::string(63, '0'), false, 0, kRange},
      // Would wrap around to small numbers if the overflow were not caught.
      {"18446744073709551616", false, 0, kRange},
      {"18446744073709551697", false, 0, kRange},
      {"99999999999999999999999999999999", false, 0, kRange},
  };
  for (const ConversionCase& c : cases) {
    // The brackets show leading and trailing spaces, which decide some of the rows.
    SCOPED_TRACE(std::string("text: [") + std::string(c.text) + "]");
    const Int64Conversion result = parse_int64(c.text);
    ASSERT_EQ(result.ok, c.ok);
    // The value is compared only on success and the error only on failure; the table says nothing
    // about the other field.
    if (c.ok) {
      EXPECT_EQ(result.value, c.value);
    } else {
      EXPECT_EQ(result.error, c.error);
    }
  }
}

// ---- The process-ending entry point, run in a child process --------------------------------

struct ChildRun {
  // WEXITSTATUS yields 0 to 255, so -1 cannot be mistaken for a real status. It remains when the
  // setup fails or the child does not exit normally, for example when a signal kills it.
  int exit_status = -1;
  std::string standard_output;
  std::string standard_error;
};

// Reads until every write end of the pipe is closed, which read reports as 0. An interrupted read
// is repeated; another error ends the loop with the text gathered so far.
std::string read_to_end(int fd) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return text;
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// Both differ from 0 and 2, the statuses expected when parse_port_or_exit ends the process itself,
// so they prove that it returned.
constexpr int kReturnedExpectedPort = 42;
constexpr int kReturnedOtherPort = 43;

// Runs parse_port_or_exit in a forked child with its standard output and error on pipes. A
// child that gets a port back exits with kReturnedExpectedPort if it is `expected_port`.
ChildRun run_in_child(std::vector<std::string> argv_text, std::int64_t expected_port) {
  // The pointers lead into the strings of the by-value parameter, which gives the parser writable
  // text as main gets it. The strings must not change or move while argv is in use.
  std::vector<char*> argv;
  for (std::string& text : argv_text) {
    argv.push_back(text.data());
  }
  // Like main's argv, the array ends with a null pointer; argc is taken from argv_text and so does
  // not count it.
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv_text.size());

  // The pipes have to exist before the fork so that parent and child share them. Index 0 is the
  // read end and index 1 the write end.
  std::array<int, 2> out_pipe{};
  std::array<int, 2> err_pipe{};
  if (::pipe(out_pipe.data()) != 0 || ::pipe(err_pipe.data()) != 0) {
    ADD_FAILURE() << "pipe failed";
    // The default result has status -1, which no case expects, so the calling test fails as well.
    return {};
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  // After dup2 the child closes the original descriptors, leaving standard output and error as its
  // only write ends. They close when it exits, which is what ends the parent's reads.
  if (child == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    // For help and errors the process is expected to end inside this call. When a port does come
    // back, _exit leaves without running the exit handlers or flushing the stdio buffers copied
    // from the test process.
    const std::int64_t port = parse_port_or_exit(argc, argv.data());
    ::_exit(port == expected_port ? kReturnedExpectedPort : kReturnedOtherPort);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent has closed its own copies of the write ends by now; with one still open,
  // read_to_end would wait forever.
  ChildRun run;
  run.standard_output = read_to_end(out_pipe[0]);
  run.standard_error = read_to_end(err_pipe[0]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  // A signal may interrupt the wait, so it is repeated until the child has been collected and
  // `status` is filled in.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    run.exit_status = WEXITSTATUS(status);
  }
  return run;
}

TEST(ParsePortOrExit, ExitStatusesAndStandardError) {
  // The program name here is "./zelbor", so kUsage, which contains kProgram, does not fit.
  const std::string usage =
      "Usage of ./zelbor:\n  -port int\n    \tPort to listen on (default 8080)\n";
  struct ExitCase {
    std::vector<std::string> argv;
    int exit_status;
    std::string standard_error;
  };
  // The first row has to get its port back and print nothing. The others must end the process
  // inside the call, with 0 for help and 2 for errors, and with their text on standard error
  // alone.
  const std::vector<ExitCase> cases{
      {{"./zelbor", "-port=81"}, kReturnedExpectedPort, ""},
      {{"./zelbor", "-h", "-bogus"}, 0, usage},
      {{"./zelbor", "-port"}, 2, "flag needs an argument: -port\n" + usage},
      {{"./zelbor", "-port=0x"}, 2, "invalid value \"0x\" for flag -port: parse error\n" + usage},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.argv.back());
    // The argument list is copied for each run, and 81 is the port of the one row that returns. A
    // wrong port there would show as status 43 instead of 42.
    const ChildRun run = run_in_child(c.argv, 81);
    EXPECT_EQ(run.exit_status, c.exit_status);
    EXPECT_EQ(run.standard_error, c.standard_error);
    EXPECT_EQ(run.standard_output, "");
  }
}

} // namespace
} // namespace zelbor::command_line
