#!/usr/bin/env python3
"""Slow and silent clients cannot take the chain down. While 32 uploads send a byte every 3 s and
16 go silent after their first bytes, ordinary browsing through the same chain keeps its 99th
percentile under a second and is never refused (Squid does not suspend the service when the
silent uploads time out). Each silent upload is answered or closed within the chain's body
timeout, and a chunked upload past the body cap is answered as soon as it passes the cap, not
after its last chunk.

Usage: proxy_slow_test.py <bin folder>     (exit 0 passed, 1 failed, 77 skipped)
"""
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxy_chain import BODY_CAP, Chain  # noqa: E402
from proxy_chain_test import SECRET, Checks, Origin, missing_tool  # noqa: E402

SKIP = 77
SLOW, SILENT = 32, 16
SLOW_GAP = 3.0
# Squid gives up on an upload that sends nothing for this long (the chain's default is longer;
# shorter here keeps the run short and lets the silent uploads fail while browsing goes on).
BODY_TIMEOUT = 6
BROWSE_SECONDS = 25


def raw_request(port, head, body=b"", timeout=60):
    """Sends head and body on a new connection to the proxy; returns (status or None, seconds)."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head + body)
        return read_status(s), time.monotonic() - started


def read_status(s):
    """The status code of the answer on s, or None when the connection ends without one."""
    data = b""
    try:
        while b"\r\n" not in data:
            piece = s.recv(4096)
            if not piece:
                return None
            data += piece
    except OSError:
        return None
    parts = data.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


class Uploads:
    """Uploads that hold their connection: slow ones send a byte every SLOW_GAP seconds, silent
    ones stop after their first bytes and record when the proxy answers or closes."""

    def __init__(self, port, origin):
        self.port, self.origin = port, origin
        self.stop = threading.Event()
        self.silent_ends = []  # (status, seconds after going silent)
        self.lock = threading.Lock()
        self.threads = []

    def head(self, path):
        return (f"POST {self.origin}{path} HTTP/1.1\r\nHost: {self.origin.split('//')[1]}\r\n"
                "Content-Type: application/octet-stream\r\nContent-Length: 100000\r\n\r\n").encode()

    def slow(self, n):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.sendall(self.head(f"/slow{n}"))
                while not self.stop.wait(SLOW_GAP):
                    s.sendall(b"x")
        except OSError:
            pass

    def silent(self, n):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.sendall(self.head(f"/silent{n}") + b"y" * 100)
                went_silent = time.monotonic()
                s.settimeout(BODY_TIMEOUT * 4 + 30)
                status = read_status(s)
                with self.lock:
                    self.silent_ends.append((status, time.monotonic() - went_silent))
        except OSError as e:
            with self.lock:
                self.silent_ends.append((repr(e), None))

    def start(self):
        for n in range(SLOW):
            self.threads.append(threading.Thread(target=self.slow, args=(n,), daemon=True))
        for n in range(SILENT):
            self.threads.append(threading.Thread(target=self.silent, args=(n,), daemon=True))
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=10)


def browse(port, origin, seconds):
    """Ordinary browsing from two clients: a page, a small form; (latencies, answers not 200)."""
    latencies, wrong, lock = [], [], threading.Lock()
    deadline = time.monotonic() + seconds
    host = origin.split("//")[1]

    def client(n):
        i = 0
        while time.monotonic() < deadline:
            i += 1
            if i % 2:
                head = f"GET {origin}/page{n}-{i} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
                body = b""
            else:
                body = b"comment=see+you+at+five"
                head = (f"POST {origin}/form{n}-{i} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\n"
                        f"Content-Length: {len(body)}\r\n\r\n").encode()
            try:
                status, took = raw_request(port, head, body, timeout=30)
            except OSError as e:
                status, took = repr(e), 30.0
            with lock:
                latencies.append(took)
                if status != 200:
                    wrong.append((time.monotonic() - deadline + seconds, status))
            time.sleep(0.05)

    threads = [threading.Thread(target=client, args=(n,)) for n in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sorted(latencies), wrong


def chunked_past_cap(port, origin):
    """A chunked upload that passes the body cap and then waits without ending: (status or None
    when the connection was closed without one, seconds from passing the cap to the answer;
    negative when it came before the cap was passed). The answer is read while the body is
    still being sent, as a browser reads it."""
    host = origin.split("//")[1]
    piece = b"z" * (1 << 20)
    chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
    answered = {}
    with socket.create_connection(("127.0.0.1", port), timeout=BODY_TIMEOUT * 4 + 30) as s:
        def reader():
            answered["status"] = read_status(s)
            answered["at"] = time.monotonic()

        listening = threading.Thread(target=reader)
        listening.start()
        s.sendall(f"POST {origin}/chunked-past-cap HTTP/1.1\r\nHost: {host}\r\n"
                  "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n".encode())
        sent = 0
        try:
            while sent <= BODY_CAP and "status" not in answered:
                s.sendall(chunk)
                sent += len(piece)
        except OSError:
            pass  # the proxy answered and closed while the body was still coming
        passed = time.monotonic()
        listening.join()
    return answered["status"], answered["at"] - passed


def icap_past_cap(icap_port):
    """The service asked directly (as another ICAP client would) with a chunked body that passes
    the cap and then waits without its last chunk: (ICAP and HTTP status lines, seconds from
    passing the cap to the answer)."""
    head = (b"POST http://origin.test/upload HTTP/1.1\r\nHost: origin.test\r\n"
            b"Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
    piece = b"z" * (1 << 20)
    with socket.create_connection(("127.0.0.1", icap_port), timeout=60) as s:
        s.sendall(b"REQMOD icap://127.0.0.1:%d/orvexdal ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n"
                  b"Encapsulated: req-hdr=0, req-body=%d\r\n\r\n" % (icap_port, len(head)) + head)
        sent = 0
        while sent <= BODY_CAP:
            s.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            sent += len(piece)
        passed = time.monotonic()
        s.settimeout(BODY_TIMEOUT * 4 + 30)
        data = b""
        try:
            while data.count(b"\r\n\r\n") < 2:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
        except OSError:
            pass
        lines = [part.split(b"\r\n", 1)[0].decode(errors="replace") for part in data.split(b"\r\n\r\n")[:2]]
        return " / ".join(lines), time.monotonic() - passed


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    bindir = os.path.abspath(sys.argv[1])
    tool = missing_tool(("squid", "c-icap"))
    if tool:
        print(f"SKIP: {tool} is not installed")
        return SKIP
    check = Checks()
    origin = Origin()
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    site = f"http://127.0.0.1:{origin.server_address[1]}"
    work = tempfile.mkdtemp(prefix="orvexdal-slow-")
    chain = Chain(bindir, work)
    uploads = None
    try:
        chain.configure(settings={"BlockCooldown": 0}, body_timeout=BODY_TIMEOUT)
        chain.sfhost("setup")
        chain.sfhost("items", "set", "--file", "-", input=f"Mobile phone={SECRET}\n")
        chain.start_all()

        status, took = chunked_past_cap(chain.proxy_port, site)
        check(status in (403, 413) and took < 5,
              "a chunked upload past the cap is answered at once, without its last chunk",
              f"status {status} after {took:.1f} s")
        check(not [r for r in origin.received if r[1] == "/chunked-past-cap"], "it never reaches the origin")

        answer, took = icap_past_cap(chain.icap_port)
        check(answer.startswith("ICAP/1.0 200") and "HTTP/1.1 403" in answer and took < 5,
              "the service itself answers a chunked body past the cap before its last chunk",
              f"{answer!r} after {took:.1f} s")

        uploads = Uploads(chain.proxy_port, site)
        uploads.start()
        time.sleep(1)
        latencies, wrong = browse(chain.proxy_port, site, BROWSE_SECONDS)
        p99 = latencies[int(len(latencies) * 0.99)] if latencies else None
        print(f"     browsing beside {SLOW} slow and {SILENT} silent uploads: {len(latencies)} requests, "
              f"median {latencies[len(latencies) // 2] * 1000:.0f} ms, p99 {p99 * 1000:.0f} ms, "
              f"max {latencies[-1] * 1000:.0f} ms" if latencies else "     no requests")
        check(latencies and p99 < 1.0, "ordinary browsing keeps its p99 under 1 s", p99)
        check(not wrong, "no ordinary request is refused, also after the silent uploads time out", wrong[:10])

        uploads.finish()
        ends = sorted(uploads.silent_ends, key=lambda e: e[1] or 1e9)
        late = [e for e in ends if e[1] is None or e[1] > 2 * BODY_TIMEOUT + 5 or e[0] == 200]
        check(len(ends) == SILENT and not late,
              f"every silent upload is answered or closed within the body timeout ({BODY_TIMEOUT} s)", ends)
        waits = [e[1] for e in ends if e[1] is not None]
        print(f"     silent uploads ended: {sorted({e[0] for e in ends}, key=str)} after {min(waits):.1f} to "
              f"{max(waits):.1f} s" if waits and len(waits) == len(ends) else f"     silent uploads: {ends}")
        reached = [r for r in origin.received if r[1].startswith(("/slow", "/silent"))]
        check(not reached, "no unfinished upload reached the origin", reached[:3])
    finally:
        if uploads:
            uploads.finish()
        chain.stop_all()
        origin.shutdown()
        check.wind_up(work, chain.procs, [f"{work}/{log}" for log in
                                          ("c-icap.out", "icap/server.log", "squid.out", "squid/cache.log")])
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
