#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build (GCC),
# whose Debian package is then unpacked into a scratch root, its diffzop run
# there and its programs, links and manual pages checked; the whole suite again
# under AddressSanitizer + UndefinedBehaviorSanitizer, built with clang so that
# both compilers are covered; and each fuzz target for a bounded time. Warnings
# are errors in every build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/setup.sh
jobs=${DIFFZOP_JOBS:-$(nproc)}

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIFFZOP_WERROR=ON \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
# The device library cross-built for a Cortex-M3, run under qemu.
bash tests/device/qemu_run.sh build

# The package as a server gets it: unpack the .deb into a scratch root and make
# a patch of the example pair with the diffzop installed there; then look at
# each program, its link and its manual page.
rm -f build/diffzop_*.deb
(cd build && cpack -G DEB >/dev/null)
debs=(build/diffzop_*.deb)
deb=${debs[0]}
echo "package $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
bin=$root/opt/diffzop/bin
for d in dev_proc/cn_patch dev_proc/nbiot/XY1100/PyDownload; do
  [ -d "$bin/$d" ] || { echo "package lacks the vendor tool folder bin/$d"; exit 1; }
done
run=$root/run
mkdir -p "$run/home"
cp examples/src.bin examples/dst.bin "$run/"
(cd "$run" && HOME="$run/home" "$bin/diffzop" src.bin dst.bin patch.bin 0 >run.log 2>&1)
closing=$(tail -n 1 "$run/home/logs/info.log")
case "$closing" in
  *"task_id:0, res:OK,"*) ;;
  *) echo "installed diffzop did not end with res:OK:"; tail -n 20 "$run/run.log"; exit 1 ;;
esac
[ -s "$run/patch.bin" ] || { echo "installed diffzop wrote no patch"; exit 1; }
echo "installed diffzop: res:OK, patch.bin $(stat -c %s "$run/patch.bin") bytes"
verdict=$(cd "$run" && HOME="$run/home" "$bin/diffzop-verify" src.bin dst.bin patch.bin) || {
  echo "installed diffzop-verify refused the patch:"; echo "$verdict"; exit 1; }
[ "$(printf '%s\n' "$verdict" | tail -n 1)" = OK ] || { echo "installed diffzop-verify said:"; echo "$verdict"; exit 1; }
echo "installed diffzop-verify: $(printf '%s\n' "$verdict" | head -n 1)"
# Every program: stripped, answering --version, linked from /usr/bin (absolute
# links into the prefix, so followed here inside the scratch root) and with
# its manual page, linked from /usr/share/man/man1.
prefix=/opt/diffzop
version=$(dpkg-deb -f "$deb" Version)
for p in diffzop diffzop-verify format_up_bin tailpad diffzop-apply; do
  [ -x "$bin/$p" ] || { echo "package lacks $p"; exit 1; }
  case "$(file -b "$bin/$p")" in
    *", stripped"*) ;;
    *) echo "packaged $p is not stripped: $(file -b "$bin/$p")"; exit 1 ;;
  esac
  answer=$("$bin/$p" --version) || { echo "packaged $p --version failed"; exit 1; }
  [ "$answer" = "$p $version" ] || { echo "packaged $p --version said: $answer"; exit 1; }
  link=$(readlink "$root/usr/bin/$p") || { echo "package lacks the link /usr/bin/$p"; exit 1; }
  [ "$link" = "$prefix/bin/$p" ] || { echo "/usr/bin/$p points at $link"; exit 1; }
  page=$prefix/share/man/man1/$p.1.gz
  [ -s "$root$page" ] || { echo "package lacks the manual page $page"; exit 1; }
  gzip -t "$root$page" || { echo "$page is no gzip file"; exit 1; }
  link=$(readlink "$root/usr/share/man/man1/$p.1.gz") || { echo "package lacks the link to $page"; exit 1; }
  [ "$link" = "$page" ] || { echo "/usr/share/man/man1/$p.1.gz points at $link"; exit 1; }
done
echo "installed programs: stripped, --version $version, linked from /usr/bin, manual pages in share/man/man1"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DDIFFZOP_SANITIZE=ON -DDIFFZOP_BENCH=OFF \
  -DDIFFZOP_WERROR=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

if [ "${DIFFZOP_SKIP_FUZZ:-0}" != 1 ]; then
  cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIFFZOP_WERROR=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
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
