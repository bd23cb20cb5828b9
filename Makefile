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

clean:
	rm -rf $(BUILD)
