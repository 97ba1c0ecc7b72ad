#!/usr/bin/env python3
"""A repository server that lies, for the update tests.

Serves a repository's public tree over HTTPS on 127.0.0.1 (a free port,
printed as "port N") with the certificate in the repository's tls folder,
and misbehaves for a path, or for every path, as the test says while it
runs. The test speaks on standard input, one JSON object a line, and reads
one answer line for each ("ok", "ok <json>" or "error: <why>", followed by
" #SEQ" when the command has a "seq", so that the end of the line is known),
so a change is in force before the test goes on:

  {"op": "snapshot", "name": "v1"}   copy the tree as it is now
  {"op": "rule", "path": P, "action": A, ...}   P: a path below the tree, or "*"
      pass                       serve the tree's file
      replay  snapshot=S         the file as it was in snapshot S
      swap    from=Q [snapshot=S]  the bytes of file Q under P
      bytes   base64=B           these bytes
      status  code=N             answer N with no body
      endless [declare=N]        200 and zeros for ever (Content-Length N when
                                 given, none otherwise)
      drip    [interval=SECONDS] the file, one byte an interval
      stall                      take the request and never answer
  {"op": "clear"}                every path served as it is
  {"op": "release"}              close every stalled or dripping connection
  {"op": "requests"}             the paths asked for since the last "requests"
  {"op": "wait", "path": P}      answers once a request for P has arrived
                                 (since the last "requests"), or after 60 s
                                 (or "seconds") with an error

Bounded: it ends when its standard input ends (the test has gone), and in
any case after --lifetime seconds.
"""
import argparse
import base64
import http.server
import json
import os
import shutil
import ssl
import sys
import threading
import urllib.parse

import importlib.util

HERE = os.path.dirname(os.path.abspath(__file__))
SERVE_PY = os.path.join(HERE, "..", "..", "..", "host", "repo", "serve.py")


def load_serve():
    spec = importlib.util.spec_from_file_location("serve", SERVE_PY)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class State:
    """The rules, the snapshots and the request log, shared by every handler."""

    def __init__(self, tree, snapshots):
        self.tree = tree
        self.snapshots = snapshots
        self.lock = threading.Condition()
        self.rules = {}
        self.requested = []
        self.generation = 0  # moved on by "release": connections held before it end

    def rule_for(self, path):
        with self.lock:
            self.requested.append(path)
            self.lock.notify_all()
            return dict(self.rules.get(path) or self.rules.get("*") or {"action": "pass"}), self.generation

    def file(self, path, snapshot=None):
        """The bytes of `path` in the tree or a snapshot; None when missing or outside."""
        base = self.tree if snapshot is None else os.path.join(self.snapshots, snapshot)
        full = os.path.realpath(os.path.join(base, path))
        if not full.startswith(os.path.realpath(base) + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def released(self, generation, seconds):
        """Waits up to `seconds` for a "release" after `generation`; True once released."""
        with self.lock:
            return self.lock.wait_for(lambda: self.generation != generation, timeout=seconds)


def handler_for(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path).lstrip("/")
            rule, generation = state.rule_for(path)
            action = rule.get("action", "pass")
            try:
                if action == "pass":
                    self.send_bytes(state.file(path))
                elif action == "replay":
                    self.send_bytes(state.file(path, rule["snapshot"]))
                elif action == "swap":
                    self.send_bytes(state.file(rule["from"], rule.get("snapshot")))
                elif action == "bytes":
                    self.send_bytes(base64.b64decode(rule["base64"]))
                elif action == "status":
                    self.send_status(int(rule["code"]))
                elif action == "endless":
                    self.send_endless(rule.get("declare"), generation)
                elif action == "drip":
                    self.send_drip(state.file(path), float(rule.get("interval", 1.0)), generation)
                elif action == "stall":
                    state.released(generation, None)
                    self.close_connection = True
                else:
                    self.send_status(500)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                self.close_connection = True

        def send_status(self, code):
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def send_bytes(self, data):
            if data is None:
                self.send_status(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def send_endless(self, declare, generation):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if declare is not None:
                self.send_header("Content-Length", str(int(declare)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            block = bytes(64 * 1024)
            while state.generation == generation:
                self.wfile.write(block)

        def send_drip(self, data, interval, generation):
            if data is None:
                self.send_status(404)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.close_connection = True
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                if state.released(generation, interval):
                    return

    return Handler


def control(state, line):
    """Carries out one command; gives its answer line."""
    try:
        cmd = json.loads(line)
        op = cmd.get("op")
        if op == "snapshot":
            name = cmd["name"]
            if "/" in name or name in ("", ".", ".."):
                return "error: a snapshot's name is one plain word"
            target = os.path.join(state.snapshots, name)
            shutil.rmtree(target, ignore_errors=True)
            shutil.copytree(state.tree, target)
            return "ok"
        if op == "rule":
            rule = {k: v for k, v in cmd.items() if k not in ("op", "path", "seq")}
            with state.lock:
                state.rules[cmd["path"]] = rule
            return "ok"
        if op == "clear":
            with state.lock:
                state.rules.clear()
            return "ok"
        if op == "release":
            with state.lock:
                state.generation += 1
                state.lock.notify_all()
            return "ok"
        if op == "requests":
            with state.lock:
                paths, state.requested = state.requested, []
            return "ok " + json.dumps(paths)
        if op == "wait":
            with state.lock:
                if state.lock.wait_for(lambda: cmd["path"] in state.requested, timeout=cmd.get("seconds", 60)):
                    return "ok"
            return f"error: nobody asked for {cmd['path']}"
        return f"error: no op {op!r}"
    except (KeyError, ValueError, TypeError, OSError) as e:
        return f"error: {e}"


def main():
    args = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    args.add_argument("repository", help="the repository folder (its public tree and tls folder)")
    args.add_argument("--snapshots", required=True, help="a folder for the snapshots")
    args.add_argument("--lifetime", type=float, default=900, help="seconds before it ends by itself")
    opts = args.parse_args()

    cert, key = load_serve().make_certificates(os.path.join(opts.repository, "tls"))
    os.makedirs(opts.snapshots, exist_ok=True)
    state = State(os.path.join(opts.repository, "public"), opts.snapshots)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_for(state))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # The handshake happens in each connection's thread, so a client that
    # stalls it holds up nobody else.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    ender = threading.Timer(opts.lifetime, lambda: os._exit(0))
    ender.daemon = True
    ender.start()

    print(f"port {server.server_address[1]}", flush=True)
    for line in sys.stdin:
        if not line.strip():
            continue
        answer = control(state, line)
        try:
            seq = json.loads(line).get("seq")
        except (ValueError, AttributeError):
            seq = None
        print(answer if seq is None else f"{answer} #{seq}", flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
