#!/usr/bin/env python3
"""The README's first block, done the way its reader does it: the README's command starts the
proxy, the proxy guide's lines make Chromium trust the proxy's authority, and headless Chromium,
set to the address the proxy printed, sends a form carrying the demonstration phone number. The
commands are read out of README.md and docs/proxy.md and run as they are written, so the guide
cannot drift from what works.

Usage: guide_test.py <repository root>
The only departures from a reader's machine: the proxy's state and authority live in a folder of
this run (ORVEXDAL_PROXY_STATE, ORVEXDAL_PROXY_TLS), the browser's home is fresh, and Chromium is
told to send loopback addresses through the proxy (the test origin is on 127.0.0.1).
Exit 77 when Squid, c-icap, Chromium or certutil is missing.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "docs"))
from docs_commands_test import sh_blocks  # noqa: E402
from proxy_chain import BODY_CAP, greater_than_pattern  # noqa: E402
from proxy_chain_test import SECRET, Checks, Origin, OriginHandler, missing_tool  # noqa: E402

SKIP = 77
ALLOWED = "see you at five"


def readme_proxy_command(root):
    """The command of the README's "A first block in the browser" block."""
    for heading, lines in sh_blocks(os.path.join(root, "README.md")):
        if heading == "A first block in the browser":
            return "\n".join(lines).split("#", 1)[0].split()
    raise SystemExit("guide_test: README.md has no command under 'A first block in the browser'")


def chromium_trust_lines(root):
    """The proxy guide's lines that make Chromium trust the authority: its HTTPS block, up to the
    next browser's comment."""
    for heading, lines in sh_blocks(os.path.join(root, "docs", "proxy.md")):
        if heading == "HTTPS" and any("certutil" in line for line in lines):
            chromium = []
            for line in lines:
                if line.startswith("# Firefox"):
                    break
                chromium.append(line)
            return "\n".join(chromium) + "\n"
    raise SystemExit("guide_test: docs/proxy.md has no certutil block under 'HTTPS'")


class GuideOrigin(OriginHandler):
    """The chain test's origin, plus /hello: a form that sends an ordinary text."""

    def handle_any(self):
        if self.path != "/hello":
            return super().handle_any()
        page = (b"<html><body><form id=f method=post action=/hello-sent><input name=note value='%s'>"
                b"</form><script>document.getElementById('f').submit()</script></body></html>" % ALLOWED.encode())
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    do_GET = do_POST = handle_any


def session_processes(sid):
    """Processes still in the session the proxy command started."""
    out = subprocess.run(["ps", "-eo", "pid=,sid=,comm="], capture_output=True, text=True).stdout
    return [l.strip() for l in out.splitlines() if l.split()[1:2] == [str(sid)]]


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    tool = missing_tool(["squid", "c-icap", "chromium", "certutil"])
    if tool:
        print(f"skip: {tool} is not installed")
        return SKIP
    if not os.access(os.path.join(root, "build", "posix"), os.W_OK):
        print("skip: the README's command builds into build/posix, which this account cannot write")
        return SKIP
    check = Checks()
    check(greater_than_pattern(BODY_CAP) in open(os.path.join(root, "docs", "proxy.md")).read(),
          "the guide's squid.conf refuses the same declared lengths as the proxy's own")
    command = readme_proxy_command(root)
    trust = chromium_trust_lines(root)
    work = tempfile.mkdtemp(prefix="orvexdal-guide-")
    os.chmod(work, 0o755)  # the service's and Squid's accounts reach their folders inside
    home = os.path.join(work, "home")
    os.makedirs(home)
    env = dict(os.environ, ORVEXDAL_PROXY_STATE=f"{work}/state", ORVEXDAL_PROXY_TLS=f"{work}/tls")
    origin = Origin(handler=GuideOrigin)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    site = f"http://127.0.0.1:{origin.server_address[1]}"

    print("$ " + " ".join(command))
    proxy = subprocess.Popen(command, cwd=root, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, start_new_session=True)
    printed, address = [], None
    try:
        deadline = time.time() + 300
        for line in proxy.stdout:
            printed.append(line)
            found = re.search(r"through the proxy at (127\.0\.0\.1:\d+)", line)
            if found:
                address = found.group(1)
            if "Press Ctrl-C" in line or time.time() > deadline:
                break
        check(address is not None, "the README's command starts the proxy and prints its address",
              "".join(printed)[-2000:])
        if address is None:
            return 1
        # Keep reading what the proxy prints, so it never blocks on a full pipe.
        threading.Thread(target=lambda: printed.extend(proxy.stdout), daemon=True).start()

        trusted = subprocess.run(["bash", "-euo", "pipefail", "-c", trust], cwd=root,
                                 env=dict(env, HOME=home), capture_output=True, text=True, timeout=120)
        listed = subprocess.run(["certutil", "-d", f"sql:{home}/.pki/nssdb", "-L"], capture_output=True,
                                text=True, timeout=60)
        check(trusted.returncode == 0 and "Orvexdal proxy" in listed.stdout,
              "the guide's lines put the proxy's authority into a fresh user's Chromium database",
              trust + trusted.stderr + listed.stdout)

        flags = ["chromium", "--headless", "--disable-gpu", "--no-first-run", "--no-sandbox",
                 f"--proxy-server=http://{address}", "--proxy-bypass-list=<-loopback>",
                 "--virtual-time-budget=15000", "--dump-dom"]

        def browse(profile, url):
            run = subprocess.Popen(flags + [f"--user-data-dir={work}/{profile}", url], env=dict(env, HOME=home),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
            try:
                return run.communicate(timeout=120)[0]
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                return run.communicate()[0]

        dom = browse("allowed", site + "/hello")
        sent = [r for r in origin.received if r[1] == "/hello-sent"]
        check(sent and b"five" in sent[0][2] and "ok" in dom,
              "Chromium through the printed address: an ordinary form reaches the site", dom[-800:])
        dom = browse("blocked", site + "/form")
        check("Private information blocked" in dom and "Mobile phone" in dom,
              f"Chromium: a form carrying {SECRET} lands on the block page naming \"Mobile phone\"", dom[-1500:])
        check(not [r for r in origin.received if r[1] == "/submit"], "the site never receives the number")
    finally:
        # Ctrl-C, as the README says, stops everything and leaves nothing running.
        os.killpg(proxy.pid, signal.SIGINT)
        try:
            proxy.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(proxy.pid, signal.SIGKILL)
            proxy.wait()
        time.sleep(0.5)
        left = session_processes(proxy.pid)
        check(proxy.returncode == 0 and not left, "Ctrl-C stops Squid and c-icap and leaves nothing running",
              f"exit {proxy.returncode}; still running: {left}; {''.join(printed)[-800:]}")
        origin.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    print("guide: " + ("all passed" if not check.failures else f"{len(check.failures)} failed"))
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
