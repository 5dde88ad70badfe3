#!/usr/bin/env python3
"""Checks README.md and docs/*.md against the tree and the built programs.

links     every relative link and image of a page names a file that exists, a
          "#fragment" names a heading of the page it points into, and the package
          installs every page of docs/ and every file there a page links.
commands  every shell block of a page runs: the pages' blocks are run in page
          order in a scratch folder of the page's own, and the output a
          ```console block shows must be what the commands print.

Blocks, by the word after their opening fence:
  ```console   lines "$ CMD" are commands, the lines after one are its output
               (standard output and standard error together). In an output line
               "..." stands for any text; a line of "..." alone for any lines.
  ```sh        every line (but "#" comments) is a command whose status must be 0.
  anything else (text, json, c, ...) is shown, not run.
A block right after "<!-- not run: REASON -->" is a transcript of a real run that
a test cannot repeat (an install with sudo, a build of the whole tree); the reason
is listed. "<!-- setup: CMD -->" runs CMD in the page's folder before the page's
next block (to make a damaged file the page then shows, say).

The scratch folder holds links "build" (the build folder), "examples", "tools" and
"docs", and "../shared/corpus" is the folder of the real firmware pairs, so a
command reads as it would be typed in the source tree after a build; HOME is the folder's "home", and PATH
starts with the build folder, so "diffzop" is the built program.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\S*)\s*$")
LINK = re.compile(r"!?\[(?:[^\]\[]|\[[^\]]*\])*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
NOT_RUN = re.compile(r"^<!--\s*not run:\s*(.+?)\s*-->\s*$")
SETUP = re.compile(r"^<!--\s*setup:\s*(.+?)\s*-->\s*$")


def pages(root):
    out = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        out += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    return [p for p in out if os.path.isfile(p)]


def slug(heading):
    """The anchor GitHub gives a heading: lower case, punctuation dropped, blanks to "-"."""
    s = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return s.replace(" ", "-")


def parse(path):
    """(headings, links, blocks) of a page; a block is (line, kind, lines, note, setups)."""
    headings, links, blocks = set(), [], []
    counts = {}
    note, setups = None, []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        m = FENCE.match(line)
        if m:
            kind, start, body = m.group(1), i + 1, []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            blocks.append((start, kind, body, note, setups))
            note, setups = None, []
            i += 1
            continue
        m = NOT_RUN.match(line)
        if m:
            note = m.group(1)
        m = SETUP.match(line)
        if m:
            setups = setups + [m.group(1)]
        if line.startswith("    $ "):
            blocks.append((i + 1, "indented", [line], None, []))
        if line.startswith("#"):
            h = slug(line.lstrip("#"))
            n = counts.get(h, 0)
            counts[h] = n + 1
            headings.add(h if n == 0 else f"{h}-{n}")
        else:
            for lm in LINK.finditer(line):
                links.append((i + 1, lm.group(1)))
        i += 1
    return headings, links, blocks


def check_installed(root, parsed):
    """The package installs the README with its pages: each page of docs/, and each
    file of docs/ a page links, is named in the install rules, or its links break there."""
    rules = os.path.join(root, "cmake", "DiffzopPackage.cmake")
    if not os.path.isfile(rules):
        return []
    with open(rules, encoding="utf-8") as f:
        text = f.read()
    docs = os.path.join(root, "docs")
    needed = {p for p in parsed if os.path.dirname(p) == docs}
    for page, (_, links, _) in parsed.items():
        for _, target in links:
            path = target.partition("#")[0]
            if path and not re.match(r"^[a-z]+:", target):
                dest = os.path.normpath(os.path.join(os.path.dirname(page), path))
                if os.path.dirname(dest) == docs and os.path.isfile(dest):
                    needed.add(dest)
    return [f"cmake/DiffzopPackage.cmake installs no {os.path.relpath(p, root)}, which the README's pages need"
            for p in sorted(needed) if "/" + os.path.relpath(p, root) not in text]


def check_links(root):
    faults = []
    parsed = {p: parse(p) for p in pages(root)}
    faults += check_installed(root, parsed)
    for page, (headings, links, _) in parsed.items():
        rel = os.path.relpath(page, root)
        for line, target in links:
            if re.match(r"^[a-z]+:", target):
                continue
            path, _, frag = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(dest):
                faults.append(f"{rel}:{line}: link to {target}: no file {os.path.relpath(dest, root)}")
                continue
            if frag:
                if dest not in parsed:
                    if dest.endswith(".md"):
                        parsed[dest] = parse(dest)
                    else:
                        faults.append(f"{rel}:{line}: link to {target}: a heading in a file that is no page")
                        continue
                if frag not in parsed[dest][0]:
                    faults.append(f"{rel}:{line}: link to {target}: {os.path.relpath(dest, root)} has no heading #{frag}")
    return faults


def matches(want, got):
    """Whether the output lines got are what the lines want show."""
    if not want:
        return not got
    if want[0].strip() == "...":
        return any(matches(want[1:], got[k:]) for k in range(len(got) + 1))
    if not got:
        return False
    pattern = ".*".join(re.escape(piece) for piece in want[0].rstrip().split("..."))
    if not re.fullmatch(pattern, got[0].rstrip(), re.S):
        return False
    return matches(want[1:], got[1:])


def transcript(body):
    """(command, expected output lines) pairs of a console block."""
    out = []
    for line in body:
        if line.startswith("$ "):
            out.append((line[2:], []))
        elif out:
            out[-1][1].append(line)
    for _, want in out:
        while want and not want[-1].strip():
            want.pop()
    return out


def run(cmd, cwd, env, timeout):
    p = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], cwd=cwd, env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace").rstrip("\n").split("\n") if p.stdout else []


def scratch_for(root, build, corpus, base):
    d = tempfile.mkdtemp(prefix="docs-", dir=base)
    for name, target in (("build", build), ("examples", os.path.join(root, "examples")),
                         ("tools", os.path.join(root, "tools")), ("docs", os.path.join(root, "docs"))):
        if target and os.path.exists(target):
            os.symlink(os.path.abspath(target), os.path.join(d, name))
    os.mkdir(os.path.join(d, "home"))
    return d


def check_commands(root, build, corpus, only, timeout, keep):
    faults, skipped, ran = [], [], 0
    base = tempfile.mkdtemp(prefix="diffzop-docs-")
    # The real firmware pairs lie beside the source tree as ../shared/corpus.
    if corpus and os.path.isdir(corpus):
        os.mkdir(os.path.join(base, "shared"))
        os.symlink(os.path.abspath(corpus), os.path.join(base, "shared", "corpus"))
    try:
        for page in pages(root):
            rel = os.path.relpath(page, root)
            if only and rel not in only:
                continue
            _, _, blocks = parse(page)
            cwd = scratch_for(root, build, corpus, base)
            env = dict(os.environ, HOME=os.path.join(cwd, "home"), LC_ALL="C.UTF-8", TZ="UTC",
                       PATH=os.path.abspath(build) + os.pathsep + os.environ.get("PATH", ""))
            for start, kind, body, note, setups in blocks:
                if kind == "indented":
                    faults.append(f"{rel}:{start}: a command in an indented block, which no test runs: fence it")
                    continue
                if kind not in ("console", "sh"):
                    continue
                if note:
                    skipped.append(f"{rel}:{start}: not run: {note}")
                    continue
                for s in setups:
                    status, out = run(s, cwd, env, timeout)
                    if status != 0:
                        faults.append(f"{rel}:{start}: setup `{s}` ended with status {status}:\n  " + "\n  ".join(out[-20:]))
                if kind == "sh":
                    steps = [(l, None) for l in body if l.strip() and not l.lstrip().startswith("#")]
                else:
                    steps = transcript(body)
                for cmd, want in steps:
                    ran += 1
                    try:
                        status, got = run(cmd, cwd, env, timeout)
                    except subprocess.TimeoutExpired:
                        faults.append(f"{rel}:{start}: `{cmd}` did not end within {timeout} s")
                        continue
                    if want is None:
                        if status != 0:
                            faults.append(f"{rel}:{start}: `{cmd}` ended with status {status}:\n  " + "\n  ".join(got[-20:]))
                    elif not matches(want, got):
                        faults.append(f"{rel}:{start}: `{cmd}` printed\n  " + "\n  ".join(got[:60]) +
                                      "\nwhere the page shows\n  " + "\n  ".join(want))
    finally:
        if keep:
            print(f"scratch folders kept in {base}")
        else:
            shutil.rmtree(base, ignore_errors=True)
    return faults, skipped, ran


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("what", choices=["links", "commands"])
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    ap.add_argument("--build", help="build folder with diffzop, diffzop-verify, format_up_bin (commands)")
    ap.add_argument("--corpus", help="folder of the real firmware pairs (default: ROOT/../shared/corpus)")
    ap.add_argument("--page", action="append", help="only this page (relative to ROOT), for commands")
    ap.add_argument("--timeout", type=int, default=300, help="seconds one command may take")
    ap.add_argument("--keep", action="store_true", help="keep the scratch folders")
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    if args.what == "links":
        faults = check_links(root)
        for f in faults:
            print(f)
        print(f"links: {len(pages(root))} pages, {'no faults' if not faults else f'{len(faults)} faults'}")
        return 1 if faults else 0
    if not args.build:
        ap.error("commands needs --build")
    corpus = args.corpus or os.path.join(root, "..", "shared", "corpus")
    faults, skipped, ran = check_commands(root, args.build, corpus, args.page, args.timeout, args.keep)
    for s in skipped:
        print(s)
    for f in faults:
        print(f)
    print(f"commands: {ran} run, {len(skipped)} blocks not run (transcripts), "
          f"{'no faults' if not faults else f'{len(faults)} faults'}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
