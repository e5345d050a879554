#!/usr/bin/env bash
# korvantis_exporter beside Debian's prometheus-node-exporter, on the same machine in the same
# run, each on a loopback port of its own, with the release daemon in a temporary HOME. For
# each: the time of 100 scrapes over one kept-alive connection (plain and gzip, as Prometheus
# asks), lines and bytes of the page, CPU as a share of one core while scraped once a second,
# and resident size. Once with the machine's own processes, once with extra idle processes
# that this script starts and stops by pid.
#
# usage: bench/exporter_vs_node_exporter.sh [build directory (build-rel)] [scrapes (100)]
#                                           [extra processes (500)] [CPU seconds (30)]
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh

build=${1:-build-rel}
scrapes=${2:-100}
extra=${3:-500}
cpu_seconds=${4:-30}
daemon="$build/bin/korvantis"
exporter="$build/bin/korvantis_exporter"
need_built "$build" "$daemon" "$exporter"
need_command prometheus-node-exporter curl
node=$(command -v prometheus-node-exporter)
work_dir korvantis-exporter-bench
home="$work/home"
make_home "$home"

# A loopback port nothing listens on.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( 20000 + RANDOM % 40000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "ERR: no free port" >&2
  exit 1
}

wait_http() {
  for _ in $(seq 1 300); do
    curl -sf -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "ERR: nothing answers at $1" >&2
  exit 1
}

HOME="$home" XDG_RUNTIME_DIR="$home/run" "$daemon" >"$work/daemon.out" 2>&1 &
running+=("$!")
for _ in $(seq 1 100); do
  [ -s "$home/.cache/korvantis/korvantis.log" ] && break
  sleep 0.1
done

k_port=$(free_port)
HOME="$home" XDG_RUNTIME_DIR="$home/run" "$exporter" --listen "127.0.0.1:$k_port" \
  >"$work/exporter.out" 2>&1 &
k_pid=$!
running+=("$k_pid")
n_port=$(free_port)
"$node" --web.listen-address="127.0.0.1:$n_port" >"$work/node.out" 2>&1 &
n_pid=$!
running+=("$n_pid")
k_url="http://127.0.0.1:$k_port/metrics"
n_url="http://127.0.0.1:$n_port/metrics"
wait_http "$k_url"
wait_http "$n_url"
until curl -s "$k_url" | grep -q '^korvantis_up 1'; do sleep 0.2; done

# Median, mean and 95th percentile in ms of `scrapes` transfers over one connection.
scrape_times() {
  local url=$1
  shift
  local args=()
  for _ in $(seq 1 "$scrapes"); do args+=(-o /dev/null "$url"); done
  curl -s "$@" -w '%{time_total}\n' "${args[@]}" | sort -g | awk '
    { t[NR] = $1 * 1000; s += $1 * 1000 }
    END { printf "%6.2f %6.2f %6.2f", t[int((NR + 1) / 2)], s / NR, t[int(NR * 0.95 + 0.5)] }'
}

# CPU share of one core while each is scraped once a second for $cpu_seconds.
cpu_share() {
  local k0 n0 start end k1 n1
  k0=$(cpu_ticks "$k_pid")
  n0=$(cpu_ticks "$n_pid")
  start=$(date +%s.%N)
  for _ in $(seq 1 "$cpu_seconds"); do
    curl -s -H 'Accept-Encoding: gzip' -o /dev/null "$k_url" || true
    curl -s -H 'Accept-Encoding: gzip' -o /dev/null "$n_url" || true
    sleep 1
  done
  end=$(date +%s.%N)
  k1=$(cpu_ticks "$k_pid")
  n1=$(cpu_ticks "$n_pid")
  awk -v s="$start" -v e="$end" -v t="$tick" -v k="$((k1 - k0))" -v n="$((n1 - n0))" \
    'BEGIN { w = e - s; printf "%.3f %.3f", 100 * k / t / w, 100 * n / t / w }'
}

report() {
  local label=$1 procs k_plain n_plain k_gz n_gz k_lines n_lines k_bytes n_bytes cpu
  procs=$(process_count)
  # Warm both up, then measure them in turn.
  curl -s -o /dev/null "$k_url" -o /dev/null "$n_url"
  k_plain=$(scrape_times "$k_url")
  n_plain=$(scrape_times "$n_url")
  k_gz=$(scrape_times "$k_url" -H 'Accept-Encoding: gzip')
  n_gz=$(scrape_times "$n_url" -H 'Accept-Encoding: gzip')
  k_lines=$(curl -s "$k_url" | wc -l)
  n_lines=$(curl -s "$n_url" | wc -l)
  k_bytes=$(curl -s "$k_url" | wc -c)
  n_bytes=$(curl -s "$n_url" | wc -c)
  cpu=$(cpu_share)
  echo "$label ($procs processes on the machine)"
  echo "  scrape time in ms over $scrapes scrapes:   median   mean    p95   | gzip: median   mean    p95"
  printf '  %-18s %s   |       %s   %6s lines %8s bytes\n' korvantis_exporter "$k_plain" "$k_gz" "$k_lines" "$k_bytes"
  printf '  %-18s %s   |       %s   %6s lines %8s bytes\n' node_exporter "$n_plain" "$n_gz" "$n_lines" "$n_bytes"
  local k_rss k_hwm n_rss n_hwm
  k_rss=$(status_kib "$k_pid" VmRSS)
  k_hwm=$(status_kib "$k_pid" VmHWM)
  n_rss=$(status_kib "$n_pid" VmRSS)
  n_hwm=$(status_kib "$n_pid" VmHWM)
  set -- $cpu
  printf '  CPU at one scrape a second over %ss: korvantis_exporter %s%% of a core, node_exporter %s%%\n' \
    "$cpu_seconds" "$1" "$2"
  awk -v a="$k_rss" -v b="$k_hwm" -v c="$n_rss" -v d="$n_hwm" 'BEGIN {
    printf "  RSS: korvantis_exporter %.1f MiB (peak %.1f), node_exporter %.1f MiB (peak %.1f)\n",
      a / 1024, b / 1024, c / 1024, d / 1024 }'
  local k_median n_median
  read -r k_median _ <<<"$k_plain"
  read -r n_median _ <<<"$n_plain"
  awk -v k="$k_median" -v n="$n_median" -v c="$1" -v r="$k_hwm" -v x="$label" 'BEGIN {
    printf "  targets: median at most a third of node_exporter: %s (%.2f <= %.2f ms)",
      (k <= n / 3 ? "met" : "MISSED"), k, n / 3
    if (x ~ /extra/) printf "; under 5 ms: %s", (k < 5 ? "met" : "MISSED")
    printf "; CPU under 0.5%%: %s; RSS under 16 MiB: %s\n", (c < 0.5 ? "met" : "MISSED"),
      (r < 16 * 1024 ? "met" : "MISSED")
  }'
}

report "Own processes"

start_idle "$extra"
# The daemon takes them into its list within a full pass or two.
want=$(( $(process_count) - 20 ))
for _ in $(seq 1 100); do
  n=$(curl -s "$k_url" | awk '$1 == "korvantis_processes" { print $2 }')
  [ -n "$n" ] && [ "$n" -ge "$want" ] && break
  sleep 0.2
done
report "With $extra extra idle processes"
