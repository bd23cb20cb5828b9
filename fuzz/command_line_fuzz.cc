// Fuzzes the command-line parser over argument vectors cut from the input at NUL bytes (the
// first piece is the program name): the outcome, the exit status and the diagnostics agree,
// and every value that converts is read back from each of its other spellings.
#include "command_line/command_line.h"
#include "fuzz/fuzz_target.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace cl = zelbor::command_line;

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (const std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

void check_result(std::string_view program, const std::vector<std::string_view>& arguments,
                  const cl::ParseResult& result) {
  const std::string usage = cl::usage_text(program);
  ZELBOR_FUZZ_CHECK(usage.starts_with("Usage of " + std::string(program) + ":\n"));
  switch (result.outcome) {
  case cl::Outcome::run: {
    ZELBOR_FUZZ_CHECK(result.exit_status == 0 && result.diagnostics.empty());
    bool mentions_port = false;
    for (const std::string_view argument : arguments) {
      mentions_port = mentions_port || argument.find("port") != std::string_view::npos;
    }
    ZELBOR_FUZZ_CHECK(mentions_port || result.port == cl::kDefaultPort);
    break;
  }
  case cl::Outcome::help:
    ZELBOR_FUZZ_CHECK(result.exit_status == 0 && result.diagnostics == usage);
    break;
  case cl::Outcome::error: {
    ZELBOR_FUZZ_CHECK(result.exit_status == 2);
    const std::string_view diagnostics = result.diagnostics;
    ZELBOR_FUZZ_CHECK(diagnostics.size() > usage.size() && diagnostics.ends_with(usage));
    const std::string_view message = diagnostics.substr(0, diagnostics.size() - usage.size());
    ZELBOR_FUZZ_CHECK(message.ends_with('\n'));
    ZELBOR_FUZZ_CHECK(
        starts_with_any(message, {"bad flag syntax: ", "flag provided but not defined: -",
                                  "flag needs an argument: -", "invalid value \""}));
    break;
  }
  }
}

// `magnitude` in `base`, with an underscore between digits where `underscores` says so.
std::string digits(std::uint64_t magnitude, unsigned base, bool underscores) {
  std::string text;
  do {
    if (underscores && !text.empty()) {
      text.push_back('_');
    }
    text.push_back("0123456789abcdef"[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  return {text.rbegin(), text.rend()};
}

// Every spelling of a value that converted must convert to it again: each base prefix, the
// leading-zero octal form, signs, and underscores between digits or after a prefix.
void check_spellings(std::int64_t value) {
  const bool negative = value < 0;
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  const std::string sign = negative ? "-" : "+";
  const std::string spellings[] = {
      std::to_string(value),
      sign + digits(magnitude, 10, false),
      sign + digits(magnitude, 10, true),
      sign + "0x" + digits(magnitude, 16, false),
      sign + "0X_" + digits(magnitude, 16, true),
      sign + "0b" + digits(magnitude, 2, false),
      sign + "0o_" + digits(magnitude, 8, false),
      sign + "0O" + digits(magnitude, 8, true),
      sign + "0" + digits(magnitude, 8, false),
  };
  for (const std::string& spelling : spellings) {
    const cl::Int64Conversion again = cl::parse_int64(spelling);
    if (!(again.ok && again.value == value)) {
      std::fprintf(stderr, "%lld spelled %s\n", static_cast<long long>(value), spelling.c_str());
    }
    ZELBOR_FUZZ_CHECK(again.ok && again.value == value);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  std::size_t position = 0;
  while (true) {
    const std::size_t nul = input.find('\0', position);
    pieces.push_back(input.substr(position, nul == std::string_view::npos ? nul : nul - position));
    if (nul == std::string_view::npos) {
      break;
    }
    position = nul + 1;
  }
  const std::string_view program = pieces.front();
  const std::vector<std::string_view> arguments(pieces.begin() + 1, pieces.end());
  const cl::ParseResult result = cl::parse(program, arguments);
  check_result(program, arguments, result);

  for (const std::string_view argument : pieces) {
    const cl::Int64Conversion conversion = cl::parse_int64(argument);
    if (conversion.ok) {
      check_spellings(conversion.value);
    }
  }
  return 0;
}
