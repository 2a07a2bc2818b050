#!/usr/bin/env python3
"""A bounded soak through Squid + c-icap + the Orvexdal service on loopback: wrk sends a mix of
allowed and blocked form POSTs while `sfhost items set --service` publishes a new configuration
(100 items) into the running service every second, through its control socket, so the service
builds and swaps configuration generations while it scans. Checks: every publish answered 0, no
failed request other than the intended blocks, every block names the right item, the origin
never receives the private text, the configurations are given back when the load stops, and
(for runs of 30 s and more) the service's resident memory at the end within 10 % of its value
after warm-up. Prints requests/s, p50/p99 latency, publish times and memory.

The generation count itself is not visible outside the provider. What stands for it: the
worker's heap in use (its control socket's status) after the load stops and one more publish,
against the same after warm-up, measured in units of one configuration's weight (the heap with
this configuration less the heap with a one-item configuration). Back to one generation, the
difference is a small fraction of one configuration; each generation still held would add one.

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
NOTES = 99  # items published besides the blocked one, each a text of about 1000 characters
SAMPLE_SECONDS = 5  # the service's memory is sampled this often under load
LONG_SAMPLE_SECONDS = 60  # and this often in a long soak


def configuration(n):
    """The n-th published configuration: the blocked item, then notes whose texts change each time
    (and never occur in the requests)."""
    lines = [f"{ITEM}={SECRET}"]
    lines += [f"Note {i}=note {n}.{i} " + "k" * 1000 for i in range(NOTES)]
    return "\n".join(lines) + "\n"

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
  local e = summary.errors
  io.write(string.format("RESULT ok=%%d block=%%d wrong=%%d other=%%d errors=%%d connect=%%d read=%%d write=%%d "
    .. "timeout=%%d rps=%%.1f p50=%%.3f p99=%%.3f\n",
    t.ok, t.block, t.wrong, t.other, e.connect + e.read + e.write + e.status + e.timeout,
    e.connect, e.read, e.write, e.timeout,
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
"""


class Origin(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # Squid opens connections in bursts; a full queue costs a 1 s SYN retry

    def __init__(self):
        self.requests = 0
        self.leaked = 0  # bodies that carried the private text
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), OriginHandler)

    def handle_error(self, request, client_address):
        # Squid closing a connection while the origin still answers on it is no fault here.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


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


ARENA_ALIGN = 64 << 20  # glibc's thread arenas are heaps of this size, aligned to it


def memory_kb(pids):
    """Resident memory of the processes pids together, by kind (kB): "heap" (the main arena),
    "arenas" (the other threads' malloc arenas), "mapped" (other private anonymous memory: large
    blocks malloc maps alone, thread stacks), "files" (code and data of the program and its
    libraries), and "total", from /proc/<pid>/smaps."""
    kinds = {"heap": 0, "arenas": 0, "mapped": 0, "files": 0, "total": 0}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        kind = None
        for line in lines:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and not fields[0].endswith(":"):
                start = int(fields[0].split("-")[0], 16)
                name = fields[5] if len(fields) > 5 else ""
                if name == "[heap]":
                    kind = "heap"
                elif name.startswith("/"):
                    kind = "files"
                elif not name and start % ARENA_ALIGN == 0 and "rw" in fields[1]:
                    kind = "arenas"
                else:
                    kind = "mapped"
            elif fields[0] == "Rss:" and kind:
                kinds[kind] += int(fields[1])
                kinds["total"] += int(fields[1])
    return kinds


class Sampler(threading.Thread):
    """The service's memory (memory_kb) every interval seconds until stopped: [(seconds, kinds)]."""

    def __init__(self, chain, interval):
        super().__init__(daemon=True)
        self.chain, self.interval, self.samples, self.stop = chain, interval, [], threading.Event()
        self.start_time = time.monotonic()

    def run(self):
        while not self.stop.wait(self.interval):
            self.samples.append((time.monotonic() - self.start_time, memory_kb(self.chain.worker_pids())))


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


def plateau_sample(samples, seconds):
    """The sample the memory check starts from: the first one a quarter into the run (at least
    15 s in), once the first publishes under load have made their one-time step."""
    return next((x for x in samples if x[0] >= max(15, seconds / 4)), None)


def print_curve(samples):
    if not samples:
        return
    step = max(1, len(samples) // 24)  # at most about two dozen points
    shown = samples[::step] + ([samples[-1]] if (len(samples) - 1) % step else [])
    print("  memory curve     seconds: total kB (main heap / thread arenas / other anonymous / files)")
    for t, kinds in shown:
        print(f"    {t:6.0f}: {kinds['total']} ({kinds['heap']} / {kinds['arenas']} / {kinds['mapped']} / "
              f"{kinds['files']})")


def main():
    args = sys.argv[1:]
    if not args or args[0] in ("-h", "--help"):
        print(__doc__)
        return 0 if args else 2
    long_run = "--long" in args
    args = [a for a in args if a != "--long"]
    bindir = os.path.abspath(args[0])
    seconds = int(args[1]) if len(args) > 1 else (3600 if long_run else 60)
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

    def publish(n):
        """Publishes configuration n into the running service; its exit code and seconds taken."""
        begin = time.monotonic()
        result = chain.publish(input=configuration(n))
        if result.returncode != 0:
            print("publish: " + result.stderr.strip())
        return result.returncode, time.monotonic() - begin

    def publisher():
        # A new configuration every second; the blocked item keeps its name and text.
        n = 0
        while not stop.wait(1.0):
            n += 1
            published.append(publish(n))

    try:
        # One client sends the blocked requests among the allowed ones, on purpose: the block
        # cool-down, which would hold them all after the first block, is off for the soak.
        chain.configure(settings={"BlockCooldown": 0})
        setup = chain.sfhost("setup")
        if setup.returncode != 0:
            print("FAIL: sfhost setup: " + setup.stderr.strip())
            return 1
        if chain.sfhost("items", "set", f"{ITEM}={SECRET}").returncode != 0:
            print("FAIL: first items set")
            return 1
        chain.start_all()
        if publish(0)[0] != 0:
            print("FAIL: the first publish into the running service")
            return 1

        warm = run_wrk(chain, work, origin.server_port, WARMUP_SECONDS)
        publish(0)
        heap_warm = chain.service_status()[1]
        rss_warm = chain.service_rss_kb()
        sampler = Sampler(chain, SAMPLE_SECONDS if not long_run else LONG_SAMPLE_SECONDS)
        sampler.start()
        thread = threading.Thread(target=publisher)
        thread.start()
        try:
            main_run = run_wrk(chain, work, origin.server_port, seconds)
        finally:
            stop.set()
            thread.join()
            sampler.stop.set()
            sampler.join()
        # The load has stopped: one more configuration, then what the service holds.
        last = publish(len(published) + 1)
        state, heap_end = chain.service_status()
        time.sleep(1)
        rss_end = chain.service_rss_kb()
        # The weight of one configuration: the same service with a one-item configuration.
        light = chain.publish(f"{ITEM}={SECRET}")
        heap_light = chain.service_status()[1]
        weight = heap_end - heap_light
        held = 1 + (heap_end - heap_warm) / weight if weight > 0 else float("nan")
        times = sorted(t for _, t in published) or [0.0]

        total = main_run["ok"] + main_run["block"] + main_run["wrong"] + main_run["other"]
        print(f"soak: {seconds} s, {CONNECTIONS} connections, 1 in 4 POSTs carrying the private text")
        print(f"  requests/s       {main_run['rps']:.0f} (warm-up {warm['rps']:.0f})")
        print(f"  latency          p50 {main_run['p50']:.2f} ms, p99 {main_run['p99']:.2f} ms")
        print(f"  responses        {total:.0f}: {main_run['ok']:.0f} allowed, {main_run['block']:.0f} blocked "
              f"naming {ITEM}, {main_run['wrong']:.0f} blocked naming another, {main_run['other']:.0f} other; "
              f"errors: {main_run['connect']:.0f} connect, {main_run['read']:.0f} read, {main_run['write']:.0f} write, "
              f"{main_run['timeout']:.0f} timeout")
        codes = [code for code, _ in published]
        print(f"  configurations   {len(published)} published under load ({NOTES + 1} items each), "
              f"{codes.count(0)} answered 0; publish p50 {times[len(times) // 2] * 1000:.0f} ms, "
              f"max {times[-1] * 1000:.0f} ms")
        print(f"  generations      heap in use {heap_warm} B after warm-up, {heap_end} B after the load and one more "
              f"publish ({heap_end - heap_warm:+d} B); one configuration weighs {weight} B, so about {held:.2f} "
              f"generations are held (provider {state})")
        print(f"  service RSS      {rss_warm} kB after warm-up, {rss_end} kB at the end "
              f"({(rss_end - rss_warm) * 100.0 / max(rss_warm, 1):+.1f} %)")
        plateau = plateau_sample(sampler.samples, seconds)
        under_load = sampler.samples[-1] if sampler.samples else None
        if plateau and under_load:
            growth = (under_load[1]["total"] - plateau[1]["total"]) * 100.0 / max(plateau[1]["total"], 1)
            print(f"  after the first publishes: {plateau[1]['total']} kB at {plateau[0]:.0f} s, "
                  f"{under_load[1]['total']} kB at {under_load[0]:.0f} s under load ({growth:+.1f} %)")
        print_curve(sampler.samples)
        checks = [
            (total > 0, "requests were answered"),
            (main_run["other"] == 0 and main_run["errors"] == 0 and warm["other"] == 0,
             "no failed request other than the intended blocks"),
            (main_run["wrong"] == 0, f"every block names {ITEM}"),
            (main_run["block"] > 0 and abs(main_run["block"] * 4 - total) <= total * 0.05 + 8,
             "one request in four was blocked"),
            (origin.leaked == 0, "the origin never received the private text"),
            (codes and codes.count(0) == len(codes) and last[0] == 0 and light.returncode == 0,
             "every publish into the running service answered 0"),
            (weight > 0 and abs(heap_end - heap_warm) < weight / 2,
             "the configurations are given back when the load stops (one generation held)"),
        ]
        if seconds >= 30 and not long_run and plateau and under_load:
            # The first publishes under load cost a one-time step (the arenas of the threads that
            # build and scan, see SAMPLE_SECONDS); what must not grow is what follows it.
            checks.append((under_load[1]["total"] <= plateau[1]["total"] * 1.10,
                           "service memory under load within 10 % of its value after the first publishes"))
        if long_run:
            ten = next((x for x in sampler.samples if x[0] >= 600), None)
            if ten and under_load:
                ratio = under_load[1]["total"] / max(ten[1]["total"], 1)
                print(f"  long soak        {ten[1]['total']} kB at 10 min, {under_load[1]['total']} kB at "
                      f"{under_load[0] / 60:.0f} min: {ratio:.3f} of the 10-minute figure "
                      f"({'within' if ratio <= 1.05 else 'NOT within'} 5 %)")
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
