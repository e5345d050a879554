#!/usr/bin/env bash
# The release daemon at interval 1 left recording while the loads of daemon_vs_atop.sh come
# and go: the machine's own processes, 500 extra idle ones, the own again, 200 extra busy
# ones (every one changing on every pass), the own again, 1000 extra idle ones and the own
# once more, each stretch an equal share of the run. Its resident size is sampled every 5 s:
# the peak of each stretch, and for each load where the daemon stood before it came and
# after it went (the last sample of the stretches of its own processes around it).
# Targets: resident size under 16 MiB throughout; after a load goes, back within 2 MiB of
# where it stood before it came.
#
# usage: bench/daemon_soak.sh [build directory (build-rel)] [minutes (30)]
# KORVANTIS_BENCH_CPU picks the CPU (default: the first one this shell may run on).
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh

build=${1:-build-rel}
minutes=${2:-30}
daemon="$build/bin/korvantis"
need_built "$build" "$daemon"
need_command taskset
work_dir korvantis-soak
cpu=$(bench_cpu)
stretch=$(( minutes * 60 / 7 ))

home="$work/home"
make_home "$home"
HOME="$home" XDG_RUNTIME_DIR="$home/run" taskset -c "$cpu" "$daemon" >"$home/daemon.out" 2>&1 &
d_pid=$!
running=("$d_pid")

# watch NAME: samples the daemon's resident size every 5 s for one stretch; prints the
# stretch's peak and leaves its last sample in $last (KiB).
last=0
watch() {
  local peak=0 rss end=$(( SECONDS + stretch ))
  while [ "$SECONDS" -lt "$end" ]; do
    sleep 5
    rss=$(status_kib "$d_pid" VmRSS)
    [ "$rss" -gt "$peak" ] && peak=$rss
    last=$rss
  done
  awk -v n="$1" -v p="$peak" -v l="$last" -v c="$(process_count)" \
    'BEGIN { printf "  %-18s %5d processes  peak RSS %5.1f MiB  at its end %5.1f MiB\n", n, c, p / 1024, l / 1024 }'
}

# load NAME START...: a stretch under a load, and the stretch of the own processes after it;
# prints how far the daemon stands from where it stood before the load came.
worst=0
load() {
  local name=$1 before=$last
  shift
  "$@"
  watch "$name"
  stop_load
  watch "own"
  local grown=$(( last - before ))
  [ "$grown" -gt "$worst" ] && worst=$grown
  awk -v n="$name" -v g="$grown" 'BEGIN { printf "  after %s: %+.1f MiB from before it came\n", n, g / 1024 }'
}

echo "== daemon at interval 1 on CPU $cpu for $minutes minutes, seven stretches of $stretch s"
watch "own"
load "+500 idle" start_idle 500
load "+200 busy" start_busy 200
load "+1000 idle" start_idle 1000
hwm=$(status_kib "$d_pid" VmHWM)
awk -v h="$hwm" -v w="$worst" 'BEGIN {
  printf "== peak RSS %.1f MiB, target under 16 MiB: %s; most grown after a load went %+.1f MiB, target within 2 MiB: %s\n",
    h / 1024, (h < 16 * 1024 ? "met" : "MISSED"), w / 1024, (w <= 2048 ? "met" : "MISSED")
}'
