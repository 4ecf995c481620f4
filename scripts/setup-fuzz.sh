#!/usr/bin/env bash
# Installs what the fuzz stage needs on top of scripts/setup.sh: clang with its sanitizer
# and libFuzzer runtimes (preset fuzz). The asan and tsan presets use gcc's runtimes,
# which build-essential already brings.
# Quiet when everything is already there; uses sudo when not root.
set -euo pipefail

exec "$(dirname "$0")/install-missing.sh" setup-fuzz clang libclang-rt-14-dev
