#!/usr/bin/env python3
"""The target and headers the module scans, against Python's own reading of the same bytes.

For every request (a table of shapes, then seeded random ones), each value that http.client
(header names and values), urllib.parse (the path and the query's names and values, decoded),
http.cookies (cookie names and values) and base64 (Basic credentials) read from it must be
inside one piece of what scope_pieces prints: whatever an origin built on these readers sees,
the scan sees too. The headers the scope leaves out by design are skipped.

usage: scope_differential_test.py <scope_pieces>
"""
import base64
import http.client
import http.cookies
import io
import random
import subprocess
import sys
import tempfile
import urllib.parse

UNSCANNED = {"content-length", "content-encoding", "transfer-encoding", "host"}


def python_values(raw: bytes):
    head = raw.split(b"\r\n\r\n", 1)[0]
    line, _, rest = head.partition(b"\r\n")
    target = line.split(b" ")[1].decode("latin-1")
    split = urllib.parse.urlsplit(target)
    values = [urllib.parse.unquote(split.path, encoding="latin-1")]
    for name, value in urllib.parse.parse_qsl(split.query, keep_blank_values=True, encoding="latin-1"):
        values += [name, value]
    if split.query and "=" not in split.query and "&" not in split.query:
        values.append(urllib.parse.unquote_plus(split.query, encoding="latin-1"))
    message = http.client.parse_headers(io.BytesIO(rest + b"\r\n\r\n"))
    for name, value in message.items():
        if name.lower() in UNSCANNED:
            continue
        values += [name, value.strip()]
        if name.lower() == "cookie":
            jar = http.cookies.SimpleCookie()
            try:
                jar.load(value)
            except http.cookies.CookieError:
                continue
            for key, morsel in jar.items():
                values += [key, morsel.coded_value]
        if name.lower() == "authorization" and value.lower().startswith("basic "):
            try:
                values.append(base64.b64decode(value[6:].strip(), validate=True).decode("latin-1"))
            except ValueError:
                pass
    return [v for v in values if v and v.strip()]


SAFE = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~"


def random_request(rng: random.Random) -> bytes:
    def word(n):
        text = ""
        for _ in range(rng.randint(1, n)):
            c = rng.choice(SAFE + "%+ ")
            if c == "%":
                c = "%%%02X" % rng.randrange(32, 127)
            elif c == " ":
                c = "+"
            text += c
        return text

    path = "/" + "/".join(word(8) for _ in range(rng.randint(0, 3)))
    query = "&".join(word(6) + ("=" + word(8) if rng.random() < 0.8 else "") for _ in range(rng.randint(0, 4)))
    lines = ["GET %s%s HTTP/1.1" % (path, "?" + query if query else ""), "Host: h%d.example" % rng.randrange(99)]
    for _ in range(rng.randint(0, 5)):
        kind = rng.random()
        if kind < 0.3:
            cookies = "; ".join("%s=%s" % (rng.choice("abc") + str(i), "".join(rng.choice(SAFE) for _ in range(5)))
                                for i in range(rng.randint(1, 4)))
            lines.append("Cookie: " + cookies)
        elif kind < 0.4:
            user = "".join(rng.choice(SAFE) for _ in range(6)) + ":" + "".join(rng.choice(SAFE) for _ in range(9))
            lines.append("Authorization: Basic " + base64.b64encode(user.encode()).decode())
        else:
            value = "".join(rng.choice(SAFE + " %,;=/\t") for _ in range(rng.randint(1, 20))).strip()
            lines.append("X-%s: %s" % ("".join(rng.choice(SAFE[:52]) for _ in range(5)), value))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


TABLE = [
    b"GET /555-0134/c07 HTTP/1.1\r\nHost: a.example\r\n\r\n",
    b"GET /s?555-0134=1&x=%41%2b+b HTTP/1.1\r\nHost: a.example\r\n\r\n",
    b"GET /s?555+0134 HTTP/1.1\r\nHost: a.example\r\n\r\n",
    b"GET /p%2Fq/%7Euser?a=b%26c HTTP/1.1\r\nHost: a.example\r\n\r\n",
    b"GET http://a.example:8080/abs/path?q=v HTTP/1.1\r\nHost: a.example:8080\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a.example\r\nCookie: tel=555-0134; theme=dark\r\nCookie: second=1\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a.example\r\nX-Tel:   555-0134   \r\nReferer: https://b.example/x?y=%35\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a.example\r\nAuthorization: Basic ZW1pbHk6NTU1LTAxMzQ=\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a.example\r\nauthorization: basic ZW1pbHk6NTU1LTAxMzQ=\r\nX-Empty:\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: a.example\r\nX-Latin: caf\xe9 55%35\r\n\r\n",
]


def main():
    tool = sys.argv[1]
    rng = random.Random(37)
    requests = [(f"table {i}", raw) for i, raw in enumerate(TABLE)]
    requests += [(f"random {i}", random_request(rng)) for i in range(120)]
    failures = 0
    with tempfile.NamedTemporaryFile() as f:
        for name, raw in requests:
            f.seek(0)
            f.truncate()
            f.write(raw)
            f.flush()
            run = subprocess.run([tool, f.name], capture_output=True)
            if run.returncode != 0:
                print(f"{name}: scope_pieces exit {run.returncode}: {run.stderr.decode(errors='replace')} {raw!r}")
                failures += 1
                continue
            pieces = run.stdout.decode("latin-1").split("\n")
            for value in python_values(raw):
                if not any(value in piece for piece in pieces):
                    print(f"{name}: {value!r} not scanned; request {raw!r}; pieces {pieces!r}")
                    failures += 1
    print(f"{len(requests)} requests, {failures} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
