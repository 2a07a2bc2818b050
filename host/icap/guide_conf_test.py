#!/usr/bin/env python3
"""The proxy guide's by-hand squid.conf, run as it is written: Squid is started from the
squid.conf lines of docs/proxy.md's first block in front of the service (c-icap set up by the
chain script), and must refuse every CONNECT, refuse bodies past the cap (a chunked one as soon
as it passes it), block a form carrying a private text and let an ordinary one through.

Usage: guide_conf_test.py <repository root> <bin folder>     (exit 0 passed, 1 failed, 77 skipped)
The only departures from the guide: the proxy's port and the service's port are chosen at run
time (an http_port line is added when the guide has none), and the lines naming where Squid
keeps its pid file and logs are added.
"""
import os
import pwd
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from proxy_chain import BODY_CAP, PROXY_ACCOUNT, Chain, free_port  # noqa: E402
from proxy_chain_test import SECRET, Checks, Origin, location, missing_tool  # noqa: E402

SKIP = 77


def guide_squid_lines(root):
    """The squid.conf lines of the guide's first configuration block (after "# squid.conf")."""
    block, inside = [], None
    for line in open(os.path.join(root, "docs", "proxy.md"), encoding="utf-8"):
        if line.startswith("```"):
            if inside is not None:
                break
            inside = []
            continue
        if inside is not None:
            inside.append(line.rstrip("\n"))
    for i, line in enumerate(inside or []):
        if line.startswith("# squid.conf"):
            block = inside[i:]
            break
    if not block:
        raise SystemExit("guide_conf_test: docs/proxy.md's first block has no squid.conf part")
    return block


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    root, bindir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    tool = missing_tool(("squid", "c-icap", "curl"))
    if tool:
        print(f"SKIP: {tool} is not installed")
        return SKIP
    check = Checks()
    lines = guide_squid_lines(root)
    origin = Origin()
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    site = f"http://127.0.0.1:{origin.server_address[1]}"
    work = tempfile.mkdtemp(prefix="orvexdal-guide-conf-")
    chain = Chain(bindir, work)
    try:
        chain.configure(settings={"BlockCooldown": 0})
        chain.sfhost("setup")
        chain.sfhost("items", "set", "--file", "-", input=f"Mobile phone={SECRET}\n")
        chain.start_all(proxy=False)
        port = free_port()
        text = "\n".join(lines).replace("127.0.0.1:3128", f"127.0.0.1:{port}").replace(
            "icap://127.0.0.1:1344/", f"icap://127.0.0.1:{chain.icap_port}/")
        if "http_port" not in text:
            text = f"http_port 127.0.0.1:{port}\n" + text
        if os.geteuid() == 0:
            entry = pwd.getpwnam(PROXY_ACCOUNT)
            os.chown(f"{work}/squid", entry.pw_uid, entry.pw_gid)
        with open(f"{work}/guide-squid.conf", "w") as f:
            f.write(text + f"""
pid_filename {work}/squid/squid.pid
cache_log {work}/squid/cache.log
access_log stdio:{work}/squid/access.log
coredump_dir {work}/squid
netdb_filename none
shutdown_lifetime 1 seconds
""")
        parsed = subprocess.run(["squid", "-k", "parse", "-f", f"{work}/guide-squid.conf"], capture_output=True,
                                text=True, timeout=60)
        problems = [l for l in (parsed.stdout + parsed.stderr).splitlines() if "ERROR" in l or "WARNING" in l]
        check(parsed.returncode == 0 and not problems, "Squid takes the guide's lines without an error or warning",
              "\n".join(problems) or parsed.stderr[-800:])
        chain.start(["squid", "-N", "-n", f"guide{port}", "-f", f"{work}/guide-squid.conf"], port,
                    f"{work}/guide-squid.out", PROXY_ACCOUNT)
        chain.proxy_port = port

        for target in (f"127.0.0.1:{origin.server_address[1]}", "127.0.0.1:443"):
            tunnel = subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"http://127.0.0.1:{port}", "-w",
                                     "%{http_connect}", "--max-time", "30", "-p", f"http://{target}/tunnel"],
                                    capture_output=True, text=True, timeout=60)
            check(tunnel.stdout == "403", f"CONNECT {target} is refused", tunnel.stdout + tunnel.stderr)

        code, _, _ = chain.curl("--data", "comment=see+you", site + "/ordinary")
        check(code == "200" and [r for r in origin.received if r[1] == "/ordinary"], "an ordinary form passes", code)
        code, headers, _ = chain.curl("--data", f"phone={SECRET}", site + "/private")
        check(code == "301" and "rulename=Mobile" in location(headers)
              and not [r for r in origin.received if r[1] == "/private"],
              "a form carrying the private text is blocked by the service", code + headers)

        with open(f"{work}/too-big.bin", "wb") as f:
            f.truncate(BODY_CAP + 1)
        for name, extra in (("a declared length past the cap", []),
                            ("a chunked body past the cap", ["-H", "Transfer-Encoding: chunked"])):
            started = time.monotonic()
            code, _, _ = chain.curl("--data-binary", f"@{work}/too-big.bin", "-H",
                                    "Content-Type: application/octet-stream", *extra, site + "/too-big")
            check(code in ("403", "413") and not [r for r in origin.received if r[1] == "/too-big"],
                  f"{name} is refused, never at the origin", f"{code} after {time.monotonic() - started:.1f} s")
    finally:
        chain.stop_all()
        origin.shutdown()
        check.wind_up(work, chain.procs, [f"{work}/{log}" for log in
                                          ("c-icap.out", "icap/server.log", "guide-squid.out", "squid/cache.log")])
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
