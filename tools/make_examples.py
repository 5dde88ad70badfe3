#!/usr/bin/env python3
"""Writes examples/src.bin and examples/dst.bin: two releases of a small
firmware image for a Cortex-M-like device, each ending in its 64-byte trailer.

The images are generated, not taken from a device, so they can ship with the
sources; the same seed always gives the same bytes.

    python3 tools/make_examples.py [OUT_DIR]
"""

import struct
import sys
from pathlib import Path
from random import Random

IMAGE_SIZE = 48 * 1024      # body bytes before the trailer
FLASH_BUDGET = 0x40000      # the device gives 256 KiB to an update
BUF_SIZE = 4096             # write unit
BLOCK_SIZE = 4096           # erase block
MAGIC = b"vexa"


def trailer(max_flash, ability=0, buf_size=BUF_SIZE, part_num=0, block_size=BLOCK_SIZE,
            up_bin_crc=0, attr=(0, 0, 0, 0), extend_len=0):
    """The 64-byte big-endian trailer; unread fields stay zero."""
    t = bytearray(64)
    t[0:4] = MAGIC
    struct.pack_into(">IIIII", t, 8, max_flash, ability, buf_size, part_num, block_size)
    struct.pack_into(">IIIII", t, 32, up_bin_crc, *attr)
    struct.pack_into(">I", t, 60, extend_len)
    return bytes(t)


class Gen:
    def __init__(self, seed):
        self.r = Random(seed)

    def word(self, bits):
        return self.r.getrandbits(bits)

    def below(self, n):
        return self.word(32) % n


def functions(g, count):
    """Code-like functions: a push, a body drawn from a small set of Thumb-2
    instruction words with varying registers and immediates, a pop."""
    opcodes = [0x6800, 0x6000, 0x2000, 0x3000, 0x4280, 0xD000, 0xF000, 0x4770, 0x1C00, 0x4600]
    funcs = []
    for _ in range(count):
        body = bytearray(struct.pack("<H", 0xB500 | g.word(8)))       # push {.., lr}
        for _ in range(8 + g.below(56)):
            op = opcodes[g.below(len(opcodes))] | g.word(8)
            body += struct.pack("<H", op)
            if op & 0xF000 == 0xF000:
                body += struct.pack("<H", 0xF800 | g.word(11))         # second half of a bl
        body += struct.pack("<H", 0xBD00 | g.word(8))                  # pop {.., pc}
        if len(body) % 4:
            body += b"\x00\xbf"                                        # nop to align
        funcs.append(bytes(body))
    return funcs


STRINGS = [
    "lamp_ctrl", "boot: image ok", "flash: erase %d", "ota: unit %u of %u", "zigbee: join",
    "sensor: temp=%d.%d", "pwm: duty %u", "uart0", "i2c1 timeout", "watchdog reset",
    "nvm: key %s missing", "button: long press", "led: fade %u ms", "version %s",
]


def release(version, seed, extra_funcs=0, tweak=0):
    g = Gen(seed)
    # Vector table: initial stack pointer and 47 handler addresses.
    img = bytearray(struct.pack("<I", 0x20008000))
    handlers = [0x08000200 + 4 * g.below(2048) | 1 for _ in range(47)]
    img += b"".join(struct.pack("<I", h) for h in handlers)
    funcs = functions(g, 420)
    # A new release: a few functions rewritten, some inserted, constants moved.
    tg = Gen(seed * 7919 + tweak)
    for _ in range(tweak):
        i = tg.below(len(funcs))
        funcs[i] = functions(tg, 1)[0]
    for _ in range(extra_funcs):
        funcs.insert(tg.below(len(funcs)), functions(tg, 1)[0])
    for f in funcs:
        img += f
    # Literal pool of addresses that shift with the code above.
    base = 0x08000000 + len(img)
    img += b"".join(struct.pack("<I", base + 4 * i + tweak * 16) for i in range(64))
    strings = STRINGS + ["fw " + version]
    img += b"\x00".join(s.encode() for s in strings) + b"\x00"
    if len(img) > IMAGE_SIZE:
        raise SystemExit(f"image of {len(img)} bytes does not fit {IMAGE_SIZE}")
    img += b"\xff" * (IMAGE_SIZE - len(img))   # erased flash
    return bytes(img) + trailer(FLASH_BUDGET)


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "examples"
    out.mkdir(parents=True, exist_ok=True)
    src = release("1.0.0", seed=2024)
    dst = release("1.1.0", seed=2024, extra_funcs=3, tweak=6)
    (out / "src.bin").write_bytes(src)
    (out / "dst.bin").write_bytes(dst)
    print(f"{out / 'src.bin'}: {len(src)} bytes, {out / 'dst.bin'}: {len(dst)} bytes")


if __name__ == "__main__":
    main()
