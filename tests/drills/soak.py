#!/usr/bin/env python3
"""A bounded soak through Squid + c-icap + the Orvexdal service on loopback: wrk sends a mix of
allowed and blocked form POSTs while `sfhost items set` publishes a new configuration every
second. Checks: no failed request other than the intended blocks, every block names the right
item, the origin never receives the private text, and (for runs of 30 s and more) the service's
resident memory at the end within 10 % of its value after warm-up. Prints requests/s, p50/p99
latency and memory.

Usage: soak.py <bin folder> [seconds]      (exit 0 passed, 1 failed, 77 skipped)
"""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../host/icap"))
from proxy_chain import Chain  # noqa: E402

SKIP = 77
SECRET = "555-0134"
ITEM = "Phone"
CONNECTIONS = 8
WARMUP_SECONDS = 3

WRK_SCRIPT = r"""
local allowed = "comment=Lovely+weather+today&name=guest&" .. string.rep("x", 1900)
local blocked = "comment=call+me+at+%(secret)s&name=guest&" .. string.rep("x", 1900)
local counts = {}
local n = 0
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) ok, block, wrong, other = 0, 0, 0, 0 end
function request()
  n = n + 1
  local body = (n %% 4 == 0) and blocked or allowed
  return wrk.format("POST", "http://127.0.0.1:%(origin)d/comment",
    {["Host"] = "127.0.0.1:%(origin)d", ["Content-Type"] = "application/x-www-form-urlencoded"}, body)
end
function response(status, headers, body)
  if status == 200 then ok = ok + 1
  elseif status == 301 then
    local location = headers["Location"] or ""
    if string.find(location, "rulename=%(item)s", 1, true) then block = block + 1 else wrong = wrong + 1 end
  else other = other + 1 end
end
function done(summary, latency, requests)
  local t = {ok = 0, block = 0, wrong = 0, other = 0}
  for _, thread in ipairs(threads) do
    for k, _ in pairs(t) do t[k] = t[k] + thread:get(k) end
  end
  io.write(string.format("RESULT ok=%%d block=%%d wrong=%%d other=%%d errors=%%d rps=%%.1f p50=%%.3f p99=%%.3f\n",
    t.ok, t.block, t.wrong, t.other,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status + summary.errors.timeout,
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
"""


class Origin(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        self.requests = 0
        self.leaked = 0  # bodies that carried the private text
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), OriginHandler)


class OriginHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with self.server.lock:
            self.server.requests += 1
            if SECRET.encode() in body:
                self.server.leaked += 1
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    do_GET = do_POST

    def log_message(self, *args):
        pass


def run_wrk(chain, work, origin_port, seconds):
    script = f"{work}/soak.lua"
    with open(script, "w") as f:
        f.write(WRK_SCRIPT % {"secret": SECRET, "origin": origin_port, "item": ITEM})
    cmd = ["wrk", "-t2", f"-c{CONNECTIONS}", f"-d{seconds}s", "--latency", "-s", script,
           f"http://127.0.0.1:{chain.proxy_port}/"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    line = next((l for l in out.splitlines() if l.startswith("RESULT ")), None)
    if not line:
        raise RuntimeError("wrk gave no result:\n" + out)
    return {k: float(v) for k, v in (kv.split("=") for kv in line.split()[1:])}


def main():
    args = sys.argv[1:]
    if not args or args[0] in ("-h", "--help"):
        print(__doc__)
        return 0 if args else 2
    bindir = os.path.abspath(args[0])
    seconds = int(args[1]) if len(args) > 1 else 60
    for tool in ("squid", "c-icap", "wrk"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            print(f"SKIP: {tool} is not installed")
            return SKIP
    work = tempfile.mkdtemp(prefix="orvexdal-soak-")
    chain = Chain(bindir, work)
    origin = Origin()
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    stop = threading.Event()
    published = []
    failures = []

    def publish():
        # A new configuration every second; the blocked item keeps its name and text.
        n = 0
        while not stop.wait(1.0):
            n += 1
            result = chain.sfhost("items", "set", f"{ITEM}={SECRET}", f"Note {n}=rotating-note-{n}-zq")
            published.append(result.returncode)

    try:
        chain.configure()
        setup = chain.sfhost("setup")
        if setup.returncode != 0:
            print("FAIL: sfhost setup: " + setup.stderr.strip())
            return 1
        if chain.sfhost("items", "set", f"{ITEM}={SECRET}").returncode != 0:
            print("FAIL: first items set")
            return 1
        chain.start_all()

        warm = run_wrk(chain, work, origin.server_port, WARMUP_SECONDS)
        rss_warm = chain.service_rss_kb()
        publisher = threading.Thread(target=publish)
        publisher.start()
        try:
            main_run = run_wrk(chain, work, origin.server_port, seconds)
        finally:
            stop.set()
            publisher.join()
        time.sleep(1)
        rss_end = chain.service_rss_kb()

        total = main_run["ok"] + main_run["block"] + main_run["wrong"] + main_run["other"]
        print(f"soak: {seconds} s, {CONNECTIONS} connections, 1 in 4 POSTs carrying the private text")
        print(f"  requests/s       {main_run['rps']:.0f} (warm-up {warm['rps']:.0f})")
        print(f"  latency          p50 {main_run['p50']:.2f} ms, p99 {main_run['p99']:.2f} ms")
        print(f"  responses        {total:.0f}: {main_run['ok']:.0f} allowed, {main_run['block']:.0f} blocked "
              f"naming {ITEM}, {main_run['wrong']:.0f} blocked naming another, {main_run['other']:.0f} other")
        print(f"  configurations   {len(published)} published, {published.count(0)} stored")
        print(f"  service RSS      {rss_warm} kB after warm-up, {rss_end} kB at the end "
              f"({(rss_end - rss_warm) * 100.0 / max(rss_warm, 1):+.1f} %)")
        checks = [
            (total > 0, "requests were answered"),
            (main_run["other"] == 0 and main_run["errors"] == 0 and warm["other"] == 0,
             "no failed request other than the intended blocks"),
            (main_run["wrong"] == 0, f"every block names {ITEM}"),
            (main_run["block"] > 0 and abs(main_run["block"] * 4 - total) <= total * 0.05 + 8,
             "one request in four was blocked"),
            (origin.leaked == 0, "the origin never received the private text"),
            (published and published.count(0) == len(published), "every published configuration was stored"),
        ]
        if seconds >= 30:
            checks.append((rss_end <= rss_warm * 1.10, "service memory at the end within 10 % of warm-up"))
        for ok, what in checks:
            print(("ok   " if ok else "FAIL ") + what)
            if not ok:
                failures.append(what)
    finally:
        stop.set()
        chain.stop_all()
        origin.shutdown()
        if not os.environ.get("KEEP_SOAK"):
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
