#!/usr/bin/env python3
"""One name per connection, on the HTTPS chain: a tunnel is spliced only when the CONNECT host
and the server name of the client's hello are both exempt, and a request inside a bumped tunnel
is judged by the host Squid sends it to, never by the Host or URL it names. Two TLS origins on
port 443 of their own loopback addresses: the exempt bank and the shop, so the test sees which
of them a request reached. Also: the chain's logs and folders are private to their accounts.

Usage: proxy_tunnel_test.py <bin folder>     (exit 0 passed, 1 failed, 77 skipped: needs root,
Squid, c-icap, curl and openssl)
"""
import os
import pwd
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxy_chain import PROXY_ACCOUNT, SERVICE_ACCOUNT, Chain  # noqa: E402
from proxy_chain_test import (SECRET, Checks, loopback_443, make_origin_authority, missing_tool,  # noqa: E402
                              run_group)

SKIP = 77
BANK, SHOP = "bank.orvexdal.test", "shop.orvexdal.test"


def issuer_seen(chain, connect, server_name):
    """The issuer of the certificate a client gets for CONNECT connect:443 asking for server_name."""
    shown = run_group(["openssl", "s_client", "-proxy", f"127.0.0.1:{chain.proxy_port}", "-connect",
                       f"{connect}:443", "-servername", server_name], timeout=60)
    return next((line for line in shown.stdout.splitlines() if line.startswith("issuer=")), shown.stderr[-300:])


def tunnel_checks(chain, bank, shop, trust, check):
    """Each row: curl's arguments, the answers allowed, and which origin may receive the path."""
    rows = [
        # name, extra curl arguments, URL, answers allowed, origin that receives the path (or None)
        ("the exempt bank by its own names receives the text", [], f"https://{BANK}/bank-own", ("200",), bank),
        ("CONNECT to the shop with the bank's server name: bumped, and the request naming the bank refused",
         ["--connect-to", f"{BANK}:443:{SHOP}:443"], f"https://{BANK}/borrowed-sni", ("403",), None),
        ("Host: bank inside a tunnel to the shop is refused", ["-H", f"Host: {BANK}"],
         f"https://{SHOP}/borrowed-host", ("403",), None),
        ("an absolute URL to the bank inside a tunnel to the shop is refused",
         ["--request-target", f"https://{BANK}/borrowed-url"], f"https://{SHOP}/borrowed-url", ("403", "409"), None),
        ("the shop by its own names: the text is blocked", [], f"https://{SHOP}/shop-own", ("301",), None),
    ]
    for name, extra, url, codes, receiver in rows:
        path = "/" + url.split("/", 3)[3]
        code, _, _ = chain.curl("--cacert", trust, "--data", f"phone={SECRET}", *extra, url)
        got = {"bank": [r for r in bank.received if r[1] == path], "shop": [r for r in shop.received if r[1] == path]}
        expected = {"bank": 1 if receiver is bank else 0, "shop": 1 if receiver is shop else 0}
        check(code in codes and {k: len(v) for k, v in got.items()} == expected, name,
              f"answer {code}, bank got {len(got['bank'])}, shop got {len(got['shop'])} of {path}")
    leaked = [r for r in shop.received if SECRET.encode() in r[2]]
    check(not leaked, "the shop never received the text", leaked)

    ours = chain.tls.describe().splitlines()[0].split("=", 1)[1].strip()
    rows = [("the bank by its own names is spliced (its own certificate)", BANK, BANK, False),
            ("a CONNECT to the shop asking for the bank's name is bumped (our certificate)", SHOP, BANK, True),
            ("a CONNECT to the bank asking for the shop's name is bumped", BANK, SHOP, True)]
    for name, connect, server_name, bumped in rows:
        seen = issuer_seen(chain, connect, server_name)
        check((ours in seen) == bumped, name, seen)


def private_files_checks(chain, check):
    """The chain's logs are 0640 and its folders closed to others, owned by the account that
    writes them."""
    service = pwd.getpwnam(SERVICE_ACCOUNT).pw_uid
    proxy = pwd.getpwnam(PROXY_ACCOUNT).pw_uid
    w = chain.work
    rows = [(f"{w}/c-icap.out", service), (f"{w}/squid.out", proxy), (f"{w}/icap/server.log", service),
            (f"{w}/icap/access.log", service), (f"{w}/squid/access.log", proxy), (f"{w}/squid/cache.log", proxy)]
    for path, owner in rows:
        st = os.lstat(path)
        mode = stat.S_IMODE(st.st_mode)
        check(stat.S_ISREG(st.st_mode) and st.st_uid == owner and mode & 0o137 == 0,
              f"{os.path.relpath(path, w)}: owned by uid {owner}, no more than 0640",
              f"uid {st.st_uid} mode {mode:o}")
    for folder in ("icap", "squid", "spool", "state"):
        st = os.lstat(f"{w}/{folder}")
        mode = stat.S_IMODE(st.st_mode)
        check(mode & 0o027 == 0, f"{folder}/: closed to others (no more than 0750)", f"mode {mode:o}")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    tool = missing_tool(("squid", "c-icap", "curl", "openssl"))
    if tool or os.geteuid() != 0:
        print(f"SKIP: {tool} is not installed" if tool else "SKIP: needs root (origins on port 443, Squid's account)")
        return SKIP
    bindir = os.path.abspath(sys.argv[1])
    check = Checks()
    work = tempfile.mkdtemp(prefix="orvexdal-tunnel-")
    os.chmod(work, 0o755)
    make_origin_authority(f"{work}/oca")
    bank = loopback_443(f"{work}/oca/origin.pem", f"{work}/oca/origin.key")
    shop = loopback_443(f"{work}/oca/origin.pem", f"{work}/oca/origin.key")
    with open(f"{work}/hosts", "w") as f:
        f.write(f"{bank.server_address[0]} {BANK}\n{shop.server_address[0]} {SHOP}\n")
    chain = Chain(bindir, f"{work}/chain", tls_dir=f"{work}/chain/ca")
    try:
        chain.configure(upstream_cafile=f"{work}/oca/ca.pem", hosts_file=f"{work}/hosts",
                        settings={"BlockCooldown": 0})
        chain.sfhost("setup")
        chain.sfhost("items", "set", "--file", "-", input=f"Mobile phone={SECRET}\n")
        exempt = chain.sfhost("exempt", "add", f"https://{BANK}/*")
        check(exempt.returncode == 0, "the bank is exempt", exempt.stderr)
        chain.start_all()
        # curl trusts both authorities: whether a tunnel is spliced or bumped, it goes through,
        # and only where the request lands tells.
        trust = f"{work}/both.pem"
        with open(trust, "w") as f:
            f.write(open(f"{work}/oca/ca.pem").read() + open(chain.tls.cert).read())
        tunnel_checks(chain, bank, shop, trust, check)
        chain.stop_all()
        private_files_checks(chain, check)
    finally:
        chain.stop_all()
        bank.shutdown()
        shop.shutdown()
        check.wind_up(work, chain.procs, [f"{chain.work}/{log}" for log in
                                          ("c-icap.out", "icap/server.log", "squid.out", "squid/cache.log")])
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
