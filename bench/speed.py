#!/usr/bin/env python3
"""Whole-program speed, patch size and peak memory of diffzop, optionally side
by side with a second build (--vs), on the corpus pairs, two real UEFI
firmware pairs from Debian packages and generated firmware-like pairs.

Every pair is stamped with format_up_bin and patched by `diffzop SRC DST PATCH 0`
under /usr/bin/time in a fresh working folder; each patch is checked with
diffzop-verify. The serial xz time of the pair's body (bench_body_xz) is the
yardstick the run time is held against. Runs of the two programs alternate, so
a change of machine load falls on both alike.

    python3 bench/speed.py --vs /path/to/old/diffzop
"""

import argparse
import glob
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20

DEBIAN_VERSIONS = ("2022.11-6+deb12u1", "2022.11-6+deb12u2")
DEBIAN_FILES = (
    ("ovmf", "usr/share/OVMF/OVMF_CODE_4M.fd"),
    ("qemu-efi-aarch64", "usr/share/qemu-efi-aarch64/QEMU_EFI.fd"),
)


def note(msg):
    print(msg, file=sys.stderr, flush=True)


def in_root(path):
    return path if os.path.isabs(path) else os.path.join(ROOT, path)


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--diffzop", default=in_root("build/diffzop"), help="the program measured (default build/diffzop)")
    p.add_argument("--vs", help="a second diffzop binary run side by side, e.g. an older build")
    p.add_argument("--verify", help="diffzop-verify (default: beside --diffzop)")
    p.add_argument("--format-up-bin", help="format_up_bin (default: beside --diffzop)")
    p.add_argument("--bench-dir", default=in_root("build/bench"),
                   help="where bench_pairgen and bench_body_xz are (default build/bench)")
    p.add_argument("--runs", type=int, default=3, help="runs per pair, program and thread count (default 3)")
    p.add_argument("--threads", default="8,1", help="values of DIFFZOP_THREADS, comma-separated (default 8,1)")
    p.add_argument("--sizes", default="1,4,16,64", help="generated pairs in MiB, comma-separated (default 1,4,16,64)")
    p.add_argument("--cache", default=in_root("out/bench-cache"),
                   help="generated and downloaded pairs, kept between invocations (default out/bench-cache)")
    p.add_argument("--only", help="only the pairs whose name holds this")
    p.add_argument("--no-debian", action="store_true", help="leave out the Debian firmware pairs")
    p.add_argument("--json", help="write every figure to this file")
    a = p.parse_args(argv)
    a.diffzop = os.path.abspath(a.diffzop)
    a.vs = os.path.abspath(a.vs) if a.vs else None
    beside = os.path.dirname(a.diffzop)
    a.verify = os.path.abspath(a.verify or os.path.join(beside, "diffzop-verify"))
    a.format_up_bin = os.path.abspath(a.format_up_bin or os.path.join(beside, "format_up_bin"))
    a.bench_dir = os.path.abspath(a.bench_dir)
    a.cache = os.path.abspath(a.cache)
    try:
        a.threads = [int(t) for t in a.threads.split(",") if t.strip()]
        a.sizes = [int(s) for s in a.sizes.split(",") if s.strip()]
    except ValueError:
        p.error("--threads and --sizes take comma-separated whole numbers")
    if not a.threads or any(t < 1 for t in a.threads):
        p.error("--threads needs at least one value, each at least 1")
    if any(s < 1 for s in a.sizes):
        p.error("--sizes are at least 1 MiB")
    if a.runs < 1:
        p.error("--runs is at least 1")
    for path in [a.diffzop, a.verify, a.format_up_bin, a.vs] + [os.path.join(a.bench_dir, b) for b in
                                                                ("bench_pairgen", "bench_body_xz")]:
        if path and not os.access(path, os.X_OK):
            p.error(f"not an executable: {path}")
    return a


# ---- pairs -----------------------------------------------------------------

def corpus_pairs():
    corpus = os.path.normpath(os.path.join(ROOT, "..", "shared", "corpus"))
    pairs = []
    for d in sorted(glob.glob(os.path.join(corpus, "*"))):
        src, dst = os.path.join(d, "old.bin"), os.path.join(d, "new.bin")
        if os.path.isfile(src) and os.path.isfile(dst):
            pairs.append({"name": os.path.basename(d), "kind": "corpus", "src": src, "dst": dst})
    return pairs


def debian_file(cache, pkg, version, member):
    """The member of pkg=version, fetched and unpacked once into the cache."""
    out = os.path.join(cache, "debian", f"{pkg}_{version}_{os.path.basename(member)}")
    if os.path.isfile(out):
        return out
    dl = os.path.join(cache, "debian", "dl", f"{pkg}_{version}")
    shutil.rmtree(dl, ignore_errors=True)
    os.makedirs(dl)
    r = subprocess.run(["apt-get", "download", f"{pkg}={version}"], cwd=dl, capture_output=True, text=True)
    debs = glob.glob(os.path.join(dl, "*.deb"))
    if r.returncode != 0 or len(debs) != 1:
        raise RuntimeError(f"apt-get download {pkg}={version} failed: {(r.stderr or r.stdout).strip()[-200:]}")
    tree = os.path.join(dl, "tree")
    r = subprocess.run(["dpkg-deb", "-x", debs[0], tree], capture_output=True, text=True)
    if r.returncode != 0 or not os.path.isfile(os.path.join(tree, member)):
        raise RuntimeError(f"dpkg-deb -x {os.path.basename(debs[0])}: no {member}")
    shutil.copyfile(os.path.join(tree, member), out + ".part")
    os.replace(out + ".part", out)
    shutil.rmtree(dl, ignore_errors=True)
    try:
        os.rmdir(os.path.dirname(dl))
    except OSError:
        pass
    return out


def debian_pairs(cache, only):
    pairs = []
    for pkg, member in DEBIAN_FILES:
        name = f"{pkg}-{os.path.splitext(os.path.basename(member))[0]}"
        if only and only not in name:
            continue
        try:
            src, dst = (debian_file(cache, pkg, v, member) for v in DEBIAN_VERSIONS)
        except (RuntimeError, OSError) as e:
            note(f"note: skipping {name}: {e}")
            continue
        pairs.append({"name": name, "kind": "debian", "src": src, "dst": dst})
    return pairs


def generated_pairs(cache, sizes, bench_dir, only):
    pairs = []
    for mib in sizes:
        name = f"fwgen-{mib}MiB"
        if only and only not in name:
            continue
        d = os.path.join(cache, "gen")
        os.makedirs(d, exist_ok=True)
        src, dst = os.path.join(d, f"{name}-seed42.old.bin"), os.path.join(d, f"{name}-seed42.new.bin")
        if not (os.path.isfile(src) and os.path.isfile(dst)):
            note(f"generating {name}")
            subprocess.run([os.path.join(bench_dir, "bench_pairgen"), str(mib), src, dst, "42"], check=True)
        pairs.append({"name": name, "kind": "generated", "src": src, "dst": dst})
    return pairs


def flash_size(*paths):
    need = max(4 * max(os.path.getsize(p) for p in paths), 0x100000)
    flash = 1
    while flash < need:
        flash <<= 1
    return flash


def stamp(args, pair):
    """Both images with trailers, for 4096-byte write units and erase blocks."""
    d = os.path.join(args.cache, "stamped")
    os.makedirs(d, exist_ok=True)
    flash = flash_size(pair["src"], pair["dst"])
    out = []
    for which in ("src", "dst"):
        path = os.path.join(d, f"{pair['name']}.{which}.bin")
        subprocess.run([args.format_up_bin, pair[which], path, hex(flash), "4096", "0", "4096"], check=True,
                       stdout=subprocess.DEVNULL)
        out.append(path)
    pair["flash"] = flash
    return out


# ---- runs ------------------------------------------------------------------

def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MIB), b""):
            h.update(chunk)
    return h.hexdigest()


def fresh_run_folder(folder, threads):
    """Empties folder, gives it a home of its own and answers the run's
    environment: DIFFZOP_THREADS as given, or unset for "default"."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "home"))
    env = dict(os.environ, HOME=os.path.join(folder, "home"))
    env.pop("DIFFZOP_THREADS", None)
    if threads != "default":
        env["DIFFZOP_THREADS"] = str(threads)
    return env


def run_once(args, prog, src, dst, threads, tag):
    """One timed run in a fresh working folder; the patch is left in it."""
    scratch = os.path.join(args.cache, "scratch", tag)
    shutil.rmtree(scratch, ignore_errors=True)
    work, home = os.path.join(scratch, "work"), os.path.join(scratch, "home")
    os.makedirs(work)
    os.makedirs(home)
    patch, timing = os.path.join(work, "patch.bin"), os.path.join(scratch, "time.txt")
    env = dict(os.environ, HOME=home, DIFFZOP_THREADS=str(threads))
    r = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", timing, prog, src, dst, patch, "0"], cwd=work,
                       env=env, capture_output=True, text=True, errors="replace")
    res = {"rc": r.returncode, "ok": False, "seconds": None, "peak_kib": None, "patch_bytes": None, "sha256": None}
    try:
        with open(timing, encoding="utf-8") as f:
            # With a failing status, time writes a line of its own before the figures.
            last = f.read().strip().splitlines()[-1].split()
        res["seconds"], res["peak_kib"] = float(last[0]), int(last[1])
    except (OSError, IndexError, ValueError):
        pass
    if r.returncode == 0 and "res:OK" in r.stdout and os.path.isfile(patch):
        res["ok"] = True
        res["patch_bytes"] = os.path.getsize(patch)
        res["sha256"] = sha256(patch)
        res["patch"] = patch
    else:
        tail = (r.stdout + r.stderr).strip().splitlines()[-3:]
        res["error"] = f"exit {r.returncode}" + (", no res:OK" if r.returncode == 0 else "") + \
                       (": " + " | ".join(tail) if tail else "")
    return res


def verify(args, src, dst, patch):
    r = subprocess.run([args.verify, src, dst, patch], capture_output=True, text=True, errors="replace")
    return {"rc": r.returncode, "ok": r.returncode == 0,
            "output": (r.stdout + r.stderr).strip().splitlines()[-3:]}


def body_xz(args, pair):
    r = subprocess.run([os.path.join(args.bench_dir, "bench_body_xz"), pair["src"], pair["dst"],
                        str(min(args.runs, 3))], capture_output=True, text=True)
    if r.returncode != 0:
        note(f"note: bench_body_xz failed on {pair['name']}: {r.stderr.strip()}")
        return None
    return json.loads(r.stdout.strip().splitlines()[-1])


def measure(args, pair, programs):
    src, dst = stamp(args, pair)
    pair["src_bytes"], pair["dst_bytes"] = os.path.getsize(pair["src"]), os.path.getsize(pair["dst"])
    pair["body"] = body_xz(args, pair)
    # results[prog][threads] = list of runs; verified patches by their hash.
    results = {p: {t: [] for t in args.threads} for p in programs}
    checked = {p: {} for p in programs}
    for i in range(args.runs):
        for t in args.threads:
            for p, path in programs.items():
                note(f"  {pair['name']}: {p} T={t} run {i + 1}/{args.runs}")
                res = run_once(args, path, src, dst, t, f"{p}-T{t}")
                if res["ok"]:
                    if res["sha256"] not in checked[p]:
                        checked[p][res["sha256"]] = verify(args, src, dst, res["patch"])
                    res["verify_ok"] = checked[p][res["sha256"]]["ok"]
                    if not res["verify_ok"]:
                        res["verify_output"] = checked[p][res["sha256"]]["output"]
                    del res["patch"]
                else:
                    note(f"  {pair['name']}: {p} T={t} failed: {res['error']}")
                results[p][t].append(res)
                shutil.rmtree(os.path.join(args.cache, "scratch", f"{p}-T{t}"), ignore_errors=True)
    for f in (src, dst):
        os.remove(f)
    pair["results"] = results
    pair["summary"] = {p: summarize(results[p]) for p in programs}
    return pair


def summarize(by_threads):
    s = {"threads": {}, "ok": True, "verify_ok": True, "errors": []}
    peaks = []
    for t, runs in by_threads.items():
        good = [r for r in runs if r["ok"]]
        secs = [r["seconds"] for r in good if r["seconds"] is not None]
        s["threads"][t] = {
            "median_s": statistics.median(secs) if secs else None,
            "min_s": min(secs) if secs else None,
            "patch_bytes": sorted({r["patch_bytes"] for r in good}),
            "failed_runs": len(runs) - len(good),
        }
        peaks += [r["peak_kib"] for r in good if r["peak_kib"] is not None]
        if len(good) < len(runs):
            s["ok"] = False
            s["errors"] += [f"T={t}: {r['error']}" for r in runs if not r["ok"]]
        for r in good:
            if not r["verify_ok"]:
                s["verify_ok"] = False
                s["errors"].append(f"T={t}: diffzop-verify rejected the patch: " + " | ".join(r["verify_output"]))
    s["peak_kib"] = max(peaks) if peaks else None
    first = s["threads"][next(iter(by_threads))]["patch_bytes"]
    s["patch_bytes"] = first[0] if first else None
    s["deterministic"] = all(len(v["patch_bytes"]) <= 1 for v in s["threads"].values())
    return s


# ---- report ----------------------------------------------------------------

def fmt_s(th):
    if th["median_s"] is None:
        return "FAIL"
    cell = f"{th['median_s']:.2f}"
    if f"{th['min_s']:.2f}" != cell:
        cell += f" ({th['min_s']:.2f})"
    if th["failed_runs"]:
        cell += f" [{th['failed_runs']} failed]"
    return cell


def ratio(a, b, digits=2):
    return f"{a / b:.{digits}f}" if a is not None and b else "-"


def table(args, pairs, vs):
    t0 = args.threads[0]
    head = ["pair", "src MiB", "dst MiB", "patch B"] + (["vs patch B", "patch Δ %"] if vs else []) + ["xz serial s"]
    for t in args.threads:
        head += [f"run s (T={t})"] + ([f"vs run s (T={t})"] if vs else [])
        if t == t0:
            head += ["run/xz"] + (["vs run/xz"] if vs else [])
    head += [f"s/MiB T={t}" for t in args.threads]
    head += ["peak MiB"] + (["vs peak MiB"] if vs else []) + ["limit MiB", "verify"]
    rows = []
    for pair in pairs:
        new, old = pair["summary"]["new"], pair["summary"].get("vs")
        src_mib, dst_mib = pair["src_bytes"] / MIB, pair["dst_bytes"] / MIB
        xz = pair["body"]["xz_seconds"] if pair["body"] else None
        row = [pair["name"], f"{src_mib:.2f}", f"{dst_mib:.2f}", str(new["patch_bytes"] or "FAIL")]
        if vs:
            row += [str(old["patch_bytes"] or "FAIL")]
            row += [f"{100.0 * (new['patch_bytes'] / old['patch_bytes'] - 1):+.2f}"
                    if new["patch_bytes"] and old["patch_bytes"] else "-"]
        row += [f"{xz:.2f}" if xz is not None else "-"]
        for t in args.threads:
            row += [fmt_s(new["threads"][t])] + ([fmt_s(old["threads"][t])] if vs else [])
            if t == t0:
                row += [ratio(new["threads"][t]["median_s"], xz)]
                row += [ratio(old["threads"][t]["median_s"], xz)] if vs else []
        row += [ratio(new["threads"][t]["median_s"], dst_mib, 3) for t in args.threads]
        limit = 8 * (src_mib + dst_mib) + 64
        row += [peak_cell(new["peak_kib"], limit)] + ([peak_cell(old["peak_kib"], limit)] if vs else [])
        row += [f"{limit:.0f}"]
        row += [verify_cell(new, old)]
        rows.append(row)
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def peak_cell(kib, limit_mib):
    if not kib:
        return "-"
    return f"{kib / 1024:.1f}" + (" !" if kib / 1024 > limit_mib else "")


def verify_cell(new, old):
    def one(s):
        if not s["ok"] and s["patch_bytes"] is None:
            return "no patch"
        cell = "OK" if s["verify_ok"] else "FAIL"
        if not s["ok"]:
            cell += ", run failed"
        if not s["deterministic"]:
            cell += ", patch differs run to run"
        return cell
    return one(new) if old is None else f"{one(new)} / vs {one(old)}"


def totals(pairs, vs):
    lines = []
    corpus = [p for p in pairs if p["kind"] == "corpus"]
    new_total = sum(p["summary"]["new"]["patch_bytes"] or 0 for p in corpus)
    if not vs:
        if corpus:
            lines.append(f"Corpus pairs ({len(corpus)}): total patch {new_total} B.")
        return lines, {"corpus_new_bytes": new_total}
    figures = {}
    if corpus:
        # Only the pairs both programs patched, so a failure cannot pass for a saving.
        both = [p for p in corpus if p["summary"]["new"]["patch_bytes"] and p["summary"]["vs"]["patch_bytes"]]
        new_total = sum(p["summary"]["new"]["patch_bytes"] for p in both)
        old_total = sum(p["summary"]["vs"]["patch_bytes"] for p in both)
        change = 100.0 * (new_total / old_total - 1) if old_total else None
        counted = f"{len(corpus)}" if len(both) == len(corpus) else f"{len(both)} of {len(corpus)} patched by both"
        lines.append(f"Corpus pairs ({counted}): total patch {new_total} B against vs {old_total} B"
                     + (f" ({change:+.3f} %)." if change is not None else "."))
        figures.update(corpus_new_bytes=new_total, corpus_vs_bytes=old_total, corpus_change_pct=change)
    changes = [(100.0 * (p["summary"]["new"]["patch_bytes"] / p["summary"]["vs"]["patch_bytes"] - 1), p["name"])
               for p in pairs if p["summary"]["new"]["patch_bytes"] and p["summary"]["vs"]["patch_bytes"]]
    if changes:
        pct, name = max(changes, key=lambda c: abs(c[0]))
        lines.append(f"Largest per-pair change in patch size: {name} {pct:+.3f} %." if pct else
                     "No pair's patch size changed.")
        figures.update(largest_change_pair=name, largest_change_pct=pct)
    return lines, figures


def main(argv):
    args = parse_args(argv)
    os.makedirs(args.cache, exist_ok=True)
    programs = {"new": args.diffzop}
    if args.vs:
        programs["vs"] = args.vs
    pairs = [p for p in corpus_pairs() if not args.only or args.only in p["name"]]
    if not args.no_debian:
        pairs += debian_pairs(args.cache, args.only)
    pairs += generated_pairs(args.cache, args.sizes, args.bench_dir, args.only)
    if not pairs:
        note("no pairs to measure")
        return 1
    for pair in pairs:
        note(f"{pair['name']}:")
        measure(args, pair, programs)
    print(table(args, pairs, bool(args.vs)))
    print()
    total_lines, total_figures = totals(pairs, bool(args.vs))
    for line in total_lines:
        print(line)
    print(f"run s: median of {args.runs} (min in brackets when it differs); peak MiB: the largest of the good runs, "
          f"'!' past the limit; xz serial s: the pair's only-diff body on one thread.")
    failed = [p["name"] for p in pairs for s in p["summary"].values() if not (s["ok"] and s["verify_ok"])]
    for pair in pairs:
        for prog, s in pair["summary"].items():
            for err in dict.fromkeys(s["errors"]):
                print(f"failed: {pair['name']} {prog} {err}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"programs": programs, "verify": args.verify, "runs": args.runs, "threads": args.threads,
                       "pairs": pairs, "totals": total_figures}, f, indent=1, default=str)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
