// The server's command line: walks the arguments for the one option, `port`, and builds the usage
// and error texts that end the process. Its value is converted by int64_conversion.cc and
// quoted in messages by quote.cc.
#include "command_line/command_line.h"

#include "command_line/quote.h"

#include <cerrno>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zelbor::command_line {
namespace {

constexpr std::string_view kPortName = "port";
constexpr std::string_view kPortTypeWord = "int";
constexpr std::string_view kPortUsage = "Port to listen on";
constexpr int kErrorStatus = 2;

ParseResult help(std::string_view program_name) {
  return {.outcome = Outcome::help,
          .port = kDefaultPort,
          .diagnostics = usage_text(program_name),
          .exit_status = 0};
}

ParseResult failure(std::string_view program_name, std::string message) {
  message += '\n';
  message += usage_text(program_name);
  return {.outcome = Outcome::error,
          .port = kDefaultPort,
          .diagnostics = std::move(message),
          .exit_status = kErrorStatus};
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) {
    out += part;
  }
  return out;
}

// Normally one write; the loop only matters if a signal or a full pipe splits it.
void write_to_stderr(std::string_view text) {
  for (int attempt = 0; attempt < 64 && !text.empty(); ++attempt) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return; // Standard error is gone: there is nowhere to report that.
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

} // namespace

std::string usage_text(std::string_view program_name) {
  // The option line "  -port int" is longer than four characters, so its usage text goes on the
  // next line after four spaces and a tab; the default is shown because it is not zero.
  return concat({"Usage of ", program_name, ":\n", "  -", kPortName, " ", kPortTypeWord, "\n    \t",
                 kPortUsage, " (default ", std::to_string(kDefaultPort), ")\n"});
}

ParseResult parse(std::string_view program_name, std::span<const std::string_view> arguments) {
  ParseResult result;
  std::size_t next = 0;
  while (next < arguments.size()) {
    const std::string_view argument = arguments[next];
    // A lone "-" or anything not starting with a dash ends the options; the rest is ignored.
    if (argument.size() < 2 || argument[0] != '-') {
      break;
    }
    std::size_t dashes = 1;
    if (argument[1] == '-') {
      if (argument.size() == 2) {
        break; // "--" ends the options.
      }
      dashes = 2;
    }
    std::string_view name = argument.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(program_name, concat({"bad flag syntax: ", argument}));
    }
    ++next;

    std::optional<std::string_view> value;
    if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    if (name != kPortName) {
      if (name == "help" || name == "h") {
        return help(program_name);
      }
      return failure(program_name, concat({"flag provided but not defined: -", name}));
    }

    // Without "=", the next argument is the value whatever it looks like ("-port -1").
    if (!value && next < arguments.size()) {
      value = arguments[next];
      ++next;
    }
    if (!value) {
      return failure(program_name, concat({"flag needs an argument: -", name}));
    }

    const Int64Conversion converted = parse_int64(*value);
    if (!converted.ok) {
      const std::string_view reason =
          converted.error == ConversionError::out_of_range ? "value out of range" : "parse error";
      return failure(program_name,
                     concat({"invalid value ", quote(*value), " for flag -", name, ": ", reason}));
    }
    result.port = converted.value; // A later occurrence replaces an earlier one.
  }
  return result;
}

std::int64_t parse_port_or_exit(int argc, char** argv) {
  const std::string_view program_name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string_view> arguments;
  if (argc > 1) {
    const std::span<char*> given(argv + 1, static_cast<std::size_t>(argc - 1));
    arguments.assign(given.begin(), given.end());
  }
  const ParseResult result = parse(program_name, arguments);
  if (result.outcome == Outcome::run) {
    return result.port;
  }
  write_to_stderr(result.diagnostics);
  ::_exit(result.exit_status);
}

} // namespace zelbor::command_line
