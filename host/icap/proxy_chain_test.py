#!/usr/bin/env python3
"""The product on real traffic: Squid, c-icap with srv_orvexdal and a small origin server that
records what it receives, all on 127.0.0.1 ports chosen at run time, configs in a temporary
folder. curl and headless Chromium talk through the proxy. Every process started here is
stopped by its pid.

Usage: proxy_chain_test.py <bin folder>     (exit 0 passed, 1 failed, 77 skipped)
"""
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxy_chain import Chain  # noqa: E402

SKIP = 77
SECRET = "555-0134"


class Origin(http.server.ThreadingHTTPServer):
    """Records the method, path and body of every request it receives."""

    daemon_threads = True

    def __init__(self):
        self.received = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), OriginHandler)


class OriginHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = b""
        while len(body) < length:
            piece = self.rfile.read(min(1 << 20, length - len(body)))
            if not piece:
                break
            body += piece
        with self.server.lock:
            self.server.received.append((self.command, self.path, body))
        # /form: a page whose form is submitted by script as soon as it loads.
        page = b"<html><body><form id=f method=post action=/submit>" \
               b"<input name=phone value=%s></form><script>document.getElementById('f').submit()</script>" \
               b"</body></html>" % SECRET.encode() if self.path.startswith("/form") else b"ok"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    do_GET = do_POST = do_PUT = handle_any

    def log_message(self, *args):
        pass


def location(headers):
    return next((l.split(":", 1)[1].strip() for l in headers.splitlines() if l.lower().startswith("location:")), "")


def run_group(cmd, timeout=120):
    """Runs a program and all it starts (a browser's helpers) as one group, killed on timeout."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
    return subprocess.CompletedProcess(cmd, proc.returncode, out, err)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    bindir = os.path.abspath(sys.argv[1])
    for tool in ("squid", "c-icap", "curl"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed")
            return SKIP
    failures = []

    def check(ok, what, detail=""):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)
            if detail:
                print("     " + str(detail)[:2000])

    origin = Origin()
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{origin.server_address[1]}"
    work = tempfile.mkdtemp(prefix="orvexdal-chain-")
    chain = Chain(bindir, work)
    chains = [chain]
    try:
        # These checks block and then send again to the same site: without the cool-down that a
        # block starts (proxy_guard_test.py checks it).
        chain.configure(settings={"BlockCooldown": 0})
        setup = chain.sfhost("setup")
        check(setup.returncode == 0, "sfhost setup on the service account's store", setup.stderr)
        items = chain.as_service([f"{bindir}/sfhost", "items", "set", "--file", "-"],
                                 input=f"Mobile phone={SECRET}\n")
        blocking = items.returncode == 0
        exempt_site = f"http://localhost:{origin.server_address[1]}"
        exempt = chain.sfhost("exempt", "add", exempt_site + "/*")
        check(exempt.returncode == 0, "sfhost exempt add", exempt.stderr)
        if not blocking:
            print("note: the provider does not store items yet (" + (items.stderr.strip() or "?") +
                  "); the blocking checks are skipped")
        chain.start_all()

        # An allowed POST reaches the origin byte for byte; the answer comes back.
        body = b"comment=" + bytes(range(256)) * 8
        with open(f"{work}/allowed.bin", "wb") as f:
            f.write(body)
        code, _, answer = chain.curl("--data-binary", f"@{work}/allowed.bin", base + "/allowed")
        got = [r for r in origin.received if r[1] == "/allowed"]
        check(code == "200" and answer == b"ok", "allowed POST answered by the origin", code)
        check(len(got) == 1 and got[0][2] == body, "allowed POST reached the origin byte for byte")

        # A GET without a body is answered without the service holding anything.
        code, _, _ = chain.curl(base + "/plain?q=weather")
        check(code == "200", "allowed GET", code)

        # A body larger than the provider takes cannot be checked: it is refused, not let through.
        with open(f"{work}/too-big.bin", "wb") as f:
            f.truncate((64 << 20) + 1)
        code, _, answer = chain.curl("--data-binary", f"@{work}/too-big.bin", "-H", "Content-Type: application/octet-stream",
                                     base + "/too-big")
        got = [r for r in origin.received if r[1] == "/too-big"]
        check(code == "403" and b"could not be checked" in answer and not got,
              "a body past the provider's limit is refused and never reaches the origin", code)
        log = open(f"{work}/icap/server.log", errors="replace").read()
        check("refused POST http://127.0.0.1" in log and "larger than the 67108864 bytes" in log,
              "the refusal is logged with its reason", log[-500:])

        # A 20 MB upload is scanned and passes; the service gives its memory back.
        with open(f"{work}/big.bin", "wb") as f:
            f.write(os.urandom(1 << 20) * 20)
        before = chain.service_rss_kb()
        code, _, _ = chain.curl("--data-binary", f"@{work}/big.bin", "-H", "Content-Type: application/octet-stream",
                                base + "/upload")
        got = [r for r in origin.received if r[1] == "/upload"]
        check(code == "200" and len(got) == 1 and len(got[0][2]) == 20 << 20, "20 MB upload passes whole", code)
        time.sleep(0.5)
        after = chain.service_rss_kb()
        print(f"     service resident memory: {before} kB before, {after} kB after the upload")
        check(after - before < 8 * 1024, "service memory back within a few MB after the upload")
        leftovers = os.listdir(f"{work}/spool")
        check(not [n for n in leftovers if n.startswith("orvexdal-body-")], "no spool file left behind", leftovers)

        # The block page, served by the service for its own URL.
        code, headers, page = chain.curl("http://blocked.orvexdal.invalid/privacy?Locale=de-DE&rulename=Mobile%20phone")
        check(code == "200" and b"Mobile phone" in page and b"Private Angaben gesperrt" in page,
              "block page served with the item's kind in both languages", code)
        code, _, page = chain.curl("http://blocked.orvexdal.invalid/privacy?rulename=%3Cb%3Ex")
        check(b"<b>x" not in page and b"&lt;b&gt;x" not in page and b"private information" in page,
              "block page shows a link's rulename only when it names a current item")

        if blocking:
            origin.received.clear()
            cases = [
                ("form POST", ["--data", f"name=Ann&phone={SECRET}"], "/form-post"),
                ("GET query, percent-encoded UTF-8", [], "/search?q=" + urllib.parse.quote(SECRET, safe="")),
                ("JSON body", ["-H", "Content-Type: application/json", "--data",
                               json.dumps({"phone": SECRET})], "/api"),
            ]
            for name, args, path in cases:
                code, headers, _ = chain.curl(*args, base + path)
                check(code == "301" and "rulename=Mobile" in location(headers), f"{name}: 301 to the block page",
                      headers)
            leaked = [r for r in origin.received if SECRET.encode() in r[2] or SECRET in urllib.parse.unquote(r[1])]
            check(not leaked, "the origin never received the private text", leaked)

            # A browser: the form submitted by script ends on the block page.
            browser = shutil.which("chromium")
            if browser:
                shot = os.path.join(os.environ.get("CHAIN_ARTIFACTS", work), "blocked-form.png")
                flags = [browser, "--headless", "--disable-gpu", "--no-first-run", "--user-data-dir=" + f"{work}/chromium",
                         f"--proxy-server=http://127.0.0.1:{chain.proxy_port}", "--proxy-bypass-list=<-loopback>",
                         "--virtual-time-budget=15000", "--window-size=900,600"]
                if os.geteuid() == 0:
                    flags.append("--no-sandbox")
                dom = run_group(flags + ["--dump-dom", base + "/form"])
                check("Private information blocked" in dom.stdout and "Mobile phone" in dom.stdout,
                      "Chromium: a form submitted by script ends on the block page", dom.stdout[-1500:] + dom.stderr[-1500:])
                run_group(flags + ["--screenshot=" + shot, base + "/form"])
                check(os.path.exists(shot), "Chromium: screenshot of the block page kept", shot)
                print("     screenshot: " + shot)
            else:
                print("note: chromium is not installed; the browser check is skipped")
            submitted = [r for r in origin.received if r[1] == "/submit"]
            check(not submitted, "the browser's form never reached the origin", submitted)

            # The same text to an exempt site goes through.
            code, _, _ = chain.curl("--data", f"phone={SECRET}", exempt_site + "/exempt")
            got = [r for r in origin.received if r[1] == "/exempt"]
            check(code == "200" and len(got) == 1 and got[0][2] == f"phone={SECRET}".encode(),
                  "an exempt site receives the private text", code)

            # New items published into the running service through its control socket: the next
            # request with the new text is blocked naming the new item, without a restart.
            passport = "X1234567Z"
            code, _, _ = chain.curl("--data", f"doc={passport}", base + "/before-publish")
            check(code == "200", "a text not yet published passes", code)
            published = chain.publish(f"Mobile phone={SECRET}", f"Passport={passport}")
            check(published.returncode == 0 and "stored 2 privacy item(s): Mobile phone, Passport" in published.stdout,
                  "items published through the control socket", published.stdout + published.stderr)
            code, headers, _ = chain.curl("--data", f"doc={passport}", base + "/after-publish")
            check(code == "301" and "rulename=Passport" in location(headers),
                  "the running service blocks the newly published text, naming its item", headers)
            check(not [r for r in origin.received if r[1] == "/after-publish"],
                  "the newly published text never reached the origin")

            # A peer of another account is refused by its credentials, even when the socket's
            # folder and the socket are opened to everybody on purpose.
            if os.geteuid() == 0:
                folder = os.path.dirname(chain.control)
                os.chmod(folder, 0o711)
                os.chmod(chain.control, 0o666)
                try:
                    other = subprocess.run(["runuser", "-u", "nobody", "--", f"{bindir}/sfhost", "items", "set",
                                            "--service", chain.control, "Decoy=harmless-decoy"],
                                           capture_output=True, text=True, timeout=60)
                finally:
                    os.chmod(folder, 0o700)
                    os.chmod(chain.control, 0o600)
                check(other.returncode == 4 and "refused" in other.stderr,
                      "a peer of another account is refused", other.stdout + other.stderr)
                log = open(f"{work}/icap/server.log", errors="replace").read()
                check("refused a connection from uid " in log, "the refusal is logged", log[-500:])
                code, headers, _ = chain.curl("--data", f"doc={passport}", base + "/after-refusal")
                check(code == "301" and "rulename=Passport" in location(headers),
                      "the refused request changed nothing", headers)
            else:
                print("skip: a peer of another account is refused (needs root to run as another account)")

            # A worker that dies is replaced by a fork of the server, which started with the
            # items stored then; the replacement scans with the items published since.
            workers = chain.worker_pids()
            check(len(workers) == 1, "one c-icap worker serves the chain", workers)
            for pid in workers:
                os.kill(pid, signal.SIGKILL)
            deadline = time.time() + 30
            while time.time() < deadline and not [p for p in chain.worker_pids() if p not in workers]:
                time.sleep(0.2)
            replacement = [p for p in chain.worker_pids() if p not in workers]
            check(replacement, "c-icap replaced the killed worker", chain.worker_pids())
            code, headers, _ = chain.curl("--data", f"doc={passport}", base + "/after-replacement")
            check(code == "301" and "rulename=Passport" in location(headers),
                  "a replacement worker blocks the items published before it started", code + " " + headers)
            check(not [r for r in origin.received if r[1] == "/after-replacement"],
                  "the replacement worker let nothing through")
        chain.stop_all()

        # A module that is not a provider: the service is unavailable and, with bypass=off,
        # nothing reaches the origin.
        broken = Chain(bindir, f"{work}/broken")
        chains.append(broken)
        broken.configure(module=f"{bindir}/VxDbg64.so")
        broken.start_all()
        origin.received.clear()
        code, _, _ = broken.curl("--data", "name=Ann", base + "/while-broken")
        check(code.startswith("5") and not origin.received, "no provider: requests refused, origin untouched", code)
        log = open(f"{work}/broken/icap/server.log", errors="replace").read()
        check("the service is unavailable" in log, "no provider: the service says it is unavailable", log[-500:])
    finally:
        for c in chains:
            c.stop_all()
        origin.shutdown()
        alive = [p.pid for c in chains for p in c.procs if p.poll() is None]
        check(not alive, "every process started was stopped", alive)
        if failures:
            for log in ("c-icap.out", "icap/server.log", "squid.out", "squid/cache.log"):
                path = f"{work}/{log}"
                if os.path.exists(path):
                    print(f"--- {log}\n" + open(path, errors="replace").read()[-2000:])
        if os.environ.get("KEEP_CHAIN"):
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("passed" if not failures else f"{len(failures)} check(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
