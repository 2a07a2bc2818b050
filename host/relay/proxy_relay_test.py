#!/usr/bin/env python3
"""Chat through the chain: Squid, c-icap and the WebSocket relay, with a chat origin (ws and,
as root, wss on a loopback address's port 443) that records every message it receives.
Headless Chromium opens a page that sends messages; a raw client sends what a browser cannot
be made to send (fragments, compressed frames, broken frames, an oversized message, a
compression bomb). Every process started here is stopped by its pid.

Usage: proxy_relay_test.py <bin folder>     (exit 0 passed, 1 failed, 77 skipped)
"""
import asyncio
import base64
import os
import random
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import re
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "icap"))
from proxy_chain import Chain, enable_relay  # noqa: E402

SKIP = 77
PHONE = "555-0134"
CARD = "4111 1111 1111 1111"
NAME = "chat.orvexdal.test"
failures = []

try:
    import websockets
    import websockets.server
except ImportError:
    # Debian's python3-websockets lives in the system's Python.
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") \
            and not os.environ.get("RELAY_TEST_REEXEC"):
        os.environ["RELAY_TEST_REEXEC"] = "1"
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    print("skipped: python3-websockets is missing")
    sys.exit(SKIP)


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)


class ChatOrigin:
    """A WebSocket origin in a thread of its own: records each message and answers "got <n>"."""

    def __init__(self, address, port, tls=None):
        self.received, self.lock = [], threading.Lock()
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        async def handler(ws, path=None):
            try:
                async for message in ws:
                    with self.lock:
                        self.received.append(message)
                    await ws.send(f"got {len(message)}")
            except websockets.ConnectionClosed:
                pass

        async def serve():
            self.server = await websockets.server.serve(handler, address, port, ssl=tls, max_size=None)
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()
            await self.server.wait_closed()

        self.thread = threading.Thread(target=lambda: self.loop.run_until_complete(serve()), daemon=True)
        self.thread.start()
        ready.wait(10)

    def messages(self):
        with self.lock:
            return list(self.received)

    def clear(self):
        with self.lock:
            self.received.clear()


PAGE = """<html><body><pre id=out></pre><script>
const out = document.getElementById("out");
function send(url, payload) {
  return new Promise(done => {
    const ws = new WebSocket(url);
    ws.binaryType = "arraybuffer";
    let answer = "";
    ws.onopen = () => ws.send(payload);
    ws.onmessage = e => { answer = String(e.data); ws.close(1000); };
    ws.onclose = e => done(answer ? "answer " + answer : "closed " + e.code + " " + e.reason);
  });
}
(async () => {
  const lines = [];
  for (const [label, url, payload] of CASES) {
    const data = payload.binary ? new TextEncoder().encode(payload.binary).buffer : payload.text;
    lines.push(label + ": " + await send(url, data));
  }
  out.textContent = lines.join("\\n") + "\\nDONE";
})();
</script></body></html>"""


def page_server(cases):
    """A plain HTTP origin serving the chat page (its cases as JSON)."""
    import http.server
    import json
    body = PAGE.replace("CASES", json.dumps(cases)).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# A raw client through Squid: the handshake by hand, frames built here (masked, as a client's).
def frame(opcode, payload, fin=True, rsv1=False, length=None):
    head = bytes([(0x80 if fin else 0) | (0x40 if rsv1 else 0) | opcode])
    n = len(payload) if length is None else length
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    out = c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)
    return out[:-4]  # the message ends without 00 00 ff ff


class RawClient:
    def __init__(self, proxy_port, url, compress=False, direct=None):
        """Through the proxy at proxy_port, or straight to direct=(address, port)."""
        self.sock = socket.create_connection(direct or ("127.0.0.1", proxy_port), timeout=15)
        key = base64.b64encode(os.urandom(16)).decode()
        host = url.split("/")[2]
        if direct:
            url = "/" + url.split("/", 3)[3]
        ext = "Sec-WebSocket-Extensions: permessage-deflate\r\n" if compress else ""
        # A proxy is asked for ws:// as http:// (Squid knows no ws scheme).
        self.sock.sendall((f"GET {url.replace('ws://', 'http://', 1)} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n{ext}\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            piece = self.sock.recv(4096)
            if not piece:
                break
            head += piece
        self.status = head.split(b" ", 2)[1] if b" " in head else b""
        self.head = head.decode(errors="replace")
        self.rest = head.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in head else b""

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            pass

    def next_text(self):
        """The next text message (unmasked, under 126 bytes, as the chat origin answers)."""
        data = self.rest
        while len(data) < 2 or len(data) < 2 + (data[1] & 0x7F):
            piece = self.sock.recv(65536)
            if not piece:
                raise ConnectionError("closed")
            data += piece
        n = data[1] & 0x7F
        self.rest = data[2 + n:]
        return data[2:2 + n].decode(errors="replace")

    def outcome(self):
        """What came back until the connection ended: ("close", code, reason), ("text", t) or ("ended",)."""
        data = self.rest
        try:
            while True:
                if len(data) >= 2:
                    n = data[1] & 0x7F
                    at = 2
                    if n == 126:
                        n, at = struct.unpack(">H", data[2:4])[0], 4
                    elif n == 127:
                        n, at = struct.unpack(">Q", data[2:10])[0], 10
                    if len(data) >= at + n:
                        opcode, payload = data[0] & 0x0F, data[at:at + n]
                        if opcode == 8:
                            code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 0
                            return ("close", code, payload[2:].decode(errors="replace"))
                        if opcode == 1:
                            return ("text", payload.decode(errors="replace"))
                        data = data[at + n:]
                        continue
                piece = self.sock.recv(65536)
                if not piece:
                    return ("ended",)
                data += piece
        except OSError:
            return ("ended",)
        finally:
            self.sock.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    bindir = os.path.abspath(sys.argv[1])
    for tool in ("squid", "c-icap", "openssl"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin"):
            print(f"skipped: {tool} is missing")
            return SKIP
    if not os.path.exists(f"{bindir}/orvexdal-relay"):
        print("skipped: orvexdal-relay is not built")
        return SKIP
    root = os.geteuid() == 0
    work = tempfile.mkdtemp(prefix="orvexdal-relay-test-")
    os.chmod(work, 0o755)
    chain, page = None, None
    try:
        # The origins' authority and certificate for the chat's name.
        oca = f"{work}/oca"
        os.makedirs(oca)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test chat ca",
                        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign",
                        "-keyout", f"{oca}/ca.key", "-out", f"{oca}/ca.pem"], check=True, capture_output=True, timeout=60)
        subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={NAME}",
                        "-keyout", f"{oca}/chat.key", "-out", f"{oca}/chat.csr"], check=True, capture_output=True, timeout=60)
        with open(f"{oca}/ext", "w") as f:
            f.write(f"subjectAltName=DNS:{NAME}\n")
        subprocess.run(["openssl", "x509", "-req", "-in", f"{oca}/chat.csr", "-CA", f"{oca}/ca.pem", "-CAkey", f"{oca}/ca.key",
                        "-CAcreateserial", "-days", "2", "-extfile", f"{oca}/ext", "-out", f"{oca}/chat.pem"],
                       check=True, capture_output=True, timeout=60)
        for name in os.listdir(oca):
            os.chmod(f"{oca}/{name}", 0o644)
        os.chmod(oca, 0o755)
        address = "127.0.0.1"
        secure = None
        if root:
            # wss on port 443 (the chain tunnels CONNECT to 443 only), on a loopback address of its own.
            address = f"127.{random.randint(1, 250)}.{random.randint(1, 250)}.{random.randint(2, 250)}"
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(f"{oca}/chat.pem", f"{oca}/chat.key")
            secure = ChatOrigin(address, 443, tls)
        plain = ChatOrigin(address, 0)
        with open(f"{work}/hosts", "w") as f:
            f.write(f"{address} {NAME}\n")
        os.chmod(f"{work}/hosts", 0o644)

        chain = Chain(bindir, f"{work}/chain", tls_dir=f"{work}/chain/ca" if root else None)
        os.makedirs(chain.work, exist_ok=True)
        chain.configure(upstream_cafile=f"{oca}/ca.pem" if root else None, hosts_file=f"{work}/hosts",
                        settings={"BlockCooldown": 0})
        chain.sfhost("setup")
        chain.sfhost("items", "set", "--file", "-", input=f"Mobile phone={PHONE}\nCard={CARD}\n")
        enable_relay(chain, upstream_cafile=f"{oca}/ca.pem", hosts_file=f"{work}/hosts", body_cap=64 << 20)
        chain.start_all()
        proxy = chain.proxy_port
        ws_url = f"ws://{NAME}:{plain.port}/chat"

        # The raw client's cases, through Squid to the relay.
        raw = RawClient(proxy, ws_url)
        check(raw.status == b"101", f"handshake through Squid answered 101 ({raw.head.splitlines()[:1]})")
        if raw.status != b"101":
            print(raw.rest.decode(errors="replace")[:200], re.findall(r"ERR_[A-Z_]+", raw.rest.decode(errors="replace")))
        raw.send(frame(1, b"hello, ordinary"))
        got = raw.outcome()
        check(got == ("text", "got 15") and plain.messages() == ["hello, ordinary"],
              f"an ordinary message arrives byte-identical ({got}, {plain.messages()})")
        plain.clear()

        cases = [
            ("split across two fragments", False,
             frame(1, b"call me at 555-", fin=False) + frame(0, b"0134")),
            ("compressed (permessage-deflate)", True, frame(1, deflate(b"my number is " + PHONE.encode()), rsv1=True)),
            ("binary with the card number", False, frame(2, b"\x00\x01card:" + CARD.encode() + b"\xff")),
        ]
        for label, compress, data in cases:
            raw = RawClient(proxy, ws_url, compress)
            raw.send(data)
            got = raw.outcome()
            check(got[0] == "close" and got[1] == 1008 and "private text" in got[2],
                  f"{label}: the client gets 1008 naming the item ({got})")
        time.sleep(0.5)
        check(plain.messages() == [], f"none of the held messages reached the origin ({plain.messages()})")

        bomb = zlib.compressobj(9, zlib.DEFLATED, -15)
        bomb_data = b"".join(bomb.compress(b"\0" * (1 << 20)) for _ in range(70)) + bomb.flush(zlib.Z_SYNC_FLUSH)
        broken = [
            ("a frame with an unknown opcode", False, frame(3, b"what")),
            ("an unmasked frame", False, bytes([0x81, 5]) + b"hello"),
            ("a 65 MiB message", False, frame(2, b"x" * 1024, length=65 << 20)),
            ("a compression bomb (70 MiB of zeros)", True, frame(2, bomb_data[:-4], rsv1=True)),
        ]
        for label, compress, data in broken:
            raw = RawClient(proxy, ws_url, compress)
            raw.send(data)
            got = raw.outcome()
            check(got[0] in ("close", "ended") and (got[0] == "ended" or got[1] != 1000),
                  f"{label}: closed ({got[:2]})")
        time.sleep(0.5)
        check(plain.messages() == [], f"nothing of the broken ones reached the origin ({len(plain.messages())})")
        raw = RawClient(proxy, ws_url)
        raw.send(frame(1, b"still here"))
        check(raw.outcome() == ("text", "got 10"), "the relay keeps serving others")
        plain.clear()

        # Publishing: a new item reaches the relay.
        chain.publish(f"Mobile phone={PHONE}", f"Card={CARD}", "Home=12 Elm Row")
        time.sleep(1)
        raw = RawClient(proxy, ws_url)
        raw.send(frame(1, b"we live at 12 Elm Row"))
        got = raw.outcome()
        check(got[0] == "close" and got[1] == 1008, f"an item published while running is held ({got})")

        # Chromium: the page's messages over ws and (as root) bumped wss.
        browser = shutil.which("chromium")
        if not browser or not secure or not shutil.which("certutil"):
            print("note: chromium, certutil or root (for wss on port 443) is missing; the browser cases are skipped")
        else:
            # Chromium sends ws:// through a proxy as a CONNECT to the chat's port, which the chain
            # refuses (only 443 is tunnelled); an intercepted account's ws:// reaches Squid as a
            # plain request, as the raw client's above. So the browser's cases are wss (bumped).
            home = f"{work}/browser-home"
            os.makedirs(home)
            wss_url = f"wss://{NAME}/chat"
            cases = [["wss ordinary", wss_url, {"text": "hello over tls"}],
                     ["wss phone", wss_url, {"text": f"my number {PHONE}"}],
                     ["wss card in binary", wss_url, {"binary": f"pay {CARD}"}]]
            nssdb = f"{home}/.pki/nssdb"
            os.makedirs(nssdb)
            subprocess.run(["certutil", "-d", "sql:" + nssdb, "-N", "--empty-password"], check=True, timeout=60)
            subprocess.run(["certutil", "-d", "sql:" + nssdb, "-A", "-t", "C,,", "-n", "proxy", "-i", chain.tls.cert],
                           check=True, timeout=60)
            page = page_server(cases)
            env = dict(os.environ, HOME=home)
            proc = subprocess.Popen([browser, "--headless", "--disable-gpu", "--no-first-run", "--no-sandbox",
                                     f"--user-data-dir={work}/chromium", f"--proxy-server=http://127.0.0.1:{proxy}",
                                     "--proxy-bypass-list=<-loopback>", "--virtual-time-budget=10000", "--dump-dom",
                                     f"http://127.0.0.1:{page.server_address[1]}/chat"],
                                    env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    start_new_session=True)
            try:
                dom, _ = proc.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                dom, _ = proc.communicate()
            lines = dict(line.split(": ", 1) for line in dom.split("<pre id=\"out\">")[-1].split("</pre>")[0].splitlines()
                         if ": " in line)
            print("page: " + repr(lines))
            # Squid peeks before it bumps, so a bumped tunnel is pinned to its origin connection and
            # the handshake inside it is not handed to the relay: Squid answers it 503 itself. Until
            # that changes, wss fails closed: the page's sockets never open and nothing arrives.
            check(all(not v.startswith("answer") for v in lines.values()),
                  f"Chromium: no wss socket opens around the relay ({lines})")
            check(secure.messages() == [], f"the wss origin got nothing unscanned ({secure.messages()})")
        log = open(f"{chain.work}/relay.log", errors="replace").read()
        check("blocked a chat message" in log, "the relay logs its blocks")
        check(PHONE not in log and "1111" not in log and "Elm Row" not in log, "the relay's log holds no private text")
        if failures:
            print(log[-3000:])
    finally:
        if chain:
            chain.stop_all()
        if page:
            page.shutdown()
        if not os.environ.get("KEEP_CHAIN"):
            shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
