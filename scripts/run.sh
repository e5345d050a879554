#!/usr/bin/env bash
# Installs what is missing, makes a release build in build/, and starts the daemon
# recording in the background.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DKORVANTIS_BUILD_TESTS=OFF -DKORVANTIS_BUILD_BENCH=OFF
cmake --build build -j"$jobs"

: "${HOME:?HOME must be set}"
mkdir -p "$HOME/.cache"
export ECORE_NO_SYSTEM_MODULES=1
export EINA_LOG_BACKTRACE=0

bin="$PWD/build/bin"
if "$bin/korvantis" -p >/dev/null 2>&1; then
  echo "korvantis is already running."
else
  setsid "$bin/korvantis" </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 50); do
    "$bin/korvantis" -p >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! "$bin/korvantis" -p >/dev/null 2>&1; then
    echo "ERR: korvantis did not start" >&2
    exit 1
  fi
  echo "korvantis is recording (pid $(cat "$HOME/.cache/korvantis/korvantis.pid"))."
fi
echo "Live log: $HOME/.cache/korvantis/korvantis.log"
echo "Stop it with: $bin/korvantis -s"
