// Reading the page file into a pooled buffer: a file larger than the buffer is read whole into
// a buffer sized from the file at once (one page of room past its end, not the next power of
// two), a buffer that already fits is reused as it is, and a source whose size fstat cannot
// tell (a FIFO) is read to where its reads end.
#include "base/test_bodies.h"
#include "server/page_file.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zelbor::server {
namespace {

std::string pattern(std::size_t size) {
  return testing::pattern(size, 'a');
}

class PageFile : public ::testing::Test {
protected:
  void SetUp() override {
    char name[] = "/tmp/zelbor-page-file-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    directory_ = name;
    path_ = (directory_ / "page").string();
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  void write(const std::string& content) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }

  std::filesystem::path directory_;
  std::string path_;
};

TEST_F(PageFile, ALargerFileIsReadIntoABufferSizedFromIt) {
  BufferPool pool(16 * 1024, 64 << 20, 4);
  // Exactly the pool's buffer; just past it; and sizes far past it, on and off a page boundary.
  const std::size_t sizes[] = {16 * 1024, 16 * 1024 + 1, 1 << 20, (3 << 20) + 5};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string content = pattern(size);
    write(content);
    Result<Buffer> read = read_whole_file(path_.c_str(), pool.acquire());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read.value().view() == content);
    EXPECT_EQ(read.value().capacity(), (size / 4096 + 1) * 4096);
  }
}

TEST_F(PageFile, ABufferThatFitsIsReusedAsItIs) {
  BufferPool pool(16 * 1024, 64 << 20, 4);
  write(pattern(1 << 20));
  const char* first_data = nullptr;
  {
    Result<Buffer> first = read_whole_file(path_.c_str(), pool.acquire());
    ASSERT_TRUE(first);
    first_data = first.value().data();
  }
  const std::string smaller = pattern(300'000);
  write(smaller);
  Result<Buffer> second = read_whole_file(path_.c_str(), pool.acquire());
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value().data(), first_data);
  EXPECT_TRUE(second.value().view() == smaller);
}

TEST_F(PageFile, AFifoIsReadToWhereItsReadsEnd) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // Held open for writing, so the reads end where the written bytes end, not at end of file.
  const int writer = ::open(path_.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  const std::string content = pattern(40 * 1024);
  ASSERT_EQ(::write(writer, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  BufferPool pool(16 * 1024, 64 << 20, 4);
  Result<Buffer> read = read_whole_file(path_.c_str(), pool.acquire());
  ::close(writer);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read.value().view() == content);
}

} // namespace
} // namespace zelbor::server
