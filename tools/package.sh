#!/usr/bin/env bash
# Builds the Debian package alone: a Release build without the tests, the
# benchmarks and the fuzz replays, in build-package/, then cpack. Prints the
# build's progress and the path of the .deb. DIFFZOP_JOBS sets the parallel
# jobs (default: all cores).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs=${DIFFZOP_JOBS:-$(nproc)}
# Hardened as Debian builds its packages: checked libc calls, and the
# relocations read-only before main.
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release \
  -DDIFFZOP_TESTS=OFF -DDIFFZOP_BENCH=OFF \
  -DCMAKE_C_FLAGS="-D_FORTIFY_SOURCE=2" -DCMAKE_CXX_FLAGS="-D_FORTIFY_SOURCE=2" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now" >/dev/null
cmake --build build-package -j "$jobs"
rm -f build-package/diffzop_*.deb
(cd build-package && cpack -G DEB)
