#!/usr/bin/env python3
"""Seeded random-geometry sweep of diffzop's image route.

Each case is an image pair made by casegen.py. The sweep runs `diffzop SRC DST PATCH 0`
on it in a folder of its own (HOME there too), reads the result from the closing line
of info.log and checks it: OK must come with a patch that `diffzop-verify` accepts;
any other code with an empty PATCH, a code the case's geometry allows and the error
line that goes with it. Outcomes are compared with a reference table made once from
an earlier release; a difference passes only when intended_changes.tsv lists it.

    sweep.py --diffzop BIN --verify BIN [--reference FILE] [--intended FILE]
    sweep.py --case N --out DIR [--diffzop BIN --verify BIN]   # one case, to reproduce
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import casegen  # noqa: E402
import device  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SEED = 18
DEFAULT_CASES = casegen.RANDOM_CASES + casegen.BOUNDARY_CASES  # random geometries, then unit boundaries
RUN_TIMEOUT = 300
ALWAYS_FAILURES = ("UNKNOWN_ERR", "MAKE_PATCH_ERR")
CLOSING = re.compile(r"task_id:0, res:([A-Z_]+),")
SANITIZER = (b"runtime error:", b"AddressSanitizer", b"LeakSanitizer", b"UndefinedBehaviorSanitizer")

OPTS = None  # set in each worker


def write_case(case, folder):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, case.src_name), "wb") as f:
        f.write(case.src)
    with open(os.path.join(folder, case.dst_name), "wb") as f:
        f.write(case.dst)


def run_diffzop(opts, folder, case, threads=None):
    """One run in folder: exit status, standard error, closing code, PATCH bytes
    (None when missing) and the error-log text this run added. threads: the
    DIFFZOP_THREADS of the run (default opts.threads), "" to leave it unset."""
    home = os.path.join(folder, "home")
    os.makedirs(home, exist_ok=True)
    threads = str(opts.threads) if threads is None else threads
    env = dict(os.environ, HOME=home, DIFFZOP_THREADS=threads)
    if not threads:
        env.pop("DIFFZOP_THREADS")
    env.pop("DIFFZOP_TEST_DAMAGE_PATCH", None)
    info_path = os.path.join(home, "logs", "info.log")
    err_path = os.path.join(home, "logs", "error.log")
    info_before, err_before = len(_read_text(info_path)), len(_read_text(err_path))
    try:
        p = subprocess.run([opts.diffzop, case.src_name, case.dst_name, "patch.bin", "0"], cwd=folder, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           timeout=RUN_TIMEOUT)
        rc, stderr = p.returncode, p.stderr
    except subprocess.TimeoutExpired:
        rc, stderr = "timeout", b""
    codes = CLOSING.findall(_read_text(info_path)[info_before:])
    patch = None
    patch_path = os.path.join(folder, "patch.bin")
    if os.path.isfile(patch_path):
        with open(patch_path, "rb") as f:
            patch = f.read()
    return rc, stderr, (codes[-1] if codes else None), patch, _read_text(err_path)[err_before:]


def check_run(opts, folder, case, ex, rec, run):
    """Checks one run against what the case allows; problems go into rec."""
    rc, stderr, code, patch, err = run
    rec["code"] = code or "NONE"
    rec["sha"] = hashlib.sha256(patch or b"").hexdigest()
    rec["verified"] = "-"
    rec["device"] = "-"
    rec["form"] = patch_form(patch, "multi-zone" in ex.notes) if code == "OK" and patch else "-"
    probs = rec["problems"]
    if rc != 0:
        probs.append("exit status %s" % rc)
    if any(s in stderr for s in SANITIZER):
        probs.append("sanitizer report on standard error")
    if code is None:
        probs.append("no closing line in info.log")
    elif code == "OK":
        if not patch:
            probs.append("OK with an empty or missing PATCH")
        else:
            if opts.verify:
                ok, line = verify(opts.verify, folder, case)
                rec["verified"] = "yes" if ok else "no"
                if not ok:
                    probs.append("diffzop-verify: " + line)
            # The same proof again, read apart from the C++ code it checks.
            if opts.apply:
                rec["apply_form"] = rec["form"]
                apply_check(opts.apply, folder, case, rec)
            try:
                device.check(case.src, case.dst, patch)
                rec["device"] = "yes"
            except device.DeviceError as e:
                rec["device"] = "no"
                probs.append("device view: %s" % e)
    else:
        if patch is None:
            probs.append("PATCH missing after %s" % code)
        elif patch:
            probs.append("PATCH holds %d bytes after %s" % (len(patch), code))
    if code in ALWAYS_FAILURES:
        probs.append("%s: %s" % (code, _first_error(err)))
    elif code is not None and code not in ex.codes:
        probs.append("%s, the geometry allows %s; error: %s" % (code, ex.describe(), _first_error(err)))
    elif code == "OK" and patch and ex.forms and rec["form"] not in ex.forms:
        probs.append("an OK patch of form %s, the rules give %s" % (rec["form"], " or ".join(sorted(ex.forms))))
    elif code is not None and code != "OK" and ex.codes[code]:
        if not any(t in err for t in ex.codes[code]):
            probs.append("%s without the line %s; error: %s" %
                         (code, " or ".join(repr(t) for t in ex.codes[code]), _first_error(err)))


def run_case(cid, opts=None, folder=None):
    opts = opts or OPTS
    case = casegen.make_case(opts.seed, cid)
    ex = casegen.oracle(case.src, case.dst, case.dst_name)
    own = folder is None
    folder = folder or tempfile.mkdtemp(prefix="case%d_" % cid, dir=opts.work)
    rec = {"id": cid, "kind": case.kind, "input": case.input_sha(), "desc": "; ".join(case.desc),
           "expect": ex.describe(), "notes": ",".join(sorted(set(ex.notes))), "problems": []}
    try:
        write_case(case, folder)
        run = run_diffzop(opts, folder, case)
        check_run(opts, folder, case, ex, rec, run)
        if opts.default_threads_too:
            same_at_default_threads(opts, folder, case, rec, run)
        if case.probe is not None and rec["form"] in PROBED_FORMS and not rec["problems"]:
            # The budget set to the patch's own rounded length (plus probe): the
            # same patch must fit at equality and above, and not one byte below.
            first_sha, patch = rec["sha"], run[3]
            case.dst = casegen.with_budget_for(case, len(patch))
            ex = casegen.probe_expect(case, rec["form"])
            rec["notes"] = ",".join(sorted(set(ex.notes)))
            rec["expect"] = ex.describe()
            write_case(case, folder)
            run = run_diffzop(opts, folder, case)
            check_run(opts, folder, case, ex, rec, run)
            if case.probe >= 0 and rec["code"] == "OK" and rec["sha"] != first_sha:
                rec["problems"].append("the patch at a budget of its own length differs from the roomy one")
            if case.probe < 0 and rec["form"] == "diff-file" and len(run[3]) != casegen.probe_budget(case, len(patch)):
                rec["problems"].append("a diff file of %d bytes for a budget of %d: only equality takes it"
                                       % (len(run[3]), casegen.probe_budget(case, len(patch))))
    finally:
        if own and not opts.keep:
            shutil.rmtree(folder, ignore_errors=True)
    return rec


def same_at_default_threads(opts, folder, case, rec, run):
    """The case again with DIFFZOP_THREADS unset, in a folder of its own: the
    thread count must change neither the outcome nor a byte of the patch."""
    again = os.path.join(folder, "default-threads")
    write_case(case, again)
    _, _, code, patch, _ = run_diffzop(opts, again, case, threads="")
    if (code, patch) != (run[2], run[3]):
        rec["problems"].append("with DIFFZOP_THREADS unset: %s, patch sha256 %s" %
                               (code or "NONE", hashlib.sha256(patch or b"").hexdigest()[:12]))


PROBED_FORMS = tuple(b + s for b in ("SING", "LZCP") for s in ("", "+bitmap", "+ext", "+bitmap+ext"))
BIN_TYPES = {0x53494E47: "SING", 0x4C5A4350: "LZCP", 0x41425349: "ABSI", 0x4C5A4352: "LZCR",
             0x41425238: "ABR8", 0x4C5A4351: "LZCQ"}


def patch_form(patch, multi_zone):
    """The container form a patch starts with, for the summary's coverage figures."""
    if len(patch) < 64:
        return "-"
    if patch[:4] == b"\x1e\xf1\xee\x0b":
        return "zigbee"
    if multi_zone:
        return "zones"
    if patch[:4] != b"MMM\0":
        return "?"
    bt = int.from_bytes(patch[4:8], "little")
    if bt == 0:
        return "diff-file" if patch[48] == 20 else "double-zone"
    form = BIN_TYPES.get(bt, "?")
    ext_len = int.from_bytes(patch[60:64], "little")
    bitmap = patch[48] == 10
    if bitmap:
        form += "+bitmap"
    # The extend header (144 bytes) comes first; a bitmap alone is n + 1 bytes from its count n.
    if ext_len >= 144 and not (bitmap and patch[64] + 1 == ext_len):
        form += "+ext"
    return form


# Refusals that name a form the in-place applier leaves to a device with a second
# flash area, or a zone layout it has no place for; any other refusal is a fault.
APPLY_EXPECTED_REFUSALS = {"double-zone form": "double-zone", "diff-file (BSDIFF40) form": "diff-file",
                           "A/B container inside a multi-zone": "A/B zone", "target zone starts after": "zone moves up"}


def apply_check(apply_bin, folder, case, rec):
    """Runs diffzop-apply (the device library) on an OK patch; rec["apply"] is
    rebuilt, refused (a form it names) or a problem."""
    out = os.path.join(folder, "applied.bin")
    try:
        p = subprocess.run([apply_bin, case.src_name, "patch.bin", "applied.bin"], cwd=folder,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        rec["apply"] = "no"
        rec["problems"].append("diffzop-apply timed out")
        return
    err = p.stderr.decode("utf-8", "replace").strip().splitlines()
    line = err[-1] if err else "(no message)"
    for text, why in APPLY_EXPECTED_REFUSALS.items():
        if p.returncode == 1 and text in line:
            rec["apply"] = "refused (%s)" % why
            return
    body = _target_body(case.src, case.dst)
    if "multi-zone" in rec["notes"] and len(body) >= 100:
        # Only the head region and the zones travel in the patch.
        zones = int.from_bytes(body[96:100], "little")
        blk = int.from_bytes(_trailer(case.src, case.dst)[24:28], "big")
        end = blk + 260 + sum(int.from_bytes(body[168 + 208 * k:172 + 208 * k], "little") for k in range(min(zones, 10)))
        body = body[:end]
    with open(out, "rb") if p.returncode == 0 else open(os.devnull, "rb") as f:
        got = f.read()
    if p.returncode == 0 and got == body:
        rec["apply"] = "yes"
    else:
        rec["apply"] = "no"
        rec["problems"].append("diffzop-apply: status %d: %s%s" % (
            p.returncode, line, "" if p.returncode else ", output differs from the target"))


def _trailer(src, dst):
    """The source trailer, found as the pair reader finds it."""
    tails = [int.from_bytes(f[-4:], "big") for f in (src, dst)]
    if tails[0] > len(src) - 64 or tails[1] > len(dst) - 64:
        tails = [0, 0]
    pos = len(src) - 64 - tails[0]
    return src[pos:pos + 64]


def _target_body(src, dst):
    """The target bytes a patch rebuilds: DST up to its extend data and trailer."""
    tails = [int.from_bytes(f[-4:], "big") for f in (src, dst)]
    if tails[0] > len(src) - 64 or tails[1] > len(dst) - 64:
        tails = [0, 0]
    pos = len(dst) - 64 - tails[1]
    ext = int.from_bytes(dst[pos + 60:pos + 64], "big")
    return dst[:pos - ext] if ext not in (0, 0xFFFFFFFF) else dst[:pos]


def apply_summary(recs):
    """Counts of the applier's outcomes by patch form."""
    by = {}
    for r in recs:
        if r.get("apply"):
            by.setdefault(r["apply_form"], {}).setdefault(r["apply"], 0)
            by[r["apply_form"]][r["apply"]] += 1
    return "; ".join("%s %s" % (f, ", ".join("%s %d" % kv for kv in sorted(c.items())))
                     for f, c in sorted(by.items()))


def verify(verify_bin, folder, case):
    try:
        p = subprocess.run([verify_bin, case.src_name, case.dst_name, "patch.bin"], cwd=folder,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        return False, "timed out"
    lines = [ln for ln in p.stdout.decode("utf-8", "replace").splitlines() if ln.strip()]
    last = lines[-1] if lines else "(no output)"
    return p.returncode == 0 and last == "OK", "status %d: %s" % (p.returncode, last)


def _read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def _first_error(err):
    for line in err.splitlines():
        if "ERROR," in line:
            return line.split("ERROR,", 1)[1].strip()[:240]
    return "(error.log empty)"


def _problem_kind(problem):
    # A problem's text up to its first value, to group like failures.
    return re.split(r"[:;]|\d", problem, maxsplit=1)[0].strip()


def _processors():
    # The processors this process may run on (a CI container may get fewer than the host has).
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 2


def _init(opts):
    global OPTS
    OPTS = opts


# ---------------------------------------------------------------- reference table

def read_table(path):
    rows = {}
    meta = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#"):
                for k, v in re.findall(r"(\w+)=(\S+)", line):
                    meta[k] = v
                continue
            if not line or line.startswith("id\t"):
                continue
            cols = line.split("\t")
            rows[int(cols[0])] = {"kind": cols[1], "input": cols[2], "code": cols[3], "sha": cols[4],
                                  "verified": cols[5] if len(cols) > 5 else "-"}
    return meta, rows


def write_table(path, recs, opts, origin):
    with open(path, "w", encoding="utf-8") as f:
        f.write("# diffzop sweep reference: seed=%d cases=%d origin=%s verifier=%s\n" %
                (opts.seed, len(recs), origin, opts.verifier_origin))
        f.write("# Made once with sweep.py --diffzop <diffzop built from origin> --verify <diffzop-verify built from\n"
                "# verifier> --write-reference FILE --origin ORIGIN --verifier-origin VERIFIER. verified: whether\n"
                "# that diffzop-verify accepted the OK patch (no: it refused it; -: no patch to check).\n")
        f.write("id\tkind\tinput\tcode\tpatch_sha256\tverified\n")
        for r in recs:
            f.write("%d\t%s\t%s\t%s\t%s\t%s\n" % (r["id"], r["kind"], r["input"], r["code"], r["sha"], r["verified"]))


def read_intended(path):
    out = []
    if not path or not os.path.exists(path):
        return out
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#") or line.startswith("selector\t"):
                continue
            sel, old, new, reason = (line.split("\t") + ["", "", ""])[:4]
            out.append({"selector": sel, "old": old, "new": new, "reason": reason})
    return out


def _selected(sel, rec):
    if sel == "*":
        return True
    what, _, val = sel.partition(":")
    if what == "id":
        return str(rec["id"]) in val.split(",")
    if what == "kind":
        return rec["kind"] == val
    if what == "note":
        return val in rec["notes"].split(",")
    return False


def outcome(code, sha):
    # The earlier release closed its catch-all with OK and left PATCH empty.
    return "OK(empty)" if code == "OK" and sha == casegen.EMPTY_SHA else code


def intended_for(rec, ref, intended):
    old, new = outcome(ref["code"], ref["sha"]), outcome(rec["code"], rec["sha"])
    for it in intended:
        if not _selected(it["selector"], rec):
            continue
        if it["old"] not in ("*", old) or it["new"] not in ("*", new):
            continue
        return it
    return None


# ---------------------------------------------------------------- main

def repro_line(opts, cid):
    return "python3 %s --seed %d --case %d --out /tmp/sweep-case-%d" % (os.path.abspath(__file__), opts.seed, cid, cid)


def one_case(opts):
    case = casegen.make_case(opts.seed, opts.case)
    ex = casegen.oracle(case.src, case.dst, case.dst_name)
    out = os.path.abspath(opts.out)
    write_case(case, out)
    print("case %d (%s), inputs %s" % (case.cid, case.kind, case.input_sha()))
    print("  %s" % "; ".join(case.desc))
    print("  allowed: %s  notes: %s" % (ex.describe(), ",".join(sorted(set(ex.notes)))))
    print("  files: %s" % ", ".join(os.path.join(out, n) for n in (case.src_name, case.dst_name)))
    if case.probe is not None:
        print("  budget probe: with --diffzop the target's max_flash is rewritten after a first run")
    print("  run:   cd %s && HOME=%s/home diffzop %s %s patch.bin 0" % (out, out, case.src_name, case.dst_name))
    ref_path = opts.reference or os.path.join(HERE, "reference.tsv")
    if os.path.exists(ref_path):
        meta, ref = read_table(ref_path)
        rr = ref.get(opts.case)
        if rr and int(meta.get("seed", -1)) == opts.seed:
            print("  reference (%s): %s, patch sha256 %s%s" % (meta.get("origin", "?"), rr["code"], rr["sha"],
                  "" if rr["input"] == case.input_sha() else " (made from other inputs)"))
    if opts.diffzop:
        opts.diffzop = os.path.abspath(opts.diffzop)
        opts.verify = opts.verify and os.path.abspath(opts.verify)
        opts.apply = opts.apply and os.path.abspath(opts.apply)
        rec = run_case(opts.case, opts, folder=out)
        print("  result: %s, patch sha256 %s, verified %s" % (rec["code"], rec["sha"], rec["verified"]))
        for p in rec["problems"]:
            print("  FAILED: %s" % p)
        return 1 if rec["problems"] else 0
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--diffzop")
    ap.add_argument("--verify", help="diffzop-verify; OK patches are checked with it")
    ap.add_argument("--reference", help="reference table to compare with")
    ap.add_argument("--intended", default=os.path.join(HERE, "intended_changes.tsv"))
    ap.add_argument("--write-reference", metavar="FILE", help="write the outcomes as a reference table")
    ap.add_argument("--origin", default="unknown", help="what built the diffzop of --write-reference")
    ap.add_argument("--verifier-origin", default="unknown", help="what built the diffzop-verify of --write-reference")
    ap.add_argument("--seed", type=int, default=DEFAULT_SEED)
    ap.add_argument("--cases", type=int, default=DEFAULT_CASES)
    ap.add_argument("--limit", type=int, help="run only the first N cases (a subset for slow builds)")
    ap.add_argument("--first", type=int, default=0, help="start at case N (with --write-reference: rows to append)")
    ap.add_argument("--jobs", type=int, default=_processors(), help="worker processes (default: the processors)")
    ap.add_argument("--apply", help="diffzop-apply; OK patches are applied with it and compared with DST")
    ap.add_argument("--threads", type=int, default=1, help="DIFFZOP_THREADS of each run")
    ap.add_argument("--default-threads-too", action="store_true",
                    help="run each case again with DIFFZOP_THREADS unset and require the same outcome and patch")
    ap.add_argument("--work", help="folder for the cases' temporary folders")
    ap.add_argument("--keep", action="store_true", help="keep each case's folder")
    ap.add_argument("--case", type=int, help="one case: write it to --out and, with --diffzop, run it")
    ap.add_argument("--out")
    ap.add_argument("--list", action="store_true", help="print every case's outcome")
    opts = ap.parse_args()

    casegen.self_check()
    if opts.case is not None:
        if not opts.out:
            ap.error("--case needs --out")
        return one_case(opts)
    if not opts.diffzop:
        ap.error("--diffzop is required")
    opts.diffzop = os.path.abspath(opts.diffzop)
    if opts.verify:
        opts.verify = os.path.abspath(opts.verify)
    if opts.apply:
        opts.apply = os.path.abspath(opts.apply)
    n = min(opts.cases, opts.limit) if opts.limit else opts.cases
    work_owned = opts.work is None
    opts.work = opts.work or tempfile.mkdtemp(prefix="diffzop-sweep-")
    t0 = time.time()
    try:
        with ProcessPoolExecutor(max_workers=max(1, opts.jobs), initializer=_init, initargs=(opts,)) as pool:
            recs = list(pool.map(run_case, range(opts.first, n), chunksize=4))
    finally:
        if work_owned and not opts.keep:
            shutil.rmtree(opts.work, ignore_errors=True)
    elapsed = time.time() - t0

    if opts.write_reference:
        write_table(opts.write_reference, recs, opts, opts.origin)

    failures = [r for r in recs if r["problems"]]
    diffs, intended_hits = [], []
    ref_note = ""
    if opts.reference:
        meta, ref = read_table(opts.reference)
        if int(meta.get("seed", -1)) != opts.seed:
            print("sweep: reference %s is for seed %s, not %d" % (opts.reference, meta.get("seed"), opts.seed))
            return 1
        intended = read_intended(opts.intended)
        ref_note = " (reference: %s, origin %s)" % (os.path.relpath(opts.reference), meta.get("origin", "?"))
        for r in recs:
            rr = ref.get(r["id"])
            if rr is None:
                r["problems"].append("not in the reference table")
                continue
            if rr["input"] != r["input"]:
                r["problems"].append("inputs differ from the reference's (generator changed: make the table again)")
                continue
            if rr["code"] == r["code"] and rr["sha"] == r["sha"]:
                continue
            change = "%s %s -> %s %s" % (outcome(rr["code"], rr["sha"]), rr["sha"][:12],
                                         outcome(r["code"], r["sha"]), r["sha"][:12])
            it = intended_for(r, rr, intended)
            if it:
                intended_hits.append((r, it))
            else:
                diffs.append((r, change))
                r["problems"].append("differs from the reference: " + change)
        failures = [r for r in recs if r["problems"]]

    by_code = {}
    for r in recs:
        by_code[r["code"]] = by_code.get(r["code"], 0) + 1
    by_kind = {}
    for r in recs:
        by_kind[r["kind"]] = by_kind.get(r["kind"], 0) + 1
    verified = sum(1 for r in recs if r["verified"] == "yes")
    device_ok = sum(1 for r in recs if r.get("device") == "yes")
    forms = {}
    for r in recs:
        if r.get("form", "-") != "-":
            forms[r["form"]] = forms.get(r["form"], 0) + 1
    print("sweep: seed %d, %d cases, %.1f s on %d workers%s" % (opts.seed, len(recs), elapsed, opts.jobs, ref_note))
    print("  kinds:    " + ", ".join("%s %d" % kv for kv in sorted(by_kind.items())))
    print("  outcomes: " + ", ".join("%s %d" % kv for kv in sorted(by_code.items(), key=lambda kv: -kv[1])))
    print("  OK patches accepted by diffzop-verify: %d of %d" % (verified, by_code.get("OK", 0)))
    print("  OK patches rebuilt by the independent device view (device.py): %d of %d"
          % (device_ok, by_code.get("OK", 0)))
    print("  OK forms: " + ", ".join("%s %d" % kv for kv in sorted(forms.items(), key=lambda kv: -kv[1])))
    if opts.apply:
        print("  OK patches by diffzop-apply: " + apply_summary(recs))
    if opts.list:
        for r in recs:
            print("  case %d [%s] %s %s allowed %s; %s" % (r["id"], r["kind"], r["code"], r["sha"][:12], r["expect"],
                                                           r["desc"]))
    if opts.reference:
        print("  differences from the reference: %d intended, %d not" % (len(intended_hits), len(diffs)))
        groups = {}
        for r, it in intended_hits:
            groups.setdefault(id(it), (it, []))[1].append(r["id"])
        for it, ids in groups.values():
            print("    intended, %s %s -> %s, %d cases: %s" % (it["selector"], it["old"], it["new"], len(ids),
                                                           " ".join(map(str, ids))))
            print("      %s" % it["reason"])
    print("  failures: %d" % len(failures))
    groups = {}
    for r in failures:
        key = (r["code"], _problem_kind(r["problems"][0]), r["notes"])
        groups.setdefault(key, []).append(r["id"])
    for (code, what, notes), ids in sorted(groups.items(), key=lambda kv: -len(kv[1])):
        print("    %d x %s [oracle: %s]: %s" % (len(ids), what, notes or "-", " ".join(map(str, ids))))
    for r in failures:
        print("    case %d [%s] %s (%s; oracle: %s)" % (r["id"], r["kind"], r["code"], r["desc"], r["notes"]))
        for p in r["problems"]:
            print("      %s" % p)
        print("      reproduce: %s --diffzop %s --verify %s" % (repro_line(opts, r["id"]), opts.diffzop,
                                                                opts.verify or ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
