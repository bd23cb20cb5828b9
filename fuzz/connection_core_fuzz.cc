// Fuzzes the connection core on its own, with no socket: the client's bytes arrive in slices of
// arbitrary sizes (copied in, or received into the space the core offers, as the two transports
// do), the replies are taken out in arbitrary amounts (a short take also tells the core that the
// socket is full), and the client's FIN may come at any point. Whatever the pattern, the core
// must produce the same bytes, in the same order, and end the same way (closing or waiting for
// more) as a reference run that gets every byte at once and sends everything at once. Paths
// under /f/ wait for a file, which the split run reads only after more of the client's bytes
// (and perhaps its FIN) have arrived, as a read through the ring does; the reference reads it
// at once, as the system calls do.
//
// Input layout: four control bytes, then the bytes the client sends. Control byte 0: bit 0 picks
// a small head limit (4096 bytes in all) instead of 12288; bit 1 puts a FIN behind the bytes,
// at the fraction of them given by control byte 1 (at the end when that is 255). Control byte 2
// seeds the arrival sizes, control byte 3 the sizes the replies are taken out in.
#include "fuzz/fuzz_target.h"
#include "http/connection_core.h"
#include "http/loop_resources.h"
#include "http/reply_writer.h"
#include "http/request.h"
#include "http/serve_settings.h"
#include "router/router.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/uio.h>

namespace {

namespace http = zelbor::http;

constexpr std::size_t kControlBytes = 4;
constexpr int kMaxRounds = 400'000;
constexpr std::time_t kFixedTime = 784111777; // every run stamps the same Date

// Paths under /b answer with a body handed over as a pooled buffer, larger than the writer's
// 2048-byte buffer (so chunked, and queued as a segment of its own); the rest echo the method
// and the target.
void answer(http::ReplyWriter& reply, const http::Request& request, http::FileContents*) {
  if (request.path.rfind("/b", 0) == 0) {
    zelbor::Buffer body = reply.acquire_buffer();
    if (body && body.capacity() >= 2500) {
      std::memset(body.data(), 'b', 2500);
      body.set_size(2500);
      reply.set_status(418);
      reply.write(std::move(body));
      return;
    }
  }
  reply.headers().set("Content-Type", "text/plain; charset=utf-8");
  reply.write(std::string(request.method) + " " + std::string(request.target) + "\n");
}

constexpr const char* kFile = "fuzzed.file";

// The file's bytes (or the read's error) as the transport handed them over.
void answer_file(http::ReplyWriter& reply, const http::Request&, http::FileContents* file) {
  ZELBOR_FUZZ_CHECK(file != nullptr);
  if (!*file) {
    reply.set_status(500);
    reply.write(file->error().text);
    return;
  }
  reply.set_status(418);
  reply.write(std::move(*file).value());
}

const zelbor::router::Router& routes() {
  static const zelbor::router::Router* router = [] {
    auto* made = new zelbor::router::Router;
    made->handle("/", answer);
    made->handle("/f/", answer_file, kFile);
    return made;
  }();
  return *router;
}

// What the n-th read of the file gives, the same in every run: every fourth fails, every third
// is larger than the writer's buffer.
http::FileContents read_result(http::ConnectionCore& core, int n) {
  if (n % 4 == 3) {
    return zelbor::Error{"open fuzzed.file: no such file or directory", 2};
  }
  zelbor::Buffer bytes = core.file_buffer();
  const std::size_t size = n % 3 == 2 ? 3000 : 20;
  ZELBOR_FUZZ_CHECK(bytes && bytes.reserve(size));
  std::memset(bytes.data(), 'a' + n % 26, size);
  bytes.set_size(size);
  return bytes;
}

// A reproducible sequence of sizes from a seed: mostly small, now and then large.
class Sizes {
public:
  explicit Sizes(std::uint8_t seed) : state_(seed * 2654435761U + 1U) {}
  std::size_t next(std::size_t small, std::size_t large) {
    state_ = state_ * 1103515245U + 12345U;
    const std::uint32_t bits = state_ >> 8;
    return 1 + ((bits & 7U) == 0 ? bits % large : bits % small);
  }

private:
  std::uint32_t state_;
};

struct Run {
  std::string output;
  bool closed = false;
};

// Takes up to `budget` bytes of queued replies out of the core, as a send would.
void take_output(http::ConnectionCore& core, std::size_t budget, std::string& sent) {
  while (core.has_output() && budget > 0) {
    iovec vectors[16];
    const std::size_t count = core.output().gather(vectors, 16);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < count && taken < budget; ++i) {
      const std::size_t part = std::min(vectors[i].iov_len, budget - taken);
      sent.append(static_cast<const char*>(vectors[i].iov_base), part);
      taken += part;
    }
    core.output().consume(taken);
    budget -= taken;
  }
  if (core.has_output()) {
    core.output().note_blocked(); // the socket is full: what is queued waits
  }
}

// Feeds `input` (a FIN after its first `fin_at` bytes, when fin_at is not npos), in slices
// and takes replies out in amounts drawn from the seeds, or everything at once when `whole`.
Run drive(const http::ServeSettings& settings, std::string_view input, std::size_t fin_at,
          std::uint8_t arrival_seed, std::uint8_t drain_seed, bool whole) {
  http::LoopResources resources(settings);
  resources.date.refresh(kFixedTime);
  http::ConnectionCore core(resources);
  Sizes arrivals(arrival_seed);
  Sizes drains(drain_seed);
  const std::size_t available = fin_at == std::string_view::npos ? input.size() : fin_at;
  std::size_t fed = 0;
  bool fin_delivered = false;
  int reads = 0;
  Run run;
  for (int round = 0; round < kMaxRounds; ++round) {
    const http::CoreNeed need = core.advance();
    take_output(core, whole ? SIZE_MAX : drains.next(4096, 65536), run.output);
    if (need == http::CoreNeed::file) {
      const char* wanted = core.file_wanted();
      ZELBOR_FUZZ_CHECK(wanted == kFile);
      // Up to two more slices arrive while the read is in flight, copied in as a receive
      // through the ring does, and then perhaps the FIN; the core waits for the file all along.
      for (std::size_t more = whole ? 0 : arrivals.next(3, 3) - 1; more > 0; --more) {
        if (fed < available) {
          const std::size_t wanted_bytes = std::min(available - fed, arrivals.next(64, 8192));
          ZELBOR_FUZZ_CHECK(core.receive(input.substr(fed, wanted_bytes)));
          fed += wanted_bytes;
        } else if (fin_at != std::string_view::npos && !fin_delivered) {
          core.peer_closed();
          fin_delivered = true;
        }
        ZELBOR_FUZZ_CHECK(core.advance() == http::CoreNeed::file);
        ZELBOR_FUZZ_CHECK(core.file_wanted() == wanted);
      }
      core.file_read(read_result(core, reads++));
      continue;
    }
    if (need == http::CoreNeed::close) {
      take_output(core, SIZE_MAX, run.output);
      run.closed = true;
      return run;
    }
    if (need != http::CoreNeed::input) {
      continue; // a slice used up, or replies to send first: the core goes on next round
    }
    if (fed < available) {
      const std::size_t wanted =
          std::min(available - fed, whole ? available : arrivals.next(64, 8192));
      const std::string_view slice = input.substr(fed, wanted);
      if (!whole && (wanted & 1U) != 0) {
        // Received into the space the core offers, which may be smaller than the slice.
        const std::span<char> space = core.input_space();
        ZELBOR_FUZZ_CHECK(!space.empty());
        const std::size_t taken = std::min(space.size(), slice.size());
        std::memcpy(space.data(), slice.data(), taken);
        core.commit_input(taken);
        fed += taken;
      } else {
        ZELBOR_FUZZ_CHECK(core.receive(slice));
        fed += wanted;
      }
      continue;
    }
    if (fin_at != std::string_view::npos && !fin_delivered) {
      core.peer_closed();
      fin_delivered = true;
      continue;
    }
    take_output(core, SIZE_MAX, run.output);
    return run; // waiting for bytes that will not come
  }
  zelbor::fuzz::fail("the core does not settle", __FILE__, __LINE__);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kControlBytes) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data + kControlBytes),
                               size - kControlBytes);
  http::ServeSettings settings;
  settings.handler = &routes();
  settings.max_header_bytes = (data[0] & 1U) != 0 ? 0 : 8192;
  std::size_t fin_at = std::string_view::npos;
  if ((data[0] & 2U) != 0) {
    fin_at = data[1] == 255 ? input.size() : input.size() * data[1] / 255;
  }
  const Run reference = drive(settings, input, fin_at, 0, 0, true);
  const Run split = drive(settings, input, fin_at, data[2], data[3], false);
  ZELBOR_FUZZ_CHECK(split.output == reference.output);
  ZELBOR_FUZZ_CHECK(split.closed == reference.closed);
  // With a FIN the core always ends by closing: the client can send nothing more.
  ZELBOR_FUZZ_CHECK(fin_at == std::string_view::npos || reference.closed);
  return 0;
}
