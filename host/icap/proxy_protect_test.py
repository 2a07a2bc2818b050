#!/usr/bin/env python3
"""A protected account on real traffic: a throwaway account made (and removed) here, origins on a
loopback address with names in a hosts file, the chain with HTTPS interception, and the account's
own programs (curl and headless Chromium with a fresh home and no proxy setting) sending forms.
The account is protected, checked, the chain stopped and started again, then unprotected, all
with proxy_protect.py as the parent runs it.

Usage: proxy_protect_test.py <bin folder>     (exit 0 passed, 1 failed, 77 skipped)
Needs root (accounts, nftables, ports below 1024); exit 77 when it is not, or a tool is missing.
"""
import json
import os
import pwd
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from proxy_chain import Chain, free_port  # noqa: E402
from proxy_chain_test import (SECRET, Checks, Origin, location, make_origin_authority,  # noqa: E402
                              missing_tool, tls_origin)
from proxy_protect import (BLOCK_PAGE_ADDRESS, CERT_NICK, DEFAULT_BLOCK_HOST, HOSTS, HOSTS_MARK,  # noqa: E402
                           SYSTEM_CA, TABLE, ProtectError, hosts_entry, load)

SKIP = 77
# The account cannot run a Python kept in root's home (pyenv): the system's own.
SYSTEM_PYTHON = "/usr/bin/python3"
NAME = "shop.orvexdal.test"
BANK = "bank.orvexdal.test"  # an exempt whole host: spliced, never decrypted
TOOLS = ("ip", "squid", "c-icap", "curl", "nft", "useradd", "userdel", "runuser", "certutil", "update-ca-certificates",
         "openssl", "chromium", SYSTEM_PYTHON)


def protect_cmd(state, tls_dir, *args):
    return subprocess.run([sys.executable, os.path.join(HERE, "proxy_protect.py"), "--state", state, "--tls-dir",
                           tls_dir, *args], capture_output=True, text=True, timeout=300)


def as_account(account, *cmd, timeout=90):
    return subprocess.run(["runuser", "-u", account, "--", *cmd], capture_output=True, text=True, timeout=timeout,
                          cwd="/")


def curl_as(account, address, *args):
    """curl as account, no proxy setting, names resolved to address; (code, headers, exit)."""
    done = as_account(account, "curl", "-s", "-S", "--max-time", "30", "--noproxy", "*", "-o", "/dev/null",
                      "-D", "-", "-w", "\n%{http_code}", "--resolve", f"{NAME}:80:{address}",
                      "--resolve", f"{NAME}:443:{address}", *args)
    head, _, code = done.stdout.rpartition("\n")
    return code.strip(), head, done.returncode


def free_loopback_address(ports):
    """A 127/8 address where nothing listens on ports (TCP and UDP 443)."""
    for _ in range(50):
        address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
        try:
            for port in ports:
                with socket.socket() as s:
                    s.bind((address, port))
            return address
        except OSError:
            continue
    raise RuntimeError("no free loopback address")


class UdpListener:
    """Counts the datagrams that reach (address, 443)."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 443))
        self.got = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                self.got.append(self.sock.recvfrom(2048)[0])
            except OSError:
                return


UDP_PROBE = """import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
s.connect((sys.argv[1], 443))
try:
    s.send(b"quic?")
    s.recv(100)
    print("answered")
except socket.timeout:
    print("sent")
except OSError as e:
    print("refused " + type(e).__name__)
"""


def chromium_as(account, home, address, url):
    """Headless Chromium as the account, its own home, no proxy flag; the page's DOM."""
    cmd = ["runuser", "-u", account, "--", "env", f"HOME={home}", "chromium", "--headless", "--disable-gpu",
           "--no-first-run", "--no-sandbox", f"--user-data-dir={home}/chromium", "--virtual-time-budget=15000",
           f"--host-resolver-rules=MAP {NAME} {address}", "--dump-dom", url]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
    return out, err


def system_bundle_has(cert):
    body = "".join(l for l in open(cert).read().splitlines() if not l.startswith("-----"))
    bundle = open("/etc/ssl/certs/ca-certificates.crt").read().replace("\n", "")
    return body in bundle


class Household:
    """Two network namespaces, each joined to this machine by a veth pair: a device on a local
    network (10.77.N.2/24, the machine 10.77.N.1) and a device outside it (203.0.113.N, reached
    over a route of one address, so no subnet of the machine's interfaces holds it)."""

    def __init__(self):
        n = random.randint(2, 250)
        tag = f"{os.getpid() % 10000}{n}"
        self.machine, self.device, self.outsider = f"10.77.{n}.1", f"10.77.{n}.2", f"203.0.113.{n}"
        self.dev_ns, self.far_ns = f"ovxdev{tag}", f"ovxfar{tag}"
        self.made = []
        ip = lambda *a: subprocess.run(["ip", *a], check=True, capture_output=True, timeout=60)  # noqa: E731
        for ns, link in ((self.dev_ns, f"ovd{tag}"), (self.far_ns, f"ovf{tag}")):
            ip("netns", "add", ns)
            self.made.append(ns)
            ip("link", "add", link + "a", "type", "veth", "peer", "name", link + "b")
            ip("link", "set", link + "b", "netns", ns)
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "link", "set", link + "b", "up")
            ip("link", "set", link + "a", "up")
        ip("addr", "add", f"{self.machine}/24", "dev", f"ovd{tag}a")
        ip("-n", self.dev_ns, "addr", "add", f"{self.device}/24", "dev", f"ovd{tag}b")
        ip("-n", self.far_ns, "addr", "add", f"{self.outsider}/32", "dev", f"ovf{tag}b")
        ip("-n", self.far_ns, "route", "add", f"{self.machine}/32", "dev", f"ovf{tag}b")
        ip("route", "add", f"{self.outsider}/32", "dev", f"ovf{tag}a")

    def run(self, ns, *cmd, timeout=90):
        return subprocess.run(["ip", "netns", "exec", ns, *cmd], capture_output=True, timeout=timeout)

    def remove(self):
        for ns in self.made:  # the veth pairs go with them
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=60)


def household_checks(work, check, chain, house, address, received):
    """A device set up only through /proxy.pac and the set-up page; a source outside refused."""
    _, port, setup_port = chain.household
    base = f"http://{house.machine}:{setup_port}"
    fetched = {}
    for path in ("/proxy.pac", "/", "/orvexdal-proxy-ca.crt", "/orvexdal-proxy-ca.der"):
        got = house.run(house.dev_ns, "curl", "-s", "-S", "--max-time", "20", "-w", "\n%{http_code}", base + path)
        body, _, code = got.stdout.rpartition(b"\n")
        fetched[path] = (code.decode(), body)
    cert = f"{work}/ca/orvexdal-proxy-ca.crt"
    fingerprint = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                                 capture_output=True, text=True).stdout.split("=", 1)[1].strip()
    der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], capture_output=True).stdout
    page = fetched["/"][1].decode(errors="replace")
    check(all(code == "200" for code, _ in fetched.values()) and
          f"PROXY {house.machine}:{port}" in fetched["/proxy.pac"][1].decode() and "; DIRECT" not in
          fetched["/proxy.pac"][1].decode() and fingerprint in page and fetched["/orvexdal-proxy-ca.crt"][1] ==
          open(cert, "rb").read() and fetched["/orvexdal-proxy-ca.der"][1] == der,
          "household: the device gets proxy.pac, the set-up page with the fingerprint, PEM and DER",
          {k: (c, b[:200]) for k, (c, b) in fetched.items()})
    check(all(name in page for name in ("Windows", "macOS", "iOS", "Android", "ChromeOS", "Linux")) and
          "Mobile phone" not in page and SECRET not in page, "household: steps per system, no item or text on the page")

    # The device trusts the certificate it downloaded and uses only the PAC address.
    home = f"{work}/device-home"
    nssdb = f"{home}/.pki/nssdb"
    os.makedirs(nssdb)
    with open(f"{work}/downloaded.pem", "wb") as f:
        f.write(fetched["/orvexdal-proxy-ca.crt"][1])
    subprocess.run(["certutil", "-d", "sql:" + nssdb, "-N", "--empty-password"], check=True, timeout=60)
    subprocess.run(["certutil", "-d", "sql:" + nssdb, "-A", "-t", "C,,", "-n", "home guard", "-i",
                    f"{work}/downloaded.pem"], check=True, timeout=60)
    cmd = ["ip", "netns", "exec", house.dev_ns, "env", f"HOME={home}", "chromium", "--headless", "--disable-gpu",
           "--no-first-run", "--no-sandbox", f"--user-data-dir={home}/chromium", "--virtual-time-budget=15000",
           f"--proxy-pac-url={base}/proxy.pac", "--dump-dom", f"https://{NAME}/form?device"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        dom, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        dom, err = proc.communicate()
    check("Private information blocked" in dom and "Mobile phone" in dom and not received("/submit"),
          "household: the device's Chromium, set up through proxy.pac, lands on the block page",
          dom[-800:] + err[-1200:])

    # From outside the local networks: refused, on both ports; the origin receives nothing.
    far = house.run(house.far_ns, "curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                    f"http://{house.machine}:{port}", "--data", "a=1", f"http://{NAME}/from-outside")
    far_setup = house.run(house.far_ns, "curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                          base + "/proxy.pac")
    near = house.run(house.dev_ns, "curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                     f"http://{house.machine}:{port}", "--data", "a=1", f"http://{NAME}/from-device")
    check(far.stdout == b"403" and far_setup.stdout == b"403" and not received("/from-outside") and
          near.stdout == b"200" and received("/from-device"),
          "household: a source outside the local networks is refused (proxy and set-up port), a device is served",
          (far.stdout, far_setup.stdout, near.stdout))


def state_file_checks(work, check):
    """protected.json sits in the service account's folder and feeds root's nft and Squid lines:
    only the shape protect writes is taken."""
    good = {"uid": 1234, "http": 901, "https": 902, "strict": False, "nss": []}
    rows = [
        ("a uid that is a string", {"kid": dict(good, uid="1234; flush ruleset")}),
        ("root's uid", {"kid": dict(good, uid=0)}),
        ("a port outside the range", {"kid": dict(good, http=3128)}),
        ("a port that is a string", {"kid": dict(good, https="902 accept")}),
        ("a name Squid would read as more", {"kid x": good}),
        ("one port for two accounts", {"kid": good, "kid2": dict(good, uid=1235)}),
    ]
    os.makedirs(f"{work}/tamper", exist_ok=True)
    for name, accounts in rows:
        with open(f"{work}/tamper/protected.json", "w") as f:
            json.dump({"accounts": accounts}, f)
        try:
            load(f"{work}/tamper")
            check(False, f"protected.json with {name} is refused")
        except ProtectError as e:
            check("protect" in str(e), f"protected.json with {name} is refused", str(e))
    with open(f"{work}/tamper/protected.json", "w") as f:
        json.dump({"accounts": {"kid": good}}, f)
    check(load(f"{work}/tamper") == {"kid": good}, "protected.json as protect writes it is read")


def run(bindir, work, check, account, address, origins, chains, house):
    http, https, other = origins
    oca = f"{work}/origin-ca"
    state, tls_dir = f"{work}/state", f"{work}/ca"
    # Squid's name table in place of /etc/hosts: the origins, and the block page's name as protect
    # adds it to /etc/hosts (Squid checks an intercepted request's Host against its table).
    with open(f"{work}/hosts", "w") as f:
        f.write(f"{address} {NAME} {BANK}\n{BLOCK_PAGE_ADDRESS} {DEFAULT_BLOCK_HOST}\n")

    def start_chain(folder, household=False):
        chain = Chain(bindir, f"{work}/{folder}", state=state, tls_dir=tls_dir)
        chains.append(chain)
        port = free_port()
        if household:
            chain.set_household([house.machine], port, free_port())
        chain.configure(proxy_port=port, upstream_cafile=f"{oca}/ca.pem", hosts_file=f"{work}/hosts",
                        settings={"BlockCooldown": 0})
        chain.sfhost("setup")
        chain.sfhost("items", "set", "--file", "-", input=f"Mobile phone={SECRET}\n")
        chain.sfhost("exempt", "add", f"https://{BANK}/*")
        chain.start_all()
        return chain

    def received(path):
        return [r for o in (http, https) for r in o.received if r[1] == path]

    state_file_checks(work, check)
    chain = start_chain("chain", household=True)
    household_checks(work, check, chain, house, address, received)
    done = protect_cmd(state, tls_dir, "protect", account)
    check(done.returncode == 0 and f"protected {account}" in done.stdout, "protect: the account is protected",
          done.stdout + done.stderr)

    # curl as the account, with no proxy: a form with the number gets the block page's redirect
    # over HTTP and HTTPS (the authority trusted from the system store); the origin gets nothing.
    for scheme in ("http", "https"):
        code, head, _ = curl_as(account, address, "--data", f"phone={SECRET}", f"{scheme}://{NAME}/form-post-{scheme}")
        check(code == "301" and "rulename=Mobile" in location(head) and not received(f"/form-post-{scheme}"),
              f"curl as the account, {scheme.upper()}: the number is blocked, the origin receives nothing",
              f"{code} {head}")
    body = b"comment=" + bytes(range(256)) * 8
    with open(f"{work}/allowed.bin", "wb") as f:
        f.write(body)
    os.chmod(f"{work}/allowed.bin", 0o644)
    code, _, _ = curl_as(account, address, "--data-binary", f"@{work}/allowed.bin", f"https://{NAME}/allowed")
    got = received("/allowed")
    access = open(f"{chain.work}/squid/access.log", errors="replace").read()
    check(code == "200" and len(got) == 1 and got[0][2] == body and f"https://{NAME}/allowed" in access,
          "curl as the account: an allowed HTTPS form passes Squid and arrives byte for byte", code)
    log = open(f"{chain.work}/icap/server.log", errors="replace").read()
    check(f"blocked POST https://{NAME}/form-post-https for account {account}" in log,
          "the service logs the block as the account's", log[-800:])

    # Chromium as the account, a fresh home, no proxy flag: the form lands on the block page.
    home = pwd.getpwnam(account).pw_dir
    dom, err = chromium_as(account, home, address, f"https://{NAME}/form")
    check("Private information blocked" in dom and "Mobile phone" in dom and not received("/submit"),
          "Chromium as the account: an HTTPS form with the number ends on the block page, never sent",
          dom[-1000:] + err[-1500:])

    # The same splice rules as the proxy's own port: the exempt bank is reached with its own
    # certificate (the account trusting only the origin's authority) and receives the text.
    done = as_account(account, "curl", "-s", "--max-time", "30", "--noproxy", "*", "--cacert", f"{oca}/ca.pem",
                      "--resolve", f"{BANK}:443:{address}", "-o", "/dev/null", "-w", "%{http_code}",
                      "--data", f"phone={SECRET}", f"https://{BANK}/transfer")
    check(done.stdout == "200" and received("/transfer"), "an exempt whole host is spliced for the account",
          done.stdout + done.stderr)

    # The block page's host exists only in the line protect added to /etc/hosts: over HTTP the
    # service answers it; over HTTPS (a browser upgrading the redirect) it is refused at once, so
    # the browser falls back to HTTP.
    url = "blocked.orvexdal.invalid/privacy?Locale=&rulename=Mobile%20phone"
    page = as_account(account, "curl", "-s", "--max-time", "30", "--noproxy", "*", "http://" + url)
    tls = as_account(account, "curl", "-s", "--max-time", "30", "--noproxy", "*", "https://" + url)
    check("Private information blocked" in page.stdout and tls.returncode == 7,
          "the block page's own name: its page over HTTP, HTTPS refused at once", f"{page.stdout[-300:]} {tls}")

    # IPv6: the account's connection to [::1]:80 is intercepted and scanned too.
    code, head, _ = curl_as(account, address, "-6", "--data", f"phone={SECRET}", "http://[::1]/v6-form")
    check(code == "301" and "rulename=Mobile" in location(head), "curl as the account over IPv6: blocked",
          f"{code} {head}")

    # QUIC refused for the account, root's datagram arrives.
    udp = UdpListener(address)
    probe = as_account(account, SYSTEM_PYTHON, "-c", UDP_PROBE, address)
    probe = probe.stdout.strip() or probe.stderr.strip()
    mine = len(udp.got)
    root = subprocess.run([sys.executable, "-c", UDP_PROBE, address], capture_output=True, text=True,
                          timeout=60).stdout.strip()
    check(probe.startswith("refused") and mine == 0 and len(udp.got) == 1,
          "UDP 443: the account's datagram is refused, root's arrives", f"account {probe}, root {root}, {udp.got}")
    udp.sock.close()

    # Another account is untouched: direct to the origin, never through Squid.
    code, _, _ = curl_as("nobody", address, "--data", f"phone={SECRET}", f"http://{NAME}/other-account")
    access = open(f"{chain.work}/squid/access.log", errors="replace").read()
    check(code == "200" and received("/other-account") and "other-account" not in access,
          "another account goes direct, untouched", code)

    status = protect_cmd(state, tls_dir, "status")
    check(status.returncode == 0 and account in status.stdout and "Not scanned: connections to other ports"
          in status.stdout and "chain is running" in status.stdout, "status in plain words", status.stdout)

    # Strict: only web (through the chain) and DNS; another port is refused for the account only.
    done = protect_cmd(state, tls_dir, "protect", "--strict", account)
    port = other.server_address[1]
    mine = as_account(account, "curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                      f"http://{address}:{port}/strict")
    theirs = as_account("nobody", "curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                        f"http://{address}:{port}/strict-other")
    code, _, _ = curl_as(account, address, "--data", f"phone={SECRET}", f"https://{NAME}/strict-form")
    check(done.returncode == 0 and mine.returncode == 7 and theirs.stdout == "200" and code == "301",
          f"--strict: port {port} refused for the account (not for others), web still scanned",
          f"{done.stderr} account exit {mine.returncode}, nobody {theirs.stdout}, web {code}")

    # The chain stopped: the account's web connections are refused; the origin receives nothing.
    chain.stop_all()
    results = [curl_as(account, address, "--data", f"phone={SECRET}", f"{s}://{NAME}/while-down-{s}")
               for s in ("http", "https")]
    check(all(r[2] == 7 for r in results) and not received("/while-down-http") and not received("/while-down-https"),
          "chain stopped: the account's HTTP and HTTPS connections are refused, nothing sent",
          [r[2] for r in results])
    status = protect_cmd(state, tls_dir, "status")
    check("NOT running" in status.stdout, "status says the chain is not running", status.stdout)

    # A chain started again takes the protected account's ports on its start.
    chain = start_chain("chain-again")
    code, head, _ = curl_as(account, address, "--data", f"phone={SECRET}", f"http://{NAME}/after-restart")
    check(code == "301" and not received("/after-restart"), "after a restart of the chain the account is protected",
          f"{code} {head}")

    # unprotect: direct again, and nothing of ours remains.
    done = protect_cmd(state, tls_dir, "unprotect", account)
    code, _, _ = curl_as(account, address, "--data", "note=hello", f"http://{NAME}/after-unprotect")
    access = open(f"{chain.work}/squid/access.log", errors="replace").read()
    table = subprocess.run(["nft", "list", "table", "inet", TABLE], capture_output=True, timeout=60)
    nss = as_account(account, "certutil", "-d", f"sql:{home}/.pki/nssdb", "-L")
    check(done.returncode == 0 and code == "200" and received("/after-unprotect") and "after-unprotect" not in access,
          "unprotect: the account reaches the origin directly", done.stderr + code)
    check(table.returncode != 0 and CERT_NICK not in nss.stdout and not os.path.exists(SYSTEM_CA)
          and not system_bundle_has(f"{tls_dir}/orvexdal-proxy-ca.crt") and HOSTS_MARK not in open(HOSTS).read(),
          "unprotect: no table, no trust, no hosts line of ours remains (NSS database, system store)", nss.stdout)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("SKIP: needs root (a throwaway account, nftables, ports below 1024)")
        return SKIP
    tool = missing_tool(TOOLS)
    if tool:
        print(f"SKIP: {tool} is not installed")
        return SKIP
    bindir = os.path.abspath(sys.argv[1])
    check = Checks()
    work = tempfile.mkdtemp(prefix="orvexdal-protect-")
    os.chmod(work, 0o755)
    account = f"ovxkid{random.randint(10000, 99999)}"
    chains, origins, house = [], [], None
    try:
        subprocess.run(["useradd", "-m", "-d", f"{work}/home", "-s", "/bin/sh", account], check=True,
                       capture_output=True, timeout=60)
        make_origin_authority(f"{work}/origin-ca")
        oca = f"{work}/origin-ca"
        address = free_loopback_address((80, 443))
        http = Origin((address, 80))
        threading.Thread(target=http.serve_forever, daemon=True).start()
        https = tls_origin((address, 443), f"{oca}/origin.pem", f"{oca}/origin.key")
        other = Origin((address, 0))
        threading.Thread(target=other.serve_forever, daemon=True).start()
        origins = [http, https, other]
        house = Household()
        run(bindir, work, check, account, address, origins, chains, house)
    except (OSError, subprocess.SubprocessError, RuntimeError) as e:
        check(False, "the run ended early", repr(e))
    finally:
        if subprocess.run(["nft", "list", "table", "inet", TABLE], capture_output=True).returncode == 0:
            protect_cmd(f"{work}/state", f"{work}/ca", "unprotect", account)
            subprocess.run(["nft", "delete", "table", "inet", TABLE], capture_output=True)
        if os.path.exists(SYSTEM_CA):
            os.remove(SYSTEM_CA)
            subprocess.run(["update-ca-certificates"], capture_output=True)
        hosts_entry([], False)
        for chain in chains:
            chain.stop_all()
        for origin in origins:
            origin.shutdown()
        subprocess.run(["userdel", "-r", account], capture_output=True)
        if house:
            house.remove()
        check(account not in open("/etc/passwd").read(), "the throwaway account is removed")
        check.wind_up(work, [p for c in chains for p in c.procs], [f"{c.work}/squid/cache.log" for c in chains] +
                      [f"{c.work}/icap/server.log" for c in chains])
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
