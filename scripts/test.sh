#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test: the plain build, then the whole
# suite again under AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer.
# QUORVEL_TEST_VARIANTS="plain" (or "plain asan") runs fewer variants for a quick check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

variants=${QUORVEL_TEST_VARIANTS:-"plain asan tsan"}
jobs=$(nproc)
status=0
for v in $variants; do
  case "$v" in
    plain) flags=() ;;
    asan)  flags=(-DQUORVEL_ASAN=ON -DQUORVEL_BENCH=OFF) ;;
    tsan)  flags=(-DQUORVEL_TSAN=ON -DQUORVEL_BENCH=OFF) ;;
    *) echo "unknown variant $v" >&2; exit 2 ;;
  esac
  dir="build/$v"
  echo "=== $v: configure and build"
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $v: test"
  if ! (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600); then
    status=1
  fi
done
exit $status
