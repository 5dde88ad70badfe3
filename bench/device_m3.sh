#!/usr/bin/env bash
# The device library on a Cortex-M3 (arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb -Os,
# picolibc): code size of the library and its decoder, RAM (context, buffer,
# deepest stack by a stack paint) and guest instructions per MiB of target under
# qemu-system-arm -M mps2-an385 -icount shift=0 (one instruction a nanosecond of
# virtual time, counted by SysTick on its 1 MHz reference clock and checked
# against a loop of known length), from dz_begin to the last dz_step, on the
# example pair and the rp2040, esp8266 and esp32 corpus pairs.
#   bench/device_m3.sh [HOST_BUILD]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
m3=$here/build-m3
cmake -S "$here/device" -B "$m3" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/arm-none-eabi.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$m3" >/dev/null
echo "code (.text incl. read-only data, arm-none-eabi-size of the library objects;"
echo "dz_names, the texts of the result codes, is optional and not counted):"
arm-none-eabi-size "$m3/libdz_device.a" | awk 'NR > 1 { if ($6 !~ /dz_names/) t += $1; printf "  %-22s %6d\n", $6, $1 } END { printf "  %-22s %6d bytes (%.1f KiB)\n", "library and decoder", t, t / 1024 }'
echo
# The same without the power-safe mode (DZ_NO_POWER_SAFE), for a device that journals itself.
obj=$(mktemp --suffix=.o)
arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb -Os -ffunction-sections -fdata-sections -std=c99 \
  --specs=picolibc.specs -DDZ_NO_POWER_SAFE -I"$here" -c "$here/device/dz_apply.c" -o "$obj"
nops=$(arm-none-eabi-size "$obj" | awk 'NR == 2 { print $1 }')
rm -f "$obj"
arm-none-eabi-size "$m3/libdz_device.a" | awk -v nops="$nops" 'NR > 1 && $6 ~ /dz_xz|dz_crc32/ { t += $1 }
  END { printf "  without the power-safe mode: dz_apply.c %d, library and decoder %d bytes (%.1f KiB)\n", nops, t + nops, (t + nops) / 1024 }'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/tests/device/m3_cases.py" --build "$build" --work "$work" --sweep 0 \
  --pairs rp2040-sigrok-pico,esp8266-nonos-at,esp32-micropython-ulab >/dev/null
(cd "$work" && timeout 600 qemu-system-arm -M mps2-an385 -nographic -icount shift=0 \
  -semihosting-config enable=on,target=native -kernel "$m3/device_run")
