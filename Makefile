# Convenience wrapper around the CMake presets (CMakePresets.json). `make run` serves the example
# page on port 8080; `make test` checks the formatting and builds and runs every test, plain and
# under the sanitizers. Each preset builds in $(BUILD)/<preset>. Both first install, with apt-get
# on Debian or Ubuntu, whatever build tool or library is missing (tools/require_packages.sh).

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST ?= ctest
CTEST_FLAGS ?= --output-on-failure -j4
PORT ?= 8080
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
REQUIRE_PACKAGES ?= bash tools/require_packages.sh
open_paren := (
VERSION := $(shell sed -n 's/^project$(open_paren)zelbor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# The container image and the tool that builds it (podman, or docker where podman is missing).
IMAGE ?= zelbor:$(VERSION)
CONTAINER_TOOL ?= $(shell command -v podman || command -v docker)
# The tree is formatted with clang-format 14; another major version formats some constructs
# differently, so only 14 is used to check or to format.
CLANG_FORMAT_MAJOR := 14
ifeq ($(origin CLANG_FORMAT),undefined)
CLANG_FORMAT := $(shell for tool in clang-format-$(CLANG_FORMAT_MAJOR) clang-format; do \
  $$tool --version 2>/dev/null | grep -Eq 'version $(CLANG_FORMAT_MAJOR)\.' && \
  { echo $$tool; break; }; done)
endif

.PHONY: all release run test test-plain test-asan test-tsan format format-check fuzz bench \
        bench-load bench-idle bench-stalled bench-burst bench-quota bench-close install package \
        image image-name clean require-build require-test require-image

all: release

require-build require-test require-image:
	@$(REQUIRE_PACKAGES) $(@:require-%=%)

release: require-build
	$(CMAKE) --preset release -B $(BUILD)/release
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

# A container image FROM scratch: the static binary, the example page in /srv, a non-root user.
image: require-image
	@if [ -z "$(CONTAINER_TOOL)" ]; then \
	  echo "cannot build the image: neither podman nor docker found (Debian: apt-get install podman)"; \
	  exit 1; fi
	$(CMAKE) --preset static -B $(BUILD)/static
	$(CMAKE) --build $(BUILD)/static -j $(JOBS)
	rm -rf $(BUILD)/image && mkdir -p $(BUILD)/image
	strip -o $(BUILD)/image/zelbor $(BUILD)/static/src/server_main/zelbor
	install -m 0644 example/zelbor.html $(BUILD)/image/zelbor.html
	$(CONTAINER_TOOL) build -f packaging/Containerfile -t $(IMAGE) $(BUILD)/image

image-name:
	@echo $(IMAGE)

test: require-test format-check test-plain test-asan test-tsan

test-plain: require-test
	$(CMAKE) --preset debug -B $(BUILD)/debug
	$(CMAKE) --build $(BUILD)/debug -j $(JOBS)
	$(CTEST) --preset debug --test-dir $(BUILD)/debug $(CTEST_FLAGS)

# AddressSanitizer with UndefinedBehaviorSanitizer; the preset sets their options.
test-asan: require-test
	$(CMAKE) --preset asan -B $(BUILD)/asan
	$(CMAKE) --build $(BUILD)/asan -j $(JOBS)
	$(CTEST) --preset asan --test-dir $(BUILD)/asan $(CTEST_FLAGS)

# ThreadSanitizer: the end-to-end tests, where many event loops share one log.
test-tsan: require-test
	$(CMAKE) --preset tsan -B $(BUILD)/tsan
	$(CMAKE) --build $(BUILD)/tsan -j $(JOBS)
	$(CTEST) --preset tsan --test-dir $(BUILD)/tsan $(CTEST_FLAGS)

format:
	@if [ -z "$(CLANG_FORMAT)" ]; then \
	  echo "cannot format: clang-format $(CLANG_FORMAT_MAJOR) not found (clang-format-$(CLANG_FORMAT_MAJOR) or clang-format of that major version)"; \
	  exit 1; fi
	$(CLANG_FORMAT) -i $$(git ls-files '*.cc' '*.h')

# Skipped, not failed, without clang-format 14: the formatting is checked where that version is
# installed (CI installs it), and the tests still run everywhere else.
format-check:
	@if [ -z "$(CLANG_FORMAT)" ]; then \
	  echo "format check skipped: clang-format $(CLANG_FORMAT_MAJOR) not found (clang-format-$(CLANG_FORMAT_MAJOR) or clang-format of that major version)"; \
	else \
	  echo "$(CLANG_FORMAT) --dry-run --Werror (every tracked .cc and .h file)"; \
	  $(CLANG_FORMAT) --dry-run --Werror $$(git ls-files '*.cc' '*.h'); \
	fi

# libFuzzer (clang): every target for FUZZ_SECONDS, all in parallel. New inputs go to a scratch
# corpus under the build directory, never into fuzz/corpus; crashes to fuzz/artifacts/.
FUZZ_TARGETS := request_parser_fuzz canonical_path_fuzz chunked_decoder_fuzz \
                epoll_connection_fuzz uring_connection_fuzz connection_core_fuzz content_sniffer_fuzz \
                command_line_fuzz
FUZZ_SCRATCH ?= $(BUILD)/fuzz/scratch
FUZZ_FLAGS ?=

fuzz:
	$(CMAKE) --preset fuzz -B $(BUILD)/fuzz
	$(CMAKE) --build $(BUILD)/fuzz -j $(JOBS) --target zelbor_fuzz_targets
	mkdir -p fuzz/artifacts
	@pids=""; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(abspath $(FUZZ_SCRATCH))/$$t; \
	  max_len=$$(awk -v t=$$t '$$1 == t {print $$2}' fuzz/max_len.txt); max_len=$${max_len:-4096}; \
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
# against nginx on loopback, the memory of idle keep-alive connections, how long a burst of
# new connections waits, the image under a CPU quota against an affinity mask, and the memory
# when thousands of clients close at once.
bench:
	$(CMAKE) --preset bench -B $(BUILD)/bench
	$(CMAKE) --build $(BUILD)/bench -j $(JOBS) --target micro_bench
	$(BUILD)/bench/bench/micro_bench

bench-load:
	BUILD_DIR=$(abspath $(BUILD))/bench-release bench/load_bench.sh

bench-idle:
	BUILD_DIR=$(abspath $(BUILD))/bench-release bench/idle_bench.sh

bench-stalled:
	BUILD_DIR=$(abspath $(BUILD))/bench-release bench/stalled_bench.sh

bench-burst:
	BUILD_DIR=$(abspath $(BUILD))/bench-release bench/burst_bench.sh

# `make bench-quota OLD_IMAGE=zelbor:0.1.0` also measures an image of an older build.
bench-quota:
	BUILD_DIR=$(abspath $(BUILD))/bench-release bench/quota_bench.sh $(OLD_IMAGE)

bench-close:
	BUILD_DIR=$(abspath $(BUILD))/bench-release bench/close_bench.sh

clean:
	rm -rf $(BUILD)
