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

# The package as a server gets it: lintian must find no error in it; then
# unpack the .deb into a scratch root and make a patch of the example pair
# with the diffzop installed there; then look at each program, its link, its
# manual page and the documentation.
rm -f build/diffzop_*.deb
(cd build && cpack -G DEB >/dev/null)
debs=(build/diffzop_*.deb)
deb=${debs[0]}
echo "package $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)"
lintian_status=0
lintian_out=$(lintian --fail-on error "$deb" 2>&1) || lintian_status=$?
lintian_out=$(printf '%s\n' "$lintian_out" | grep -v '^running with root privileges' || true)
[ "$lintian_status" = 0 ] || { echo "lintian found errors in the package:"; echo "$lintian_out"; exit 1; }
echo "lintian: no errors${lintian_out:+, }$(printf '%s' "$lintian_out" | tr '\n' ';' | sed 's/;$//')"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
if [ -e "$root/opt" ]; then echo "package installs under /opt"; exit 1; fi
bin=$root/usr/libexec/diffzop
for d in dev_proc/cn_patch dev_proc/nbiot/XY1100/PyDownload; do
  [ -d "$bin/$d" ] || { echo "package lacks the vendor tool folder $d beside the programs"; exit 1; }
done
run=$root/run
mkdir -p "$run/home"
cp examples/src.bin examples/dst.bin "$run/"
# Through the link in /usr/bin, as a user runs it: the program still finds
# format_up_bin and its vendor tool folders beside its real file.
(cd "$run" && HOME="$run/home" "$root/usr/bin/diffzop" src.bin dst.bin patch.bin 0 >run.log 2>&1)
closing=$(tail -n 1 "$run/home/logs/info.log")
case "$closing" in
  *"task_id:0, res:OK,"*) ;;
  *) echo "installed diffzop did not end with res:OK:"; tail -n 20 "$run/run.log"; exit 1 ;;
esac
[ -s "$run/patch.bin" ] || { echo "installed diffzop wrote no patch"; exit 1; }
echo "installed diffzop: res:OK, patch.bin $(stat -c %s "$run/patch.bin") bytes"
verdict=$(cd "$run" && HOME="$run/home" "$root/usr/bin/diffzop-verify" src.bin dst.bin patch.bin) || {
  echo "installed diffzop-verify refused the patch:"; echo "$verdict"; exit 1; }
[ "$(printf '%s\n' "$verdict" | tail -n 1)" = OK ] || { echo "installed diffzop-verify said:"; echo "$verdict"; exit 1; }
echo "installed diffzop-verify: $(printf '%s\n' "$verdict" | head -n 1)"
# Every program: stripped, answering --version, linked from /usr/bin (a link
# relative to it, into /usr/libexec/diffzop) and with its manual page in
# /usr/share/man/man1.
version=$(dpkg-deb -f "$deb" Version)
upstream=${version%-*}
for p in diffzop diffzop-verify format_up_bin tailpad diffzop-apply; do
  [ -x "$bin/$p" ] || { echo "package lacks $p"; exit 1; }
  case "$(file -b "$bin/$p")" in
    *", stripped"*) ;;
    *) echo "packaged $p is not stripped: $(file -b "$bin/$p")"; exit 1 ;;
  esac
  answer=$("$bin/$p" --version) || { echo "packaged $p --version failed"; exit 1; }
  [ "$answer" = "$p $upstream" ] || { echo "packaged $p --version said: $answer"; exit 1; }
  link=$(readlink "$root/usr/bin/$p") || { echo "package lacks the link /usr/bin/$p"; exit 1; }
  [ "$link" = "../libexec/diffzop/$p" ] || { echo "/usr/bin/$p points at $link"; exit 1; }
  page=/usr/share/man/man1/$p.1.gz
  [ -s "$root$page" ] || { echo "package lacks the manual page $page"; exit 1; }
  gzip -t "$root$page" || { echo "$page is no gzip file"; exit 1; }
done
doc=$root/usr/share/doc/diffzop
for f in copyright changelog.Debian.gz README.md; do
  [ -s "$doc/$f" ] || { echo "package lacks /usr/share/doc/diffzop/$f"; exit 1; }
done
zcat "$doc/changelog.Debian.gz" | head -n 1 | grep -qF "diffzop ($version)" || {
  echo "changelog.Debian.gz does not begin with version $version"; exit 1; }
echo "installed programs: stripped, --version $upstream, linked from /usr/bin, manual pages in /usr/share/man/man1, documentation in /usr/share/doc/diffzop"
# cmake --install with a prefix of its own: the same layout under it, with
# links that work there too.
inst=$root/prefix
cmake --install build --prefix "$inst" >/dev/null
for p in diffzop diffzop-verify format_up_bin tailpad; do
  answer=$("$inst/bin/$p" --version) || { echo "$p installed under a prefix does not run through its link"; exit 1; }
  [ "$answer" = "$p $upstream" ] || { echo "$p installed under a prefix said: $answer"; exit 1; }
done
[ -d "$inst/libexec/diffzop/dev_proc/cn_patch" ] || { echo "cmake --install left out the vendor tool folders"; exit 1; }
echo "cmake --install --prefix: programs in libexec/diffzop, linked from bin/"

# A Release build as users and packagers make it: GCC at -O3 warns of things
# (-Warray-bounds) that the -O2 build above does not see.
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DDIFFZOP_WERROR=ON -DDIFFZOP_BENCH=OFF \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build build-release -j "$jobs" >/dev/null
echo "Release build (GCC): clean with warnings as errors"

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
