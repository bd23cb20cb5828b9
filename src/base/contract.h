// Checks of how a class is used, for debug and sanitizer builds: a broken rule is named on
// stderr and the process aborts. Built with NDEBUG, a check compiles to nothing and its
// condition is not evaluated.
#pragma once

#ifdef NDEBUG

#define ZELBOR_EXPECT(condition, rule) static_cast<void>(sizeof(condition))

namespace zelbor {

class DebugFlag {
public:
  void set() {}
  void reset() {}
  bool is_set() const { return false; }
};

} // namespace zelbor

#else

#include <cstdio>
#include <cstdlib>

namespace zelbor::detail {

[[noreturn]] inline void broken_rule(const char* rule, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: broken rule: %s\n", file, line, rule);
  std::abort();
}

} // namespace zelbor::detail

namespace zelbor {

// A flag kept only in debug builds, for the bookkeeping of a check; built with NDEBUG it is
// empty and never set.
class DebugFlag {
public:
  void set() { set_ = true; }
  void reset() { set_ = false; }
  bool is_set() const { return set_; }

private:
  bool set_ = false;
};

} // namespace zelbor

#define ZELBOR_EXPECT(condition, rule)                                                             \
  ((condition) ? static_cast<void>(0) : ::zelbor::detail::broken_rule(rule, __FILE__, __LINE__))

#endif
