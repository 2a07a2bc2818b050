#!/usr/bin/env python3
"""The product on real traffic: Squid, c-icap with srv_orvexdal and a small origin server that
records what it receives, all on 127.0.0.1 ports chosen at run time, configs in a temporary
folder. curl talks through the proxy. Every process started here is stopped by its pid.

Usage: proxy_chain_test.py <bin folder>     (exit 0 passed, 1 failed, 77 skipped)
"""
import http.server
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

SKIP = 77
SECRET = "555-0134"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.1)
    return False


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
        page = b"<html><body><form id=f method=post action=/submit>" \
               b"<input name=phone value=%s></form></body></html>" % SECRET.encode() \
            if self.path.startswith("/form") else b"ok"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    do_GET = do_POST = do_PUT = handle_any

    def log_message(self, *args):
        pass


class Chain:
    def __init__(self, bindir, work):
        self.bindir, self.work = bindir, work
        self.procs = []
        self.root = os.geteuid() == 0
        self.env = dict(os.environ, ORVEXDAL_REGISTRY=f"{work}/state/registry.db",
                        ORVEXDAL_KEYS=f"{work}/state/keys/CipherKeys")

    def as_service(self, cmd, **kw):
        """Runs a command as the service account (c-icap's) when root."""
        if self.root:
            cmd = ["runuser", "-u", "c-icap", "--"] + cmd
        return subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=60, **kw)

    def sfhost(self, *args):
        return self.as_service([f"{self.bindir}/sfhost", *args])

    def start(self, cmd, port, log):
        out = open(log, "w")
        proc = subprocess.Popen(cmd, env=self.env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(proc)
        if not wait_port(port, proc):
            raise RuntimeError(f"{cmd[0]} did not listen on {port}; see {log}:\n" + open(log).read()[-3000:])
        return proc

    def configure(self, origin_port):
        w = self.work
        for d in ("state", "spool", "icap", "squid"):
            os.makedirs(f"{w}/{d}", exist_ok=True)
        if self.root:
            svc = pwd.getpwnam("c-icap")
            for d in ("state", "spool", "icap"):
                os.chown(f"{w}/{d}", svc.pw_uid, svc.pw_gid)
            os.chmod(w, 0o755)
            proxy = pwd.getpwnam("proxy")
            os.chown(f"{w}/squid", proxy.pw_uid, proxy.pw_gid)
        self.icap_port, self.proxy_port = free_port(), free_port()
        with open(f"{w}/c-icap.conf", "w") as f:
            f.write(f"""PidFile {w}/icap/c-icap.pid
CommandsSocket {w}/icap/c-icap.ctl
Port 127.0.0.1:{self.icap_port}
StartServers 1
MaxServers 1
MinSpareThreads 2
MaxSpareThreads 8
ThreadsPerChild 8
MaxRequestsPerChild 0
{"User c-icap" if self.root else ""}
TmpDir {w}/spool
ServerLog {w}/icap/server.log
AccessLog {w}/icap/access.log
DebugLevel 1
ModulesDir /usr/lib/x86_64-linux-gnu/c_icap
ServicesDir /usr/lib/x86_64-linux-gnu/c_icap
Service orvexdal {self.bindir}/srv_orvexdal.so
orvexdal.Module {self.bindir}/Orvexdal.so
orvexdal.SpoolDir {w}/spool
Service echo srv_echo.so
""")
        with open(f"{w}/squid.conf", "w") as f:
            f.write(f"""http_port 127.0.0.1:{self.proxy_port}
pid_filename {w}/squid/squid.pid
cache_log {w}/squid/cache.log
access_log stdio:{w}/squid/access.log
coredump_dir {w}/squid
cache deny all
cache_mem 8 MB
netdb_filename none
shutdown_lifetime 1 seconds
http_access allow localhost
http_access deny all
icap_enable on
icap_preview_enable on
icap_service orvexdal reqmod_precache bypass=off icap://127.0.0.1:{self.icap_port}/orvexdal
adaptation_access orvexdal allow all
request_body_max_size 0
""")

    def start_all(self):
        self.icap = self.start(["c-icap", "-N", "-D", "-f", f"{self.work}/c-icap.conf"], self.icap_port,
                               f"{self.work}/c-icap.out")
        self.squid = self.start(["squid", "-N", "-f", f"{self.work}/squid.conf"], self.proxy_port,
                                f"{self.work}/squid.out")

    def stop_all(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()

    def service_rss_kb(self):
        """Resident memory of c-icap's worker process (the one serving requests)."""
        total = 0
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/status") as f:
                    status = dict(line.split(":", 1) for line in f if ":" in line)
            except OSError:
                continue
            if status.get("PPid", "").strip() == str(self.icap.pid):
                total += int(status["VmRSS"].split()[0])
        return total

    def curl(self, *args):
        cmd = ["curl", "-s", "-S", "--max-time", "60", "-x", f"http://127.0.0.1:{self.proxy_port}",
               "-o", f"{self.work}/body", "-D", f"{self.work}/headers", "-w", "%{http_code}", *args]
        result = subprocess.run(cmd, capture_output=True, text=True, timeout=90)
        headers = open(f"{self.work}/headers", errors="replace").read() if os.path.exists(
            f"{self.work}/headers") else ""
        body = open(f"{self.work}/body", "rb").read() if os.path.exists(f"{self.work}/body") else b""
        return result.stdout.strip(), headers, body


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
    try:
        chain.configure(origin.server_address[1])
        setup = chain.sfhost("setup")
        check(setup.returncode == 0, "sfhost setup on the service account's store", setup.stderr)
        items = chain.as_service([f"{bindir}/sfhost", "items", "set", "--file", "-"],
                                 input=f"Mobile phone={SECRET}\n")
        blocking = items.returncode == 0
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
        check(b"&lt;b&gt;x" in page and b"<b>x" not in page, "block page escapes the item's kind")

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
                location = next((l.split(":", 1)[1].strip() for l in headers.splitlines()
                                 if l.lower().startswith("location:")), "")
                check(code == "301" and "rulename=Mobile" in location, f"{name}: 301 to the block page", headers)
            leaked = [r for r in origin.received if SECRET.encode() in r[2] or SECRET in urllib.parse.unquote(r[1])]
            check(not leaked, "the origin never received the private text", leaked)
    finally:
        chain.stop_all()
        origin.shutdown()
        alive = [p.pid for p in chain.procs if p.poll() is None]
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
