# Quick start: `make run` and `make test`. Both install missing Debian packages
# first (scripts/install-deps.sh), then configure and build in build/.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu)
CMAKE_FLAGS ?=
ASAN_BUILD_DIR ?= build-asan

ifeq ($(shell uname -s),Darwin)
# Homebrew keeps its OpenSSL out of the common prefix, and ngtcp2's GnuTLS
# helper lives in a prefix of our own (see scripts/install-deps.sh).
TERVIK_DEPS_PREFIX ?= $(HOME)/Library/Caches/tervik/deps
export TERVIK_DEPS_PREFIX
export PKG_CONFIG_PATH := $(TERVIK_DEPS_PREFIX)/lib/pkgconfig:$(PKG_CONFIG_PATH)
CMAKE_FLAGS += -DOPENSSL_ROOT_DIR=$(shell brew --prefix openssl@3 2>/dev/null)
endif

.PHONY: deps configure build run test portable-build portable-test asan-test fuzz bench format check-format clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS); fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/cli/tervik daemon

# A test that fails is run once more before it counts, as in the other two
# suites: a few end-to-end tests hold a terminal still for 90 s beside the
# whole parallel suite. A test that needs its second run shows in the log.
test: build
	cd $(BUILD_DIR) && ctest --output-on-failure --repeat until-pass:2 -j $(JOBS)

# The stand-in for a Mac's toolchain: clang 16 with libc++ and TERVIK_PORTABLE
# (cmake/Portable.cmake), in a build folder of its own.
PORTABLE_DIR ?= build-portable
portable-build: deps
	@if [ ! -f $(PORTABLE_DIR)/build.ninja ]; then CC=clang-16 CXX=clang++-16 cmake -S . -B $(PORTABLE_DIR) -G Ninja -DTERVIK_PORTABLE=ON $(CMAKE_FLAGS); fi
	cmake --build $(PORTABLE_DIR) -j $(JOBS)

portable-test: portable-build
	cd $(PORTABLE_DIR) && ctest --output-on-failure --repeat until-pass:2 -j $(JOBS)

# The test suite built with AddressSanitizer and UBSan in its own folder.
# Left out: the tests that use up every descriptor of a process (the
# sanitizers' runtime needs descriptors of its own: a pipe to probe memory,
# its symbolizer), so it reports what it could not read. Half as many tests
# run at once as in the plain build: under the sanitizers each takes two to
# three times the CPU, and the end-to-end tests bound their commands in
# time; a test that fails there is run once more before it counts (in the
# portable build too), so that a deterministic failure still fails.
ASAN_SKIP ?= ^(ServerDescriptors\.OutOfDescriptors|RobustnessE2E\.IdleClientsOfTheLocalListenersCannotTakeTheDaemonDown|ProxyTest\.AcceptsAgainOnceDescriptorsAreBack)
ASAN_TEST_JOBS ?= $(shell n=$$(( $(JOBS) / 2 )); [ $$n -lt 2 ] && n=2; echo $$n)
asan-test: deps
	@if [ ! -f $(ASAN_BUILD_DIR)/build.ninja ]; then cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DTERVIK_ASAN=ON -DTERVIK_HEAVY_JOBS=2 $(CMAKE_FLAGS); fi
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	cd $(ASAN_BUILD_DIR) && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure --repeat until-pass:2 -j $(ASAN_TEST_JOBS) -E '$(ASAN_SKIP)'

fuzz: deps
	FUZZ_JOBS=$(JOBS) bash fuzz/run.sh

# The tree follows .clang-format: `make format` rewrites every source in
# place, `make check-format` (run by CI) lists the files that differ.
# clang-format 14 is Debian bookworm's; other versions break lines a
# little differently, so the check names the one it was made with.
CLANG_FORMAT ?= $(shell command -v clang-format-14 || command -v clang-format)
FORMAT_FILES = git ls-files '*.cpp' '*.hpp' '*.h' '*.cc'
format: deps
	$(FORMAT_FILES) | xargs $(CLANG_FORMAT) -i

check-format: deps
	@$(FORMAT_FILES) | xargs $(CLANG_FORMAT) --dry-run -Werror 2>&1 | grep -o '^[^:]*:[0-9]*' | cut -d: -f1 | sort -u | \
	  { bad=$$(cat); if [ -n "$$bad" ]; then echo "not formatted (make format):"; echo "$$bad"; exit 1; fi; }
	@echo "format: every source follows .clang-format ($$($(CLANG_FORMAT) --version))"

bench: build
	@bash scripts/install-bench-deps.sh
	@ls $(BUILD_DIR)/bench/ | grep -v -e CMake -e cmake -e '\.ninja' || true

clean:
	rm -rf $(BUILD_DIR)
