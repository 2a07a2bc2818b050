#!/usr/bin/env python3
"""Squid in front of c-icap with the srv_orvexdal service, on loopback, configs and state in one
folder. Used by ./scripts/run proxy (in the foreground until Ctrl-C) and by the integration test.

Usage: proxy_chain.py <bin folder> [--port <proxy port>] [--state <folder>]
"""
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# squid and c-icap live in /usr/sbin, which an ordinary user's PATH may lack.
os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
SERVICE_ACCOUNT = "c-icap"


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


class Chain:
    """The chain's processes and configs. Under root c-icap runs as its own service account,
    which owns the registry store and key setting in <work>/state; otherwise as the user."""

    def __init__(self, bindir, work, state=None):
        self.bindir, self.work = bindir, work
        self.state = state or f"{work}/state"
        self.procs = []
        self.root = os.geteuid() == 0
        self.env = dict(os.environ, ORVEXDAL_REGISTRY=f"{self.state}/registry.db",
                        ORVEXDAL_KEYS=f"{self.state}/keys/CipherKeys")

    def as_service(self, cmd, **kw):
        """Runs a command as the service account (c-icap's) when root."""
        if self.root:
            cmd = ["runuser", "-u", SERVICE_ACCOUNT, "--"] + cmd
        return subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=60, **kw)

    def sfhost(self, *args, **kw):
        return self.as_service([f"{self.bindir}/sfhost", *args], **kw)

    def start(self, cmd, port, log):
        out = open(log, "w")
        proc = subprocess.Popen(cmd, env=self.env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(proc)
        if not wait_port(port, proc):
            raise RuntimeError(f"{cmd[0]} did not listen on {port}; see {log}:\n" + open(log).read()[-3000:])
        return proc

    def configure(self, proxy_port=None, service="orvexdal", module=None, settings=None):
        """settings: more orvexdal.<name> <value> lines for the service ({"BlockCooldown": 0})."""
        w = self.work
        for d in (self.state, f"{w}/spool", f"{w}/icap", f"{w}/squid"):
            os.makedirs(d, mode=0o700, exist_ok=True)
        os.chmod(w, 0o755)
        if self.root:
            svc = pwd.getpwnam(SERVICE_ACCOUNT)
            for d in (self.state, f"{w}/spool", f"{w}/icap"):
                os.chown(d, svc.pw_uid, svc.pw_gid)
            proxy = pwd.getpwnam("proxy")
            os.chown(f"{w}/squid", proxy.pw_uid, proxy.pw_gid)
        self.icap_port, self.proxy_port = free_port(), proxy_port or free_port()
        # The worker takes new privacy items here (only the service account and root may connect).
        self.control = f"{w}/icap/control.sock"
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
{"User " + SERVICE_ACCOUNT if self.root else ""}
TmpDir {w}/spool
ServerLog {w}/icap/server.log
AccessLog {w}/icap/access.log
DebugLevel 1
ModulesDir /usr/lib/x86_64-linux-gnu/c_icap
ServicesDir /usr/lib/x86_64-linux-gnu/c_icap
Service orvexdal {self.bindir}/srv_orvexdal.so
orvexdal.Module {module or self.bindir + "/Orvexdal.so"}
orvexdal.SpoolDir {w}/spool
orvexdal.ControlSocket {self.control}
""" + "".join(f"orvexdal.{name} {value}\n" for name, value in (settings or {}).items()) + """Service echo srv_echo.so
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
icap_send_client_ip on
icap_service adapter reqmod_precache bypass=off icap://127.0.0.1:{self.icap_port}/{service}
adaptation_access adapter allow all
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

    def publish(self, *items, input=None):
        """Hands the running service new privacy items ("name=text") through its control socket."""
        return self.sfhost("items", "set", "--service", self.control, *(items or ("--file", "-")), input=input)

    def service_status(self):
        """The running service's provider state and heap in use (bytes), through its control socket."""
        result = self.sfhost("status", "--service", self.control)
        state = re.search(r"^provider (.+)$", result.stdout, re.M)
        heap = re.search(r"^heap in use (\d+) bytes$", result.stdout, re.M)
        if result.returncode != 0 or not state or not heap:
            raise RuntimeError("sfhost status --service: " + (result.stderr.strip() or result.stdout))
        return state.group(1), int(heap.group(1))

    def worker_pids(self):
        """The c-icap worker processes (children of the server)."""
        pids = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/status") as f:
                    status = dict(line.split(":", 1) for line in f if ":" in line)
            except OSError:
                continue
            if status.get("PPid", "").strip() == str(self.icap.pid):
                pids.append(int(pid))
        return pids

    def service_rss_kb(self):
        """Resident memory of c-icap's worker process (the one serving requests)."""
        total = 0
        for pid in self.worker_pids():
            try:
                with open(f"/proc/{pid}/status") as f:
                    status = dict(line.split(":", 1) for line in f if ":" in line)
                total += int(status["VmRSS"].split()[0])
            except (OSError, KeyError):
                continue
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
    args = sys.argv[1:]
    if not args or args[0] in ("-h", "--help"):
        print(__doc__)
        return 0 if args else 2
    bindir, port, state = os.path.abspath(args[0]), 3128, None
    i = 1
    while i < len(args):
        if args[i] == "--port" and i + 1 < len(args):
            port = int(args[i + 1])
        elif args[i] == "--state" and i + 1 < len(args):
            state = os.path.abspath(args[i + 1])
        else:
            print(f"proxy_chain: unknown option {args[i]}", file=sys.stderr)
            return 2
        i += 2
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", port)) == 0:
            port = free_port()
    work = tempfile.mkdtemp(prefix="orvexdal-proxy-")
    chain = Chain(bindir, work, state)
    stop = []
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    try:
        chain.configure(port)
        setup = chain.sfhost("setup")
        sys.stdout.write(setup.stdout)
        if setup.returncode != 0:
            print(setup.stderr.strip(), file=sys.stderr)
            return 1
        listed = chain.sfhost("items", "list")
        demo = ""
        if listed.returncode == 0 and not listed.stdout.strip():
            chain.as_service([f"{bindir}/sfhost", "items", "set", "--file", "-"],
                             input="Mobile phone=555-0134\nCard=4111 1111 1111 1111\n")
            demo = "\n  demo:    two demonstration items are stored; a form carrying 555-0134 is blocked"
        chain.start_all()
        print(f"""
Orvexdal is protecting traffic through the proxy at 127.0.0.1:{chain.proxy_port}
  browser: set the HTTP proxy to 127.0.0.1 port {chain.proxy_port}
  curl:    curl -x http://127.0.0.1:{chain.proxy_port} http://example.com/
  items:   ORVEXDAL_REGISTRY={chain.env['ORVEXDAL_REGISTRY']} ORVEXDAL_KEYS={chain.env['ORVEXDAL_KEYS']} \\
           {bindir}/sfhost items list
  publish: {bindir}/sfhost items set --service {chain.control} --file <items>
           (as root or the service account; the running service scans with them at once){demo}
Press Ctrl-C to stop Squid and c-icap.""", flush=True)
        while not stop:
            if any(p.poll() is not None for p in chain.procs):
                print("proxy_chain: a server stopped on its own; see " + work, file=sys.stderr)
                return 1
            time.sleep(0.5)
        return 0
    finally:
        chain.stop_all()
        print("stopped Squid and c-icap")
        if not os.environ.get("KEEP_CHAIN"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
