// Fuzzes the content sniffer: it reads nothing past the body (AddressSanitizer sees to that,
// the body being an allocation of its own), nothing past its first 512 bytes, and always
// answers one of the types it knows; a body that starts with a signature gets that
// signature's type, whatever follows.
#include "fuzz/fuzz_target.h"
#include "sniff/content_sniffer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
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

// Signatures at offset 0 that decide the type whatever follows them, except that "LP" at
// offset 34 (Embedded OpenType, the first font row) wins over the other font rows and over the
// archive rows, which come after the fonts. A pattern
// with a gap matches any four bytes at offsets 4 to 7.
struct Signature {
  std::string_view pattern;
  bool gap;
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr Signature kSignatures[] = {
    {"%PDF-"sv, false, "application/pdf"},
    {"%!PS-Adobe-"sv, false, "application/postscript"},
    {"\xfe\xff\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xff\xfe\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xef\xbb\xbf\x00"sv, false, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, false, "image/x-icon"},
    {"BM"sv, false, "image/bmp"},
    {"GIF87a"sv, false, "image/gif"},
    {"GIF89a"sv, false, "image/gif"},
    {"RIFFWEBPVP"sv, true, "image/webp"},
    {"\x89PNG\r\n\x1a\n"sv, false, "image/png"},
    {"\xff\xd8\xff"sv, false, "image/jpeg"},
    {"FORMAIFF"sv, true, "audio/aiff"},
    {"ID3"sv, false, "audio/mpeg"},
    {"OggS\x00"sv, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    {"RIFFAVI "sv, true, "video/avi"},
    {"RIFFWAVE"sv, true, "audio/wave"},
    {"\x00\x01\x00\x00"sv, false, "font/ttf"},
    {"OTTO"sv, false, "font/otf"},
    {"ttcf"sv, false, "font/collection"},
    {"wOFF"sv, false, "font/woff"},
    {"wOF2"sv, false, "font/woff2"},
    {"\x1f\x8b\x08"sv, false, "application/x-gzip"},
    {"PK\x03\x04"sv, false, "application/zip"},
    {"Rar!\x1a\x07\x00"sv, false, "application/x-rar-compressed"},
};

// The signature chosen by the first byte, with the rest of the input filling its gap and
// following it, in an allocation of its own.
void check_signature(std::string_view input) {
  const Signature& signature =
      kSignatures[static_cast<unsigned char>(input[0]) % std::size(kSignatures)];
  std::string_view rest = input.substr(1);
  std::string body(signature.pattern.substr(0, signature.gap ? 4 : signature.pattern.size()));
  if (signature.gap) {
    const std::string_view gap = rest.substr(0, 4);
    body.append(gap);
    body.append(4 - gap.size(), '\0');
    rest.remove_prefix(gap.size());
    body.append(signature.pattern.substr(4));
  }
  body.append(rest);
  const std::unique_ptr<char[]> copy(new char[body.size()]);
  std::memcpy(copy.get(), body.data(), body.size());
  const bool after_first_font =
      signature.type.starts_with("font/") || signature.type == "application/x-gzip" ||
      signature.type == "application/zip" || signature.type == "application/x-rar-compressed";
  const bool font_first = after_first_font && body.size() >= 36 && body.substr(34, 2) == "LP";
  ZELBOR_FUZZ_CHECK(zelbor::sniff::sniff_content_type({copy.get(), body.size()}) ==
                    (font_first ? "application/vnd.ms-fontobject" : signature.type));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0; // an empty body is never sniffed
  }
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string_view type = zelbor::sniff::sniff_content_type(body);
  ZELBOR_FUZZ_CHECK(std::find(kKnownTypes.begin(), kKnownTypes.end(), type) != kKnownTypes.end());
  if (size > zelbor::sniff::kSniffLength) {
    const std::unique_ptr<char[]> first(new char[zelbor::sniff::kSniffLength]);
    std::memcpy(first.get(), data, zelbor::sniff::kSniffLength);
    ZELBOR_FUZZ_CHECK(
        zelbor::sniff::sniff_content_type({first.get(), zelbor::sniff::kSniffLength}) == type);
  }
  check_signature(body);
  return 0;
}
