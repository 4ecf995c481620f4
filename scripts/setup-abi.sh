#!/usr/bin/env bash
# Installs what the binary-contract checks need on top of scripts/setup.sh: the i386
# build (-m32 with Debian's i386 multiarch Qt 6 Core, yaml-cpp's runtime library and
# GoogleTest) and the Windows
# export check (the 32-bit MinGW-w64 cross compiler and wine).
# Quiet when everything is already there; uses sudo when not root. Never removes a
# package: the amd64 development packages stay as they are.
set -euo pipefail

packages=(
  g++-multilib
  qt6-base-dev:i386 libyaml-cpp0.7:i386 libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  wine wine32:i386
)

has_i386=0
case " $(dpkg --print-foreign-architectures | tr "\n" " ") " in *" i386 "*) has_i386=1 ;; esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ "$has_i386" -eq 1 ] && [ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup-abi: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=600)
if [ "$has_i386" -eq 0 ]; then
  echo "setup-abi: adding the i386 architecture"
  $sudo dpkg --add-architecture i386
fi
echo "setup-abi: installing ${missing[*]}"
$sudo "${apt[@]}" update -qq
# The i386 libraries must be the same versions as their amd64 twins (Multi-Arch: same),
# so this may also upgrade the amd64 ones (libc6, Qt); --no-remove refuses any removal.
$sudo "${apt[@]}" install -y -qq --no-install-recommends --no-remove "${missing[@]}" >/dev/null
