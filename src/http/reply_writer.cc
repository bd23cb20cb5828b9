// Framing decisions are all taken in send_header, at the moment the header block leaves: that
// is the one point where the writer knows whether the handler has returned (so whether the
// whole body is known) and what the first body bytes are.
#include "http/reply_writer.h"

#include "http/field_lists.h"
#include "http/status_text.h"
#include "sniff/content_sniffer.h"

#include <charconv>
#include <cstring>
#include <span>
#include <string>

namespace zelbor::http {
namespace {

// Copies what a header block holds so far, and `text`, into `spill`.
[[gnu::noinline]] void spill_text(std::string& spill, std::string_view written,
                                  std::string_view text) {
  if (!written.empty()) {
    spill.assign(written);
  }
  spill.append(text);
}

// The header block is assembled in a stack buffer and handed to the sink in one piece; it
// spills to a string only for handlers that set unusually many or long fields. Appending is
// inline, so that the fixed pieces (": ", CR LF, the field names the writer adds) are copied
// as the few stores their known lengths need rather than through a call each; and the text
// keeps only pointers into memory it does not own, so that they can stay in registers: a text
// that held its buffer stored and loaded its place once more for every piece.
class HeaderText {
public:
  HeaderText(std::span<char> buffer, std::string& spill)
      : begin_(buffer.data()), at_(buffer.data()), end_(buffer.data() + buffer.size()),
        spill_(spill) {}

  void add(std::string_view text) {
    if (text.size() <= static_cast<std::size_t>(end_ - at_)) {
      if (!text.empty()) { // an empty view may carry a null pointer, which memcpy must not get
        std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
      }
      return;
    }
    // Once spilled, the buffer is left with no room, and every later piece comes here.
    spill_text(spill_, {begin_, static_cast<std::size_t>(at_ - begin_)}, text);
    begin_ = at_ = end_ = nullptr;
  }
  void add_number(std::uint64_t value) {
    // Formatted in place where it fits: digits formatted elsewhere and copied in are read
    // back, in wider loads, right after their byte-wide stores, which the processor cannot
    // forward and waits out.
    constexpr std::size_t kMaxDigits = 20;
    if (kMaxDigits <= static_cast<std::size_t>(end_ - at_)) {
      at_ = std::to_chars(at_, at_ + kMaxDigits, value).ptr;
      return;
    }
    char digits[kMaxDigits];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    add({digits, static_cast<std::size_t>(result.ptr - digits)});
  }
  void add_field(std::string_view name, std::string_view value) {
    add(name);
    add(": ");
    add(value);
    add("\r\n");
  }
  std::string_view text() const {
    return begin_ == nullptr ? std::string_view{spill_}
                             : std::string_view{begin_, static_cast<std::size_t>(at_ - begin_)};
  }

private:
  char* begin_;
  char* at_;
  char* end_;
  std::string& spill_;
};

bool lists_close(const std::string* connection) {
  return connection != nullptr && list_has_token(*connection, "close");
}

} // namespace

void ReplyWriter::set_status(int code) {
  if (status_ == 0 && !header_sent_) {
    status_ = code;
  }
}

void ReplyWriter::take_in_held() {
  if (held_) {
    std::memcpy(buffer_, held_.data(), held_.size());
    buffered_ = held_.size();
    held_ = Buffer{};
  }
}

void ReplyWriter::write(std::string_view bytes) {
  set_status(200);
  take_in_held();
  // Bytes that fit are held; a write that does not fit goes straight out when nothing is
  // held, and otherwise tops up the buffer, flushes it and carries on with the rest.
  while (!bytes.empty()) {
    const std::size_t space = kBufferBytes - buffered_;
    if (bytes.size() <= space) {
      std::memcpy(buffer_ + buffered_, bytes.data(), bytes.size());
      buffered_ += bytes.size();
      break;
    }
    if (buffered_ == 0) {
      if (!header_sent_) {
        send_header(bytes, false);
      }
      send_body(bytes);
      break;
    }
    std::memcpy(buffer_ + buffered_, bytes.data(), space);
    buffered_ = kBufferBytes;
    flush_buffer();
    bytes.remove_prefix(space);
  }
}

void ReplyWriter::write(Buffer bytes) {
  set_status(200);
  if (buffered_ == 0 && !held_ && bytes.size() != 0 && bytes.size() <= kBufferBytes) {
    held_ = std::move(bytes);
    return;
  }
  take_in_held();
  if (buffered_ + bytes.size() <= kBufferBytes) {
    std::memcpy(buffer_ + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
    return;
  }
  if (buffered_ != 0) {
    const std::size_t space = kBufferBytes - buffered_;
    std::memcpy(buffer_ + buffered_, bytes.data(), space);
    buffered_ = kBufferBytes;
    flush_buffer();
    bytes.drop_front(space);
    if (bytes.size() <= kBufferBytes) {
      std::memcpy(buffer_, bytes.data(), bytes.size());
      buffered_ = bytes.size();
      return;
    }
  }
  if (!header_sent_) {
    send_header(bytes.view(), false);
  }
  send_body(std::move(bytes));
}

void ReplyWriter::finish() {
  if (finished_) {
    return;
  }
  finished_ = true;
  const std::string_view rest = held_ ? held_.view() : std::string_view{buffer_, buffered_};
  if (!header_sent_) {
    send_header(rest, true);
  }
  send_body(rest);
  buffered_ = 0;
  held_ = Buffer{};
  if (chunked_) {
    sink_.append("0\r\n\r\n");
  }
}

void ReplyWriter::flush_buffer() {
  if (!header_sent_) {
    send_header({buffer_, buffered_}, false);
  }
  send_body({buffer_, buffered_});
  buffered_ = 0;
}

void ReplyWriter::send_chunk_size(std::size_t bytes) {
  char line[24];
  auto result = std::to_chars(line, line + sizeof line - 2, bytes, 16);
  *result.ptr++ = '\r';
  *result.ptr++ = '\n';
  sink_.append({line, static_cast<std::size_t>(result.ptr - line)});
}

void ReplyWriter::send_body(std::string_view bytes) {
  if (drop_body_ || bytes.empty()) {
    return;
  }
  if (chunked_) {
    send_chunk_size(bytes.size());
    sink_.append(bytes);
    sink_.append("\r\n");
  } else {
    sink_.append(bytes);
  }
}

void ReplyWriter::send_body(Buffer&& bytes) {
  if (drop_body_ || bytes.size() == 0) {
    return;
  }
  if (chunked_) {
    send_chunk_size(bytes.size());
    sink_.append(std::move(bytes));
    sink_.append("\r\n");
  } else {
    sink_.append(std::move(bytes));
  }
}

void ReplyWriter::send_header(std::string_view first_bytes, bool handler_done) {
  header_sent_ = true;
  const int code = status();
  const bool head = context_.head_request;
  const bool http11 = context_.version_minor != 0;
  const bool allows_body = status_allows_body(code);
  const bool handler_length = headers_.contains("Content-Length");
  const bool handler_coding = headers_.contains("Transfer-Encoding");

  const bool add_length = handler_done && !handler_length && !handler_coding && allows_body &&
                          (!head || !first_bytes.empty());
  const bool add_type = allows_body && !first_bytes.empty() && !handler_coding &&
                        !headers_.contains("Content-Type") &&
                        !headers_.contains("Content-Encoding");

  // Without a length the body ends with the zero-length chunk (HTTP/1.1) or by closing
  // (HTTP/1.0, or a handler that framed the body itself).
  bool close_delimited = false;
  if (allows_body && !head && !add_length && !handler_length) {
    if (http11 && !handler_coding) {
      chunked_ = true;
    } else {
      close_delimited = true;
    }
  }
  drop_body_ = head || !allows_body;
  const bool length_known = add_length || handler_length || head || !allows_body;

  const std::string* handler_connection = headers_.find("Connection");
  const bool handler_close = lists_close(handler_connection);
  // "close" wins over "keep-alive" whatever the version (RFC 9112, section 9.3).
  bool close =
      context_.unread_body_too_large || close_delimited || handler_close || context_.client_close;
  if (!http11) {
    close = close || !(context_.client_keep_alive && length_known);
  }
  std::string_view added_connection;
  if (http11 && close && !handler_close) {
    headers_.remove("Connection");
    added_connection = "close";
  } else if (!http11 && !close && handler_connection == nullptr) {
    added_connection = "keep-alive";
  }
  close_after_ = close;

  char buffer[512];
  std::string spill;
  HeaderText text(buffer, spill);
  text.add(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  text.add_number(static_cast<std::uint64_t>(code));
  text.add(" ");
  text.add(reason_phrase(code));
  text.add("\r\n");
  if (!headers_.empty()) {
    for (const HeaderSet::Field* field : headers_.sorted()) {
      text.add_field(field->name, field->value);
    }
  }
  if (!headers_.contains("Date")) {
    text.add_field("Date", sink_.date());
  }
  if (add_length) {
    text.add("Content-Length: ");
    text.add_number(first_bytes.size());
    text.add("\r\n");
  }
  if (add_type) {
    text.add_field("Content-Type", sniff::sniff_content_type(first_bytes));
  }
  if (!added_connection.empty()) {
    text.add_field("Connection", added_connection);
  }
  if (chunked_) {
    text.add("Transfer-Encoding: chunked\r\n");
  }
  text.add("\r\n");
  sink_.append(text.text());
}

} // namespace zelbor::http
