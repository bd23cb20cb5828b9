// The router: a table from path patterns to handlers. Before looking a path up it puts the path
// into canonical form and redirects the client when that changes it; asterisk-form requests
// other than OPTIONS are refused here.
#pragma once

#include "http/reply_writer.h"
#include "http/request.h"
#include "http/request_handler.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelbor::router {

using http::FileContents;
using http::ReplyWriter;
using http::Request;
using http::RequestHandler;
using http::TargetForm;

// `file` holds what reading the route's file gave, and is null for a route without a file.
using Handler = void (*)(ReplyWriter& reply, const Request& request, FileContents* file);

// "" -> "/", repeated slashes collapsed, "." and ".." segments resolved (never above the
// root; "%2e" counts as "."), a trailing slash kept. Works on the escaped form of the path.
std::string canonical_path(std::string_view path);

// Whether canonical_path(path) == path, decided without building the canonical form.
bool is_canonical_path(std::string_view path);

// The five characters & < > " ' written as HTML character references.
std::string escape_html(std::string_view text);

// OPTIONS * reads up to this much of a request body itself.
inline constexpr std::uint64_t kOptionsBodyReadBytes = 4096;

// Whether the request is OPTIONS * (RFC 9110, section 9.3.7), answered by the router itself.
bool is_options_asterisk(const Request& request);

class Router final : public RequestHandler {
public:
  // Registers `handler` for `pattern`: a pattern ending in "/" matches every path below it,
  // any other pattern only itself. The longest matching pattern wins. A request that reaches
  // the handler has `file` (a name relative to the working directory, which must outlive the
  // router) read whole for it first, when one is given.
  void handle(std::string_view pattern, Handler handler, const char* file = nullptr);
  // The file of the route that serve() will answer `request` through, or nullptr.
  const char* file_to_read(const Request& request) const override;
  // Answers `request` through `reply`: OPTIONS * and the other asterisk-form requests itself,
  // a path that is not in canonical form with a redirect, the rest through the handler of the
  // longest matching pattern.
  void serve(ReplyWriter& reply, const Request& request, FileContents* file) const override;
  std::uint64_t body_drain_allowance(const Request& request) const override;

private:
  struct Entry {
    std::string pattern;
    Handler handler;
    const char* file;
  };
  // The entry whose handler answers `request`, or nullptr when the router answers it itself
  // or no pattern matches; `own_answer` says which.
  const Entry* route(const Request& request, bool& own_answer) const;
  const Entry* find(std::string_view path) const;

  std::vector<Entry> entries_;
};

} // namespace zelbor::router
