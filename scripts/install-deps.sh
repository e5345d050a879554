#!/usr/bin/env bash
# Installs what building, running and testing korvantis needs on Debian 12, and the extra
# packages named as arguments (the benchmarks' comparison programs).
# Runs apt-get directly as root, through sudo otherwise; installs only what is missing.
set -euo pipefail

# faketime: tests that step the daemon's clock run it under libfaketime.
# rapidjson-dev: korvantis_dump's JSON writer. jq, python3: its tests read the JSON lines
# and the CSV back; mandoc: the man pages' lint test.
packages=(cmake g++ make pkg-config libefl-all-dev liblz4-dev libgtest-dev libbenchmark-dev clang libclang-rt-14-dev faketime
  rapidjson-dev jq python3 mandoc "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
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
