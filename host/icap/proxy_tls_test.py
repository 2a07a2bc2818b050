#!/usr/bin/env python3
"""Splice rules made from exempt patterns, checked against the provider itself: a name that is
spliced is never decrypted, so every request to it must be one the provider would have let
through anyway (the pattern exempts every path of https://<name>). Each row's pattern is stored
as the only exempt site of a private store, and sfhost scans a form carrying the item's text to
each name on a few paths.

Usage: proxy_tls_test.py <bin folder>     (exit 0 passed, 1 failed)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxy_chain_test import Checks  # noqa: E402
from proxy_tls import splice_regex, splice_rules  # noqa: E402

SECRET = "555-0134"
PATHS = ("/", "/deep/path/form", "/x?q=1")

# (pattern, names spliced, names bumped)
ROWS = [
    ("https://www.mybank.example/*", ["www.mybank.example", "WWW.MyBank.Example"],
     ["mybank.example", "www.mybank.example.evil.example", "evil.example"]),
    ("*.lakeside-academy.example/*", ["www.lakeside-academy.example", "a.b.lakeside-academy.example"],
     ["lakeside-academy.example", "lakeside-academy.example.evil.example", "xlakeside-academy.example"]),
    ("*://bank.example/*", ["bank.example"], ["www.bank.example"]),
    ("https://bank.example*", ["bank.example", "bank.example.evil.example"], ["www.bank.example"]),
    ("https://user@bank.example/*", ["bank.example"], ["user"]),
    ("https://b%2Ank.example/*", [], ["bank.example"]),
    # narrower than whole hosts, or not HTTPS on 443: decided after bumping
    ("https://bank.example/login*", [], ["bank.example"]),
    ("https://bank.example", [], ["bank.example"]),
    ("http://bank.example/*", [], ["bank.example"]),
    ("https://bank.example:8443/*", [], ["bank.example"]),
    ("bank.example/*", [], ["bank.example"]),
    ("https://bank.example/*/statements", [], ["bank.example"]),
]


def scan(env, sfhost, name, path):
    request = (f"POST {path} HTTP/1.1\r\nHost: {name}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               f"Content-Length: {len('phone=' + SECRET)}\r\n\r\nphone={SECRET}")
    done = subprocess.run([sfhost, "scan", "http", "-", "--tls"], input=request, env=env, capture_output=True,
                          text=True, timeout=60)
    if done.returncode not in (0, 1):
        raise RuntimeError(f"sfhost scan: {done.returncode} {done.stderr.strip()}")
    return done.returncode == 0


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    sfhost = os.path.join(os.path.abspath(sys.argv[1]), "sfhost")
    check = Checks(detail_chars=1500)
    failures = check.failures

    # The splice list's own names: exact, or with a leading dot the name and all under it.
    rules = splice_rules([], ["pinned.example", ".sub.example"])
    for name, spliced in (("pinned.example", True), ("www.pinned.example", False), ("sub.example", True),
                          ("a.b.sub.example", True), ("xsub.example", False), ("pinned.example.evil", False)):
        got = any(re.fullmatch(r, name, re.I) for r in rules)
        check(got == spliced, f"splice list: {name} {'spliced' if spliced else 'bumped'}", rules)

    work = tempfile.mkdtemp(prefix="orvexdal-tls-rules-")
    try:
        for i, (pattern, spliced, bumped) in enumerate(ROWS):
            regex = splice_regex(pattern)
            for name in spliced + bumped:
                got = bool(regex) and re.fullmatch(regex, name, re.I) is not None
                check(got == (name in spliced), f"{pattern}: {name} {'spliced' if name in spliced else 'bumped'}",
                      regex)
            # The provider agrees: a spliced name is exempt on every path.
            env = dict(os.environ, ORVEXDAL_REGISTRY=f"{work}/{i}/registry.db",
                       ORVEXDAL_KEYS=f"{work}/{i}/CipherKeys")
            os.makedirs(f"{work}/{i}", mode=0o700)
            for args in (["setup"], ["items", "set", f"Mobile phone={SECRET}"], ["exempt", "add", pattern]):
                done = subprocess.run([sfhost, *args], env=env, capture_output=True, text=True, timeout=60)
                if done.returncode != 0:
                    raise RuntimeError(f"sfhost {' '.join(args[:2])}: {done.stderr.strip()}")
            for name in spliced:
                allowed = [scan(env, sfhost, name.lower(), path) for path in PATHS]
                check(all(allowed), f"{pattern}: the provider exempts every path of https://{name}", allowed)
            if not spliced:
                # Not every path is exempt: splicing would let through what the provider blocks.
                allowed = [scan(env, sfhost, bumped[0], path) for path in PATHS]
                check(not all(allowed), f"{pattern}: the provider blocks some path of https://{bumped[0]}", allowed)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("passed" if not failures else f"{len(failures)} check(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
