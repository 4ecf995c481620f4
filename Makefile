# Front door: `make demo` and `make test` are all a new user needs.
PRESET ?= default
BUILD_DIR := build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test demo bench clean setup-abi test-i386 check-windows-exports test-abi \
        test-asan setup-fuzz fuzz test-tsan test-sanitize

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

# The load tests (minutes of streaming and churn) run natively and under ASan; here they
# would only repeat the same minutes.
test-i386: setup-abi
	@[ -f build-i386/build.ninja ] || cmake --preset i386 >/dev/null
	@cmake --build --preset i386 -j $(JOBS)
	@ctest --preset i386 -j $(JOBS) -LE load

check-windows-exports: setup-abi
	@abi/check-windows-exports.sh build-windows

test-abi: test-i386 check-windows-exports

# Sanitizers, each in its own folder: the whole suite under AddressSanitizer +
# UndefinedBehaviorSanitizer (preset asan, build-asan), the libFuzzer programs with the
# same sanitizers (preset fuzz, clang, build-fuzz; only those programs are built), and
# the contract tests under ThreadSanitizer (preset tsan, build-tsan; only the targets
# those tests need). Any report fails the run.
SANITIZER_TEST_JOBS ?= $(JOBS)
FUZZ_SECONDS ?= 30

test-asan: setup
	@[ -f build-asan/build.ninja ] || cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(SANITIZER_TEST_JOBS)

setup-fuzz: setup
	@scripts/setup-fuzz.sh

# Each libFuzzer program for FUZZ_SECONDS (scripts/run-fuzzers.sh).
fuzz: setup-fuzz
	@[ -f build-fuzz/build.ninja ] || cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@scripts/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS)

test-tsan: setup
	@[ -f build-tsan/build.ninja ] || cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(SANITIZER_TEST_JOBS)

test-sanitize: test-asan fuzz test-tsan

clean:
	rm -rf build build-asan build-fuzz build-tsan build-i386 build-windows
