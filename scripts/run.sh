#!/usr/bin/env bash
# Installs what is missing, makes a release build in build/, starts the daemon recording
# through the launcher, and shows what it records in the foreground: korvantis_top on a
# terminal, the example client following the live log otherwise. Quitting either leaves the
# daemon recording until `build/bin/korvantis -s`.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKORVANTIS_BUILD_TESTS=OFF -DKORVANTIS_BUILD_BENCH=OFF
cmake --build build -j"$jobs"

: "${HOME:?HOME must be set}"
# The daemon keeps its files in $HOME/.cache/korvantis; it never makes $HOME/.cache itself.
mkdir -p "$HOME/.cache"

bin="$PWD/build/bin"
# Starts the daemon unless it already answers; says why when it cannot.
if ! "$bin/korvantis_start"; then
  echo "ERR: korvantis did not start" >&2
  exit 1
fi
log="$HOME/.cache/korvantis/korvantis.log"
echo "korvantis is recording (pid $(cat "$HOME/.cache/korvantis/korvantis.pid")) into $log"
if [ -t 1 ]; then
  # The first screen shows a full pass: wait (a few seconds at most) for the log to hold one.
  for _ in $(seq 50); do
    [ -s "$log" ] && break
    sleep 0.1
  done
  sleep 1
  echo "Showing it in korvantis_top: q quits it; $bin/korvantis -s stops the daemon."
  exec "$bin/korvantis_top"
fi
echo "Following it below. Ctrl-C stops following; $bin/korvantis -s stops the daemon."
exec "$bin/korvantis_client" -F
