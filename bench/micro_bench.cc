// Nanoseconds per call of the pure functions every request goes through: finding and parsing
// a browser's request head, canonicalising a path, sniffing a page, framing a reply; and of the
// whole connection core answering one keep-alive request, as a transport drives it.
#include "base/buffer.h"
#include "http/connection_core.h"
#include "http/loop_resources.h"
#include "http/reply_sink.h"
#include "http/reply_writer.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/serve_settings.h"
#include "page_handler/page_handler.h"
#include "router/router.h"
#include "sniff/content_sniffer.h"

#include <benchmark/benchmark.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/uio.h>

namespace {

using zelbor::Buffer;
using zelbor::BufferPool;

// What a current desktop browser sends for a first visit to a page.
constexpr std::string_view kBrowserHead =
    "GET /index.html?lang=en HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "\r\n";

// A 1 KiB HTML page, the size of the load benchmark's small page.
std::string make_page(std::size_t size) {
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>zelbor</title>"
                     "</head>\n<body>\n";
  while (page.size() + 16 < size) {
    page += "<p>I'm a teapot</p>\n";
  }
  page += "</body></html>\n";
  page.resize(size, '\n');
  return page;
}

// A 1 KiB plain-text page, the kind the load benchmark serves: sniffed as text, it takes every
// check the sniffer has.
std::string make_text_page(std::size_t size) {
  std::string page;
  while (page.size() < size) {
    page += "I'm a teapot, short and stout. ";
  }
  page.resize(size);
  return page;
}

void bm_parse_browser_head(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t scanned = 0;
    const zelbor::http::HeadScan scan = zelbor::http::find_head_end(kBrowserHead, scanned);
    zelbor::http::Request request;
    const auto error =
        zelbor::http::parse_request_head(kBrowserHead.substr(scan.start, scan.length), request);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBrowserHead.size()));
}
BENCHMARK(bm_parse_browser_head);

void bm_canonical_path(benchmark::State& state, std::string_view path) {
  for (auto _ : state) {
    std::string canonical = zelbor::router::canonical_path(path);
    benchmark::DoNotOptimize(canonical);
  }
}
BENCHMARK_CAPTURE(bm_canonical_path, canonical, std::string_view{"/docs/guide/index.html"});
BENCHMARK_CAPTURE(bm_canonical_path, dot_segments,
                  std::string_view{"/docs//guide/./old/../%2e/index.html"});

// The check the router makes on every request before it would build the canonical form.
void bm_is_canonical_path(benchmark::State& state) {
  const std::string_view path = "/docs/guide/index.html";
  for (auto _ : state) {
    bool canonical = zelbor::router::is_canonical_path(path);
    benchmark::DoNotOptimize(canonical);
  }
}
BENCHMARK(bm_is_canonical_path);

// An HTML page matches a signature early; text matches none, so every check runs, then the
// scan for binary bytes.
void bm_sniff_1k(benchmark::State& state, std::string (*make)(std::size_t)) {
  const std::string page = make(1024);
  for (auto _ : state) {
    std::string_view type = zelbor::sniff::sniff_content_type(page);
    benchmark::DoNotOptimize(type);
  }
}
BENCHMARK_CAPTURE(bm_sniff_1k, html, make_page);
BENCHMARK_CAPTURE(bm_sniff_1k, text, make_text_page);

// Collects the reply in a string that keeps its capacity, so the loop measures the framing and
// not the sink's allocations.
class MemorySink final : public zelbor::http::ReplySink {
public:
  void append(std::string_view bytes) override { out_.append(bytes); }
  void append(Buffer&& bytes) override { out_.append(bytes.view()); }
  Buffer acquire_buffer() override { return pool_.acquire(); }
  std::string_view date() override { return "Sun, 06 Nov 1994 08:49:37 GMT"; }

  void clear() { out_.clear(); }
  const std::string& out() const { return out_; }

private:
  BufferPool pool_{4096, 1 << 20, 8};
  std::string out_;
};

void bm_frame_reply_1k(benchmark::State& state) {
  const std::string page = make_page(1024);
  MemorySink sink;
  for (auto _ : state) {
    sink.clear();
    zelbor::http::ReplyWriter reply(sink, zelbor::http::ReplyContext{});
    reply.set_status(418);
    reply.write(page);
    reply.finish();
    benchmark::DoNotOptimize(sink.out().data());
  }
  state.counters["reply_bytes"] = static_cast<double>(sink.out().size());
}
BENCHMARK(bm_frame_reply_1k);

// One keep-alive request through the whole connection core, as the io_uring transport drives
// it: the request's bytes copied in, advance() asking for the page, the page handed over in a
// buffer of the loop's page pool, advance() answering, the reply gathered and sent in full, and
// the idle state given back. The request and the reply are the load benchmark's. The page is
// copied only into a buffer that does not hold it yet (the pool hands the same one back each
// time): the read is the kernel's work, and a copy just before the core reads the bytes cost
// more than most of what is measured here.
void bm_core_keep_alive(benchmark::State& state, std::string page) {
  constexpr std::string_view request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
  zelbor::router::Router router;
  router.handle("/", zelbor::page_handler::handler, zelbor::page_handler::kPageFileName);
  zelbor::http::ServeSettings settings;
  settings.handler = &router;
  zelbor::http::LoopResources resources(settings);
  resources.date.refresh(std::time(nullptr));
  zelbor::http::ConnectionCore core(resources);
  std::size_t reply_bytes = 0;
  const char* filled = nullptr;
  for (auto _ : state) {
    if (!core.receive(request) || core.advance() != zelbor::http::CoreNeed::file) {
      state.SkipWithError("the request did not ask for its file");
      break;
    }
    Buffer contents = core.file_buffer();
    if (contents.data() != filled) {
      std::memcpy(contents.data(), page.data(), page.size());
      filled = contents.data();
    }
    contents.set_size(page.size());
    core.file_read(std::move(contents));
    if (core.advance() != zelbor::http::CoreNeed::input || !core.has_output()) {
      state.SkipWithError("the request was not answered");
      break;
    }
    iovec vectors[8];
    const std::size_t count = core.output().gather(vectors, 8);
    reply_bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(vectors[i].iov_base);
      reply_bytes += vectors[i].iov_len;
    }
    core.output().consume(reply_bytes);
    core.release_idle_state();
  }
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
BENCHMARK_CAPTURE(bm_core_keep_alive, text_1k, make_text_page(1024));
BENCHMARK_CAPTURE(bm_core_keep_alive, html_1k, make_page(1024));

} // namespace

BENCHMARK_MAIN();
