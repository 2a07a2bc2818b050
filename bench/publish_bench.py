#!/usr/bin/env python3
"""Where a publish's wall time goes: the soak's configuration (one blocked item and 99 notes of
about 1000 characters, new texts each time) handed to a running c-icap service, on an idle chain.

    python3 bench/publish_bench.py <bindir> [rounds]

Prints, for each way of publishing, the median and the largest wall time over the rounds:
  sfhost          `sfhost items set --service` as the soak runs it: process start, reading the
                  configuration, the control channel, the worker's store-value, the answer;
  control socket  the same request written to the control socket by this process: the service's
                  share alone (the worker's store-value and the notice to the other workers);
  process start   `sfhost --help`: what starting the client costs before it does anything.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host", "icap"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "drills"))

from proxy_chain import Chain  # noqa: E402
from proxy_chain_test import missing_tool  # noqa: E402
from soak import ITEM, SECRET, configuration  # noqa: E402

SKIP = 77


def store_request(text):
    """A control-channel store request (enable) for the "name=text" lines of text."""
    def string(s):
        data = s.encode("utf-16-le")
        return struct.pack("<I", len(data)) + data

    items = [line.split("=", 1) for line in text.splitlines() if line]
    body = b"OVXC" + bytes([1, 1, 1]) + struct.pack("<I", len(items))
    body += b"".join(string(name) + string(value) for name, value in items)
    return struct.pack("<I", len(body)) + body


def publish_direct(path, request):
    """Sends one request on the control socket; the answer's result code."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(path)
        s.sendall(request)
        header = s.recv(4, socket.MSG_WAITALL)
        (length,) = struct.unpack("<I", header)
        answer = s.recv(length, socket.MSG_WAITALL)
        return struct.unpack("<I", answer[:4])[0]


def timed(fn):
    begin = time.monotonic()
    ok = fn()
    return ok, (time.monotonic() - begin) * 1000


def report(name, times):
    times = sorted(times)
    print(f"  {name:<15} p50 {times[len(times) // 2]:7.1f} ms   max {times[-1]:7.1f} ms   ({len(times)} rounds)")


def main():
    args = sys.argv[1:]
    if not args or args[0] in ("-h", "--help"):
        print(__doc__)
        return 0 if args else 2
    bindir = os.path.abspath(args[0])
    rounds = int(args[1]) if len(args) > 1 else 15
    tool = missing_tool(("c-icap",))
    if tool:
        print(f"SKIP: {tool} is not installed")
        return SKIP
    work = tempfile.mkdtemp(prefix="orvexdal-publish-")
    chain = Chain(bindir, work)
    try:
        chain.configure(settings={"BlockCooldown": 0})
        if chain.sfhost("setup").returncode != 0 or chain.sfhost("items", "set", f"{ITEM}={SECRET}").returncode:
            print("FAIL: sfhost setup")
            return 1
        chain.start_all(proxy=False)
        sfhost, direct, start = [], [], []
        for n in range(1, rounds + 1):
            text = configuration(n)
            ok, ms = timed(lambda: chain.publish(input=text).returncode == 0)
            if not ok:
                print("FAIL: sfhost publish")
                return 1
            sfhost.append(ms)
            request = store_request(configuration(n + 1000))
            ok, ms = timed(lambda: publish_direct(chain.control, request) == 0)
            if not ok:
                print("FAIL: direct publish")
                return 1
            direct.append(ms)
            _, ms = timed(lambda: subprocess.run([f"{bindir}/sfhost", "--help"], capture_output=True).returncode == 0)
            start.append(ms)
            time.sleep(0.2)  # the other workers read the store meanwhile
        print(f"publish of the soak's configuration into an idle service ({rounds} rounds each)")
        report("sfhost", sfhost)
        report("control socket", direct)
        report("process start", start)
        return 0
    finally:
        chain.stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
