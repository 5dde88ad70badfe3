#!/usr/bin/env python3
"""Runs two builds' archive route side by side and compares what a user sees.

    archive_side_by_side.py --a BUILD_A --b BUILD_B

Each build's diffzop runs on the same archive pairs (the example pair, zip and tar.xz
pairs with patched, added, deleted, emptied and filled files, links, fifos, modes,
nested ota_cfg files, name clashes, file/folder conflicts, names with blanks, no or an
empty ota_cfg, mixed kinds, a many-file pair, stored, deflated, data-descriptor and
zip64 zips, and bit flips and cuts of the target archive), then diffzop-verify (plain,
--json, --explain, --explain --json) on the package it made. Compared: exit status,
standard output and error, the three logs (time stamps, durations and the run folder
masked), the package's bytes and each member's name, mode and bytes, and every file
left below src_path, dst_path and update_incr. The packed time stamps are held fixed
with a small time() shim built here with cc. Exits 1 when anything differs.
"""
import io, os, random, re, shutil, subprocess, sys, tarfile, tempfile, zipfile, lzma
from concurrent.futures import ProcessPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHIM = ""  # the time() shim, built in main
STAMP = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}")
SECONDS = re.compile(rb"\b\d+\.\d+ s\b")
WORK = re.compile(rb"\.diffzop-work\.[A-Za-z0-9]{6}")
VERIFY_TMP = re.compile(rb"diffzop-verify-[A-Za-z0-9]{6}")
ADDRESS = re.compile(rb" object at 0x[0-9a-f]+>")

def mask(b, folder, build=""):
    b = b.replace(os.fsencode(folder), b"<run>")
    if build: b = b.replace(os.fsencode(build), b"<build>")
    b = ADDRESS.sub(b" object at <addr>>", b)
    return VERIFY_TMP.sub(b"<vtmp>", WORK.sub(b"<work>", SECONDS.sub(b"<t> s", STAMP.sub(b"<stamp>", b))))

CFG = b"flash_size 262144\nbuf_size 4096\npart_num 0\nblock_size 4096\nzone 1\nrootfs vexafs\n"

def fw(seed, n):
    r = random.Random(seed)
    words = [r.getrandbits(16).to_bytes(2, "little") for _ in range(32)]
    out = bytearray()
    while len(out) < n:
        out += r.choice(words)
    return bytes(out[:n])

def edit(b, seed, k=30):
    r = random.Random(seed); b = bytearray(b)
    for _ in range(k):
        p = r.randrange(len(b)); b[p] = r.getrandbits(8)
    b[len(b)//3:len(b)//3] = bytes(r.getrandbits(8) for _ in range(300))
    return bytes(b)

def tar_xz(files, folders=(), links=(), modes={}, fifos=()):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as t:
        for d in folders:
            i = tarfile.TarInfo(d); i.type = tarfile.DIRTYPE; i.mode = 0o755; i.mtime = 1700000000; t.addfile(i)
        for n, data in files.items():
            i = tarfile.TarInfo(n); i.size = len(data); i.mode = modes.get(n, 0o644); i.mtime = 1700000000
            t.addfile(i, io.BytesIO(data))
        for n in fifos:
            i = tarfile.TarInfo(n); i.type = tarfile.FIFOTYPE; i.mtime = 1700000000; t.addfile(i)
        for n, target in links:
            i = tarfile.TarInfo(n); i.type = tarfile.SYMTYPE; i.linkname = target; i.mtime = 1700000000; t.addfile(i)
    return lzma.compress(raw.getvalue(), format=lzma.FORMAT_XZ)

def zipb(files):
    raw = io.BytesIO()
    with zipfile.ZipFile(raw, "w", zipfile.ZIP_DEFLATED) as z:
        for n, data in files.items():
            zi = zipfile.ZipInfo(n, (2023, 11, 14, 22, 13, 20)); zi.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(zi, data)
    return raw.getvalue()

class Unseekable(io.RawIOBase):
    def __init__(self): self.buf = bytearray()
    def writable(self): return True
    def write(self, b): self.buf += b; return len(b)

def zip_variant(files, how):
    if how == "descriptor":
        out = Unseekable()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for n, data in files.items():
                with z.open(zipfile.ZipInfo(n, (2023, 11, 14, 22, 13, 20)), "w") as f: f.write(data)
        return bytes(out.buf)
    raw = io.BytesIO()
    method = zipfile.ZIP_STORED if how == "stored" else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(raw, "w", method) as z:
        for n, data in files.items():
            zi = zipfile.ZipInfo(n, (2023, 11, 14, 22, 13, 20)); zi.compress_type = method
            if how == "zip64":
                with z.open(zi, "w", force_zip64=True) as f: f.write(data)
            else:
                z.writestr(zi, data)
    return raw.getvalue()

def damaged(label, src, dst, kind, count):
    step = max(1, len(dst) // count)
    for off in range(0, len(dst), step):
        b = bytearray(dst); b[off] ^= 1 << (off % 8)
        yield "%s/flip%d" % (label, off), src, bytes(b), kind
    for cut in range(0, len(dst), max(1, len(dst) // 12)):
        yield "%s/cut%d" % (label, cut), src, dst[:cut], kind

def cases():
    ex = os.path.join(ROOT, "examples")
    yield "examples", open(ex + "/fs_src.tar.xz", "rb").read(), open(ex + "/fs_dst.tar.xz", "rb").read(), "tar.xz"
    a, b = fw(1, 30000), fw(2, 20000)
    base = {"ota_cfg": CFG, "vexafs/bin/app": a, "vexafs/bin/tool": b, "vexafs/etc/hostname": b"h\n",
            "vexafs/etc/old.conf": b"old\n", "data/empty": b"", "data/filled": b""}
    new = {"ota_cfg": CFG, "vexafs/bin/app": edit(a, 3), "vexafs/bin/tool": edit(b, 4), "vexafs/etc/hostname": b"h\n",
           "vexafs/etc/new.json": b"{}\n", "data/empty": b"x", "data/filled": b"", "deep/a/b/c/file": b"deep\n",
           "vexafs/lib/libc.so.6": b"lib\n"}
    for kind, pack in (("tar.xz", tar_xz), ("zip", zipb)):
        yield "mixed/" + kind, pack(base), pack(new), kind
        yield "same/" + kind, pack(base), pack(base), kind
        nocfg = dict(new); del nocfg["ota_cfg"]
        yield "nocfg/" + kind, pack(base), pack(nocfg), kind
        clash = dict(new); clash["other/app"] = b"another app\n"; clash["x/app"] = b"x\n"
        yield "clash/" + kind, pack(base), pack(clash), kind
        conflict = dict(new); conflict["vexafs/etc/hostname/inner"] = b"i"; del conflict["vexafs/etc/hostname"]
        yield "file-folder/" + kind, pack(base), pack(conflict), kind
        blank = dict(new); blank["has blank"] = b"b"
        yield "blank-name/" + kind, pack(base), pack(blank), kind
        cut = pack(new)
        yield "cut/" + kind, pack(base), cut[: len(cut) * 2 // 3], kind
        cfgonly = {"ota_cfg": b"# only a comment\n", "a": b"1"}
        yield "cfg-comment/" + kind, pack(base), pack(cfgonly), kind
        yield "flat/" + kind, pack({"ota_cfg": b"flash_size 1000\n", "a": b"aaaa" * 100}), \
            pack({"ota_cfg": b"flash_size 1000\n", "a": b"aaab" * 100, "b": b"b"}), kind
        yield "ota_file_map-name/" + kind, pack(base), pack(dict(new, **{"z/ota_file_map": b"z"})), kind
    yield "kinds", tar_xz(base), zipb(new), "mix"
    yield "links", tar_xz(base), tar_xz(new, links=[("vexafs/lib/l", "libc.so.6")]), "tar.xz"
    yield "not-carried", tar_xz(dict(base, **{"sub/ota_cfg": b"a b\n", "vexafs/lib/libm.so.6": b"m"}), links=[("l1", "a"), ("l2", "b")], fifos=["f1"]), \
        tar_xz(dict(new, **{"sub/ota_cfg": b"a c\n"}), links=[("l1", "z"), ("l3", "b")], modes={"vexafs/bin/app": 0o755, "vexafs/etc/new.json": 0o600}, fifos=["f2"]), "tar.xz"
    # many files
    r = random.Random(9)
    big_s, big_d = {"ota_cfg": CFG}, {"ota_cfg": CFG}
    for i in range(120):
        n = "vexafs/d%d/f%d" % (i % 7, i)
        data = fw(100 + i, 600 + r.randrange(3000))
        c = r.random()
        if c < 0.6: big_s[n] = data; big_d[n] = data
        elif c < 0.75: big_s[n] = data; big_d[n] = edit(data, i, 5)
        elif c < 0.88: big_s[n] = data
        else: big_d[n] = data
    for how in ("stored", "deflated", "descriptor", "zip64"):
        yield "zip-" + how, zip_variant(base, how), zip_variant(new, how), "zip"
        yield from damaged("zip-" + how, zip_variant(base, how), zip_variant(new, how), "zip", 60)
    yield from damaged("tar.xz", tar_xz(base), tar_xz(new), "tar.xz", 60)
    plain = io.BytesIO()
    with tarfile.open(fileobj=plain, mode="w", format=tarfile.GNU_FORMAT) as t:
        for n, data in new.items():
            i = tarfile.TarInfo(n); i.size = len(data); i.mtime = 1700000000; t.addfile(i, io.BytesIO(data))
    tar_plain = plain.getvalue()
    for off in range(0, len(tar_plain), max(1, len(tar_plain) // 60)):
        b = bytearray(tar_plain); b[off] ^= 0x10
        yield "tar-under-xz/flip%d" % off, tar_xz(base), lzma.compress(bytes(b), format=lzma.FORMAT_XZ), "tar.xz"
    yield "many/tar.xz", tar_xz(big_s), tar_xz(big_d), "tar.xz"
    yield "many/zip", zipb(big_s), zipb(big_d), "zip"

def tree(folder):
    out = {}
    for top in ("src_path", "dst_path", "update_incr"):
        for dp, dn, fn in os.walk(os.path.join(folder, top)):
            dn.sort()
            for f in sorted(fn):
                p = os.path.join(dp, f)
                out[os.path.relpath(p, folder)] = open(p, "rb").read() if not os.path.islink(p) else b"<link>"
            for d in dn:
                out[os.path.relpath(os.path.join(dp, d), folder) + "/"] = b"<dir>"
    extra = sorted(n for n in os.listdir(folder) if n not in ("home", "src", "dst", "src_path", "dst_path", "update_incr"))
    out["<top>"] = "\n".join(WORK.sub(b"<work>", os.fsencode(n)).decode() for n in extra).encode()
    return out

def package(folder):
    p = os.path.join(folder, "update_incr.tar.xz")
    if not os.path.exists(p): return {"<package>": b"<none>"}
    out = {"<package-bytes>": open(p, "rb").read()}
    with tarfile.open(p) as t:
        for m in t.getmembers():
            out["pkg:" + m.name] = (t.extractfile(m).read() if m.isfile() else b"<%s>" % m.type) + b" mode %o" % m.mode
        out["<order>"] = "\n".join(m.name for m in t.getmembers()).encode()
    return out

def run(build, folder, src, dst, kind):
    os.makedirs(folder + "/home", exist_ok=True)
    ext = {"zip": ".zip", "tar.xz": ".tar.xz", "mix": ".x"}[kind]
    open(folder + "/src" + ext, "wb").write(src); open(folder + "/dst" + ext, "wb").write(dst)
    env = dict(os.environ, HOME=folder + "/home", LD_PRELOAD=SHIM)  # packed mtimes fixed
    p = subprocess.run([build + "/diffzop", "src" + ext, "dst" + ext, "patch.bin", "0"], cwd=folder, env=env,
                       capture_output=True, timeout=600)
    seen = {"status": str(p.returncode).encode(), "stdout": mask(p.stdout, folder, build), "stderr": mask(p.stderr, folder, build)}
    for level in ("info", "warn", "error"):
        try: seen[level + ".log"] = mask(open(folder + "/home/logs/" + level + ".log", "rb").read(), folder, build)
        except OSError: seen[level + ".log"] = b"<none>"
    seen.update(package(folder)); seen.update(tree(folder))
    if os.path.exists(folder + "/update_incr.tar.xz"):
        for extra in ([], ["--explain"], ["--explain", "--json"], ["--json"]):
            v = subprocess.run([build + "/diffzop-verify"] + extra + ["src" + ext, "dst" + ext, "update_incr.tar.xz"],
                               cwd=folder, env=env, capture_output=True, timeout=600)
            k = "verify" + "".join(extra)
            seen[k] = str(v.returncode).encode() + b"\n" + mask(v.stdout, folder, build) + b"\n--\n" + mask(v.stderr, folder, build)
    return seen

def compare(args):
    label, s, d, kind, a, b, scratch, shim = args
    global SHIM
    SHIM = shim
    folder = tempfile.mkdtemp(dir=scratch)
    ra = run(a, folder + "/a", s, d, kind); rb = run(b, folder + "/b", s, d, kind)
    diffs = sorted(k for k in set(ra) | set(rb) if ra.get(k) != rb.get(k))
    summary = (ra["status"], ra.get("<package>", b"pkg"), len(ra))
    if not diffs: shutil.rmtree(folder, ignore_errors=True)
    return label, diffs, folder, summary

def build_shim(folder):
    src = os.path.join(folder, "fixtime.c")
    with open(src, "w") as f:
        f.write("#include <time.h>\ntime_t time(time_t *t) { if (t) *t = 1700000000; return 1700000000; }\n")
    out = os.path.join(folder, "fixtime.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", out, src], check=True)
    return out

def main():
    import argparse
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--a", required=True, help="build folder of the first diffzop")
    ap.add_argument("--b", required=True, help="build folder of the second diffzop")
    opts = ap.parse_args()
    a, b = os.path.abspath(opts.a), os.path.abspath(opts.b)
    scratch = tempfile.mkdtemp(prefix="archive_side_by_side.")
    shim = build_shim(scratch)
    work = [(l, s, d, k, a, b, scratch, shim) for l, s, d, k in cases()]
    n = 0
    statuses = {}
    with ProcessPoolExecutor(max_workers=4) as pool:
        for label, diffs, folder, summary in pool.map(compare, work):
            if not diffs and ("flip" in label or "cut" in label):
                key = "exit %s, %s" % (summary[0].decode(), "no package" if summary[1] == b"<none>" else "package")
                statuses[key] = statuses.get(key, 0) + 1
                n += 0
                continue
            print("%-28s status %s package %s, %d items compared%s" % (label, summary[0].decode(), "no" if summary[1] == b"<none>" else "yes", summary[2],
                  "" if not diffs else "  DIFFERS: " + ", ".join(diffs[:8]) +
                  (" and %d more" % (len(diffs) - 8) if len(diffs) > 8 else "") + " (" + folder + ")"))
            n += bool(diffs)
    print("damage variants by outcome (same in both):", statuses)
    print("archive side by side: %d pairs, %d differ" % (len(work), n))
    if not n:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if n else 0

if __name__ == "__main__":
    sys.exit(main())
