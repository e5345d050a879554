#!/usr/bin/env bash
# Builds the Debian packages from the tree (dpkg-buildpackage, in a copy of the tree so that
# the packages land outside it), checks them with lintian, installs them with dpkg, and then
# checks the installed system: `korvantis -v`, a daemon run that writes a history, the
# third-party programs of tests/third_party/ built against the installed packages (pkg-config
# and CMake's find_package) replaying it, `systemd-analyze verify` on the installed user
# unit, and `mandoc -Tlint` on every installed man page. The packages are removed again at
# the end, also when a check fails. Needs root (dpkg).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

if [ "$(id -u)" -ne 0 ]; then
  echo "ERR: $0 installs packages with dpkg: run it as root" >&2
  exit 1
fi

packages=(korvantis libkorvantis-client0 libkorvantis-client-dev)
# The version of debian/changelog, which `korvantis -v` must say too.
version=0.2.0
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    echo "ERR: $p is installed already; this script would remove it at the end" >&2
    exit 1
  fi
done

work=$(mktemp -d)
installed=0
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  if [ "$installed" -eq 1 ]; then
    echo "== removing the packages"
    dpkg --purge "${packages[@]}" >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== building the packages"
src="$work/korvantis-$version"
mkdir -p "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -C "$src" -xf -
else
  tar --exclude=./.git --exclude='./build*' --exclude='./obj-*' --exclude=./out --exclude=./.cache \
      -cf - . | tar -C "$src" -xf -
fi
# The chart library korvantis_report embeds is fetched by install-deps.sh, not kept in the tree:
# the package build takes the fetched copy (without it, the package build fails).
uplot="src/bin/korvantis_report/web/node_modules"
if [ -d "$uplot/uplot" ]; then
  mkdir -p "$src/$uplot"
  cp -a "$uplot/uplot" "$src/$uplot/"
fi
(cd "$src" && dpkg-buildpackage -us -uc -b)
ls "$work"/*.deb

echo "== lintian"
# Errors fail the build; warnings are shown.
lintian --fail-on error --display-level '>=warning' "$work/korvantis_${version}_"*.changes

echo "== installing"
installed=1
debs=()
for p in "${packages[@]}"; do
  debs+=("$work/${p}_${version}_$(dpkg --print-architecture).deb")
done
dpkg -i "${debs[@]}"

echo "== korvantis -v"
said=$(korvantis -v)
echo "$said"
grep -qxF "korvantis ($version)" <<<"$said"

echo "== the installed files"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for f in /usr/bin/korvantis /usr/bin/korvantis_start /usr/bin/korvantis_client \
         "/usr/lib/$multiarch/libkorvantis_client.so.0" \
         "/usr/lib/$multiarch/libkorvantis_client.so" \
         /usr/include/korvantis/Korvantis_Client.h /usr/include/korvantis/Korvantis_Core.h \
         "/usr/lib/$multiarch/pkgconfig/korvantis_client.pc" \
         "/usr/lib/$multiarch/cmake/korvantis_client/korvantis_clientConfig.cmake" \
         /usr/lib/systemd/user/korvantis.service \
         /usr/bin/korvantis_dump /usr/bin/korvantis_exporter /usr/bin/korvantis_report \
         /usr/bin/korvantis_top \
         /usr/lib/systemd/user/korvantis_exporter.service \
         /usr/share/man/man1/korvantis_dump.1.gz /usr/share/man/man1/korvantis_exporter.1.gz \
         /usr/share/man/man1/korvantis_report.1.gz /usr/share/man/man1/korvantis_top.1.gz; do
  [ -e "$f" ] || { echo "ERR: $f is missing" >&2; exit 1; }
done

echo "== systemd-analyze verify"
for unit in /usr/lib/systemd/user/korvantis*.service; do
  systemd-analyze verify "$unit"
done

echo "== mandoc -Tlint"
pages=$(dpkg -L "${packages[@]}" | grep -E '^/usr/share/man/man[0-9]/.+\.[0-9](\.gz)?$')
count=0
for page in $pages; do
  [ -f "$page" ] || { echo "ERR: $page is not on disk" >&2; exit 1; }
  # mandoc also notes that it has no database of the pages (Debian's man uses its own); only
  # its messages about the page count.
  if ! lint=$(mandoc -Tlint "$page" 2>&1); then
    echo "$lint" >&2
    echo "ERR: mandoc -Tlint $page failed" >&2
    exit 1
  fi
  lint=$(grep -v 'outdated mandoc.db lacks' <<<"$lint" || true)
  if [ -n "$lint" ]; then
    echo "$lint" >&2
    echo "ERR: mandoc -Tlint $page is not clean" >&2
    exit 1
  fi
  count=$((count + 1))
done
[ "$count" -ge 7 ] || { echo "ERR: only $count man pages installed" >&2; exit 1; }
echo "$count pages lint clean"

echo "== a history written by the installed daemon"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME/.cache" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export ECORE_NO_SYSTEM_MODULES=1 EINA_LOG_BACKTRACE=0
start=$(date +%s)
korvantis >"$work/daemon.out" 2>"$work/daemon.err" &
daemon_pid=$!
for _ in $(seq 100); do
  korvantis -p >/dev/null 2>&1 && break
  sleep 0.1
done
korvantis -p
sleep 3
korvantis -s
wait "$daemon_pid"
daemon_pid=
end=$(date +%s)
ls -l "$HOME/.cache/korvantis"

echo "== a third-party C program built with pkg-config"
cc -std=c99 -D_DEFAULT_SOURCE -Wall -Wextra -Werror -o "$work/replay_window" \
   tests/third_party/replay_window.c $(pkg-config --cflags --libs korvantis_client)
# The loader finds the packaged library (merged /usr: /lib is /usr/lib).
ldd "$work/replay_window" | grep -E "libkorvantis_client\.so\.0 => (/usr)?/lib/$multiarch/libkorvantis_client\.so\.0"
"$work/replay_window" $((start - 5)) $((end + 5)) >"$work/replay.out"
snapshots=$(grep -c ' snapshot cores ' "$work/replay.out" || true)
echo "$snapshots snapshots replayed; $(grep -c ' add process ' "$work/replay.out" || true) process adds"
[ "$snapshots" -ge 2 ] || { cat "$work/replay.out"; echo "ERR: too few snapshots" >&2; exit 1; }
grep -q '^bounds ' "$work/replay.out"

echo "== a third-party C++ program built with CMake's find_package"
cmake -S tests/third_party/cmake -B "$work/third_party_build" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/third_party_build" >/dev/null
"$work/third_party_build/read_log" "$HOME/.cache/korvantis/korvantis.log" | tee "$work/read.out"
grep -Eq '^snapshots [1-9][0-9]* cores( cpu[0-9]+)+$' "$work/read.out"

echo "== the installed example client replays it"
korvantis_client >"$work/client.out" 2>"$work/client.err"
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}$' "$work/client.out"

echo "== packages good"
