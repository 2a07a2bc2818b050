#!/usr/bin/env python3
"""Every c-icap worker scans with every change: c-icap with srv_orvexdal and two workers on a
loopback port, asked directly over ICAP on connections steered to a chosen worker (its other
threads held busy by idle connections, so the next connection goes to the other worker).

Usage: proxy_workers_test.py <bin folder>     (exit 0 passed, 1 failed, 77 skipped)
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxy_chain import Chain  # noqa: E402
from proxy_chain_test import Checks, missing_tool  # noqa: E402

SKIP = 77
THREADS_PER_WORKER = 8  # ThreadsPerChild of this test's chain (few: steering fills one worker)
# How long a change may take to reach a worker before the check gives up (it takes milliseconds).
SETTLE_SECONDS = 10


def connection_owner(sock, port, pids, seconds=5):
    """The pid among pids that accepted the connection sock made to 127.0.0.1:port, or None."""
    client = sock.getsockname()[1]
    local, remote = f"0100007F:{port:04X}", f"0100007F:{client:04X}"
    deadline = time.time() + seconds
    while time.time() < deadline:
        with open("/proc/net/tcp") as f:
            inodes = [p[9] for p in (line.split() for line in f.readlines()[1:]) if p[1] == local and p[2] == remote]
        target = {f"socket:[{i}]" for i in inodes if i != "0"}
        for pid in pids:
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
            except OSError:
                continue
            for fd in fds:
                try:
                    if os.readlink(f"/proc/{pid}/fd/{fd}") in target:
                        return pid
                except OSError:
                    pass
        time.sleep(0.05)
    return None


class Steered:
    """Open ICAP connections, one to each worker in pids at least: every worker serves at most
    THREADS_PER_WORKER connections at once, so connections held idle on one worker send the next
    to another. close() gives them all back."""

    def __init__(self, port, pids):
        self.port, self.held, self.to = port, [], {}
        for _ in range(THREADS_PER_WORKER * (len(pids) + 1)):
            sock = socket.create_connection(("127.0.0.1", port), timeout=30)
            self.held.append(sock)
            owner = connection_owner(sock, port, pids)
            if owner and owner not in self.to:
                self.to[owner] = sock
            if len(self.to) == len(pids):
                break

    def close(self):
        for sock in self.held:
            sock.close()


def read_until(sock, data, marker):
    while marker not in data:
        piece = sock.recv(65536)
        if not piece:
            raise ConnectionError("the ICAP server closed the connection")
        data += piece
    return data


def reqmod(sock, port, body, client=None):
    """A form POST with body, asked on the open connection sock (as the client address client, when
    given). Returns the item the block page names ("rulename="), "" for a request allowed (204),
    or the status lines for anything else."""
    head = (b"POST http://origin.test/form HTTP/1.1\r\nHost: origin.test\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % len(body))
    from_client = b"X-Client-IP: %s\r\n" % client.encode() if client else b""
    sock.sendall(b"REQMOD icap://127.0.0.1:%d/orvexdal ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n" % port +
                 from_client + b"Encapsulated: req-hdr=0, req-body=%d\r\n\r\n" % len(head) + head +
                 b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
    data = read_until(sock, b"", b"\r\n\r\n")
    icap_head, rest = data.split(b"\r\n\r\n", 1)
    status = icap_head.split(b"\r\n", 1)[0].decode(errors="replace")
    encapsulated = next((line.split(b":", 1)[1] for line in icap_head.split(b"\r\n")
                         if line.lower().startswith(b"encapsulated:")), b"")
    if " 204 " in status + " ":
        return ""
    rest = read_until(sock, rest, b"\r\n\r\n")
    http_head, rest = rest.split(b"\r\n\r\n", 1)
    if b"res-body" in encapsulated:
        read_until(sock, rest, b"0\r\n\r\n")
    location = next((line.split(b":", 1)[1].strip().decode(errors="replace") for line in http_head.split(b"\r\n")
                     if line.lower().startswith(b"location:")), "")
    if "rulename=" in location:
        return location.split("rulename=", 1)[1].split("&", 1)[0]
    return status + " / " + http_head.split(b"\r\n", 1)[0].decode(errors="replace")


def answers(chain, texts):
    """{worker pid: [what each text's request got]} over connections steered to each worker."""
    pids = chain.worker_pids()
    steered = Steered(chain.icap_port, pids)
    try:
        return {pid: [reqmod(sock, chain.icap_port, b"phone=" + text.encode()) for text in texts]
                for pid, sock in steered.to.items()} if len(steered.to) == len(pids) else {"unsteered": pids}
    finally:
        steered.close()


def settled(chain, texts, expected):
    """answers() once every worker gives expected (each worker scans with the change), or the
    last answers when SETTLE_SECONDS pass first."""
    deadline = time.time() + SETTLE_SECONDS
    while True:
        got = answers(chain, texts)
        if (got and all(v == expected for v in got.values())) or time.time() > deadline:
            return got
        time.sleep(0.2)


def wait_for(condition, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    return condition()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    bindir = os.path.abspath(sys.argv[1])
    tool = missing_tool(("c-icap",))
    if tool:
        print(f"SKIP: {tool} is not installed")
        return SKIP
    check = Checks()
    work = tempfile.mkdtemp(prefix="orvexdal-workers-")
    chain = Chain(bindir, work)
    # Texts of the items published in turn (names A, B ...).
    texts = ["555-0101", "555-0202", "555-0303", "555-0404", "555-0505"]
    try:
        chain.configure(settings={"BlockCooldown": 0}, workers=2, threads=THREADS_PER_WORKER)
        check(chain.sfhost("setup").returncode == 0, "set-up of the service's store")
        chain.sfhost("items", "set", "A=" + texts[0])
        chain.start_all(proxy=False)
        pids = wait_for(lambda: len(chain.worker_pids()) == 2 and chain.control_holder() and chain.worker_pids())
        check(pids and chain.control_holder() in pids, "two workers, one serving the control socket",
              f"{chain.worker_pids()} holder {chain.control_holder()}")

        # Each worker scans once with A first, so neither reads the store lazily afterwards.
        got = answers(chain, texts[:2])
        check(got and all(v == ["A", ""] for v in got.values()), "each worker blocks A before the publish", got)

        # The publish goes to the worker holding the socket; both scan with it.
        published = chain.publish("B=" + texts[1])
        got = settled(chain, texts[:2], ["", "B"])
        check(published.returncode == 0 and len(got) == 2 and all(v == ["", "B"] for v in got.values()),
              "after a publish every worker blocks the new item by its name and no longer the old one",
              f"{published.stderr} {got}")

        # A worker that cannot read the new configuration keeps the one it has and says so.
        keys = chain.env["ORVEXDAL_KEYS"]
        os.rename(keys, keys + ".away")
        try:
            fd = os.open(f"{work}/icap/c-icap.ctl", os.O_WRONLY | os.O_NONBLOCK)
            os.write(fd, b"orvexdal_reload ")
            os.close(fd)
            log = f"{work}/icap/server.log"
            kept = wait_for(lambda: all(f"process {p} keeps its configuration" in open(log, errors="replace").read()
                                        for p in chain.worker_pids()), SETTLE_SECONDS)
        finally:
            os.rename(keys + ".away", keys)
        # (A block needs the key setting for its block page: asked once it is back.)
        got = answers(chain, texts[:2])
        check(kept and all(v == ["", "B"] for v in got.values()),
              "a worker that cannot read the new configuration keeps scanning with its own and logs it",
              f"{got}\n{open(log, errors='replace').read()[-1500:]}")

        # A worker killed while a publish is under way: its replacement scans with the newest items.
        holder = chain.control_holder()
        other = next(p for p in chain.worker_pids() if p != holder)
        publishing = subprocess.Popen([f"{bindir}/sfhost", "--config", chain.config, "items", "set", "--service",
                                       chain.control, "C=" + texts[2]], env=chain.env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
        os.kill(other, signal.SIGKILL)
        _, err = publishing.communicate(timeout=60)
        replaced = wait_for(lambda: len(chain.worker_pids()) == 2 and other not in chain.worker_pids())
        got = settled(chain, texts[1:3], ["", "C"])
        check(publishing.returncode == 0 and replaced and all(v == ["", "C"] for v in got.values()),
              "a worker killed during a publish is replaced, and every worker blocks the published item",
              f"{err} {chain.worker_pids()} {got}")

        # The holder killed during a publish: another worker takes the socket over, the next
        # publish is taken, and every worker (the killed one's replacement too) scans with it.
        holder = chain.control_holder()
        publishing = subprocess.Popen([f"{bindir}/sfhost", "--config", chain.config, "items", "set", "--service",
                                       chain.control, "D=" + texts[3]], env=chain.env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
        os.kill(holder, signal.SIGKILL)
        publishing.communicate(timeout=60)
        taken = wait_for(lambda: chain.control_holder() not in (None, holder) and chain.control_holder())
        # What the store holds now (D if the killed holder stored it, else C) reaches every worker.
        names = chain.sfhost("items", "list").stdout.split()
        newest = names[0] if names else "?"
        got = settled(chain, texts[2:4], ["C" if newest == "C" else "", "D" if newest == "D" else ""])
        check(taken and newest in ("C", "D") and all(v == (["C", ""] if newest == "C" else ["", "D"])
                                                     for v in got.values()),
              f"the holder killed during a publish: the socket is taken over and every worker scans with "
              f"the stored items ({newest})", f"{taken} {holder} {got}")
        republished = wait_for(lambda: chain.publish("E=" + texts[4]).returncode == 0)
        got = settled(chain, texts[3:5], ["", "E"])
        check(republished and len(got) == 2 and all(v == ["", "E"] for v in got.values()),
              "a publish after the takeover reaches every worker", got)
    finally:
        chain.stop_all()
        check.wind_up(work, chain.procs, [f"{work}/c-icap.out", f"{work}/icap/server.log"])
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
