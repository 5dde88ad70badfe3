#!/usr/bin/env python3
"""Runs two builds of diffzop on the same inputs and compares everything a user or a
task service sees: exit status, PATCH bytes, standard output, standard error and the
three log files (time stamps and durations masked). For changes that must not alter
any output, such as a refactor.

    side_by_side.py --a BUILD_A --b BUILD_B [--cases N] [--jobs N] [--keep DIR]

A build folder holds diffzop and format_up_bin. The inputs: the example pair, each
corpus pair stamped for a few geometries and ability words, and the first N pairs of
the random-geometry sweep (seed 18). Prints one line per difference and a summary;
exits 1 when anything differs.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "sweep"))
import casegen  # noqa: E402

CORPUS = os.path.join(ROOT, "..", "shared", "corpus")

# (label, flash factor of the larger image, buf_size, part_num, block_size, ability, attr2)
GEOMETRIES = [
    ("plain", 2.0, 4096, 0, 4096, 0, 0),
    ("tight", 1.05, 4096, 0, 4096, 0, 0),
    ("bitmap", 2.0, 4096, 0, 4096, 0x0800, 0),
    ("crcflash", 2.0, 4096, 0, 4096, 0x0020, 0x01000020),
    ("compress", 2.0, 4096, 0, 4096, 0x1000, 0),
    ("smallunit", 2.0, 1024, 0, 4096, 0, 0),
]

STAMP = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}")
SECONDS = re.compile(rb"\b\d+\.\d+ s\b")
# The closing line names the result record as Python would, by its address.
ADDRESS = re.compile(rb" object at 0x[0-9a-f]+>")


def mask(b, folder=None):
    if folder:
        b = b.replace(os.fsencode(folder), b"<run>")
    return ADDRESS.sub(b" object at <addr>>", SECONDS.sub(b"<t> s", STAMP.sub(b"<stamp>", b)))


def run_one(build, folder, src, dst, extra_env=None):
    os.makedirs(folder, exist_ok=True)
    home = os.path.join(folder, "home")
    os.makedirs(home, exist_ok=True)
    for name, data in (("src.bin", src), ("dst.bin", dst)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    env = dict(os.environ, HOME=home)
    env.update(extra_env or {})
    p = subprocess.run([os.path.join(build, "diffzop"), "src.bin", "dst.bin", "patch.bin", "0"],
                       cwd=folder, env=env, capture_output=True, timeout=600)
    seen = {"status": str(p.returncode).encode(), "stdout": mask(p.stdout, folder), "stderr": mask(p.stderr, folder)}
    try:
        with open(os.path.join(folder, "patch.bin"), "rb") as f:
            seen["patch"] = f.read()
    except OSError:
        seen["patch"] = b"<none>"
    for level in ("info", "warn", "error"):
        try:
            with open(os.path.join(home, "logs", level + ".log"), "rb") as f:
                seen[level + ".log"] = mask(f.read(), folder)
        except OSError:
            seen[level + ".log"] = b"<none>"
    return seen


def stamp(build, folder, body, flash, buf, part, blk, ability, attr2):
    raw = os.path.join(folder, "raw.bin")
    out = os.path.join(folder, "stamped.bin")
    with open(raw, "wb") as f:
        f.write(body)
    cmd = [os.path.join(build, "format_up_bin"), raw, out, str(flash), str(buf), str(part), str(blk),
           "--ability", hex(ability), "--attr2", hex(attr2)]
    subprocess.run(cmd, check=True, capture_output=True)
    with open(out, "rb") as f:
        return f.read()


def inputs(opts, scratch):
    """Yields (label, src, dst) for every pair compared."""
    ex = os.path.join(ROOT, "examples")
    with open(os.path.join(ex, "src.bin"), "rb") as f:
        s = f.read()
    with open(os.path.join(ex, "dst.bin"), "rb") as f:
        d = f.read()
    yield "examples", s, d
    if os.path.isdir(CORPUS):
        for name in sorted(os.listdir(CORPUS)):
            pair = os.path.join(CORPUS, name)
            if not os.path.isfile(os.path.join(pair, "old.bin")):
                continue
            with open(os.path.join(pair, "old.bin"), "rb") as f:
                old = f.read()
            with open(os.path.join(pair, "new.bin"), "rb") as f:
                new = f.read()
            for g in GEOMETRIES:
                label, factor, buf, part, blk, ability, attr2 = g
                flash = int(max(len(old), len(new)) * factor)
                folder = tempfile.mkdtemp(dir=scratch)
                so = stamp(opts.a, folder, old, flash, buf, part, blk, ability, attr2)
                sn = stamp(opts.a, folder, new, flash, buf, part, blk, ability, attr2)
                yield "%s/%s" % (name, label), so, sn
    for cid in range(opts.cases):
        c = casegen.make_case(18, cid)
        yield "sweep/%d" % cid, c.src, c.dst


def compare(args):
    label, src, dst, a, b, scratch = args
    folder = tempfile.mkdtemp(dir=scratch)
    ra = run_one(a, os.path.join(folder, "a"), src, dst)
    rb = run_one(b, os.path.join(folder, "b"), src, dst)
    diffs = [k for k in ra if ra[k] != rb[k]]
    if not diffs:
        shutil.rmtree(folder, ignore_errors=True)
    return label, diffs, folder


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--a", required=True, help="build folder of the first diffzop")
    ap.add_argument("--b", required=True, help="build folder of the second diffzop")
    ap.add_argument("--cases", type=int, default=300, help="sweep pairs to include (default 300)")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--keep", help="folder for the runs that differ (default: a temporary one)")
    opts = ap.parse_args()
    opts.a, opts.b = os.path.abspath(opts.a), os.path.abspath(opts.b)
    scratch = opts.keep or tempfile.mkdtemp(prefix="side_by_side.")
    os.makedirs(scratch, exist_ok=True)
    work = [(label, s, d, opts.a, opts.b, scratch) for label, s, d in inputs(opts, scratch)]
    differing = 0
    with ProcessPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        for label, diffs, folder in pool.map(compare, work):
            if diffs:
                differing += 1
                print("DIFFERS %s: %s (runs kept in %s)" % (label, ", ".join(diffs), folder))
    print("side by side: %d pairs, %d differ" % (len(work), differing))
    if not differing and not opts.keep:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
