// What reading the page costs, three ways, on 1 and 4 threads at once (each on a CPU of its
// own, all in one process, so that they share one descriptor table as a server's loops do):
//
//   syscalls      open, read and close, as the handler does today;
//   ring, waited  one io_uring_enter per read, for an openat into a descriptor private to the
//                 ring, a read and a close, linked: what a handler that must have the bytes
//                 before it returns could do through the ring;
//   ring, 16 per enter  the same chains, 16 to an enter: the most a loop that reads the pages
//                 of many requests in one turn could gain.
//
//   page_read_bench [PAGE_BYTES [READS]]     (1024 and 200000 by default)
//
// Prints nanoseconds per page read. It writes its page to a temporary directory, which it
// removes.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <liburing.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned kBatch = 16;
constexpr const char* kPageName = "zelbor.html";

[[noreturn]] void fail(const char* what, int error) {
  std::fprintf(stderr, "page_read_bench: %s: %s\n", what, std::strerror(error));
  std::exit(1);
}

// The batches never outgrow the queue, so a missing entry is a bug here.
io_uring_sqe* entry(io_uring& ring, std::uint64_t data) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  if (sqe == nullptr) {
    fail("io_uring_get_sqe", EBUSY);
  }
  io_uring_sqe_set_data64(sqe, data);
  return sqe;
}

struct Reader {
  std::size_t page_bytes;
  std::vector<char> buffers; // kBatch buffers of twice the page each

  explicit Reader(std::size_t bytes) : page_bytes(bytes), buffers(kBatch * 2 * bytes) {}
  char* buffer(unsigned i) { return buffers.data() + i * 2 * page_bytes; }

  void check(long got) const {
    if (got != static_cast<long>(page_bytes)) {
      std::fprintf(stderr, "page_read_bench: read %ld bytes of %zu\n", got, page_bytes);
      std::exit(1);
    }
  }

  void with_syscalls(unsigned reads) {
    for (unsigned i = 0; i < reads; ++i) {
      const int fd = ::open(kPageName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) {
        fail("open", errno);
      }
      check(::read(fd, buffer(0), 2 * page_bytes));
      ::close(fd);
    }
  }

  void through_ring(unsigned reads, unsigned batch) {
    io_uring ring{};
    io_uring_params params{};
    params.flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
    if (const int result = io_uring_queue_init_params(4 * kBatch, &ring, &params); result < 0) {
      fail("io_uring_queue_init_params", -result);
    }
    if (const int result = io_uring_register_files_sparse(&ring, kBatch); result < 0) {
      fail("io_uring_register_files_sparse", -result);
    }
    for (unsigned done = 0; done < reads; done += batch) {
      for (unsigned slot = 0; slot < batch; ++slot) {
        io_uring_sqe* open = entry(ring, 0);
        io_uring_prep_openat_direct(open, AT_FDCWD, kPageName, O_RDONLY | O_NONBLOCK, 0, slot);
        open->flags |= IOSQE_IO_LINK;
        io_uring_sqe* read = entry(ring, 1);
        io_uring_prep_read(read, static_cast<int>(slot), buffer(slot),
                           static_cast<unsigned>(2 * page_bytes), 0);
        read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
        io_uring_prep_close_direct(entry(ring, 0), slot);
      }
      io_uring_submit_and_wait(&ring, 3 * batch);
      unsigned head = 0;
      unsigned seen = 0;
      io_uring_cqe* completion = nullptr;
      io_uring_for_each_cqe(&ring, head, completion) {
        if (completion->res < 0) {
          fail("a linked page read", -completion->res);
        }
        if (io_uring_cqe_get_data64(completion) == 1) {
          check(completion->res);
        }
        ++seen;
      }
      io_uring_cq_advance(&ring, seen);
    }
    io_uring_queue_exit(&ring);
  }
};

enum class Way { syscalls, ring_waited, ring_batched };

double nanoseconds_per_read(Way way, unsigned threads, std::size_t page_bytes, unsigned reads) {
  std::atomic<long long> total_ns{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      CPU_SET(t, &cpus);
      (void)::sched_setaffinity(0, sizeof cpus, &cpus); // best effort
      Reader reader(page_bytes);
      const auto start = std::chrono::steady_clock::now();
      switch (way) {
      case Way::syscalls:
        reader.with_syscalls(reads);
        break;
      case Way::ring_waited:
        reader.through_ring(reads, 1);
        break;
      case Way::ring_batched:
        reader.through_ring(reads, kBatch);
        break;
      }
      const auto spent = std::chrono::steady_clock::now() - start;
      total_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count();
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  return static_cast<double>(total_ns.load()) / threads / reads;
}

} // namespace

int main(int argc, char** argv) {
  const std::size_t page_bytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  unsigned reads = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 200000;
  reads -= reads % kBatch;
  if (page_bytes == 0 || reads == 0) {
    std::fprintf(stderr, "usage: page_read_bench [PAGE_BYTES [READS]]\n");
    return 2;
  }
  char directory[] = "/tmp/zelbor-page-read.XXXXXX";
  if (::mkdtemp(directory) == nullptr || ::chdir(directory) != 0) {
    fail("mkdtemp", errno);
  }
  const std::string page(page_bytes, 'z');
  const int fd = ::open(kPageName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, page.data(), page.size()) != static_cast<long>(page.size())) {
    fail("writing the page", errno);
  }
  ::close(fd);
  std::printf("ns per read of a %zu-byte page (%u reads per thread)\n", page_bytes, reads);
  std::printf("%-22s %10s %10s\n", "", "1 thread", "4 threads");
  const struct {
    const char* name;
    Way way;
  } ways[] = {{"syscalls", Way::syscalls},
              {"ring, waited", Way::ring_waited},
              {"ring, 16 per enter", Way::ring_batched}};
  for (const auto& row : ways) {
    const double one = nanoseconds_per_read(row.way, 1, page_bytes, reads);
    const double four = nanoseconds_per_read(row.way, 4, page_bytes, reads);
    std::printf("%-22s %10.0f %10.0f\n", row.name, one, four);
  }
  ::unlink(kPageName);
  (void)::chdir("/");
  ::rmdir(directory);
  return 0;
}
