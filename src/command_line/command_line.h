// The server's command line: one option, `port`, in the single- or double-dash syntax with
// "=" or a separate value, its usage text, and the exit statuses of help (0) and errors (2).
#pragma once

#include "command_line/int64_conversion.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelbor::command_line {

inline constexpr std::int64_t kDefaultPort = 8080;

enum class Outcome {
  run,   // parsing succeeded: serve on `port`
  help,  // -h / -help / --h / --help: print usage, exit 0
  error, // any error: message line + usage, exit 2
};

struct ParseResult {
  Outcome outcome = Outcome::run;
  std::int64_t port = kDefaultPort;
  // Everything to write to standard error (empty for Outcome::run): for an error the message
  // line then the usage text, for help the usage text alone.
  std::string diagnostics;
  int exit_status = 0; // 0 for run and help, 2 for error
};

// Parses the arguments that follow the program name. `program_name` is argv[0] as received,
// used verbatim in the usage text.
ParseResult parse(std::string_view program_name, std::span<const std::string_view> arguments);

// The three-line usage text, byte for byte.
std::string usage_text(std::string_view program_name);

// Parses argv; on help or error writes the diagnostics to standard error in one unbuffered
// write and ends the process with the matching status. Returns the port otherwise.
std::int64_t parse_port_or_exit(int argc, char** argv);

} // namespace zelbor::command_line
