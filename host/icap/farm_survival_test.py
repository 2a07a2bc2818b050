#!/usr/bin/env python3
"""./scripts/farm as a person runs it, losing a c-icap server under load: one server's c-icap is
killed by its pid (SIGKILL) while clients send form POSTs through Squid and the items are
published with `./scripts/farm publish`. What must hold: the farm keeps running and serving
through the survivor, says which server died, starts it again, and the server that comes back
scans with the items published while it was down; a card number never reaches the origin.
Then HAProxy is killed: that ends the farm, which says so and leaves no process behind.

Usage: farm_survival_test.py <repository root>     (exit 0 passed, 1 failed, 77 skipped)
"""
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxy_chain import free_port  # noqa: E402
from proxy_chain_test import Checks, Origin, missing_tool  # noqa: E402
from proxy_workers_test import reqmod  # noqa: E402

SKIP = 77
CARD = "4111 1111 1111 1111"
NEWEST = "Card=4111 1111 1111 1111\nRotation=555-0177\n"


class Output:
    """The farm's stdout and stderr lines as they come."""

    def __init__(self, proc):
        self.lines, self.lock = [], threading.Lock()
        for stream in (proc.stdout, proc.stderr):
            threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def text(self):
        with self.lock:
            return "\n".join(self.lines)

    def wait_for(self, pattern, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            found = re.search(pattern, self.text())
            if found:
                return found
            time.sleep(0.1)
        return None


def client(proxy_port, url, stop, results, seed):
    """Form POSTs through Squid, a clean one and one carrying the card in turn."""
    n = 0
    while not stop.is_set():
        kind = ("clean", "card")[n % 2]
        body = urllib.parse.urlencode({"note": "weather" if kind == "clean" else CARD}).encode()
        path = f"/f/{seed}-{n}"
        n += 1
        status = 0
        conn = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=30)
        try:
            conn.request("POST", url + path, body, {"Content-Type": "application/x-www-form-urlencoded"})
            answer = conn.getresponse()
            answer.read()
            status = answer.status
        except (OSError, http.client.HTTPException):
            pass
        finally:
            conn.close()
        results.append({"kind": kind, "path": path, "status": status, "at": time.time()})
        time.sleep(0.02)


def ask(port, text, client=None):
    """What the server at port answers a form holding text (asked as client, when given)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        return reqmod(sock, port, b"n=" + urllib.parse.quote_plus(text).encode(), client=client)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; only its parent has not looked yet.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    root = os.path.abspath(sys.argv[1])
    tool = missing_tool(("squid", "c-icap", "haproxy"))
    if tool:
        print(f"SKIP: {tool} is not installed")
        return SKIP
    check = Checks()
    origin = Origin()
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{origin.server_address[1]}"
    work = tempfile.mkdtemp(prefix="orvexdal-farm-survival-")
    os.chmod(work, 0o755)
    env = dict(os.environ, ORVEXDAL_FARM_STATE=f"{work}/state", JOBS="1")
    farm = subprocess.Popen([f"{root}/scripts/farm", "--port", str(free_port())], cwd=root, env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    out = Output(farm)
    pids = []
    try:
        banner = out.wait_for(r"Press Ctrl-C", 600)
        check(banner, "./scripts/farm starts", out.text()[-3000:])
        if not banner:
            return check.exit_code()
        text = out.text()
        proxy_port = int(re.search(r"Squid at 127\.0\.0\.1:(\d+)", text).group(1))
        servers = [int(p) for p in re.findall(r"127\.0\.0\.1:(\d+)", text.split("c-icap servers (", 1)[1])[:2]]
        squid, haproxy, icap0, icap1 = (int(x) for x in re.search(
            r"pids:\s+Squid (\d+), HAProxy (\d+), c-icap servers 0: (\d+), 1: (\d+)", text).groups())
        pids = [squid, haproxy, icap0, icap1]
        # Both servers pass HAProxy's health checks (two in a row, every 500 ms) before the load.
        deadline = time.time() + 30
        while time.time() < deadline and not all(ask(p, CARD) == "Card" for p in servers):
            time.sleep(0.2)
        time.sleep(1.5)

        stop, results = threading.Event(), []
        clients = [threading.Thread(target=client, args=(proxy_port, url, stop, results, i)) for i in range(3)]
        for t in clients:
            t.start()
        time.sleep(3)
        killed_at = time.time()
        os.kill(icap1, signal.SIGKILL)  # as a person would: kill -9 <pid>
        said = out.wait_for(rf"server 1 \(127\.0\.0\.1:{servers[1]}, c-icap pid {icap1}\) died \(signal 9\)", 10)
        check(said, "the farm says which server died", out.text()[-2000:])
        # Published while the server is down or coming back: it must get these items.
        publish = subprocess.run([f"{root}/scripts/farm", "publish", "items", "set", "--file", "-"], cwd=root,
                                 env=env, input=NEWEST, capture_output=True, text=True, timeout=300)
        check(publish.returncode in (0, 4) and "server0" in publish.stdout,
              "./scripts/farm publish reaches the farm with a server down", publish.stdout + publish.stderr)
        back = out.wait_for(r"server 1 runs again \(127\.0\.0\.1:\d+, c-icap pid (\d+)\)", 60)
        check(back, "the farm starts the dead server again", out.text()[-2000:])
        time.sleep(3)  # load on both servers again
        stop.set()
        for t in clients:
            t.join(timeout=60)

        check(farm.poll() is None, "the farm still runs after a c-icap server's death", out.text()[-2000:])
        card = urllib.parse.urlencode({"n": CARD})[2:].encode()
        received = {path for _, path, _ in origin.received}
        leaked = [r for r in results if r["kind"] == "card" and r["path"] in received]
        check(results and not leaked and not [b for _, _, b in origin.received if card in b],
              f"{len(results)} requests: no card number reached the origin", leaked[:5])
        # Answered by the service (allowed, or held by the cool-down after the card's blocks:
        # the farm runs with its defaults), not refused for want of a server or a proxy.
        after = [r for r in results if r["at"] > killed_at + 2]
        served = [r for r in after if r["status"] in (200, 301)]
        check(after and len(served) >= len(after) * 0.9,
              "requests sent after the death are answered through the survivor",
              f"{len(served)} of {len(after)}; statuses {sorted({r['status'] for r in after})}")
        if back:
            pids.append(int(back.group(1)))
            # Asked as a client of its own: the card asks above held theirs everywhere for a while
            # (the block book), also across the server's restart.
            fresh = "192.0.2.77"
            check(ask(servers[1], "555-0177", fresh) == "Rotation",
                  "the server that came back scans with the items published while it was down",
                  ask(servers[1], "555-0177", fresh))
            listed = subprocess.run([f"{root}/scripts/farm", "publish", "items", "list"], cwd=root, env=env,
                                    capture_output=True, text=True, timeout=120)
            check(listed.stdout.count("Rotation") == 2, "both servers' stores hold the newest items",
                  listed.stdout + listed.stderr)

        os.kill(haproxy, signal.SIGKILL)
        try:
            code = farm.wait(timeout=60)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 1 and re.search(rf"HAProxy \(pid {haproxy}, signal 9\) stopped; the farm ends", out.text()),
              "HAProxy's death ends the farm, which says so", f"exit {code}: " + out.text()[-2000:])
        time.sleep(0.5)
        left = [pid for pid in pids if alive(pid)]
        check(not left, "the farm's end leaves none of its processes", left)
        check(not os.path.exists(f"{work}/state/farm.sock"), "the farm's publish socket is gone")
    finally:
        if farm.poll() is None:
            os.killpg(farm.pid, signal.SIGINT)
            try:
                farm.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(farm.pid, signal.SIGKILL)
                farm.wait()
        for pid in pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        origin.shutdown()
        if check.failures:
            print("--- the farm's output\n" + out.text()[-4000:])
        check.wind_up(work, [farm], [])
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
