// The pool hands out slots for objects, reuses a freed slot first, spans chunks, and destroys
// whatever is still alive when it goes.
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

} // namespace
} // namespace zelbor
