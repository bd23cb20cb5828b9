// Fuzzes canonical_path: the result is an absolute path without empty or dot segments, it is
// its own canonical form, and a path comes back unchanged exactly when it is already canonical
// (which is_canonical_path must decide alike).
#include "fuzz/fuzz_target.h"
#include "router/router.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool is_escaped_dot(std::string_view text) {
  return text.size() == 3 && text[0] == '%' && text[1] == '2' && (text[2] == 'e' || text[2] == 'E');
}

// "." or "..", with either dot possibly written as "%2e" or "%2E".
bool is_dot_segment(std::string_view segment) {
  std::size_t dots = 0;
  while (!segment.empty() && dots < 3) {
    if (segment.front() == '.') {
      segment.remove_prefix(1);
    } else if (is_escaped_dot(segment.substr(0, 3))) {
      segment.remove_prefix(3);
    } else {
      return false;
    }
    ++dots;
  }
  return segment.empty() && (dots == 1 || dots == 2);
}

// Starts with "/", and no segment between slashes (nor the last one) is empty or a dot
// segment; the last segment may be empty, which is a trailing slash.
bool looks_canonical(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return false;
  }
  std::size_t position = 1;
  while (position <= path.size()) {
    const std::size_t slash = path.find('/', position);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view segment = path.substr(position, end - position);
    if (is_dot_segment(segment) || (segment.empty() && slash != std::string_view::npos)) {
      return false;
    }
    if (slash == std::string_view::npos) {
      break;
    }
    position = slash + 1;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string canonical = zelbor::router::canonical_path(path);
  ZELBOR_FUZZ_CHECK(!canonical.empty() && canonical.front() == '/');
  ZELBOR_FUZZ_CHECK(canonical.find("//") == std::string::npos);
  ZELBOR_FUZZ_CHECK(looks_canonical(canonical));
  ZELBOR_FUZZ_CHECK(zelbor::router::canonical_path(canonical) == canonical);
  ZELBOR_FUZZ_CHECK((canonical == path) == looks_canonical(path));
  ZELBOR_FUZZ_CHECK(zelbor::router::is_canonical_path(path) == (canonical == path));
  ZELBOR_FUZZ_CHECK(canonical.size() <= path.size() + 1);
  // The result ends in a slash exactly when the path names a directory: it ends in a slash or
  // in a "." or ".." segment (RFC 3986, section 5.2.4).
  if (canonical.size() > 1) {
    const std::size_t last_slash = path.rfind('/');
    const std::string_view last =
        last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
    const bool directory = !path.empty() && (path.back() == '/' || is_dot_segment(last));
    ZELBOR_FUZZ_CHECK((canonical.back() == '/') == directory);
  }
  return 0;
}
