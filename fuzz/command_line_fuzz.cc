// Fuzzes the command-line parser over argument vectors cut from the input at NUL bytes (the
// first piece is the program name): the outcome, the exit status and the diagnostics agree,
// and every value that converts prints back as itself.
#include "command_line/command_line.h"
#include "fuzz/fuzz_target.h"

#include <cstddef>
#include <cstdint>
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
      const cl::Int64Conversion again = cl::parse_int64(std::to_string(conversion.value));
      ZELBOR_FUZZ_CHECK(again.ok && again.value == conversion.value);
    }
  }
  return 0;
}
