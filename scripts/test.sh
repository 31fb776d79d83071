#!/usr/bin/env bash
# Installs the dependencies of the host and of its tests, builds and runs every test: the plain
# build, then the whole suite again under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer.
# Last, the fuzz targets (clang, libFuzzer with ASan+UBSan) each run briefly from their seeds.
# QUORVEL_TEST_VARIANTS="plain" (or "plain asan") runs fewer variants for a quick check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests

variants=${QUORVEL_TEST_VARIANTS:-"plain asan tsan fuzz"}
jobs=$(nproc)
status=0
for v in $variants; do
  case "$v" in
    plain) flags=() ;;
    asan)  flags=(-DQUORVEL_ASAN=ON -DQUORVEL_BENCH=OFF) ;;
    tsan)  flags=(-DQUORVEL_TSAN=ON -DQUORVEL_BENCH=OFF) ;;
    fuzz)  flags=(-DQUORVEL_FUZZ=ON -DQUORVEL_ASAN=ON -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF
                  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
    *) echo "unknown variant $v" >&2; exit 2 ;;
  esac
  dir="build/$v"
  echo "=== $v: configure and build"
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  target=all
  [ "$v" = fuzz ] && target=fuzz_all
  cmake --build "$dir" -j "$jobs" --target "$target"
  echo "=== $v: test"
  if ! (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900); then
    status=1
  fi
done
exit $status
