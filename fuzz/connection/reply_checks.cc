// Parses the server's replies and checks each against the reply the request parser predicts.
#include "fuzz/connection/reply_checks.h"

#include "fuzz/fuzz_target.h"
#include "http/http_date.h"
#include "http/refusals.h"
#include "http/status_text.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <system_error>

namespace zelbor::fuzz::connection {

namespace {

using http::RequestError;

// Folds ASCII letters only, whatever the locale: 'A' (65) plus 32 is 'a' (97).
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// The views point into the server's output, which must outlive this struct. If a field is
// repeated, the last value is kept; only Date is counted.
struct ReplyHead {
  int version_minor = 1;
  int status = 0;
  std::optional<std::string_view> content_length;
  std::optional<std::string_view> transfer_encoding;
  std::optional<std::string_view> connection;
  std::optional<std::string_view> location;
  int date_count = 0;
  std::vector<std::string_view> names; // in the order sent
};

// Parses "HTTP/1.x ddd reason" and the field lines of `head` (which ends in CRLF CRLF).
ReplyHead parse_reply_head(std::string_view head) {
  ReplyHead reply;
  // "HTTP/1.1 200 " is 13 bytes long, so this check also makes the fixed indexes below valid.
  ZELBOR_FUZZ_CHECK(head.size() >= 13 && head.substr(0, 7) == "HTTP/1.");
  ZELBOR_FUZZ_CHECK((head[7] == '0' || head[7] == '1') && head[8] == ' ' && head[12] == ' ');
  reply.version_minor = head[7] - '0';
  // Requiring the end at offset 12 rejects a code such as "20x", and the lower bound rejects
  // "-10", which from_chars would read.
  const auto [end, error] = std::from_chars(head.data() + 9, head.data() + 12, reply.status);
  ZELBOR_FUZZ_CHECK(error == std::errc{} && end == head.data() + 12 && reply.status >= 100);
  std::string_view rest = head.substr(head.find("\r\n") + 2);
  // The last two bytes are the CRLF of the empty line, which ends the loop. Each field line before
  // it has its own CRLF, so the search for the line end succeeds.
  while (rest.size() > 2) {
    const std::size_t line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    const std::size_t colon = line.find(": ");
    ZELBOR_FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    ZELBOR_FUZZ_CHECK(name.find_first_of(" \t\r\n") == std::string_view::npos);
    ZELBOR_FUZZ_CHECK(value.find_first_of("\r\n") == std::string_view::npos);
    reply.names.push_back(name);
    if (equals_ignoring_case(name, "Content-Length")) {
      reply.content_length = value;
    } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
      reply.transfer_encoding = value;
    } else if (equals_ignoring_case(name, "Connection")) {
      reply.connection = value;
    } else if (equals_ignoring_case(name, "Location")) {
      reply.location = value;
    } else if (equals_ignoring_case(name, "Date")) {
      ++reply.date_count;
    }
    rest.remove_prefix(line_end + 2);
  }
  return reply;
}

// The handler's fields in ascending order of name, then those the writer adds, in its order.
void check_field_order(const std::vector<std::string_view>& names) {
  static constexpr std::string_view kAdded[] = {"Date", "Content-Length", "Content-Type",
                                                "Connection", "Transfer-Encoding"};
  // Date is the first field the writer adds, so it separates the handler's fields from the
  // writer's. The sort compares bytes, and equal names may stand side by side.
  const auto date = std::find(names.begin(), names.end(), "Date");
  ZELBOR_FUZZ_CHECK(date != names.end());
  ZELBOR_FUZZ_CHECK(std::is_sorted(names.begin(), date));
  // Walks kAdded forward only, skipping fields that were not sent. Date, Content-Length,
  // Connection match at 0, 1 and 3; Connection followed by Content-Type runs off the table and
  // fails. Stepping past each match also rejects a repeated field.
  std::size_t next = 0;
  for (auto name = date; name != names.end(); ++name) {
    while (next < std::size(kAdded) && kAdded[next] != *name) {
      ++next;
    }
    ZELBOR_FUZZ_CHECK(next < std::size(kAdded));
    ++next;
  }
}

// The whole text must be a number: from_chars takes no "0x" prefix or sign here, reports overflow
// as an error, and stops early at a chunk extension, which then fails the end check.
std::size_t parse_length(std::string_view text, int base) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  ZELBOR_FUZZ_CHECK(!text.empty() && error == std::errc{} && end == text.data() + text.size());
  return value;
}

// Decodes a chunked body at the start of `stream`; returns the payload, and the bytes used in
// `used`.
std::string decode_chunked(std::string_view stream, std::size_t& used) {
  // For "5\r\nhello\r\n0\r\n\r\n" the payload starts at 3, the next size line at 10 and the final
  // CRLF at 13, so `used` is 15 and the next reply would begin there.
  std::string payload;
  std::size_t position = 0;
  while (true) {
    const std::size_t line_end = stream.find("\r\n", position);
    ZELBOR_FUZZ_CHECK(line_end != std::string_view::npos);
    const std::size_t size = parse_length(stream.substr(position, line_end - position), 16);
    position = line_end + 2;
    if (size == 0) {
      ZELBOR_FUZZ_CHECK(stream.substr(position, 2) == "\r\n"); // the writer sends no trailers
      used = position + 2;
      return payload;
    }
    // Checked before the append because substr silently shortens a range that runs past the end,
    // which would hide a truncated chunk.
    ZELBOR_FUZZ_CHECK(stream.size() >= position + size + 2);
    payload.append(stream.substr(position, size));
    ZELBOR_FUZZ_CHECK(stream.substr(position + size, 2) == "\r\n");
    position += size + 2;
  }
}

// Compares everything that is left, not just a prefix, so a refusal with even one byte after it is
// not recognised.
bool is_refusal(std::string_view rest, const std::vector<RequestError>& refusals) {
  for (const RequestError error : refusals) {
    if (rest == http::refusal_for(error)) {
      return true;
    }
  }
  return false;
}

// Checks one answer at the start of `stream`; returns the bytes it took and whether it closes.
std::size_t check_answer(std::string_view stream, const ExpectedAnswer& expected, bool& closes) {
  const std::size_t head_end = stream.find("\r\n\r\n");
  ZELBOR_FUZZ_CHECK(head_end != std::string_view::npos);
  // The 4 keeps the empty line in the head, as parse_reply_head needs it to stop.
  const ReplyHead reply = parse_reply_head(stream.substr(0, head_end + 4));
  ZELBOR_FUZZ_CHECK(reply.version_minor == expected.version_minor);
  ZELBOR_FUZZ_CHECK(expected.status == 0 || reply.status == expected.status);
  ZELBOR_FUZZ_CHECK(reply.date_count == 1);
  check_field_order(reply.names);
  ZELBOR_FUZZ_CHECK(!(reply.content_length && reply.transfer_encoding));
  const bool listed_close = reply.connection && equals_ignoring_case(*reply.connection, "close");
  const bool kept_alive = reply.connection && equals_ignoring_case(*reply.connection, "keep-alive");
  // Without a Connection field, HTTP/1.1 stays open and HTTP/1.0 closes.
  closes = listed_close || (reply.version_minor == 0 && !kept_alive);

  const std::string_view after_head = stream.substr(head_end + 4);
  std::size_t used = 0;
  std::string body;
  // Must come before the framing fields are used: a reply to HEAD may give the Content-Length of a
  // body it does not send, and reading that many bytes would swallow the next reply.
  if (expected.head_method || !http::status_allows_body(reply.status)) {
    used = 0;
  } else if (reply.transfer_encoding) {
    ZELBOR_FUZZ_CHECK(reply.version_minor == 1 && *reply.transfer_encoding == "chunked");
    body = decode_chunked(after_head, used);
  } else if (reply.content_length) {
    used = parse_length(*reply.content_length, 10);
    ZELBOR_FUZZ_CHECK(after_head.size() >= used);
    body.assign(after_head.substr(0, used));
  } else {
    ZELBOR_FUZZ_CHECK(closes); // delimited by closing, which the reply has to announce
    used = after_head.size();
    body.assign(after_head);
  }
  // A reply to HEAD has no body to compare, though its status and location are still checked.
  if (expected.body && !expected.head_method) {
    ZELBOR_FUZZ_CHECK(body == *expected.body);
  }
  if (expected.location) {
    ZELBOR_FUZZ_CHECK(reply.location && *reply.location == *expected.location);
  }
  ZELBOR_FUZZ_CHECK(!expected.must_close || closes);
  return head_end + 4 + used;
}

} // namespace

// True when each step allows exactly one outcome. A step with both a refusal and an answer depends
// on how the bytes arrive, so two runs over the same input may then rightly differ. An empty list
// is unambiguous.
bool unambiguous(const std::vector<Step>& steps) {
  return std::all_of(steps.begin(), steps.end(), [](const Step& step) {
    return step.refusals.size() + (step.answer ? 1 : 0) == 1;
  });
}

// Makes outputs produced at different times comparable. The min covers text that ends inside a
// date; a full-length run of 'D' is written even then, so the text can grow. A body containing the
// same marker is masked as well.
std::string mask_dates(std::string text) {
  constexpr std::string_view kDate = "\r\nDate: ";
  for (std::size_t at = text.find(kDate); at != std::string::npos; at = text.find(kDate, at + 1)) {
    const std::size_t value = at + kDate.size();
    text.replace(value, std::min(http::kImfFixdateLength, text.size() - value),
                 http::kImfFixdateLength, 'D');
  }
  return text;
}

// Matches replies to steps one for one and in order. Each reply's length comes from its own
// framing, so a wrong length shows up as a bad start of the next reply.
void check_output(std::string_view output, const std::vector<Step>& steps) {
  std::size_t position = 0;
  std::size_t replies = 0;
  bool closed = false;
  while (position < output.size()) {
    // Nothing may follow a refusal or a reply that announced the close.
    ZELBOR_FUZZ_CHECK(!closed);
    // Never more replies than the requests the parser finds.
    ZELBOR_FUZZ_CHECK(replies < steps.size());
    const Step& step = steps[replies];
    const std::string_view rest = output.substr(position);
    ZELBOR_FUZZ_CHECK(rest.substr(0, 7) == "HTTP/1.");
    // Refusals are tried first because a step may allow both outcomes. When none matches, the step
    // must have an answer, and check_answer then sets `closed` for the next round.
    if (is_refusal(rest, step.refusals)) {
      position = output.size();
      closed = true;
    } else {
      ZELBOR_FUZZ_CHECK(step.answer.has_value());
      position += check_answer(rest, *step.answer, closed);
    }
    ++replies;
  }
  // Replies stop early only after one that said the connection closes.
  ZELBOR_FUZZ_CHECK(replies == steps.size() || (replies > 0 && closed));
}
} // namespace zelbor::fuzz::connection
