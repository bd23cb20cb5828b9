// Canonical paths are compared with the path exactly as the client escaped it, so a client
// is redirected only when its path really names another location.
#include "router/router.h"

#include "http/char_classes.h"

namespace zelbor::router {

namespace chars = http::chars;
namespace {

bool is_dot(std::string_view segment) {
  return segment == "." || (segment.size() == 3 && segment[0] == '%' && segment[1] == '2' &&
                            chars::to_lower(segment[2]) == 'e');
}

bool is_dot_dot(std::string_view segment) {
  if (segment == "..") {
    return true;
  }
  // Either dot may be escaped: ".%2e", "%2e.", "%2e%2e".
  if (segment.size() == 4) {
    return (segment[0] == '.' && is_dot(segment.substr(1))) ||
           (is_dot(segment.substr(0, 3)) && segment[3] == '.');
  }
  return segment.size() == 6 && is_dot(segment.substr(0, 3)) && is_dot(segment.substr(3));
}

void not_found(ReplyWriter& reply) {
  reply.headers().set("Content-Type", "text/plain; charset=utf-8");
  reply.headers().set("X-Content-Type-Options", "nosniff");
  reply.set_status(404);
  reply.write("404 page not found\n");
}

void redirect(ReplyWriter& reply, const Request& request, std::string location) {
  if (request.has_query && !request.query.empty()) {
    location.push_back('?');
    location.append(request.query);
  }
  reply.headers().set("Location", location);
  const bool get = request.method == "GET";
  if (get || request.method == "HEAD") {
    reply.headers().set("Content-Type", "text/html; charset=utf-8");
  }
  reply.set_status(301);
  if (get) {
    std::string body = "<a href=\"";
    body.append(escape_html(location));
    body.append("\">Moved Permanently</a>.\n\n");
    reply.write(body);
  }
}

} // namespace

std::string canonical_path(std::string_view path) {
  std::string result = "/";
  std::size_t position = 0;
  // A path that ends in a slash, or in a "." or ".." segment, names a directory and keeps its
  // trailing slash (RFC 3986, section 5.2.4: "/a/b/.." is "/a/").
  bool ends_as_directory = path.empty() || path.back() == '/';
  while (position < path.size()) {
    const std::size_t slash = path.find('/', position);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view segment = path.substr(position, end - position);
    position = end + 1;
    if (segment.empty()) {
      continue;
    }
    if (is_dot(segment) || is_dot_dot(segment)) {
      if (end == path.size()) {
        ends_as_directory = true;
      }
      if (is_dot_dot(segment) && result.size() > 1) {
        result.pop_back();
        result.erase(result.rfind('/') + 1);
      }
      continue;
    }
    result.append(segment);
    result.push_back('/');
  }
  // Every kept segment left a slash behind it; the last one stays only for a directory.
  if (result.size() > 1 && !ends_as_directory) {
    result.pop_back();
  }
  return result;
}

bool is_canonical_path(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return false;
  }
  std::size_t position = 1;
  while (position < path.size()) {
    const std::size_t slash = path.find('/', position);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view segment = path.substr(position, end - position);
    // An empty segment is a doubled slash, unless it is the one after a trailing slash.
    if ((segment.empty() && end < path.size()) || is_dot(segment) || is_dot_dot(segment)) {
      return false;
    }
    position = end + 1;
  }
  return true;
}

std::string escape_html(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    switch (c) {
    case '&':
      result.append("&amp;");
      break;
    case '<':
      result.append("&lt;");
      break;
    case '>':
      result.append("&gt;");
      break;
    case '"':
      result.append("&#34;");
      break;
    case '\'':
      result.append("&#39;");
      break;
    default:
      result.push_back(c);
      break;
    }
  }
  return result;
}

void Router::handle(std::string_view pattern, Handler handler, const char* file) {
  for (Entry& entry : entries_) {
    if (entry.pattern == pattern) {
      entry.handler = handler;
      entry.file = file;
      return;
    }
  }
  entries_.push_back({std::string(pattern), handler, file});
}

const Router::Entry* Router::find(std::string_view path) const {
  const Entry* best = nullptr;
  for (const Entry& entry : entries_) {
    const std::string_view pattern = entry.pattern;
    const bool matches =
        pattern.back() == '/' ? path.substr(0, pattern.size()) == pattern : path == pattern;
    if (matches && (best == nullptr || pattern.size() > best->pattern.size())) {
      best = &entry;
    }
  }
  return best;
}

bool is_options_asterisk(const Request& request) {
  return request.form == TargetForm::asterisk && request.method == "OPTIONS";
}

std::uint64_t Router::body_drain_allowance(const Request& request) const {
  return is_options_asterisk(request) ? kOptionsBodyReadBytes : 0;
}

// serve() and file_to_read() take the same road, so a file is read exactly for the requests
// whose handler gets it.
const Router::Entry* Router::route(const Request& request, bool& own_answer) const {
  own_answer = false;
  if (request.form == TargetForm::asterisk) {
    own_answer = true;
    return nullptr;
  }
  if (request.method == "CONNECT") {
    // CONNECT names an authority, not a path: it is routed as the root, unchanged.
    return find(request.form == TargetForm::authority ? "/" : request.path);
  }
  if (!is_canonical_path(request.path)) {
    own_answer = true; // a redirect
    return nullptr;
  }
  return find(request.path);
}

const char* Router::file_to_read(const Request& request) const {
  bool own_answer = false;
  const Entry* entry = route(request, own_answer);
  return entry != nullptr ? entry->file : nullptr;
}

void Router::serve(ReplyWriter& reply, const Request& request, FileContents* file) const {
  bool own_answer = false;
  if (const Entry* entry = route(request, own_answer); entry != nullptr) {
    entry->handler(reply, request, entry->file != nullptr ? file : nullptr);
    return;
  }
  if (!own_answer) {
    not_found(reply);
    return;
  }
  if (is_options_asterisk(request)) {
    // OPTIONS * asks about the server itself (RFC 9110, section 9.3.7).
    reply.headers().set("Content-Length", "0");
    reply.set_status(200);
    return;
  }
  if (request.form == TargetForm::asterisk) {
    if (!request.is_http10()) {
      reply.headers().set("Connection", "close");
    }
    reply.set_status(400);
    return;
  }
  redirect(reply, request, canonical_path(request.path));
}

} // namespace zelbor::router
