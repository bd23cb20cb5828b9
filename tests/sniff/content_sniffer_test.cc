// Content types sniffed from reply bodies: one row per signature family and per boundary that is
// easy to get wrong. Every body sits in a heap buffer of exactly its size, so a read one byte
// past the end is an AddressSanitizer error rather than a lucky match.
#include "sniff/content_sniffer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>

namespace zelbor::sniff {
namespace {

using namespace std::string_literals;

// Rows compare these by content, so the charset suffix and the one space before it are part of
// what is checked.
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
// This is also the answer for a body that matches no signature and holds no binary byte in its
// first 512; one binary byte turns the answer into kBinary. A UTF-8 byte-order mark gives this
// type too, even with binary bytes after it.
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";
// The rows reach this type through the letters LP at bytes 34 and 35 alone, so ordinary text with
// LP there gets it as well.
constexpr std::string_view kEot = "application/vnd.ms-fontobject";

// The copy is freed on return, so the view handed back must not point into the body.
std::string_view sniff_exact(std::string_view bytes) {
  // A char array has no terminator after its last byte. Sniffing the std::string directly would
  // leave a readable NUL there and hide an overrun of one byte.
  auto buffer = std::make_unique<char[]>(bytes.size());
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  // The length is passed along because many bodies contain NULs and would be cut short if measured
  // as C strings.
  return sniff_content_type(std::string_view(buffer.get(), bytes.size()));
}

// `base` grown with `fill` to `offset`, then `bytes` written from there on.
std::string put_at(std::string base, std::size_t offset, std::string_view bytes, char fill = '\0') {
  // Growing comes first because replace throws when the offset lies past the end. With "ID3", 34
  // and "LP" the string grows from 3 to 36 bytes, bytes 3 to 33 are fill, and LP lands at 34 and
  // 35. A base that is already long enough keeps its length and its tail.
  if (base.size() < offset + bytes.size()) {
    base.resize(offset + bytes.size(), fill);
  }
  // As many bytes are removed as are written, so this overwrites and shifts nothing; nested calls
  // can therefore place several pieces at absolute offsets.
  base.replace(offset, bytes.size(), bytes);
  return base;
}

// A size below the current length would truncate, so callers pass a larger one. In the row for a
// box past byte 512, 504 padded bytes placed at 16 make a body of 520: the box of 0x204, or 516,
// bytes fits the body, and only the 512-byte limit rules it out.
std::string padded(std::string base, std::size_t size, char fill = '\0') {
  base.resize(size, fill);
  return base;
}

// Vertical tab, 0x0B, is left out here and counted as binary below. No value belongs to both
// classes, which lets one loop check the two independently.
constexpr bool is_whitespace_byte(unsigned byte) {
  return byte == 0x09 || byte == 0x0A || byte == 0x0C || byte == 0x0D || byte == 0x20;
}

constexpr bool is_binary_byte(unsigned byte) {
  // The gap at 0x1B keeps escape sequences as text. Of the 32 values below 0x20, 27 are binary;
  // tab, line feed, form feed, carriage return and escape are not.
  return byte <= 0x08 || byte == 0x0B || (byte >= 0x0E && byte <= 0x1A) ||
         (byte >= 0x1C && byte <= 0x1F);
}

struct Case {
  const char* name;
  // A std::string can carry NULs, but a plain literal converted to one stops at the first. A row
  // with \0 in its body therefore needs the s suffix.
  std::string body;
  std::string_view expected;
};

// Some rows carry two signatures at once to pin the order in which they are tried: LP at byte 34
// loses to PNG but wins over gzip. Where a signature is narrowly missed, the expected type depends
// on the other bytes: "<htmlx>" falls back to text, while the AIFC body is binary because of its
// NULs.
TEST(ContentSniffer, TypesBodiesBySignature) {
  // For MPEG-1 Layer III this header means 128 kbit/s at 44100 Hz, so a frame takes 144 * 128000 /
  // 44100 = 417 whole bytes, which is one of the offsets where the row below repeats it.
  const std::string mp3_frame = "\xFF\xFB\x90\x64"s;
  const std::string webm_magic = "\x1A\x45\xDF\xA3"s;
  // The size byte 0x84 is a one-byte vint: the top bit marks its length and the rest gives 4, the
  // length of "webm". The closing 0x42 matters, since a body that stops right after the doc type
  // is expected to be binary.
  const std::string webm_doctype = "\x42\x82\x84"
                                   "webm"
                                   "\x42"s;
  // Ten bytes, so LP can be placed at 34 without touching them. The third byte, 8, is part of the
  // match: the row with 7 there is binary.
  const std::string gzip = "\x1F\x8B\x08\0\0\0\0\0\0\x03"s;
  // The suffix on the last piece applies to the whole joined literal, so the NULs in the first
  // piece survive.
  const std::string png = "\x89PNG\r\n\x1A\n\0\0\0\x0D"
                          "IHDR"s;

  // Literals are split where a hex escape would swallow the letters after it, as \x0E would the A
  // of AIFF or \xFC the f of ftyp. The long mp4 box is 508 bytes (0x1FC), its last brand at 504 to
  // 507. A box of 512 would begin 00 00 02 00, which is the cursor signature, just as the 256-byte
  // box reads as an icon.
  const Case cases[] = {
      // Markup after leading whitespace.
      {"doctype", "<!DOCTYPE HTML>\n<title>x</title>", kHtml},
      {"doctype in mixed case", "<!doctype Html>", kHtml},
      {"doctype with two spaces", "<!DOCTYPE  HTML>", kText},
      {"doctype with a tab", "<!DOCTYPE\tHTML>", kText},
      {"html after blank lines", "\r\n\r\n<html>", kHtml},
      {"all whitespace bytes skipped", "\t\n\x0C\r <html>", kHtml},
      {"vertical tab is not whitespace", "\x0B<html>", kBinary},
      {"html then space", "<HTML lang=en>", kHtml},
      {"html at end of input", "<html", kText},
      {"html then newline", "<html\n", kText},
      {"html then more letters", "<htmlx>", kText},
      {"head in mixed case", "<HeAd>", kHtml},
      {"script", "<script>", kHtml},
      {"iframe", "<iframe src=x>", kHtml},
      {"h1", "<h1>", kHtml},
      {"h2 is not listed", "<H2>", kText},
      {"div", "<div>", kHtml},
      {"font", "<font>", kHtml},
      {"table", "<table>", kHtml},
      {"a", "<a href=x>", kHtml},
      {"a then tab", "<a\thref=x>", kText},
      {"style", "<style>", kHtml},
      {"title", "<TITLE>", kHtml},
      {"b", "<b>", kHtml},
      {"b after whitespace, tag end missing", "     <B", kText},
      {"body", "<body>", kHtml},
      {"br", "<br>", kHtml},
      {"br then slash", "<br/>", kText},
      {"p", "<p>", kHtml},
      {"comment", "<!-- x -->", kHtml},
      {"empty comment", "<!---->", kText},
      {"high-bit lookalike of H", "<\xC8TML>", kText},
      {"lone angle bracket", "<", kText},
      {"whitespace only", " \t\r\n", kText},
      {"xml", "<?xml version=\"1.0\"?>", kXml},
      {"xml after whitespace, no tag end needed", "\n <?xml", kXml},
      {"xml is case-sensitive", "<?XML version=\"1.0\"?>", kText},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf skips no whitespace", " %PDF-1.7\n", kText},
      {"pdf is case-sensitive", "%pdf-1.7\n", kText},

      // PostScript and byte-order marks (4 bytes of input needed).
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"postscript is case-sensitive", "%!PS-adobe-3.0\n", kText},
      {"utf-16be bom", "\xFE\xFF\0<"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFE<\0"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom before html", "\xEF\xBB\xBF<html>", kText},
      {"utf-8 bom, binary bytes after it", "\xEF\xBB\xBF\0\x01\x02"s, kText},
      {"2-byte utf-16be bom", "\xFE\xFF", kText},
      {"2-byte utf-16le bom is not an mp3 frame", "\xFF\xFE", kText},
      {"3-byte utf-16be bom and nul", "\xFE\xFF\0"s, kBinary},
      {"3-byte utf-8 bom", "\xEF\xBB\xBF", kText},

      // Images.
      {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"cursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"text that begins BM", "BMW", "image/bmp"},
      {"gif87a", "GIF87a\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a\x01\0"s, "image/gif"},
      {"not a gif version", "GIF88a", kText},
      {"webp",
       "RIFF\x1A\0\0\0"
       "WEBPVP8 "s,
       "image/webp"},
      {"png", png, "image/png"},
      {"jpeg",
       "\xFF\xD8\xFF\xE0\0\x10"
       "JFIF"s,
       "image/jpeg"},

      // Audio and video.
      {"aiff",
       "FORM\0\0\0\x0E"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"aifc is not aiff",
       "FORM\0\0\0\x0E"
       "AIFCCOMM"s,
       kBinary},
      {"id3", "ID3\x04\0\0\0\0\0\x21"s, "audio/mpeg"},
      {"text that begins ID3", "ID3 tags explained", "audio/mpeg"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x24\0\0\0"
       "AVI LIST"s,
       "video/avi"},
      {"wave",
       "RIFF\x24\0\0\0"
       "WAVEfmt "s,
       "audio/wave"},
      {"mp4, major brand",
       "\0\0\0\x18"
       "ftypmp42\0\0\0\0"
       "mp42isom"s,
       "video/mp4"},
      {"mp4, compatible brand",
       "\0\0\0\x18"
       "ftypisom\0\0\x02\0"
       "isommp41"s,
       "video/mp4"},
      {"mp4, box size 0 still reads the major brand",
       "\0\0\0\0"
       "ftypmp42"s,
       "video/mp4"},
      {"mp4 in the version field only",
       "\0\0\0\x10"
       "ftypisommp41"s,
       kBinary},
      {"mp4, box size not a multiple of 4",
       "\0\0\0\x19"
       "ftypisom\0\0\x02\0"
       "isommp41\0"s,
       kBinary},
      {"mp4, box longer than the body",
       "\0\0\0\x20"
       "ftypisom\0\0\x02\0"
       "isommp41"s,
       kBinary},
      {"mp4, body of 11 bytes",
       "\0\0\0\x0C"
       "ftypmp4"s,
       kBinary},
      {"mp4, last brand of a 508-byte box",
       put_at("\0\0\x01\xFC"
              "ftypisom"s,
              504, "mp41"),
       "video/mp4"},
      {"mp4, box of 256 bytes reads as an icon",
       padded("\0\0\x01\0"
              "ftypmp42"s,
              256),
       "image/x-icon"},
      {"webm",
       "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"
       "\x42\x82\x84"
       "webm"
       "\x42\x87\x81\x04"s,
       "video/webm"},
      {"webm, 2-byte size vint",
       webm_magic + "\x42\x82\x40\x04"
                    "webm"
                    "\x42"s,
       "video/webm"},
      {"webm ending right after the doc type",
       webm_magic + "\x42\x82\x84"
                    "webm",
       kBinary},
      {"matroska",
       webm_magic + "\x42\x82\x88"
                    "matroska"
                    "\x42"s,
       kBinary},
      {"webm, doc type id at byte 37", put_at(webm_magic, 37, webm_doctype), "video/webm"},
      {"webm, doc type id at byte 38", put_at(webm_magic, 38, webm_doctype), kBinary},
      {"webm, input ends inside the doc type id", webm_magic + "\x42", kBinary},
      {"webm, input ends after the doc type id", webm_magic + "\x42\x82", kBinary},
      // A run of MPEG-1 Layer III frames with headers wherever a next frame might start.
      {"mp3 frames without id3",
       put_at(put_at(padded(mp3_frame, 512), 261, mp3_frame), 417, mp3_frame), kBinary},

      // Fonts, tried after audio and video and before archives.
      {"ttf", "\0\x01\0\0\0\x0F"s, "font/ttf"},
      {"otf", "OTTO\0\x0A"s, "font/otf"},
      {"collection", "ttcf\0\x01\0\0"s, "font/collection"},
      {"woff", "wOFF\0\x01\0\0"s, "font/woff"},
      {"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
      {"eot", put_at("\x02\0\0\0"s, 34, "LP\x02\0"s), kEot},
      {"text with LP at bytes 34-35", put_at("", 34, "LP", 'a'), kEot},
      {"text with LP at bytes 33-34", put_at("", 33, "LP ", 'a'), kText},
      {"text ending with L at byte 34", put_at("", 34, "L", 'a'), kText},
      {"html beats the eot quirk", put_at("<html>", 34, "LP", ' '), kHtml},
      {"png beats the eot quirk", put_at(png, 34, "LP"), "image/png"},
      {"id3 beats the eot quirk", put_at("ID3", 34, "LP"), "audio/mpeg"},
      {"mp4 beats the eot quirk",
       put_at("\0\0\0\x18"
              "ftypmp42"s,
              34, "LP"),
       "video/mp4"},
      {"eot quirk beats gzip", put_at(gzip, 34, "LP"), kEot},

      // Archives.
      {"gzip", gzip, "application/x-gzip"},
      {"gzip with another method", "\x1F\x8B\x07\0"s, kBinary},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"rar 5 is not listed", "Rar!\x1A\x07\x01\0"s, kBinary},
      {"rar with a space", "Rar \x1A\x07\0"s, kBinary},

      // Text or binary.
      {"escape and delete are text", "\x1B[1mbold\x1B[0m\x7F", kText},
      {"bytes from 0x80 are text", "caf\xC3\xA9 \x80\xFF", kText},
      {"form feed and carriage return are text", "page\x0C\r\n", kText},
      {"nul", "a\0b"s, kBinary},
      {"vertical tab", "a\x0B", kBinary},
      {"unit separator", "a\x1F", kBinary},

      // Only the first 512 bytes count.
      {"html ending at byte 512", std::string(506, ' ') + "<html>", kHtml},
      {"html ending at byte 513", std::string(507, ' ') + "<html>", kText},
      {"binary byte at byte 512", std::string(511, 'a') + "\0a"s, kBinary},
      {"binary byte after byte 512", std::string(512, 'a') + "\0"s, kText},
      {"mp4 box past byte 512",
       put_at("\0\0\x02\x04"
              "ftypisom"s,
              16, padded("mp41", 504)),
       kBinary},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failing row does not stop the ones after it. At the length limit, 506 spaces and "<html>"
    // end at byte 512 and still match; with 507 the closing bracket is the 513th byte, goes
    // unseen, and the body is text.
    EXPECT_EQ(sniff_exact(c.body), c.expected);
  }
}

// Every byte value, against the classes listed in the sniffing rules rather than the code's own.
TEST(ContentSniffer, ByteClasses) {
  // The counter is wider than a byte so that it can reach 256 and end the loop.
  for (unsigned byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const char c = static_cast<char>(byte);
    // Built from a count and a character, the prefix keeps its one byte even when that is NUL.
    // Only equality with kHtml is compared, because a byte that is not skipped may leave the body
    // text or binary.
    EXPECT_EQ(sniff_exact(std::string(1, c) + "<html>") == kHtml, is_whitespace_byte(byte));
    // The leading x keeps the tested byte from opening a signature, so its class alone decides.
    EXPECT_EQ(sniff_exact("x"s + c + "y"), is_binary_byte(byte) ? kBinary : kText);
    // Longer bodies are scanned in blocks of 16, four blocks at a time, then single blocks,
    // then a byte at a time: the byte at places in each block of the two groups of four, in
    // the single block after them, and in the tail.
    for (const std::size_t at :
         {0U, 5U, 15U, 16U, 31U, 47U, 63U, 64U, 100U, 127U, 128U, 143U, 144U, 148U}) {
      // 149 is two groups of 64, one block of 16 at 128 to 143, and a tail of 5 at 144 to 148. The
      // last four positions are the first and last bytes of that block and of the tail.
      std::string body(149, 'x');
      body[at] = c;
      // The trace names the byte value and the message adds its position, which tells which stage
      // of the scan got it wrong.
      EXPECT_EQ(sniff_exact(body), is_binary_byte(byte) ? kBinary : kText) << "at " << at;
    }
  }
}

} // namespace
} // namespace zelbor::sniff
