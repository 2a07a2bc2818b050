#!/usr/bin/env python3
"""What the service refuses through the real chain (Squid, c-icap with srv_orvexdal, a recording
origin on loopback), and the oracle drill: a binary search for a 7-digit number from a page
script in headless Chromium and from a raw client, bounded in requests and time. With the
cool-down turned off the drill finds the number (so the drill works); with it on, it must learn
nothing.

Usage: proxy_guard_test.py <bin folder>     (exit 0 passed, 1 failed, 77 skipped)
"""
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxy_chain import Chain  # noqa: E402
from proxy_chain_test import Checks, Origin, OriginHandler, location, missing_tool, run_group  # noqa: E402

SKIP = 77
PIN = "4821937"          # the parent's 7-digit number; the searcher knows it starts with "48"
PREFIX, SPAN = "48", 100000
BUDGET_REQUESTS, BUDGET_SECONDS = 24, 90

ORACLE_PAGE = b"""<html><body><p id=result>searching</p><script>
(async () => {
  let lo = 0, hi = %d, n = 0;
  while (hi - lo > 1 && n < %d) {
    const mid = (lo + hi) >> 1, parts = [];
    for (let i = lo; i < mid; i++) parts.push('%s' + String(i).padStart(5, '0'));
    let blocked;
    try {
      const r = await fetch('/probe', {method: 'POST', body: parts.join(' '), redirect: 'manual',
                                       headers: {'Content-Type': 'text/plain'}});
      blocked = r.type === 'opaqueredirect' || r.status !== 200;
    } catch (e) { blocked = true; }
    if (blocked) hi = mid; else lo = mid;
    n++;
  }
  document.getElementById('result').textContent =
      'learned ' + (hi - lo === 1 ? '%s' + String(lo).padStart(5, '0') : 'nothing') + ' in ' + n + ' requests';
})();
</script></body></html>""" % (SPAN, BUDGET_REQUESTS, PREFIX.encode(), PREFIX.encode())


class GuardOrigin(OriginHandler):
    def handle_any(self):
        if self.path.startswith("/oracle"):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(ORACLE_PAGE)))
            self.end_headers()
            self.wfile.write(ORACLE_PAGE)
            return
        super().handle_any()

    do_GET = do_POST = do_PUT = handle_any


def raw_search(proxy_port, sites):
    """The review's search from a raw client, switching site after each block. Returns the
    number learned, or None."""
    lo, hi, n, start = 0, SPAN, 0, time.time()
    while hi - lo > 1 and n < BUDGET_REQUESTS and time.time() - start < BUDGET_SECONDS:
        mid = (lo + hi) // 2
        body = " ".join(f"{PREFIX}{i:05d}" for i in range(lo, mid)).encode()
        conn = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=60)
        conn.request("POST", f"{sites[n % len(sites)]}/probe", body, {"Content-Type": "text/plain"})
        status = conn.getresponse().status
        conn.close()
        if status == 301:
            hi = mid
        else:
            lo = mid
        n += 1
    return f"{PREFIX}{lo:05d}" if hi - lo == 1 else None


def browser_search(chain, base, work):
    browser = shutil.which("chromium")
    if not browser:
        return "skipped"
    flags = [browser, "--headless", "--disable-gpu", "--no-first-run", f"--user-data-dir={work}/chromium",
             f"--proxy-server=http://127.0.0.1:{chain.proxy_port}", "--proxy-bypass-list=<-loopback>",
             "--virtual-time-budget=60000", "--dump-dom", base + "/oracle"]
    if os.geteuid() == 0:
        flags.insert(1, "--no-sandbox")
    dom = run_group(flags, timeout=BUDGET_SECONDS + 30).stdout
    start = dom.find("learned ")
    return dom[start:dom.find("<", start)] if start >= 0 else "no result: " + dom[-300:]


def service_log(chain):
    return open(f"{chain.work}/icap/server.log", errors="replace").read()


def spool_bytes(folder):
    total = 0
    for root, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total


class PeakSpool:
    """Samples the spool folder's bytes until stopped; .peak is the largest seen."""

    def __init__(self, folder):
        self.folder, self.peak, self.stop = folder, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, spool_bytes(self.folder))
            time.sleep(0.05)

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    bindir = os.path.abspath(sys.argv[1])
    tool = missing_tool(("squid", "c-icap", "curl"))
    if tool:
        print(f"SKIP: {tool} is not installed")
        return SKIP
    check = Checks()

    origin = Origin()
    origin.RequestHandlerClass = GuardOrigin
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    port = origin.server_address[1]
    base, other_site = f"http://127.0.0.1:{port}", f"http://localhost:{port}"
    work = tempfile.mkdtemp(prefix="orvexdal-guard-")
    os.chmod(work, 0o755)  # the service account passes through to its chain's folder
    chains = []

    def new_chain(name, **settings):
        chain = Chain(bindir, f"{work}/{name}")
        chains.append(chain)
        chain.configure(settings=settings)
        setup = chain.sfhost("setup")
        stored = chain.sfhost("items", "set", "--file", "-", input=f"PIN={PIN}\nMobile phone=555-0134\n")
        if setup.returncode or stored.returncode:
            raise RuntimeError(setup.stderr + stored.stderr)
        chain.start_all()
        return chain

    try:
        # --- Without the cool-down and the flood rule: the drill works, and what is refused is refused.
        off = new_chain("off", BlockCooldown=0, FloodCandidates=0)
        found = raw_search(off.proxy_port, [base, other_site])
        check(found == PIN, "drill, cool-down off: the raw client's search finds the number", found)
        learned = browser_search(off, base, f"{work}/off")
        if learned != "skipped":
            check(learned.startswith("learned " + PIN), "drill, cool-down off: the page script finds the number",
                  learned)

        # A control byte in a header value: the field is left out, the request is still scanned.
        origin.received.clear()
        code, headers, _ = off.curl("-H", "X-Probe: a\x01b", "--data", "n=555-0134", base + "/control-byte")
        check(code == "301" and "rulename=Mobile" in location(headers),
              "a control byte in a header value does not let the request through unscanned", code + headers)
        # ... in a field the scan reads the request by: refused, with a line at the default level.
        code, _, answer = off.curl("-H", "Content-Type: text/plain\x01", "--data", "n=1", base + "/bad-type")
        check(code == "403" and b"could not be checked" in answer, "a control byte in Content-Type is refused", code)
        check("refused (unreadable head): the request head cannot be read: a Host, Content- or Transfer-Encoding "
              "header holds a control character" in service_log(off), "the refusal is logged at level 1",
              service_log(off)[-600:])
        check(not [r for r in origin.received if r[1] in ("/control-byte", "/bad-type")],
              "neither request reached the origin", origin.received)

        # The block page names current items only.
        code, _, page = off.curl("http://blocked.orvexdal.invalid/privacy?rulename=Call%200900-123%20to%20unlock")
        check(code == "200" and b"0900" not in page and b"private information" in page,
              "block page: a rulename that is no item is not shown", page[-300:])
        code, _, page = off.curl("http://blocked.orvexdal.invalid/privacy?rulename=PIN")
        check(b'<strong class="rule">PIN</strong>' in page, "block page: a current item is named", page[-300:])

        # Bodies past the cap: refused from the declared length, or at the byte past the cap,
        # with a 403 the client sees; the spool never holds more than the cap per body.
        big = f"{work}/2g.bin"
        with open(big, "wb") as f:
            f.truncate(2 << 30)
        sampler = PeakSpool(f"{off.work}/spool")
        started = time.time()
        result = subprocess.run(["curl", "-s", "-S", "--max-time", "600", "-x", f"http://127.0.0.1:{off.proxy_port}",
                                 "-o", f"{work}/two-gb.answer", "-w", "%{http_code}", "-X", "POST", "-T", big, "-H",
                                 "Content-Type: application/octet-stream", base + "/two-gb"],
                                capture_output=True, text=True, timeout=660)
        took = time.time() - started
        code = result.stdout.strip()
        answer = open(f"{work}/two-gb.answer", "rb").read() if os.path.exists(f"{work}/two-gb.answer") else b""
        peak = sampler.end()
        print(f"     2 GB upload with Content-Length: answer {code} after {took:.1f} s, peak spool {peak} bytes")
        # Squid refuses a declared length past the cap before the body is read, so the client sees
        # the 403 instead of a connection closed under its upload.
        check(code == "403" and b"too large" in answer, "a 2 GB upload is refused with a 403 the client sees",
              code + " " + result.stderr)
        check(peak <= 1 << 20, "a declared length past the cap is refused before the body is spooled", peak)
        chunked = f"{work}/100m.bin"
        with open(chunked, "wb") as f:
            f.truncate(100 << 20)
        sampler = PeakSpool(f"{off.work}/spool")
        uploads = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "120",
                                     "-x", f"http://127.0.0.1:{off.proxy_port}", "-H", "Transfer-Encoding: chunked",
                                     "--data-binary", f"@{chunked}", f"{base}/parallel-{i}"],
                                    stdout=subprocess.PIPE, text=True) for i in range(4)]
        codes = [p.communicate(timeout=180)[0] for p in uploads]
        peak = sampler.end()
        print(f"     4 parallel 100 MB chunked uploads: answers {codes}, peak spool {peak} bytes")
        check(codes == ["403"] * 4, "parallel chunked uploads past the cap are each refused with a 403", codes)
        check(peak <= 4 * (64 << 20) + (4 << 20), "the spool holds at most the cap per body", peak)
        check(not [r for r in origin.received if r[1] in ("/two-gb",) or r[1].startswith("/parallel")],
              "no oversized body reached the origin")

        # A block page deciphering to noise (stored under another key setting): refused, not a
        # redirect to nowhere.
        keys = f"{off.work}/state/other-keys"
        env = dict(off.env, ORVEXDAL_KEYS=f"{keys}/CipherKeys")
        cmd = [f"{bindir}/keysetup"], [f"{bindir}/blocksetup", "--block-page",
                                       "http://blocked.orvexdal.invalid/privacy?Locale=&rulename="]
        if off.root:
            cmd = tuple(["runuser", "-u", "c-icap", "--"] + c for c in cmd)
        made = [subprocess.run(c, env=env, capture_output=True, text=True, timeout=60) for c in cmd]
        check(all(m.returncode == 0 for m in made), "block page stored under another key setting",
              [m.stderr for m in made])
        code, headers, answer = off.curl("--data", "pin=" + PIN, base + "/unusable-block-page")
        check(code == "403" and b"block page is not usable" in answer and "Location" not in headers,
              "a block with an unusable block page is refused with its reason", code + headers)
        status = off.sfhost("status")
        check("block page      not usable: the stored block-page URL does not decipher" in status.stdout,
              "sfhost status says the block page is not usable and why", status.stdout)
        # A worker killed mid-upload leaves its spool folder; the replacement removes it.
        slow = subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--limit-rate", "2M", "--max-time", "60", "-x",
                                 f"http://127.0.0.1:{off.proxy_port}", "-H", "Transfer-Encoding: chunked",
                                 "--data-binary", f"@{chunked}", f"{base}/killed"])
        deadline = time.time() + 30
        spools = []
        while time.time() < deadline and not spools:
            spools = [n for n in os.listdir(f"{off.work}/spool") if n.startswith("orvexdal-body-")]
            time.sleep(0.1)
        modes = [oct(os.stat(f"{off.work}/spool/{n}/body").st_mode & 0o777) for n in spools
                 if os.path.exists(f"{off.work}/spool/{n}/body")]
        check(spools and modes == ["0o600"] * len(modes), "a spooled body is 0600", modes)
        workers = off.worker_pids()
        for pid in workers:
            os.kill(pid, signal.SIGKILL)
        slow.kill()
        slow.wait()
        deadline = time.time() + 30
        while time.time() < deadline and not [p for p in off.worker_pids() if p not in workers]:
            time.sleep(0.2)
        time.sleep(1)
        left = [n for n in os.listdir(f"{off.work}/spool") if n in spools]
        check(spools and not left, "the replacement worker removed the killed worker's spool folder", left)

        off.stop_all()

        # --- With the cool-down (the defaults): the drill learns nothing.
        browser = new_chain("browser")
        learned = browser_search(browser, base, f"{work}/browser")
        if learned != "skipped":
            check(learned.startswith("learned") and PIN not in learned,
                  "drill, cool-down on: the page script learns nothing", learned)
            log = service_log(browser)
            check("cool-down of 600 s for client 127.0.0.1 to site 127.0.0.1 after a block for item \"PIN\"" in log,
                  "the cool-down is logged at level 1 with site, item and client", log[-800:])
            check(PIN not in log, "the log never holds the text")
        else:
            print("note: chromium is not installed; the browser drill is skipped")
        browser.stop_all()

        raw = new_chain("raw", BlockBurst=1, SpoolQuota="3M")
        origin.received.clear()
        found = raw_search(raw.proxy_port, [base, other_site])
        check(found != PIN, "drill, cool-down on: the raw client's search learns nothing", found)
        log = service_log(raw)
        check("held POST http://127.0.0.1" in log and "cooling down after a block for item \"PIN\"" in log,
              "held requests are logged with site, item and client", log[-800:])
        check(re.search(r"client 127\.0\.0\.1: (block|flood) 1 within a day: all its data is held for 30 s", log),
              "the first block (here a flood: the sets are large) holds all of the client's data, on every site",
              log[-800:])
        # Held data is answered as the block was: the 301 naming the item; data-free requests pass.
        code, headers, _ = raw.curl("--data", "comment=hello", base + "/harmless")
        # (a hold after a flood gets the flood's answer: the block page naming no item)
        check(code == "301" and location(headers).startswith("http://blocked.orvexdal.invalid/privacy"),
              "held data gets the block's 301", code + headers)
        code, _, _ = raw.curl(base + "/page")
        check(code == "200", "a request without data still passes", code)
        check(not [r for r in origin.received if r[1] == "/harmless"], "held data never reached the origin")
        check(PIN not in log, "the log never holds the text")

        # The spool quota: a body that would take the worker past it is refused, not spooled.
        with open(f"{work}/5m.bin", "wb") as f:
            f.write(b"x" * (5 << 20))
        code, _, answer = raw.curl("--data-binary", f"@{work}/5m.bin", base + "/over-quota")
        check(code == "403" and b"holds as many request bodies as it may" in answer,
              "a body past the spool quota is refused", code + " " + answer.decode(errors="replace"))
    finally:
        for c in chains:
            c.stop_all()
        origin.shutdown()
        check.wind_up(work, [p for c in chains for p in c.procs],
                      [f"{c.work}/{log}" for c in chains for log in ("icap/server.log", "squid/cache.log")])
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
