// The connection core driven as a transport drives it, with no socket: each row hands it the
// client's bytes in pieces (copied in, or received into the space it offers), perhaps the
// client's FIN or the contents of a file it waits for, calls advance() after each, and takes
// everything queued out as a send that takes it all would.
#include "http/connection_core.h"
#include "http/loop_resources.h"
#include "http/reply_writer.h"
#include "http/request.h"
#include "http/request_handler.h"
#include "http/serve_settings.h"

#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <thread>
#include <vector>

namespace zelbor::http {
namespace {

constexpr std::time_t kFixedTime = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kFile = "page.file";
#ifdef NDEBUG
constexpr bool kChecked = false; // the core's rules are checked only in debug builds
#else
constexpr bool kChecked = true;
#endif

// Paths under /f wait for kFile and answer with their target and its bytes; the rest echo the
// method, the target and the X-Echo field, so that a request read from the wrong bytes shows in
// its reply.
class EchoHandler final : public RequestHandler {
public:
  const char* file_to_read(const Request& request) const override {
    return request.path.starts_with("/f") ? kFile : nullptr;
  }
  void serve(ReplyWriter& reply, const Request& request, FileContents* file) const override {
    reply.headers().set("Content-Type", "text/plain");
    if (file != nullptr) {
      reply.write(std::string(request.target) + " " + std::string(file->value().view()));
      return;
    }
    reply.write(std::string(request.method) + " " + std::string(request.target) + " " +
                std::string(request.field("X-Echo")));
  }
  std::uint64_t body_drain_allowance(const Request&) const override { return 0; }
};

// What happens before each advance(): bytes copied in with receive(), bytes received into
// input_space(), the client's FIN, or the file read.
struct Event {
  enum class Kind { copy, receive_into, fin, file } kind;
  std::string bytes; // the client's bytes, or the file's contents
};

Event copy(std::string_view bytes) {
  return {Event::Kind::copy, std::string(bytes)};
}
Event receive_into(std::string_view bytes) {
  return {Event::Kind::receive_into, std::string(bytes)};
}
const Event kFin{Event::Kind::fin, {}};
Event file_contents(std::string_view contents) {
  return {Event::Kind::file, std::string(contents)};
}

struct Driven {
  std::vector<CoreNeed> needs;
  std::string output;
};

void take_output(ConnectionCore& core, std::string& sent) {
  while (core.has_output()) {
    iovec vectors[16];
    const std::size_t count = core.output().gather(vectors, 16);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < count; ++i) {
      sent.append(static_cast<const char*>(vectors[i].iov_base), vectors[i].iov_len);
      taken += vectors[i].iov_len;
    }
    core.output().consume(taken);
  }
}

Driven drive(const std::vector<Event>& events) {
  const EchoHandler handler;
  ServeSettings settings;
  settings.handler = &handler;
  LoopResources resources(settings);
  resources.date.refresh(kFixedTime);
  ConnectionCore core(resources);
  Driven driven;
  for (const Event& event : events) {
    switch (event.kind) {
    case Event::Kind::copy:
      EXPECT_TRUE(core.receive(event.bytes));
      break;
    case Event::Kind::receive_into: {
      const std::span<char> space = core.input_space();
      EXPECT_GE(space.size(), event.bytes.size());
      std::memcpy(space.data(), event.bytes.data(), event.bytes.size());
      core.commit_input(event.bytes.size());
      break;
    }
    case Event::Kind::fin:
      core.peer_closed();
      break;
    case Event::Kind::file: {
      EXPECT_STREQ(core.file_wanted(), kFile);
      Buffer contents = core.file_buffer();
      EXPECT_TRUE(contents.reserve(event.bytes.size()));
      std::memcpy(contents.data(), event.bytes.data(), event.bytes.size());
      contents.set_size(event.bytes.size());
      core.file_read(std::move(contents));
      break;
    }
    }
    const CoreNeed need = core.advance();
    driven.needs.push_back(need);
    take_output(core, driven.output);
    if (need == CoreNeed::input) {
      core.release_idle_state(); // as the transports do while they wait
    }
  }
  return driven;
}

// The status line of every reply in `output`, and the body of each that is not chunked
// (every reply here has a Content-Length or is cut short by the close).
std::vector<std::string> replies(std::string_view output) {
  std::vector<std::string> found;
  while (!output.empty()) {
    const std::size_t line_end = output.find("\r\n");
    const std::size_t head_end = output.find("\r\n\r\n");
    if (line_end == std::string_view::npos || head_end == std::string_view::npos) {
      found.emplace_back("unframed: " + std::string(output));
      break;
    }
    const std::string_view head = output.substr(0, head_end);
    std::size_t length = output.size() - head_end - 4;
    if (const std::size_t at = head.find("\r\nContent-Length: "); at != std::string_view::npos) {
      length = std::stoul(std::string(head.substr(at + 18)));
    }
    found.push_back(std::string(output.substr(0, line_end)) + " | " +
                    std::string(output.substr(head_end + 4, length)));
    output.remove_prefix(std::min(output.size(), head_end + 4 + length));
  }
  return found;
}

constexpr std::string_view kGet = "GET /a HTTP/1.1\r\nHost: h\r\nX-Echo: one\r\n\r\n";
constexpr std::string_view kChunkedHead = "POST /up?q=1 HTTP/1.1\r\nHost: h\r\nX-Echo: held\r\n"
                                          "Transfer-Encoding: chunked\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                                         "charset=utf-8\r\nConnection: close\r\n\r\n"
                                         "400 Bad Request";

// A request for /b of about `bytes` bytes, most of them in a field it does not echo.
std::string large_get(std::size_t bytes) {
  return "GET /b HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(bytes, 'p') + "\r\n\r\n";
}

using enum CoreNeed;

TEST(ConnectionCore, AnswersWhatArrivesInTheOrderItArrived) {
  struct Row {
    const char* name;
    std::vector<Event> events;
    std::vector<CoreNeed> needs;
    std::vector<std::string> replies;
  };
  const std::vector<Row> rows = {
      {"a simple GET", {copy(kGet)}, {input}, {"HTTP/1.1 200 OK | GET /a one"}},
      {"two pipelined requests",
       {copy(std::string(kGet) + "GET /b HTTP/1.1\r\nHost: h\r\nX-Echo: two\r\n\r\n")},
       {input},
       {"HTTP/1.1 200 OK | GET /a one", "HTTP/1.1 200 OK | GET /b two"}},
      {"a head split across pieces, received into the space offered",
       {receive_into("GET /a HT"), receive_into("TP/1.1\r\nHost: h\r"),
        receive_into("\nX-Echo: one\r\n\r\n")},
       {input, input, input},
       {"HTTP/1.1 200 OK | GET /a one"}},
      {"HTTP/1.0 closes after its reply",
       {copy("GET /a HTTP/1.0\r\nX-Echo: old\r\n\r\n" + std::string(kGet))},
       {close},
       {"HTTP/1.0 200 OK | GET /a old"}},
      {"a chunked POST answered once its body has come, from its held head",
       {copy(kChunkedHead), copy("4\r\nbody\r\n"), copy("0\r\n\r\n" + std::string(kGet))},
       {input, input, input},
       {"HTTP/1.1 200 OK | POST /up?q=1 held", "HTTP/1.1 200 OK | GET /a one"}},
      // The body lands where the head was: a request still read from the input shows it.
      {"a chunked body that overwrites its head's bytes",
       {copy(kChunkedHead),
        copy("50\r\n" + std::string(80, 'x') + "\r\n0\r\n\r\n" + std::string(kGet))},
       {input, input},
       {"HTTP/1.1 200 OK | POST /up?q=1 held", "HTTP/1.1 200 OK | GET /a one"}},
      {"a file-waiting request, and input that arrives before the file",
       {copy("GET /f HTTP/1.1\r\nHost: h\r\n\r\n"), copy(kGet), file_contents("the file")},
       {file, file, input},
       {"HTTP/1.1 200 OK | /f the file", "HTTP/1.1 200 OK | GET /a one"}},
      // The head waits behind the answered one; the large request moves it to the front of
      // the buffer, or into a larger one.
      {"a file-waiting head moved by input that arrives before the file",
       {copy(std::string(kGet) + "GET /f1 HTTP/1.1\r\nHost: h\r\n\r\n"), copy(large_get(8100)),
        file_contents("the file")},
       {file, file, input},
       {"HTTP/1.1 200 OK | GET /a one", "HTTP/1.1 200 OK | /f1 the file",
        "HTTP/1.1 200 OK | GET /b "}},
      {"a file-waiting head moved into a larger buffer",
       {copy(std::string(kGet) + "GET /f2 HTTP/1.1\r\nHost: h\r\n\r\n"), copy(large_get(20000)),
        file_contents("the file")},
       {file, file, input},
       {"HTTP/1.1 200 OK | GET /a one", "HTTP/1.1 200 OK | /f2 the file",
        "HTTP/1.1 200 OK | GET /b "}},
      {"the peer closing mid-head gets no reply",
       {copy("GET /a HTTP/1.1\r\nHo"), kFin},
       {input, close},
       {}},
      {"the peer closing after a complete request",
       {copy(kGet), kFin},
       {input, close},
       {"HTTP/1.1 200 OK | GET /a one"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Driven driven = drive(row.events);
    EXPECT_EQ(driven.needs, row.needs);
    EXPECT_EQ(replies(driven.output), row.replies);
  }
}

TEST(ConnectionCore, RepliesWithItsExactBytes) {
  struct Row {
    const char* name;
    std::vector<Event> events;
    std::vector<CoreNeed> needs;
    std::string output;
  };
  const std::vector<Row> rows = {
      {"a GET",
       {copy(kGet)},
       {input},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Length: 10\r\n\r\nGET /a one"},
      // Nothing after the refusal is read, however much of it there is.
      {"a malformed request line, refused before a request that follows it",
       {copy("GET /a HTTP/1.1 extra\r\nHost: h\r\n\r\n" + std::string(kGet)), copy(kGet)},
       {close, close},
       std::string(kBadRequest)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Driven driven = drive(row.events);
    EXPECT_EQ(driven.needs, row.needs);
    EXPECT_EQ(driven.output, row.output);
  }
}

// A send that ends, even one that took nothing, gives the output back to the core.
TEST(ConnectionCore, EveryEndOfASendEndsTheLoanOfTheOutput) {
  const EchoHandler handler;
  ServeSettings settings;
  settings.handler = &handler;
  LoopResources resources(settings);
  ConnectionCore core(resources);
  ASSERT_TRUE(core.receive(std::string(kGet) + std::string(kGet)));
  ASSERT_EQ(core.advance(), input);
  iovec vectors[4];
  core.output().gather(vectors, 4);
  EXPECT_EQ(core.output().lent(), kChecked);
  core.output().consume(0);
  EXPECT_FALSE(core.output().lent());
  core.output().gather(vectors, 4);
  core.output().note_blocked();
  EXPECT_FALSE(core.output().lent());
  EXPECT_EQ(core.advance(), input);
}

#ifndef NDEBUG

// Debug builds abort on a transport that breaks the core's rules; these break each on purpose.
class ConnectionCoreDeathTest : public ::testing::Test {
protected:
  ConnectionCoreDeathTest() {
    settings_.handler = &handler_;
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // some of them start a thread
  }

  EchoHandler handler_;
  ServeSettings settings_;
  LoopResources resources_{settings_};
  ConnectionCore core_{resources_};
};

TEST_F(ConnectionCoreDeathTest, InputIsCommittedOnlyIntoTheSpaceOffered) {
  EXPECT_DEATH(core_.commit_input(1), "commit_input\\(\\) with no input space offered");
  EXPECT_DEATH(
      {
        const std::size_t offered = core_.input_space().size();
        core_.commit_input(offered + 1);
      },
      "commit_input\\(\\) of more bytes than were offered");
  // Any other call withdraws the offer: the space may have moved or gone.
  EXPECT_DEATH(
      {
        core_.input_space();
        core_.commit_input(2);
        core_.commit_input(2);
      },
      "no input space offered");
  EXPECT_DEATH(
      {
        core_.input_space();
        core_.advance();
        core_.commit_input(2);
      },
      "no input space offered");
}

TEST_F(ConnectionCoreDeathTest, OutputIsTakenOnlyWhenThereIsSome) {
  EXPECT_DEATH(core_.output(), "output\\(\\) taken with nothing to send");
  ASSERT_TRUE(core_.receive(kGet));
  core_.advance();
  std::string sent;
  take_output(core_, sent);
  EXPECT_DEATH(core_.output(), "output\\(\\) taken with nothing to send");
}

TEST_F(ConnectionCoreDeathTest, AdvanceAndDiscardWaitForTheSendInFlight) {
  ASSERT_TRUE(core_.receive(kGet));
  core_.advance();
  iovec vectors[4];
  core_.output().gather(vectors, 4);
  EXPECT_DEATH(core_.advance(), "advance\\(\\) while a send of the output is in flight");
  // The send still reads the queue's buffers: they must not go back to their pools yet.
  EXPECT_DEATH(core_.discard(), "discard\\(\\) while a send of the output is in flight");
}

TEST_F(ConnectionCoreDeathTest, UsedOnlyOnTheThreadThatFirstUsedIt) {
  ASSERT_TRUE(core_.receive(kGet));
  EXPECT_DEATH(std::thread([this] { core_.advance(); }).join(),
               "used on a thread other than its own");
  EXPECT_DEATH(std::thread([this] { resources_.release_unused(); }).join(),
               "used on a thread other than its own");
}

#endif

} // namespace
} // namespace zelbor::http
