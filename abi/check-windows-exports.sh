#!/usr/bin/env bash
# Checks the plug-ins' Windows export table. The export frame (the 28 entry points, no Qt)
# is cross-compiled over a trivial adapter into one 32-bit DLL per plug-in, each linked
# with that plug-in's module-definition file (made from the export list). Then:
#   - objdump reads each DLL's export table: exactly the interface's names (28), with
#     ordinals 1 to 28 in interface order, QORV_MouseClick only under its decorated name,
#     no imports beyond the system's own DLLs;
#   - under wine, a small loader resolves every export by name and by ordinal and calls
#     the placeholders and a few entry points with the stack checked.
# The wine prefix is booted here, before any check runs, and shut down on exit, so no
# check waits on wine's background services.
#
# Usage: abi/check-windows-exports.sh [OUTPUT_DIR]   (default: build-windows)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build-windows}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

cxx=i686-w64-mingw32-g++-posix
objdump=i686-w64-mingw32-objdump
for tool in "$cxx" "$objdump" wine wineserver cmake; do
  if ! command -v "$tool" >/dev/null; then
    echo "check-windows-exports: $tool missing (make setup-abi)" >&2
    exit 1
  fi
done

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

# ---- build ------------------------------------------------------------------------------
flags=(-std=c++20 -O2 -Wall -Wextra -Werror -static
       -I"$root/common/include")
plugins=(brivane calmoth)
"$cxx" "${flags[@]}" -I"$root/abi/trivial" -I"$root/common/runtime" \
  -c "$root/common/export/export_frame.cpp" \
  -o "$out/export_frame.o"
# The runtime pieces the frame itself calls (the callback marker, the debugger line).
runtime_objects=()
for piece in callback_scope debug_print; do
  "$cxx" "${flags[@]}" -I"$root/common/runtime" -c "$root/common/runtime/$piece.cpp" \
    -o "$out/$piece.o"
  runtime_objects+=("$out/$piece.o")
done
# Each plug-in's module-definition file, made from the export list as the build makes it.
for plugin in "${plugins[@]}"; do
  cmake -DCXX="$cxx" -DSOURCE_DIR="$root" -DLIBRARY="$plugin" -DTITLE="${plugin^}" \
    -DOUTPUT="$out/$plugin.def" -P "$root/cmake/qorv_def_file.cmake"
  "$cxx" "${flags[@]}" -shared "$out/export_frame.o" "${runtime_objects[@]}" \
    "$out/$plugin.def" -o "$out/$plugin.dll"
done
"$cxx" "${flags[@]}" -I"$root/abi" "$root/abi/windows_loader.cpp" -o "$out/qorv-abi-loader.exe"

# ---- wine -------------------------------------------------------------------------------
export WINEPREFIX="$out/wine-prefix" WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no runtime installers
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
stop_wine() {
  wineserver -k >/dev/null 2>&1 || true
  timeout 30 wineserver -w >/dev/null 2>&1 || true
}
trap stop_wine EXIT
# A persistent server, so the prefix's services start once, here, with their output in a
# log; the runs below then start no background process of their own.
wineserver -p </dev/null >"$out/wineserver.log" 2>&1
if ! timeout 240 wine wineboot -i </dev/null >"$out/wineboot.log" 2>&1; then
  echo "check-windows-exports: wineboot failed, see $out/wineboot.log" >&2
  exit 1
fi
wine_run() { (cd "$out" && timeout 60 wine "$@" </dev/null 2>>"$out/wine.log" | tr -d '\r'); }

# The export table as the interface header lists it, "ordinal name" per line.
expected="$(wine_run qorv-abi-loader.exe --names)"
exports="$(wc -l <<<"$expected")"
if [ -z "$expected" ] || [ "$exports" -lt 28 ]; then
  echo "check-windows-exports: the loader listed: $expected" >&2
  exit 1
fi

# ---- export tables ----------------------------------------------------------------------
for plugin in "${plugins[@]}"; do
  dump="$("$objdump" -p "$out/$plugin.dll")"
  # Rows of "[Ordinal/Name Pointer] Table" are "[index] name"; ordinal = index + base.
  base="$(sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' <<<"$dump")"
  actual="$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
    sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\(.*\)$/\1 \2/p' |
    awk -v base="${base:-0}" '{ print $1 + base, $2 }' | sort -n)"
  if [ "$actual" = "$expected" ]; then pass; else
    fail "$plugin.dll export table differs from the interface:"
    diff <(echo "$expected") <(echo "$actual") || true
  fi
  # The first "Export Address Table" line (under "Number in:") is the entry count.
  count="$(sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-f]*\)$/\1/p' \
    <<<"$dump" | head -1)"
  count=$((16#${count:-0}))
  if [ "$count" -eq "$exports" ]; then pass; else
    fail "$plugin.dll has $count export addresses, the interface $exports"
  fi
  if grep -q "^Name[[:space:]].*[[:space:]]$plugin.dll$" <<<"$dump"; then pass; else
    fail "$plugin.dll does not name itself $plugin.dll"
  fi
  # A static build: nothing beyond the system's own DLLs.
  imports="$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z' | sort -u |
    tr '\n' ' ')"
  if [ "$imports" = "kernel32.dll msvcrt.dll " ]; then pass; else
    fail "$plugin.dll imports $imports"
  fi
done

# ---- loading under wine -----------------------------------------------------------------
for plugin in "${plugins[@]}"; do
  if log="$(wine_run qorv-abi-loader.exe "$plugin.dll")" && [ "$(tail -1 <<<"$log")" = "0 failed" ]
  then
    pass
  else
    fail "loader on $plugin.dll:"
    grep -v '^ok:' <<<"$log" || true
  fi
done

echo "check-windows-exports: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
