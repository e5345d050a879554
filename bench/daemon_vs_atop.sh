#!/usr/bin/env bash
# The release daemon at interval 1 beside `atop -w FILE 1`, both started at the same moment
# and run for the same time, each in a temporary HOME: CPU time as a share of one core, peak
# resident size and bytes of output per hour. Once with the machine's own processes, once
# with extra idle processes that this script starts and stops by pid.
#
# usage: bench/daemon_vs_atop.sh [build directory (build-rel)] [seconds (60)] [extra (500)]
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh

build=${1:-build-rel}
seconds=${2:-60}
extra=${3:-500}
daemon="$build/bin/korvantis"
need_built "$build" "$daemon"
need_command atop
work_dir korvantis-bench

# Runs both programs side by side for $seconds; prints one line per program.
run_pair() {
  local home="$work/home-$1"
  make_home "$home"
  local start end d_pid a_pid
  start=$(date +%s.%N)
  HOME="$home" XDG_RUNTIME_DIR="$home/run" "$daemon" >"$home/daemon.out" 2>&1 &
  d_pid=$!
  HOME="$home" atop -w "$home/atop.raw" 1 >"$home/atop.out" 2>&1 &
  a_pid=$!
  running=("$d_pid" "$a_pid")
  sleep "$seconds"
  end=$(date +%s.%N)
  local d_cpu a_cpu d_rss a_rss
  d_cpu=$(cpu_ticks "$d_pid" children)
  a_cpu=$(cpu_ticks "$a_pid" children)
  d_rss=$(status_kib "$d_pid" VmHWM)
  a_rss=$(status_kib "$a_pid" VmHWM)
  stop_all
  # The live log, and what a rotation in the run made of it.
  local d_bytes a_bytes
  d_bytes=$(find "$home/.cache/korvantis" -maxdepth 1 \( -name korvantis.log -o -name '*.lz4' \) \
    -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }')
  a_bytes=$(wc -c <"$home/atop.raw")
  awk -v s="$start" -v e="$end" -v t="$tick" \
      -v dc="$d_cpu" -v ac="$a_cpu" -v dr="$d_rss" -v ar="$a_rss" -v db="$d_bytes" -v ab="$a_bytes" '
    BEGIN {
      wall = e - s
      dcpu = 100 * dc / t / wall; acpu = 100 * ac / t / wall
      dbh = db * 3600 / wall;     abh = ab * 3600 / wall
      printf "  %-10s %7.2f%% of a core  peak RSS %6.1f MiB  %8.2f MB/hour\n", "korvantis", dcpu, dr / 1024, dbh / 1e6
      printf "  %-10s %7.2f%% of a core  peak RSS %6.1f MiB  %8.2f MB/hour\n", "atop", acpu, ar / 1024, abh / 1e6
      printf "  targets: CPU at most half of atop: %s (%.2f%% <= %.2f%%); bytes/hour no more than atop: %s; RSS under 24 MiB: %s\n",
        (dcpu <= acpu / 2 ? "met" : "MISSED"), dcpu, acpu / 2,
        (dbh <= abh ? "met" : "MISSED"), (dr < 24 * 1024 ? "met" : "MISSED")
    }'
}

echo "== daemon at interval 1 beside atop -w FILE 1, ${seconds} s, machine's own processes ($(process_count) processes)"
run_pair own

start_idle "$extra"
echo "== the same with $extra extra idle processes ($(process_count) processes)"
run_pair extra
