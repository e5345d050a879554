#!/usr/bin/env bash
# Installs what building, running and testing korvantis needs on Debian 12, and the extra
# packages named as arguments (the benchmarks' comparison programs), then the pinned npm
# packages: the chart library that korvantis_report embeds and the browser driver of its
# tests (package.json + package-lock.json, fetched with npm ci).
# Runs apt-get directly as root, through sudo otherwise; installs only what is missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

# faketime: tests that step the daemon's clock run it under libfaketime.
# rapidjson-dev: korvantis_report writes its page's data with it. nodejs, npm: fetch the npm
# packages below. chromium, fonts-dejavu-core: the report's tests open its pages in headless
# chromium (and its screenshot needs a font). mandoc: the man pages' lint test.
packages=(cmake g++ make pkg-config libefl-all-dev liblz4-dev libgtest-dev libbenchmark-dev clang libclang-rt-14-dev faketime
  rapidjson-dev nodejs chromium fonts-dejavu-core mandoc "$@")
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
    (cd "$root/$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  done
}

if [ ${#missing[@]} -eq 0 ]; then
  npm_packages
  exit 0
fi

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
npm_packages
