// The pool hands out slots for objects, reuses a freed slot first, spans chunks, destroys
// whatever is still alive when it goes, and frees the chunks that emptied while keeping the
// slots of the others usable.
#include "base/object_pool.h"

#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace zelbor {
namespace {

struct Counted {
  Counted(int* alive, int number) : alive_(alive), value(number) { ++*alive_; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --*alive_; }
  int* alive_;
  int value;
};

TEST(ObjectPool, ReusesSlotsSpansChunksAndDestroysTheLiving) {
  int alive = 0;
  {
    ObjectPool<Counted, 4> pool;
    std::vector<Counted*> made;
    for (int i = 0; i < 10; ++i) { // three chunks of four
      made.push_back(pool.create(&alive, i));
      ASSERT_NE(made.back(), nullptr);
    }
    EXPECT_EQ(alive, 10);
    EXPECT_EQ(std::set<Counted*>(made.begin(), made.end()).size(), 10u);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(made[static_cast<std::size_t>(i)]->value, i);
    }
    pool.destroy(made[5]);
    pool.destroy(made[9]);
    EXPECT_EQ(alive, 8);
    Counted* again = pool.create(&alive, 42);
    EXPECT_EQ(again, made[9]); // the slot freed last comes back first
    EXPECT_EQ(again->value, 42);
    EXPECT_EQ(pool.create(&alive, 43), made[5]);
  }
  EXPECT_EQ(alive, 0); // the pool destroyed the ten still alive
}

TEST(ObjectPool, FreesEmptyChunksAndKeepsTheOthersUsable) {
  int alive = 0;
  ObjectPool<Counted, 4> pool;
  std::vector<Counted*> made;
  for (int i = 0; i < 12; ++i) { // three chunks of four
    made.push_back(pool.create(&alive, i));
  }
  EXPECT_EQ(pool.release_empty_chunks(), 0u);
  // Empties every chunk but one, where one object stays.
  Counted* kept = made[6];
  for (Counted* object : made) {
    if (object != kept) {
      pool.destroy(object);
    }
  }
  EXPECT_FALSE(pool.holds_empty_chunks());
  EXPECT_GT(pool.release_empty_chunks(), 0u);
  EXPECT_EQ(kept->value, 6);
  // Its chunk's three free slots come first, then a new chunk.
  std::set<Counted*> reused;
  for (int i = 0; i < 5; ++i) {
    Counted* object = pool.create(&alive, 100 + i);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->value, 100 + i);
    reused.insert(object);
  }
  EXPECT_EQ(reused.size(), 5u);
  EXPECT_FALSE(reused.contains(kept));
  EXPECT_EQ(pool.size(), 6u);
  EXPECT_EQ(alive, 6);
}

} // namespace
} // namespace zelbor
