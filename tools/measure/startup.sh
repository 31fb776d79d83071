#!/bin/sh
# Measures the host's start-up time to listening and its memory while idle, with
# /usr/bin/time -v. Runs the host inside a private network namespace (tests/e2e/netns-run), so
# its advertisement never reaches a real network.
#   tools/measure/startup.sh <quorvel-host-sim> [host options, e.g. -no-tray or -tray]
# The host gets a fresh configuration directory (first run: a new identity is made) and a
# simulated input node; it is stopped with SIGTERM once it has idled for 3 seconds.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ "${QV_IN_NETNS:-}" != 1 ]; then
  QV_IN_NETNS=1 exec "$here/../../tests/e2e/netns-run" "$0" "$@"
fi
bin=$1; shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
: > "$dir/uinput"
export XDG_CONFIG_HOME="$dir/config" QUORVEL_SIM_UINPUT="$dir/uinput" QUORVEL_LAYOUT=us
start=$(date +%s%N)
/usr/bin/time -v -o "$dir/time" "$bin" "$@" > "$dir/out" 2>&1 &
tpid=$!
while ! grep -q "Listening on port" "$dir/out" 2>/dev/null; do
  sleep 0.005
done
ready=$(date +%s%N)
sleep 3
hostpid=$(pgrep -P "$tpid")
rss=$(awk '/VmRSS/ {print $2}' "/proc/$hostpid/status")
kill -TERM "$hostpid"
wait "$tpid" 2>/dev/null || true
echo "start-up to listening: $(( (ready - start) / 1000000 )) ms"
echo "idle RSS after 3 s: ${rss} KiB"
grep -E "Maximum resident set size|Elapsed" "$dir/time"
