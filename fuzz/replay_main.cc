// Replays a fuzz target's corpus without libFuzzer: every regular file in each directory given
// on the command line (or each file given directly) is passed to LLVMFuzzerTestOneInput once,
// so the seeds and past findings run as regression tests in every build. With `-max_len=N`, as
// libFuzzer takes it, an input longer than N fails the run: libFuzzer would cut it.
#include "fuzz/fuzz_target.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Optional in a target; a weak reference is null when the target does not define it.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

// Plain stdio reads in fixed chunks: no stream iterators, whose inlined code draws false
// warnings from some compilers at high optimisation levels.
bool read_file(const std::filesystem::path& path, std::vector<char>& bytes) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) {
    return false;
  }
  bytes.clear();
  char chunk[64 * 1024];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return std::ferror(file.get()) == 0;
}

// Each input gets an allocation of exactly its size, so that AddressSanitizer reports a read
// past its end as libFuzzer's own copy would.
void run_one(const std::vector<char>& bytes) {
  const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

void collect(const std::filesystem::path& argument, std::vector<std::filesystem::path>& files) {
  std::error_code error;
  if (!std::filesystem::is_directory(argument, error)) {
    files.push_back(argument);
    return;
  }
  for (const auto& entry : std::filesystem::directory_iterator(argument, error)) {
    if (entry.is_regular_file(error)) {
      files.push_back(entry.path());
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) {
    LLVMFuzzerInitialize(&argc, &argv);
  }
  std::vector<std::filesystem::path> files;
  std::size_t max_len = 0; // none
  for (int i = 1; i < argc; ++i) {
    if (const std::string_view argument = argv[i]; argument.starts_with("-max_len=")) {
      max_len = std::strtoull(argv[i] + argument.find('=') + 1, nullptr, 10);
      continue;
    }
    collect(argv[i], files);
  }
  // A fixed order makes a failure reproducible from the log alone.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...: no inputs found\n", argv[0]);
    return 1;
  }
  std::vector<char> bytes;
  for (const std::filesystem::path& file : files) {
    if (!read_file(file, bytes)) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    if (max_len > 0 && bytes.size() > max_len) {
      std::fprintf(stderr, "%s: %zu bytes, longer than -max_len=%zu\n", file.c_str(), bytes.size(),
                   max_len);
      return 1;
    }
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
    run_one(bytes);
  }
  std::fprintf(stderr, "%zu inputs replayed\n", files.size());
  return 0;
}
