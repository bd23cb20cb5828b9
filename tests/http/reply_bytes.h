// The expected bytes of replies, for the reply writer's tests on an in-memory sink: the fixed
// "Date" line, bodies whose misplaced or repeated bytes show, chunks and length lines.
#pragma once

#include "base/buffer.h"
#include "http/memory_sink.h"
#include "http/reply_writer.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace zelbor::http {

inline const std::string kDateLine = "Date: " + std::string(MemorySink::kDate) + "\r\n";
inline constexpr std::string_view kTextType = "Content-Type: text/plain; charset=utf-8\r\n";

// Body bytes that differ from their neighbours, so misplaced or repeated bytes show.
inline std::string body_of(std::size_t size, char first = 'a') {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    body[i] = static_cast<char>(first + static_cast<char>(i % 26));
  }
  return body;
}

inline std::string chunk(std::string_view bytes) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

inline Buffer buffer_of(std::string_view bytes) {
  Buffer buffer = Buffer::allocate(bytes.size());
  std::memcpy(buffer.data(), bytes.data(), bytes.size());
  buffer.commit(bytes.size());
  return buffer;
}

inline ReplyContext context_for(int version_minor, bool head = false) {
  ReplyContext context;
  context.version_minor = version_minor;
  context.head_request = head;
  return context;
}

inline std::string length_line(std::size_t size) {
  return "Content-Length: " + std::to_string(size) + "\r\n";
}

// The head of an HTTP/1.1 chunked reply with a plain-text body.
inline std::string chunked_header() {
  return "HTTP/1.1 200 OK\r\n" + kDateLine + std::string(kTextType) +
         "Transfer-Encoding: chunked\r\n\r\n";
}

} // namespace zelbor::http
