// Chunked request bodies as a table, each replayed whole, split at every byte and one byte at a
// time: the outcome, the payload count and where the decoder stops must not depend on how the
// bytes arrive. Every piece sits in a heap buffer of exactly its size.
#include "http/chunked_decoder.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelbor::http {
namespace {

using namespace std::string_literals;
using Status = ChunkedDecoder::Status;

const char* status_name(Status status) {
  switch (status) {
  case Status::need_more:
    return "need_more";
  case Status::done:
    return "done";
  case Status::malformed:
    return "malformed";
  }
  return "?";
}

Status feed_exact(ChunkedDecoder& decoder, std::string_view input, std::size_t& consumed) {
  auto bytes = std::make_unique<char[]>(input.size());
  if (!input.empty()) {
    std::memcpy(bytes.get(), input.data(), input.size());
  }
  consumed = 12345; // must be overwritten
  return decoder.feed(std::string_view(bytes.get(), input.size()), consumed);
}

struct Outcome {
  Status status = Status::need_more;
  std::size_t consumed = 0; // in all, over every piece
  std::uint64_t payload = 0;
};

// Feeds `input` in the given pieces (their sizes add up to the input's), handing each piece only
// the bytes not yet consumed, as the connection does.
Outcome feed_pieces(std::string_view input, const std::vector<std::size_t>& cuts) {
  ChunkedDecoder decoder;
  Outcome outcome;
  std::size_t available = 0;
  for (const std::size_t cut : cuts) {
    available = cut;
    std::size_t consumed = 0;
    const std::string_view piece = input.substr(outcome.consumed, available - outcome.consumed);
    outcome.status = feed_exact(decoder, piece, consumed);
    EXPECT_LE(consumed, piece.size());
    outcome.consumed += consumed;
    if (outcome.status == Status::need_more) {
      EXPECT_EQ(consumed, piece.size()) << "need_more must take every byte it was given";
    } else {
      break;
    }
  }
  outcome.payload = decoder.payload_bytes();
  return outcome;
}

struct Case {
  const char* name;
  std::string input;
  Status status;
  std::uint64_t payload = 0;
  std::size_t rest = 0; // bytes after the body, left unconsumed
};

TEST(ChunkedDecoder, DecodesWhereverTheInputIsSplit) {
  const std::string hello = "5\r\nhello\r\n0\r\n\r\n";
  const Case cases[] = {
      // Valid bodies.
      {"empty body", "0\r\n\r\n", Status::done},
      {"one chunk", hello, Status::done, 5},
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", Status::done, 11},
      {"hex digits in both cases", "a\r\n0123456789\r\nB\r\n0123456789A\r\n0\r\n\r\n", Status::done,
       21},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", Status::done, 5},
      {"CR and LF inside data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", Status::done, 4},
      {"extensions", "5;name=value;flag\r\nhello\r\n0;last=\"a b\"\r\n\r\n", Status::done, 5},
      {"blanks before an extension", "5 \t;x\r\nhello\r\n0\r\n\r\n", Status::done, 5},
      {"blanks inside an extension", "5; x = y\r\nhello\r\n0\r\n\r\n", Status::done, 5},
      {"trailers", "5\r\nhello\r\n0\r\nX-Check: abc\r\nOther:\r\n\r\n", Status::done, 5},
      {"trailer value with obs-text", "0\r\nX: \x80\xff\r\n\r\n", Status::done},
      {"stops right after the body", hello + "GET / HTTP/1.1\r\n\r\n", Status::done, 5, 18},
      {"stops before a second body", "0\r\n\r\n0\r\n\r\n", Status::done, 0, 5},
      {"largest size accepted", "fffffffffffffff\r\nabc", Status::need_more, 3},
      // Incomplete bodies: every byte given is taken.
      {"nothing yet", "", Status::need_more},
      {"inside the data", "5\r\nhel", Status::need_more, 3},
      {"before the last empty line", "5\r\nhello\r\n0\r\n", Status::need_more, 5},
      {"inside a trailer", "0\r\nX: y", Status::need_more},
      // Sizes.
      {"no size", "\r\n", Status::malformed},
      {"size not hexadecimal", "g\r\n", Status::malformed},
      {"negative size", "-1\r\n", Status::malformed},
      {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", Status::malformed},
      {"16 hex digits", "1000000000000000\r\n", Status::malformed},
      {"size past 2^64", "10000000000000000000\r\n", Status::malformed},
      {"extension without a size", ";x\r\n", Status::malformed},
      // Whitespace is allowed only before ';' (RFC 9112, section 7.1.1).
      {"blank after the size", "5 \r\nhello\r\n0\r\n\r\n", Status::malformed},
      {"tab after the size", "5\t\r\nhello\r\n0\r\n\r\n", Status::malformed},
      {"blank then more digits", "5 5\r\n", Status::malformed},
      // Line ends.
      {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", Status::malformed},
      {"CR without LF after the size", "5\rhello\r\n0\r\n\r\n", Status::malformed},
      {"bare LF after an extension", "5;x\nhello\r\n0\r\n\r\n", Status::malformed},
      {"control byte in an extension", "5;\x01\r\nhello\r\n0\r\n\r\n", Status::malformed},
      {"data longer than its size", "5\r\nhello!\r\n0\r\n\r\n", Status::malformed},
      {"no CRLF after the data", "5\r\nhello0\r\n\r\n", Status::malformed},
      {"bare LF after the data", "5\r\nhello\n0\r\n\r\n", Status::malformed},
      {"CR without LF after the data", "5\r\nhello\r0\r\n\r\n", Status::malformed},
      {"bare LF as the last line", "0\r\n\n", Status::malformed},
      {"CR without LF as the last line", "0\r\n\rx", Status::malformed},
      // Trailers.
      {"trailer without a colon", "0\r\nX\r\n\r\n", Status::malformed},
      {"blank before a trailer colon", "0\r\nX : y\r\n\r\n", Status::malformed},
      {"folded trailer", "0\r\nX: a\r\n b\r\n\r\n", Status::malformed},
      {"bare LF after a trailer", "0\r\nX: a\n\r\n", Status::malformed},
      {"control byte in a trailer", "0\r\nX: a\x01\r\n\r\n", Status::malformed},
      {"NUL in a trailer", "0\r\nX: a\0\r\n\r\n"s, Status::malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto check = [&](const Outcome& outcome) {
      EXPECT_STREQ(status_name(outcome.status), status_name(c.status));
      if (c.status != Status::malformed) {
        EXPECT_EQ(outcome.consumed, c.input.size() - c.rest);
        EXPECT_EQ(outcome.payload, c.payload);
      }
    };
    check(feed_pieces(c.input, {c.input.size()}));
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      SCOPED_TRACE("split at " + std::to_string(split));
      check(feed_pieces(c.input, {split, c.input.size()}));
    }
    std::vector<std::size_t> bytewise;
    for (std::size_t size = 1; size <= c.input.size(); ++size) {
      bytewise.push_back(size);
    }
    SCOPED_TRACE("one byte at a time");
    check(feed_pieces(c.input, bytewise.empty() ? std::vector<std::size_t>{0} : bytewise));
  }
}

TEST(ChunkedDecoder, RefusesEndlessFraming) {
  // Extensions and trailers are skipped, but not for ever.
  const std::string cases[] = {
      "5;" + std::string(100000, 'e') + "\r\nhello\r\n0\r\n\r\n",
      "5" + std::string(100000, ' ') + ";x\r\nhello\r\n0\r\n\r\n",
      "0\r\nX: " + std::string(100000, 'v') + "\r\n\r\n",
      "0\r\n" +
          [] {
            std::string lines;
            for (int i = 0; i < 10000; ++i) {
              lines += "X: y\r\n";
            }
            return lines;
          }() +
          "\r\n",
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input.substr(0, 12));
    ChunkedDecoder decoder;
    std::size_t consumed = 0;
    EXPECT_EQ(feed_exact(decoder, input, consumed), Status::malformed);
  }
}

TEST(ChunkedDecoder, StaysDoneOrMalformed) {
  ChunkedDecoder done;
  std::size_t consumed = 0;
  ASSERT_EQ(feed_exact(done, "3\r\nabc\r\n0\r\n\r\n", consumed), Status::done);
  EXPECT_EQ(feed_exact(done, "3\r\nabc\r\n", consumed), Status::done);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(done.payload_bytes(), 3u);

  ChunkedDecoder bad;
  ASSERT_EQ(feed_exact(bad, "x", consumed), Status::malformed);
  EXPECT_EQ(feed_exact(bad, "0\r\n\r\n", consumed), Status::malformed);
  EXPECT_EQ(consumed, 0u);
}

TEST(ChunkedDecoder, CountsLargeChunksWithoutHoldingThem) {
  // A chunk larger than any one read: the data is counted and skipped as it arrives.
  ChunkedDecoder decoder;
  std::size_t consumed = 0;
  ASSERT_EQ(feed_exact(decoder, "100000\r\n", consumed), Status::need_more);
  const std::string block(65536, 'd');
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(feed_exact(decoder, block, consumed), Status::need_more);
    ASSERT_EQ(consumed, block.size());
  }
  EXPECT_EQ(decoder.payload_bytes(), 0x100000u);
  EXPECT_EQ(feed_exact(decoder, "\r\n0\r\n\r\nrest", consumed), Status::done);
  EXPECT_EQ(consumed, 7u);
}

// A body that passes the payload limit is read one byte past it and no further, so what comes
// behind (the rest of the body, its end, or bytes that are not chunked coding at all) does not
// change the outcome, however the bytes are split.
TEST(ChunkedDecoder, StopsOneBytePastThePayloadLimit) {
  const std::string over = "5\r\nabcde\r\n";
  for (const std::string& tail : {"0\r\n\r\n"s, "zz\r\n"s, "3\r\nxyz\r\n"s}) {
    SCOPED_TRACE(tail);
    const std::string body = over + tail;
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      ChunkedDecoder decoder;
      std::size_t first = 0;
      std::size_t second = 0;
      Status status = decoder.feed(std::string_view(body).substr(0, cut), first, 3);
      if (status == Status::need_more) {
        status = decoder.feed(std::string_view(body).substr(first), second, 3);
      }
      EXPECT_EQ(status, Status::need_more) << "cut " << cut;
      EXPECT_EQ(decoder.payload_bytes(), 4u) << "cut " << cut;
      EXPECT_EQ(first + second, 3u + 4u) << "cut " << cut;
    }
  }
}

} // namespace
} // namespace zelbor::http
