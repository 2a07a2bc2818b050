#!/usr/bin/env python3
"""A protected account's web traffic through the interception ports against the same traffic
through the explicit proxy port, same chain, same run: allowed 2 KB form POSTs with wrk (8
connections) run as a throwaway protected account, to an origin on port 80 of a loopback
address. The explicit rows send the absolute URL to the proxy; the intercepted rows send to the
origin with no proxy setting (the packet filter hands them to Squid). Rounds alternate the two
so drift on the shared machine hits both. Prints requests/s, p99 and the ratio; never fails on a
figure. Needs root (the account, nftables, port 80).

Usage: protect_bench.py <bin folder> [--seconds N] [--rounds N] [--connections N]
"""
import os
import random
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host", "icap"))
from proxy_chain import Chain  # noqa: E402
from proxy_chain_bench import BenchOrigin, Quiet  # noqa: E402
from proxy_protect import SYSTEM_CA, TABLE  # noqa: E402

FORM = "&".join(f"field{i:02d}=" + "x" * 54 for i in range(32))[:2048]


def wrk_as(account, target, path, seconds, connections, work):
    script = f"{work}/post-{abs(hash(path))}.lua"
    with open(script, "w") as f:
        f.write(f"""wrk.method = "POST"
wrk.path = "{path}"
wrk.body = "{FORM}"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
""")
    os.chmod(script, 0o644)
    out = subprocess.run(["runuser", "-u", account, "--", "wrk", "-t", "2", "-c", str(connections), "-d",
                          f"{seconds}s", "--latency", "-s", script, target],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    p99 = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    p99_ms = float(p99.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)] if p99 else 0.0
    return float(rate.group(1)) if rate else 0.0, int(errors.group(1)) if errors else 0, p99_ms


def main():
    args = sys.argv[1:]
    if not args or os.geteuid() != 0:
        print(__doc__)
        return 2
    bindir = os.path.abspath(args[0])
    opts = {"--seconds": 8, "--rounds": 3, "--connections": 8}
    for i in range(1, len(args) - 1, 2):
        opts[args[i]] = int(args[i + 1])
    work = tempfile.mkdtemp(prefix="orvexdal-bench-protect-")
    os.chmod(work, 0o755)
    account = f"ovxbench{random.randint(1000, 9999)}"
    proxy_protect = [sys.executable, os.path.join(HERE, "..", "host", "icap", "proxy_protect.py"), "--state",
                     f"{work}/state", "--tls-dir", f"{work}/ca"]
    chain = origin = None
    try:
        subprocess.run(["useradd", "-M", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", account], check=True,
                       capture_output=True, timeout=60)
        for _ in range(50):
            address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.{random.randint(2, 254)}"
            try:
                origin = BenchOrigin((address, 80), Quiet)
                break
            except OSError:
                continue
        threading.Thread(target=origin.serve_forever, daemon=True).start()
        chain = Chain(bindir, f"{work}/chain", state=f"{work}/state", tls_dir=f"{work}/ca")
        chain.configure(settings={"BlockCooldown": 0})
        chain.sfhost("setup")
        chain.sfhost("items", "set", "--file", "-", input="Mobile phone=555-0134\n")
        chain.start_all()
        done = subprocess.run(proxy_protect + ["protect", account], capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            raise RuntimeError("protect: " + done.stderr)
        url = f"http://{address}/form"
        rows = {"explicit proxy": [], "intercepted": []}
        for _ in range(opts["--rounds"]):
            rows["explicit proxy"].append(wrk_as(account, f"http://127.0.0.1:{chain.proxy_port}", url,
                                                 opts["--seconds"], opts["--connections"], work))
            rows["intercepted"].append(wrk_as(account, f"http://{address}", "/form", opts["--seconds"],
                                              opts["--connections"], work))
        print(f"allowed 2 KB form POSTs over HTTP, wrk -c {opts['--connections']}, {opts['--seconds']} s x "
              f"{opts['--rounds']} rounds each, as a protected account; {chain.workers} c-icap workers")
        medians = {}
        for name, runs in rows.items():
            rate = statistics.median(r[0] for r in runs)
            p99 = statistics.median(r[2] for r in runs)
            errors = sum(r[1] for r in runs)
            medians[name] = (rate, p99)
            print(f"  {name:15s} {rate:9.0f} requests/s  p99 {p99:7.2f} ms  non-2xx {errors}   "
                  f"(rounds: {', '.join(f'{r[0]:.0f}' for r in runs)})")
        explicit, intercepted = medians["explicit proxy"], medians["intercepted"]
        if explicit[0]:
            print(f"  intercepted / explicit: {intercepted[0] / explicit[0]:.2f}x requests/s, "
                  f"p99 {intercepted[1] / explicit[1] if explicit[1] else 0:.2f}x")
        access = open(f"{chain.work}/squid/access.log", errors="replace").read()
        print(f"  (Squid logged {len(re.findall('ORIGINAL_DST', access))} intercepted requests)")
        return 0
    finally:
        subprocess.run(proxy_protect + ["unprotect", account], capture_output=True, timeout=300)
        subprocess.run(["nft", "delete", "table", "inet", TABLE], capture_output=True)
        if chain:
            chain.stop_all()
        if origin:
            origin.shutdown()
        subprocess.run(["userdel", account], capture_output=True)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
