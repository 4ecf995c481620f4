# Front door: `make demo` and `make test` are all a new user needs.
PRESET ?= default
BUILD_DIR := build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test demo bench clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

demo: build
	@cd $(BUILD_DIR)/run && ./qorv-host demo

bench: build
	@cd $(BUILD_DIR)/run && ../../bench/run-all.sh

clean:
	rm -rf build build-asan build-tsan
