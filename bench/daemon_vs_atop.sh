#!/usr/bin/env bash
# The release daemon at interval 1 beside `atop -w FILE 1`, both started at the same moment
# and run for the same time, each in a temporary HOME: CPU time as a share of one core, peak
# resident size and bytes of output per hour. Once with the machine's own processes, once
# with extra idle processes that this script starts and stops by pid.
#
# usage: bench/daemon_vs_atop.sh [build directory (build-rel)] [seconds (60)] [extra (500)]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-rel}
seconds=${2:-60}
extra=${3:-500}
daemon="$build/bin/korvantis"
[ -x "$daemon" ] || { echo "ERR: no daemon at $daemon" >&2; exit 1; }
command -v atop >/dev/null || { echo "ERR: atop is not installed" >&2; exit 1; }

tick=$(getconf CLK_TCK)
work=$(mktemp -d /tmp/korvantis-bench.XXXXXX)
idle=()
running=()

stop_all() {
  local pid
  for pid in "${running[@]}" "${idle[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${running[@]}" "${idle[@]}"; do wait "$pid" 2>/dev/null || true; done
  running=()
  idle=()
}
trap 'stop_all; rm -rf "$work"' EXIT

# utime + stime + cutime + cstime of a process, in clock ticks.
cpu_ticks() {
  local rest
  rest=$(sed 's/.*) //' "/proc/$1/stat")
  set -- $rest
  echo $(( ${12} + ${13} + ${14} + ${15} ))
}

peak_kib() {
  awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"
}

# Runs both programs side by side for $seconds; prints one line per program.
run_pair() {
  local home="$work/home-$1"
  mkdir -p "$home/.cache" "$home/run"
  chmod 700 "$home/run"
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
  d_cpu=$(cpu_ticks "$d_pid")
  a_cpu=$(cpu_ticks "$a_pid")
  d_rss=$(peak_kib "$d_pid")
  a_rss=$(peak_kib "$a_pid")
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

count_processes() {
  ls /proc | grep -c '^[0-9]'
}

echo "== daemon at interval 1 beside atop -w FILE 1, ${seconds} s, machine's own processes ($(count_processes) processes)"
run_pair own

for _ in $(seq "$extra"); do
  sleep 100000 &
  idle+=("$!")
done
echo "== the same with $extra extra idle processes ($(count_processes) processes)"
run_pair extra
