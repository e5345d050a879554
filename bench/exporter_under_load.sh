#!/usr/bin/env bash
# korvantis_exporter at the usual soft limit of 1,024 descriptors, with the release daemon in a
# temporary HOME: the time of a scrape (a new connection each, once a second) with nothing
# else, then while IDLE connections that send nothing and SLOW ones that send a request a byte
# a second are held open (each one closed by the exporter comes back within a second); the
# exporter's resident size and its peak, its CPU share and the bytes it wrote on standard error
# meanwhile. Then the resident size while it follows a live log damaged in its middle, read
# again each time it is replaced by a damaged copy. The clients are a Python script; this
# script raises their own descriptor limit within the hard limit.
#
# usage: bench/exporter_under_load.sh [build directory (build-release)] [idle (5000)]
#                                     [slow (1000)] [scrapes (20)] [damaged copies (20)]
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/common.sh

build=${1:-build-release}
idle_clients=${2:-5000}
slow_clients=${3:-1000}
scrapes=${4:-20}
copies=${5:-20}
daemon="$build/bin/korvantis"
exporter="$build/bin/korvantis_exporter"
need_built "$build" "$daemon" "$exporter"
need_command python3 curl
work_dir korvantis-exporter-load
home="$work/home"
make_home "$home"
log="$home/.cache/korvantis/korvantis.log"

hard=$(ulimit -Hn)
need=$(( idle_clients + slow_clients + 256 ))
if [ "$hard" != unlimited ] && [ "$hard" -lt "$need" ]; then
  echo "ERR: the hard descriptor limit is $hard, the clients need $need" >&2
  exit 1
fi

HOME="$home" XDG_RUNTIME_DIR="$home/run" "$daemon" >"$work/daemon.out" 2>&1 &
running+=("$!")
for _ in $(seq 1 100); do
  [ -s "$log" ] && break
  sleep 0.1
done

port=$(( 20000 + RANDOM % 40000 ))
(
  ulimit -Sn 1024
  exec env HOME="$home" XDG_RUNTIME_DIR="$home/run" "$exporter" --listen "127.0.0.1:$port"
) >"$work/exporter.out" 2>"$work/exporter.err" &
e_pid=$!
running+=("$e_pid")
url="http://127.0.0.1:$port/metrics"
for _ in $(seq 1 300); do
  curl -s "$url" | grep -q '^korvantis_up 1' && break
  sleep 0.1
done

cat >"$work/clients.py" <<'EOF'
# clients.py PORT IDLE SLOW SCRAPES: scrape times in ms, one a line, while the clients are held.
import resource, socket, sys, threading, time

port, idle_n, slow_n, scrapes = (int(a) for a in sys.argv[1:5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = idle_n + slow_n + 256
resource.setrlimit(resource.RLIMIT_NOFILE, (want if hard == resource.RLIM_INFINITY else min(hard, want), hard))
request = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"


def opened():
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s


idle = [opened() for _ in range(idle_n)]
slow = [opened() for _ in range(slow_n)]
done = False
reopened = [0, 0]


def hold():
    second = 0
    while not done:
        for i, s in enumerate(slow):
            try:
                s.send(request[second % len(request):][:1])
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                s.close()
                slow[i] = opened()
                reopened[1] += 1
        for i, s in enumerate(idle):
            try:
                if s.recv(1) == b"":
                    raise OSError
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                s.close()
                idle[i] = opened()
                reopened[0] += 1
        second += 1
        time.sleep(1)


holder = threading.Thread(target=hold)
holder.start()
time.sleep(2)
for _ in range(scrapes):
    start = time.monotonic()
    ok = False
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=30)
        c.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = b""
        while True:
            b = c.recv(65536)
            if not b:
                break
            got += b
        c.close()
        ok = got.startswith(b"HTTP/1.1 200") and b"\nkorvantis_up 1" in got
    except OSError:
        pass
    took = time.monotonic() - start
    print("%.2f %s" % (took * 1000, "ok" if ok else "failed"), flush=True)
    time.sleep(max(0.0, 1 - took))
done = True
holder.join()
print("reopened idle %d slow %d" % tuple(reopened), file=sys.stderr)
EOF

# median, max and answered of the scrape lines
summary() {
  sort -g "$1" | awk '$2 == "ok" { ok++ } { t[NR] = $1 } END {
    printf "median %.2f ms, max %.2f ms, %d of %d answered with the state", t[int((NR + 1) / 2)], t[NR], ok, NR }'
}

kib() { status_kib "$e_pid" "$1"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

echo "$(process_count) processes on the machine; the exporter's soft descriptor limit: $(awk '/Max open files/ { print $4 }' "/proc/$e_pid/limits")"
python3 "$work/clients.py" "$port" 0 0 "$scrapes" >"$work/alone.txt" 2>/dev/null
echo "  alone:                        $(summary "$work/alone.txt"); RSS $(mib "$(kib VmRSS)") (peak $(mib "$(kib VmHWM)"))"

t0=$(cpu_ticks "$e_pid")
s0=$(date +%s.%N)
python3 "$work/clients.py" "$port" "$idle_clients" "$slow_clients" "$scrapes" >"$work/load.txt" 2>"$work/load.err"
s1=$(date +%s.%N)
t1=$(cpu_ticks "$e_pid")
cpu=$(awk -v s="$s0" -v e="$s1" -v t="$tick" -v n="$((t1 - t0))" 'BEGIN { printf "%.1f", 100 * n / t / (e - s) }')
echo "  $idle_clients idle + $slow_clients slow:       $(summary "$work/load.txt"); RSS $(mib "$(kib VmRSS)") (peak $(mib "$(kib VmHWM)")); CPU $cpu% of a core; $(cat "$work/load.err"); stderr $(wc -c <"$work/exporter.err") bytes"
sleep 6
echo "  after the clients went:       RSS $(mib "$(kib VmRSS)")"

# A damaged copy of the live log in place of the last, again and again: each is read from its
# start to the damage.
kill "$(cat "$home/.cache/korvantis/korvantis.pid")"
for _ in $(seq 1 100); do
  curl -s "$url" | grep -q '^korvantis_up 0' && break
  sleep 0.1
done
cp "$log" "$work/sound.log"
size=$(stat -c %s "$work/sound.log")
errors() { curl -s "$url" | awk '$1 == "korvantis_exporter_log_errors_total" { print $2 }'; }
for i in $(seq 1 "$copies"); do
  python3 - "$work/sound.log" "$work/damaged.log" "$i" <<'EOF'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
at = len(data) // 2 + int(sys.argv[3]) * 97
for k in range(16):
    data[at + k] ^= 0x5A
open(sys.argv[2], "wb").write(data)
EOF
  before=$(errors)
  mv "$work/damaged.log" "$log"
  for _ in $(seq 1 100); do
    [ "$(errors)" != "$before" ] && break
    sleep 0.1
  done
  [ "$i" = 1 ] && first=$(kib VmRSS)
done
echo "  $copies damaged live logs of $size bytes: RSS after the first $(mib "$first"), after the last $(mib "$(kib VmRSS)") (peak $(mib "$(kib VmHWM)")); log errors $(errors)"
