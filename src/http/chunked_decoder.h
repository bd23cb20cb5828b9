// An incremental decoder for a request body in the chunked transfer coding (RFC 9112,
// section 7.1). The server never hands request bodies to its handler, so the decoder only
// counts the payload and finds where the body ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelbor::http {

class ChunkedDecoder {
public:
  enum class Status : std::uint8_t { need_more, done, malformed };

  // Consumes bytes from the front of `input` (stopping right after the body when it ends) and
  // reports how many in `consumed`. A malformed body stays malformed. Once more than
  // `payload_limit` payload bytes have been seen it stops and reports need_more, so what it
  // makes of a body that passes the limit does not depend on what arrived behind that point.
  Status feed(std::string_view input, std::size_t& consumed,
              std::uint64_t payload_limit = UINT64_MAX);

  // Payload bytes seen so far, without the framing.
  std::uint64_t payload_bytes() const { return payload_bytes_; }

private:
  enum class State : std::uint8_t {
    size,            // hexadecimal chunk size
    size_whitespace, // BWS after the size: only ';' may follow
    extension,       // chunk extensions, ignored
    size_lf,
    data,
    data_cr,
    data_lf,
    trailer_start, // start of a trailer line or of the final CRLF
    trailer_name,
    trailer_value,
    trailer_lf,
    final_lf,
    done,
    malformed,
  };

  Status fail() {
    state_ = State::malformed;
    return Status::malformed;
  }
  bool count_line_byte();

  State state_ = State::size;
  std::uint8_t size_digits_ = 0;
  std::uint32_t line_bytes_ = 0;
  std::uint32_t trailer_bytes_ = 0;
  std::uint64_t chunk_left_ = 0;
  std::uint64_t payload_bytes_ = 0;
};

} // namespace zelbor::http
