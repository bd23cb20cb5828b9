// What a connection core holds only while it has a request in progress. Idle connections give
// it back to their loop, which is what keeps an idle connection down to a few dozen bytes. Only
// the core reads or writes it; the loop's resources keep spare ones and clear them.
#pragma once

#include "base/buffer.h"
#include "base/shared_body.h"
#include "http/chunked_decoder.h"
#include "http/output_queue.h"
#include "http/request.h"
#include "http/request_handler.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zelbor::http {

struct ConnectionState {
  ConnectionState(BufferPool& arena_pool, SharedBodies& shared_bodies)
      : output(arena_pool, shared_bodies) {}

  // Back to the state of a fresh one, its buffers returned to their pools. `request` is left
  // as it is: every head is parsed into it before it is read.
  void clear() {
    input = Buffer{};
    output.clear();
    if (!held_head.empty()) { // only a held head leaves a held request behind
      held_head = std::string{};
      held_request = Request{};
    }
    chunked = ChunkedDecoder{};
    chunked_limit = body_left = 0;
    scanned = 0;
    waiting_head_bytes = 0;
    waiting_head_at = nullptr;
    file_wanted = nullptr;
    file.reset();
    held_too_large = false;
  }

  Buffer input;
  OutputQueue output;
  // The request whose head is being read, its views pointing into the input. Kept here, not
  // built afresh for each head: a Request is cleared by the parser anyway, and clearing one
  // more that size costs GCC a `rep stos`, slow to start, for every request.
  Request request;
  // When `request` waits for its file: the length of its head, and where the head lay when it
  // was parsed. Once the file has come the request is answered as parsed, unless input that
  // arrived meanwhile moved the head (and the views into it), which is then read again.
  std::size_t waiting_head_bytes = 0;
  const char* waiting_head_at = nullptr;
  // A request whose chunked body is still arriving: its head, copied out of the input, and
  // the request as parsed, its views pointing into that copy.
  std::string held_head;
  Request held_request;
  ChunkedDecoder chunked;
  std::uint64_t chunked_limit = 0; // payload bytes read before answering anyway
  std::uint64_t body_left = 0;     // Content-Length bytes still to throw away
  std::size_t scanned = 0;         // progress of the search for the end of the head
  // The file the request being answered waits for, and what reading it gave once it has been
  // read: the request is answered with it, and both are cleared.
  const char* file_wanted = nullptr;
  std::optional<FileContents> file;
  bool held_too_large = false; // the held head's chunked body went past its limit
};

} // namespace zelbor::http
