#!/usr/bin/env python3
"""CPU per patch and the throughput of many concurrent runs, side by side with
other builds.

A task service runs many diffzop processes at once, so what a fleet pays is the
CPU (user + sys) of each run, not the wall time of one run on an idle machine.
For each pair this runs every program `--runs` times alone (at each
`--threads` value; "default" leaves DIFFZOP_THREADS unset) and then `--batches`
batches of `--concurrent` runs started together, alternating the programs run
by run, and prints medians with the spread (min-max). The pairs are stamped
with format_up_bin as bench/speed.py stamps them; every patch's SHA-256 is
compared across all runs of a program, so a patch that depends on the thread
count or the machine's load shows.

    python3 bench/farm.py --vs /work/wt/ref195/build/diffzop --only esp32
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import speed  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--diffzop", default=speed.in_root("build/diffzop"))
    p.add_argument("--vs", action="append", default=[], help="another diffzop to run side by side (repeatable)")
    p.add_argument("--format-up-bin", help="format_up_bin (default: beside --diffzop)")
    p.add_argument("--bench-dir", default=speed.in_root("build/bench"), help="where bench_pairgen and bench_body_xz are")
    p.add_argument("--cache", default=speed.in_root("out/bench-cache"))
    p.add_argument("--only", help="only the pairs whose name holds this")
    p.add_argument("--sizes", default="16", help="generated pairs in MiB (default 16; empty for none)")
    p.add_argument("--no-debian", action="store_true")
    p.add_argument("--threads", default="1,default", help="DIFFZOP_THREADS values of the lone runs (default 1,default)")
    p.add_argument("--runs", type=int, default=5, help="lone runs per program and thread value (default 5)")
    p.add_argument("--concurrent", type=int, default=15, help="runs per batch (default 15; 0: no batches)")
    p.add_argument("--batches", type=int, default=3, help="batches per program (default 3)")
    p.add_argument("--batch-threads", default="default",
                   help="DIFFZOP_THREADS values of the batches, comma-separated (default: default)")
    p.add_argument("--batch-only", help="batches only for the pairs whose name holds this (default: esp32)",
                   default="esp32")
    a = p.parse_args(argv)
    a.diffzop = os.path.abspath(a.diffzop)
    a.vs = [os.path.abspath(v) for v in a.vs]
    a.format_up_bin = os.path.abspath(a.format_up_bin or os.path.join(os.path.dirname(a.diffzop), "format_up_bin"))
    a.cache, a.bench_dir = os.path.abspath(a.cache), os.path.abspath(a.bench_dir)
    a.sizes = [int(s) for s in a.sizes.split(",") if s.strip()]
    a.threads = [t.strip() for t in a.threads.split(",") if t.strip()]
    a.batch_threads = [t.strip() for t in a.batch_threads.split(",") if t.strip()]
    a.runs = max(1, a.runs)
    return a


def start(prog, src, dst, threads, folder):
    env = speed.fresh_run_folder(folder, threads)
    return subprocess.Popen([prog, src, dst, "patch.bin", "0"], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def finish(procs):
    """Waits for every process: (total user+sys s, peak KiB) from wait4."""
    cpu, peak = 0.0, 0
    for p in procs:
        _, status, ru = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        cpu += ru.ru_utime + ru.ru_stime
        peak = max(peak, ru.ru_maxrss)
    return cpu, peak


def patch_sha(folder):
    path = os.path.join(folder, "patch.bin")
    return speed.sha256(path) if os.path.isfile(path) else None


def batch(prog, src, dst, n, threads, scratch):
    folders = [os.path.join(scratch, f"b{k}") for k in range(n)]
    t0 = time.monotonic()
    procs = [start(prog, src, dst, threads, f) for f in folders]
    cpu, _ = finish(procs)
    wall = time.monotonic() - t0
    return wall, cpu, {patch_sha(f) for f in folders}


def spread(xs, digits=3):
    if not xs:
        return "-"
    m = statistics.median(xs)
    return f"{m:.{digits}f} ({min(xs):.{digits}f}-{max(xs):.{digits}f})"


def measure(args, pair, programs):
    src, dst = speed.stamp(args, pair)
    body = speed.body_xz(argparse.Namespace(bench_dir=args.bench_dir, runs=3), pair)
    xz = body["xz_seconds"] if body else None
    scratch = os.path.join(args.cache, "scratch", "farm")
    lone = {p: {t: [] for t in args.threads} for p in programs}
    shas = {p: set() for p in programs}
    for _ in range(args.runs):
        for t in args.threads:
            for name, prog in programs.items():
                folder = os.path.join(scratch, "lone")
                t0 = time.monotonic()
                p = start(prog, src, dst, t, folder)
                cpu, peak = finish([p])
                lone[name][t].append((cpu, peak, time.monotonic() - t0))
                shas[name].add(patch_sha(folder))
    batches = {p: {t: [] for t in args.batch_threads} for p in programs}
    batched = args.concurrent > 0 and args.batch_only in pair["name"]
    if batched:
        for _ in range(args.batches):
            for t in args.batch_threads:
                for name, prog in programs.items():
                    wall, cpu, s = batch(prog, src, dst, args.concurrent, t, scratch)
                    batches[name][t].append((wall, cpu))
                    shas[name] |= s
    shutil.rmtree(scratch, ignore_errors=True)
    for f in (src, dst):
        os.remove(f)
    print(f"\n## {pair['name']}: serial xz of its body {xz:.3f} s" if xz else f"\n## {pair['name']}")
    print("| program | " + " | ".join(f"CPU s T={t} | wall s T={t}" for t in args.threads) + " | CPU/xz T=1 | peak MiB | "
          + "".join(f"{args.concurrent} at once T={t}: wall s | total CPU s | " for t in args.batch_threads
                    if batched) + "patches |")
    for name in programs:
        row = [name]
        for t in args.threads:
            row.append(spread([c for c, _, _ in lone[name][t]]))
            row.append(spread([w for _, _, w in lone[name][t]]))
        one = lone[name].get("1")
        row.append(f"{statistics.median(c for c, _, _ in one) / xz:.2f}" if one and xz else "-")
        row.append(f"{max(p for t in args.threads for _, p, _ in lone[name][t]) / 1024:.1f}")
        for t in args.batch_threads if batched else []:
            runs = batches[name][t]
            row += [spread([w for w, _ in runs], 2), spread([c for _, c in runs], 2)]
        row.append("one SHA-256" if len(shas[name]) == 1 and None not in shas[name] else f"{len(shas[name])} kinds!")
        print("| " + " | ".join(row) + " |")
    sys.stdout.flush()


def main(argv):
    args = parse_args(argv)
    os.makedirs(args.cache, exist_ok=True)
    programs = {"this": args.diffzop}
    for k, v in enumerate(args.vs):
        programs[f"vs{k + 1}"] = v
    for name, prog in programs.items():
        print(f"{name}: {prog}")
    with open("/proc/loadavg") as f:
        print("load average at start:", f.read().strip())
    pairs = [p for p in speed.corpus_pairs() if not args.only or args.only in p["name"]]
    if not args.no_debian:
        pairs += speed.debian_pairs(args.cache, args.only)
    pairs += speed.generated_pairs(args.cache, args.sizes, args.bench_dir, args.only)
    for pair in pairs:
        measure(args, pair, programs)
    with open("/proc/loadavg") as f:
        print("\nload average at end:", f.read().strip())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
