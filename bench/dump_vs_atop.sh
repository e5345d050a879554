#!/usr/bin/env bash
# korvantis_dump beside atop's own parseable export, on the same minutes of this machine:
# the release daemon at interval 1 and `atop -w FILE 1` record side by side for $seconds in
# a temporary HOME; then, each pinned to one CPU (bench_cpu: KORVANTIS_BENCH_CPU or the first
# one allowed) and best of three, `korvantis_dump` of those
# minutes (every kind as JSON lines) and `atop -r FILE -P ALL`, both to /dev/null. Compared
# per recorded second (snapshots of the log, samples of atop's file).
# Target: korvantis_dump at least 8x faster per recorded second.
#
# usage: bench/dump_vs_atop.sh [build directory (build-rel)] [seconds (120)]
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh

build=${1:-build-rel}
seconds=${2:-120}
daemon="$build/bin/korvantis"
dump="$build/bin/korvantis_dump"
need_built "$build" "$daemon" "$dump"
need_command atop
work_dir korvantis-dump-bench

home="$work/home"
make_home "$home"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" ECORE_NO_SYSTEM_MODULES=1 EINA_LOG_BACKTRACE=0

start=$(date +%s)
"$daemon" >"$work/daemon.out" 2>&1 &
running+=("$!")
atop -w "$work/atop.raw" 1 >"$work/atop.out" 2>&1 &
running+=("$!")
sleep "$seconds"
end=$(date +%s)
stop_all

# Recorded seconds: snapshots in the window, samples in atop's file.
k_samples=$("$dump" --from "@$start" --to "@$end" --kind memory --format csv 2>/dev/null | tail -n +2 | wc -l)
a_samples=$(atop -r "$work/atop.raw" -P CPU 2>/dev/null | grep -c '^CPU ' || true)

cpu=$(bench_cpu)

# Best wall time of three runs on the bench CPU, in seconds.
best_of_three() {
  local best="" t0 t1 t
  for _ in 1 2 3; do
    t0=$(date +%s.%N)
    taskset -c "$cpu" "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}

k_time=$(best_of_three "$dump" --from "@$start" --to "@$end")
k_csv=$(best_of_three "$dump" --from "@$start" --to "@$end" --kind processes --format csv)
a_time=$(best_of_three atop -r "$work/atop.raw" -P ALL)
k_bytes=$("$dump" --from "@$start" --to "@$end" 2>/dev/null | wc -c)
a_bytes=$(atop -r "$work/atop.raw" -P ALL 2>/dev/null | wc -c)

echo "== korvantis_dump beside atop -r FILE -P ALL, ${seconds} s of this machine ($(process_count) processes)"
awk -v kt="$k_time" -v kc="$k_csv" -v at="$a_time" -v ks="$k_samples" -v as="$a_samples" \
    -v kb="$k_bytes" -v ab="$a_bytes" '
  BEGIN {
    kps = ks ? kt / ks : 0; kcps = ks ? kc / ks : 0; aps = as ? at / as : 0
    printf "  %-34s %8.3f s for %4d recorded s: %7.3f ms per recorded s, %6.1f MB out\n", "korvantis_dump (all kinds, JSON)", kt, ks, 1000 * kps, kb / 1e6
    printf "  %-34s %8.3f s for %4d recorded s: %7.3f ms per recorded s\n", "korvantis_dump (processes, CSV)", kc, ks, 1000 * kcps
    printf "  %-34s %8.3f s for %4d samples:    %7.3f ms per recorded s, %6.1f MB out\n", "atop -r FILE -P ALL", at, as, 1000 * aps, ab / 1e6
    ratio = kps > 0 ? aps / kps : 0
    printf "  korvantis_dump is %.1fx faster per recorded second; target at least 8x: %s\n", ratio, (ratio >= 8 ? "met" : "MISSED")
  }'
