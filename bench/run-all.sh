#!/usr/bin/env bash
# Runs every benchmark program of the run tree (qorv-bench-*), one after the other.
# Each prints its figures as ratios against a baseline it measures in the same run.
set -euo pipefail
cd "$(dirname "$0")/../build/run"
shopt -s nullglob
benches=(qorv-bench-*)
if [ ${#benches[@]} -eq 0 ]; then
  echo "no benchmarks built" >&2
  exit 1
fi
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(date -u +%F)"
for b in "${benches[@]}"; do
  echo "== $b"
  "./$b"
done
