// Fuzzes the chunked body decoder: however the body is cut into pieces (once at a point chosen
// by the first byte, or byte by byte), the decoder ends in the same status, having consumed the
// same bytes and counted the same payload, and a finished decoder stays finished. A well-formed
// body built from the input is read exactly to its end.
#include "fuzz/fuzz_target.h"
#include "http/chunked_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zelbor::http::ChunkedDecoder;

struct Outcome {
  ChunkedDecoder::Status status = ChunkedDecoder::Status::need_more;
  std::size_t consumed = 0;
  std::uint64_t payload_bytes = 0;
};

// Feeds the pieces in order as a connection would: stops at the first status other than
// need_more, and then checks that the decoder keeps it without consuming more.
Outcome feed_pieces(std::string_view body, const std::vector<std::size_t>& cuts) {
  ChunkedDecoder decoder;
  Outcome outcome;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : body.size();
    const std::string_view piece = body.substr(begin, end - begin);
    std::size_t consumed = 0;
    outcome.status = decoder.feed(piece, consumed);
    ZELBOR_FUZZ_CHECK(consumed <= piece.size());
    outcome.consumed += consumed;
    if (outcome.status != ChunkedDecoder::Status::need_more) {
      const std::string_view rest = body.substr(outcome.consumed);
      std::size_t again = 1;
      ZELBOR_FUZZ_CHECK(decoder.feed(rest, again) == outcome.status && again == 0);
      break;
    }
    ZELBOR_FUZZ_CHECK(consumed == piece.size());
    begin = end;
  }
  outcome.payload_bytes = decoder.payload_bytes();
  ZELBOR_FUZZ_CHECK(outcome.payload_bytes <= outcome.consumed);
  return outcome;
}

bool same(const Outcome& a, const Outcome& b) {
  return a.status == b.status && a.consumed == b.consumed && a.payload_bytes == b.payload_bytes;
}

// A well-formed body (RFC 9112, section 7.1) built from the input: each byte gives one chunk
// (its size, the case of its hex digits, an extension with or without whitespace before it),
// then the last chunk and maybe a trailer field. `payload` is the sum of the chunk sizes.
std::string well_formed_body(std::string_view input, std::uint64_t& payload) {
  std::string body;
  payload = 0;
  for (const char c : input.substr(0, 64)) {
    const auto byte = static_cast<unsigned char>(c);
    const std::size_t size = 1 + (byte & 0x1FU);
    char hex[8];
    std::snprintf(hex, sizeof hex, (byte & 0x20U) != 0 ? "%zX" : "%zx", size);
    body += hex;
    if ((byte & 0x40U) != 0) {
      body += (byte & 0x80U) != 0 ? " \t;name=\"quoted value\"" : ";name";
    }
    body += "\r\n" + std::string(size, static_cast<char>('a' + size % 26)) + "\r\n";
    payload += size;
  }
  body += "0\r\n";
  if (!input.empty() && (static_cast<unsigned char>(input.front()) & 1U) != 0) {
    body += "Trailer-Field: value\r\n";
  }
  body += "\r\n";
  return body;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Outcome whole = feed_pieces(body, {});
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  ZELBOR_FUZZ_CHECK(same(whole, feed_pieces(body, {split})));
  if (size <= 4096) {
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < size; ++i) {
      every_byte.push_back(i);
    }
    ZELBOR_FUZZ_CHECK(same(whole, feed_pieces(body, every_byte)));
  }

  // A well-formed body, with the next request behind it, is read exactly to its end.
  std::uint64_t payload = 0;
  const std::string good = well_formed_body(body, payload);
  const std::string followed = good + "GET / HTTP/1.1\r\n";
  const Outcome read = feed_pieces(followed, {std::min(split, followed.size())});
  ZELBOR_FUZZ_CHECK(read.status == ChunkedDecoder::Status::done);
  ZELBOR_FUZZ_CHECK(read.consumed == good.size() && read.payload_bytes == payload);
  return 0;
}
