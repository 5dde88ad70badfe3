#!/usr/bin/env python3
"""Writes the case list of device_run: the example pair, the corpus pairs stamped
with format_up_bin, and OK patches of the random-geometry sweep, each with the
target bytes it must rebuild. Patches are made by the host's diffzop; a sweep
patch of a form the in-place applier refuses (diffzop-apply says so) is left out.

    m3_cases.py --build BUILD --work DIR [--sweep N]
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "sweep"))
import sweep  # noqa: E402

CORPUS = os.path.join(ROOT, "..", "shared", "corpus")
# One geometry a pair: buffer, block, and format_up_bin options.
STAMPS = {
    "rp2040-sigrok-pico": ["--ability", "0x0A00", "0x400000", "4096", "0", "4096"],
    "esp8266-nonos-at": ["0x400000", "4096", "0", "4096"],
    "esp32-micropython-ulab": ["0x800000", "4096", "0", "4096"],
    "zigbee-telink-tlsr825x-pvvx-mhoc401": ["--ability", "0x0160", "--attr2", "0x00200002", "--attr3", "69632",
                                            "0x400000", "4096", "0", "4096"],
}


def run(args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, HOME=cwd))


def add_pair(opts, name, src, dst, lines):
    d = os.path.join(opts.work, name)
    os.makedirs(d, exist_ok=True)
    for n, data in (("src.bin", src), ("dst.bin", dst)):
        with open(os.path.join(d, n), "wb") as f:
            f.write(data)
    run([os.path.join(opts.build, "diffzop"), "src.bin", "dst.bin", "patch.bin", "0"], d)
    with open(os.path.join(d, "expected.bin"), "wb") as f:
        f.write(sweep._target_body(src, dst))
    lines.append("%s %s/src.bin %s/patch.bin %s/expected.bin" % (name, name, name, name))


def stamp(opts, raw, args, d):
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "in.bin"), "wb") as f:
        f.write(raw)
    a = args[:-4] + ["in.bin", "out.bin"] + args[-4:]
    run([os.path.join(opts.build, "format_up_bin")] + a, d)
    with open(os.path.join(d, "out.bin"), "rb") as f:
        return f.read()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="host build folder with diffzop, format_up_bin, diffzop-apply")
    ap.add_argument("--work", required=True)
    ap.add_argument("--sweep", type=int, default=300, help="sweep cases to run (their OK patches are used)")
    ap.add_argument("--pairs", default="all", help="corpus pairs: all, or a comma list")
    opts = ap.parse_args()
    opts.build = os.path.abspath(opts.build)
    opts.work = os.path.abspath(opts.work)
    os.makedirs(opts.work, exist_ok=True)
    lines = []
    ex = os.path.join(ROOT, "examples")
    with open(os.path.join(ex, "src.bin"), "rb") as f, open(os.path.join(ex, "dst.bin"), "rb") as g:
        add_pair(opts, "example", f.read(), g.read(), lines)
    if os.path.isdir(CORPUS):
        for pair, args in STAMPS.items():
            if opts.pairs != "all" and pair not in opts.pairs.split(","):
                continue
            d = os.path.join(opts.work, "stamp-" + pair)
            with open(os.path.join(CORPUS, pair, "old.bin"), "rb") as f, \
                 open(os.path.join(CORPUS, pair, "new.bin"), "rb") as g:
                src, dst = stamp(opts, f.read(), args, d), stamp(opts, g.read(), args, d)
            add_pair(opts, pair, src, dst, lines)
    if opts.sweep:
        sw = os.path.join(opts.work, "sweep")
        shutil.rmtree(sw, ignore_errors=True)
        os.makedirs(sw)
        subprocess.run([sys.executable, os.path.join(ROOT, "tests", "sweep", "sweep.py"), "--diffzop",
                        os.path.join(opts.build, "diffzop"), "--limit", str(opts.sweep), "--jobs", "4", "--keep",
                        "--work", sw], check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        apply_bin = os.path.join(opts.build, "diffzop-apply")
        for folder in sorted(os.listdir(sw), key=lambda n: int(n[4:].split("_")[0])):
            d = os.path.join(sw, folder)
            cid = int(folder[4:].split("_")[0])
            p = os.path.join(d, "patch.bin")
            if not os.path.exists(p) or os.path.getsize(p) == 0:
                continue
            case = sweep.casegen.make_case(sweep.DEFAULT_SEED, cid)
            r = subprocess.run([apply_bin, case.src_name, "patch.bin", "host.bin"], cwd=d,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if r.returncode != 0:
                continue
            body = sweep._target_body(case.src, case.dst)
            with open(os.path.join(d, "host.bin"), "rb") as f:
                got = f.read()
            body = body[:len(got)] if got == body[:len(got)] else body  # zones: the head and zones alone
            with open(os.path.join(d, "expected.bin"), "wb") as f:
                f.write(body)
            rel = os.path.relpath(d, opts.work)
            lines.append("sweep-%d %s/%s %s/patch.bin %s/expected.bin" % (cid, rel, case.src_name, rel, rel))
    with open(os.path.join(opts.work, "device_cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("m3_cases: %d cases in %s" % (len(lines), os.path.join(opts.work, "device_cases.txt")))


if __name__ == "__main__":
    main()
