#!/usr/bin/env python3
"""Requests per second and 99th-percentile latency through Squid + c-icap with the srv_orvexdal
service, against the same chain with c-icap's echo service and with the service's block
cool-down turned off (its bookkeeping left out), for allowed 2 KB form POSTs: same client (wrk,
8 connections), same small threaded origin, all on loopback. Prints the figures and the ratios;
it never fails on a figure.

Usage: proxy_chain_bench.py <bin folder> [--seconds N] [--connections N]
"""
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host", "icap"))
from proxy_chain import Chain  # noqa: E402


class Quiet(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def run_wrk(chain, url, seconds, connections, work):
    body = "&".join(f"field{i:02d}=" + "x" * 54 for i in range(32))[:2048]
    script = f"{work}/post.lua"
    with open(script, "w") as f:
        f.write(f"""wrk.method = "POST"
wrk.path = "{url}"
wrk.body = "{body}"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
""")
    proxy = f"http://127.0.0.1:{chain.proxy_port}"
    out = subprocess.run(["wrk", "-t", "2", "-c", str(connections), "-d", f"{seconds}s", "--latency", "-s", script,
                          proxy], capture_output=True, text=True, timeout=seconds + 60).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    p99 = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    p99_ms = float(p99.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)] if p99 else 0.0
    return float(rate.group(1)) if rate else 0.0, int(errors.group(1)) if errors else 0, p99_ms


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    bindir, seconds, connections = os.path.abspath(args[0]), 10, 8
    for i in range(1, len(args) - 1, 2):
        if args[i] == "--seconds":
            seconds = int(args[i + 1])
        elif args[i] == "--connections":
            connections = int(args[i + 1])
    for tool in ("squid", "c-icap", "wrk"):
        if not shutil.which(tool):
            print(f"proxy_chain_bench: {tool} is not installed")
            return 2
    origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    origin.daemon_threads = True
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{origin.server_address[1]}/form"
    results = {}
    runs = (("echo", "echo", {}), ("orvexdal", "orvexdal", {}),
            ("no-cooldown", "orvexdal", {"BlockCooldown": 0}))
    for name, service, settings in runs:
        work = tempfile.mkdtemp(prefix="orvexdal-bench-")
        chain = Chain(bindir, work)
        try:
            chain.configure(service=service, settings=settings)
            chain.sfhost("setup")
            chain.as_service([f"{bindir}/sfhost", "items", "set", "--file", "-"],
                             input="Mobile phone=555-0134\nCard=4111 1111 1111 1111\n")
            chain.start_all()
            run_wrk(chain, url, 2, connections, work)  # warm-up
            results[name] = run_wrk(chain, url, seconds, connections, work)
        finally:
            chain.stop_all()
            shutil.rmtree(work, ignore_errors=True)
        rate, errors, p99 = results[name]
        print(f"squid + c-icap {name:11s} {rate:10.1f} requests/s  p99 {p99:7.2f} ms  ({errors} non-2xx)", flush=True)
    origin.shutdown()
    echo, ours, bare = results["echo"][0], results["orvexdal"][0], results["no-cooldown"][0]
    print(f"ratio orvexdal / echo          {ours / echo if echo else 0:10.2f}  "
          f"(2 KB allowed form POSTs, {connections} connections, {seconds} s each)")
    print(f"ratio cool-down on / off       {ours / bare if bare else 0:10.2f}  "
          f"(p99 {results['orvexdal'][2]:.2f} ms against {results['no-cooldown'][2]:.2f} ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
