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

# The processes on the machine.
process_count() {
  ls -d /proc/[0-9]* | wc -l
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
