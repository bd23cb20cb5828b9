// The page handler through a real reply writer on an in-memory sink, in a scratch working
// directory: the 418 reply with the page's bytes at every size that matters to buffering and
// reading, the 500 reply and its log line for each way the page cannot be read, and a fresh
// read for every call.
#include "http/memory_sink.h"
#include "http/request_parser.h"
#include "page_handler/page_handler.h"
#include "support/stderr_capture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace zelbor::page_handler {
namespace {

using test_support::StderrCapture;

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
};

class PageHandler : public ::testing::Test {
protected:
  void SetUp() override {
    char name[] = "/tmp/zelbor-page-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    directory_ = name;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(directory_);
    ASSERT_EQ(http::parse_request_head(kHead, request_), http::RequestError::none);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::permissions(directory_ / kPageFileName, std::filesystem::perms::owner_all,
                                 ignored);
    std::filesystem::remove_all(directory_);
  }

  static void write_page(std::string_view content) {
    std::ofstream page(kPageFileName, std::ios::binary | std::ios::trunc);
    page.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  // Answers one GET / through `sink` as the connection does, capturing standard error.
  Served serve(MemorySink& sink, const ReplyContext& context = {}) const {
    const std::size_t before = sink.text().size();
    ReplyWriter reply(sink, context);
    StderrCapture capture;
    handler(reply, request_);
    Served served;
    served.sent_before_return = sink.text().size() != before;
    served.log = capture.finish();
    reply.finish();
    served.reply = sink.text().substr(before);
    return served;
  }
  Served serve() const {
    MemorySink sink;
    return serve(sink);
  }

  static constexpr std::string_view kHead = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  std::filesystem::path directory_;
  std::filesystem::path previous_;
  http::Request request_;
};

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

TEST_F(PageHandler, ServesThePageWith418) {
  const std::string page = "<!DOCTYPE HTML>\n<title>Teapot</title>\n<p>Short and stout.\n";
  write_page(page);
  const Served served = serve();
  EXPECT_EQ(served.reply, "HTTP/1.1 418 I'm a teapot\r\n" + kDateLine +
                              "Content-Length: " + std::to_string(page.size()) +
                              "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + page);
  EXPECT_EQ(served.log, "");
}

TEST_F(PageHandler, ServesTheBytesAsTheyAre) {
  const std::string page = "%s %d %q\r\n\0\xff\xfe<html>\n"s;
  write_page(page);
  const Served served = serve();
  EXPECT_EQ(served.reply, "HTTP/1.1 418 I'm a teapot\r\n" + kDateLine +
                              "Content-Length: " + std::to_string(page.size()) +
                              "\r\nContent-Type: application/octet-stream\r\n\r\n" + page);
}

TEST_F(PageHandler, FramesEveryPageSize) {
  // 16 KiB is the sink's pool buffer: a page that fills it exactly must still be read to its end.
  const std::size_t sizes[] = {0,         1, 2048, 2049, 16 * 1024 - 1, 16 * 1024, 16 * 1024 + 1,
                               100 * 1024};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string page = page_of(size);
    write_page(page);
    MemorySink sink(16 * 1024);
    const Served served = serve(sink);
    std::string expected = "HTTP/1.1 418 I'm a teapot\r\n" + kDateLine;
    if (size == 0) {
      expected += "Content-Length: 0\r\n\r\n";
    } else if (size <= 2048) {
      expected += "Content-Length: " + std::to_string(size) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + page;
    } else {
      // One write of the whole page: one chunk.
      expected += "Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  chunk(page) + "0\r\n\r\n";
    }
    EXPECT_EQ(served.reply, expected);
    EXPECT_EQ(served.log, "");
  }
}

TEST_F(PageHandler, ReusedPoolBufferHoldsOnlyTheNewPage) {
  MemorySink sink(16 * 1024);
  write_page(page_of(100 * 1024));
  (void)serve(sink);
  write_page("small");
  const Served served = serve(sink);
  EXPECT_EQ(served.reply, "HTTP/1.1 418 I'm a teapot\r\n" + kDateLine +
                              "Content-Length: 5\r\nContent-Type: text/plain; "
                              "charset=utf-8\r\n\r\nsmall");
}

TEST_F(PageHandler, MissingPageGets500AndALogLine) {
  const Served served = serve();
  EXPECT_EQ(served.reply, kServerError);
  expect_log_line(served.log, "open zelbor.html: no such file or directory");
  EXPECT_FALSE(served.sent_before_return) << "the log line must come before the reply leaves";
}

TEST_F(PageHandler, ErrorReplyDropsALengthSetBefore) {
  MemorySink sink;
  ReplyWriter reply(sink, {});
  reply.headers().set("Content-Length", "12345");
  StderrCapture capture;
  handler(reply, request_);
  (void)capture.finish();
  reply.finish();
  EXPECT_EQ(sink.text(), kServerError);
}

TEST_F(PageHandler, DirectoryInThePlaceOfThePage) {
  ASSERT_TRUE(std::filesystem::create_directory(kPageFileName));
  const Served served = serve();
  EXPECT_EQ(served.reply, kServerError);
  expect_log_line(served.log, "read zelbor.html: is a directory");
}

TEST_F(PageHandler, UnreadablePage) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads files whatever their mode";
  }
  write_page("secret");
  ASSERT_EQ(::chmod(kPageFileName, 0), 0);
  const Served served = serve();
  EXPECT_EQ(served.reply, kServerError);
  expect_log_line(served.log, "open zelbor.html: permission denied");
}

TEST_F(PageHandler, ReadsThePageAnewForEveryCall) {
  const auto body_of = [](const Served& served) {
    return served.reply.substr(served.reply.find("\r\n\r\n") + 4);
  };
  write_page("one");
  EXPECT_EQ(body_of(serve()), "one");
  write_page("two!");
  EXPECT_EQ(body_of(serve()), "two!");
  ASSERT_TRUE(std::filesystem::remove(kPageFileName));
  const Served missing = serve();
  EXPECT_EQ(missing.reply, kServerError);
  EXPECT_NE(missing.log, "");
  write_page("back");
  const Served back = serve();
  EXPECT_EQ(body_of(back), "back");
  EXPECT_EQ(back.reply.substr(0, 27), "HTTP/1.1 418 I'm a teapot\r\n");
  EXPECT_EQ(back.log, "");
}

TEST_F(PageHandler, GoneClientIsIgnoredSilently) {
  write_page(page_of(5000));
  MemorySink sink;
  sink.set_broken(true);
  const Served served = serve(sink);
  EXPECT_EQ(served.log, "");
}

} // namespace
} // namespace zelbor::page_handler
