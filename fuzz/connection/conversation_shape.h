// The four control bytes that begin the input of both connection fuzzers, read the same way for
// both, so that the same input drives the two transports through the same conversation (the
// layout is in each target's opening comment).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zelbor::fuzz::connection {

struct ConversationShape {
  std::string_view input;        // what the client sends: the bytes after the control bytes
  std::vector<std::size_t> cuts; // where its slices end, the last at the input's end
  std::size_t max_header_bytes;  // the server's head limit: 0 (the smallest) or 8192
  bool small_buffers;            // small socket buffers, so that the server waits for room
  bool fin_with_last;            // the FIN right after the last slice
  bool short_reads;              // every receive of the server's cut short
};

// `size` is at least `control_bytes`, which is at least 4.
inline ConversationShape read_conversation_shape(const std::uint8_t* data, std::size_t size,
                                                 std::size_t control_bytes) {
  ConversationShape shape{};
  shape.input =
      std::string_view(reinterpret_cast<const char*>(data + control_bytes), size - control_bytes);
  const std::size_t slice_count = 1 + (data[0] & 3U);
  for (std::size_t i = 1; i < slice_count; ++i) {
    shape.cuts.push_back(shape.input.size() * data[i] / 256);
  }
  std::sort(shape.cuts.begin(), shape.cuts.end());
  shape.cuts.push_back(shape.input.size());
  shape.max_header_bytes = (data[0] & 4U) != 0 ? 0 : 8192;
  shape.small_buffers = (data[0] & 8U) == 0;
  shape.fin_with_last = (data[0] & 16U) != 0;
  shape.short_reads = (data[0] & 32U) != 0;
  return shape;
}

} // namespace zelbor::fuzz::connection
