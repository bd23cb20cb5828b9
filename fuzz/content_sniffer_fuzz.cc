// Fuzzes the content sniffer: it reads nothing past the body (AddressSanitizer sees to that,
// the body being an allocation of its own), nothing past its first 512 bytes, and always
// answers one of the types it knows.
#include "fuzz/fuzz_target.h"
#include "http/content_sniffer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 31> kKnownTypes = {
    "text/html; charset=utf-8",
    "text/xml; charset=utf-8",
    "text/plain; charset=utf-8",
    "text/plain; charset=utf-16be",
    "text/plain; charset=utf-16le",
    "application/octet-stream",
    "application/pdf",
    "application/postscript",
    "application/ogg",
    "application/zip",
    "application/x-gzip",
    "application/x-rar-compressed",
    "application/vnd.ms-fontobject",
    "image/x-icon",
    "image/bmp",
    "image/gif",
    "image/webp",
    "image/png",
    "image/jpeg",
    "audio/aiff",
    "audio/mpeg",
    "audio/midi",
    "audio/wave",
    "video/avi",
    "video/mp4",
    "video/webm",
    "font/ttf",
    "font/otf",
    "font/collection",
    "font/woff",
    "font/woff2",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0; // an empty body is never sniffed
  }
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string_view type = zelbor::http::sniff_content_type(body);
  ZELBOR_FUZZ_CHECK(std::find(kKnownTypes.begin(), kKnownTypes.end(), type) != kKnownTypes.end());
  if (size > zelbor::http::kSniffLength) {
    const std::unique_ptr<char[]> first(new char[zelbor::http::kSniffLength]);
    std::memcpy(first.get(), data, zelbor::http::kSniffLength);
    ZELBOR_FUZZ_CHECK(zelbor::http::sniff_content_type({first.get(), zelbor::http::kSniffLength}) ==
                      type);
  }
  return 0;
}
