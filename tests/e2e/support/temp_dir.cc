// Temporary directories and whole-file reads for the end-to-end tests.
#include "e2e/support/server_process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace zelbor::e2e {

// mkdtemp() fills in the X's in place, so it needs a writable string; if it fails, path_ stays
// empty.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelbor-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  path_ = made != nullptr ? made : "";
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away permissions on the directory, and without them its entries could
  // not be listed or unlinked. Only the top directory is changed. Errors go into a code because a
  // destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write_file(std::string_view name, std::string_view content) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A directory goes with its contents, and a missing name is no error.
void TempDir::remove_file(std::string_view name) const {
  std::error_code ignored;
  std::filesystem::remove_all(file(name), ignored);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace zelbor::e2e
