#!/usr/bin/env python3
"""The registry store under concurrent use, with and without the running service.

Round after round, four `sfhost items set` processes (100 items each) write the store at once
while `sfhost items list` reads it. Then c-icap serves the Orvexdal service, and each round
publishes into it through its control socket (the worker writes the store) while local
`items set` and `items list` run beside the publishes. Passes when no process was lost: every
sfhost exits 0 (none killed by a signal: a connection whose WAL index is truncated under its
mapping dies of SIGBUS), no c-icap process was signaled, the service still answers, and the
store passes SQLite's integrity check. Prints the runs and the seconds taken.

Usage: store_drill.py <bin folder> [rounds]      (exit 0 passed, 1 failed, 77 skipped)
"""
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../host/icap"))
from proxy_chain import Chain  # noqa: E402

SKIP = 77
WRITERS = 4
ITEMS = 100


def items(tag):
    """A full configuration whose names and texts depend on tag."""
    return "".join(f"Item {tag} {i}=text {tag}.{i} {'x' * (i % 40)}\n" for i in range(ITEMS))


class Runs:
    """The sfhost processes started, by kind, and those that failed."""

    def __init__(self, chain):
        self.chain = chain
        self.count = {}
        self.failed = []

    def start(self, kind, *args, stdin=None):
        proc = self.chain.spawn_sfhost(*args)
        if stdin is not None:
            proc.stdin.write(stdin)  # a few kilobytes: the pipe takes them at once
        proc.stdin.close()
        proc.stdin = None
        return kind, proc

    def finish(self, started):
        for kind, proc in started:
            out, err = proc.communicate(timeout=120)
            self.count[kind] = self.count.get(kind, 0) + 1
            if proc.returncode != 0:
                self.failed.append((kind, proc.returncode, err.strip()[-300:]))


def killed_by_signal(code):
    # runuser reports a child killed by signal n as 128 + n; Python as -n.
    return code < 0 or code > 128


def main():
    args = sys.argv[1:]
    if not args or args[0] in ("-h", "--help"):
        print(__doc__)
        return 0 if args else 2
    bindir = os.path.abspath(args[0])
    rounds = int(args[1]) if len(args) > 1 else 12
    work = tempfile.mkdtemp(prefix="orvexdal-store-drill-")
    chain = Chain(bindir, work)
    runs = Runs(chain)
    problems = []
    began = time.monotonic()
    try:
        chain.configure()
        setup = chain.sfhost("setup")
        if setup.returncode != 0:
            print("FAIL: sfhost setup: " + setup.stderr.strip())
            return 1

        for r in range(rounds):
            started = [runs.start("items set", "items", "set", "--file", "-", stdin=items(f"{r}.{w}"))
                       for w in range(WRITERS)]
            started.append(runs.start("items list", "items", "list"))
            runs.finish(started)
        alone = time.monotonic() - began

        # The service part needs c-icap and our service module (sanitizer builds have none).
        service = bool(shutil.which("c-icap")) and os.path.exists(f"{bindir}/srv_orvexdal.so")
        if service:
            chain.icap = chain.start(["c-icap", "-N", "-D", "-f", f"{work}/c-icap.conf"], chain.icap_port,
                                     f"{work}/c-icap.out")
            for r in range(rounds):
                started = [runs.start("publish", "items", "set", "--service", chain.control, "--file", "-",
                                      stdin=items(f"p{r}.{p}")) for p in range(2)]
                started.append(runs.start("items set", "items", "set", "--file", "-", stdin=items(f"s{r}")))
                started += [runs.start("items list", "items", "list") for _ in range(2)]
                runs.finish(started)
            status = chain.sfhost("status", "--service", chain.control)
            if status.returncode != 0:
                problems.append("the service no longer answers: " + status.stderr.strip())
            if chain.icap.poll() is not None:
                problems.append(f"c-icap ended with {chain.icap.returncode}")
        else:
            print("note: c-icap or the service module (not built with sanitizers) is missing; the drill ran without the service")

        chain.stop_all()
        log = ""
        for name in ("icap/server.log", "c-icap.out"):
            if os.path.exists(f"{work}/{name}"):
                log += open(f"{work}/{name}", errors="replace").read()
        signaled = list(dict.fromkeys(line.strip() for line in log.splitlines() if "signaled" in line))
        problems += [f"c-icap: {line}" for line in signaled[:5]]

        with sqlite3.connect(f"file:{chain.state}/registry.db?mode=ro", uri=True) as db:
            integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
        if integrity != "ok":
            problems.append(f"the store's integrity check says {integrity}")

        total = sum(runs.count.values())
        print(f"store drill: {rounds} rounds of {WRITERS} writers x {ITEMS} items with a reader "
              f"({alone:.1f} s), then {rounds if service else 0} rounds with the service "
              f"({time.monotonic() - began - alone:.1f} s)")
        print("  runs     " + ", ".join(f"{n} {kind}" for kind, n in sorted(runs.count.items())))
        lost = [f for f in runs.failed if killed_by_signal(f[1])]
        print(f"  failed   {len(runs.failed)} of {total}, killed by a signal {len(lost)}")
        for kind, code, err in runs.failed[:10]:
            problems.append(f"{kind} exited {code}: {err}")
        checks = [
            (not runs.failed, "every sfhost run exited 0 (none killed by a signal)"),
            (not signaled, "no c-icap process was signaled"),
            (integrity == "ok", "the store is intact"),
        ]
        for ok, what in checks:
            print(("ok   " if ok else "FAIL ") + what)
        for problem in problems:
            print("  " + problem)
        return 1 if problems else 0
    finally:
        chain.stop_all()
        if not os.environ.get("KEEP_DRILL"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
