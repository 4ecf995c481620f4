#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Quiet when everything is already there; uses sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libasio-dev nlohmann-json3-dev libcli11-dev libyaml-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgstrtspserver-1.0-dev gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  ffmpeg
  python3 clang-format
)
exec "$(dirname "$0")/install-missing.sh" setup "${packages[@]}"
