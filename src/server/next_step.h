// What a connection does after its core has advanced, whatever its transport: the one rule that
// turns what the core needs, and whether output is left that the socket has not taken, into the
// transport's next step. The transports differ only in how they take each step.
#pragma once

#include "http/connection_core.h"

#include <cstdint>

namespace zelbor::server {

enum class NextStep : std::uint8_t {
  read_file,       // the next request's route reads a file: read it, the replies before it wait
  close,           // the last reply has left for the kernel: start closing
  finish_sending,  // the last reply is still leaving: close once it has
  wait_for_reader, // the output passed its threshold and is left: stop reading until it goes
  advance,         // the output passed its threshold but the socket took it all: advance again
  yield,           // the slice of requests is used up: resume at the turn's end
  read,            // the core wants input
};

// `output_left`: replies queued that the socket has not taken yet (under io_uring, a send in
// flight), once the transport has offered them.
constexpr NextStep next_step(http::CoreNeed need, bool output_left) {
  switch (need) {
  case http::CoreNeed::file:
    return NextStep::read_file;
  case http::CoreNeed::close:
    return output_left ? NextStep::finish_sending : NextStep::close;
  case http::CoreNeed::output:
    return output_left ? NextStep::wait_for_reader : NextStep::advance;
  case http::CoreNeed::yield:
    return NextStep::yield;
  case http::CoreNeed::input:
    return NextStep::read;
  }
  return NextStep::read;
}

} // namespace zelbor::server
