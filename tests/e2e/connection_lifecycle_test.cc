// The life of one connection over real TCP: pipelines read late, a client's FIN after whole and
// partial requests, uploads past the drain limit read while they are sent, requests pipelined
// behind one that closes, and the descriptor given back once the reply has been acknowledged.
// Each row states the replies it expects and whether the server closes; every wait has a
// deadline, so a connection that stalls fails its row within seconds instead of hanging.
#include "e2e/support/server_process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace zelbor::e2e {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr std::size_t kDrainLimit = 262144;
constexpr auto kReplyDeadline = 5s;
constexpr auto kCloseDeadline = 3s;

// Printable bytes with a period (997) that divides no buffer or chunk size, so a piece lost,
// repeated or moved shows up; they sniff as plain text.
std::string page_of(std::size_t size) {
  std::string page(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    page[i] = static_cast<char>('!' + (i % 997) % 90);
  }
  return page;
}

// The head of the page reply (Date masked): Content-Length up to 2048 bytes, beyond that
// chunked over HTTP/1.1 and delimited by the close over HTTP/1.0.
std::string head_1_1(std::size_t page_bytes, bool close = false) {
  const bool sized = page_bytes <= 2048;
  return "HTTP/1.1 418 I'm a teapot\r\nDate: <date>\r\n" +
         (sized ? "Content-Length: " + std::to_string(page_bytes) + "\r\n" : "") +
         "Content-Type: text/plain; charset=utf-8\r\n" + (close ? "Connection: close\r\n" : "") +
         (sized ? "" : "Transfer-Encoding: chunked\r\n") + "\r\n";
}

std::string head_1_0(std::size_t page_bytes, bool keep_alive = false) {
  const bool sized = page_bytes <= 2048;
  return "HTTP/1.0 418 I'm a teapot\r\nDate: <date>\r\n" +
         (sized ? "Content-Length: " + std::to_string(page_bytes) + "\r\n" : "") +
         "Content-Type: text/plain; charset=utf-8\r\n" +
         (keep_alive ? "Connection: keep-alive\r\n" : "") + "\r\n";
}

std::string repeated(const std::string& text, std::size_t times) {
  std::string all;
  all.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    all += text;
  }
  return all;
}

// `count` GET requests, each padded to about `bytes` so that a pipeline reaches a chosen size.
std::string padded_gets(std::size_t count, std::size_t bytes) {
  const std::string plain = request();
  const std::size_t pad = bytes > plain.size() + 10 ? bytes - plain.size() - 10 : 0;
  return repeated(request("GET", "/", "X-Pad: " + std::string(pad, 'p') + "\r\n"), count);
}

std::string post(std::size_t body_bytes, std::string_view version = "HTTP/1.1") {
  return request("POST", "/", "Content-Length: " + std::to_string(body_bytes) + "\r\n", version) +
         std::string(body_bytes, 'u');
}

std::string chunked_post(std::size_t body_bytes, std::size_t chunk_bytes) {
  std::string text = request("POST", "/", "Transfer-Encoding: chunked\r\n");
  for (std::size_t left = body_bytes; left > 0;) {
    const std::size_t chunk = std::min(left, chunk_bytes);
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk);
    text.append(size).append(chunk, 'c').append("\r\n");
    left -= chunk;
  }
  return text + "0\r\n\r\n";
}

// A chunked body decoded, or nullopt if its framing is broken or it stops short.
std::optional<std::string> dechunk(std::string_view body) {
  std::string data;
  std::size_t position = 0;
  while (true) {
    const std::size_t line_end = body.find("\r\n", position);
    if (line_end == std::string_view::npos || line_end == position) {
      return std::nullopt;
    }
    std::size_t size = 0;
    for (std::size_t i = position; i < line_end; ++i) {
      const char c = body[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0 || size > (std::size_t{1} << 40)) {
        return std::nullopt;
      }
      size = size * 16 + static_cast<std::size_t>(digit);
    }
    position = line_end + 2;
    if (size == 0) {
      return body.substr(position) == "\r\n" ? std::optional(data) : std::nullopt;
    }
    if (position + size + 2 > body.size() || body.substr(position + size, 2) != "\r\n") {
      return std::nullopt;
    }
    data.append(body.substr(position, size));
    position += size + 2;
  }
}

constexpr std::string_view kTornChunked = "<torn chunked body";

// The reply with its Date masked and a chunked body checked and decoded.
std::string unframed(const std::string& reply) {
  const std::string masked = mask_date(reply);
  const std::string head = reply_head(masked);
  if (head.size() == masked.size() ||
      head.find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos) {
    return masked;
  }
  const auto body = dechunk(std::string_view(masked).substr(head.size()));
  return head + (body ? *body
                      : std::string(kTornChunked) + " of " +
                            std::to_string(masked.size() - head.size()) + " bytes>");
}

// Success if `reply` is `head` and `page`; otherwise what differs, short enough to print.
testing::AssertionResult is_reply(const std::string& reply, const std::string& head,
                                  const std::string& page) {
  const std::string got = unframed(reply);
  if (got == head + page) {
    return testing::AssertionSuccess();
  }
  if (got.empty()) {
    return testing::AssertionFailure() << "no reply";
  }
  const std::string got_head = reply_head(got).substr(0, 400);
  if (got_head != head) {
    return testing::AssertionFailure() << "head:\n" << got_head << "\nexpected:\n" << head;
  }
  const std::string_view body = std::string_view(got).substr(head.size());
  if (body.starts_with(kTornChunked)) {
    return testing::AssertionFailure() << body;
  }
  std::size_t same = 0;
  while (same < body.size() && same < page.size() && body[same] == page[same]) {
    ++same;
  }
  return testing::AssertionFailure()
         << "body of " << body.size() << " bytes, expected " << page.size()
         << ", first difference at " << same << ": " << body.substr(same, 60);
}

// Writes `bytes` from a thread of its own, in pieces of `piece_bytes` (0: all at once) with a
// pause of 2 ms after each, then shuts down the write side if asked. It stops when the server
// closes or resets, and when told to.
class Sender {
public:
  Sender(int fd, const std::string& bytes, std::size_t piece_bytes, bool shut_write)
      : thread_([=, this, &bytes] { run(fd, bytes, piece_bytes, shut_write); }) {}
  ~Sender() { stop(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
    }
  }

private:
  void run(int fd, std::string_view bytes, std::size_t piece_bytes, bool shut_write) {
    const std::size_t piece = piece_bytes == 0 ? bytes.size() : piece_bytes;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::size_t piece_left = piece;
    while (!bytes.empty() && !stop_.load() && std::chrono::steady_clock::now() < deadline) {
      pollfd poll_fd{fd, POLLOUT, 0};
      if (::poll(&poll_fd, 1, 20) <= 0) {
        continue;
      }
      const std::size_t size = std::min(piece_left, bytes.size());
      const ssize_t sent = ::send(fd, bytes.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      if (sent < 0) {
        return; // closed or reset by the server
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      piece_left -= static_cast<std::size_t>(sent);
      if (piece_left == 0) {
        piece_left = piece;
        if (piece_bytes != 0) {
          std::this_thread::sleep_for(2ms);
        }
      }
    }
    if (bytes.empty() && shut_write) {
      ::shutdown(fd, SHUT_WR);
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How the client behaves in one row.
struct Pace {
  bool fin = false; // shutdown(SHUT_WR) once everything is sent
  // Times the exchange is run, each on a new connection: whether the FIN comes with the last
  // request bytes or after them varies from run to run.
  int rounds = 1;
  std::chrono::milliseconds read_after = 0ms;
  std::size_t piece_bytes = 0; // 0: one write; else pieces every 2 ms, read meanwhile
  // Reads the one reply 4 KiB every 2 ms until the server closes, while it is still sending.
  bool slow_reader = false;
};

constexpr int kRaceRounds = 10;

struct Row {
  const char* name;
  std::size_t page_bytes;
  std::string sent;
  std::vector<std::string> heads; // the replies expected in turn, each carrying the page
  bool closes;                    // else the connection carries one more request afterwards
  Pace pace = {};
};

std::vector<std::string> times(std::size_t count, const std::string& head) {
  return std::vector<std::string>(count, head);
}

std::vector<Row> make_rows() {
  const std::size_t k1 = kKiB, k64 = 64 * kKiB, k256 = 256 * kKiB, m1 = kMiB, m8 = 8 * kMiB;
  const std::string partial_head = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Part";
  const std::string close_header = "Connection: close\r\n";
  const std::string one_0 = "HTTP/1.0";
  const Pace late{.read_after = 500ms};
  const Pace fin{.fin = true, .rounds = kRaceRounds};
  const Pace upload{.piece_bytes = k64, .slow_reader = true};
  std::vector<Row> rows = {
      // Pipelines written at once and read late: all replies, in order, connection kept.
      {"Pipeline1KiBx500ReadLate", k1, repeated(request(), 500), times(500, head_1_1(k1)), false,
       late},
      {"Pipeline64KiBx10ReadLate", k64, repeated(request(), 10), times(10, head_1_1(k64)), false,
       late},
      {"Pipeline64KiBx200ReadLate", k64, repeated(request(), 200), times(200, head_1_1(k64)), false,
       late},
      {"Pipeline1MiBx50ReadLate", m1, repeated(request(), 50), times(50, head_1_1(m1)), false,
       late},
      // About 400 KB of requests, more than the input buffer holds.
      {"PipelineLargerThanInputBuffer", k1, padded_gets(2000, 200), times(2000, head_1_1(k1)),
       false, late},
      // The client's FIN (RFC 9112 9.6): every complete request answered, then the server closes.
      {"RequestThenFin", k1, request(), times(1, head_1_1(k1)), true, fin},
      {"ThreePipelinedThenFin", k1, repeated(request(), 3), times(3, head_1_1(k1)), true, fin},
      {"ThreePipelinedThenFin64KiB", k64, repeated(request(), 3), times(3, head_1_1(k64)), true,
       fin},
      {"LargePipelineThenFin",
       k1,
       padded_gets(2000, 200),
       times(2000, head_1_1(k1)),
       true,
       {.fin = true, .rounds = 3}},
      {"PartialHeadThenFin", k1, partial_head, {}, true, fin},
      {"RequestAndPartialHeadThenFin", k1, request() + partial_head, times(1, head_1_1(k1)), true,
       fin},
      {"MidChunkedBodyThenFin",
       k1,
       request("POST", "/", "Transfer-Encoding: chunked\r\n") + "100\r\n0123456789",
       {},
       true,
       fin},
      {"ContentLengthBodyThenFin", k1, post(1000), times(1, head_1_1(k1)), true, fin},
      {"DrainableBodyThenFin", k1, post(200000), times(1, head_1_1(k1)), true, fin},
      // Uploads past the drain limit: the whole reply reaches a slow reader, then the close.
      {"Upload1500KBOverHttp11", k256, post(1'500'000), times(1, head_1_1(k256, true)), true,
       upload},
      {"Upload5MBOverHttp11", k256, post(5'000'000), times(1, head_1_1(k256, true)), true, upload},
      {"Upload1500KBOverHttp10", k256, post(1'500'000, one_0), times(1, head_1_0(k256)), true,
       upload},
      {"Upload5MBOverHttp10", k256, post(5'000'000, one_0), times(1, head_1_0(k256)), true, upload},
      // Megabytes pipelined behind a request that closes: exactly one reply, whole.
      {"CloseThenMegabytesReadSlowly", k256,
       request("GET", "/", close_header) + padded_gets(15000, 200), times(1, head_1_1(k256, true)),
       true, upload},
      {"CloseThenMegabytesReadLate", k256,
       request("GET", "/", close_header) + padded_gets(15000, 200), times(1, head_1_1(k256, true)),
       true, late},
      // A last reply larger than the socket buffers take: the close waits for all of it.
      {"CloseWith8MiBPageReadLate", m8, request("GET", "/", close_header),
       times(1, head_1_1(m8, true)), true, late},
      // HTTP/1.0 ignores Expect (RFC 9110 10.1.1) and keeps the connection it asked for.
      {"Http10ExpectContinueKeepsAlive",
       k1,
       request("POST", "/",
               "Expect: 100-continue\r\nConnection: keep-alive\r\nContent-Length: 5\r\n", one_0) +
           "hello" + request(),
       {head_1_0(k1, true), head_1_1(k1)},
       false},
      // Close wins over keep-alive (RFC 9112 9.3); the pipelined request is never answered.
      {"Http10KeepAliveCommaClose", k1,
       request("GET", "/", "Connection: keep-alive, close\r\n", one_0) + request(),
       times(1, head_1_0(k1)), true},
      {"Http10CloseCommaKeepAlive", k1,
       request("GET", "/", "Connection: close, keep-alive\r\n", one_0) + request(),
       times(1, head_1_0(k1)), true},
      {"Http10KeepAliveAndCloseOnTwoLines", k1,
       request("GET", "/", "Connection: keep-alive\r\nConnection: close\r\n", one_0) + request(),
       times(1, head_1_0(k1)), true},
      // The drain limit is exact, whatever the framing of the body.
      {"ContentLengthAtDrainLimit", k1, post(kDrainLimit) + request(), times(2, head_1_1(k1)),
       false},
      {"ContentLengthOneOverDrainLimit", k1, post(kDrainLimit + 1) + request(),
       times(1, head_1_1(k1, true)), true},
  };
  for (const std::size_t chunk : {std::size_t{1000}, 64 * kKiB}) {
    const bool small = chunk == 1000;
    rows.push_back(
        {small ? "ChunkedAtDrainLimitIn1000ByteChunks" : "ChunkedAtDrainLimitIn64KiBChunks", k1,
         chunked_post(kDrainLimit, chunk) + request(), times(2, head_1_1(k1)), false});
    rows.push_back({small ? "ChunkedOneOverDrainLimitIn1000ByteChunks"
                          : "ChunkedOneOverDrainLimitIn64KiBChunks",
                    k1, chunked_post(kDrainLimit + 1, chunk) + request(),
                    times(1, head_1_1(k1, true)), true});
  }
  return rows;
}

const std::vector<Row>& rows() {
  static const std::vector<Row> all = make_rows();
  return all;
}

// Reads `fd` 4 KiB at a time with a pause of 2 ms after each read until the server closes:
// what arrived, or nullopt if the connection was still open at the deadline.
std::optional<std::string> read_slowly_to_close(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string all;
  char piece[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, 20) <= 0) {
      continue;
    }
    const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    if (got <= 0) {
      return all; // a close or a reset
    }
    all.append(piece, static_cast<std::size_t>(got));
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

// The server answers a new connection with the page.
void expect_fresh_connection_served(int port, const std::string& page) {
  auto client = Client::connect(port);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(request()));
  EXPECT_TRUE(is_reply(client->read_reply(false, kReplyDeadline), head_1_1(page.size()), page))
      << "a fresh connection afterwards";
}

// One connection: sends the row's bytes, reads the replies it expects, then checks that the
// server closes, or that the connection is still open and carries one more request.
void run_exchange(const Row& row, int port, const std::string& page) {
  auto client = Client::connect(port);
  ASSERT_TRUE(client);
  {
    Sender sender(client->fd(), row.sent, row.pace.piece_bytes, row.pace.fin);
    std::this_thread::sleep_for(row.pace.read_after);
    if (row.pace.slow_reader) {
      const std::optional<std::string> all = read_slowly_to_close(client->fd(), 10s);
      ASSERT_TRUE(all) << "the server kept the connection open";
      ASSERT_EQ(row.heads.size(), 1u);
      EXPECT_TRUE(is_reply(*all, row.heads[0], page));
      return;
    }
    for (std::size_t i = 0; i < row.heads.size(); ++i) {
      ASSERT_TRUE(is_reply(client->read_reply(false, kReplyDeadline), row.heads[i], page))
          << "reply " << i << " of " << row.heads.size();
    }
    if (row.closes) {
      const std::optional<std::string> rest = client->read_to_close(kCloseDeadline);
      ASSERT_TRUE(rest) << "the server kept the connection open";
      EXPECT_EQ(rest->substr(0, 200), "") << rest->size() << " bytes after the last reply";
      return;
    }
    EXPECT_TRUE(client->silent_for(100ms)) << "bytes after the last reply, or a close";
  }
  ASSERT_TRUE(client->send(request()));
  EXPECT_TRUE(is_reply(client->read_reply(false, kReplyDeadline), head_1_1(page.size()), page))
      << "one more request on the kept connection";
}

class Lifecycle : public testing::TestWithParam<std::size_t> {};

TEST_P(Lifecycle, RepliesThenClosesOrStaysOpen) {
  const Row& row = rows()[GetParam()];
  SCOPED_TRACE(row.name);
  const std::string page = page_of(row.page_bytes);
  TempDir dir;
  dir.write_file("zelbor.html", page);
  auto server = ServerProcess::start(dir.path());
  ASSERT_GT(server->pid(), 0);
  for (int round = 0; round < row.pace.rounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1) + " of " + std::to_string(row.pace.rounds));
    run_exchange(row, server->port(), page);
  }
  expect_fresh_connection_served(server->port(), page);
  EXPECT_EQ(server->standard_error(), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, Lifecycle, testing::Range(std::size_t{0}, rows().size()),
                         [](const testing::TestParamInfo<std::size_t>& row_info) {
                           return std::string(rows()[row_info.param].name);
                         });

// Waits until the count of the server's descriptors satisfies `done`; the last count seen.
std::size_t wait_for_descriptors(const ServerProcess& server,
                                 const std::function<bool(std::size_t)>& done,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t count = server.open_descriptors();
  while (!done(count) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    count = server.open_descriptors();
  }
  return count;
}

// The server decides to close while the client has sent bytes it will not read; the client
// reads the reply and then holds its socket open without reading. Once the reply has been
// acknowledged the server must give its descriptor back: nothing else would ever release it.
TEST(LifecycleDescriptors, ReleasedOnceTheReplyIsAcknowledged) {
  struct Case {
    const char* name;
    std::string sent;
    std::string head;
  };
  const std::size_t k1 = kKiB;
  const Case cases[] = {
      {"Connection: close, then a pipelined request",
       request("GET", "/", "Connection: close\r\n") + request(), head_1_1(k1, true)},
      {"HTTP/1.0, then a pipelined request", request("GET", "/", "", "HTTP/1.0") + request(),
       head_1_0(k1)},
      {"a body over the drain limit", post(300'000), head_1_1(k1, true)},
  };
  const std::string page = page_of(k1);
  TempDir dir;
  dir.write_file("zelbor.html", page);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ServerProcess::start(dir.path());
    ASSERT_GT(server->pid(), 0);
    // The connection that saw the server listening may still be open in it for a moment.
    std::size_t previous = 0;
    const std::size_t idle = wait_for_descriptors(
        *server, [&](std::size_t now) { return std::exchange(previous, now) == now; }, 2s);
    auto client = Client::connect(server->port());
    ASSERT_TRUE(client);
    Sender sender(client->fd(), c.sent, 0, false);
    ASSERT_TRUE(is_reply(client->read_reply(false, kReplyDeadline), c.head, page));
    const std::size_t left = wait_for_descriptors(
        *server, [&](std::size_t now) { return now <= idle; }, kCloseDeadline);
    EXPECT_EQ(left, idle) << "descriptors before the client connected: " << idle;
    sender.stop();
    expect_fresh_connection_served(server->port(), page);
  }
}

} // namespace
} // namespace zelbor::e2e
