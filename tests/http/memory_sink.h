// An in-memory ReplySink for unit tests: it keeps every byte a reply writer sends, in the pieces
// it was handed, with a fixed "Date" and a buffer pool of its own.
#pragma once

#include "base/buffer.h"
#include "http/reply_sink.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelbor::http {

class MemorySink final : public ReplySink {
public:
  static constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

  // `buffer_bytes` is the capacity of the buffers handed out by acquire_buffer().
  explicit MemorySink(std::size_t buffer_bytes = 16 * 1024) : pool_(buffer_bytes, 1024 * 1024, 4) {}

  void append(std::string_view bytes) override {
    pieces_.emplace_back(bytes);
    text_.append(bytes);
  }
  void append(Buffer&& bytes) override {
    ++buffers_taken_;
    const Buffer taken = std::move(bytes);
    append(taken.view());
  }
  Buffer acquire_buffer() override { return pool_.acquire(); }
  std::string_view date() override { return kDate; }

  // Everything sent so far, in order.
  const std::string& text() const { return text_; }
  // Each append as it arrived, so tests can see where the writer split the bytes.
  const std::vector<std::string>& pieces() const { return pieces_; }
  // How many appends handed over a buffer instead of a copy.
  std::size_t buffers_taken() const { return buffers_taken_; }

private:
  BufferPool pool_;
  std::string text_;
  std::vector<std::string> pieces_;
  std::size_t buffers_taken_ = 0;
};

} // namespace zelbor::http
