#!/usr/bin/env bash
# The archive route on real root file systems, against what a user would pick
# instead. Builds device-like trees from Debian packages in two versions (the
# lowest and the highest that the configured apt sources offer), packs them as
# tar.xz, runs diffzop's archive route and diffzop-verify on them, and prints
# the sizes of: diffzop's package, a tar.xz of the changed and added files,
# xdelta3 -9 per file and zstd --patch-from -19 per file (both from Debian,
# installed here, used only as size baselines). Not run in CI.
#
#   bench/archive_trees.sh [BUILD_DIR] [WORK_DIR]
#
# Needs root (or an apt that may install xdelta3 and zstd) and network access
# to the configured Debian mirrors. Trees: "point" changes only openssl and
# libssl3 on a base of the other packages; "roll-up" moves every package of the
# set from its lowest to its highest version; "set change" is the roll-up less
# two packages and with four more.
set -euo pipefail

BUILD=$(realpath "${1:-build}")
WORK=${2:-/tmp/diffzop-archive-bench}
DIFFZOP=$BUILD/diffzop
VERIFY=$BUILD/diffzop-verify
[ -x "$DIFFZOP" ] && [ -x "$VERIFY" ] || { echo "build diffzop first: $DIFFZOP, $VERIFY" >&2; exit 2; }

# Shared libraries and programs of a small Linux device, plus the C library.
PACKAGES="libc6 libc-bin libssl3 openssl zlib1g libexpat1 libxml2 libcurl4 curl libsystemd0 libudev1
libblkid1 libmount1 util-linux libpng16-16 libtiff6 libssh2-1 dropbear-bin libxslt1.1 libpq5 perl-base
libglib2.0-0 busybox"
POINT="libssl3 openssl"
# The "set change" tree: the roll-up, less two packages and with four more, so
# that files and links are added and removed.
DROP="dropbear-bin libtiff6"
EXTRA="libzstd1 liblzma5 xz-utils libsqlite3-0"

for tool in xdelta3 zstd; do
    command -v "$tool" >/dev/null || { apt-get install -y --no-install-recommends "$tool" >/dev/null; }
done

mkdir -p "$WORK/debs"
WORK=$(realpath "$WORK")

# "name old new" per package: the lowest and highest version apt offers.
versions() {
    local p=$1 lo="" hi=""
    for v in $(apt-cache madison "$p" | awk '{print $3}'); do
        if [ -z "$lo" ] || dpkg --compare-versions "$v" lt "$lo"; then lo=$v; fi
        if [ -z "$hi" ] || dpkg --compare-versions "$v" gt "$hi"; then hi=$v; fi
    done
    [ -n "$lo" ] && echo "$p $lo $hi"
}

fetch() {  # name version -> path of the .deb
    local f
    f=$(ls "$WORK/debs/$1_"*"$(echo "$2" | sed 's/^[0-9]*://')"_*.deb 2>/dev/null | head -1 || true)
    if [ -z "$f" ]; then
        (cd "$WORK/debs" && apt-get download -q "$1=$2" >/dev/null)
        f=$(ls "$WORK/debs/$1_"*"$(echo "$2" | sed 's/^[0-9]*://')"_*.deb | head -1)
    fi
    echo "$f"
}

: >"$WORK/versions.txt"
for p in $PACKAGES; do versions "$p" >>"$WORK/versions.txt" || true; done
: >"$WORK/extra.txt"
for p in $EXTRA; do versions "$p" >>"$WORK/extra.txt" || true; done

# tree NAME MODE: MODE old, new (every package at its highest), point (POINT
# at its highest, the rest at its lowest), next (new less DROP, with EXTRA).
tree() {
    local dir=$WORK/$1 mode=$2
    rm -rf "$dir" && mkdir -p "$dir/vexafs"
    while read -r p lo hi; do
        local v=$lo
        if [ "$mode" = new ] || [ "$mode" = next ] || { [ "$mode" = point ] && [[ " $POINT " == *" $p "* ]]; }; then
            v=$hi
        fi
        if [ "$mode" = next ] && [[ " $DROP " == *" $p "* ]]; then continue; fi
        dpkg-deb -x "$(fetch "$p" "$v")" "$dir/vexafs"
    done <"$WORK/versions.txt"
    if [ "$mode" = next ]; then
        while read -r p lo hi; do dpkg-deb -x "$(fetch "$p" "$hi")" "$dir/vexafs"; done <"$WORK/extra.txt"
    fi
    # A device image: no documentation, and libraries in lib/ itself as on the
    # device, where the base-system libraries are vexafs/lib/libc.so.6 and so on.
    rm -rf "$dir/vexafs/usr/share/doc" "$dir/vexafs/usr/share/man" "$dir/vexafs/usr/share/info" \
        "$dir/vexafs/usr/share/locale" "$dir/vexafs/usr/share/lintian" "$dir/vexafs/usr/share/bash-completion"
    for d in lib usr/lib; do
        if [ -d "$dir/vexafs/$d/x86_64-linux-gnu" ]; then
            cp -a "$dir/vexafs/$d/x86_64-linux-gnu/." "$dir/vexafs/$d/"
            rm -rf "$dir/vexafs/$d/x86_64-linux-gnu"
        fi
    done
    printf 'flash_size 268435456\nbuf_size 65536\npart_num 0\nblock_size 65536\nzone 1\nrootfs vexafs\n' \
        >"$dir/ota_cfg"
}

# Changed and added files (the route's rules: regular files, ota_cfg and the
# nine base libraries left out, empty files never changed). The package is
# flat, so of several such files with one base name all but the first leave
# both trees; their number is printed.
compare() {
    python3 - "$1" "$2" "$3" <<'EOF'
import os, sys
old, new, out = sys.argv[1:4]
base = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "libstdc++.so.6",
        "libgcc_s.so.1", "ld-linux-armhf.so.3", "libvexa_hal.so"}
def files(root):
    r, inodes = {}, set()
    walk = sorted((os.path.join(d, f) for d, dirs, fs in os.walk(root) for f in fs),
                  key=lambda p: os.path.relpath(p, root))
    for p in walk:
        f = os.path.basename(p)
        if os.path.islink(p) or not os.path.isfile(p) or f == "ota_cfg":
            continue
        # tar keeps the first name of a file with several as the file and the
        # others as hard links, which the route does not unpack.
        st = os.stat(p)
        if st.st_nlink > 1:
            if (st.st_dev, st.st_ino) in inodes:
                continue
            inodes.add((st.st_dev, st.st_ino))
        rel = os.path.relpath(p, root)
        if os.path.dirname(rel) == "vexafs/lib" and f in base:
            continue
        r[rel] = p
    return r
o, n = files(old), files(new)
def same(a, b):
    if os.path.getsize(a) == 0 or os.path.getsize(b) == 0:
        return True
    with open(a, "rb") as x, open(b, "rb") as y:
        return x.read() == y.read()
changed = sorted(p for p in n if p in o and not same(o[p], n[p]))
added = sorted(p for p in n if p not in o)
taken, dropped = set(["ota_file_map", "file_map"]), []
keep_c, keep_a = [], []
for p in sorted(changed + added):
    name = os.path.basename(p) + ("_patch" if p in o else "")
    if name in taken:
        dropped.append(p)
        for root in (old, new):
            q = os.path.join(root, p)
            if os.path.lexists(q):
                os.remove(q)
        continue
    taken.add(name)
    (keep_c if p in o else keep_a).append(p)
with open(out + ".changed", "w") as f:
    f.write("".join(p + "\n" for p in keep_c))
with open(out + ".added", "w") as f:
    f.write("".join(p + "\n" for p in keep_a))
print(f"{len(keep_c)} changed, {len(keep_a)} added, {len([p for p in o if p not in n])} deleted files; "
      f"{len(dropped)} left out for a base name taken twice")
EOF
}

pack() {  # tree dir -> archive
    tar --sort=name --owner=0 --group=0 --numeric-owner -C "$1" -cf - . | xz -6 -T1 >"$2"
}

size() { stat -c %s "$1"; }

row() {  # name old-tree new-tree
    local name=$1 run=$WORK/run-$1
    local old=$run/old new=$run/new
    rm -rf "$run" && mkdir -p "$run/home" "$run/xd" "$run/zs"
    # Copies, since the comparison may take files out of both.
    cp -a "$WORK/$2" "$old" && cp -a "$WORK/$3" "$new"
    local counts
    counts=$(compare "$old" "$new" "$run/list")
    pack "$old" "$run/old.tar.xz"
    pack "$new" "$run/new.tar.xz"
    local t0 t1
    t0=$(date +%s%N)
    (cd "$run" && HOME=$run/home "$DIFFZOP" old.tar.xz new.tar.xz patch.bin 0 >route.log 2>&1)
    t1=$(date +%s%N)
    grep -q 'res:OK' "$run/home/logs/info.log" || { echo "$name: the route failed, see $run/route.log" >&2; return 1; }
    # --explain checks the package first, so its output holds the check's lines.
    (cd "$run" && "$VERIFY" --explain old.tar.xz new.tar.xz update_incr.tar.xz >verify.txt 2>&1) || true
    # Changed and added files as a tar.xz.
    (cd "$new" && cat "$run/list.changed" "$run/list.added" | tar --sort=name --owner=0 --group=0 -cf - -T - |
        xz -6 -T1 >"$run/files.tar.xz")
    local xd=0 zs=0 i=0 p
    while read -r p; do
        [ -n "$p" ] || continue
        i=$((i + 1))
        xdelta3 -9 -e -f -s "$old/$p" "$new/$p" "$run/xd/$i"
        zstd -q -19 -f --patch-from="$old/$p" "$new/$p" -o "$run/zs/$i" 2>/dev/null
        xd=$((xd + $(size "$run/xd/$i"))); zs=$((zs + $(size "$run/zs/$i")))
    done <"$run/list.changed"
    while read -r p; do
        [ -n "$p" ] || continue
        i=$((i + 1))
        xdelta3 -9 -e -f "$new/$p" "$run/xd/$i"
        zstd -q -19 -f "$new/$p" -o "$run/zs/$i"
        xd=$((xd + $(size "$run/xd/$i"))); zs=$((zs + $(size "$run/zs/$i")))
    done <"$run/list.added"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s s |\n' "$name" "$counts" "$(size "$run/new.tar.xz")" \
        "$(size "$run/update_incr.tar.xz")" "$(size "$run/files.tar.xz")" "$xd" "$zs" "$(((t1 - t0) / 1000000000))" \
        >>"$WORK/table.md"
    echo "$name: $(grep -c . "$run/list.changed") patched, verify: $(grep -m1 -E '^(OK|FAILED)' "$run/verify.txt")"
    grep -h 'not carried' "$run/verify.txt" | cut -c1-400 | sed "s/^/  $name: /" || true
}

tree old old
tree new new
tree point point
tree next next
{
    echo "| tree | files | target tar.xz | diffzop | tar.xz of changed+added files | xdelta3 -9 per file | zstd --patch-from -19 per file | route time |"
    echo "|---|---|--:|--:|--:|--:|--:|--:|"
} >"$WORK/table.md"
row point old point
row roll-up old new
row set-change old next
echo
cat "$WORK/versions.txt" | sed 's/^/version: /'
echo
cat "$WORK/table.md"
