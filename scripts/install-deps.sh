#!/usr/bin/env bash
# Installs what building, running and testing korvantis needs on Debian 12, and the extra
# packages named as arguments (the benchmarks' comparison programs), then the pinned npm
# packages: the chart library that korvantis_report embeds and the browser driver of its
# tests (package.json + package-lock.json, fetched with npm ci).
# Runs apt-get directly as root, through sudo otherwise; installs only what is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  cmake g++ make pkg-config libefl-all-dev liblz4-dev libgtest-dev libbenchmark-dev
  libxxhash-dev             # the checksums of the archives
  clang libclang-rt-14-dev  # the fuzz target
  faketime                  # tests that step the daemon's clock run it under libfaketime
  procps                    # the sampler's test compares resident memory with what ps shows
  mandoc                    # the man pages are linted with it
  debhelper dpkg-dev fakeroot lintian  # the Debian packages are built from the tree and checked
  build-essential           # dpkg-buildpackage requires it of every package build
  systemd                   # systemd-analyze verifies the user unit
  rapidjson-dev             # the JSON writer of korvantis_dump and korvantis_report
  jq python3                # the dump's tests read its JSON lines and CSV back
  tzdata                    # the golden dump runs in a zone with an offset too
  nodejs                    # fetches the npm packages below
  chromium fonts-dejavu-core  # the report's tests open its pages in headless chromium
  libcpp-httplib-dev        # the exporter's HTTP server
  libncurses-dev            # korvantis_top's terminal interface (ncursesw)
  prometheus                # promtool, and the server the exporter's end-to-end test runs
  "$@"
)
# A nodejs from outside Debian carries its own npm and conflicts with Debian's.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

npm_packages() {
  for dir in src/bin/korvantis_report/web tests/browser; do
    # Fetched again only when the lock file changed since the last fetch.
    if [ "$root/$dir/node_modules/.package-lock.json" -nt "$root/$dir/package-lock.json" ]; then
      continue
    fi
    (cd "$root/$dir" && npm ci --ignore-scripts --no-audit --no-fund --no-update-notifier --loglevel=error)
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    as_root=()
  elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "ERR: missing packages (${missing[*]}) and neither root nor sudo available" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
npm_packages
