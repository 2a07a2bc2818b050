#!/usr/bin/env python3
"""Squid in front of c-icap with the srv_orvexdal service, on loopback, configs and state in one
folder. Used by ./scripts/run proxy (in the foreground until Ctrl-C) and by the integration test.

Usage: proxy_chain.py <bin folder> [--port <proxy port>] [--state <folder>]
                      [--tls-dir <folder> | --no-tls]
                      [--household [--household-address <address>]...]

HTTPS is intercepted by default: Squid bumps every CONNECT to port 443 with certificates signed
by the local authority in --tls-dir (made on the first start, kept afterwards; see
proxy_tls.py), and splices the exempt sites that name whole hosts and the names of the splice
list (when the CONNECT host and the server name asked for are both among them). Each bumped
request reaches the service with its tunnel's host (tunnel_name.py), and one naming another
host is refused. CONNECT to any other port is refused. SIGHUP re-reads the exempt sites and the splice
list. --no-tls: plain HTTP only; every CONNECT is refused.

Accounts protected in the state folder (proxy_protect.py) get their interception ports on start.
--household: also on the machine's local addresses (or those given), for the local networks
only, with the set-up pages on the next port (proxy_household.py).
"""
import grp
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

import proxy_household
from proxy_protect import (forget_running, load as protected_accounts, record_running, write_private_text,
                           write_squid_include)
from proxy_tls import Authority, SetupError, splice_rules

# squid and c-icap live in /usr/sbin, which an ordinary user's PATH may lack.
os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
SERVICE_ACCOUNT = "c-icap"
PROXY_ACCOUNT = "proxy"
CERTGEN = "/usr/lib/squid/security_file_certgen"
# The largest body the service takes to scan (64 MiB); a larger one cannot be checked.
BODY_CAP = 64 << 20


def greater_than_pattern(n):
    """A regular expression for the decimal numbers greater than n (leading zeros allowed)."""
    digits = str(n)
    choices = [f"[1-9][0-9]{{{len(digits)},}}"]
    for i, d in enumerate(digits):
        if d != "9":
            rest = len(digits) - i - 1
            choices.append(digits[:i] + f"[{int(d) + 1}-9]" + (f"[0-9]{{{rest}}}" if rest else ""))
    return "^0*(" + "|".join(choices) + ")$"
# Behind a load balancer a failed ICAP connection means one server is gone while others serve:
# Squid must not suspend the whole service for it (by default 10 failures suspend it for 180 s,
# long after the balancer has moved on). With bypass=off, what fails is refused, never let
# through.
FRONT_FAILURES = "icap_service_failure_limit -1\n"
# Slow clients. One client (an address) has at most this many connections to Squid at once;
# c-icap has threads for more than two such clients together, so a page that keeps uploads
# open (a byte now and then, or none) cannot hold every thread. Squid gives up on an ICAP
# exchange that moves nothing for BODY_TIMEOUT seconds (an upload whose client went silent),
# before c-icap's own Timeout, and never suspends the service for such failures.
PER_CLIENT_CONNECTIONS = 64
ICAP_THREADS = 2 * PER_CLIENT_CONNECTIONS + 32
BODY_TIMEOUT = 30
# Squid's helper that names each CONNECT's tunnel for the service (see _tunnel_rules).
TUNNEL_HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tunnel_name.py")
# Squid runs it as its own account: the system's Python, which every account may run.
HELPER_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.1)
    return False


def private_log(path, account=None, truncate=True):
    """Opens (made when missing) a log file of the chain for writing: mode 0640, never through a
    link; with account, owned by that account and its own group. Returns the descriptor."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC | (os.O_TRUNC if truncate else os.O_APPEND)
    fd = os.open(path, flags, 0o640)
    try:
        if account:
            entry = pwd.getpwnam(account)
            gid = service_group() if account == SERVICE_ACCOUNT else entry.pw_gid
            os.fchown(fd, entry.pw_uid, gid)
        os.fchmod(fd, 0o640)
    except BaseException:
        os.close(fd)
        raise
    return fd


def service_group():
    """The service's own group (made when missing): c-icap's workers run with it, so no other
    account shares their files by group."""
    try:
        return grp.getgrnam(SERVICE_ACCOUNT).gr_gid
    except KeyError:
        subprocess.run(["groupadd", "--system", SERVICE_ACCOUNT], check=True, capture_output=True, timeout=60)
        return grp.getgrnam(SERVICE_ACCOUNT).gr_gid


class IcapFirewall:
    """An nftables table of its own letting only Squid's account (and root, who could remove
    the rule anyway) open connections to the ICAP port on loopback; every other account gets a
    reset. Removed with the chain."""

    def __init__(self, port, accounts=(PROXY_ACCOUNT,)):
        self.port, self.accounts = port, accounts
        self.table = f"orvexdal_icap_{port}"

    def _nft(self, script):
        done = subprocess.run(["nft", "-f", "-"], input=script, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(f"nft: {done.stderr.strip()} (only the proxy's account may reach the ICAP port; "
                               "without nftables the chain does not start as root)")

    def install(self):
        allowed = ", ".join(str(uid) for uid in sorted({0} | {pwd.getpwnam(a).pw_uid for a in self.accounts}))
        self._nft(f"""table inet {self.table} {{
  chain output {{
    type filter hook output priority 0; policy accept;
    ip daddr 127.0.0.0/8 tcp dport {self.port} meta skuid != {{ {allowed} }} reject with tcp reset
  }}
}}
""")

    def remove(self):
        subprocess.run(["nft", "delete", "table", "inet", self.table], capture_output=True, timeout=60)


class Chain:
    """The chain's processes and configs. Under root c-icap runs as its own service account and
    group, which own the registry store and key setting in <work>/state, and only Squid's
    account may connect to the ICAP port (an nftables rule); otherwise all runs as the user.
    With tls_dir Squid intercepts HTTPS with the authority kept there."""

    def __init__(self, bindir, work, state=None, tls_dir=None):
        self.bindir, self.work = bindir, work
        self.state = state or f"{work}/state"
        self.tls = Authority(tls_dir) if tls_dir else None
        self.procs = []
        self.firewall = None
        self.household = None
        self.root = os.geteuid() == 0
        self.env = dict(os.environ, ORVEXDAL_REGISTRY=f"{self.state}/registry.db",
                        ORVEXDAL_KEYS=f"{self.state}/keys/CipherKeys")
        # The worker takes new privacy items here (only the service account and root may connect).
        self.control = f"{work}/icap/control.sock"
        # The one file naming the service's store, key setting, control socket and account, read
        # by the service and by sfhost --config (so sfhost works before the chain is configured);
        # it holds paths, no secret, so the service reads it.
        self.config = f"{work}/orvexdal.conf"
        os.makedirs(work, exist_ok=True)
        with open(os.open(self.config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), "w") as f:
            f.write((f"Account={SERVICE_ACCOUNT}\n" if self.root else "") +
                    f"Registry={self.env['ORVEXDAL_REGISTRY']}\nKeys={self.env['ORVEXDAL_KEYS']}\n"
                    f"ControlSocket={self.control}\n")

    def sfhost(self, *args, **kw):
        """sfhost on the service's configuration: its store and key setting, as its account when
        root, handing changes to the running service through its control socket."""
        return subprocess.run([f"{self.bindir}/sfhost", "--config", self.config, *args], env=self.env,
                              capture_output=True, text=True, timeout=60, **kw)

    def spawn_sfhost(self, *args):
        """Starts sfhost as the service account (when root) without waiting; stdin, stdout and
        stderr are text pipes."""
        cmd = [f"{self.bindir}/sfhost", *args]
        if self.root:
            cmd = ["runuser", "-u", SERVICE_ACCOUNT, "--"] + cmd
        return subprocess.Popen(cmd, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def start(self, cmd, port, log, account=None):
        """Starts cmd and waits until it listens on port. Its output goes to log, which (as
        every file it makes) others cannot read; as root log belongs to account."""
        out = open(private_log(log, account if self.root else None), "w")
        proc = subprocess.Popen(cmd, env=self.env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                                umask=0o027)
        self.procs.append(proc)
        if not wait_port(port, proc):
            text = open(log).read()[-3000:]
            if cmd[0] == "squid" and os.path.exists(f"{self.work}/squid/cache.log"):
                text += "\n--- cache.log\n" + open(f"{self.work}/squid/cache.log", errors="replace").read()[-3000:]
            raise RuntimeError(f"{cmd[0]} did not listen on {port}; see {log}:\n" + text)
        return proc

    def configure(self, proxy_port=None, service="orvexdal", module=None, upstream_cafile=None, hosts_file=None,
                  settings=None, workers=None, icap_front=None, body_timeout=BODY_TIMEOUT, threads=None):
        """Writes both configs. upstream_cafile: an authority Squid trusts for origins besides the
        system's (tests only); hosts_file: Squid's name table instead of /etc/hosts (tests only);
        settings: more orvexdal.<name> <value> lines for the service ({"BlockCooldown": 0});
        workers: c-icap worker processes (default: one per core); icap_front: the port Squid
        sends its ICAP requests to instead of this chain's c-icap (a load balancer in front of
        several servers); body_timeout: seconds an upload may send nothing before Squid gives up
        on it; threads: c-icap's threads per worker (default: ICAP_THREADS across the workers)."""
        w = self.work
        for d in (self.state, f"{w}/spool", f"{w}/icap", f"{w}/squid"):
            os.makedirs(d, mode=0o700, exist_ok=True)
        os.chmod(w, 0o755)
        if self.root:
            svc = pwd.getpwnam(SERVICE_ACCOUNT)
            group = service_group()
            for d in (self.state, f"{w}/spool", f"{w}/icap"):
                os.chown(d, svc.pw_uid, group)
            proxy = pwd.getpwnam(PROXY_ACCOUNT)
            os.chown(f"{w}/squid", proxy.pw_uid, proxy.pw_gid)
        self.icap_port, self.proxy_port = free_port(), proxy_port or free_port()
        # Timeout and KeepAliveTimeout bound what an idle connection holds; MaxServers and
        # ThreadsPerChild bound the connections served at once. A fixed number of workers, one
        # per core: each scans on a core of its own, and every publish reaches all of them.
        self.workers = workers or os.cpu_count() or 1
        self.threads = threads or max(8, -(-ICAP_THREADS // self.workers))
        with open(f"{w}/c-icap.conf", "w") as f:
            f.write(f"""PidFile {w}/icap/c-icap.pid
CommandsSocket {w}/icap/c-icap.ctl
Port 127.0.0.1:{self.icap_port}
Timeout 60
KeepAliveTimeout 30
MaxKeepAliveRequests 1000
StartServers {self.workers}
MaxServers {self.workers}
MinSpareThreads 2
MaxSpareThreads 8
ThreadsPerChild {self.threads}
MaxRequestsPerChild 0
{"User " + SERVICE_ACCOUNT if self.root else ""}
{"Group " + SERVICE_ACCOUNT if self.root else ""}
TmpDir {w}/spool
ServerLog {w}/icap/server.log
AccessLog {w}/icap/access.log
DebugLevel 1
ModulesDir /usr/lib/x86_64-linux-gnu/c_icap
ServicesDir /usr/lib/x86_64-linux-gnu/c_icap
Service orvexdal {self.bindir}/srv_orvexdal.so
orvexdal.Module {module or self.bindir + "/Orvexdal.so"}
orvexdal.SpoolDir {w}/spool
orvexdal.Config {self.config}
{f"orvexdal.SetupDir {w}/setup" if self.household else ""}
""" + "".join(f"orvexdal.{name} {value}\n" for name, value in (settings or {}).items()) + """Service echo srv_echo.so
""")
        if self.tls:
            port_line = self._configure_tls(upstream_cafile)
        else:
            port_line = f"http_port 127.0.0.1:{self.proxy_port}"
        self.write_protect_ports()
        self.write_household()
        icap = "" if service is None else f"""icap_enable on
icap_preview_enable on
icap_send_client_ip on
icap_service adapter reqmod_precache bypass=off icap://127.0.0.1:{icap_front or self.icap_port}/{service}
{FRONT_FAILURES}icap_io_timeout {body_timeout} seconds
{self._tunnel_meta() if self.tls else ""}
# A CONNECT carries no data to scan; the requests inside a bumped tunnel are scanned.
adaptation_access adapter deny CONNECT
adaptation_access adapter allow all
"""
        with open(f"{w}/squid.conf", "w") as f:
            f.write(f"""{port_line}
pid_filename {w}/squid/squid.pid
cache_log {w}/squid/cache.log
access_log stdio:{w}/squid/access.log
coredump_dir {w}/squid
{"hosts_file " + hosts_file if hosts_file else ""}
cache deny all
cache_mem 8 MB
netdb_filename none
shutdown_lifetime 1 seconds
acl CONNECT method CONNECT
acl SSL_ports port 443
# Only tunnels that are bumped or spliced: CONNECT to 443 alone{"" if self.tls else " (none without TLS)"}.
http_access deny CONNECT !SSL_ports
{self._client_rules()}{self._tunnel_rules() if self.tls else ""}
# A declared body past the service's cap is refused here, at once, with a page that says so:
# the service would refuse it too, but only after the client had sent all of it.
acl over_body_cap req_header Content-Length {greater_than_pattern(BODY_CAP)}
deny_info ERR_TOO_BIG over_body_cap
http_access deny over_body_cap
{"" if self.tls else "http_access deny CONNECT"}
include {w}/squid/protect.conf
include {w}/squid/household.conf
http_access allow localhost
http_access deny all
{self._ssl_bump_rules() if self.tls else ""}
{icap}request_body_max_size 0
""")

    def write_protect_ports(self):
        """The interception ports of the accounts protected in the state folder (proxy_protect.py),
        included by squid.conf; none when not root (only root's Squid can listen on them)."""
        accounts = protected_accounts(self.state) if self.root else {}
        write_squid_include(f"{self.work}/squid/protect.conf", accounts, *((self.tls.cert, self.tls.key)
                                                                          if self.tls else ()))

    def set_household(self, addresses, port, setup_port):
        """Before configure: the proxy also listens on addresses (port, and setup_port for the set-up
        pages) for the local networks only."""
        self.household = (list(addresses), port, setup_port)

    def write_household(self):
        """Squid's lines for the household (none when off) and the set-up pages."""
        text, tls = "", (self.tls.cert, self.tls.key) if self.tls else ()
        if self.household:
            addresses, port, setup_port = self.household
            text = proxy_household.squid_lines(addresses, port, setup_port, *tls)
            self.setup_fingerprint = proxy_household.write_setup_pages(f"{self.work}/setup", addresses, port,
                                                                       setup_port, *tls[:1])
        write_private_text(f"{self.work}/squid/household.conf",
                           "# The household's devices (proxy_household.py)\n" + text)

    def _configure_tls(self, upstream_cafile):
        """The authority (made when missing), the certificate database and the splice list."""
        w = self.work
        self.tls_report = self.tls.init()
        db = f"{w}/squid/ssl_db"
        shutil.rmtree(db, ignore_errors=True)
        made = subprocess.run([CERTGEN, "-c", "-s", db, "-M", "16MB"], capture_output=True, text=True, timeout=60)
        if made.returncode != 0:
            raise RuntimeError("security_file_certgen -c: " + (made.stderr or made.stdout).strip())
        self.splice_file = f"{w}/squid/splice.regex"
        if self.root:
            proxy = pwd.getpwnam(PROXY_ACCOUNT)
            for root, dirs, files in os.walk(db):
                for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                    os.chown(name, proxy.pw_uid, proxy.pw_gid)
        outgoing = f"tls_outgoing_options cafile={upstream_cafile}\n" if upstream_cafile else ""
        return (f"http_port 127.0.0.1:{self.proxy_port} ssl-bump tls-cert={self.tls.cert} tls-key={self.tls.key} "
                f"generate-host-certificates=on dynamic_cert_mem_cache_size=4MB\n"
                f"sslcrtd_program {CERTGEN} -s {db} -M 16MB\n"
                f"sslcrtd_children 4 startup=1 idle=1\n{outgoing}")

    def _client_rules(self):
        """What one client may hold (see PER_CLIENT_CONNECTIONS)."""
        return f"""# One client cannot take every connection the service has: past {PER_CLIENT_CONNECTIONS} at once its
# further connections are refused.
acl client_connections maxconn {PER_CLIENT_CONNECTIONS}
http_access deny client_connections
"""

    def _tunnel_rules(self):
        """One name per connection. Requests inside a bumped tunnel go where the CONNECT went,
        whatever their Host or URL says: the helper tags the client's connection with the CONNECT
        host (clt_conn_tag), and each request taken out of the tunnel reaches the service with it
        (X-Orvexdal-Tunnel), which refuses a request naming another host. A CONNECT the helper
        cannot name is refused. Squid also refuses a request whose Host and URL disagree, and an
        intercepted one whose Host is not its original destination (host_verify_strict)."""
        helper = f"ttl=60 negative_ttl=0 children-max=4 children-startup=1 %>rd %>la {HELPER_PYTHON} {TUNNEL_HELPER}"
        return f"""external_acl_type tunnel_name {helper}
acl tunnel_named external tunnel_name
http_access deny CONNECT !tunnel_named
host_verify_strict on
"""

    def _tunnel_meta(self):
        return """acl tunnel_tagged note clt_conn_tag
adaptation_meta X-Orvexdal-Tunnel "%{clt_conn_tag}note" tunnel_tagged
"""

    def _ssl_bump_rules(self):
        # Peek at the client's hello for its server name, then splice (exempt sites, pinned
        # sites: never decrypted) or bump (everything else: its requests are scanned). A tunnel
        # is spliced only when both names are on the list: the server name the hello asks for
        # and the CONNECT host Squid connects to (a borrowed server name is bumped). An
        # intercepted connection's CONNECT host is an address, so it is always bumped.
        # Upstream certificates are verified against the system's authorities (Squid's default).
        # The block page's host is bumped before Squid looks for its server: the service answers
        # its requests itself, and the default host does not exist.
        return f"""acl step1 at_step SslBump1
acl tls_splice ssl::server_name_regex -i "{self.splice_file}"
acl tls_splice_target dstdom_regex -n -i "{self.splice_file}"
acl block_page_host dstdomain "{self.splice_file}.blockpage"
ssl_bump bump step1 block_page_host
ssl_bump peek step1
ssl_bump splice tls_splice tls_splice_target
ssl_bump bump all
"""

    def exempt_patterns(self):
        listed = self.sfhost("exempt", "list")
        if listed.returncode != 0:
            raise RuntimeError("sfhost exempt list: " + listed.stderr.strip())
        return [line.strip() for line in listed.stdout.splitlines() if line.strip()]

    def write_splice_rules(self):
        """The splice list for Squid from the stored exempt sites and the authority's list.
        Returns its lines. An empty list gets a rule that matches no name."""
        lines = splice_rules(self.exempt_patterns(), self.tls.splice_names())
        for path, text in ((self.splice_file, "\n".join(lines or ["^$"]) + "\n"),
                           (self.splice_file + ".blockpage", self.block_page_host() + "\n")):
            with open(path + ".new", "w") as f:
                f.write(text)
            os.chmod(path + ".new", 0o644)
            os.replace(path + ".new", path)
        return lines

    def block_page_host(self):
        """The host of the stored block page (sfhost status), or the default one."""
        status = self.sfhost("status").stdout
        found = re.search(r"^block page\s+[a-zA-Z]+://([^/?#:@\s]+)", status, re.M)
        return found.group(1).lower() if found else "blocked.orvexdal.invalid"

    def reconfigure(self):
        """Re-reads the exempt sites and the splice list into the running Squid."""
        lines = self.write_splice_rules() if self.tls else []
        self.write_protect_ports()
        done = subprocess.run(["squid", "-n", self.squid_name(), "-k", "reconfigure", "-f", f"{self.work}/squid.conf"],
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError("squid -k reconfigure: " + (done.stderr or done.stdout).strip())
        return lines

    def squid_name(self):
        """Squid's service name, which names its shared memory segments: one per chain, so chains
        running side by side on one machine do not meet there."""
        return f"orvexdal{self.proxy_port}"

    def start_icap(self, accounts=(PROXY_ACCOUNT,)):
        """c-icap, reachable on its port only by root and accounts (as root)."""
        # c-icap opens its logs as root before it becomes the service account: made here, the
        # account's, so they stay private and writable after a reconfigure.
        for name in ("server.log", "access.log"):
            os.close(private_log(f"{self.work}/icap/{name}", SERVICE_ACCOUNT if self.root else None, truncate=False))
        self.icap = self.start(["c-icap", "-N", "-D", "-f", f"{self.work}/c-icap.conf"], self.icap_port,
                               f"{self.work}/c-icap.out", SERVICE_ACCOUNT)
        if self.root and not self.firewall:
            self.firewall = IcapFirewall(self.icap_port, accounts)
            self.firewall.install()

    def start_all(self, proxy=True):
        """c-icap, then Squid in front of it (proxy=False: c-icap alone)."""
        if self.tls:
            self.write_splice_rules()  # the exempt sites stored now
        self.start_icap()
        if getattr(self, "relay", None):
            self.relay.start()
        if proxy:
            self.squid = self.start(["squid", "-N", "-n", self.squid_name(), "-f", f"{self.work}/squid.conf"],
                                    self.proxy_port, f"{self.work}/squid.out", PROXY_ACCOUNT)
            if self.root:
                record_running(self.state, self.work, self.squid_name(), *((self.tls.cert, self.tls.key)
                                                                           if self.tls else (None, None)))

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
        if self.firewall:
            self.firewall.remove()
            self.firewall = None
        if self.root:
            forget_running(self.state, self.work)
        if getattr(self, "relay", None):
            self.relay.remove_firewalls()

    def publish(self, *items, input=None):
        """Hands the running service new privacy items ("name=text") through its control socket."""
        done = self.sfhost("items", "set", "--service", self.control, *(items or ("--file", "-")), input=input)
        if getattr(self, "relay", None):
            self.relay.reload()
        return done

    def service_status(self):
        """The running service's provider state and heap in use (bytes), through its control socket."""
        result = self.sfhost("status", "--service", self.control)
        state = re.search(r"^provider (.+)$", result.stdout, re.M)
        heap = re.search(r"^heap in use (\d+) bytes$", result.stdout, re.M)
        if result.returncode != 0 or not state or not heap:
            raise RuntimeError("sfhost status --service: " + (result.stderr.strip() or result.stdout))
        return state.group(1), int(heap.group(1))

    def control_holder(self):
        """The pid of the worker serving the control socket (its lock file says), or None."""
        try:
            with open(self.control + ".lock") as f:
                return int(f.read().strip() or 0) or None
        except (OSError, ValueError):
            return None

    def running(self):
        """Whether this chain's c-icap runs."""
        return getattr(self, "icap", None) is not None and self.icap.poll() is None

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
        """Resident memory of c-icap's worker processes together."""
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


# The WebSocket relay (orvexdal-relay): Squid's cache peer for requests that ask to upgrade to
# WebSocket, plain for ws:// and over TLS (its own certificate, which only Squid trusts) for
# bumped wss://. Squid tunnels the connection after the relay's 101; the relay scans each message
# the browser sends. Spliced sites never reach it (their requests are never seen).
RELAY_BINARY = "orvexdal-relay"


class RelayPeer:
    """The relay's ports, certificate and Squid lines for one chain."""

    def __init__(self, chain, upstream_cafile=None, hosts_file=None, body_cap=BODY_CAP, idle=60, lifetime=4 * 3600):
        self.chain = chain
        self.folder = f"{chain.work}/relay"
        self.port, self.tls_port = free_port(), free_port()
        self.upstream_cafile, self.hosts_file = upstream_cafile, hosts_file
        self.limits = ["--body-cap", str(body_cap), "--idle", str(idle), "--lifetime", str(lifetime)]
        self.cert, self.key = f"{self.folder}/relay.pem", f"{self.folder}/relay.key"
        self.proc, self.firewalls = None, []

    def prepare(self):
        """The relay's own certificate (a new one each start) in a folder of its account's."""
        os.makedirs(self.folder, mode=0o700, exist_ok=True)
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                               "-subj", "/CN=orvexdal-relay", "-addext", "subjectAltName=DNS:orvexdal-relay",
                               "-keyout", self.key, "-out", self.cert], capture_output=True, text=True, timeout=120)
        if made.returncode != 0:
            raise RuntimeError("openssl req (the relay's certificate): " + made.stderr.strip())
        os.chmod(self.key, 0o600)
        os.chmod(self.cert, 0o644)
        if self.chain.root:
            svc = pwd.getpwnam(SERVICE_ACCOUNT)
            for path in (self.folder, self.key, self.cert):
                os.chown(path, svc.pw_uid, service_group())

    def squid_lines(self):
        return f"""# WebSocket handshakes go to the relay, never straight to the origin.
acl ws_upgrade req_header Upgrade -i ^websocket$
acl ws_https proto HTTPS
http_upgrade_request_protocols websocket allow all
http_upgrade_request_protocols WebSocket allow all
cache_peer 127.0.0.1 parent {self.port} 0 no-query no-digest originserver name=ws_relay
cache_peer 127.0.0.1 parent {self.tls_port} 0 no-query no-digest originserver name=wss_relay tls tls-cafile={self.cert} tls-domain=orvexdal-relay
cache_peer_access ws_relay allow ws_upgrade !ws_https
cache_peer_access ws_relay deny all
cache_peer_access wss_relay allow ws_upgrade ws_https
cache_peer_access wss_relay deny all
never_direct allow ws_upgrade
"""

    def command(self):
        cmd = [f"{self.chain.bindir}/{RELAY_BINARY}", "--module", f"{self.chain.bindir}/Orvexdal.so",
               "--listen", str(self.port), "--tls-listen", str(self.tls_port), "--cert", self.cert, "--key", self.key,
               *self.limits]
        if self.upstream_cafile:
            cmd += ["--upstream-cafile", self.upstream_cafile]
        if self.hosts_file:
            cmd += ["--hosts-file", self.hosts_file]
        if self.chain.root:
            cmd = ["runuser", "-u", SERVICE_ACCOUNT, "--"] + cmd
        return cmd

    def start(self):
        """Starts the relay as the service account (as root) and lets only Squid's account reach
        its ports."""
        self.proc = self.chain.start(self.command(), self.tls_port, f"{self.chain.work}/relay.log", SERVICE_ACCOUNT)
        if self.chain.root:
            for port in (self.port, self.tls_port):
                wall = IcapFirewall(port)
                wall.table = f"orvexdal_relay_{port}"
                wall.install()
                self.firewalls.append(wall)

    def reload(self):
        """The relay reads the stored items again (after a publish)."""
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGHUP)

    def remove_firewalls(self):
        for wall in self.firewalls:
            wall.remove()
        self.firewalls = []


def enable_relay(chain, **options):
    """Adds the relay to a configured chain (after Chain.configure, before start_all): its Squid
    lines go at the end of squid.conf; start_all starts it."""
    chain.relay = RelayPeer(chain, **options)
    chain.relay.prepare()
    with open(f"{chain.work}/squid.conf", "a") as f:
        f.write(chain.relay.squid_lines())
    return chain.relay


def main():
    args = sys.argv[1:]
    if not args or args[0] in ("-h", "--help"):
        print(__doc__)
        return 0 if args else 2
    bindir, port, state, tls_dir, tls = os.path.abspath(args[0]), 3128, None, None, True
    household = None
    i = 1
    while i < len(args):
        if args[i] == "--no-tls":
            tls, i = False, i + 1
            continue
        if args[i] == "--household":
            household, i = household or [], i + 1
            continue
        if args[i] == "--household-address" and i + 1 < len(args):
            household, i = (household or []) + [args[i + 1]], i + 2
            continue
        if args[i] in ("--port", "--state", "--tls-dir") and i + 1 < len(args):
            value = args[i + 1]
            if args[i] == "--port":
                port = int(value)
            elif args[i] == "--state":
                state = os.path.abspath(value)
            else:
                tls_dir = os.path.abspath(value)
        else:
            print(f"proxy_chain: unknown option {args[i]}", file=sys.stderr)
            return 2
        i += 2
    if tls and not tls_dir:
        print("proxy_chain: where is the proxy's authority kept? --tls-dir <folder> (or --no-tls)", file=sys.stderr)
        return 2
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", port)) == 0:
            port = free_port()
    work = tempfile.mkdtemp(prefix="orvexdal-proxy-")
    chain = Chain(bindir, work, state, tls_dir if tls else None)
    stop, reload = [], []
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGHUP, lambda *_: reload.append(1))
    try:
        # The service's store first: the splice rules are made from its exempt sites.
        os.makedirs(chain.state, mode=0o700, exist_ok=True)
        if chain.root:
            os.chown(chain.state, pwd.getpwnam(SERVICE_ACCOUNT).pw_uid, service_group())
        setup = chain.sfhost("setup")
        sys.stdout.write(setup.stdout)
        if setup.returncode != 0:
            print(setup.stderr.strip(), file=sys.stderr)
            return 1
        if household is not None:
            chain.set_household(household or proxy_household.default_addresses(), port, port + 1)
            if not chain.household[0]:
                raise RuntimeError("--household: this machine has no address on a local network to listen on")
        chain.configure(port)
        listed = chain.sfhost("items", "list")
        demo = ""
        if listed.returncode == 0 and not listed.stdout.strip():
            chain.sfhost("items", "set", "--file", "-", input="Mobile phone=555-0134\nCard=4111 1111 1111 1111\n")
            demo = "\n  demo:    two demonstration items are stored; a form carrying 555-0134 is blocked"
        chain.start_all()
        if chain.tls:
            print("\n".join(chain.tls_report))
            spliced = open(chain.splice_file).read().split()
            https = f"""
  HTTPS:   intercepted with the local authority {chain.tls.cert}
           (import it into the browser: see the README's HTTPS section; until then HTTPS
           sites show a certificate error, nothing passes unchecked)
           never decrypted: {len([x for x in spliced if x != "^$"])} rule(s) from the exempt sites and the splice list
           (after changing them: kill -HUP {os.getpid()})"""
        else:
            https = "\n  HTTPS:   off (--no-tls): every CONNECT is refused"
        if chain.firewall:
            icap = (f"\n  ICAP:    127.0.0.1:{chain.icap_port}, only Squid's account (and root) may connect "
                    f"(nftables table {chain.firewall.table})")
        else:
            icap = (f"\n  note:    not root: any local account can reach the ICAP port 127.0.0.1:{chain.icap_port}"
                    " (as root only Squid's account can)")
        if chain.household:
            addresses, _, setup_port = chain.household
            https += ("\n  devices: set this automatic proxy configuration (PAC) address on each device at home:\n" +
                      "".join(f"           http://{a if ':' not in a else '[' + a + ']'}:{setup_port}/proxy.pac\n"
                              for a in addresses) +
                      f"           the set-up page (certificate, steps per system) is the same address without "
                      "proxy.pac\n           answering only the local networks: " +
                      " ".join(proxy_household.local_networks()))
        print(f"""
Orvexdal is protecting traffic through the proxy at 127.0.0.1:{chain.proxy_port}
  browser: set the HTTP and HTTPS proxy to 127.0.0.1 port {chain.proxy_port}
  curl:    curl -x http://127.0.0.1:{chain.proxy_port} http://example.com/{https}
  items:   {bindir}/sfhost --config {chain.config} items list
  publish: {bindir}/sfhost --config {chain.config} items set --file <items>
           (as root or the service account; all {chain.workers} c-icap workers scan with them at once){demo}{icap}
Press Ctrl-C to stop Squid and c-icap.""", flush=True)
        while not stop:
            if any(p.poll() is not None for p in chain.procs):
                print("proxy_chain: a server stopped on its own; see " + work, file=sys.stderr)
                return 1
            if reload:
                reload.clear()
                try:
                    rules = chain.reconfigure()
                    print(f"re-read the exempt sites and the splice list: {len(rules)} splice rule(s)", flush=True)
                except (RuntimeError, SetupError, OSError) as e:
                    print(f"proxy_chain: {e}", file=sys.stderr)
            time.sleep(0.5)
        return 0
    except (RuntimeError, SetupError) as e:
        print(f"proxy_chain: {e}", file=sys.stderr)
        return 1
    finally:
        chain.stop_all()
        print("stopped Squid and c-icap")
        if not os.environ.get("KEEP_CHAIN"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
