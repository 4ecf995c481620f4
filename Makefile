# Front door: `make demo` and `make test` are all a new user needs.
PRESET ?= default
BUILD_DIR := build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test demo bench clean setup-abi test-i386 check-windows-exports test-abi

all: build

setup:
	@scripts/setup.sh

configure: setup
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

# Runs from here, so that the downloads land in ./demo-out; qorv-host finds the plug-ins
# beside itself.
demo: build
	@$(BUILD_DIR)/run/qorv-host demo

bench: build
	@bench/run-all.sh

# The binary contract of the 32-bit Windows target: the whole suite built with -m32
# (preset i386, folder build-i386), and the Windows export table checked under wine.
setup-abi: setup
	@scripts/setup-abi.sh

test-i386: setup-abi
	@[ -f build-i386/build.ninja ] || cmake --preset i386 >/dev/null
	@cmake --build --preset i386 -j $(JOBS)
	@ctest --preset i386 -j $(JOBS)

check-windows-exports: setup-abi
	@abi/check-windows-exports.sh build-windows

test-abi: test-i386 check-windows-exports

clean:
	rm -rf build build-asan build-tsan build-i386 build-windows
