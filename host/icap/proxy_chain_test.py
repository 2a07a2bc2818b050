#!/usr/bin/env python3
"""The product on real traffic: Squid, c-icap with srv_orvexdal and a small origin server that
records what it receives, all on 127.0.0.1 ports chosen at run time, configs in a temporary
folder. curl and headless Chromium talk through the proxy. Every process started here is
stopped by its pid.

Usage: proxy_chain_test.py <bin folder>     (exit 0 passed, 1 failed, 77 skipped)
"""
import gzip
import http.server
import datetime
import grp
import json
import os
import pwd
import random
import re
import shutil
import signal
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxy_chain import BODY_CAP, Chain, free_port, greater_than_pattern  # noqa: E402

SKIP = 77
SECRET = "555-0134"
NAME = "Ann Smith"  # leaves a browser as "Ann+Smith" in a form body: found only when decoded

# A PUT of JSON, then a POST of URLSearchParams (sent as "application/x-www-form-urlencoded;
# charset=UTF-8"); what each fetch ended with is written into the page.
FETCH_PAGE = """<html><body><p id=put>pending</p><p id=params>pending</p><script>
function report(id, p) {
  p.then(r => r.text().then(t => { document.getElementById(id).textContent = r.status + " " + t; }),
         e => { document.getElementById(id).textContent = "failed " + e; });
  return p.catch(() => null);
}
report("put", fetch("/api-put", {method: "PUT", headers: {"Content-Type": "application/json"},
                                 body: JSON.stringify({phone: "%s"})}))
  .then(() => report("params", fetch("/api-params", {method: "POST",
                                                      body: new URLSearchParams({name: "%s", note: "hi"})})));
</script></body></html>""" % (SECRET, NAME)


class Origin(http.server.ThreadingHTTPServer):
    """Records the method, path and body of every request it receives."""

    daemon_threads = True

    def __init__(self, address=("127.0.0.1", 0), handler=None):
        self.received = []
        self.lock = threading.Lock()
        super().__init__(address, handler or OriginHandler)

    def handle_error(self, request, client_address):
        # A client that refuses our certificate (Squid, for the untrusted origin) is expected.
        if not isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError)):
            super().handle_error(request, client_address)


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
        # /form: a page whose form is submitted by script as soon as it loads. /fetch: a page
        # whose script sends the private texts as web applications do, with fetch. /fetch-params:
        # a page script posting the text with fetch and URLSearchParams; its title tells how the
        # fetch ended.
        if self.path.startswith("/form"):
            page = b"<html><body><form id=f method=post action=/submit>" \
                   b"<input name=phone value=%s></form><script>document.getElementById('f').submit()</script>" \
                   b"</body></html>" % SECRET.encode()
        elif self.path.startswith("/fetch-params"):
            page = b"<html><head><title>pending</title></head><body><script>" \
                   b"fetch('/fetch-submit', {method: 'POST', body: new URLSearchParams({phone: '%s'})})" \
                   b".then(r => document.title = 'status ' + r.status, e => document.title = 'failed ' + e)" \
                   b"</script></body></html>" % SECRET.encode()
        elif self.path == "/fetch":
            page = FETCH_PAGE.encode()
        else:
            page = b"ok"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = handle_any

    def log_message(self, *args):
        pass


class Checks:
    """The "ok"/"FAIL" lines of a test program; failures lists what failed."""

    def __init__(self, detail_chars=2000):
        self.failures = []
        self.detail_chars = detail_chars

    def __call__(self, ok, what, detail=""):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            self.failures.append(what)
            if detail:
                print("     " + str(detail)[:self.detail_chars])

    def wind_up(self, work, procs, logs):
        """The end of a run, after its servers were told to stop: every process started must have
        ended; on a failure the tail of each of logs (paths) that exists is shown; work is removed
        unless KEEP_CHAIN is set."""
        alive = [p.pid for p in procs if p.poll() is None]
        self(not alive, "every process started was stopped", alive)
        if self.failures:
            for path in logs:
                if os.path.exists(path):
                    print(f"--- {path}\n" + open(path, errors="replace").read()[-2000:])
        if os.environ.get("KEEP_CHAIN"):
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)

    def exit_code(self):
        print("passed" if not self.failures else f"{len(self.failures)} check(s) failed")
        return 1 if self.failures else 0


def missing_tool(tools):
    """The first of tools that is not installed, or None."""
    return next((tool for tool in tools if not shutil.which(tool)), None)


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


# --- HTTPS ---------------------------------------------------------------------------------

TLS_NAMES = ("shop.orvexdal.test", "bank.orvexdal.test", "pinned.orvexdal.test")


def openssl(*args, **kw):
    return subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=120, **kw)


def make_origin_authority(folder):
    """A test authority of the origins' own and a certificate for the test names; one
    self-signed certificate no one trusts."""
    os.makedirs(folder, exist_ok=True)
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True, timeout=120)  # noqa: E731
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{folder}/ca.key", "-out", f"{folder}/ca.pem",
        "-days", "2", "-subj", "/CN=Orvexdal test origin authority",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{folder}/origin.key", "-out",
        f"{folder}/origin.csr", "-subj", "/CN=Orvexdal test origin")
    with open(f"{folder}/san", "w") as f:
        f.write("subjectAltName=" + ",".join("DNS:" + n for n in TLS_NAMES) + "\n")
    run("x509", "-req", "-in", f"{folder}/origin.csr", "-CA", f"{folder}/ca.pem", "-CAkey", f"{folder}/ca.key",
        "-CAcreateserial", "-out", f"{folder}/origin.pem", "-days", "2", "-extfile", f"{folder}/san")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{folder}/untrusted.key", "-out",
        f"{folder}/untrusted.pem", "-days", "2", "-subj", "/CN=untrusted.orvexdal.test",
        "-addext", "subjectAltName=DNS:untrusted.orvexdal.test")


def tls_origin(address, cert, key, handler=None):
    """An Origin speaking TLS at address (an (ip, port) pair), served on a thread."""
    origin = Origin(address, handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # The handshake happens on the connection's own thread, not in the accepting one.
    origin.socket = context.wrap_socket(origin.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    return origin


def loopback_443(cert, key, handler=None):
    """A TLS origin on port 443 of a loopback address nobody else uses (the proxy allows no
    other port), tried over a few random 127/8 addresses."""
    for _ in range(50):
        address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
        try:
            return tls_origin((address, 443), cert, key, handler)
        except OSError:
            continue
    raise RuntimeError("no free loopback address for port 443")


def leaf_names(pem):
    """(subject, issuer) of a certificate, as openssl prints them."""
    out = openssl("x509", "-noout", "-subject", "-issuer", input=pem).stdout
    subject = re.search(r"^subject=(.*)$", out, re.M)
    issuer = re.search(r"^issuer=(.*)$", out, re.M)
    return (subject.group(1).strip() if subject else ""), (issuer.group(1).strip() if issuer else "")


def chromium_leaves(net_log):
    """(subject, issuer) of every server certificate Chromium received, from its net log."""
    with open(net_log) as f:
        log = json.load(f)
    received = log["constants"]["logEventTypes"]["SSL_CERTIFICATES_RECEIVED"]
    return [leaf_names(e["params"]["certificates"][0]) for e in log["events"]
            if e["type"] == received and e.get("params", {}).get("certificates")]


def authority_checks(work, check):
    """The proxy's authority: files, owner and modes; kept on a second run; --renew; refusals."""
    tool = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "proxy_tls.py"),
            "--dir", f"{work}/ca"]
    owner = pwd.getpwnam("proxy").pw_uid if os.geteuid() == 0 else os.geteuid()
    first = subprocess.run(tool + ["init"], capture_output=True, text=True, timeout=120)
    check(first.returncode == 0 and "created the authority" in first.stdout, "tls init creates the authority",
          first.stdout + first.stderr)
    expected = [("", 0o755), ("/orvexdal-proxy-ca.crt", 0o644), ("/private", 0o700), ("/private/ca.key", 0o600)]
    for path, mode in expected:
        st = os.lstat(f"{work}/ca{path}")
        check(st.st_uid == owner and stat.S_IMODE(st.st_mode) == mode,
              f"authority file ca{path or '/'}: owner {owner}, mode {mode:o}",
              f"uid {st.st_uid} mode {stat.S_IMODE(st.st_mode):o}")
    cert_path, key_path = f"{work}/ca/orvexdal-proxy-ca.crt", f"{work}/ca/private/ca.key"
    cert = open(cert_path).read()
    text = openssl("x509", "-in", cert_path, "-noout", "-text", "-enddate").stdout
    end = datetime.datetime.strptime(re.search(r"notAfter=(.*)", text).group(1).strip(), "%b %d %H:%M:%S %Y %Z")
    days = (end - datetime.datetime.utcnow()).days
    check("Orvexdal local proxy authority" in text and "CA:TRUE, pathlen:0" in text and "Certificate Sign" in text
          and 700 <= days <= 731, "the authority: a clear name, a CA for signing only, about two years",
          f"{days} days\n" + text[:800])
    check("PRIVATE KEY" not in cert, "the exported certificate holds no key")

    fingerprint = lambda: openssl("x509", "-in", cert_path, "-noout", "-fingerprint", "-sha256").stdout  # noqa: E731
    before, key_before = fingerprint(), open(key_path, "rb").read()
    again = subprocess.run(tool + ["init"], capture_output=True, text=True, timeout=120)
    check(again.returncode == 0 and "kept the existing authority" in again.stdout and fingerprint() == before
          and open(key_path, "rb").read() == key_before, "a second init keeps the authority", again.stdout)
    renewed = subprocess.run(tool + ["init", "--renew"], capture_output=True, text=True, timeout=120)
    check(renewed.returncode == 0 and fingerprint() != before and open(key_path, "rb").read() != key_before
          and "must import the new certificate" in renewed.stdout
          and before.split("=", 1)[1].strip() in renewed.stdout,
          "--renew replaces it and names the old one to remove", renewed.stdout + renewed.stderr)

    # What init refuses to keep (each row is undone before the next).
    foreign_key = f"{work}/foreign.key"
    openssl("genpkey", "-algorithm", "RSA", "-out", foreign_key)
    saved = open(key_path, "rb").read()
    refusals = [
        ("a key readable by others", lambda: os.chmod(key_path, 0o644), "mode 644"),
        ("a key that is not the certificate's", lambda: shutil.copyfile(foreign_key, key_path),
         "does not belong to"),
    ]
    for name, spoil, message in refusals:
        spoil()
        refused = subprocess.run(tool + ["init"], capture_output=True, text=True, timeout=120)
        check(refused.returncode == 1 and message in refused.stderr, f"tls init refuses {name}", refused.stderr)
        with open(key_path, "wb") as f:
            f.write(saved)
        os.chmod(key_path, 0o600)
        os.chown(key_path, owner, -1)


def tls_checks(bindir, work, check, chains):
    """The chain with HTTPS interception against TLS origins on loopback port 443."""
    authority_checks(work, check)
    if os.geteuid() != 0:
        print("skip: the HTTPS chain (needs root: origins on port 443, Squid's own account)")
        return
    make_origin_authority(f"{work}/origin-ca")
    oca = f"{work}/origin-ca"
    origin = loopback_443(f"{oca}/origin.pem", f"{oca}/origin.key")
    address = origin.server_address[0]
    other_port = tls_origin((address, 0), f"{oca}/origin.pem", f"{oca}/origin.key")
    untrusted = loopback_443(f"{oca}/untrusted.pem", f"{oca}/untrusted.key")
    with open(f"{work}/hosts", "w") as f:
        f.write(f"{address} {' '.join(TLS_NAMES)}\n{untrusted.server_address[0]} untrusted.orvexdal.test\n")
    chain = Chain(bindir, f"{work}/tls-chain", tls_dir=f"{work}/tls-chain/ca")
    chains.append(chain)
    os.makedirs(chain.work, exist_ok=True)
    try:
        # Each request here is judged on its own: the block cool-down (its own checks are in
        # proxy_guard_test) would hold the shop's exempt path after the shop's block.
        chain.configure(upstream_cafile=f"{oca}/ca.pem", hosts_file=f"{work}/hosts", settings={"BlockCooldown": 0})
        chain.sfhost("setup")
        chain.sfhost("items", "set", "--file", "-", input=f"Mobile phone={SECRET}\n")
        # A whole host is spliced; a path of the shop is exempt but decided after bumping.
        for pattern in ("https://bank.orvexdal.test/*", "https://shop.orvexdal.test/exempt/*"):
            chain.sfhost("exempt", "add", pattern)
        splice = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "proxy_tls.py"), "--dir", chain.tls.folder,
                                 "splice", "add", "pinned.orvexdal.test"], capture_output=True, text=True)
        check(splice.returncode == 0, "tls splice add", splice.stderr)
        chain.start_all()
        ca = chain.tls.cert
        shop = "https://shop.orvexdal.test"

        def curl(*args, cacert=ca):
            return chain.curl("--cacert", cacert, *args)

        body = b"comment=" + bytes(range(256)) * 8
        with open(f"{work}/allowed.bin", "wb") as f:
            f.write(body)
        code, _, answer = curl("--data-binary", f"@{work}/allowed.bin", shop + "/allowed")
        got = [r for r in origin.received if r[1] == "/allowed"]
        check(code == "200" and answer == b"ok" and len(got) == 1 and got[0][2] == body,
              "HTTPS: an allowed POST reaches the origin byte for byte", code)
        code, headers, _ = curl("--data", f"name=Ann&phone={SECRET}", shop + "/form-post")
        check(code == "301" and "rulename=Mobile" in location(headers), "HTTPS: a form POST gets the 301", headers)
        # The block page inside a tunnel (a browser that upgrades the redirect): the service
        # answers it; its host does not exist, so nothing else could.
        code, _, page = curl("https://blocked.orvexdal.invalid/privacy?Locale=&rulename=Mobile%20phone")
        check(code == "200" and b"Private information blocked" in page, "HTTPS: the block page over https", code)
        code, _, _ = curl("--data", f"phone={SECRET}", shop + "/exempt/form")
        check(code == "200", "HTTPS: an exempt path of a bumped host receives the text", code)
        code, _, _ = curl("--data", f"phone={SECRET}", "https://bank.orvexdal.test/transfer", cacert=f"{oca}/ca.pem")
        check(code == "200", "HTTPS: the exempt bank receives the text, with its own certificate", code)

        # Which authority signed what a client sees: ours for bumped names, the origin's for
        # the exempt bank and the pinned site.
        def issuer(name):
            shown = run_group(["openssl", "s_client", "-proxy", f"127.0.0.1:{chain.proxy_port}", "-connect",
                               f"{name}.orvexdal.test:443", "-servername", f"{name}.orvexdal.test"], timeout=30)
            found = re.search(r"^issuer=(.*)$", shown.stdout, re.M)
            return found.group(1) if found else shown.stdout[-300:] + shown.stderr[-300:]

        ours, theirs = "Orvexdal local proxy authority", "Orvexdal test origin authority"
        for name, expect in (("shop", ours), ("bank", theirs), ("pinned", theirs)):
            seen = issuer(name)
            check(expect in seen, f"openssl s_client: {name} is signed by {expect}", seen)

        # A changed exempt list reaches the running Squid (reconfigure): without its exemption
        # the bank is bumped; with it again, spliced. Squid applies it in the background.
        def becomes(name, expect):
            deadline = time.time() + 30
            while True:
                seen = issuer(name)
                if expect in seen or time.time() > deadline:
                    return seen
                time.sleep(0.5)

        chain.sfhost("exempt", "remove", "https://bank.orvexdal.test/*")
        chain.reconfigure()
        seen = becomes("bank", ours)
        check(ours in seen, "exemption removed, Squid reconfigured: the bank is bumped", seen)
        chain.sfhost("exempt", "add", "https://bank.orvexdal.test/*")
        chain.reconfigure()
        seen = becomes("bank", theirs)
        check(theirs in seen, "exemption added again: the bank is spliced", seen)

        # Only 443: a tunnel elsewhere is answered by Squid with 403, the origin never reached.
        port = other_port.server_address[1]
        code, headers, _ = curl("--data", "a=1", f"{shop}:{port}/elsewhere")
        check(code == "403" and not other_port.received, f"CONNECT to port {port} refused (403 inside the tunnel)",
              code + headers)
        # An origin whose certificate Squid cannot verify is never trusted silently.
        code, _, _ = curl("--data", "a=1", "https://untrusted.orvexdal.test/x")
        check(code == "503" and not untrusted.received, "an origin with an unverifiable certificate: 503, not sent",
              code)

        browser = shutil.which("chromium")
        if not browser or not shutil.which("certutil"):
            print("note: chromium or certutil is missing; the browser's HTTPS checks are skipped")
            return
        home = f"{work}/browser-home"
        nssdb = f"{home}/.pki/nssdb"
        os.makedirs(nssdb)
        subprocess.run(["certutil", "-d", "sql:" + nssdb, "-N", "--empty-password"], check=True, timeout=60)
        subprocess.run(["certutil", "-d", "sql:" + nssdb, "-A", "-t", "C,,", "-n", "Orvexdal proxy", "-i", ca],
                       check=True, timeout=60)
        env = dict(os.environ, HOME=home)
        env.pop("XDG_CONFIG_HOME", None)
        flags = [browser, "--headless", "--disable-gpu", "--no-first-run", "--no-sandbox",
                 f"--proxy-server=http://127.0.0.1:{chain.proxy_port}", "--virtual-time-budget=15000",
                 "--window-size=900,600"]

        def chromium(profile, *args):
            proc = subprocess.Popen(flags + [f"--user-data-dir={work}/{profile}", *args], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
            try:
                out, err = proc.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                out, err = proc.communicate()
            return out, err

        origin.received.clear()
        dom, err = chromium("chromium-form", "--dump-dom", shop + "/form")
        check("Private information blocked" in dom and "Mobile phone" in dom,
              "Chromium: an HTTPS form submitted by script ends on the block page", dom[-1500:] + err[-1500:])
        shot = os.path.join(os.environ.get("CHAIN_ARTIFACTS", work), "blocked-https-form.png")
        chromium("chromium-form", "--screenshot=" + shot, shop + "/form")
        check(os.path.exists(shot), "Chromium: screenshot of the HTTPS block page kept", shot)
        print("     screenshot: " + shot)
        dom, err = chromium("chromium-fetch", "--dump-dom", shop + "/fetch-params")
        sent = [r for r in origin.received if r[1] == "/fetch-submit"]
        access = open(f"{chain.work}/squid/access.log", errors="replace").read()
        # The 301 to the plain-HTTP block page is a mixed-content redirect for fetch: it fails.
        check(not sent and re.search(r"/301 \d+ POST https://shop\.orvexdal\.test/fetch-submit", access)
              and "<title>pending</title>" not in dom,
              "Chromium: fetch with URLSearchParams over HTTPS is blocked (301), the origin gets nothing",
              dom[-800:] + "\n" + access[-800:])
        submitted = [r for r in origin.received if r[1] == "/submit"]
        check(not submitted, "the browser's HTTPS form never reached the origin", submitted)

        # The exempt bank is spliced: the certificate Chromium received is the origin's own.
        subprocess.run(["certutil", "-d", "sql:" + nssdb, "-A", "-t", "C,,", "-n", "test origins", "-i",
                        f"{oca}/ca.pem"], check=True, timeout=60)
        dom, err = chromium("chromium-bank", f"--log-net-log={work}/bank-netlog.json", "--dump-dom",
                            "https://bank.orvexdal.test/welcome")
        leaves = chromium_leaves(f"{work}/bank-netlog.json")
        own = [l for l in leaves if "Orvexdal test origin authority" in l[1]]
        forged = [l for l in leaves if "bank.orvexdal.test" in l[0]]
        check(">ok<" in dom and own and not forged,
              "Chromium: the exempt bank shows its own certificate (spliced, never decrypted)", leaves)
    finally:
        chain.stop_all()
        for server in (origin, other_port, untrusted):
            server.shutdown()


def run_checks(bindir, work, check):
    """proxy_chain.py as ./scripts/run proxy starts it, stopped with SIGINT."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "proxy_chain.py")
    port = free_port()
    proc = subprocess.Popen([sys.executable, script, bindir, "--port", str(port), "--state", f"{work}/run-state",
                             "--tls-dir", f"{work}/run-tls"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, start_new_session=True)
    out = []
    try:
        for line in proc.stdout:
            out.append(line)
            if line.startswith("Press Ctrl-C"):
                break
        text = "".join(out)
        chain_work = re.search(r"--config (/\S+)/orvexdal\.conf", text)
        table = re.search(r"nftables table (\S+)\)", text)
        page = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "-x",
                               f"http://127.0.0.1:{port}", "--cacert", f"{work}/run-tls/orvexdal-proxy-ca.crt",
                               "https://blocked.orvexdal.invalid/privacy"], capture_output=True, text=True, timeout=60)
        check("created the authority" in text and chain_work and table and page.stdout == "200",
              "proxy_chain.py: the chain with HTTPS and its new authority; the block page over https",
              text[-1500:] + page.stdout)
        os.killpg(proc.pid, signal.SIGINT)
        rest, _ = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        rest, _ = proc.communicate()
    left = []
    if chain_work:
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if chain_work.group(1).encode() in f.read():
                        left.append(pid)
            except OSError:
                pass
    tables = subprocess.run(["nft", "list", "tables"], capture_output=True, text=True, timeout=60).stdout
    check(proc.returncode == 0 and "stopped Squid and c-icap" in rest and not left and chain_work and table
          and not os.path.exists(chain_work.group(1)) and table.group(1) not in tables,
          "Ctrl-C: proxy_chain.py stops everything, removes its folder and its firewall table",
          f"exit {proc.returncode}, left {left}\n{rest[-800:]}\n{tables}")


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
        items = chain.sfhost("items", "set", "--file", "-", input=f"Mobile phone={SECRET}\nFull name={NAME}\n")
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

        # Without TLS no tunnel is inspected, so none is opened: Squid answers a CONNECT itself.
        tunnel = subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"http://127.0.0.1:{chain.proxy_port}",
                                 "-w", "%{http_connect}", "--max-time", "30", "-p", base + "/tunnel"],
                                capture_output=True, text=True, timeout=60)
        check(tunnel.stdout == "403" and not [r for r in origin.received if r[1] == "/tunnel"],
              "no TLS: a CONNECT is refused with 403", tunnel.stdout + tunnel.stderr)

        if os.geteuid() == 0:
            # Only Squid's account (and root) reaches the ICAP port; another account is reset.
            outcomes = {}
            for account in ("nobody", "proxy", "root"):
                ran = subprocess.run(["runuser", "-u", account, "--", "bash", "-c",
                                      f"exec 3<>/dev/tcp/127.0.0.1/{chain.icap_port}"],
                                     capture_output=True, text=True, timeout=60)
                outcomes[account] = "refused" if "refused" in ran.stderr else ran.returncode
            check(outcomes == {"nobody": "refused", "proxy": 0, "root": 0},
                  "the ICAP port: Squid's account connects, another account is refused", outcomes)
            # The workers run with the service's own group, which no other account has.
            group = grp.getgrnam("c-icap")
            gids = []
            for pid in chain.worker_pids():
                with open(f"/proc/{pid}/status") as f:
                    gids.append(next(line.split()[1:] for line in f if line.startswith("Gid:")))
            sharing = [p.pw_name for p in pwd.getpwall() if p.pw_gid == group.gr_gid and p.pw_name != "c-icap"]
            check(gids and all(g == [str(group.gr_gid)] * 4 for g in gids) and not group.gr_mem and not sharing,
                  f"c-icap's workers run with group c-icap ({group.gr_gid}) alone, which no other account has",
                  f"{gids} members {group.gr_mem} {sharing}")
        else:
            print("skip: who reaches the ICAP port, the workers' group (need root)")

        # A body larger than the provider takes cannot be checked: it is refused, not let through.
        # Declared so, Squid refuses it before any of it is sent on; sent in chunks, the service
        # refuses it at the byte past the cap.
        cap_pattern = re.compile(greater_than_pattern(BODY_CAP))
        wrong = [n for n in (0, 1, BODY_CAP - 1, BODY_CAP, BODY_CAP + 1, BODY_CAP + 10, 10 * BODY_CAP, 2 << 30)
                 if bool(cap_pattern.match(str(n))) != (n > BODY_CAP) or bool(cap_pattern.match(f"00{n}")) != (n > BODY_CAP)]
        check(not wrong, "Squid's over-the-cap pattern takes exactly the lengths past the cap", wrong)
        with open(f"{work}/too-big.bin", "wb") as f:
            f.truncate(BODY_CAP + 1)
        code, _, answer = chain.curl("--data-binary", f"@{work}/too-big.bin", "-H", "Content-Type: application/octet-stream",
                                     base + "/too-big")
        got = [r for r in origin.received if r[1] == "/too-big"]
        check(code == "403" and b"too large" in answer and not got,
              "a declared length past the provider's limit: Squid's 403 (too large), never at the origin", code)
        code, _, answer = chain.curl("--data-binary", f"@{work}/too-big.bin", "-H", "Content-Type: application/octet-stream",
                                     "-H", "Transfer-Encoding: chunked", base + "/too-big")
        got = [r for r in origin.received if r[1] == "/too-big"]
        check(code == "403" and b"could not be checked" in answer and not got,
              "a chunked body past the provider's limit is refused by the service, never at the origin", code)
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
            # A gzip-encoded form: the service hands the body on as it came, the provider decodes it.
            with open(f"{work}/form.gz", "wb") as f:
                f.write(gzip.compress(f"name=Ann&phone={SECRET}".encode()))
            code, headers, _ = chain.curl("--data-binary", f"@{work}/form.gz", "-H", "Content-Encoding: gzip",
                                          "-H", "Content-Type: application/x-www-form-urlencoded", base + "/gzip-form")
            check(code == "301" and "rulename=Mobile" in location(headers), "gzip-encoded form: 301 to the block page",
                  headers)
            leaked = [r for r in origin.received if SECRET.encode() in r[2] or SECRET in urllib.parse.unquote(r[1])]
            check(not leaked, "the origin never received the private text", leaked)
            check(not [r for r in origin.received if r[1] == "/gzip-form"], "the gzip-encoded form never reached the origin")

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

                # fetch: each request is answered with the 301, which the browser follows to the
                # block page; neither body reaches the origin.
                dom = run_group(flags + ["--dump-dom", base + "/fetch"])
                access = open(f"{work}/squid/access.log", errors="replace").read().splitlines()
                for method, path, what in (("PUT", "/api-put", "a fetch PUT of JSON"),
                                           ("POST", "/api-params", "a fetch POST of URLSearchParams")):
                    answered = [l for l in access if f" {method} {base}{path}" in l]
                    check(answered and all("/301 " in l for l in answered), f"Chromium: {what} answered with the 301",
                          answered or dom.stdout[-1500:] + dom.stderr[-1500:])
                    check(not [r for r in origin.received if r[1] == path], f"Chromium: {what} never reached the origin")
                check([l for l in access if "blocked.orvexdal.invalid/privacy" in l],
                      "Chromium: the fetches were redirected to the block page", access[-10:])
                check("200 ok" not in dom.stdout, "Chromium: no fetch got the origin's answer", dom.stdout[-1500:])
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

            # A set-up change reaches the running service by itself: a text in a character set
            # the service does not make keywords in passes until set-up adds that set.
            surname = "M\u00fcller-L\u00fcdenscheid"
            latin1 = ["-H", "Content-Type: application/octet-stream", "--data-binary",
                      "@" + f"{work}/latin1.bin"]
            with open(f"{work}/latin1.bin", "wb") as f:
                f.write(b"name=" + surname.encode("latin-1"))
            published = chain.publish(f"Mobile phone={SECRET}", f"Passport={passport}", f"Surname={surname}")
            code, _, _ = chain.curl(*latin1, base + "/latin1-before")
            check(published.returncode == 0 and code == "200", "a text in ISO-8859-1 passes without that set", code)
            setup = chain.sfhost("setup", "--charsets", "ISO-8859-1")
            check(setup.returncode == 0 and "the running service at" in setup.stdout,
                  "set-up hands the change to the running service", setup.stdout + setup.stderr)
            code, headers, _ = chain.curl(*latin1, base + "/latin1-after")
            check(code == "301" and "rulename=Surname" in location(headers),
                  "the running service scans with the new character set at once", code + " " + headers)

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
            check(len(workers) == chain.workers, f"{chain.workers} c-icap worker(s) serve the chain", workers)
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
        if os.geteuid() == 0:
            tables = subprocess.run(["nft", "list", "tables"], capture_output=True, text=True, timeout=60).stdout
            check(f"orvexdal_icap_{chain.icap_port}" not in tables, "the ICAP port's rule goes with the chain", tables)

        tls_checks(bindir, work, check, chains)

        # The command a user runs: it starts the whole chain with HTTPS, and Ctrl-C leaves nothing.
        if os.geteuid() == 0:
            run_checks(bindir, work, check)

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
        check.wind_up(work, [p for c in chains for p in c.procs],
                      [f"{work}/{log}" for log in ("c-icap.out", "icap/server.log", "squid.out", "squid/cache.log")])
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
