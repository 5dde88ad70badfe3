#!/usr/bin/env python3
"""Writes the example archive pair examples/fs_src.tar.xz and examples/fs_dst.tar.xz.

Two releases of a small device file system: the daemon image vexafs/bin/lampd
changes, vexafs/etc/scenes.json is added, vexafs/etc/legacy.conf is deleted,
vexafs/etc/hostname stays, and vexafs/lib/libc.so.6 (a base-system library the
route takes out of both trees) differs but never reaches the package. Fixed
names, times and owners make the output the same on every run.
"""
import io
import lzma
import os
import random
import struct
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))

OTA_CFG = b"""# settings of the trailer tool and the partition names of the file map
flash_size 262144
buf_size 4096
part_num 0
block_size 4096
zone 1
rootfs vexafs
"""


def firmware(seed, n=40960):
    rnd = random.Random(seed)
    words = [rnd.choice([0x4770, 0xB510, 0xBD10, 0x2000, 0x6800, 0xF000]) for _ in range(64)]
    out = bytearray()
    while len(out) < n * 3 // 4:
        out += struct.pack("<H", rnd.choice(words) ^ (rnd.getrandbits(4) if rnd.random() < 0.2 else 0))
    out += b"lampd ready\0dimming\0scene %d\0" * 40
    out = out[:n * 7 // 8]
    out += b"\xff" * (n - len(out))
    return bytes(out)


def release(old, seed):
    rnd = random.Random(seed)
    new = bytearray(old)
    for _ in range(40):
        p = rnd.randrange(0, len(new) * 3 // 4) & ~1
        new[p:p + 2] = struct.pack("<H", rnd.getrandbits(16))
    new[2048:2048] = bytes(rnd.getrandbits(8) for _ in range(512))
    return bytes(new[:len(old)])


def pack(path, files):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as t:
        folders = sorted({os.path.dirname(n) for n in files if os.path.dirname(n)})
        names = set()
        for f in folders:
            parts = f.split("/")
            for i in range(1, len(parts) + 1):
                names.add("/".join(parts[:i]))
        for d in sorted(names):
            info = tarfile.TarInfo(d)
            info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, 1700000000
            t.addfile(info)
        for name in sorted(files):
            data = files[name]
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime = len(data), 0o644, 1700000000
            t.addfile(info, io.BytesIO(data))
    with open(path, "wb") as f:
        f.write(lzma.compress(raw.getvalue(), format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32))


def main():
    old = firmware(1)
    new = release(old, 2)
    common = {"ota_cfg": OTA_CFG, "vexafs/etc/hostname": b"lamp-k7\n"}
    pack(os.path.join(HERE, "fs_src.tar.xz"), dict(common, **{
        "vexafs/bin/lampd": old,
        "vexafs/etc/legacy.conf": b"mode=legacy\n",
        "vexafs/lib/libc.so.6": b"base system library, release 1\n",
    }))
    pack(os.path.join(HERE, "fs_dst.tar.xz"), dict(common, **{
        "vexafs/bin/lampd": new,
        "vexafs/etc/scenes.json": b'{"scenes": ["reading", "night"]}\n',
        "vexafs/lib/libc.so.6": b"base system library, release 2\n",
    }))


if __name__ == "__main__":
    main()
