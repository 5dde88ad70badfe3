#!/usr/bin/env bash
# Cross-builds the device library and device_run for a Cortex-M3 and runs them
# under qemu-system-arm -M mps2-an385 with semihosting, on the example pair,
# the corpus pairs and the OK patches of a sweep subset, made by the host build.
#   qemu_run.sh [HOST_BUILD]      (DZ_QEMU_SWEEP=N sweep cases, default 600)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
m3=$here/build-m3
cmake -S "$here/device" -B "$m3" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/arm-none-eabi.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DDIFFZOP_WERROR=ON >/dev/null
cmake --build "$m3" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/tests/device/m3_cases.py" --build "$build" --work "$work" --sweep "${DZ_QEMU_SWEEP:-600}"
status=0
(cd "$work" && timeout 300 qemu-system-arm -M mps2-an385 -nographic \
  -semihosting-config enable=on,target=native -kernel "$m3/device_run") >"$work/qemu.log" 2>&1 || status=$?
grep -E "FAILED|passed, .* failed|^stack|^RAM" "$work/qemu.log" || true
last=$(tail -n 1 "$work/qemu.log")
case "$last" in
  *" passed, 0 failed") [ "$status" = 0 ] || { echo "qemu ended with status $status"; exit 1; } ;;
  *) echo "qemu run failed (status $status):"; tail -n 20 "$work/qemu.log"; exit 1 ;;
esac
