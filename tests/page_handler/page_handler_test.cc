// The page handler through a real reply writer on an in-memory sink, given what reading the page
// gave (the transport reads it; tests/server checks the reading): the 418 reply with the page's
// bytes at every size that matters to buffering, handed over without a copy, and the 500 reply
// and its log line for each way a read can fail.
#include "base/result.h"
#include "http/memory_sink.h"
#include "http/request_parser.h"
#include "page_handler/page_handler.h"
#include "support/stderr_capture.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace zelbor::page_handler {
namespace {

using test_support::StderrCapture;

using http::FileContents;
using http::MemorySink;
using http::ReplyContext;
using http::ReplyWriter;
using namespace std::string_literals;

const std::string kDateLine = "Date: " + std::string(MemorySink::kDate) + "\r\n";
constexpr std::string_view kServerError =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "Content-Length: 48\r\n\r\nInternal Server Error: Could not read HTML file\n";

struct Served {
  std::string reply;
  std::string log;
  bool sent_before_return = false; // whether any byte left before the handler returned
  std::size_t buffers_taken = 0;   // appends that handed over a buffer instead of a copy
};

Buffer page_buffer(std::string_view bytes) {
  Buffer buffer = Buffer::allocate(bytes.size() + 1);
  bytes.copy(buffer.data(), bytes.size());
  buffer.set_size(bytes.size());
  return buffer;
}

// Answers one GET / as the connection does, with `page` as what the read gave (nullopt: no read
// at all), capturing standard error. `preset_length`: a Content-Length is set before.
Served serve(std::optional<FileContents> page, bool preset_length = false) {
  static constexpr std::string_view kHead = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  http::Request request;
  EXPECT_EQ(http::parse_request_head(kHead, request), http::RequestError::none);
  MemorySink sink;
  ReplyWriter reply(sink, ReplyContext{});
  if (preset_length) {
    reply.headers().set("Content-Length", "12345");
  }
  StderrCapture capture;
  handler(reply, request, page ? &*page : nullptr);
  Served served;
  served.sent_before_return = !sink.text().empty();
  served.log = capture.finish();
  reply.finish();
  served.reply = sink.text();
  served.buffers_taken = sink.buffers_taken();
  return served;
}

std::string page_of(std::size_t size) {
  std::string page(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    page[i] = static_cast<char>('a' + static_cast<char>(i % 26));
  }
  return page;
}

std::string chunk(std::string_view bytes) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

void expect_log_line(const std::string& log, std::string_view reason) {
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(log, match, line)) << "not one log line: " << log;
  EXPECT_EQ(match[1].str(), "Error reading HTML file: " + std::string(reason));
}

TEST(PageHandler, ServesThePageWith418) {
  const std::string page = "<!DOCTYPE HTML>\n<title>Teapot</title>\n<p>Short and stout.\n";
  const Served served = serve(FileContents(page_buffer(page)));
  EXPECT_EQ(served.reply, "HTTP/1.1 418 I'm a teapot\r\n" + kDateLine +
                              "Content-Length: " + std::to_string(page.size()) +
                              "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + page);
  EXPECT_EQ(served.log, "");
}

TEST(PageHandler, ServesTheBytesAsTheyAre) {
  const std::string page = "%s %d %q\r\n\0\xff\xfe<html>\n"s;
  const Served served = serve(FileContents(page_buffer(page)));
  EXPECT_EQ(served.reply, "HTTP/1.1 418 I'm a teapot\r\n" + kDateLine +
                              "Content-Length: " + std::to_string(page.size()) +
                              "\r\nContent-Type: application/octet-stream\r\n\r\n" + page);
}

// A page that fits the writer's buffer is copied and framed with its length; a larger one is
// handed over as the buffer it was read into, in one chunk.
TEST(PageHandler, FramesEveryPageSize) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2048},
                                 std::size_t{2049}, std::size_t{100 * 1024}}) {
    SCOPED_TRACE(size);
    const std::string page = page_of(size);
    const Served served = serve(FileContents(page_buffer(page)));
    std::string expected = "HTTP/1.1 418 I'm a teapot\r\n" + kDateLine;
    if (size == 0) {
      expected += "Content-Length: 0\r\n\r\n";
    } else if (size <= 2048) {
      expected += "Content-Length: " + std::to_string(size) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + page;
    } else {
      expected += "Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  chunk(page) + "0\r\n\r\n";
    }
    EXPECT_EQ(served.reply, expected);
    EXPECT_EQ(served.buffers_taken, size <= 2048 ? 0u : 1u);
    EXPECT_EQ(served.log, "");
  }
}

// Whatever the read's error, the reply is the same 500 (dropping a length set before) and the
// log line names the error, written before any byte of the reply leaves.
TEST(PageHandler, AFailedReadGets500AndALogLine) {
  const struct {
    std::optional<FileContents> page;
    std::string_view reason;
  } cases[] = {
      {FileContents(Error{"open zelbor.html: no such file or directory", 2}),
       "open zelbor.html: no such file or directory"},
      {FileContents(Error{"read zelbor.html: is a directory", 21}),
       "read zelbor.html: is a directory"},
      {FileContents(Error{"open zelbor.html: permission denied", 13}),
       "open zelbor.html: permission denied"},
      {std::nullopt, "the page was not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::optional<FileContents> page;
    if (c.page) {
      page.emplace(Error(c.page->error()));
    }
    const Served served = serve(std::move(page), true);
    EXPECT_EQ(served.reply, kServerError);
    expect_log_line(served.log, c.reason);
    EXPECT_FALSE(served.sent_before_return) << "the log line must come before the reply leaves";
  }
}

} // namespace
} // namespace zelbor::page_handler
