#!/usr/bin/env bash
# The release daemon at interval 1 beside `atop -w FILE 1` and `collectl -f DIR -i 1:1`
# (system and process figures every second), all three started at the same moment, run for
# the same time and pinned to the same three CPUs, each in a temporary HOME: CPU time as a share of
# one core in the steady state (from 5 s after the start to the end, so that what
# each does once at its start does not count as what it costs every second), peak resident
# size and bytes of output per hour, and the daemon's ratios to atop.
# Four loads in turn: the machine's own processes, 500 extra idle ones, 200 extra busy ones
# (each runs every second, so that every one of them changes on every pass) and 1000 extra
# idle ones; the extra processes are started and stopped by pid. Last, the daemon's marginal
# cost of an idle process, from the first and the last load.
# Targets: the daemon's CPU at most 0.2x atop's in every load, its peak RSS under 16 MiB, the
# marginal cost at most 10 us per idle process per second.
#
# usage: bench/daemon_vs_atop.sh [build directory (build-rel)] [seconds per load (60)]
# KORVANTIS_BENCH_CPU picks the first of the CPUs (default: the first one this shell may run
# on).
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh

build=${1:-build-rel}
seconds=${2:-60}
daemon="$build/bin/korvantis"
need_built "$build" "$daemon"
need_command atop collectl taskset
work_dir korvantis-bench
cpus=$(bench_cpus 3)
warm=5

# bytes_in DIR: the bytes of the files in a directory (0 when there is none).
bytes_in() {
  find "$1" -type f -printf '%s\n' 2>/dev/null | awk '{ n += $1 } END { print n + 0 }'
}

# run_three NAME: the three side by side for $seconds; prints one line per program and the
# ratios, and leaves "cpu processes" of the daemon in $work/NAME.daemon.
run_three() {
  local home="$work/home-$1"
  make_home "$home"
  mkdir -p "$home/collectl"
  local start end d_pid a_pid c_pid count_before count_after
  count_before=$(process_count)
  start=$(date +%s.%N)
  HOME="$home" XDG_RUNTIME_DIR="$home/run" taskset -c "$cpus" "$daemon" >"$home/daemon.out" 2>&1 &
  d_pid=$!
  HOME="$home" taskset -c "$cpus" atop -w "$home/atop.raw" 1 >"$home/atop.out" 2>&1 &
  a_pid=$!
  HOME="$home" taskset -c "$cpus" collectl -f "$home/collectl" -i 1:1 -s cdmnZ -F 1 \
    >"$home/collectl.out" 2>&1 &
  c_pid=$!
  running=("$d_pid" "$a_pid" "$c_pid")
  sleep "$warm"
  local d_cpu0 a_cpu0 c_cpu0 steady
  steady=$(date +%s.%N)
  d_cpu0=$(cpu_ticks "$d_pid" children)
  a_cpu0=$(cpu_ticks "$a_pid" children)
  c_cpu0=$(cpu_ticks "$c_pid" children)
  sleep "$seconds"
  end=$(date +%s.%N)
  count_after=$(process_count)
  local d_cpu a_cpu c_cpu d_rss a_rss c_rss
  d_cpu=$(( $(cpu_ticks "$d_pid" children) - d_cpu0 ))
  a_cpu=$(( $(cpu_ticks "$a_pid" children) - a_cpu0 ))
  c_cpu=$(( $(cpu_ticks "$c_pid" children) - c_cpu0 ))
  d_rss=$(status_kib "$d_pid" VmHWM)
  a_rss=$(status_kib "$a_pid" VmHWM)
  c_rss=$(status_kib "$c_pid" VmHWM)
  stop_all_measured
  # The live log, and what a rotation in the run made of it.
  local d_bytes a_bytes c_bytes
  d_bytes=$(find "$home/.cache/korvantis" -maxdepth 1 \( -name korvantis.log -o -name '*.lz4' \) \
    -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }')
  a_bytes=$(wc -c <"$home/atop.raw")
  c_bytes=$(bytes_in "$home/collectl")
  local count=$(( (count_before + count_after) / 2 ))
  awk -v s="$steady" -v e="$end" -v dc="$d_cpu" -v t="$tick" -v n="$count" \
    'BEGIN { printf "%.6f %d\n", 100 * dc / t / (e - s), n }' >"$work/$1.daemon"
  awk -v s="$start" -v w="$steady" -v e="$end" -v t="$tick" -v n="$count" \
      -v dc="$d_cpu" -v ac="$a_cpu" -v cc="$c_cpu" -v dr="$d_rss" -v ar="$a_rss" -v cr="$c_rss" \
      -v db="$d_bytes" -v ab="$a_bytes" -v cb="$c_bytes" '
    BEGIN {
      wall = e - s; measured = e - w
      dcpu = 100 * dc / t / measured; acpu = 100 * ac / t / measured; ccpu = 100 * cc / t / measured
      dbh = db * 3600 / wall; abh = ab * 3600 / wall; cbh = cb * 3600 / wall
      printf "  %-10s %7.2f%% of a core  peak RSS %6.1f MiB  %8.2f MB/hour\n", "korvantis", dcpu, dr / 1024, dbh / 1e6
      printf "  %-10s %7.2f%% of a core  peak RSS %6.1f MiB  %8.2f MB/hour\n", "atop", acpu, ar / 1024, abh / 1e6
      printf "  %-10s %7.2f%% of a core  peak RSS %6.1f MiB  %8.2f MB/hour\n", "collectl", ccpu, cr / 1024, cbh / 1e6
      cr_ = acpu > 0 ? dcpu / acpu : 0; ccr = acpu > 0 ? ccpu / acpu : 0
      printf "  ratios to atop (%d processes): korvantis CPU %.3f, MB/hour %.3f, peak RSS %.3f; collectl CPU %.3f, MB/hour %.3f, peak RSS %.3f\n",
        n, cr_, (abh > 0 ? dbh / abh : 0), (ar > 0 ? dr / ar : 0), ccr, (abh > 0 ? cbh / abh : 0), (ar > 0 ? cr / ar : 0)
      printf "  targets: CPU at most 0.2x atop: %s (%.3f); peak RSS under 16 MiB: %s (%.1f MiB)\n",
        (cr_ <= 0.2 ? "met" : "MISSED"), cr_, (dr < 16 * 1024 ? "met" : "MISSED"), dr / 1024
    }'
}

# Stops the three measured programs (the load goes on).
stop_all_measured() {
  local pid
  for pid in "${running[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${running[@]}"; do wait "$pid" 2>/dev/null || true; done
  running=()
}

echo "== daemon, atop and collectl at interval 1 on CPUs $cpus, ${seconds} s per load after a ${warm} s start"
echo "== the machine's own processes ($(process_count) processes)"
run_three own

start_idle 500
echo "== 500 extra idle processes ($(process_count) processes)"
run_three idle500
stop_load

start_busy 200
echo "== 200 extra busy processes, each changing every second ($(process_count) processes)"
run_three busy200
stop_load

start_idle 1000
echo "== 1000 extra idle processes ($(process_count) processes)"
run_three idle1000
stop_load

read -r own_cpu own_n <"$work/own.daemon"
read -r big_cpu big_n <"$work/idle1000.daemon"
awk -v a="$own_cpu" -v an="$own_n" -v b="$big_cpu" -v bn="$big_n" 'BEGIN {
  extra = bn - an
  us = extra > 0 ? (b - a) / 100 * 1e6 / extra : 0
  printf "== marginal cost of an idle process: %.2f us per idle process per second (%d processes more); target at most 10: %s\n",
    us, extra, (us <= 10 ? "met" : "MISSED")
}'
