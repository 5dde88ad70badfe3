#!/usr/bin/env python3
"""Whether a patch's bytes depend on anything but the inputs: every pair of
bench/speed.py (corpus, the Debian firmware pairs, generated pairs) is patched
at each DIFFZOP_THREADS value (`default` leaves it unset) under each affinity
mask (`1`, `2`: the first one or two CPUs this process may use; `all`), and the
patches' SHA-256 values are compared. Prints one line per pair; the exit status
is 1 when any pair gave more than one patch or a run failed.

    python3 bench/same_bytes.py --threads 1,2,8,default --masks 1,2,all
"""

import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import speed  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--diffzop", default=speed.in_root("build/diffzop"))
    p.add_argument("--format-up-bin", help="format_up_bin (default: beside --diffzop)")
    p.add_argument("--bench-dir", default=speed.in_root("build/bench"))
    p.add_argument("--cache", default=speed.in_root("out/bench-cache"))
    p.add_argument("--only")
    p.add_argument("--sizes", default="16")
    p.add_argument("--no-debian", action="store_true")
    p.add_argument("--threads", default="1,2,8,default")
    p.add_argument("--masks", default="1,2,all")
    a = p.parse_args(argv)
    a.diffzop = os.path.abspath(a.diffzop)
    a.format_up_bin = os.path.abspath(a.format_up_bin or os.path.join(os.path.dirname(a.diffzop), "format_up_bin"))
    a.cache, a.bench_dir = os.path.abspath(a.cache), os.path.abspath(a.bench_dir)
    a.sizes = [int(s) for s in a.sizes.split(",") if s.strip()]
    a.threads = [t.strip() for t in a.threads.split(",") if t.strip()]
    a.masks = [m.strip() for m in a.masks.split(",") if m.strip()]
    return a


def run(args, src, dst, threads, mask, folder):
    env = speed.fresh_run_folder(folder, threads)
    cpus = sorted(os.sched_getaffinity(0))
    chosen = set(cpus if mask == "all" else cpus[:int(mask)])
    r = subprocess.run([args.diffzop, src, dst, "patch.bin", "0"], cwd=folder, env=env, capture_output=True,
                       text=True, errors="replace", preexec_fn=lambda: os.sched_setaffinity(0, chosen))
    path = os.path.join(folder, "patch.bin")
    if r.returncode != 0 or "res:OK" not in r.stdout or not os.path.isfile(path):
        return None
    return speed.sha256(path), os.path.getsize(path)


def main(argv):
    args = parse_args(argv)
    pairs = [p for p in speed.corpus_pairs() if not args.only or args.only in p["name"]]
    if not args.no_debian:
        pairs += speed.debian_pairs(args.cache, args.only)
    pairs += speed.generated_pairs(args.cache, args.sizes, args.bench_dir, args.only)
    bad = 0
    folder = os.path.join(args.cache, "scratch", "same-bytes")
    for pair in pairs:
        src, dst = speed.stamp(args, pair)
        seen = {}
        for mask in args.masks:
            for t in args.threads:
                seen[f"T={t}/mask={mask}"] = run(args, src, dst, t, mask, folder)
        for f in (src, dst):
            os.remove(f)
        kinds = set(seen.values())
        if None in kinds or len(kinds) != 1:
            bad += 1
            detail = ", ".join(f"{k}: {v[0][:12] + ' ' + str(v[1]) if v else 'failed'}" for k, v in seen.items())
            print(f"{pair['name']}: DIFFERS: {detail}")
        else:
            sha, size = kinds.pop()
            print(f"{pair['name']}: one patch in {len(seen)} runs, {size} bytes, sha256 {sha[:16]}")
        sys.stdout.flush()
    shutil.rmtree(folder, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
