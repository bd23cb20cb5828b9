# Convenience wrapper around CMake. `make run` serves the example page on port 8080;
# `make test` builds and runs every test, plain and under the sanitizers.

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST_FLAGS ?= --output-on-failure -j4
PORT ?= 8080
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local

.PHONY: all release run test test-plain test-asan test-tsan format format-check fuzz bench \
        bench-load bench-idle install package clean

all: release

release:
	$(CMAKE) -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELBOR_TESTS=OFF
	$(CMAKE) --build $(BUILD)/release -j $(JOBS)

run: release
	cd example && exec ../$(BUILD)/release/src/server_main/zelbor -port $(PORT)

# `make install PREFIX=/usr DESTDIR=/tmp/stage`: the binary, the manual page, the example page
# and the systemd unit (its paths rewritten to PREFIX).
install: release
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD)/release --prefix "$(PREFIX)"

# The Debian package: $(BUILD)/release/zelbor_<version>_<arch>.deb.
package: release
	$(CMAKE) --build $(BUILD)/release --target package

test: format-check test-plain test-asan test-tsan

test-plain:
	$(CMAKE) -S . -B $(BUILD)/test -G Ninja -DCMAKE_BUILD_TYPE=Debug
	$(CMAKE) --build $(BUILD)/test -j $(JOBS)
	cd $(BUILD)/test && ctest $(CTEST_FLAGS)

test-asan:
	$(CMAKE) -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DZELBOR_SANITIZE=address,undefined
	$(CMAKE) --build $(BUILD)/asan -j $(JOBS)
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_FLAGS)

# ThreadSanitizer: the end-to-end tests, where many event loops share one log.
test-tsan:
	$(CMAKE) -S . -B $(BUILD)/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELBOR_SANITIZE=thread
	$(CMAKE) --build $(BUILD)/tsan -j $(JOBS)
	cd $(BUILD)/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest $(CTEST_FLAGS) -L e2e

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

format-check:
	clang-format --dry-run --Werror $$(git ls-files '*.cc' '*.h')

# libFuzzer (clang): every target for FUZZ_SECONDS, all in parallel. New inputs go to a scratch
# corpus under the build directory, never into fuzz/corpus; crashes to fuzz/artifacts/.
FUZZ_TARGETS := request_parser_fuzz canonical_path_fuzz chunked_decoder_fuzz connection_fuzz \
                content_sniffer_fuzz command_line_fuzz
FUZZ_SCRATCH ?= $(BUILD)/fuzz/scratch
FUZZ_FLAGS ?=

fuzz:
	$(CMAKE) -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DZELBOR_FUZZ=ON
	$(CMAKE) --build $(BUILD)/fuzz -j $(JOBS) --target zelbor_fuzz_targets
	mkdir -p fuzz/artifacts
	@pids=""; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(abspath $(FUZZ_SCRATCH))/$$t; \
	  case $$t in connection_fuzz) max_len=16384;; *) max_len=4096;; esac; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s (log: $(BUILD)/fuzz/$$t.log)"; \
	  $(BUILD)/fuzz/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -max_len=$$max_len -timeout=10 \
	    -dict=$(CURDIR)/fuzz/http.dict -artifact_prefix=$(CURDIR)/fuzz/artifacts/$$t- \
	    $(FUZZ_FLAGS) $(abspath $(FUZZ_SCRATCH))/$$t $(CURDIR)/fuzz/corpus/$$t \
	    > $(BUILD)/fuzz/$$t.log 2>&1 & pids="$$pids $$!"; \
	done; \
	status=0; for pid in $$pids; do wait $$pid || status=1; done; \
	for t in $(FUZZ_TARGETS); do echo "$$t: $$(grep -E '^#[0-9]+' $(BUILD)/fuzz/$$t.log | tail -n 1)"; done; \
	if [ $$status -ne 0 ]; then echo "findings: see fuzz/artifacts/ and the logs"; fi; \
	exit $$status

# Benchmarks (bench/README.md): micro-benchmarks of the request path, the load benchmark
# against nginx on loopback, and the memory of idle keep-alive connections.
bench:
	$(CMAKE) -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELBOR_TESTS=OFF \
	  -DZELBOR_BENCH=ON
	$(CMAKE) --build $(BUILD)/bench -j $(JOBS) --target micro_bench
	$(BUILD)/bench/bench/micro_bench

bench-load:
	BUILD_DIR=$(abspath $(BUILD))/bench-release bench/load_bench.sh

bench-idle:
	BUILD_DIR=$(abspath $(BUILD))/bench-release bench/idle_bench.sh

clean:
	rm -rf $(BUILD)
