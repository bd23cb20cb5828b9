// Byte-at-a-time over the framing, in bulk over chunk data. Limits on the size line and the
// trailer section keep a hostile body from holding the decoder in one state for ever.
#include "http/chunked_decoder.h"

#include "http/char_classes.h"

#include <algorithm>

namespace zelbor::http {
namespace {

constexpr std::uint32_t kMaxSizeLineBytes = 4096;
constexpr std::uint32_t kMaxTrailerBytes = 16384;
// Leading zeros count as digits too, so a size written with sixteen zeros is refused although its
// value is 0.
constexpr std::uint8_t kMaxSizeDigits = 15; // keeps every size below 2^60

} // namespace

// Counts before comparing, so byte 4096 still passes and byte 4097 fails. Whitespace and extension
// bytes share the one counter until the LF of the size line clears it.
bool ChunkedDecoder::count_line_byte() {
  return ++line_bytes_ <= kMaxSizeLineBytes;
}

// Progress lives in the members, so the framing may be split between calls at any byte. Payload is
// only counted here, not copied. On done, `consumed` stops just after the final LF, leaving any
// bytes that follow to the caller.
ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view input, std::size_t& consumed,
                                            std::uint64_t payload_limit) {
  std::size_t i = 0;
  const auto finish = [&](Status status) {
    consumed = i;
    return status;
  };
  while (i < input.size()) {
    // Going over the limit has no status of its own: need_more comes back, and only the payload
    // count tells it from input that ran out.
    if (payload_bytes_ > payload_limit) {
      return finish(Status::need_more);
    }
    if (state_ == State::data) {
      const std::uint64_t headroom = payload_limit - payload_bytes_;
      // One byte beyond the limit may be taken so that the excess shows in the count: with a limit
      // of 10 and 8 bytes counted, up to 3 are taken, giving 11. Adding 1 to UINT64_MAX would wrap
      // to 0 and the loop would never advance.
      const std::uint64_t allowed = headroom == UINT64_MAX ? headroom : headroom + 1;
      const std::size_t take = static_cast<std::size_t>(
          std::min({chunk_left_, static_cast<std::uint64_t>(input.size() - i), allowed}));
      i += take;
      chunk_left_ -= take;
      payload_bytes_ += take;
      if (chunk_left_ == 0) {
        state_ = State::data_cr;
      }
      continue;
    }
    const char c = input[i++];
    switch (state_) {
    case State::size:
      if (chars::is_hex_digit(c)) {
        if (++size_digits_ > kMaxSizeDigits) {
          return finish(fail());
        }
        // "1a" gives 1, then 1 * 16 + 10 = 26. The sum starts from 0 because the previous chunk's
        // data has counted it down.
        chunk_left_ = chunk_left_ * 16 + static_cast<std::uint64_t>(chars::hex_value(c));
      } else if (size_digits_ == 0) {
        return finish(fail());
      } else if (c == '\r') {
        state_ = State::size_lf;
      } else if (c == ';') {
        state_ = State::extension;
      } else if (c == ' ' || c == '\t') {
        state_ = State::size_whitespace;
      } else {
        return finish(fail());
      }
      break;
    case State::size_whitespace:
      if (c == ';') {
        state_ = State::extension;
      } else if (c != ' ' && c != '\t') {
        return finish(fail());
      }
      if (!count_line_byte()) {
        return finish(fail());
      }
      break;
    case State::extension:
      // Extensions are ignored, but they may not hide control bytes or a bare LF.
      if (c == '\r') {
        state_ = State::size_lf;
      } else if (!chars::is_field_value(c) || !count_line_byte()) {
        return finish(fail());
      }
      break;
    case State::size_lf:
      if (c != '\n') {
        return finish(fail());
      }
      size_digits_ = 0;
      line_bytes_ = 0;
      // A size of zero marks the last chunk, so trailers follow instead of data.
      state_ = chunk_left_ == 0 ? State::trailer_start : State::data;
      break;
    case State::data_cr:
      if (c != '\r') {
        return finish(fail());
      }
      state_ = State::data_lf;
      break;
    case State::data_lf:
      if (c != '\n') {
        return finish(fail());
      }
      state_ = State::size;
      break;
    case State::trailer_start:
      if (c == '\r') {
        state_ = State::final_lf;
      } else if (chars::is_tchar(c)) {
        state_ = State::trailer_name;
      } else {
        return finish(fail()); // includes obs-fold
      }
      break;
    case State::trailer_name:
      if (c == ':') {
        state_ = State::trailer_value;
      } else if (!chars::is_tchar(c)) {
        return finish(fail());
      }
      break;
    case State::trailer_value:
      if (c == '\r') {
        state_ = State::trailer_lf;
      } else if (!chars::is_field_value(c)) {
        return finish(fail());
      }
      break;
    case State::trailer_lf:
      if (c != '\n') {
        return finish(fail());
      }
      state_ = State::trailer_start;
      break;
    case State::final_lf:
      if (c != '\n') {
        return finish(fail());
      }
      state_ = State::done;
      return finish(Status::done);
    case State::data:
      break;
    case State::done:
      // Gives the byte back, since it lies beyond the body.
      --i;
      return finish(Status::done);
    case State::malformed:
      --i;
      return finish(Status::malformed);
    }
    // Depends on the order in which State's values are declared. It tests the state after the
    // switch, so the LF that ends the zero size line is counted as well.
    if (state_ >= State::trailer_start && ++trailer_bytes_ > kMaxTrailerBytes) {
      return finish(fail());
    }
  }
  if (state_ == State::done) {
    return finish(Status::done);
  }
  return finish(state_ == State::malformed ? Status::malformed : Status::need_more);
}

} // namespace zelbor::http
