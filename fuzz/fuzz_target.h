// The entry points every fuzz target defines (libFuzzer's interface), and the checks they make:
// these hold in every build type (NDEBUG does not switch them off) and abort, which libFuzzer
// and the replay driver report as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace zelbor::fuzz {

[[noreturn]] inline void fail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

} // namespace zelbor::fuzz

#define ZELBOR_FUZZ_CHECK(condition)                                                               \
  ((condition) ? static_cast<void>(0) : ::zelbor::fuzz::fail(#condition, __FILE__, __LINE__))
