// The floor of this job over io_uring: the least a server can do with a completion ring and
// still answer every request with status 418 and the bytes of zelbor.html, opened and read for
// every request. One thread per CPU it may run on, each with its own ring; every ring accepts
// from the one shared listening socket, one connection per accept, re-armed when it completes.
// Requests arrive through a multishot receive into a ring of provided buffers; the page file
// is opened, read and closed through the ring as one linked chain on a descriptor private to
// the ring (a plain descriptor where the kernel has no direct descriptors); every reply is one
// send of a fixed head without Date and the body, written side by side (linked to the shutdown
// when the connection closes after it, so that the FIN leaves with it); every operation a loop
// turn prepares goes to the kernel with the one io_uring_enter that also waits for the next
// completions. It checks nothing in a request beyond finding its end. It is not a server
// anyone should run; the load benchmark measures it beside zelbor to show what the kernel
// allows with completion-based I/O.
//
//   uring_floor_server PORT
//
// Serves zelbor.html from the working directory on [::]:PORT (and 127.0.0.1).
#include "floor_listener.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <liburing.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned kQueueEntries = 4096;
constexpr unsigned kReceiveBuffers = 1024; // a power of two, as the buffer ring requires
constexpr unsigned kReceiveBufferBytes = 4096;
constexpr unsigned short kReceiveGroup = 0;
// The reply head is written just before the body, so that a reply is one contiguous send
// while the body itself starts on a page boundary (see PagePool).
constexpr std::size_t kHeadRoom = 4096;
constexpr std::size_t kFirstBodyCapacity = 64 * 1024;
constexpr std::size_t kMaxInputBytes = 16 * 1024;
constexpr std::uint32_t kMaxConnectionsPerRing = 16384;
constexpr char kPageName[] = "zelbor.html";

// What a completion is for: the low byte of its user data; the connection's index is above.
enum class Op : std::uint8_t { accept, receive, open_page, read_page, send, ignore };

std::uint64_t tag(Op op, std::uint32_t id) {
  return (std::uint64_t{id} << 8) | static_cast<std::uint8_t>(op);
}

[[noreturn]] void fail(const char* what, int error) {
  std::fprintf(stderr, "uring_floor_server: %s: %s\n", what, std::strerror(error));
  std::exit(1);
}

// Room for one reply: kHeadRoom bytes for the head, then `capacity` bytes for the body.
struct PageBuffer {
  char* memory = nullptr;
  std::size_t capacity = 0;
};

// Reply buffers of one ring, kept between requests: a connection holds one only while its
// reply is being read or sent. Page-aligned like the page cache the body is copied from: a
// buffer a few bytes past a page boundary makes the copy's loads wait on its stores (4 KiB
// aliasing).
class PagePool {
public:
  PageBuffer take() {
    if (free_.empty()) {
      return make(kFirstBodyCapacity);
    }
    const PageBuffer buffer = free_.back();
    free_.pop_back();
    return buffer;
  }
  void give_back(PageBuffer buffer) { free_.push_back(buffer); }
  // A buffer with twice the room of `buffer`, which it replaces.
  static PageBuffer grow(PageBuffer buffer) {
    std::free(buffer.memory);
    return make(buffer.capacity * 2);
  }

private:
  static PageBuffer make(std::size_t capacity) {
    auto* memory = static_cast<char*>(std::aligned_alloc(4096, kHeadRoom + capacity));
    if (memory == nullptr) {
      fail("aligned_alloc", ENOMEM);
    }
    return {memory, capacity};
  }
  std::vector<PageBuffer> free_;
};

struct Connection {
  int fd = -1;
  int page_fd = -1;        // the page file, where the ring has no direct descriptors
  bool receiving = false;  // a multishot receive is armed
  bool cancelling = false; // its cancellation has been asked for
  bool replying = false;   // a page read or a send is in flight
  bool closing = false;    // no further requests: close once nothing is in flight
  bool close_after_reply = false;
  PageBuffer page{};
  std::size_t send_from = 0; // offsets into page.memory
  std::size_t send_end = 0;
  std::string input; // received bytes not yet answered
};

class RingLoop {
public:
  explicit RingLoop(int listener) : listener_(listener) {
    set_up_ring();
    set_up_receive_buffers();
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const auto limit = static_cast<std::uint32_t>(
        std::min<rlim_t>(files.rlim_cur, rlim_t{kMaxConnectionsPerRing}));
    connections_.resize(limit);
    for (std::uint32_t id = limit; id > 0; --id) {
      free_ids_.push_back(id - 1);
    }
    // One slot per connection for its page file; the connection's index is its slot.
    direct_files_ = io_uring_register_files_sparse(&ring_, limit) == 0;
    io_uring_register_ring_fd(&ring_); // fewer descriptor look-ups per enter where it works
  }

  [[noreturn]] void run() {
    arm_accept();
    while (true) {
      io_uring_submit_and_wait(&ring_, 1);
      unsigned head = 0;
      unsigned seen = 0;
      io_uring_cqe* completion = nullptr;
      io_uring_for_each_cqe(&ring_, head, completion) {
        dispatch(*completion);
        ++seen;
      }
      io_uring_cq_advance(&ring_, seen);
      if (returned_buffers_ > 0) {
        io_uring_buf_ring_advance(buffers_, static_cast<int>(returned_buffers_));
        returned_buffers_ = 0;
      }
    }
  }

private:
  void set_up_ring() {
    io_uring_params params{};
    params.flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
    int result = io_uring_queue_init_params(kQueueEntries, &ring_, &params);
    if (result == -EINVAL) {
      params = {};
      result = io_uring_queue_init_params(kQueueEntries, &ring_, &params);
    }
    if (result < 0) {
      fail("io_uring_queue_init_params", -result);
    }
  }

  void set_up_receive_buffers() {
    void* ring_memory = std::aligned_alloc(4096, kReceiveBuffers * sizeof(io_uring_buf));
    receive_memory_ =
        static_cast<char*>(std::aligned_alloc(4096, kReceiveBuffers * kReceiveBufferBytes));
    if (ring_memory == nullptr || receive_memory_ == nullptr) {
      fail("aligned_alloc", ENOMEM);
    }
    buffers_ = static_cast<io_uring_buf_ring*>(ring_memory);
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uintptr_t>(ring_memory);
    registration.ring_entries = kReceiveBuffers;
    registration.bgid = kReceiveGroup;
    const int result = io_uring_register_buf_ring(&ring_, &registration, 0);
    if (result != 0) {
      fail("io_uring_register_buf_ring", -result);
    }
    io_uring_buf_ring_init(buffers_);
    for (unsigned short id = 0; id < kReceiveBuffers; ++id) {
      give_back_receive_buffer(id);
    }
    io_uring_buf_ring_advance(buffers_, static_cast<int>(returned_buffers_));
    returned_buffers_ = 0;
  }

  // Made visible to the kernel at the end of the loop turn.
  void give_back_receive_buffer(unsigned short id) {
    io_uring_buf_ring_add(buffers_, receive_memory_ + std::size_t{id} * kReceiveBufferBytes,
                          kReceiveBufferBytes, id, io_uring_buf_ring_mask(kReceiveBuffers),
                          static_cast<int>(returned_buffers_));
    ++returned_buffers_;
  }

  // A free submission entry; only when the queue is full does this cost an enter of its own.
  io_uring_sqe* entry(Op op, std::uint32_t id) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {
      io_uring_submit(&ring_);
      sqe = io_uring_get_sqe(&ring_);
    }
    io_uring_sqe_set_data64(sqe, tag(op, id));
    return sqe;
  }

  void dispatch(const io_uring_cqe& completion) {
    const auto op = static_cast<Op>(completion.user_data & 0xff);
    const auto id = static_cast<std::uint32_t>(completion.user_data >> 8);
    switch (op) {
    case Op::accept:
      on_accept(completion.res);
      break;
    case Op::receive:
      on_receive(id, completion);
      break;
    case Op::open_page:
      on_page_opened(id, completion.res);
      break;
    case Op::read_page:
      on_page_read(id, completion.res);
      break;
    case Op::send:
      on_sent(id, completion.res);
      break;
    case Op::ignore:
      break;
    }
  }

  void arm_accept() { io_uring_prep_accept(entry(Op::accept, 0), listener_, nullptr, nullptr, 0); }

  void on_accept(int result) {
    if (result >= 0) {
      if (free_ids_.empty()) {
        io_uring_prep_close(entry(Op::ignore, 0), result);
      } else {
        const std::uint32_t id = free_ids_.back();
        free_ids_.pop_back();
        connections_[id].fd = result;
        arm_receive(id);
      }
    } else if (result == -EMFILE || result == -ENFILE || result == -ENOMEM) {
      ::usleep(1000); // out of descriptors: give the others a moment to close theirs
    }
    arm_accept();
  }

  void arm_receive(std::uint32_t id) {
    io_uring_sqe* sqe = entry(Op::receive, id);
    io_uring_prep_recv_multishot(sqe, connections_[id].fd, nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kReceiveGroup;
    connections_[id].receiving = true;
  }

  void on_receive(std::uint32_t id, const io_uring_cqe& completion) {
    Connection& connection = connections_[id];
    if ((completion.flags & IORING_CQE_F_MORE) == 0) {
      connection.receiving = false;
    }
    if (completion.res > 0) {
      const auto buffer = static_cast<unsigned short>(completion.flags >> IORING_CQE_BUFFER_SHIFT);
      if (!connection.closing) {
        connection.input.append(receive_memory_ + std::size_t{buffer} * kReceiveBufferBytes,
                                static_cast<std::size_t>(completion.res));
        answer_next(id);
      }
      give_back_receive_buffer(buffer);
    } else if (completion.res != -ENOBUFS) {
      connection.closing = true; // the client closed its side, or the receive failed
    }
    if (!connection.receiving && !connection.closing) {
      arm_receive(id); // ended for want of buffers: they are back by the next enter
    }
    settle(id);
  }

  // Starts the reply to the next complete request, unless one is under way.
  void answer_next(std::uint32_t id) {
    Connection& connection = connections_[id];
    if (connection.replying || connection.closing) {
      return;
    }
    const std::size_t end = connection.input.find("\r\n\r\n");
    if (end == std::string::npos) {
      connection.closing = connection.input.size() > kMaxInputBytes;
      return;
    }
    const std::string_view head(connection.input.data(), end + 2);
    connection.close_after_reply = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
    connection.input.erase(0, end + 4);
    connection.replying = true;
    connection.page = pool_.take();
    read_page(id);
  }

  // Open, read and close in one linked chain on the connection's own slot; each link runs
  // even when the one before it failed, so the slot is always emptied, and only the read
  // (and a failure) completes visibly.
  void read_page(std::uint32_t id) {
    Connection& connection = connections_[id];
    if (!direct_files_) {
      io_uring_prep_openat(entry(Op::open_page, id), AT_FDCWD, kPageName, O_RDONLY | O_CLOEXEC, 0);
      return;
    }
    io_uring_sqe* open = entry(Op::ignore, id);
    io_uring_prep_openat_direct(open, AT_FDCWD, kPageName, O_RDONLY, 0, id);
    open->flags |= IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS;
    io_uring_sqe* read = entry(Op::read_page, id);
    io_uring_prep_read(read, static_cast<int>(id), connection.page.memory + kHeadRoom,
                       static_cast<unsigned>(connection.page.capacity), 0);
    read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
    io_uring_sqe* close = entry(Op::ignore, id);
    io_uring_prep_close_direct(close, id);
    close->flags |= IOSQE_CQE_SKIP_SUCCESS;
  }

  // Without direct descriptors: the read waits for the open's descriptor.
  void on_page_opened(std::uint32_t id, int result) {
    Connection& connection = connections_[id];
    if (result < 0) {
      on_page_read(id, result);
      return;
    }
    connection.page_fd = result;
    io_uring_prep_read(entry(Op::read_page, id), result, connection.page.memory + kHeadRoom,
                       static_cast<unsigned>(connection.page.capacity), 0);
  }

  void on_page_read(std::uint32_t id, int result) {
    Connection& connection = connections_[id];
    if (connection.page_fd >= 0) {
      io_uring_prep_close(entry(Op::ignore, id), connection.page_fd);
      connection.page_fd = -1;
    }
    if (result >= 0 && static_cast<std::size_t>(result) == connection.page.capacity) {
      connection.page = PagePool::grow(connection.page); // the file may go on: read it again
      read_page(id);
      return;
    }
    const std::size_t body = result < 0 ? 0 : static_cast<std::size_t>(result);
    const char* connection_line = connection.close_after_reply ? "Connection: close\r\n" : "";
    char head[256];
    const int head_bytes =
        result < 0 ? std::snprintf(head, sizeof head,
                                   "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"
                                   "%s\r\n",
                                   connection_line)
                   : std::snprintf(head, sizeof head,
                                   "HTTP/1.1 418 I'm a teapot\r\nContent-Length: %zu\r\n"
                                   "Content-Type: text/html; charset=utf-8\r\n%s\r\n",
                                   body, connection_line);
    const auto head_size = static_cast<std::size_t>(head_bytes);
    std::memcpy(connection.page.memory + kHeadRoom - head_size, head, head_size);
    connection.send_from = kHeadRoom - head_size;
    connection.send_end = kHeadRoom + body;
    send_rest(id);
  }

  // The last reply of a connection that closes is linked to the shutdown of its sending side,
  // and sent with MSG_MORE so that the FIN rides in its last segment: the client gets the end of
  // the reply and of the connection together, and the server keeps the TIME_WAIT state. A
  // short send cuts the link (the shutdown completes cancelled) and the rest goes the same way.
  void send_rest(std::uint32_t id) {
    Connection& connection = connections_[id];
    io_uring_sqe* send = entry(Op::send, id);
    io_uring_prep_send(send, connection.fd, connection.page.memory + connection.send_from,
                       connection.send_end - connection.send_from,
                       MSG_NOSIGNAL | (connection.close_after_reply ? MSG_MORE : 0));
    if (connection.close_after_reply) {
      send->flags |= IOSQE_IO_LINK;
      io_uring_sqe* shutdown = entry(Op::ignore, id);
      io_uring_prep_shutdown(shutdown, connection.fd, SHUT_WR);
      shutdown->flags |= IOSQE_CQE_SKIP_SUCCESS;
    }
  }

  void on_sent(std::uint32_t id, int result) {
    Connection& connection = connections_[id];
    if (result > 0) {
      connection.send_from += static_cast<std::size_t>(result);
      if (connection.send_from < connection.send_end) {
        send_rest(id); // the socket took part of it
        return;
      }
    }
    connection.replying = false;
    pool_.give_back(connection.page);
    connection.page = {};
    if (result <= 0 || connection.close_after_reply) {
      connection.closing = true;
    } else {
      answer_next(id);
    }
    settle(id);
  }

  // Closes a connection that is done once nothing of it is in flight. An armed receive holds
  // the socket open, so it is cancelled first and the close follows its last completion.
  void settle(std::uint32_t id) {
    Connection& connection = connections_[id];
    if (!connection.closing || connection.replying) {
      return;
    }
    if (connection.receiving) {
      if (!connection.cancelling) {
        io_uring_prep_cancel64(entry(Op::ignore, id), tag(Op::receive, id), 0);
        connection.cancelling = true;
      }
      return;
    }
    io_uring_prep_close(entry(Op::ignore, id), connection.fd);
    std::string input = std::move(connection.input); // keeps its capacity for the next one
    input.clear();
    connection = Connection{};
    connection.input = std::move(input);
    free_ids_.push_back(id);
  }

  io_uring ring_{};
  int listener_;
  bool direct_files_ = false;
  io_uring_buf_ring* buffers_ = nullptr;
  char* receive_memory_ = nullptr;
  unsigned returned_buffers_ = 0;
  std::vector<Connection> connections_;
  std::vector<std::uint32_t> free_ids_;
  PagePool pool_;
};

// The CPUs this process may run on.
std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        cpus.push_back(static_cast<int>(cpu));
      }
    }
  }
  return cpus;
}

[[noreturn]] void run_pinned(int listener, int cpu) {
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<std::size_t>(cpu), &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
  }
  auto* loop = new RingLoop(listener); // lives as long as the process
  loop->run();
}

} // namespace

int main(int argc, char** argv) {
  int port = 0;
  const std::string_view text = argc == 2 ? argv[1] : "";
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || parsed.ec != std::errc{} || port < 1 || port > 65535) {
    std::fprintf(stderr, "usage: uring_floor_server PORT\n");
    return 2;
  }
  // Before listening, so that a kernel that refuses io_uring shows as a failure to start.
  io_uring probe{};
  const int probed = io_uring_queue_init(8, &probe, 0);
  if (probed < 0) {
    fail("io_uring_queue_init", -probed);
  }
  io_uring_queue_exit(&probe);
  const int listener = open_floor_listener(port, false);
  if (listener < 0) {
    fail("listen", errno);
  }
  std::vector<int> cpus = usable_cpus();
  if (cpus.empty()) {
    cpus.push_back(-1);
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < cpus.size(); ++i) {
    threads.emplace_back(run_pinned, listener, cpus[i]);
  }
  std::printf("uring_floor_server listening on port %d with %zu rings\n", port, cpus.size());
  std::fflush(stdout);
  run_pinned(listener, cpus[0]);
}
