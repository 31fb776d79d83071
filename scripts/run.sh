#!/usr/bin/env bash
# Installs what building and running the host needs (scripts/install-deps.sh without the tests'
# tools, which scripts/test.sh adds), builds the host and runs it. Arguments go to the host, e.g.
#   scripts/run.sh -no-tray
# QUORVEL_SIM=1 runs quorvel-host-sim instead (it types into the file named by
# QUORVEL_SIM_UINPUT; handy on machines without /dev/uinput).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target quorvel-host quorvel-host-sim
if [ "${QUORVEL_SIM:-0}" = "1" ]; then
  exec build/release/src/app/quorvel-host-sim "$@"
fi
exec build/release/src/app/quorvel-host "$@"
