#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build, the
# whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer, and
# each fuzz target for a bounded time.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/setup.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDIFFZOP_SANITIZE=ON -DDIFFZOP_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [ "${DIFFZOP_SKIP_FUZZ:-0}" != 1 ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDIFFZOP_FUZZ=ON -DDIFFZOP_TESTS=OFF -DDIFFZOP_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs"
  seconds=${DIFFZOP_FUZZ_SECONDS:-60}
  shopt -s nullglob
  pids=()
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    mkdir -p "build-fuzz/corpus-$name"
    seeds=()
    [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
    "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
      "build-fuzz/corpus-$name" "${seeds[@]}" >"build-fuzz/$name.log" 2>&1 &
    pids+=("$!:$name")
  done
  fail=0
  for p in "${pids[@]}"; do
    if ! wait "${p%%:*}"; then
      echo "fuzz target ${p#*:} failed:"; tail -n 40 "build-fuzz/${p#*:}.log"; fail=1
    else
      echo "fuzz target ${p#*:}: no failure in ${seconds}s"
    fi
  done
  [ "$fail" = 0 ]
fi
