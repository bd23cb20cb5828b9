// Content-Type for a reply body of unknown type, from signatures in its first 512 bytes: markup
// after leading whitespace, then fixed byte patterns (documents, BOMs, images, audio and video,
// fonts, archives), then text or binary by the control bytes present.
#include "sniff/content_sniffer.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace zelbor::sniff {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kUtf8Text = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

constexpr unsigned char byte_at(std::string_view bytes, std::size_t index) {
  return static_cast<unsigned char>(bytes[index]);
}

// Bit b is set when byte b (below 0x20) is in the class. The binary data bytes are every control
// byte except HT, LF, FF, CR and ESC; VT is binary, and DEL and bytes from 0x80 are not.
constexpr std::uint32_t kWhitespaceBelowSpace =
    (1U << 0x09) | (1U << 0x0A) | (1U << 0x0C) | (1U << 0x0D);
constexpr std::uint32_t kBinaryBelowSpace = ~(kWhitespaceBelowSpace | (1U << 0x1B));

constexpr bool is_whitespace(unsigned char byte) {
  return byte == 0x20 || (byte < 0x20 && ((kWhitespaceBelowSpace >> byte) & 1U) != 0);
}

constexpr bool is_binary(unsigned char byte) {
  return byte < 0x20 && ((kBinaryBelowSpace >> byte) & 1U) != 0;
}

// One bit per row of a table, so candidates keep the table's order.
using RowSet = std::uint32_t;

// --- Markup, matched after skipping leading whitespace -------------------------------------

struct MarkupSignature {
  // The bytes after '<'. An upper-case letter matches either case (mask 0xDF); every other byte,
  // lower-case letters included, must be equal, which makes "?xml" case-sensitive.
  std::string_view name;
  // The name must be followed by a space or '>' that is present in the input.
  bool needs_tag_end;
  std::string_view type;
};

constexpr auto kMarkupSignatures = std::to_array<MarkupSignature>({
    {"!DOCTYPE HTML", true, kHtml},
    {"HTML", true, kHtml},
    {"HEAD", true, kHtml},
    {"SCRIPT", true, kHtml},
    {"IFRAME", true, kHtml},
    {"H1", true, kHtml},
    {"DIV", true, kHtml},
    {"FONT", true, kHtml},
    {"TABLE", true, kHtml},
    {"A", true, kHtml},
    {"STYLE", true, kHtml},
    {"TITLE", true, kHtml},
    {"B", true, kHtml},
    {"BODY", true, kHtml},
    {"BR", true, kHtml},
    {"P", true, kHtml},
    {"!--", true, kHtml},
    {"?xml", false, kXml},
});
static_assert(kMarkupSignatures.size() <= 32, "RowSet has one bit per row");

constexpr unsigned char markup_mask(unsigned char name_byte) {
  return name_byte >= 'A' && name_byte <= 'Z' ? static_cast<unsigned char>(0xDF)
                                              : static_cast<unsigned char>(0xFF);
}

constexpr bool markup_byte_matches(unsigned char input, unsigned char name_byte) {
  return (input & markup_mask(name_byte)) == name_byte;
}

// The rows that can match, by the byte after '<', so a body is compared with two or three names
// rather than all of them.
constexpr std::array<RowSet, 256> kMarkupByFirstNameByte = [] {
  std::array<RowSet, 256> rows{};
  for (std::size_t row = 0; row < kMarkupSignatures.size(); ++row) {
    const unsigned char first = byte_at(kMarkupSignatures[row].name, 0);
    for (unsigned byte = 0; byte < 256; ++byte) {
      if (markup_byte_matches(static_cast<unsigned char>(byte), first)) {
        rows[byte] |= RowSet{1} << row;
      }
    }
  }
  return rows;
}();

// A byte past the end of the input never matches, also after the whitespace skip: "     <B" is
// long enough for "<B" plus a tag end in total, but its tag end is missing.
std::string_view match_markup(std::string_view header) {
  std::size_t start = 0;
  while (start < header.size() && is_whitespace(byte_at(header, start))) {
    ++start;
  }
  if (header.size() - start < 2 || header[start] != '<') {
    return {};
  }
  const std::size_t name_start = start + 1;
  const std::size_t available = header.size() - name_start;
  for (RowSet rows = kMarkupByFirstNameByte[byte_at(header, name_start)]; rows != 0;
       rows &= rows - 1) {
    const MarkupSignature& row =
        kMarkupSignatures[static_cast<std::size_t>(std::countr_zero(rows))];
    const std::size_t length = row.needs_tag_end ? row.name.size() + 1 : row.name.size();
    if (length > available) {
      continue;
    }
    // The first name byte is known to match: it selected this row.
    std::size_t i = 1;
    while (i < row.name.size() &&
           markup_byte_matches(byte_at(header, name_start + i), byte_at(row.name, i))) {
      ++i;
    }
    if (i < row.name.size()) {
      continue;
    }
    if (row.needs_tag_end) {
      const unsigned char tag_end = byte_at(header, name_start + i);
      if (tag_end != ' ' && tag_end != '>') {
        continue;
      }
    }
    return row.type;
  }
  return {};
}

// --- Fixed byte patterns at offset 0 -------------------------------------------------------

struct Signature {
  std::string_view pattern;
  // Same length as the pattern: input byte AND mask must equal the pattern byte. Empty means
  // every byte must be equal.
  std::string_view mask;
  std::string_view type;
};

constexpr unsigned char kExact = 0xFF;

template <std::size_t N> class SignatureTable {
  static_assert(N <= 32, "RowSet has one bit per row");

public:
  constexpr explicit SignatureTable(const std::array<Signature, N>& rows) : rows_(rows) {
    for (std::size_t row = 0; row < N; ++row) {
      const Signature& signature = rows_[row];
      // Byte 0 selected the row, and bytes whose mask is zero match anything (their pattern
      // bytes are zero: masks_fit), so only the stretch after byte 0 from the first to the
      // last masked byte is compared. The font row whose only fixed bytes are its 35th and
      // 36th would otherwise be compared byte by byte with every body that reaches it, most
      // of them plain text.
      std::size_t from = 1;
      std::size_t to = signature.pattern.size();
      if (!signature.mask.empty()) {
        while (from < to && byte_at(signature.mask, from) == 0) {
          ++from;
        }
        while (to > from && byte_at(signature.mask, to - 1) == 0) {
          --to;
        }
      }
      compared_[row] = {from, to};
      const unsigned char first = byte_at(signature.pattern, 0);
      const unsigned char mask = signature.mask.empty() ? kExact : byte_at(signature.mask, 0);
      for (unsigned byte = 0; byte < 256; ++byte) {
        if ((byte & mask) == first) {
          by_first_byte_[byte] |= RowSet{1} << row;
        }
      }
    }
  }

  // The type of the first row that matches, or an empty view.
  std::string_view find(std::string_view header) const {
    for (RowSet rows = by_first_byte_[byte_at(header, 0)]; rows != 0; rows &= rows - 1) {
      const auto index = static_cast<std::size_t>(std::countr_zero(rows));
      if (matches(header, rows_[index], compared_[index])) {
        return rows_[index].type;
      }
    }
    return {};
  }

private:
  struct Stretch {
    std::size_t from = 0;
    std::size_t to = 0;
  };

  // The input must still hold the whole pattern, unmasked bytes included.
  static bool matches(std::string_view header, const Signature& row, Stretch compared) {
    if (header.size() < row.pattern.size()) {
      return false;
    }
    for (std::size_t i = compared.from; i < compared.to; ++i) {
      const unsigned char mask = row.mask.empty() ? kExact : byte_at(row.mask, i);
      if ((byte_at(header, i) & mask) != byte_at(row.pattern, i)) {
        return false;
      }
    }
    return true;
  }

  std::array<Signature, N> rows_;
  std::array<RowSet, 256> by_first_byte_{};
  std::array<Stretch, N> compared_{};
};

// A pattern byte must have no bits outside its mask, or the row could never match.
template <std::size_t N> consteval bool masks_fit(const std::array<Signature, N>& rows) {
  for (const Signature& row : rows) {
    if (row.pattern.empty() || (!row.mask.empty() && row.mask.size() != row.pattern.size())) {
      return false;
    }
    for (std::size_t i = 0; i < row.mask.size(); ++i) {
      if ((byte_at(row.pattern, i) & ~byte_at(row.mask, i)) != 0) {
        return false;
      }
    }
  }
  return true;
}

constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv;

// Tried before the MP4 and WebM checks: PDF (the last markup-table row, with no whitespace skip),
// PostScript and the BOMs, images, then audio and video.
constexpr auto kLeadingRows = std::to_array<Signature>({
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    // A BOM counts only with at least 4 bytes of input; the bytes after it may be anything.
    {"\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, kUtf8Text},
    {"\0\0\x01\0"sv, {}, "image/x-icon"},
    {"\0\0\x02\0"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    {"FORM\0\0\0\0AIFF"sv, kRiffMask, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\0"sv, {}, "application/ogg"},
    {"MThd\0\0\0\x06"sv, {}, "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, kRiffMask, "video/avi"},
    {"RIFF\0\0\0\0WAVE"sv, kRiffMask, "audio/wave"},
});
static_assert(masks_fit(kLeadingRows));
constexpr SignatureTable kLeadingSignatures{kLeadingRows};

// Embedded OpenType: any 34 bytes, then "LP". Any body of 36 bytes or more with those two bytes
// there matches, plain text included, unless an earlier row or check has claimed it.
constexpr std::size_t kEotLength = 36;
constexpr auto kEotPattern = [] {
  std::array<char, kEotLength> pattern{};
  pattern[34] = 'L';
  pattern[35] = 'P';
  return pattern;
}();
constexpr auto kEotMask = [] {
  std::array<char, kEotLength> mask{};
  mask[34] = '\xFF';
  mask[35] = '\xFF';
  return mask;
}();

// Tried after the MP4 and WebM checks: fonts, then archives.
constexpr auto kTrailingRows = std::to_array<Signature>({
    {{kEotPattern.data(), kEotLength},
     {kEotMask.data(), kEotLength},
     "application/vnd.ms-fontobject"},
    {"\0\x01\0\0"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\0"sv, {}, "application/x-rar-compressed"},
});
static_assert(masks_fit(kTrailingRows));
constexpr SignatureTable kTrailingSignatures{kTrailingRows};

// --- Container formats that need more than a fixed pattern ----------------------------------

// An ISO base media file: a leading "ftyp" box that fits in the input, whose major brand or one
// of whose compatible brands begins "mp4". Bytes 12-15 hold the major brand's version, not a brand.
bool is_mp4(std::string_view header) {
  if (header.size() < 12) {
    return false;
  }
  const std::uint32_t box_size =
      (std::uint32_t{byte_at(header, 0)} << 24) | (std::uint32_t{byte_at(header, 1)} << 16) |
      (std::uint32_t{byte_at(header, 2)} << 8) | std::uint32_t{byte_at(header, 3)};
  if (header.size() < box_size || box_size % 4 != 0 || header.substr(4, 4) != "ftyp") {
    return false;
  }
  if (header.substr(8, 3) == "mp4") {
    return true;
  }
  // box_size <= header.size() and both the offset and the size are multiples of 4, so the three
  // bytes read are inside the box.
  for (std::size_t offset = 16; offset < box_size; offset += 4) {
    if (header.substr(offset, 3) == "mp4") {
      return true;
    }
  }
  return false;
}

// EBML variable-length integer starting at `start`: its length is 1 plus the number of leading
// zero bits of its first byte, at most 8. Only the length is needed, so the value is not read.
std::size_t vint_length(std::string_view header, std::size_t start) {
  const unsigned char first = byte_at(header, start);
  unsigned mask = 0x80;
  std::size_t length = 1;
  while (length < 8 && length < header.size() && (first & mask) == 0) {
    mask >>= 1;
    ++length;
  }
  return length;
}

// An EBML header whose DocType element (ID 42 82), starting before byte 38, holds "webm". The
// DocType's size vint is read from the byte after the ID, "webm" must be the four bytes right
// after it, and at least one byte must follow them.
bool is_webm(std::string_view header) {
  const std::size_t size = header.size();
  if (size < 4 || header.substr(0, 4) != "\x1A\x45\xDF\xA3") {
    return false;
  }
  for (std::size_t at = 4; at < size && at < 38; ++at) {
    if (at + 1 >= size || byte_at(header, at) != 0x42 || byte_at(header, at + 1) != 0x82) {
      continue;
    }
    at += 2;
    if (at >= size) {
      return false;
    }
    at += vint_length(header, at);
    if (at + 4 >= size) {
      return false;
    }
    if (header.substr(at, 4) == "webm") {
      return true;
    }
  }
  return false;
}

// Sixteen bytes compared at once (a vector extension of GCC and Clang: SSE2 on x86-64), and
// the outcome of a comparison of them: all ones where it holds, zero elsewhere.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Mask16 = signed char __attribute__((vector_size(16)));

// Which of the 16 bytes at `bytes` are binary data bytes.
Mask16 binary_bytes(const char* bytes) {
  Bytes16 block;
  std::memcpy(&block, bytes, sizeof block);
  // Written as "below 0x20 and none of the allowed ones" rather than as a chain of "!=":
  // SSE2 has no compare for inequality, and each one costs an extra instruction.
  const auto allowed =
      (block == 0x09) | (block == 0x0A) | (block == 0x0C) | (block == 0x0D) | (block == 0x1B);
  return (block < 0x20) & ~allowed;
}

// Which of the 16 bytes at `bytes` are control bytes other than HT, LF and CR: a superset of
// the binary data bytes that takes fewer instructions to find, and that text, broken into lines
// either way and indented with tabs or not, has none of.
Mask16 unusual_bytes(const char* bytes) {
  Bytes16 block;
  std::memcpy(&block, bytes, sizeof block);
  return (block < 0x20) & ~((block == 0x09) | (block == 0x0A) | (block == 0x0D));
}

bool any_set(Mask16 bytes) {
  std::uint64_t halves[2];
  std::memcpy(halves, &bytes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// Every body that no signature claims is scanned here, most of them text without a single
// binary byte: one byte at a time, with a branch each, this loop was nine tenths of the time
// sniffing took for a page of text, and about 6% of all the server's time. Four blocks of 16
// are tested with one branch: text has no binary byte to stop early at, so the scan usually
// runs to the end and a branch per block is a cost with nothing to gain. They are first tested
// for unusual bytes, the cheaper test, and for binary bytes only if they have some (form feeds,
// escapes, or binary data).
bool contains_binary_byte(std::string_view header) {
  constexpr std::size_t kBlock = sizeof(Bytes16);
  const char* const data = header.data();
  std::size_t at = 0;
  for (; at + 4 * kBlock <= header.size(); at += 4 * kBlock) {
    const char* const group = data + at;
    if (any_set(unusual_bytes(group) | unusual_bytes(group + kBlock) |
                unusual_bytes(group + 2 * kBlock) | unusual_bytes(group + 3 * kBlock)) &&
        any_set(binary_bytes(group) | binary_bytes(group + kBlock) |
                binary_bytes(group + 2 * kBlock) | binary_bytes(group + 3 * kBlock))) {
      return true;
    }
  }
  for (; at + kBlock <= header.size(); at += kBlock) {
    if (any_set(binary_bytes(data + at))) {
      return true;
    }
  }
  for (; at < header.size(); ++at) {
    if (is_binary(byte_at(header, at))) {
      return true;
    }
  }
  return false;
}

} // namespace

std::string_view sniff_content_type(std::string_view body) {
  const std::string_view header = body.substr(0, kSniffLength);
  if (header.empty()) {
    return kUtf8Text;
  }
  if (const std::string_view type = match_markup(header); !type.empty()) {
    return type;
  }
  if (const std::string_view type = kLeadingSignatures.find(header); !type.empty()) {
    return type;
  }
  if (is_mp4(header)) {
    return "video/mp4";
  }
  if (is_webm(header)) {
    return "video/webm";
  }
  // An MP3 stream without an ID3 tag is deliberately not recognised. The published frame-header
  // check, read as written, never matches: its room test compares the frame size with
  // `s - length`, which is negative at the first frame, and its layer test rejects every Layer III
  // header. Guessing at a repair would type bodies differently from that rule, so such a stream
  // falls through to the checks below, like any other unrecognised body.
  if (const std::string_view type = kTrailingSignatures.find(header); !type.empty()) {
    return type;
  }
  return contains_binary_byte(header) ? kOctetStream : kUtf8Text;
}

} // namespace zelbor::sniff
