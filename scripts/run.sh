#!/usr/bin/env bash
# Installs what is missing, makes a release build in build/, starts the daemon recording
# through the launcher, and follows the live log with the example client in the foreground.
# Ctrl-C ends the client only; the daemon records on until `build/bin/korvantis -s`.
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
echo "korvantis is recording (pid $(cat "$HOME/.cache/korvantis/korvantis.pid")) into $HOME/.cache/korvantis/korvantis.log"
echo "Following it below. Ctrl-C stops following; $bin/korvantis -s stops the daemon."
exec "$bin/korvantis_client" -F
