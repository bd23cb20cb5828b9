// Reply bodies for the tests of shared bodies and of the socket flush: a recognisable pattern,
// and a pooled buffer holding it, as a page read would leave it.
#pragma once

#include "base/buffer.h"

#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace zelbor::testing {

// Bytes with a period (53) that divides no buffer size, so a piece lost or moved shows.
inline std::string pattern(std::size_t size, char first) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>(first + static_cast<char>(i % 53));
  }
  return text;
}

inline Buffer body_from(BufferPool& pool, const std::string& text) {
  Buffer buffer = pool.acquire();
  EXPECT_TRUE(buffer.reserve(text.size()));
  std::memcpy(buffer.end(), text.data(), text.size());
  buffer.commit(text.size());
  return buffer;
}

} // namespace zelbor::testing
