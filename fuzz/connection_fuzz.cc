// Fuzzes a whole connection: the input is written in a few slices into one end of a socket pair
// whose other end a Connection serves with the page handler, and everything the server wrote
// back is checked against what the request parser says the input holds. Every reply must be a
// well-framed HTTP/1.x reply to the request in its place (or the fixed refusal for the first
// request that cannot be read, which then ends the output), and replies stop early only after
// one that announced the close; and where the parser leaves no choice, the replies are the same
// bytes whether the input came in slices or at once. Besides the page on "/", paths under "/echo/"
// answer with the request's method and target, so that a request read from the wrong place shows.
//
// Input layout: four control bytes, then the bytes the client sends. Control byte 0: bits 0-1
// are the number of slices less one; bit 2 picks the small head limit (4096 bytes in all)
// instead of 12288 bytes, so that both limits and the growth of the input buffer are reachable
// with short inputs; bit 3 gives the socket large buffers instead of small ones, which make the
// server wait for room to write; bit 4 sends the client's FIN right after the last slice, before
// the server has seen it, instead of after the server has answered everything; bit 5 cuts
// every receive of the server's short. Control bytes 1 to 3
// place the cuts between slices, as fractions of 256.
#include "fuzz/fuzz_target.h"
#include "http/chunked_decoder.h"
#include "http/http_date.h"
#include "http/refusals.h"
#include "http/reply_writer.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/serve_settings.h"
#include "http/status_text.h"
#include "page_handler/page_handler.h"
#include "router/router.h"
#include "server/epoll_connection.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/sockios.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace http = zelbor::http;
namespace router = zelbor::router;
namespace server = zelbor::server;
using http::RequestError;

constexpr std::size_t kControlBytes = 4;
constexpr std::size_t kPageBytes = 3000; // above the writer's 2048-byte buffer: sent chunked
constexpr int kMaxPumps = 10000;
constexpr std::string_view kEchoPattern = "/echo/";

// ---- The fixture: a working directory holding the page, and the router ----------------------

struct Fixture {
  std::string directory;
  std::string page;
  int directory_fd = -1;
  int home_fd = -1;
  router::Router routes;
};

Fixture* fixture = nullptr;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

std::string echo_text(const http::Request& request) {
  return std::string(request.method) + " " + std::string(request.target) + "\n";
}

void echo_handler(http::ReplyWriter& reply, const http::Request& request) {
  reply.headers().set("Content-Type", "text/plain; charset=utf-8");
  reply.set_status(200);
  (void)reply.write(echo_text(request));
}

std::string make_page() {
  std::string page = "<!DOCTYPE html>\n<html><head><title>zelbor</title></head><body>\n";
  for (int line = 0; page.size() < kPageBytes; ++line) {
    page += "<p>line " + std::to_string(line) + ": &amp; \"quoted\" text</p>\n";
  }
  page.resize(kPageBytes - 15);
  page += "</body></html>\n";
  return page;
}

void remove_fixture() {
  std::string file = fixture->directory + "/" + zelbor::page_handler::kPageFileName;
  ::unlink(file.c_str());
  ::rmdir(fixture->directory.c_str());
}

void set_up_fixture() {
  fixture = new Fixture;
  char name[] = "/tmp/zelbor-connection-fuzz-XXXXXX";
  if (::mkdtemp(name) == nullptr) {
    die("mkdtemp");
  }
  fixture->directory = name;
  fixture->page = make_page();
  const std::string file = fixture->directory + "/" + zelbor::page_handler::kPageFileName;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, fixture->page.data(), fixture->page.size()) !=
                    static_cast<ssize_t>(fixture->page.size())) {
    die("writing the page file");
  }
  ::close(fd);
  fixture->directory_fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fixture->home_fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fixture->directory_fd < 0 || fixture->home_fd < 0) {
    die("opening the working directories");
  }
  fixture->routes.handle("/", zelbor::page_handler::handler);
  fixture->routes.handle(kEchoPattern, echo_handler);
  std::atexit(remove_fixture);
}

// The page handler reads the page from the working directory; the fuzzer's own working
// directory is restored after each input so that its relative paths keep working.
class InPageDirectory {
public:
  InPageDirectory() {
    if (::fchdir(fixture->directory_fd) != 0) {
      die("fchdir");
    }
  }
  InPageDirectory(const InPageDirectory&) = delete;
  InPageDirectory& operator=(const InPageDirectory&) = delete;
  ~InPageDirectory() {
    if (::fchdir(fixture->home_fd) != 0) {
      die("fchdir");
    }
  }
};

// ---- What the input holds, according to the request parser ----------------------------------

struct ExpectedAnswer {
  int version_minor = 1;
  bool head_method = false;
  int status = 0;          // 0 when any status will do
  bool must_close = false; // the reply has to announce that the connection closes
  std::optional<std::string> body;
  std::optional<std::string> location;
};

// One reply in order: the answer to a request, or one of the refusals, which ends the output.
struct Step {
  std::optional<ExpectedAnswer> answer;
  std::vector<RequestError> refusals;
};

std::string link_body(std::string_view location) {
  std::string body = "<a href=\"";
  for (const char c : location) {
    switch (c) {
    case '&':
      body += "&amp;";
      break;
    case '<':
      body += "&lt;";
      break;
    case '>':
      body += "&gt;";
      break;
    case '"':
      body += "&#34;";
      break;
    case '\'':
      body += "&#39;";
      break;
    default:
      body.push_back(c);
      break;
    }
  }
  return body + "\">Moved Permanently</a>.\n\n";
}

ExpectedAnswer expect_answer(const http::Request& request) {
  ExpectedAnswer answer;
  answer.version_minor = request.version_minor;
  answer.head_method = request.is_head();
  answer.must_close = !request.is_http10() && request.connection_close;
  if (request.form == http::TargetForm::asterisk) {
    answer.status = request.method == "OPTIONS" ? 200 : 400;
    return answer;
  }
  if (request.method == "CONNECT") {
    return answer; // routed without canonicalisation: any status will do
  }
  std::string canonical = router::canonical_path(request.path);
  if (canonical != request.path) {
    answer.status = 301;
    if (request.has_query && !request.query.empty()) {
      canonical += "?" + std::string(request.query);
    }
    answer.location = canonical;
    answer.body = request.method == "GET" ? link_body(canonical) : std::string();
  } else if (request.path.starts_with(kEchoPattern)) {
    answer.status = 200;
    answer.body = echo_text(request);
  } else {
    answer.status = 418;
    answer.body = fixture->page;
  }
  return answer;
}

// Walks the input as the connection reads it. Stops at the first request after which the
// connection cannot go on.
std::vector<Step> predict(std::string_view input, std::size_t limit) {
  std::vector<Step> steps;
  std::size_t position = 0;
  while (position < input.size()) {
    const std::string_view rest = input.substr(position);
    std::size_t scanned = 0;
    const http::HeadScan scan = http::find_head_end(rest, scanned);
    // A connection that holds limit + 1 bytes of a head (leading empty lines included) without
    // seeing its end refuses it as too large; whether it ever holds that many at once depends
    // on how the bytes arrive.
    std::size_t prefix_scanned = 0;
    const bool may_be_too_large =
        rest.size() > limit &&
        http::find_head_end(rest.substr(0, limit + 1), prefix_scanned).kind ==
            http::HeadScan::Kind::incomplete;
    Step step;
    if (may_be_too_large) {
      step.refusals.push_back(RequestError::header_too_large);
    }
    if (scan.kind == http::HeadScan::Kind::malformed) {
      step.refusals.push_back(RequestError::malformed);
      steps.push_back(step);
      break;
    }
    if (scan.kind == http::HeadScan::Kind::incomplete) {
      if (!step.refusals.empty()) {
        steps.push_back(step);
      }
      break;
    }
    if (scan.length > limit) {
      step.refusals.push_back(RequestError::header_too_large);
      steps.push_back(step);
      break;
    }
    http::Request request;
    const RequestError error =
        http::parse_request_head(rest.substr(scan.start, scan.length), request);
    if (error != RequestError::none) {
      step.refusals.push_back(error);
      steps.push_back(step);
      break;
    }
    position += scan.start + scan.length;
    ExpectedAnswer answer = expect_answer(request);
    const bool options_asterisk =
        request.form == http::TargetForm::asterisk && request.method == "OPTIONS";
    const std::uint64_t read_by_handler = options_asterisk ? router::kOptionsBodyReadBytes : 0;
    if (request.framing == http::BodyFraming::none) {
      step.answer = answer;
      steps.push_back(step);
      continue;
    }
    if (request.expect_continue) {
      answer.must_close = true; // the body we never asked for may not come
      step.answer = answer;
      steps.push_back(step);
      break;
    }
    if (request.framing == http::BodyFraming::content_length) {
      const std::uint64_t unread =
          request.content_length - std::min(request.content_length, read_by_handler);
      answer.must_close = answer.must_close || unread > http::kMaxDrainBytes;
      step.answer = answer;
      steps.push_back(step);
      if (answer.must_close || request.content_length > input.size() - position) {
        break;
      }
      position += static_cast<std::size_t>(request.content_length);
      continue;
    }
    // Chunked: answered once the body has been read, refused if it is malformed.
    http::ChunkedDecoder decoder;
    std::size_t consumed = 0;
    const http::ChunkedDecoder::Status status = decoder.feed(input.substr(position), consumed);
    if (status == http::ChunkedDecoder::Status::malformed) {
      step.refusals.push_back(RequestError::malformed);
      steps.push_back(step);
      break;
    }
    if (status == http::ChunkedDecoder::Status::need_more) {
      if (decoder.payload_bytes() > http::kMaxDrainBytes + read_by_handler) {
        answer.must_close = true;
        step.answer = answer;
        steps.push_back(step);
      }
      break;
    }
    step.answer = answer;
    steps.push_back(step);
    position += consumed;
  }
  return steps;
}

// ---- Driving the connection -------------------------------------------------------------------
//
// The connection is driven as an edge-triggered epoll loop drives it over TCP, with the edges
// modelled here rather than taken from the socket pair's own epoll, whose wake-ups are more
// generous than TCP's: EPOLLIN when the client sent bytes, EPOLLIN | EPOLLRDHUP with its FIN
// (in the same event as the last bytes when they have not been delivered yet); EPOLLOUT only
// after the socket was full and the client then made room, or when the client has taken the
// last byte after the server shut down its side (TCP's acknowledgement of the server's FIN).
// Optionally every receive of the server's gets less than it asked for although more is
// queued. A connection that waits for an event that can no longer come has stalled, and the
// checks below catch that.

// The server's socket whose receives are cut short, or -1.
int short_reads_fd = -1;
unsigned short_read_count = 0;

} // namespace

// Every receive in this program comes here: the server's ones on `short_reads_fd` get between 1
// and 64 bytes fewer than asked for (at least one byte).
extern "C" ssize_t recv(int fd, void* buffer, std::size_t length, int flags) {
  if (fd == short_reads_fd && length > 1) {
    const std::size_t cut = 1 + (short_read_count++ * 37U) % 64U;
    length = length > cut ? length - cut : 1;
  }
  return ::syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr);
}

namespace {

struct Client {
  int fd = -1;
  std::string received;
  bool eof = false;
};

// Reads whatever the server has written so far; returns whether anything came.
bool drain(Client& client) {
  bool any = false;
  char chunk[65536];
  while (!client.eof) {
    const ssize_t got = ::recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) {
      client.received.append(chunk, static_cast<std::size_t>(got));
      any = true;
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    }
    client.eof = true; // end of stream, or the server's end has gone
    any = true;
  }
  return any;
}

struct Server {
  http::LoopResources& resources;
  server::EpollConnection& connection;
  int fd;
  bool finished = false;
  std::uint32_t pending = 0; // edges not delivered yet
  bool full = false;         // the socket had no room when the server last ran
  bool fin_acknowledged = false;
};

int unread_by_client(int fd) {
  int bytes = 0;
  return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

bool has_room(int fd) {
  pollfd poll_fd{fd, POLLOUT, 0};
  return ::poll(&poll_fd, 1, 0) == 1 && (poll_fd.revents & POLLOUT) != 0;
}

void handle(Server& server, server::EpollConnection::Outcome outcome) {
  server.connection.queued = outcome == server::EpollConnection::Outcome::resume;
  server.finished = outcome == server::EpollConnection::Outcome::finished;
  server.full = !server.finished && !has_room(server.fd);
}

// Delivers the pending edges, then the connection's next slice of work if it asked for one,
// then lets the client read. False when nothing happened, so that nothing will happen until
// the client acts.
bool turn(Server& server, Client& client) {
  bool happened = false;
  if (!server.finished && server.pending != 0) {
    const std::uint32_t events = std::exchange(server.pending, 0U);
    server.resources.date.refresh(std::time(nullptr));
    handle(server, server.connection.on_events(events));
    happened = true;
  }
  if (!server.finished && server.connection.queued) {
    server.connection.queued = false;
    handle(server, server.connection.resume());
    happened = true;
  }
  if (drain(client)) {
    happened = true;
    if (!server.finished && server.full && has_room(server.fd)) {
      server.full = false;
      server.pending |= EPOLLOUT;
    }
    if (!server.finished && client.eof && !server.fin_acknowledged &&
        unread_by_client(server.fd) == 0) {
      server.fin_acknowledged = true;
      server.pending |= EPOLLOUT;
    }
  }
  return happened;
}

void settle(Server& server, Client& client) {
  for (int i = 0; i < kMaxPumps; ++i) {
    if (!turn(server, client)) {
      return;
    }
  }
  zelbor::fuzz::fail("the connection keeps writing without end", __FILE__, __LINE__);
}

// Writes a slice, letting the server run whenever the socket is full. False once the server's
// end is gone (it closed after a reply), when nothing more can be sent. With `then_fin` the
// client shuts down its sending side right after the slice, so that the FIN can arrive in the
// same event as the slice's last bytes.
bool send_slice(Server& server, Client& client, std::string_view slice, bool then_fin) {
  while (!slice.empty()) {
    const ssize_t sent = ::send(client.fd, slice.data(), slice.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      slice.remove_prefix(static_cast<std::size_t>(sent));
      server.pending |= EPOLLIN;
      continue;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The server's receive queue is full: it must read once it has been told, or once the
      // client has made room for its replies.
      ZELBOR_FUZZ_CHECK(turn(server, client));
      continue;
    }
    return false;
  }
  if (then_fin) {
    ::shutdown(client.fd, SHUT_WR);
    server.pending |= EPOLLIN | EPOLLRDHUP;
  }
  settle(server, client);
  return true;
}

// Serves `input` on a fresh connection, sent in slices that end at `cuts`, and returns all
// the server wrote. Small socket buffers make the server wait for room to write.
std::string serve(const http::ServeSettings& settings, std::string_view input,
                  const std::vector<std::size_t>& cuts, bool small_buffers, bool fin_with_last,
                  bool short_reads) {
  http::LoopResources resources(settings);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    die("socketpair");
  }
  const int buffer_bytes = small_buffers ? 4096 : 1 << 20;
  for (const int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  }
  Client client;
  client.fd = fds[1];
  {
    const int server_fd = fds[0];
    short_reads_fd = short_reads ? server_fd : -1;
    server::EpollConnection connection(resources, zelbor::UniqueFd(server_fd));
    Server server{resources, connection, server_fd};
    handle(server, connection.start());
    std::size_t begin = 0;
    bool fin_sent = false;
    for (const std::size_t end : cuts) {
      fin_sent = fin_with_last && end == cuts.back();
      if (!send_slice(server, client, input.substr(begin, end - begin), fin_sent)) {
        break;
      }
      begin = end;
    }
    if (!fin_sent) {
      ::shutdown(client.fd, SHUT_WR);
      server.pending |= EPOLLIN | EPOLLRDHUP;
    }
    for (int i = 0; i < kMaxPumps && !(server.finished && client.eof); ++i) {
      if (!turn(server, client)) {
        break;
      }
    }
    // Once the client has finished sending and read everything, the server closes.
    ZELBOR_FUZZ_CHECK(server.finished && client.eof);
    short_reads_fd = -1;
  }
  ::close(client.fd);
  return std::move(client.received);
}

// ---- Checking the replies --------------------------------------------------------------------

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

struct ReplyHead {
  int version_minor = 1;
  int status = 0;
  std::optional<std::string_view> content_length;
  std::optional<std::string_view> transfer_encoding;
  std::optional<std::string_view> connection;
  std::optional<std::string_view> location;
  int date_count = 0;
  std::vector<std::string_view> names; // in the order sent
};

// Parses "HTTP/1.x ddd reason" and the field lines of `head` (which ends in CRLF CRLF).
ReplyHead parse_reply_head(std::string_view head) {
  ReplyHead reply;
  ZELBOR_FUZZ_CHECK(head.size() >= 13 && head.substr(0, 7) == "HTTP/1.");
  ZELBOR_FUZZ_CHECK((head[7] == '0' || head[7] == '1') && head[8] == ' ' && head[12] == ' ');
  reply.version_minor = head[7] - '0';
  const auto [end, error] = std::from_chars(head.data() + 9, head.data() + 12, reply.status);
  ZELBOR_FUZZ_CHECK(error == std::errc{} && end == head.data() + 12 && reply.status >= 100);
  std::string_view rest = head.substr(head.find("\r\n") + 2);
  while (rest.size() > 2) {
    const std::size_t line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    const std::size_t colon = line.find(": ");
    ZELBOR_FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    ZELBOR_FUZZ_CHECK(name.find_first_of(" \t\r\n") == std::string_view::npos);
    ZELBOR_FUZZ_CHECK(value.find_first_of("\r\n") == std::string_view::npos);
    reply.names.push_back(name);
    if (equals_ignoring_case(name, "Content-Length")) {
      reply.content_length = value;
    } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
      reply.transfer_encoding = value;
    } else if (equals_ignoring_case(name, "Connection")) {
      reply.connection = value;
    } else if (equals_ignoring_case(name, "Location")) {
      reply.location = value;
    } else if (equals_ignoring_case(name, "Date")) {
      ++reply.date_count;
    }
    rest.remove_prefix(line_end + 2);
  }
  return reply;
}

// The handler's fields in ascending order of name, then those the writer adds, in its order.
void check_field_order(const std::vector<std::string_view>& names) {
  static constexpr std::string_view kAdded[] = {"Date", "Content-Length", "Content-Type",
                                                "Connection", "Transfer-Encoding"};
  const auto date = std::find(names.begin(), names.end(), "Date");
  ZELBOR_FUZZ_CHECK(date != names.end());
  ZELBOR_FUZZ_CHECK(std::is_sorted(names.begin(), date));
  std::size_t next = 0;
  for (auto name = date; name != names.end(); ++name) {
    while (next < std::size(kAdded) && kAdded[next] != *name) {
      ++next;
    }
    ZELBOR_FUZZ_CHECK(next < std::size(kAdded));
    ++next;
  }
}

std::size_t parse_length(std::string_view text, int base) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  ZELBOR_FUZZ_CHECK(!text.empty() && error == std::errc{} && end == text.data() + text.size());
  return value;
}

// Decodes a chunked body at the start of `stream`; returns the payload, and the bytes used in
// `used`.
std::string decode_chunked(std::string_view stream, std::size_t& used) {
  std::string payload;
  std::size_t position = 0;
  while (true) {
    const std::size_t line_end = stream.find("\r\n", position);
    ZELBOR_FUZZ_CHECK(line_end != std::string_view::npos);
    const std::size_t size = parse_length(stream.substr(position, line_end - position), 16);
    position = line_end + 2;
    if (size == 0) {
      ZELBOR_FUZZ_CHECK(stream.substr(position, 2) == "\r\n"); // the writer sends no trailers
      used = position + 2;
      return payload;
    }
    ZELBOR_FUZZ_CHECK(stream.size() >= position + size + 2);
    payload.append(stream.substr(position, size));
    ZELBOR_FUZZ_CHECK(stream.substr(position + size, 2) == "\r\n");
    position += size + 2;
  }
}

bool is_refusal(std::string_view rest, const std::vector<RequestError>& refusals) {
  for (const RequestError error : refusals) {
    if (rest == http::refusal_for(error)) {
      return true;
    }
  }
  return false;
}

// Checks one answer at the start of `stream`; returns the bytes it took and whether it closes.
std::size_t check_answer(std::string_view stream, const ExpectedAnswer& expected, bool& closes) {
  const std::size_t head_end = stream.find("\r\n\r\n");
  ZELBOR_FUZZ_CHECK(head_end != std::string_view::npos);
  const ReplyHead reply = parse_reply_head(stream.substr(0, head_end + 4));
  ZELBOR_FUZZ_CHECK(reply.version_minor == expected.version_minor);
  ZELBOR_FUZZ_CHECK(expected.status == 0 || reply.status == expected.status);
  ZELBOR_FUZZ_CHECK(reply.date_count == 1);
  check_field_order(reply.names);
  ZELBOR_FUZZ_CHECK(!(reply.content_length && reply.transfer_encoding));
  const bool listed_close = reply.connection && equals_ignoring_case(*reply.connection, "close");
  const bool kept_alive = reply.connection && equals_ignoring_case(*reply.connection, "keep-alive");
  closes = listed_close || (reply.version_minor == 0 && !kept_alive);

  const std::string_view after_head = stream.substr(head_end + 4);
  std::size_t used = 0;
  std::string body;
  if (expected.head_method || !http::status_allows_body(reply.status)) {
    used = 0;
  } else if (reply.transfer_encoding) {
    ZELBOR_FUZZ_CHECK(reply.version_minor == 1 && *reply.transfer_encoding == "chunked");
    body = decode_chunked(after_head, used);
  } else if (reply.content_length) {
    used = parse_length(*reply.content_length, 10);
    ZELBOR_FUZZ_CHECK(after_head.size() >= used);
    body.assign(after_head.substr(0, used));
  } else {
    ZELBOR_FUZZ_CHECK(closes); // delimited by closing, which the reply has to announce
    used = after_head.size();
    body.assign(after_head);
  }
  if (expected.body && !expected.head_method) {
    ZELBOR_FUZZ_CHECK(body == *expected.body);
  }
  if (expected.location) {
    ZELBOR_FUZZ_CHECK(reply.location && *reply.location == *expected.location);
  }
  ZELBOR_FUZZ_CHECK(!expected.must_close || closes);
  return head_end + 4 + used;
}

// Whether each reply has only one right form: no step that allows a refusal and something else.
bool unambiguous(const std::vector<Step>& steps) {
  return std::all_of(steps.begin(), steps.end(), [](const Step& step) {
    return step.refusals.size() + (step.answer ? 1 : 0) == 1;
  });
}

std::string mask_dates(std::string text) {
  constexpr std::string_view kDate = "\r\nDate: ";
  for (std::size_t at = text.find(kDate); at != std::string::npos; at = text.find(kDate, at + 1)) {
    const std::size_t value = at + kDate.size();
    text.replace(value, std::min(http::kImfFixdateLength, text.size() - value),
                 http::kImfFixdateLength, 'D');
  }
  return text;
}

void check_output(std::string_view output, const std::vector<Step>& steps) {
  std::size_t position = 0;
  std::size_t replies = 0;
  bool closed = false;
  while (position < output.size()) {
    // Nothing may follow a refusal or a reply that announced the close.
    ZELBOR_FUZZ_CHECK(!closed);
    // Never more replies than the requests the parser finds.
    ZELBOR_FUZZ_CHECK(replies < steps.size());
    const Step& step = steps[replies];
    const std::string_view rest = output.substr(position);
    ZELBOR_FUZZ_CHECK(rest.substr(0, 7) == "HTTP/1.");
    if (is_refusal(rest, step.refusals)) {
      position = output.size();
      closed = true;
    } else {
      ZELBOR_FUZZ_CHECK(step.answer.has_value());
      position += check_answer(rest, *step.answer, closed);
    }
    ++replies;
  }
  // Replies stop early only after one that said the connection closes.
  ZELBOR_FUZZ_CHECK(replies == steps.size() || (replies > 0 && closed));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_up_fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kControlBytes) {
    return 0;
  }
  if (fixture == nullptr) {
    set_up_fixture();
  }
  const InPageDirectory in_page_directory;
  const std::string_view input(reinterpret_cast<const char*>(data + kControlBytes),
                               size - kControlBytes);
  const std::size_t slice_count = 1 + (data[0] & 3U);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < slice_count; ++i) {
    cuts.push_back(input.size() * data[i] / 256);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(input.size());

  http::ServeSettings settings;
  settings.handler = &fixture->routes;
  settings.max_header_bytes = (data[0] & 4U) != 0 ? 0 : 8192;
  const bool small_buffers = (data[0] & 8U) == 0;
  const bool fin_with_last = (data[0] & 16U) != 0;
  const bool short_reads = (data[0] & 32U) != 0;
  const std::string output =
      serve(settings, input, cuts, small_buffers, fin_with_last, short_reads);
  const std::vector<Step> steps = predict(input, settings.head_limit_bytes());
  check_output(output, steps);
  // Where the parser leaves no choice, how the bytes arrived must not change a single byte
  // of the replies (their dates aside).
  if (cuts.size() > 1 && unambiguous(steps)) {
    ZELBOR_FUZZ_CHECK(mask_dates(serve(settings, input, {input.size()}, small_buffers,
                                       fin_with_last, short_reads)) == mask_dates(output));
  }
  return 0;
}
