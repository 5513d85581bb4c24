# Quick start: `make run` and `make test`. Both install missing Debian packages
# first (scripts/install-deps.sh), then configure and build in build/.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ASAN_BUILD_DIR ?= build-asan

.PHONY: deps configure build run test asan-test fuzz bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS); fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/cli/tervik daemon

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The test suite built with AddressSanitizer and UBSan in its own folder.
# Left out: the tests that use up every descriptor of a process (the
# sanitizers' runtime needs descriptors of its own: a pipe to probe memory,
# its symbolizer), so it reports what it could not read. Half as many tests
# run at once as in the plain build: under the sanitizers each takes two to
# three times the CPU, and the end-to-end tests bound their commands in time.
ASAN_SKIP ?= ^(ServerDescriptors\.OutOfDescriptors|RobustnessE2E\.IdleClientsOfTheLocalListenersCannotTakeTheDaemonDown|ProxyTest\.AcceptsAgainOnceDescriptorsAreBack)
ASAN_TEST_JOBS ?= $(shell n=$$(( $(JOBS) / 2 )); [ $$n -lt 2 ] && n=2; echo $$n)
asan-test: deps
	@if [ ! -f $(ASAN_BUILD_DIR)/build.ninja ]; then cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DTERVIK_ASAN=ON -DTERVIK_HEAVY_JOBS=2 $(CMAKE_FLAGS); fi
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	cd $(ASAN_BUILD_DIR) && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(ASAN_TEST_JOBS) -E '$(ASAN_SKIP)'

fuzz: deps
	FUZZ_JOBS=$(JOBS) bash fuzz/run.sh

bench: build
	@bash scripts/install-bench-deps.sh
	@ls $(BUILD_DIR)/bench/ | grep -v -e CMake -e cmake -e '\.ninja' || true

clean:
	rm -rf $(BUILD_DIR)
