// The header fields a handler sets on its reply, keyed by canonical name ("Content-Type").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelbor::http {

// "content-type" -> "Content-Type": the first letter and each letter after a hyphen upper
// case, the rest lower case. A name with bytes outside the token set is left as it is.
std::string canonical_header_name(std::string_view name);

class HeaderSet {
public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Replaces every value of `name` with `value`.
  void set(std::string_view name, std::string_view value);
  // Adds one more value for `name`.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The first value of `name`, or nullptr. Inline for the usual reply, whose handler set no
  // field: the reply writer asks after several names for every reply.
  const std::string* find(std::string_view name) const {
    return fields_.empty() ? nullptr : find_set(name);
  }
  bool empty() const { return fields_.empty(); }

  // The fields in ascending order of name (values of one name in the order they were added).
  std::vector<const Field*> sorted() const;

private:
  const std::string* find_set(std::string_view name) const;

  std::vector<Field> fields_;
};

} // namespace zelbor::http
