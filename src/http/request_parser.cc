// Request head parsing after RFC 9112. Where the RFC lets a server choose between tolerating
// and refusing a construct that two parties could read differently (bare LF, obs-fold,
// whitespace before a colon, Transfer-Encoding with Content-Length, several lengths), the
// parser refuses, so no peer in front of us can disagree about where a request ends.
#include "http/request_parser.h"

#include "http/char_classes.h"
#include "http/field_lists.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace zelbor::http {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// Assigned to clear a request, rather than a Request{} built in its place: GCC clears an
// aggregate of more than 80 bytes with `rep stos`, whose start-up alone costs about as much as
// reading a short request line.
constexpr Request kFreshRequest{};

// Where `c` first occurs in `text`, or npos. The pieces searched here (a method, a target, a
// field line) are a few dozen bytes long, too short for a call of memchr to pay.
std::size_t find_byte(std::string_view text, char c, std::size_t from = 0) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == c) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Where the first CR LF of `text` starts, or npos.
std::size_t find_crlf(std::string_view text) {
  for (std::size_t i = find_byte(text, '\r'); i != std::string_view::npos;
       i = find_byte(text, '\r', i + 1)) {
    if (i + 1 < text.size() && text[i + 1] == '\n') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The end of the run of bytes from `from` on that satisfy `predicate`.
template <class Predicate>
std::size_t span_of(std::string_view text, std::size_t from, Predicate predicate) {
  while (from < text.size() && predicate(text[from])) {
    ++from;
  }
  return from;
}

// Sixteen bytes tested at once (a vector extension of GCC and Clang: SSE2 on x86-64), and the
// outcome of a comparison of them: all ones where it holds, zero elsewhere.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Mask16 = signed char __attribute__((vector_size(16)));

// Which of the eight bytes loaded into `word` comes first in memory among those that are all
// ones; `word` has at least one.
std::size_t first_set_byte(std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(word)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(word)) / 8;
  }
}

// The end of the run of field-value bytes (chars::is_field_value) from `from` on. Values are
// most of a browser's head (user agents, accepted types), so they are tested 16 bytes at a
// time while 16 remain, and the rest one at a time by the table.
std::size_t span_of_field_value(std::string_view text, std::size_t from) {
  for (; text.size() - from >= sizeof(Bytes16); from += sizeof(Bytes16)) {
    Bytes16 block;
    std::memcpy(&block, text.data() + from, sizeof block);
    // Not field-value bytes: the controls other than HT, and DEL.
    const Mask16 stop = ((block < 0x20) & (block != 0x09)) | (block == 0x7F);
    std::uint64_t halves[2];
    std::memcpy(halves, &stop, sizeof halves);
    if (halves[0] != 0) {
      return from + first_set_byte(halves[0]);
    }
    if (halves[1] != 0) {
      return from + 8 + first_set_byte(halves[1]);
    }
  }
  return span_of(text, from, chars::is_field_value);
}

bool all_of(std::string_view text, bool (*predicate)(char)) {
  for (const char c : text) {
    if (!predicate(c)) {
      return false;
    }
  }
  return true;
}

bool is_decimal_digit(char c) {
  return c >= '0' && c <= '9';
}

// Percent signs in a path must introduce two hexadecimal digits (RFC 3986, section 2.1).
bool has_valid_escapes(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      if (i + 2 >= path.size() || !chars::is_hex_digit(path[i + 1]) ||
          !chars::is_hex_digit(path[i + 2])) {
        return false;
      }
      i += 2;
    }
  }
  return true;
}

void split_path_and_query(std::string_view path_and_query, Request& request) {
  const std::size_t question = find_byte(path_and_query, '?');
  request.path = path_and_query.substr(0, question);
  if (question != std::string_view::npos) {
    request.has_query = true;
    request.query = path_and_query.substr(question + 1);
  }
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_decimal_digit(c) || c == '+' ||
         c == '-' || c == '.';
}

// absolute-form: scheme "://" authority path-abempty [ "?" query ].
bool parse_absolute_target(std::string_view target, Request& request) {
  const std::size_t separator = target.find("://");
  if (separator == std::string_view::npos || separator == 0) {
    return false;
  }
  const std::string_view scheme = target.substr(0, separator);
  if (!(scheme[0] >= 'a' && scheme[0] <= 'z') && !(scheme[0] >= 'A' && scheme[0] <= 'Z')) {
    return false;
  }
  if (!all_of(scheme, is_scheme_char)) {
    return false;
  }
  std::string_view rest = target.substr(separator + 3);
  const std::size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.empty() || !all_of(authority, chars::is_host)) {
    return false;
  }
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  request.form = TargetForm::absolute;
  split_path_and_query(rest, request);
  return true;
}

bool parse_target(std::string_view target, Request& request) {
  bool escaped = false;
  for (const char c : target) {
    if (!chars::is_target(c) || c == '#') {
      return false;
    }
    escaped = escaped || c == '%';
  }
  if (target.empty()) {
    return false;
  }
  request.target = target;
  if (target == "*") {
    request.form = TargetForm::asterisk;
    return true;
  }
  if (target.front() == '/') {
    request.form = TargetForm::origin;
    split_path_and_query(target, request);
  } else if (request.method == "CONNECT") {
    // authority-form (RFC 9112, section 3.2.3): only CONNECT uses it.
    if (!all_of(target, chars::is_host)) {
      return false;
    }
    request.form = TargetForm::authority;
    return true;
  } else if (!parse_absolute_target(target, request)) {
    return false;
  }
  return !escaped || has_valid_escapes(request.path);
}

RequestError parse_request_line(std::string_view line, Request& request) {
  // A method that is not all token bytes up to the first space is malformed, as is one
  // without a space after it: one pass over the token bytes tells both.
  const std::size_t method_end = span_of(line, 0, chars::is_tchar);
  if (method_end == 0 || method_end == line.size() || line[method_end] != ' ') {
    return RequestError::malformed;
  }
  request.method = line.substr(0, method_end);
  const std::string_view rest = line.substr(method_end + 1);
  const std::size_t target_end = find_byte(rest, ' ');
  if (target_end == std::string_view::npos) {
    return RequestError::malformed;
  }
  const std::string_view target = rest.substr(0, target_end);
  const std::string_view version = rest.substr(target_end + 1);
  // HTTP-version = "HTTP/" DIGIT "." DIGIT (RFC 9112, section 2.3).
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !is_decimal_digit(version[5]) ||
      version[6] != '.' || !is_decimal_digit(version[7])) {
    return RequestError::malformed;
  }
  if (version[5] != '1') {
    return RequestError::unsupported_version;
  }
  request.version_minor = version[7] == '0' ? 0 : 1;
  if (!parse_target(target, request)) {
    return RequestError::malformed;
  }
  return RequestError::none;
}

// Facts about the fields that are judged only once every line has been read, so that a bad
// field line anywhere in the head is reported before them.
struct FramingFields {
  int host_count = 0;
  bool host_invalid = false;
  bool content_length_seen = false;
  bool content_length_invalid = false;
  std::uint64_t content_length = 0;
  bool transfer_encoding_seen = false;
  int chunked_count = 0;
  int other_coding_count = 0;
};

bool parse_decimal(std::string_view digits, std::uint64_t& value) {
  if (digits.empty() || digits.size() > 18 || !all_of(digits, is_decimal_digit)) {
    return false; // 18 digits keep every accepted length below 2^63
  }
  value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

void note_content_length(std::string_view value, FramingFields& fields) {
  bool any = false;
  for_each_list_element(value, [&](std::string_view element) {
    std::uint64_t length = 0;
    any = true;
    if (!parse_decimal(element, length)) {
      fields.content_length_invalid = true;
    } else if (fields.content_length_seen && length != fields.content_length) {
      fields.content_length_invalid = true; // differing lengths (RFC 9112, section 6.3)
    }
    fields.content_length_seen = true;
    fields.content_length = length;
  });
  if (!any) {
    fields.content_length_seen = true;
    fields.content_length_invalid = true;
  }
}

void note_transfer_encoding(std::string_view value, FramingFields& fields) {
  fields.transfer_encoding_seen = true;
  for_each_list_element(value, [&](std::string_view coding) {
    if (chars::equals_ignoring_case(coding, "chunked")) {
      ++fields.chunked_count;
    } else {
      ++fields.other_coding_count;
    }
  });
}

void note_connection(std::string_view value, Request& request) {
  for_each_list_element(value, [&](std::string_view option) {
    if (chars::equals_ignoring_case(option, "close")) {
      request.connection_close = true;
    } else if (chars::equals_ignoring_case(option, "keep-alive")) {
      request.connection_keep_alive = true;
    }
  });
}

// Takes note of the fields that frame the request or decide its connection; `name` and
// `value` (trimmed) have been validated.
void note_field(std::string_view name, std::string_view value, Request& request,
                FramingFields& fields) {
  switch (name.size()) {
  case 4:
    if (chars::equals_ignoring_case(name, "host")) {
      ++fields.host_count;
      fields.host_invalid = fields.host_invalid || !all_of(value, chars::is_host);
    }
    break;
  case 6:
    // A 100-continue expectation in an HTTP/1.0 request is ignored (RFC 9110, section
    // 10.1.1): such a client cannot be waiting for the interim reply.
    if (chars::equals_ignoring_case(name, "expect") && request.version_minor != 0) {
      request.expect_continue = chars::equals_ignoring_case(value, "100-continue");
    }
    break;
  case 10:
    if (chars::equals_ignoring_case(name, "connection")) {
      note_connection(value, request);
    }
    break;
  case 14:
    if (chars::equals_ignoring_case(name, "content-length")) {
      note_content_length(value, fields);
    }
    break;
  case 17:
    if (chars::equals_ignoring_case(name, "transfer-encoding")) {
      note_transfer_encoding(value, fields);
    }
    break;
  default:
    break;
  }
}

RequestError parse_field_line(std::string_view line, Request& request, FramingFields& fields) {
  if (line.front() == ' ' || line.front() == '\t') {
    return RequestError::malformed; // obs-fold, or whitespace before the first field
  }
  const std::size_t colon = find_byte(line, ':');
  if (colon == std::string_view::npos) {
    return RequestError::malformed;
  }
  const std::string_view name = line.substr(0, colon);
  // Whitespace between the name and the colon is a non-token byte (RFC 9112, section 5.1).
  if (name.empty() || !all_of(name, chars::is_tchar)) {
    return RequestError::invalid_header_name;
  }
  const std::string_view value = trim_whitespace(line.substr(colon + 1));
  if (!all_of(value, chars::is_field_value)) {
    return RequestError::invalid_header_value;
  }
  note_field(name, value, request, fields);
  return RequestError::none;
}

// The usual field line, read in one pass: a token, a colon, then field-value bytes (OWS
// included) up to CR LF. Gives the length of the line without its CR LF and the colon's place,
// or npos for any other line, which parse_field_line then judges. Neither a token nor a value
// holds a CR, so the CR LF found is the first one: the line is the one parse_field_line would
// be given, and every check it makes passes on it.
std::size_t plain_field_line(std::string_view rest, std::size_t& colon) {
  colon = span_of(rest, 0, chars::is_tchar);
  if (colon == 0 || colon == rest.size() || rest[colon] != ':') {
    return std::string_view::npos;
  }
  const std::size_t end = span_of_field_value(rest, colon + 1);
  if (end + 1 >= rest.size() || rest[end] != '\r' || rest[end + 1] != '\n') {
    return std::string_view::npos;
  }
  return end;
}

RequestError judge_fields(const FramingFields& fields, Request& request) {
  // RFC 9112, section 3.2: an HTTP/1.1 request needs exactly one valid Host.
  if (fields.host_count == 0 && request.version_minor == 1 && request.method != "CONNECT") {
    return RequestError::missing_host;
  }
  if (fields.host_count > 1 || fields.host_invalid) {
    return RequestError::malformed_host;
  }
  if (fields.transfer_encoding_seen) {
    // RFC 9112, section 6.1: HTTP/1.0 framing with Transfer-Encoding is faulty, and one with
    // Content-Length as well is a smuggling attempt; both are refused.
    if (request.version_minor == 0 || fields.content_length_seen) {
      return RequestError::malformed;
    }
    if (fields.other_coding_count > 0) {
      return RequestError::unsupported_transfer_encoding;
    }
    if (fields.chunked_count != 1) {
      return RequestError::malformed; // empty, or chunked applied twice
    }
    request.framing = BodyFraming::chunked;
    return RequestError::none;
  }
  if (fields.content_length_seen) {
    if (fields.content_length_invalid) {
      return RequestError::malformed;
    }
    request.content_length = fields.content_length;
    request.framing = fields.content_length > 0 ? BodyFraming::content_length : BodyFraming::none;
  }
  return RequestError::none;
}

} // namespace

HeadScan find_head_end(std::string_view input, std::size_t& scanned) {
  HeadScan scan;
  while (scan.start + 1 < input.size() && input[scan.start] == '\r' &&
         input[scan.start + 1] == '\n') {
    scan.start += 2;
  }
  std::size_t position = scanned > scan.start ? scanned : scan.start;
  while (position < input.size()) {
    const void* found = std::memchr(input.data() + position, '\n', input.size() - position);
    if (found == nullptr) {
      break;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - input.data());
    if (lf == 0 || input[lf - 1] != '\r') {
      scan.kind = HeadScan::Kind::malformed; // bare LF
      return scan;
    }
    if (lf >= scan.start + 3 && input[lf - 2] == '\n' && input[lf - 3] == '\r') {
      scan.kind = HeadScan::Kind::complete;
      scan.length = lf + 1 - scan.start;
      return scan;
    }
    position = lf + 1;
  }
  scanned = input.size();
  return scan;
}

RequestError parse_request_head(std::string_view head, Request& request) {
  request = kFreshRequest;
  const std::size_t line_end = find_crlf(head);
  if (line_end == std::string_view::npos) {
    return RequestError::malformed;
  }
  if (const RequestError error = parse_request_line(head.substr(0, line_end), request);
      error != RequestError::none) {
    return error;
  }
  // Field lines run up to the final blank line; the head ends in CRLF CRLF.
  const std::size_t fields_begin = line_end + kCrlf.size();
  const std::size_t fields_end = head.size() - kCrlf.size();
  request.field_block = fields_begin <= fields_end
                            ? head.substr(fields_begin, fields_end - fields_begin)
                            : std::string_view{};
  FramingFields fields;
  std::string_view rest = request.field_block;
  while (!rest.empty()) {
    std::size_t colon = 0;
    std::size_t end = plain_field_line(rest, colon);
    if (end != std::string_view::npos) {
      note_field(rest.substr(0, colon), trim_whitespace(rest.substr(colon + 1, end - colon - 1)),
                 request, fields);
    } else {
      end = find_crlf(rest);
      if (end == std::string_view::npos || end == 0) {
        return RequestError::malformed;
      }
      if (const RequestError error = parse_field_line(rest.substr(0, end), request, fields);
          error != RequestError::none) {
        return error;
      }
    }
    rest.remove_prefix(end + kCrlf.size());
  }
  return judge_fields(fields, request);
}

std::string_view Request::field(std::string_view name) const {
  std::string_view rest = field_block;
  while (!rest.empty()) {
    const std::size_t end = rest.find(kCrlf);
    const std::string_view line = rest.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        chars::equals_ignoring_case(line.substr(0, colon), name)) {
      return trim_whitespace(line.substr(colon + 1));
    }
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + kCrlf.size());
  }
  return {};
}

} // namespace zelbor::http
