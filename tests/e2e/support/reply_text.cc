// Building requests and taking replies apart, as raw bytes, for the end-to-end tests.
#include "e2e/support/server_process.h"

#include <cstdlib>
#include <regex>

namespace zelbor::e2e {

// Puts requests together and splits replies at the first blank line, working on plain strings with
// no socket. reply_head keeps that blank line and reply_body starts after it, so the two add up to
// the raw reply unless the body is chunked. mask_date and reply_body both rely on reply_head to
// keep header searches out of the body.
std::string request(std::string_view method, std::string_view target,
                    std::string_view extra_headers, std::string_view version) {
  std::string text;
  text.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  text.append("Host: localhost\r\n");
  // Each extra line must bring its own "\r\n"; the one appended next is the blank line that ends
  // the head.
  text.append(extra_headers);
  text.append("\r\n");
  return text;
}

std::string mask_date(const std::string& reply, bool* date_ok) {
  static const std::regex date_line(
      "\r\nDate: ((Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "GMT)\r\n");
  std::smatch match;
  // The head is a prefix of the reply, so match positions found in it also hold in the full text.
  const std::string head = reply_head(reply);
  if (!std::regex_search(head, match, date_line)) {
    if (date_ok != nullptr) {
      *date_ok = false;
    }
    return reply;
  }
  if (date_ok != nullptr) {
    *date_ok = true;
  }
  std::string masked = reply;
  masked.replace(static_cast<std::size_t>(match.position(1)),
                 static_cast<std::size_t>(match.length(1)), "<date>");
  return masked;
}

std::string reply_head(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? reply : reply.substr(0, end + 4);
}

std::string reply_body(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) {
    return {};
  }
  std::string body = reply.substr(end + 4);
  if (reply_head(reply).find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos) {
    return body;
  }
  std::string decoded;
  std::size_t position = 0;
  while (position < body.size()) {
    const std::size_t line_end = body.find("\r\n", position);
    if (line_end == std::string::npos) {
      break;
    }
    const std::size_t size = std::strtoull(body.c_str() + position, nullptr, 16);
    if (size == 0) {
      break;
    }
    // append stops at the end of body, so a truncated last chunk still gives the bytes that came.
    decoded.append(body, line_end + 2, size);
    position = line_end + 2 + size + 2;
  }
  return decoded;
}

} // namespace zelbor::e2e
