#!/usr/bin/env python3
"""Small chat messages through Squid and the WebSocket relay against the same messages sent
straight to the chat origin, in one run: messages per second and p99 round trip (send, then
wait for the origin's answer) on one connection each.

Usage: relay_bench.py <bin folder> [messages]
"""
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host", "relay"))
sys.path.insert(0, os.path.join(HERE, "..", "host", "icap"))
import proxy_relay_test as t  # noqa: E402  (re-executes under the system's Python when needed)
from proxy_chain import Chain, enable_relay  # noqa: E402


def run(client, count):
    times = []
    started = time.perf_counter()
    for i in range(count):
        body = f"see you at {i % 24}:00, bring the ball".encode()
        begin = time.perf_counter()
        client.send(t.frame(1, body))
        got = client.next_text()
        times.append(time.perf_counter() - begin)
        if not got.startswith("got "):
            raise RuntimeError(f"unexpected answer {got!r}")
    total = time.perf_counter() - started
    times.sort()
    return count / total, times[int(len(times) * 0.99) - 1] * 1000, statistics.median(times) * 1000


def main():
    bindir = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    work = tempfile.mkdtemp(prefix="orvexdal-relay-bench-")
    os.chmod(work, 0o755)
    chain = None
    try:
        origin = t.ChatOrigin("127.0.0.1", 0)
        with open(f"{work}/hosts", "w") as f:
            f.write(f"127.0.0.1 {t.NAME}\n")
        os.chmod(f"{work}/hosts", 0o644)
        chain = Chain(bindir, f"{work}/chain")
        os.makedirs(chain.work, exist_ok=True)
        chain.configure(hosts_file=f"{work}/hosts", settings={"BlockCooldown": 0})
        chain.sfhost("setup")
        chain.sfhost("items", "set", "--file", "-", input=f"Mobile phone={t.PHONE}\nCard={t.CARD}\n")
        enable_relay(chain, hosts_file=f"{work}/hosts")
        chain.start_all()
        url = f"ws://{t.NAME}:{origin.port}/chat"
        direct = t.RawClient(None, url, direct=("127.0.0.1", origin.port))
        relayed = t.RawClient(chain.proxy_port, url)
        run(direct, 100), run(relayed, 100)  # warm both paths
        d_rate, d_p99, d_med = run(direct, count)
        r_rate, r_p99, r_med = run(relayed, count)
        print(f"{count} messages of ~32 bytes, one connection each, round trip to the origin's answer")
        print(f"direct           {d_rate:9.0f} msg/s  median {d_med:6.3f} ms  p99 {d_p99:6.3f} ms")
        print(f"squid + relay    {r_rate:9.0f} msg/s  median {r_med:6.3f} ms  p99 {r_p99:6.3f} ms")
        print(f"relay / direct   {r_rate / d_rate:9.2f}x")
    finally:
        if chain:
            chain.stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
