// The lifetime of the shared reply bodies: identical waiting bodies share one copy and give
// their own buffers back, a different body becomes the new copy while the old one lives on for
// its readers, the last reference out frees a copy for good (a later identical body is never
// served from a freed or stale copy), and loops on several threads share one copy and may drop
// it on any of them.
#include "base/shared_body.h"
#include "base/test_bodies.h"

#include <barrier>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace zelbor {
namespace {

using testing::body_from;
using testing::pattern;

TEST(SharedBodies, IdenticalBodiesShareOneCopyAndGiveTheirBuffersBack) {
  BufferPool pool(4096, 1 << 20, 8);
  SharedBodies bodies(4);
  const std::string text = pattern(10'000, 'a');
  Buffer first = body_from(pool, text);
  const char* first_data = first.data();
  Buffer second = body_from(pool, text);
  SharedBodyRef one = bodies.share(first);
  SharedBodyRef two = bodies.share(second);
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(first) << "the first body becomes the copy";
  EXPECT_FALSE(second) << "an identical body goes back to its pool";
  EXPECT_EQ(pool.free_count(), 1u);
  EXPECT_EQ(one.view().data(), first_data);
  EXPECT_EQ(two.view().data(), first_data);
  EXPECT_EQ(two.view(), text);
  EXPECT_EQ(bodies.live_count(), 1u);
  one = SharedBodyRef{};
  EXPECT_EQ(bodies.live_count(), 1u) << "still referenced";
  two = SharedBodyRef{};
  EXPECT_EQ(bodies.live_count(), 0u);
  EXPECT_EQ(pool.free_count(), 2u) << "dropped on its pool's thread: the copy's buffer is back";
}

TEST(SharedBodies, ADifferentBodyBecomesTheCopyAndTheOldOneLivesOnForItsReaders) {
  BufferPool pool(4096, 1 << 20, 8);
  SharedBodies bodies(4);
  const std::string old_text = pattern(10'000, 'a');
  // Same size, one byte apart at the very end: only a whole comparison tells them apart.
  std::string new_text = old_text;
  new_text.back() = '!';
  Buffer old_body = body_from(pool, old_text);
  Buffer new_body = body_from(pool, new_text);
  Buffer new_again = body_from(pool, new_text);
  SharedBodyRef old_ref = bodies.share(old_body);
  SharedBodyRef new_ref = bodies.share(new_body);
  SharedBodyRef new_again_ref = bodies.share(new_again);
  EXPECT_FALSE(new_body);
  EXPECT_FALSE(new_again);
  EXPECT_EQ(bodies.live_count(), 2u);
  EXPECT_EQ(old_ref.view(), old_text);
  EXPECT_EQ(new_ref.view(), new_text);
  EXPECT_EQ(new_again_ref.view().data(), new_ref.view().data());
  old_ref = SharedBodyRef{};
  EXPECT_EQ(bodies.live_count(), 1u);
  EXPECT_EQ(new_again_ref.view(), new_text);
}

TEST(SharedBodies, AFreedCopyIsNeverServedAgain) {
  BufferPool pool(4096, 1 << 20, 8);
  SharedBodies bodies(4);
  const std::string text = pattern(10'000, 'a');
  Buffer first = body_from(pool, text);
  SharedBodyRef ref = bodies.share(first);
  ref = SharedBodyRef{};
  ASSERT_EQ(bodies.live_count(), 0u);
  // The same bytes read again: this body becomes a copy of its own, in its own buffer.
  Buffer again = body_from(pool, text);
  const char* again_data = again.data();
  SharedBodyRef again_ref = bodies.share(again);
  EXPECT_EQ(again_ref.view().data(), again_data);
  EXPECT_EQ(bodies.live_count(), 1u);
}

// Loops on several threads, each with its own pool, waiting with the same page: one copy for
// all of them, whose references are then dropped on threads other than the ones that took them,
// while every pool is still there (as every loop is, until the server stops).
TEST(SharedBodies, EveryThreadSharesOneCopyAndAnyThreadMayDropIt) {
  constexpr int kThreads = 4;
  constexpr int kBodiesEach = 20;
  SharedBodies bodies(4);
  const std::string text = pattern(256 * 1024, 'a');
  std::vector<SharedBodyRef> refs[kThreads];
  std::barrier step(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      BufferPool pool(16 * 1024, 1 << 20, 8);
      for (int i = 0; i < kBodiesEach; ++i) {
        Buffer body = body_from(pool, text);
        refs[t].push_back(bodies.share(body));
      }
      step.arrive_and_wait(); // all shared
      step.arrive_and_wait(); // checked
      refs[(t + 1) % kThreads].clear();
      step.arrive_and_wait(); // all dropped, before any pool goes
    });
  }
  step.arrive_and_wait();
  EXPECT_EQ(bodies.live_count(), 1u);
  for (const auto& of_thread : refs) {
    for (const SharedBodyRef& ref : of_thread) {
      EXPECT_EQ(ref.view().data(), refs[0][0].view().data());
    }
  }
  step.arrive_and_wait();
  step.arrive_and_wait();
  EXPECT_EQ(bodies.live_count(), 0u);
  for (std::thread& thread : threads) {
    thread.join();
  }
}

} // namespace
} // namespace zelbor
