// Serving a request allocates nothing once a loop is warm: the whole request path (parse, route,
// read the page, frame, queue, send) runs with malloc and operator new counted, for a small page
// and for one far above the socket's buffer, whose reply waits for the client to read it and
// is shared while it waits.
#include "http/connection_state.h"
#include "http/loop_resources.h"
#include "http/serve_settings.h"
#include "page_handler/page_handler.h"
#include "router/router.h"
#include "server/epoll_connection.h"
#include "server/page_file.h"
#ifdef ZELBOR_HAVE_LIBURING
#include "server/uring_port.h"
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELBOR_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELBOR_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef ZELBOR_COUNTS_ALLOCATIONS
#define ZELBOR_COUNTS_ALLOCATIONS 1
#endif

namespace {
std::atomic<long> allocations{0};
}

#if ZELBOR_COUNTS_ALLOCATIONS
// Interpose the C allocator (glibc exports its own implementation under __libc_* names) so
// that buffers taken with malloc count as well as objects made with new.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);

void* malloc(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}
// Buffers are aligned allocations.
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) {
    return ENOMEM;
  }
  *out = pointer;
  return 0;
}
void free(void* pointer) {
  __libc_free(pointer);
}
}
#endif

namespace zelbor::server {
namespace {

using http::LoopResources;
using http::ServeSettings;
using router::Router;

class SteadyStateAllocation : public ::testing::Test {
protected:
  void SetUp() override {
    directory_ =
        std::filesystem::temp_directory_path() / ("zelbor-alloc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(directory_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(directory_);
  }

  void serve_and_count(std::size_t page_size);

  std::filesystem::path directory_;
  std::filesystem::path previous_;
};

TEST_F(SteadyStateAllocation, KeepAliveRequestsAllocateNothing) {
  if (!ZELBOR_COUNTS_ALLOCATIONS) {
    GTEST_SKIP() << "the sanitizer runtime owns the allocator in this build";
  }
  for (const std::size_t page_size : {std::size_t{1024}, std::size_t{1} << 20}) {
    SCOPED_TRACE(page_size);
    std::ofstream(directory_ / "zelbor.html", std::ios::trunc) << std::string(page_size, 'x');
    serve_and_count(page_size);
  }
}

// With io_uring every connection of a loop can have a reply in flight at once, each holding
// its page buffer until its send completes. Once the loop has had that many out, reading the
// page for that many requests again allocates nothing: the buffers went back to the pool.
TEST_F(SteadyStateAllocation, PageBuffersOfEveryReplyInFlightComeBack) {
  if (!ZELBOR_COUNTS_ALLOCATIONS) {
    GTEST_SKIP() << "the sanitizer runtime owns the allocator in this build";
  }
  // As large as a fresh page buffer, so that a buffer allocated anew also has to grow.
  std::ofstream("zelbor.html", std::ios::trunc) << std::string(16 * 1024, 'x');
  ServeSettings settings;
  LoopResources resources(settings);
  constexpr std::size_t kRepliesInFlight = 128;
  std::vector<Buffer> in_flight;
  in_flight.reserve(kRepliesInFlight);
  const auto read_pages = [&] {
    for (std::size_t i = 0; i < kRepliesInFlight; ++i) {
      Result<Buffer> page =
          read_whole_file(page_handler::kPageFileName, resources.page_pool.acquire());
      ASSERT_TRUE(page);
      in_flight.push_back(std::move(page).value());
    }
    in_flight.clear(); // every send completes
  };
  read_pages(); // fills the pool
  const long before = allocations.load();
  for (int round = 0; round < 10; ++round) {
    read_pages();
  }
  EXPECT_EQ(allocations.load() - before, 0);
}

// An io_uring loop with a thousand connections has hundreds of requests in progress in one
// turn, each holding a connection state, an input buffer and a reply arena until its reply has
// gone. Once a loop of four has had its share of a busy process's in progress at once, as many
// again take states and buffers that went back to the loop.
TEST_F(SteadyStateAllocation, StatesOfEveryRequestInProgressComeBack) {
  if (!ZELBOR_COUNTS_ALLOCATIONS) {
    GTEST_SKIP() << "the sanitizer runtime owns the allocator in this build";
  }
  ServeSettings settings;
  http::ProcessResources process;
  process.loops = 4;
  LoopResources resources(settings, process);
  const std::size_t in_progress = http::ProcessResources::kSpares / process.loops;
  std::vector<http::ConnectionState*> states;
  states.reserve(in_progress);
  const auto serve_all = [&] {
    for (std::size_t i = 0; i < in_progress; ++i) {
      http::ConnectionState* state = resources.take_state();
      ASSERT_NE(state, nullptr);
      state->input = resources.input_pool.acquire();
      state->output.append("HTTP/1.1 418 I'm a teapot\r\n");
      states.push_back(state);
    }
    for (http::ConnectionState* state : states) {
      resources.return_state(state); // every reply has gone
    }
    states.clear();
  };
  serve_all(); // makes the states and buffers
  const long before = allocations.load();
  for (int round = 0; round < 10; ++round) {
    serve_all();
  }
  EXPECT_EQ(allocations.load() - before, 0);
}

#ifdef ZELBOR_HAVE_LIBURING
// The same for the send slots of an io_uring loop: once it has had a send in flight for each
// of hundreds of connections, as many sends again take slots that kept their memory.
TEST_F(SteadyStateAllocation, SendSlotsOfEverySendInFlightComeBack) {
  if (!ZELBOR_COUNTS_ALLOCATIONS) {
    GTEST_SKIP() << "the sanitizer runtime owns the allocator in this build";
  }
  UringPort port;
  constexpr std::size_t kSendsInFlight = 512;
  std::vector<std::uint32_t> in_flight;
  in_flight.reserve(kSendsInFlight);
  const auto send_all = [&] {
    for (std::size_t i = 0; i < kSendsInFlight; ++i) {
      const std::uint32_t id = port.take_send_slot();
      ASSERT_NE(id, 0U);
      in_flight.push_back(id);
    }
    for (const std::uint32_t id : in_flight) {
      port.give_back(id); // every send completes
    }
    in_flight.clear();
  };
  send_all(); // makes the slots
  const long before = allocations.load();
  for (int round = 0; round < 10; ++round) {
    send_all();
  }
  EXPECT_EQ(allocations.load() - before, 0);
}
#endif

void SteadyStateAllocation::serve_and_count(std::size_t page_size) {
  Router router;
  router.handle("/", page_handler::handler, page_handler::kPageFileName);
  ServeSettings settings;
  settings.handler = &router;
  LoopResources resources(settings);
  resources.date.refresh(std::time(nullptr));

  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
  EpollConnection connection(resources, UniqueFd(ends[0]));
  const std::string request = "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: test\r\n\r\n";
  char reply[8192];

  // A page above 2048 bytes goes out chunked, in one chunk.
  std::size_t size_digits = 1;
  for (std::size_t rest = page_size >> 4; rest != 0; rest >>= 4) {
    ++size_digits;
  }
  const std::size_t body_bytes =
      page_size <= 2048 ? page_size : size_digits + 2 + page_size + 2 + 5; // and "0\r\n\r\n"
  std::size_t reply_bytes = 0; // learnt from the first reply
  const auto serve_one = [&] {
    ASSERT_EQ(::write(ends[1], request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    std::size_t received = 0;
    // The client reads as the server writes, until the whole reply has arrived.
    for (int round = 0; round < 100'000 && (reply_bytes == 0 || received < reply_bytes); ++round) {
      (void)connection.on_events(EPOLLIN | EPOLLOUT);
      const ssize_t got = ::read(ends[1], reply, sizeof reply);
      if (got <= 0) {
        ASSERT_TRUE(got < 0 && errno == EAGAIN) << "the server closed the connection";
        ASSERT_GT(received, 0u) << "the server sent nothing";
        continue;
      }
      if (received == 0) {
        ASSERT_EQ(std::string_view(reply, 25), "HTTP/1.1 418 I'm a teapot");
        if (reply_bytes == 0) {
          const std::size_t head =
              std::string_view(reply, static_cast<std::size_t>(got)).find("\r\n\r\n");
          ASSERT_NE(head, std::string_view::npos);
          reply_bytes = head + 4 + body_bytes;
        }
      }
      received += static_cast<std::size_t>(got);
    }
    ASSERT_EQ(received, reply_bytes);
  };
  for (int i = 0; i < 10; ++i) {
    serve_one(); // fills the loop's pools
  }
  const long before = allocations.load();
  for (int i = 0; i < 1000; ++i) {
    serve_one();
  }
  EXPECT_EQ(allocations.load() - before, 0);
  ::close(ends[1]);
}

} // namespace
} // namespace zelbor::server
