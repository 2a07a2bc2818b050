#!/usr/bin/env python3
"""One block book for every c-icap worker: c-icap with srv_orvexdal and two workers, asked
directly over ICAP on connections steered to a chosen worker (as proxy_workers_test does).

  - a block on worker 1 holds the client's data on worker 2, to every site, answered exactly
    as the block was; another client is not held;
  - a flood (a set of candidates of the item's shape) is answered as a block naming no item,
    counts as a block, and shows the client as probing in sfhost activity;
  - every request the test sent that was not let through is in the book, and none of its
    records holds a text;
  - a worker killed while it writes the book leaves a book sfhost activity reads.

Usage: proxy_book_test.py <bin folder>     (exit 0 passed, 1 failed, 77 skipped)
"""
import json
import os
import signal
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxy_chain import Chain  # noqa: E402
from proxy_chain_test import Checks, missing_tool  # noqa: E402
from proxy_workers_test import THREADS_PER_WORKER, Steered, read_until, wait_for  # noqa: E402

SKIP = 77
PHONE = "555-0134"


def reqmod(sock, port, host, body, client):
    """A form POST to host with body from client, asked on the open connection sock. Returns
    "allowed", or the block page's rulename ("" for a block naming no item), or the status."""
    head = (f"POST http://{host}/form HTTP/1.1\r\nHost: {host}\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    sock.sendall(f"REQMOD icap://127.0.0.1:{port}/orvexdal ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n"
                 f"X-Client-IP: {client}\r\nEncapsulated: req-hdr=0, req-body={len(head)}\r\n\r\n".encode() + head +
                 b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
    data = read_until(sock, b"", b"\r\n\r\n")
    icap_head, rest = data.split(b"\r\n\r\n", 1)
    status = icap_head.split(b"\r\n", 1)[0].decode(errors="replace")
    encapsulated = next((line.split(b":", 1)[1] for line in icap_head.split(b"\r\n")
                         if line.lower().startswith(b"encapsulated:")), b"")
    if " 204 " in status + " ":
        return "allowed"
    rest = read_until(sock, rest, b"\r\n\r\n")
    http_head, rest = rest.split(b"\r\n\r\n", 1)
    if b"res-body" in encapsulated:
        read_until(sock, rest, b"0\r\n\r\n")
    location = next((line.split(b":", 1)[1].strip().decode(errors="replace") for line in http_head.split(b"\r\n")
                     if line.lower().startswith(b"location:")), "")
    if "rulename=" in location:
        return location.split("rulename=", 1)[1].split("&", 1)[0]
    return status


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
    work = tempfile.mkdtemp(prefix="orvexdal-book-")
    chain = Chain(bindir, work)
    book = f"{chain.state}/book.db"
    steered = None
    try:
        chain.configure(settings={"BlockHold": 60}, workers=2, threads=THREADS_PER_WORKER)
        check(chain.sfhost("setup").returncode == 0, "set-up of the service's store")
        check(chain.sfhost("items", "set", "Phone=" + PHONE).returncode == 0, "the item is stored")
        chain.start_all(proxy=False)
        pids = wait_for(lambda: len(chain.worker_pids()) == 2 and chain.worker_pids())
        check(pids, "two workers", chain.worker_pids())
        steered = Steered(chain.icap_port, pids)
        check(len(steered.to) == 2, "a connection to each worker", steered.to.keys())
        (w1, s1), (w2, s2) = list(steered.to.items())[:2]
        port = chain.icap_port

        def ask(sock, host, body, client="10.7.0.1"):
            return reqmod(sock, port, host, body.encode(), client)

        sent_not_allowed = 0
        got = ask(s2, "a00.test", "q=hello")
        check(got == "allowed", "before any block, data passes", got)
        got = ask(s1, "a01.test", "phone=" + PHONE)
        sent_not_allowed += 1
        check(got == "Phone", "worker 1 blocks the item", got)
        held = [ask(s2, f"a{n:02d}.test", "q=hello") for n in range(2, 8)]
        sent_not_allowed += len(held)
        check(held == ["Phone"] * 6, "worker 2 holds the client's data to every site, answered as the block", held)
        got = ask(s2, "a02.test", "q=hello", client="10.7.0.2")
        check(got == "allowed", "another client is not held", got)

        # A flood from a third client, on worker 2: a block naming no item; then held on worker 1.
        candidates = "q=" + ",".join(str(7000000 + 3 * i) for i in range(1000))
        got = ask(s2, "b01.test", candidates, client="10.7.0.3")
        sent_not_allowed += 1
        check(got == "", "a candidate set is answered as a block naming no item", got)
        got = ask(s1, "b02.test", "q=hello", client="10.7.0.3")
        sent_not_allowed += 1
        check(got == "", "the flood holds the client on the other worker, answered as it was", got)

        activity = chain.sfhost("activity", "--json")
        check(activity.returncode == 0, "sfhost activity --json", activity.stderr)
        try:
            listed = json.loads(activity.stdout)
        except ValueError:
            listed = {"records": [], "days": []}
        records = listed["records"]
        check(len(records) == sent_not_allowed, "every request not let through is in the book",
              f"{len(records)} records, {sent_not_allowed} sent")
        answers = sorted({r["answer"] for r in records})
        check(answers == ["block", "flood", "lockout"], "blocks, floods and client-wide holds are told apart", answers)
        probing = listed["days"][0]["probing"] if listed["days"] else []
        check(probing == ["10.7.0.3"], "a client that flooded is shown probing", listed["days"])
        text = open(book, "rb").read() + (open(book + "-wal", "rb").read() if os.path.exists(book + "-wal") else b"")
        check(PHONE.encode() not in text and b"7000003" not in text and b"hello" not in text,
              "the book holds no text, query or body")
        check(oct(os.stat(book).st_mode & 0o777) == "0o600", "the book is its owner's alone",
              oct(os.stat(book).st_mode))

        # A worker killed while blocks are being written: the book stays readable.
        steered.close()
        steered = Steered(chain.icap_port, chain.worker_pids())
        victim, sock = next(iter(steered.to.items()))
        for n in range(40):
            ask(sock, f"k{n:02d}.test", "phone=" + PHONE, client=f"10.8.{n}.1")
        os.kill(victim, signal.SIGKILL)
        time.sleep(0.5)
        activity = chain.sfhost("activity")
        check(activity.returncode == 0 and "10.8.39.1" in activity.stdout,
              "after a worker is killed the book reads, with what it wrote", activity.stderr[-300:])
        db = sqlite3.connect(f"file:{book}?mode=ro", uri=True)
        check(db.execute("PRAGMA integrity_check").fetchone()[0] == "ok", "the book passes SQLite's integrity check")
        db.close()
    finally:
        if steered:
            steered.close()
        chain.stop_all()
        check.wind_up(work, chain.procs, [f"{work}/icap/server.log"])
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
