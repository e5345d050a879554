#!/usr/bin/env bash
# Builds the stream reader's fuzz target with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), seeds it with logs written by the product's writer, replays
# the kept regression inputs and fuzzes for about a minute (FUZZ_SECONDS).
set -euo pipefail
cd "$(dirname "$0")/.."

out=build-fuzz
mkdir -p "$out"
seconds="${FUZZ_SECONDS:-60}"

flags=(-std=c++20 -g -O1 -Wall -Wextra -fno-omit-frame-pointer
       -Iinclude -Isrc/bin/korvantis -Itests/support
       $(pkg-config --cflags eina ecore ecore-con liblz4 libxxhash))
libs=($(pkg-config --libs eina ecore ecore-con liblz4 libxxhash) -lpthread)
shopt -s nullglob
core=(src/bin/korvantis/log/*.cpp src/bin/korvantis/base/korvantis_util.cpp
      src/bin/korvantis/base/korvantis_io.cpp)
shopt -u nullglob
client=(src/bin/korvantis/client/*.cpp)

clang++ "${flags[@]}" -DKORVANTIS_CLIENT_FUZZ -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined \
  fuzz/fuzz_client_stream.cpp "${client[@]}" "${core[@]}" "${libs[@]}" -o "$out/fuzz_client_stream"
clang++ "${flags[@]}" fuzz/make_seeds.cpp "${client[@]}" "${core[@]}" "${libs[@]}" -o "$out/make_seeds"

export ECORE_NO_SYSTEM_MODULES=1 EINA_LOG_BACKTRACE=0
seed_home=$(mktemp -d)
trap 'rm -rf "$seed_home"' EXIT
mkdir -p "$seed_home/.cache"
rm -rf "$out/seeds"
HOME="$seed_home" "$out/make_seeds" "$out/seeds"
mkdir -p "$out/corpus" "$out/artifacts"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Inputs that once failed stay as regression cases.
if compgen -G "fuzz/regressions/*" >/dev/null; then
  "$out/fuzz_client_stream" fuzz/regressions/*
fi

"$out/fuzz_client_stream" -max_total_time="$seconds" -max_len=262144 -timeout=10 \
  -rss_limit_mb=2048 -artifact_prefix="$out/artifacts/" -print_final_stats=1 \
  "$out/corpus" "$out/seeds"
