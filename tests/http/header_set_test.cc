// Reply header fields: canonical names, lookups in any letter case, replacing and removing
// every value of a name, name order, and values that cannot break the header block.
#include "http/header_set.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace zelbor::http {
namespace {

using namespace std::string_literals;

// Only the start of the name and a hyphen begin a new word, whose first character is raised while
// the rest are lowered. So "x_y.z" becomes "X_y.z", and in "1st-try" the digit takes the first
// place and the "s" stays small. One character outside the token set leaves the whole name
// untouched.
TEST(HeaderSet, CanonicalNames) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-content-type-options", "X-Content-Type-Options"},
      {"wWw-aUTHENTICATE", "Www-Authenticate"},
      {"date", "Date"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"x-", "X-"},
      {"x_y.z", "X_y.z"},
      {"1st-try", "1st-Try"},
      {"", ""},
      // Not a token: left exactly as given.
      {"bad name", "bad name"},
      {"x:y", "x:y"},
      {"caf\xc3\xa9-x", "caf\xc3\xa9-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_header_name(c.name), c.expected);
  }
}

// Lines come out in sorted() order, not insertion order. The fields are reached by pointer, so
// their text is copied out here and later changes to the set cannot affect a list already taken.
std::vector<std::string> listed(const HeaderSet& headers) {
  std::vector<std::string> lines;
  for (const HeaderSet::Field* field : headers.sorted()) {
    lines.push_back(field->name + ": " + field->value);
  }
  return lines;
}

TEST(HeaderSet, SetReplacesEveryValueAndAddKeepsThem) {
  HeaderSet headers;
  EXPECT_TRUE(headers.empty());
  headers.add("vary", "a");
  headers.add("VARY", "b");
  EXPECT_EQ(listed(headers), (std::vector<std::string>{"Vary: a", "Vary: b"}));
  // Fatal on null, since the next line dereferences the result. With two values stored, find()
  // gives the one added first.
  ASSERT_NE(headers.find("Vary"), nullptr);
  EXPECT_EQ(*headers.find("vAry"), "a");
  headers.set("Vary", "c");
  EXPECT_EQ(listed(headers), (std::vector<std::string>{"Vary: c"}));
  EXPECT_FALSE(headers.empty());
}

TEST(HeaderSet, RemoveTakesEveryValueInAnyCase) {
  HeaderSet headers;
  headers.add("Content-Length", "1");
  headers.add("content-length", "2");
  headers.set("Content-Type", "text/plain");
  headers.remove("CONTENT-LENGTH");
  EXPECT_FALSE(headers.contains("Content-Length"));
  EXPECT_EQ(headers.find("content-length"), nullptr);
  EXPECT_TRUE(headers.contains("content-type"));
  // Removing a name that is not there changes nothing.
  headers.remove("Missing");
  headers.remove("Content-Type");
  EXPECT_TRUE(headers.empty());
  EXPECT_FALSE(headers.contains("Content-Typ"));
}

TEST(HeaderSet, SortsByNameKeepingTheOrderOfValues) {
  HeaderSet headers;
  headers.set("x-zeta", "1");
  // "second" is added before "first" so that sorting by value as well as name, or reordering equal
  // names, would show.
  headers.add("Set-Cookie", "second");
  headers.set("Age", "3");
  headers.add("set-cookie", "first");
  headers.set("Content-Type", "t");
  headers.set("Cache-Control", "c");
  EXPECT_EQ(listed(headers),
            (std::vector<std::string>{"Age: 3", "Cache-Control: c", "Content-Type: t",
                                      "Set-Cookie: second", "Set-Cookie: first", "X-Zeta: 1"}));
}

TEST(HeaderSet, ValuesCannotSplitTheHeaderBlock) {
  HeaderSet headers;
  // CR and LF each turn into one space, so "\r\n" leaves two and the would-be cookie stays inside
  // the Location value.
  headers.set("Location", "/a\r\nSet-Cookie: evil=1");
  // The s suffix keeps the NUL and the "d" behind it; a plain literal would end at "c".
  headers.add("X", "a\nb\rc\0d"s);
  EXPECT_EQ(listed(headers),
            (std::vector<std::string>{"Location: /a  Set-Cookie: evil=1", "X: a b c d"}));
}

} // namespace
} // namespace zelbor::http
