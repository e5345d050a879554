# shellcheck shell=bash
# Sourced by the comparison scripts of bench/ (bash, after `cd` to the top of the tree): the
# checks for what they run, their temporary directory, the processes they start (stopped by
# pid when the script ends) and the figures of a process read from /proc.

# Clock ticks per second, the unit of cpu_ticks.
# shellcheck disable=SC2034
tick=$(getconf CLK_TCK)

# The programs they start in the background: `running` are measured, `idle` only fill the
# process table. Both are stopped by pid at exit.
running=()
idle=()

stop_all() {
  local pid
  for pid in "${running[@]}" "${idle[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${running[@]}" "${idle[@]}"; do wait "$pid" 2>/dev/null || true; done
  running=()
  idle=()
}

# work_dir NAME: makes the temporary directory $work, removed with the processes at exit.
work_dir() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  trap 'stop_all; rm -rf "$work"' EXIT
}

# need_built BUILD PROGRAM...: every program is an executable file of the build.
need_built() {
  local build=$1 p
  shift
  for p in "$@"; do
    [ -x "$p" ] || { echo "ERR: no $p (build $build first)" >&2; exit 1; }
  done
}

# need_command NAME...: every command is installed.
need_command() {
  local c
  for c in "$@"; do
    command -v "$c" >/dev/null || { echo "ERR: $c is not installed" >&2; exit 1; }
  done
}

# make_home DIR: a HOME for the daemon, with its .cache and a private runtime directory
# DIR/run.
make_home() {
  mkdir -p "$1/.cache" "$1/run"
  chmod 700 "$1/run"
}

# start_idle N: N idle processes more.
start_idle() {
  for _ in $(seq 1 "$1"); do
    sleep 100000 &
    idle+=("$!")
  done
}

# start_busy N: N processes more, each running for a few milliseconds every second, so that
# every one of them changes on every pass. They sleep on a FIFO that nobody writes to, which
# costs no process of its own.
start_busy() {
  local never="$work/never"
  [ -p "$never" ] || mkfifo "$never"
  for _ in $(seq 1 "$1"); do
    bash -c 'exec 3<>"$1"; while :; do for ((i = 0; i < 4000; i++)); do :; done; read -r -t 0.9 -u 3 || :; done' \
      busy "$never" &
    idle+=("$!")
  done
}

# stop_load: stops the processes that start_idle and start_busy started.
stop_load() {
  local pid
  for pid in "${idle[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${idle[@]}"; do wait "$pid" 2>/dev/null || true; done
  idle=()
}

# The processes on the machine, counted by the shell's own expansion: a process that ends
# during the count fails no command.
process_count() {
  local entries=(/proc/[0-9]*)
  echo "${#entries[@]}"
}

# bench_cpus N: N CPUs (fewer when the mask allows fewer) that this shell may run on, from
# bench_cpu on, as a list for taskset -c: programs compared side by side share them.
bench_cpus() {
  local first list
  first=$(bench_cpu)
  list=$(taskset -pc $$ | sed 's/.*: //')
  echo "$list" | tr ',' '\n' | awk -F- -v first="$first" -v n="$1" '
    { hi = NF > 1 ? $2 : $1; for (c = $1; c <= hi; c++) if (c >= first && taken < n) { out = out (taken ? "," : "") c; taken++ } }
    END { print (taken ? out : first) }'
}

# bench_cpu: the CPU that the comparisons pin to: KORVANTIS_BENCH_CPU when set, else the first
# CPU this shell may run on (the machine's mask may leave out CPU 0).
bench_cpu() {
  if [ -n "${KORVANTIS_BENCH_CPU:-}" ]; then
    echo "$KORVANTIS_BENCH_CPU"
    return
  fi
  local list
  list=$(taskset -pc $$ | sed 's/.*: //')
  echo "${list%%[,-]*}"
}

# cpu_ticks PID [children]: utime + stime of a process in clock ticks; with `children`, also
# the time of the children it has waited for.
cpu_ticks() {
  local with_children=${2:-} rest
  rest=$(sed 's/.*) //' "/proc/$1/stat")
  set -- $rest
  if [ "$with_children" = children ]; then
    echo $(( ${12} + ${13} + ${14} + ${15} ))
  else
    echo $(( ${12} + ${13} ))
  fi
}

# status_kib PID FIELD: a size in KiB from /proc/PID/status (VmRSS, VmHWM).
status_kib() {
  awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"
}
