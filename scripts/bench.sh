#!/usr/bin/env bash
# Builds the benchmarks in release mode (build-rel/) and runs every one of them, then the
# release daemon beside atop and collectl, then the exporter beside Debian's node exporter (installed here
# for those comparisons, with curl for the scrapes), then korvantis_top beside htop and atop.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh atop collectl prometheus-node-exporter curl htop

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DKORVANTIS_BUILD_TESTS=OFF
cmake --build build-rel -j"$jobs"

export ECORE_NO_SYSTEM_MODULES=1
export EINA_LOG_BACKTRACE=0
for b in build-rel/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_color=false
done

echo "== daemon_vs_atop"
bench/daemon_vs_atop.sh build-rel

echo "== exporter_vs_node_exporter"
bench/exporter_vs_node_exporter.sh build-rel

echo "== dump_vs_atop"
bench/dump_vs_atop.sh build-rel

echo "== top_vs_peers"
bench/top_vs_peers.sh build-rel
