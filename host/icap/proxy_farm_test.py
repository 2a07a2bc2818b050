#!/usr/bin/env python3
"""The farm under load: Squid, HAProxy and two c-icap servers with srv_orvexdal (proxy_farm.py)
in front of a recording origin, for SOAK_SECONDS of form POSTs from a few clients while the items
are published every second and one server is killed in the middle and started again.

Every publish carries a fixed item (Card) and a rotating one (RotN, a new text each time). What
must hold: no request carrying the card number, and no request carrying the current rotating
text sent while no publish was under way, reaches the origin; every block names the item whose
text the request carried; the restarted server scans with the newest items.

Usage: proxy_farm_test.py <bin folder>     (exit 0 passed, 1 failed, 77 skipped)
"""
import http.client
import os
import random
import socket
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxy_chain_test import Checks, Origin, missing_tool  # noqa: E402
from proxy_farm import Farm  # noqa: E402
from proxy_workers_test import reqmod  # noqa: E402

SKIP = 77
SOAK_SECONDS = 20
KILL_AT, RESTART_AT = 7, 12  # seconds into the soak
CLIENTS = 3
CARD = "4111 1111 1111 1111"


def rotating_text(k):
    return f"555-{k:04d}"


def items(k):
    return f"Card={CARD}\nRot{k}={rotating_text(k)}\n"


class Publisher:
    """The current rotating item and whether a publish is under way: generation is odd while
    one is."""

    def __init__(self, farm):
        self.farm, self.k, self.generation = farm, 0, 0
        self.lock = threading.Lock()
        self.failed = []

    def state(self):
        with self.lock:
            return self.k, self.generation

    def publish_next(self):
        with self.lock:
            self.generation += 1
            k = self.k + 1
        failed = self.farm.publish(items(k))
        with self.lock:
            self.k = k
            self.generation += 1
        self.failed.append(failed)


def ask(port, text):
    """What the c-icap server on port answers a form carrying text (see reqmod)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        return reqmod(sock, port, b"n=" + text.encode())


def named(location):
    query = urllib.parse.urlparse(location).query
    return urllib.parse.parse_qs(query).get("rulename", [""])[0]


def client(proxy_port, url, publisher, stop, results, seed):
    rng = random.Random(seed)
    conn, n = None, 0
    while not stop.is_set():
        k, generation = publisher.state()
        kind = rng.choice(("clean", "card", "rotating")) if generation % 2 == 0 else rng.choice(("clean", "card"))
        text = {"clean": "weather", "card": CARD, "rotating": rotating_text(k)}[kind]
        path = f"/r/{seed}-{n}"
        n += 1
        body = urllib.parse.urlencode({"note": text}).encode()
        status, where = 0, ""
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=30)
            conn.request("POST", url + path, body, {"Content-Type": "application/x-www-form-urlencoded"})
            answer = conn.getresponse()
            answer.read()
            status, where = answer.status, answer.getheader("Location") or ""
            if answer.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException):
            if conn:
                conn.close()
            conn = None
        strict = kind != "rotating" or publisher.state() == (k, generation)
        results.append({"kind": kind, "k": k, "path": path, "status": status, "item": named(where),
                        "strict": strict})
    if conn:
        conn.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    bindir = os.path.abspath(sys.argv[1])
    tool = missing_tool(("squid", "c-icap", "haproxy"))
    if tool:
        print(f"SKIP: {tool} is not installed")
        return SKIP
    check = Checks()
    origin = Origin()
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{origin.server_address[1]}"
    work = tempfile.mkdtemp(prefix="orvexdal-farm-")
    os.chmod(work, 0o755)
    # One worker per server: two servers already take both cores. Blocks start no cool-down here:
    # each block must name the item of its own request.
    farm = Farm(bindir, work, f"{work}/state", servers=2, workers=1, settings={"BlockCooldown": 0})
    try:
        farm.configure()
        farm.publish(items(0))
        farm.start_all()
        publisher = Publisher(farm)
        # Both servers answer HAProxy's health checks before the load starts.
        deadline = time.time() + 30
        while time.time() < deadline and not all(ask(s.icap_port, CARD) == "Card" for s in farm.servers):
            time.sleep(0.2)
        time.sleep(1.5)  # HAProxy's checks: two passed in a row

        stop, results = threading.Event(), []
        clients = [threading.Thread(target=client, args=(farm.front.proxy_port, url, publisher, stop, results, i))
                   for i in range(CLIENTS)]
        for t in clients:
            t.start()
        start = time.time()
        killed = restarted = False
        next_publish = start + 1
        while time.time() - start < SOAK_SECONDS:
            now = time.time() - start
            if not killed and now >= KILL_AT:
                farm.kill_server(1)
                killed = True
            if killed and not restarted and now >= RESTART_AT:
                farm.start_server(1)
                restarted = True
            if time.time() >= next_publish:
                publisher.publish_next()
                next_publish += 1
            time.sleep(0.05)
        stop.set()
        for t in clients:
            t.join(timeout=60)

        received = {path for _, path, _ in origin.received}
        bodies = [body for _, _, body in origin.received]
        card = urllib.parse.urlencode({"n": CARD})[2:].encode()
        leaked = [r for r in results if r["kind"] != "clean" and r["strict"] and r["path"] in received]
        blocked = [r for r in results if r["kind"] == "rotating" and r["strict"] and r["status"] == 301]
        check(results and blocked and not leaked and not [b for b in bodies if card in b],
              f"{len(results)} requests: none carrying the card or the current rotating text reached the origin",
              leaked[:5])
        wrong = [r for r in results if r["status"] == 301 and r["item"] != {"card": "Card", "clean": "(none)"}.get(
            r["kind"], f"Rot{r['k']}")]
        check(not wrong, "every block names the item whose text the request carried", wrong[:5])
        let_through = [r for r in results if r["kind"] == "card" and r["status"] == 200]
        check(not let_through, "every request carrying the card was blocked or refused", let_through[:5])
        clean = [r for r in results if r["kind"] == "clean"]
        served = [r for r in clean if r["status"] == 200]
        check(clean and len(served) >= len(clean) * 0.9,
              "clean requests reach the origin (some refused while a server was killed)",
              f"{len(served)} of {len(clean)}; statuses {sorted({r['status'] for r in clean})}")
        refused = [r for r in results if r["status"] not in (200, 301)]
        print(f"note: {len(refused)} request(s) refused or failed (the killed server's), "
              f"{publisher.k} publishes, servers not taking one: {[f for f in publisher.failed if f]}")

        # Both servers served, the restarted one after its return too, and it scans with the newest.
        k = publisher.k
        newest = {i: [ask(s.icap_port, text) for text in (rotating_text(k), rotating_text(k - 1))]
                  for i, s in enumerate(farm.servers)}
        check(all(v == [f"Rot{k}", ""] for v in newest.values()),
              f"both servers, the restarted one too, block the newest item (Rot{k}) and not the one before", newest)
        counts = [sum(1 for _ in open(f"{s.work}/icap/access.log", errors="replace")) for s in farm.servers]
        check(all(c > 0 for c in counts), "HAProxy sent requests to both servers", counts)
    finally:
        farm.stop_all()
        origin.shutdown()
        check.wind_up(work, [p for s in farm.servers + [farm.front] for p in s.procs],
                      [f"{work}/{log}" for log in ("haproxy.out", "server0/icap/server.log", "server1/icap/server.log",
                                                   "front/squid/cache.log")])
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
