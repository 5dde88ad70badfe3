#!/usr/bin/env python3
"""Holds every #include to the layer stack of the CMake targets.

The map (written by CMake into the build folder as layers.txt) lists each of the
project's targets with the files it owns and the targets it links. A file may
include only headers owned by its own target or by a target that its target
links, directly or through others; anything else runs up (or across) the
layers and is reported. Also reported: a source or header file of the tree that
no target lists (it would be built by none), and a README "Layers" table whose
targets differ from the layer targets.

Exit status 0 when all holds, 1 with one line per fault otherwise.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hh", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_map(path):
    """{target: (kind, [deps], [files])}, in the order CMake wrote them."""
    targets = {}
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split(" : ")
            head = parts[0].split()
            if len(parts) != 3 or len(head) != 2:
                raise SystemExit(f"{path}:{n}: not a map line: {line}")
            kind, name = head
            targets[name] = (kind, parts[1].split(), parts[2].split())
    return targets


def closure(targets, name):
    """The target itself and everything it links, directly or not."""
    seen, todo = set(), [name]
    while todo:
        t = todo.pop()
        if t in seen or t not in targets:
            continue
        seen.add(t)
        todo.extend(targets[t][1])
    return seen


def resolve(root, including, header):
    """The tree-relative path a quoted include names, or None when outside the tree."""
    for base in (os.path.dirname(including), ""):
        rel = os.path.normpath(os.path.join(base, header))
        if not rel.startswith("..") and os.path.isfile(os.path.join(root, rel)):
            return rel
    return None


def tree_sources(root):
    """Every source or header file of the tree, build folders left out."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if "CMakeCache.txt" in filenames:
            dirnames[:] = []
            continue
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for f in filenames:
            if f.endswith(SOURCE_SUFFIXES):
                found.append(os.path.normpath(os.path.join(rel_dir, f)))
    return sorted(found)


def readme_layers(path):
    """Target names (`diffzop_...`) in the table of the README's "Layers" section."""
    names, in_section = [], False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("## "):
                in_section = line.strip() == "## Layers"
                continue
            if in_section and line.startswith("|"):
                names += re.findall(r"`(diffzop_\w+)`", line.split("|")[1])
    return names


def check(map_path, root, readme):
    targets = read_map(map_path)
    owners = {}
    for name, (_, _, files) in targets.items():
        for f in files:
            owners.setdefault(f, set()).add(name)

    faults = []
    for name, (_, _, files) in targets.items():
        allowed = closure(targets, name)
        for f in files:
            path = os.path.join(root, f)
            if not os.path.isfile(path):
                faults.append(f"{f}: listed in {name} but missing")
                continue
            with open(path, encoding="utf-8", errors="replace") as src:
                for n, line in enumerate(src, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    header = resolve(root, f, m.group(1))
                    if header is None:
                        continue
                    held = owners.get(header)
                    if not held:
                        faults.append(f"{f}:{n}: includes {header}, which no target lists")
                    elif not held & allowed:
                        faults.append(
                            f"{f}:{n}: {name} includes {header} of "
                            f"{', '.join(sorted(held))}, which {name} does not build on")

    for f in tree_sources(root):
        if f not in owners:
            faults.append(f"{f}: in no target's source list")

    if readme:
        layers = [n for n, (kind, _, _) in targets.items() if kind == "layer"]
        table = readme_layers(readme)
        if table != layers:
            faults.append(
                f"{os.path.relpath(readme, root)}: the Layers table lists {' '.join(table) or 'no targets'}; "
                f"the layer targets are {' '.join(layers)}")
    return faults


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--map", required=True, help="layers.txt written by CMake")
    ap.add_argument("--root", required=True, help="source tree")
    ap.add_argument("--readme", help="README whose Layers table must match (default: ROOT/README.md)")
    args = ap.parse_args()
    readme = args.readme or os.path.join(args.root, "README.md")
    faults = check(args.map, args.root, readme if os.path.isfile(readme) else None)
    for line in faults:
        print(line)
    if faults:
        print(f"layer check: {len(faults)} fault(s)")
        return 1
    print("layer check: every include stays within its target's layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
