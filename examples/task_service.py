#!/usr/bin/env python3
"""A small, complete task service for diffzop (Python standard library only).

It serves the two images over HTTP, starts one diffzop run with their URLs and a
task id, takes the progress and result posts the run makes, and prints each post
as it arrives. It checks every body it receives (members, their order and types)
and ends with status 0 when the run reported OK, 1 when it reported another
code, and 2 when a post was malformed or no result arrived.

    python3 examples/task_service.py [--diffzop PROGRAM] [--task-id N] SRC DST PATCH

A real service differs only in where the images come from and what it does with
the posts; the URLs, bodies and order are the same.
"""
import argparse
import json
import os
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PROGRESS_PATH = "/task/process/update"
RESULT_PATH = "/task/rt/update"
# Members of each body, in the order diffzop writes them, with their JSON types.
PROGRESS_MEMBERS = [("taskId", int), ("process", int)]
RESULT_MEMBERS = [("taskId", int), ("taskRt", int), ("taskErrorCode", str)]


class Service(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, files):
        super().__init__(("127.0.0.1", 0), Handler)
        self.files = files          # URL path -> local file to serve
        self.posts = []             # (path, decoded body) in arrival order
        self.problems = []
        self.lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):   # the posts are printed below instead
        pass

    def answer(self, status, body, kind="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.server.files.get(self.path)
        if path is None:
            self.answer(404, b"no such file\n", "text/plain")
            return
        with open(path, "rb") as f:
            self.answer(200, f.read(), "application/octet-stream")

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        members = {PROGRESS_PATH: PROGRESS_MEMBERS, RESULT_PATH: RESULT_MEMBERS}.get(self.path)
        with self.server.lock:
            if members is None:
                self.server.problems.append(f"POST to unknown path {self.path}")
                self.answer(404, b'{"ok": false}')
                return
            if self.headers.get("Content-Type") != "application/json":
                self.server.problems.append(f"{self.path}: content-type {self.headers.get('Content-Type')}")
            try:
                body = json.loads(raw)
            except ValueError:
                self.server.problems.append(f"{self.path}: body is no JSON: {raw!r}")
                body = None
            if body is not None:
                got = [(k, type(v)) for k, v in body.items()]
                if got != members:
                    self.server.problems.append(f"{self.path}: members {got}, expected {members}")
                self.server.posts.append((self.path, body))
                print(f"POST {self.path} {raw.decode('ascii')}", flush=True)
            self.answer(200, b'{"ok": true}')


def main():
    ap = argparse.ArgumentParser(description="serve two images to one diffzop run and take its posts")
    ap.add_argument("--diffzop", default="diffzop", help="the diffzop program (default: diffzop on the PATH)")
    ap.add_argument("--task-id", type=int, default=7, help="task id, 2 or more to get posts (default 7)")
    ap.add_argument("src")
    ap.add_argument("dst")
    ap.add_argument("patch")
    args = ap.parse_args()

    # Each image under a folder of its own, so both may keep their file names
    # (diffzop takes the firmware name and version from the URL's last segment).
    files = {f"/fw/src/{os.path.basename(args.src)}": args.src, f"/fw/dst/{os.path.basename(args.dst)}": args.dst}
    service = Service(files)
    host, port = service.server_address
    threading.Thread(target=service.serve_forever, daemon=True).start()
    urls = [f"http://{host}:{port}{p}" for p in files]
    env = dict(os.environ, DIFFZOP_TASK_HOST=f"{host}:{port}")
    cmd = [args.diffzop, urls[0], urls[1], args.patch, str(args.task_id)]
    print("run: " + " ".join(cmd[1:]), flush=True)
    run = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    service.shutdown()

    results = [b for p, b in service.posts if p == RESULT_PATH]
    progress = [b["process"] for p, b in service.posts if p == PROGRESS_PATH]
    if len(results) != 1:
        service.problems.append(f"{len(results)} result posts, expected 1")
    elif service.posts[-1][0] != RESULT_PATH:
        service.problems.append("a progress post came after the result")
    if progress[:1] != [0] or progress[-1:] != [100]:
        service.problems.append(f"progress {progress} does not run from 0 to 100")
    print(f"diffzop exit status {run.returncode}, {len(progress)} progress posts, "
          f"{len(results)} result post(s)")
    for p in service.problems:
        print("problem: " + p)
    if service.problems:
        return 2
    result = results[0]
    print(f"result: taskRt {result['taskRt']}, taskErrorCode {result['taskErrorCode']}")
    return 0 if result["taskRt"] == 2 else 1


if __name__ == "__main__":
    sys.exit(main())
