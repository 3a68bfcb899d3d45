# The two commands users and CI rely on: `make run` and `make test`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RELEASE_DIR := build/release
TEST_DIR := build/test
FUZZ_DIR := build/fuzz
TSAN_DIR := build/tsan
FUZZ_SECONDS ?= 60
ARGS ?=

.PHONY: all deps test-deps build run test bench fuzz tsan clean format install package

all: build

# What building and running need; the tests, benchmarks and fuzzing need the test toolchain too.
deps:
	@./scripts/install-deps

test-deps:
	@./scripts/install-deps --test

$(RELEASE_DIR)/CMakeCache.txt:
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release

$(TEST_DIR)/CMakeCache.txt:
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON -DOSTREL_TESTS=ON

build: deps $(RELEASE_DIR)/CMakeCache.txt
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# Starts the daemon in the foreground with its defaults; pass flags with ARGS="--relay ws://...".
run: build
	exec $(RELEASE_DIR)/bin/ostrel-daemon $(ARGS)

test: test-deps $(TEST_DIR)/CMakeCache.txt
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

bench: test-deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	./bench/run-all $(RELEASE_DIR)/bin

# Builds the fuzz targets with clang's libFuzzer and runs each for FUZZ_SECONDS.
fuzz: test-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=Debug -DOSTREL_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) ./scripts/run-fuzzers $(FUZZ_DIR)

# Builds the programs and the tests that cross threads with ThreadSanitizer and runs those tests.
tsan: test-deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DOSTREL_TSAN=ON -DOSTREL_TESTS=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target ostrel-daemon ostrel-relay ostrel-phone \
		$(shell cat scripts/tsan-tests)
	./scripts/run-tsan $(TSAN_DIR)

# Installs the programs, desktop entry, icons, user service and manual pages under PREFIX.
PREFIX ?= /usr/local
install: build
	cmake --install $(RELEASE_DIR) --prefix $(PREFIX)

# Debian packages ostrel, ostrel-relay and ostrel-tools in build/release.
package: build
	cd $(RELEASE_DIR) && cpack -G DEB

format:
	find daemon tools tests bench menubar fuzz -name '*.cpp' -o -name '*.h' 2>/dev/null | xargs clang-format -i

clean:
	rm -rf build
