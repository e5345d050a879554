#!/usr/bin/env bash
# korvantis_top live beside htop (-d 10) and atop (interval 1), all at a refresh of one second,
# and korvantis_top also at its ten redraws a second (the cores moving with every frame); all
# four at the same time, each on a pseudo-terminal of the same size (100x30, bench/pty_run.py),
# pinned to the same three CPUs, while the release daemon records in a temporary HOME: CPU
# time as a share of one core in the steady state (from 5 s after the start to the end) and
# peak resident size of each, and the ratios of korvantis_top's to htop's.
# htop and atop come from Debian (scripts/install-deps.sh installs them); they are only run.
# Targets: korvantis_top at ten redraws a second under 1.5% of one core, under 40 MiB.
#
# usage: bench/top_vs_peers.sh [build directory (build-rel)] [seconds (30)]
# KORVANTIS_BENCH_CPU picks the first of the CPUs (default: the first one this shell may run
# on).
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh

build=${1:-build-rel}
seconds=${2:-30}
daemon="$build/bin/korvantis"
top="$build/bin/korvantis_top"
need_built "$build" "$daemon" "$top"
if ! command -v htop >/dev/null || ! command -v atop >/dev/null; then
  scripts/install-deps.sh htop atop
fi
need_command htop atop python3 taskset
work_dir korvantis-top-bench
cpus=$(bench_cpus 3)
warm=5
home="$work/home"
make_home "$home"

HOME="$home" XDG_RUNTIME_DIR="$home/run" taskset -c "$cpus" "$daemon" >"$work/daemon.out" 2>&1 &
daemon_pid=$!
running=("$daemon_pid")
# The screens start once the live log holds a few seconds.
for _ in $(seq 100); do
  [ -s "$home/.cache/korvantis/korvantis.log" ] && break
  sleep 0.1
done
sleep 3

# under_pty NAME PROGRAM...: the program on its own pseudo-terminal; its pid in $work/NAME.pid.
under_pty() {
  local name=$1
  shift
  HOME="$home" XDG_RUNTIME_DIR="$home/run" TERM=xterm-256color \
    taskset -c "$cpus" python3 bench/pty_run.py 100 30 "$work/$name.pid" "$@" \
    >"$work/$name.out" 2>&1 &
  running+=("$!")
}

names=(top_1s top_10 htop atop)
under_pty top_1s "$top" -d 10
under_pty top_10 "$top"
under_pty htop htop -d 10
under_pty atop atop 1
sleep "$warm"

declare -A pid cpu0 cpu
for n in "${names[@]}"; do
  pid[$n]=$(cat "$work/$n.pid")
  cpu0[$n]=$(cpu_ticks "${pid[$n]}" children)
done
daemon0=$(cpu_ticks "$daemon_pid")
start=$(date +%s.%N)
sleep "$seconds"
end=$(date +%s.%N)
for n in "${names[@]}"; do
  cpu[$n]=$(( $(cpu_ticks "${pid[$n]}" children) - cpu0[$n] ))
done
daemon_cpu=$(( $(cpu_ticks "$daemon_pid") - daemon0 ))

echo "Live cost over ${seconds} s, $(process_count) processes, 100x30 pseudo-terminals, CPUs $cpus:"
printf '%-34s %12s %12s\n' program "CPU % core" "peak RSS MiB"
label() {
  case $1 in
    top_1s) echo "korvantis_top -d 10 (1 s)" ;;
    top_10) echo "korvantis_top (10 redraws/s)" ;;
    htop) echo "htop -d 10 (1 s)" ;;
    atop) echo "atop 1 (1 s)" ;;
  esac
}
declare -A share
for n in "${names[@]}"; do
  share[$n]=$(awk -v c="${cpu[$n]}" -v t="$tick" -v s="$start" -v e="$end" \
    'BEGIN { printf "%.3f", 100 * c / t / (e - s) }')
  printf '%-34s %12s %12s\n' "$(label "$n")" "${share[$n]}" \
    "$(awk -v k="$(status_kib "${pid[$n]}" VmHWM)" 'BEGIN { printf "%.1f", k / 1024 }')"
done
printf '%-34s %12s\n' "(the daemon recording)" \
  "$(awk -v c="$daemon_cpu" -v t="$tick" -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", 100 * c / t / (e - s) }')"
awk -v a="${share[top_1s]}" -v b="${share[top_10]}" -v h="${share[htop]}" -v t="${share[atop]}" 'BEGIN {
  if (h > 0) printf "korvantis_top / htop at 1 s: %.2f, at 10 redraws/s: %.2f\n", a / h, b / h
  if (t > 0) printf "korvantis_top / atop at 1 s: %.2f\n", a / t
}'
