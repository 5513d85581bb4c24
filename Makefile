# Quick start: `make run` and `make test`. Both install missing Debian packages
# first (scripts/install-deps.sh), then configure and build in build/.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test fuzz bench clean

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

fuzz: deps
	FUZZ_JOBS=$(JOBS) bash fuzz/run.sh

bench: build
	@bash scripts/install-bench-deps.sh
	@ls $(BUILD_DIR)/bench/ | grep -v -e CMake -e cmake -e '\.ninja' || true

clean:
	rm -rf $(BUILD_DIR)
