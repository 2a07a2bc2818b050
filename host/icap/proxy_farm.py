#!/usr/bin/env python3
"""A farm on loopback: Squid in front of HAProxy (TCP mode, ICAP health checks) in front of
several c-icap servers with the srv_orvexdal service, each with its own registry store, key
setting and control socket, as separate machines would have. Used by ./scripts/farm (in the
foreground until Ctrl-C) and by the farm soak test.

Usage: proxy_farm.py <bin folder> [--port <proxy port>] [--servers N] [--state <folder>]
       proxy_farm.py publish <state folder> <sfhost arguments...>

Publishing sends the whole item list to every server through its control socket. A server that
is down misses it: one that this farm starts again gets the newest list (kept in memory, never
on disk in clear) into its store first, and HAProxy sends it nothing until its health check
passes. `publish items set|clear` goes through the running farm (its socket "farm.sock" in the
state folder, root's or the farm's user's alone), so the farm knows the newest list.

A c-icap server that dies (killed, crashed) does not end the farm: it says which one, serves
through the others (HAProxy's health checks take the dead one out), and starts it again with
the newest items. Only the death of Squid or HAProxy ends the farm. Plain HTTP only: every
CONNECT is refused.
"""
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxy_chain import SERVICE_ACCOUNT, Chain, IcapFirewall, free_port, service_group  # noqa: E402

HAPROXY_ACCOUNT = "haproxy"


# HAProxy's health check: a real ICAP OPTIONS request to our service (in HAProxy's escapes).
ICAP_OPTIONS = "OPTIONS icap://127.0.0.1/orvexdal ICAP/1.0\\r\\nHost: 127.0.0.1\\r\\nEncapsulated: null-body=0\\r\\n\\r\\n"


class Farm:
    """servers c-icap servers (Chain objects, c-icap only), HAProxy, and Squid (a Chain whose
    ICAP service is HAProxy's port). publish() goes to each server in turn."""

    def __init__(self, bindir, work, state, servers=2, workers=None, settings=None):
        self.bindir, self.work, self.state = bindir, work, state
        self.root = os.geteuid() == 0
        # Open to pass through: each server's folder in it is its account's alone.
        os.makedirs(state, exist_ok=True)
        os.chmod(state, 0o755)
        self.servers = []
        for i in range(servers):
            server_state = f"{state}/server{i}"
            os.makedirs(server_state, mode=0o700, exist_ok=True)
            if self.root:
                os.chown(server_state, pwd.getpwnam(SERVICE_ACCOUNT).pw_uid, service_group())
            self.servers.append(Chain(bindir, f"{work}/server{i}", server_state))
        self.front = Chain(bindir, f"{work}/front", f"{work}/front/state")
        self.haproxy_port = free_port()
        self.haproxy = None
        self.workers, self.settings = workers, settings
        # A publish and a server's return to the farm never overlap: a server that comes back
        # has the newest items before HAProxy sends it anything.
        self.lock = threading.Lock()
        self.newest = None  # the last item list published, sfhost's "name=text" lines

    def configure(self, proxy_port=None):
        for server in self.servers:
            server.configure(settings=self.settings, workers=self.workers)
            done = server.sfhost("setup")
            if done.returncode != 0:
                raise RuntimeError(f"sfhost setup for {server.work}: {done.stderr.strip()}")
        self.front.configure(proxy_port, icap_front=self.haproxy_port)
        checks = "".join(f"  server icap{i} 127.0.0.1:{s.icap_port} check inter 500ms fall 2 rise 2\n"
                         for i, s in enumerate(self.servers))
        # A real ICAP OPTIONS request as the health check: a server is up when our service
        # answers, not when its port is open.
        with open(f"{self.work}/haproxy.cfg", "w") as f:
            f.write(f"""global
  maxconn 4096
  pidfile {self.work}/haproxy.pid
{"  user " + HAPROXY_ACCOUNT + chr(10) + "  group " + HAPROXY_ACCOUNT + chr(10) if self.root else ""}
defaults
  mode tcp
  timeout connect 2s
  timeout client 120s
  timeout server 120s
  retries 2
  option redispatch

frontend icap
  bind 127.0.0.1:{self.haproxy_port}
  default_backend orvexdal

backend orvexdal
  balance leastconn
  option tcp-check
  tcp-check connect
  tcp-check send "{ICAP_OPTIONS}"
  tcp-check expect rstring "^ICAP/1.0 200"
{checks}""")
        with open(state_file(self.state), "w") as f:
            f.write("".join(s.config + "\n" for s in self.servers))

    def start_server(self, i):
        """Starts server i (again): the newest items into its store first, then c-icap; HAProxy
        puts it back once its health check passes."""
        server = self.servers[i]
        with self.lock:
            # A socket left by the server's last run (killed): sfhost would try to hand the
            # items to it instead of storing them.
            if os.path.exists(server.control) and not server.running():
                os.remove(server.control)
            if self.newest is not None:
                done = server.sfhost("items", "set", "--file", "-", input=self.newest)
                if done.returncode != 0:
                    raise RuntimeError(f"server {i}: the newest items were not stored: {done.stderr.strip()}")
            server.start_icap(accounts=(HAPROXY_ACCOUNT,) if self.root else ())
            deadline = time.time() + 30
            while time.time() < deadline and not server.control_holder():
                time.sleep(0.05)

    def kill_server(self, i):
        """Kills server i's c-icap and all its workers at once, as a crash of its machine would."""
        server = self.servers[i]
        os.killpg(server.icap.pid, signal.SIGKILL)
        server.icap.wait()
        server.procs.remove(server.icap)

    def start_all(self):
        for i in range(len(self.servers)):
            self.start_server(i)
        log = open(f"{self.work}/haproxy.out", "w")
        self.haproxy = subprocess.Popen(["haproxy", "-db", "-f", f"{self.work}/haproxy.cfg"], stdout=log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self.front.procs.append(self.haproxy)
        if not wait_listening(self.haproxy_port, self.haproxy):
            raise RuntimeError("haproxy did not listen; see " + f"{self.work}/haproxy.out:\n" +
                               open(f"{self.work}/haproxy.out").read()[-2000:])
        if self.root:
            self.front.firewall = IcapFirewall(self.haproxy_port)
            self.front.firewall.install()
        self.front.squid = self.front.start(["squid", "-N", "-n", self.front.squid_name(), "-f",
                                             f"{self.front.work}/squid.conf"], self.front.proxy_port,
                                            f"{self.front.work}/squid.out")

    def stop_all(self):
        self.front.stop_all()
        for server in self.servers:
            server.stop_all()

    def publish(self, lines):
        """Sends the items (sfhost "name=text" lines) to every server; returns {server index:
        sfhost's error} for the servers that did not take them (down ones among them)."""
        return {i: text for i, (ok, text) in enumerate(self.publish_each(lines)) if not ok}

    def publish_each(self, lines):
        """Sends the items to every server (lines None: clears them), and keeps them for servers
        that start again; [(taken, sfhost's message)] in server order."""
        results = []
        with self.lock:
            self.newest = lines if lines is not None else ""
            for server in self.servers:
                if not server.running():
                    results.append((False, "down: it gets the newest items when it starts again"))
                    continue
                if lines is None:
                    done = server.sfhost("items", "clear", "--service", server.control)
                else:
                    done = server.publish(input=lines)
                results.append((done.returncode == 0, (done.stdout.strip() if done.returncode == 0
                                                        else done.stderr.strip())))
        return results

    def server_died(self, i):
        """Why server i's c-icap is no longer running ("exit 1", "signal 9"), or None while it runs."""
        server = self.servers[i]
        icap = getattr(server, "icap", None)
        if icap is None or icap.poll() is None:
            return None
        return f"signal {-icap.returncode}" if icap.returncode < 0 else f"exit {icap.returncode}"

    def restart_server(self, i):
        """After server i's c-icap died: its workers go too (the whole process group), then it
        starts again with the newest items (start_server). Raises RuntimeError when it does not
        come back."""
        server = self.servers[i]
        # The workers a killed server leaves behind go with its process group (the firewall on
        # its port stays: nobody else may take the port meanwhile).
        for proc in list(server.procs):
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
            server.procs.remove(proc)
        server.icap = None
        deadline = time.time() + 10
        while time.time() < deadline:  # its port is free once every worker is gone
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", server.icap_port)) != 0:
                    break
            time.sleep(0.1)
        self.start_server(i)

    def front_died(self):
        """"Squid (exit 1)" or "HAProxy (signal 9)" when the front of the farm ended, else None."""
        for name, proc in (("HAProxy", self.haproxy), ("Squid", getattr(self.front, "squid", None))):
            if proc is not None and proc.poll() is not None:
                code = proc.returncode
                return f"{name} (pid {proc.pid}, " + (f"signal {-code})" if code < 0 else f"exit {code})")
        return None

    def serve_publish(self):
        """Takes `proxy_farm.py publish items set|clear` at the state folder's farm.sock on a
        thread of its own: root and this process's user only; the list is kept in memory."""
        path = publish_socket(self.state)
        if os.path.exists(path):
            os.remove(path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old = os.umask(0o177)
        try:
            listener.bind(path)
        finally:
            os.umask(old)
        listener.listen(4)
        self.publish_listener = listener

        def serve():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                with conn:
                    try:
                        self._answer_publish(conn)
                    except (OSError, ValueError) as e:
                        print(f"proxy_farm: a publish failed: {e}", file=sys.stderr, flush=True)
        threading.Thread(target=serve, daemon=True).start()

    def _answer_publish(self, conn):
        creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12)
        uid = int.from_bytes(creds[4:8], sys.byteorder)
        if uid not in (0, os.geteuid()):
            conn.sendall(json.dumps({"refused": f"uid {uid} may not publish to this farm"}).encode())
            return
        conn.settimeout(30)
        data = b""
        while len(data) <= PUBLISH_LIMIT:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        if len(data) > PUBLISH_LIMIT:
            conn.sendall(json.dumps({"refused": "the list is too large"}).encode())
            return
        request = json.loads(data.decode())
        results = self.publish_each(request["items"] if request.get("command") == "set" else None)
        conn.sendall(json.dumps({"results": [[ok, text] for ok, text in results]}).encode())

    def stop_publish(self):
        listener = getattr(self, "publish_listener", None)
        if listener:
            listener.close()
            self.publish_listener = None
            try:
                os.remove(publish_socket(self.state))
            except OSError:
                pass


PUBLISH_LIMIT = 4 << 20  # bytes of one publish request (100 items of 16384 characters fit)


def publish_socket(state):
    """The running farm's own socket, where `publish items set|clear` hands it the list."""
    return f"{state}/farm.sock"


def state_file(state):
    """The file naming each server's configuration file while the farm runs."""
    return f"{state}/servers"


def wait_listening(port, proc, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline and proc.poll() is None:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.1)
    return False


def publish_main(state, args):
    """sfhost with args on every server of the farm whose state folder is state, in turn; the
    worst exit code. A server that is down says so: publish again once it is back."""
    try:
        configs = open(state_file(state)).read().split()
    except OSError:
        print(f"proxy_farm: no farm runs with the state folder {state}", file=sys.stderr)
        return 1
    sfhost = os.environ.get("SFHOST") or "sfhost"
    stdin = sys.stdin.read() if "-" in args else None
    request = items_request(args, stdin)
    if request is not None:
        return publish_through_farm(state, configs, request)
    worst = 0
    for config in configs:
        done = subprocess.run([sfhost, "--config", config, *args], input=stdin, capture_output=True, text=True,
                              timeout=120)
        print(f"{config}: " + (done.stdout.strip() or done.stderr.strip()), flush=True)
        worst = max(worst, done.returncode)
    return worst


def items_request(args, stdin):
    """{"command": "set", "items": lines} for `items set` with items as arguments or --file
    (a file or -), {"command": "clear"} for `items clear`; None for any other command, which
    goes to every server's sfhost as it is. Raises SystemExit for a file that cannot be read."""
    if args == ["items", "clear"]:
        return {"command": "clear"}
    if len(args) < 3 or args[:2] != ["items", "set"]:
        return None
    lines, i = [], 2
    while i < len(args):
        if args[i] == "--file" and i + 1 < len(args):
            if args[i + 1] == "-":
                lines.append(stdin or "")
            else:
                try:
                    with open(args[i + 1], encoding="utf-8") as f:
                        lines.append(f.read())
                except OSError as e:
                    print(f"proxy_farm: cannot read {args[i + 1]}: {e.strerror}", file=sys.stderr)
                    raise SystemExit(3)
            i += 2
        elif args[i].startswith("-"):
            return None  # an option of sfhost's own: every server's sfhost takes it as it is
        else:
            lines.append(args[i] + "\n")
            i += 1
    text = "".join(line if line.endswith("\n") else line + "\n" for line in lines)
    return {"command": "set", "items": text}


def publish_through_farm(state, configs, request):
    """Hands the list to the running farm, which sends it to every server and keeps it for a
    server that comes back; the worst exit code (4 for a server that did not take it)."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(300)
            s.connect(publish_socket(state))
            s.sendall(json.dumps(request).encode())
            s.shutdown(socket.SHUT_WR)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
    except OSError as e:
        print(f"proxy_farm: the farm at {state} does not take a publish: {e.strerror or e}", file=sys.stderr)
        return 4
    reply = json.loads(answer.decode() or "{}")
    if "refused" in reply or "results" not in reply:
        print(f"proxy_farm: the farm refused the publish: {reply.get('refused', 'no answer')}", file=sys.stderr)
        return 4
    worst = 0
    for config, (ok, text) in zip(configs, reply["results"]):
        print(f"{config}: {text}", flush=True)
        worst = max(worst, 0 if ok else 4)
    return worst


def watch(farm, stop):
    """Keeps the farm serving until stop: a dead c-icap server is said and started again (with
    the newest items); a dead Squid or HAProxy ends the farm. Returns the exit code."""
    down = {}  # server index: when to try again
    while not stop:
        front = farm.front_died()
        if front:
            print(f"proxy_farm: {front} stopped; the farm ends", file=sys.stderr, flush=True)
            return 1
        for i, server in enumerate(farm.servers):
            why = farm.server_died(i)
            if why and i not in down:
                print(f"proxy_farm: server {i} (127.0.0.1:{server.icap_port}, c-icap pid {server.icap.pid}) died "
                      f"({why}); serving through the others, starting it again with the newest items",
                      file=sys.stderr, flush=True)
                down[i] = time.time()
        for i, when in list(down.items()):
            if time.time() < when:
                continue
            try:
                farm.restart_server(i)
                del down[i]
                print(f"proxy_farm: server {i} runs again (127.0.0.1:{farm.servers[i].icap_port}, c-icap pid "
                      f"{farm.servers[i].icap.pid})", file=sys.stderr, flush=True)
            except (RuntimeError, OSError) as e:
                print(f"proxy_farm: server {i} did not start again ({e}); trying again in 5 s", file=sys.stderr,
                      flush=True)
                down[i] = time.time() + 5
        time.sleep(0.5)
    return 0


def main():
    args = sys.argv[1:]
    if not args or args[0] in ("-h", "--help"):
        print(__doc__)
        return 0 if args else 2
    if args[0] == "publish":
        if len(args) < 3:
            print(__doc__)
            return 2
        return publish_main(os.path.abspath(args[1]), args[2:])
    bindir, port, servers, state = os.path.abspath(args[0]), 3128, 2, None
    i = 1
    while i + 1 < len(args) and args[i] in ("--port", "--servers", "--state"):
        if args[i] == "--port":
            port = int(args[i + 1])
        elif args[i] == "--servers":
            servers = int(args[i + 1])
        else:
            state = os.path.abspath(args[i + 1])
        i += 2
    if i != len(args):
        print(f"proxy_farm: unknown option {args[i]}", file=sys.stderr)
        return 2
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", port)) == 0:
            port = free_port()
    work = tempfile.mkdtemp(prefix="orvexdal-farm-")
    os.chmod(work, 0o755)
    farm = Farm(bindir, work, state or f"{work}/state", servers)
    stop = []
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    try:
        farm.configure(port)
        if not farm.servers[0].sfhost("items", "list").stdout.strip():
            farm.publish("Mobile phone=555-0134\nCard=4111 1111 1111 1111\n")  # into the stores at start
        farm.start_all()
        farm.serve_publish()
        print(f"""
Orvexdal farm: Squid at 127.0.0.1:{farm.front.proxy_port} -> HAProxy 127.0.0.1:{farm.haproxy_port} (TCP, ICAP health
checks) -> {len(farm.servers)} c-icap servers (""" + ", ".join(f"127.0.0.1:{s.icap_port}" for s in farm.servers) + f""")
  curl:    curl -x http://127.0.0.1:{farm.front.proxy_port} --data phone=555-0134 http://example.com/
  publish: ./scripts/farm publish items set --file <items>      (to every server in turn)
  stores:  {farm.state}/server<N> (each server's own store and key setting)
  pids:    Squid {farm.front.squid.pid}, HAProxy {farm.haproxy.pid}, c-icap servers """ +
              ", ".join(f"{i}: {s.icap.pid}" for i, s in enumerate(farm.servers)) + """
  a c-icap server that dies is started again with the newest items; Squid's or HAProxy's end
  ends the farm
Press Ctrl-C to stop the farm.""", flush=True)
        return watch(farm, stop)
    except RuntimeError as e:
        print(f"proxy_farm: {e}", file=sys.stderr)
        return 1
    finally:
        farm.stop_publish()
        farm.stop_all()
        try:
            os.remove(state_file(farm.state))
        except OSError:
            pass
        print("stopped the farm")
        if not os.environ.get("KEEP_CHAIN"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
