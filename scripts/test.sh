#!/usr/bin/env bash
# Installs what is missing, builds the whole suite with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/, and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANTIS_SANITIZE=ON
cmake --build build-asan -j"$jobs"

# Tests that need root (a private tmpfs, files of another user) skip without it; run as
# root, such a skip is a failure, so that they cannot pass by never running.
if [ "$(id -u)" -eq 0 ]; then
  export KORVANTIS_TEST_REQUIRE_ROOT=1
fi
export ECORE_NO_SYSTEM_MODULES=1
export EINA_LOG_BACKTRACE=0
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build-asan --output-on-failure -j"$jobs"
scripts/fuzz.sh
