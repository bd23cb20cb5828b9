// The page read through the ring against the read by system calls: the same bytes for every size
// around a buffer's, the same error texts for each way a read fails (a ring's -errno in the
// words of the system call's errno), and reads whose owner has gone run to their end and give
// back their slot and the ring's file-table entry.
#ifdef ZELBOR_HAVE_LIBURING
#include "base/test_bodies.h"
#include "server/page_file.h"
#include "server/uring_file_reads.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <liburing.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zelbor::server {
namespace {

constexpr const char* kName = "zelbor.html";

// Owners are only tokens to the reads: never dereferenced, only handed back.
alignas(8) char owner_tokens[8][8];
UringConnection* owner(int i) {
  return reinterpret_cast<UringConnection*>(owner_tokens[i]);
}

using Deliveries = std::vector<std::pair<UringConnection*, FileContents>>;

std::string pattern(std::size_t size) {
  return testing::pattern(size, 'a');
}

class RingFileReads : public ::testing::Test {
protected:
  void SetUp() override {
    char name[] = "/tmp/zelbor-ring-read-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    directory_ = name;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(directory_);
    delivered.clear();
    if (io_uring_queue_init(64, &ring_, 0) < 0) {
      GTEST_SKIP() << "io_uring is refused here";
    }
    ring_ready_ = true;
    if (!reads_.set_up(ring_)) {
      GTEST_SKIP() << "this kernel has no file table for a ring";
    }
  }
  void TearDown() override {
    delivered.clear(); // its buffers go back to pool_ while it lives
    if (ring_ready_) {
      io_uring_queue_exit(&ring_);
    }
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(directory_);
  }

  // Hands a completion to the reads, and records the reads it ended as the loop would hand
  // them over.
  void complete(std::uint64_t data, int result) {
    reads_.complete(data, result);
    for (UringFileReads::EndedRead ended; reads_.take_ended(ended);) {
      delivered.emplace_back(ended.owner, std::move(ended.contents));
    }
  }

  // Runs the ring until no slot is in use, then submits the closes of the last slots freed,
  // which report nothing unless they fail. Counts the completions handled in `completions`.
  void settle(std::size_t* completions = nullptr) {
    for (int round = 0; round < 10'000 && reads_.slots_in_use() > 0; ++round) {
      ASSERT_GE(io_uring_submit_and_wait(&ring_, 1), 0);
      io_uring_cqe* cqe = nullptr;
      while (io_uring_peek_cqe(&ring_, &cqe) == 0) {
        const std::uint64_t data = io_uring_cqe_get_data64(cqe);
        const int result = cqe->res;
        io_uring_cqe_seen(&ring_, cqe);
        if (completions != nullptr) {
          ++*completions;
        }
        ASSERT_TRUE(is_file_read(data));
        complete(data, result);
      }
    }
    ASSERT_EQ(reads_.slots_in_use(), 0u);
    ASSERT_GE(io_uring_submit(&ring_), 0);
    io_uring_cqe* cqe = nullptr;
    EXPECT_NE(io_uring_peek_cqe(&ring_, &cqe), 0) << "a close failed: " << cqe->res;
  }

  // Entries of the ring's registered file table that hold a file, from /proc.
  std::size_t files_in_table() const {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(ring_.ring_fd));
    std::string line;
    bool in_files = false;
    std::size_t files = 0;
    while (std::getline(info, line)) {
      if (line.rfind("UserFiles:", 0) == 0) {
        in_files = true;
      } else if (in_files && line.find(':') != std::string::npos &&
                 line.find_first_not_of(" 0123456789") == line.find(':')) {
        ++files;
      } else if (in_files) {
        break;
      }
    }
    return files;
  }

  FileContents read_through_ring() {
    delivered.clear();
    std::uint16_t slot = 0;
    EXPECT_TRUE(reads_.start(*owner(0), kName, pool_.acquire(), slot));
    settle();
    EXPECT_EQ(delivered.size(), 1u);
    if (delivered.size() != 1) {
      return Error{"nothing delivered", 0};
    }
    EXPECT_EQ(delivered[0].first, owner(0));
    return std::move(delivered[0].second);
  }

  // The user_data of the `i`th operation prepared and not yet submitted.
  std::uint64_t prepared_data(unsigned i) const {
    return ring_.sq.sqes[(*ring_.sq.khead + i) & *ring_.sq.kring_mask].user_data;
  }

  std::filesystem::path directory_;
  std::filesystem::path previous_;
  io_uring ring_{};
  bool ring_ready_ = false;
  BufferPool pool_{16 * 1024, 8 << 20, 8};
  Deliveries delivered; // after the pool: its buffers go back to it
  UringFileReads reads_;
};

void write_page(const std::string& content) {
  std::ofstream(kName, std::ios::binary | std::ios::trunc) << content;
}

TEST_F(RingFileReads, GiveWhatTheSystemCallsGive) {
  struct Case {
    const char* name;
    void (*make)();
    const char* error; // nullptr: the read succeeds
  };
  static std::string content;
  const Case cases[] = {
      {"empty", [] { write_page(content = ""); }, nullptr},
      {"one byte", [] { write_page(content = "x"); }, nullptr},
      {"just under the buffer", [] { write_page(content = pattern(16 * 1024 - 1)); }, nullptr},
      {"fills the buffer", [] { write_page(content = pattern(16 * 1024)); }, nullptr},
      {"just over the buffer", [] { write_page(content = pattern(16 * 1024 + 1)); }, nullptr},
      {"several buffers", [] { write_page(content = pattern(100 * 1024)); }, nullptr},
      {"far larger", [] { write_page(content = pattern((1 << 20) + 5)); }, nullptr},
      {"a FIFO without a writer",
       [] {
         content = "";
         ASSERT_EQ(::mkfifo(kName, 0600), 0);
       },
       nullptr},
      {"missing", [] {}, "open zelbor.html: no such file or directory"},
      {"a directory", [] { ASSERT_TRUE(std::filesystem::create_directory(kName)); },
       "read zelbor.html: is a directory"},
  };
  for (const Case& c : cases) {
    for (const bool unlinked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (unlinked ? ", read unlinked" : ", read linked"));
      reads_.set_unlinked(unlinked);
      std::filesystem::remove_all(kName);
      c.make();
      const Result<Buffer> by_calls = read_whole_file(kName, pool_.acquire());
      const FileContents by_ring = read_through_ring();
      ASSERT_EQ(by_ring.ok(), by_calls.ok());
      if (c.error == nullptr) {
        ASSERT_TRUE(by_ring.ok()) << by_ring.error().text;
        EXPECT_TRUE(by_ring.value().view() == content) << by_ring.value().size() << " bytes";
        EXPECT_TRUE(by_calls.value().view() == content);
      } else {
        EXPECT_EQ(by_ring.error().text, c.error);
        EXPECT_EQ(by_calls.error().text, c.error);
      }
      EXPECT_EQ(files_in_table(), 0u);
    }
  }
}

// A page larger than a fresh buffer, read for several owners at once from an empty pool: each
// read fills its buffer, has the file measured and grows the buffer. Back in the pool, those
// buffers are all it keeps, and the next reads of the page take one read each (linked, the open
// and the close report only a failure), with no measure and no second read.
TEST_F(RingFileReads, BuffersGrownForAPageServeItsNextReadsWhole) {
  const std::string content = pattern(100 * 1024);
  write_page(content);
  constexpr std::size_t kReads = 4;
  for (const char* round : {"from an empty pool", "from the grown buffers"}) {
    SCOPED_TRACE(round);
    delivered.clear();
    for (std::size_t i = 0; i < kReads; ++i) {
      std::uint16_t slot = 0;
      ASSERT_TRUE(reads_.start(*owner(static_cast<int>(i)), kName, pool_.acquire(), slot));
    }
    std::size_t completions = 0;
    settle(&completions);
    ASSERT_EQ(delivered.size(), kReads);
    for (const auto& [who, contents] : delivered) {
      ASSERT_TRUE(contents.ok()) << contents.error().text;
      EXPECT_TRUE(contents.value().view() == content);
    }
    if (std::string_view(round) == "from the grown buffers") {
      EXPECT_EQ(completions, kReads);
    }
    delivered.clear();
    EXPECT_EQ(pool_.free_count(), kReads) << "a buffer too small for the page is kept";
    EXPECT_GE(pool_.free_bytes(), kReads * (content.size() + 1));
  }
}

// The slots go back to the system only after an interval in which no read started: a loop
// whose reads all start and end inside one submission has none in flight whenever its
// housekeeping looks, and must not free and make its slots again every interval.
TEST_F(RingFileReads, SlotsGoBackAfterAnIntervalWithoutReads) {
  write_page("x");
  ASSERT_TRUE(read_through_ring().ok());
  EXPECT_EQ(reads_.release_unused(), 0u) << "a read started in this interval";
  EXPECT_TRUE(reads_.holds_spares());
  EXPECT_GT(reads_.release_unused(), 0u);
  EXPECT_FALSE(reads_.holds_spares());
  ASSERT_TRUE(read_through_ring().ok()); // slots made again
  EXPECT_EQ(reads_.release_unused(), 0u);
}

// Once a read has been turned away for want of room, the next reads start only while the loop
// resumes the connections it set aside, in the order they came: a request that arrives later
// does not take the room that frees up before them.
TEST_F(RingFileReads, ReadsTurnedAwayStartFirstWhenRoomFrees) {
  write_page("x");
  std::uint16_t slot = 0;
  // A buffer that counts for all the room reads in flight may hold.
  ASSERT_TRUE(
      reads_.start(*owner(0), kName, Buffer::allocate(UringFileReads::kMaxBytesInFlight), slot));
  EXPECT_FALSE(reads_.start(*owner(1), kName, pool_.acquire(), slot)) << "no room";
  settle();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_FALSE(reads_.start(*owner(2), kName, pool_.acquire(), slot)) << "came after owner 1";
  reads_.begin_resuming();
  EXPECT_TRUE(reads_.start(*owner(1), kName, pool_.acquire(), slot));
  reads_.end_resuming();
  EXPECT_TRUE(reads_.start(*owner(2), kName, pool_.acquire(), slot)) << "nobody waits now";
  settle();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[1].first, owner(1));
  EXPECT_EQ(delivered[2].first, owner(2));
  for (const auto& [who, contents] : delivered) {
    ASSERT_TRUE(contents.ok()) << contents.error().text;
    EXPECT_EQ(contents.value().view(), "x");
  }
}

// Under a descriptor limit below the largest table, the ring's file table is as large as the
// limit (the kernel refuses one larger); a read turned away for want of a slot is served once
// slots are free again.
class RingFileReadsUnderALowLimit : public RingFileReads {
protected:
  static constexpr rlim_t kLimit = 48;
  void SetUp() override {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min(kLimit, saved.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    RingFileReads::SetUp();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
};

TEST_F(RingFileReadsUnderALowLimit, TakeAsManySlotsAsTheLimitAndServeTheRestLater) {
  ASSERT_EQ(reads_.slots(), kLimit);
  write_page("x");
  std::uint16_t slot = 0;
  std::size_t started = 0;
  while (started <= kLimit && reads_.start(*owner(0), kName, pool_.acquire(), slot)) {
    ++started;
  }
  EXPECT_EQ(started, kLimit);
  settle();
  reads_.begin_resuming();
  EXPECT_TRUE(reads_.start(*owner(1), kName, pool_.acquire(), slot));
  reads_.end_resuming();
  settle();
  ASSERT_EQ(delivered.size(), kLimit + 1);
  EXPECT_EQ(delivered.back().first, owner(1));
  for (const auto& [who, contents] : delivered) {
    ASSERT_TRUE(contents.ok()) << contents.error().text;
    EXPECT_EQ(contents.value().view(), "x");
  }
}

// An open that has to wait (for the disk, say) ends in a worker after the read that follows it
// unlinked has found the slot empty. The read is made again once the open has filled the slot, or
// the request gets the open's error: never the empty slot's. The completions are handed over as the
// kernel would post them, in that order, without submitting anything.
TEST_F(RingFileReads, AReadThatRanBeforeItsOpenEndedWaitsForTheOpen) {
  struct Case {
    const char* name;
    int open_result;
    const char* error; // nullptr: the read is made again
  };
  const Case cases[] = {
      {"the open succeeds", 0, nullptr},
      {"the open fails", -ENOENT, "open zelbor.html: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UringFileReads& reads = reads_;
    reads.set_unlinked(true);
    delivered.clear();
    const unsigned before = io_uring_sq_ready(&ring_);
    const std::size_t in_use = reads.slots_in_use();
    std::uint16_t slot = 0;
    ASSERT_TRUE(reads.start(*owner(0), kName, pool_.acquire(), slot));
    ASSERT_EQ(io_uring_sq_ready(&ring_), before + 2); // the open, then its read
    const std::uint64_t open = prepared_data(before);
    const std::uint64_t read = prepared_data(before + 1);
    complete(read, -EBADF);
    EXPECT_TRUE(delivered.empty()) << "decided before the open had ended";
    EXPECT_EQ(io_uring_sq_ready(&ring_), before + 2);
    complete(open, c.open_result);
    if (c.error == nullptr) {
      EXPECT_TRUE(delivered.empty());
      ASSERT_EQ(io_uring_sq_ready(&ring_), before + 3);
      EXPECT_EQ(prepared_data(before + 2), read);
      EXPECT_EQ(reads.slots_in_use(), in_use + 1);
    } else {
      ASSERT_EQ(delivered.size(), 1u);
      ASSERT_FALSE(delivered[0].second.ok());
      EXPECT_EQ(delivered[0].second.error().text, c.error);
      EXPECT_EQ(io_uring_sq_ready(&ring_), before + 2); // no close: the slot holds nothing
      EXPECT_EQ(reads.slots_in_use(), in_use);
    }
    delivered.clear();
  }
}

// Owners that close while their reads are in flight get nothing; the others get the page; every
// slot and file-table entry comes back, and the table serves the next reads.
TEST_F(RingFileReads, AbandonedReadsRunToTheirEndAndGiveBackTheirSlots) {
  const std::string page = pattern(100 * 1024);
  write_page(page);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    delivered.clear();
    std::uint16_t slots[8];
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(reads_.start(*owner(i), kName, pool_.acquire(), slots[i]));
    }
    ASSERT_EQ(io_uring_submit(&ring_), 16); // eight opens and their reads in one enter
    // The files stay open in the ring's own table until the loop has handled the reads' ends
    // and closed their slots.
    io_uring_cqe* first = nullptr;
    ASSERT_EQ(io_uring_wait_cqe_nr(&ring_, &first, 8), 0);
    EXPECT_EQ(files_in_table(), 8u);
    for (int i = 0; i < 8; i += 2) {
      reads_.abandon(slots[i]);
    }
    settle();
    ASSERT_EQ(delivered.size(), 4u);
    for (const auto& [who, contents] : delivered) {
      EXPECT_TRUE(who == owner(1) || who == owner(3) || who == owner(5) || who == owner(7));
      ASSERT_TRUE(contents.ok());
      EXPECT_TRUE(contents.value().view() == page);
    }
    EXPECT_EQ(files_in_table(), 0u);
  }
}

} // namespace
} // namespace zelbor::server
#endif
