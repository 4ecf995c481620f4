#!/usr/bin/env bash
# The format check: C and C++ files against the repository's .clang-format, with
# clang-format 14 (other versions lay code out differently).
#
#   scripts/check-format.sh [--list] [FILE...]
#
# Without files, every tracked C/C++ file of the repository. Prints what clang-format would
# change (or, with --list, only the names of the files it would change) and exits 1 when
# anything would change, 2 when clang-format 14 is missing. `clang-format -i FILE` (the
# same version) formats a file in place.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

list=0
if [[ ${1:-} == --list ]]; then
  list=1
  shift
fi

tool=${CLANG_FORMAT:-}
if [[ -z $tool ]]; then
  tool=$(command -v clang-format-14 || command -v clang-format || true)
fi
if [[ -z $tool ]] || ! "$tool" --version | grep -q 'version 14\.'; then
  echo "check-format: clang-format 14 is needed (make setup installs it)" >&2
  exit 2
fi

files=("$@")
if [[ ${#files[@]} -eq 0 ]]; then
  mapfile -t files < <(git -C "$root" ls-files --full-name -- \
    '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' '*.hxx' | sed "s|^|$root/|")
fi

# Named explicitly, so that a file outside the tree is held to the same style.
style=--style=file:$root/.clang-format
bad=()
for f in "${files[@]}"; do
  if [[ $list -eq 1 ]]; then
    "$tool" "$style" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  else
    "$tool" "$style" --dry-run -Werror "$f" || bad+=("$f")
  fi
done
if [[ ${#bad[@]} -gt 0 ]]; then
  [[ $list -eq 1 ]] && printf '%s\n' "${bad[@]#"$root"/}"
  echo "check-format: ${#bad[@]} of ${#files[@]} files not formatted" >&2
  exit 1
fi
