#!/usr/bin/env python3
"""Requests per second and 99th-percentile latency through Squid + c-icap with the srv_orvexdal
service, against the same chain with c-icap's echo service and with the service's block
cool-down turned off (its bookkeeping left out), then with one c-icap worker, two workers and
the farm (Squid, HAProxy, two c-icap servers of one worker each), for allowed 2 KB form POSTs:
same client (wrk, 8 connections), same small threaded origin, all on loopback. Prints the
figures and the ratios; it never fails on a figure.

--https: the same POSTs over HTTPS through Squid bumping every tunnel, with our service, with
c-icap's echo service and with no ICAP at all, in one run: requests/s with p50/p99 latency over
kept-alive TLS connections (an asyncio client: wrk cannot use a proxy for HTTPS), then new
connections per second, each a CONNECT, two TLS handshakes (client to Squid, Squid to the
origin) and one POST. Needs root (the origin listens on port 443 of a loopback address).

--profile: a system-wide perf recording of each run, printed as each process's share of the CPU
samples (Squid, c-icap and our modules inside it, HAProxy, the origin, wrk, the rest of the
machine): where the time goes, so which part bounds the rate.

Usage: proxy_chain_bench.py <bin folder> [--seconds N] [--connections N] [--https | --profile]
"""
import asyncio
import http.server
import os
import re
import shutil
import subprocess
import ssl
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host", "icap"))
from proxy_chain import Chain  # noqa: E402
from proxy_farm import Farm  # noqa: E402


class Quiet(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # head and body are two writes: no delayed-ACK stall between them

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


class BenchOrigin(http.server.ThreadingHTTPServer):
    # socketserver's default backlog is 5: Squid opening connections faster than the origin
    # accepts them meets dropped SYNs and their one-second retransmit, which would be the p99.
    request_queue_size = 1024

    def handle_error(self, request, client_address):
        pass  # clients that leave when a run ends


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


# The name the origin's threads carry in the kernel (perf samples are per thread): set on this
# process's main thread before the origin starts, so every thread it starts inherits it.
ORIGIN_COMM = "bench-origin"


def cpu_shares(data):
    """Where the CPU went during a run, from a system-wide perf recording: the share of all
    samples of Squid, c-icap (and our two modules inside it), HAProxy, the origin (this
    process's threads, named ORIGIN_COMM), wrk, and everything else on the machine."""
    def report(*args):
        return subprocess.run(["perf", "report", "-i", data, "--stdio", "-g", "none", "--no-children", *args],
                              capture_output=True, text=True, timeout=300).stdout
    shares = {}
    for line in report("--sort", "comm").splitlines():
        found = re.match(r"\s*([\d.]+)%\s+(\S+)\s*$", line)
        if found:
            share, comm = float(found.group(1)), found.group(2)
            name = "origin" if comm == ORIGIN_COMM else comm if comm in ("squid", "c-icap", "haproxy", "wrk") else "other"
            shares[name] = shares.get(name, 0.0) + share
    for line in report("--comm", "c-icap", "--sort", "dso").splitlines():
        found = re.match(r"\s*([\d.]+)%\s+(Orvexdal\.so|srv_orvexdal\.so)\s*$", line)
        if found:
            shares["  our modules"] = shares.get("  our modules", 0.0) + float(found.group(1))
    order = ("squid", "c-icap", "  our modules", "haproxy", "origin", "wrk", "other")
    return "  ".join(f"{name.strip()} {shares[name]:.1f}%" for name in order if name in shares)


FORM = "&".join(f"field{i:02d}=" + "x" * 54 for i in range(32))[:2048].encode()
HOST = "shop.orvexdal.test"


async def tunnel(proxy_port, context):
    """A TLS connection to HOST:443 through the proxy's CONNECT."""
    reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
    writer.write(f"CONNECT {HOST}:443 HTTP/1.1\r\nHost: {HOST}:443\r\n\r\n".encode())
    head = await reader.readuntil(b"\r\n\r\n")
    if b" 200 " not in head.split(b"\r\n", 1)[0]:
        raise RuntimeError("CONNECT: " + head.decode(errors="replace").split("\r\n", 1)[0])
    await writer.start_tls(context, server_hostname=HOST)
    return reader, writer


async def post(reader, writer):
    """One POST of the form; True when answered 200."""
    writer.write(b"POST /form HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\nContent-Type: "
                 b"application/x-www-form-urlencoded\r\nContent-Length: " + str(len(FORM)).encode() +
                 b"\r\n\r\n" + FORM)
    head = await reader.readuntil(b"\r\n\r\n")
    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    if length:
        await reader.readexactly(int(length.group(1)))
    return head.startswith(b"HTTP/1.1 200")


async def keep_alive_run(proxy_port, context, seconds, connections):
    latencies, errors = [], [0]

    async def one():
        reader, writer = await tunnel(proxy_port, context)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            start = time.monotonic()
            try:
                ok = await post(reader, writer)
            except (OSError, asyncio.IncompleteReadError, ssl.SSLError):
                # A connection closed under the client counts as an error and is replaced.
                errors[0] += 1
                writer.close()
                reader, writer = await tunnel(proxy_port, context)
                continue
            latencies.append(time.monotonic() - start)
            errors[0] += not ok
        writer.close()

    started = time.monotonic()
    await asyncio.gather(*(one() for _ in range(connections)))
    return len(latencies) / (time.monotonic() - started), latencies, errors[0]


async def handshake_run(proxy_port, context, seconds, connections):
    count, errors = [0], [0]

    async def one():
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                reader, writer = await tunnel(proxy_port, context)
                errors[0] += not await post(reader, writer)
                writer.close()
                count[0] += 1
            except (OSError, RuntimeError, asyncio.IncompleteReadError, ssl.SSLError):
                errors[0] += 1

    started = time.monotonic()
    await asyncio.gather(*(one() for _ in range(connections)))
    return count[0] / (time.monotonic() - started), errors[0]


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else 0.0


def https_main(bindir, seconds, connections):
    if os.geteuid() != 0:
        print("proxy_chain_bench --https: needs root (an origin on port 443 of a loopback address)")
        return 2
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host", "icap"))
    from proxy_chain_test import loopback_443, make_origin_authority  # noqa: E402
    top = tempfile.mkdtemp(prefix="orvexdal-bench-tls-")
    os.chmod(top, 0o755)  # the service and proxy accounts reach their folders in it
    make_origin_authority(f"{top}/origin-ca")
    origin = loopback_443(f"{top}/origin-ca/origin.pem", f"{top}/origin-ca/origin.key", Quiet)
    with open(f"{top}/hosts", "w") as f:
        f.write(f"{origin.server_address[0]} {HOST}\n")
    rows = []
    try:
        for service in ("orvexdal", "echo", None):
            work = tempfile.mkdtemp(prefix="chain-", dir=top)
            chain = Chain(bindir, work, tls_dir=f"{top}/authority")
            try:
                chain.configure(service=service, upstream_cafile=f"{top}/origin-ca/ca.pem", hosts_file=f"{top}/hosts")
                chain.sfhost("setup")
                chain.sfhost("items", "set", "--file", "-", input="Mobile phone=555-0134\nCard=4111 1111 1111 1111\n")
                chain.start_all()
                context = ssl.create_default_context(cafile=chain.tls.cert)
                asyncio.run(keep_alive_run(chain.proxy_port, context, 2, connections))  # warm-up
                rate, latencies, errors = asyncio.run(keep_alive_run(chain.proxy_port, context, seconds, connections))
                handshakes, failed = asyncio.run(handshake_run(chain.proxy_port, context, seconds, connections))
            finally:
                chain.stop_all()
            name = f"squid bumped + c-icap {service}" if service else "squid bumped, no ICAP"
            rows.append((name, rate, percentile(latencies, 0.5), percentile(latencies, 0.99), errors, handshakes,
                         failed))
            print(f"{name:30s} {rate:8.1f} requests/s  p50 {rows[-1][2] * 1000:6.2f} ms  p99 "
                  f"{rows[-1][3] * 1000:6.2f} ms  ({errors} errors)  new connections {handshakes:7.1f}/s "
                  f"({failed} failed)", flush=True)
    finally:
        origin.shutdown()
        shutil.rmtree(top, ignore_errors=True)
    ours, echo = rows[0][1], rows[1][1]
    print(f"ratio orvexdal / echo {ours / echo if echo else 0:.2f}  (2 KB allowed form POSTs over HTTPS, "
          f"{connections} kept-alive connections, {seconds} s each)")
    return 0


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__)
        return 2
    bindir, seconds, connections = os.path.abspath(args[0]), 10, 8
    https = "--https" in args
    profile = "--profile" in args
    args = [a for a in args if a not in ("--https", "--profile")]
    for i in range(1, len(args) - 1, 2):
        if args[i] == "--seconds":
            seconds = int(args[i + 1])
        elif args[i] == "--connections":
            connections = int(args[i + 1])
    if https:
        return https_main(bindir, seconds, connections)
    for tool in ("squid", "c-icap", "wrk"):
        if not shutil.which(tool):
            print(f"proxy_chain_bench: {tool} is not installed")
            return 2
    if profile:
        with open("/proc/self/comm", "w") as f:
            f.write(ORIGIN_COMM)
    origin = BenchOrigin(("127.0.0.1", 0), Quiet)
    origin.daemon_threads = True
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{origin.server_address[1]}/form"
    results = {}
    cores = os.cpu_count() or 1
    items = "Mobile phone=555-0134\nCard=4111 1111 1111 1111\n"
    # name, service, settings, c-icap workers (None: the farm, two servers of one worker each
    # behind HAProxy)
    runs = (("echo", "echo", {}, cores), ("orvexdal", "orvexdal", {}, cores),
            ("no-cooldown", "orvexdal", {"BlockCooldown": 0}, cores),
            ("book off", "orvexdal", {"Book": "off", "FloodCandidates": 0}, cores),
            ("1 worker", "orvexdal", {}, 1), ("2 workers", "orvexdal", {}, 2), ("farm 2x1", "orvexdal", {}, None))
    for name, service, settings, workers in runs:
        work = tempfile.mkdtemp(prefix="orvexdal-bench-")
        os.chmod(work, 0o755)
        if workers:
            chain = front = Chain(bindir, work)
        else:
            chain = Farm(bindir, work, f"{work}/state", servers=2, workers=1, settings=settings)
            front = chain.front
        try:
            if workers:
                chain.configure(service=service, settings=settings, workers=workers)
                chain.sfhost("setup")
                chain.sfhost("items", "set", "--file", "-", input=items)
            else:
                chain.configure()
                chain.publish(items)
            chain.start_all()
            time.sleep(0 if workers else 1.5)  # the farm: HAProxy's health checks pass twice
            run_wrk(front, url, 2, connections, work)  # warm-up
            perf = None
            if profile:
                perf = subprocess.Popen(["perf", "record", "-a", "-g", "-F", "499", "-o", f"{work}/perf.data", "--",
                                         "sleep", str(max(seconds - 1, 1))], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
            results[name] = run_wrk(front, url, seconds, connections, work)
            if perf:
                perf.wait()
                print(f"  cpu samples {name}: {cpu_shares(f'{work}/perf.data')}", flush=True)
        finally:
            chain.stop_all()
            shutil.rmtree(work, ignore_errors=True)
        rate, errors, p99 = results[name]
        print(f"squid + c-icap {name:11s} {rate:10.1f} requests/s  p99 {p99:7.2f} ms  ({errors} non-2xx)", flush=True)
    origin.shutdown()
    one = results["1 worker"][0]
    print(f"ratio 2 workers / 1 worker     {results['2 workers'][0] / one if one else 0:10.2f}")
    print(f"ratio farm 2x1 / 1 worker      {results['farm 2x1'][0] / one if one else 0:10.2f}")
    echo, ours, bare = results["echo"][0], results["orvexdal"][0], results["no-cooldown"][0]
    print(f"ratio orvexdal / echo          {ours / echo if echo else 0:10.2f}  "
          f"(2 KB allowed form POSTs, {connections} connections, {seconds} s each)")
    print(f"ratio cool-down on / off       {ours / bare if bare else 0:10.2f}  "
          f"(p99 {results['orvexdal'][2]:.2f} ms against {results['no-cooldown'][2]:.2f} ms)")
    # The block book (a lookup per data-carrying request) and the flood rule's count, same run.
    off = results["book off"][0]
    print(f"ratio book on / off            {ours / off if off else 0:10.2f}  (goal >= 0.95)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
