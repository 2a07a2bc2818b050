#!/usr/bin/env python3
"""The README's two sections for a parent, run as they are written: "Protect an account on this
machine" (its two commands, with a throwaway account for ACCOUNT; curl as that account, with no
proxy setting, is blocked on the demonstration number) and "Other devices at home" (its command;
the automatic proxy configuration address it prints answers with the proxy, and the set-up page
beside it shows the authority's fingerprint).

Usage: protect_guide_test.py <repository root>
The only departures from a parent's machine: the proxy's state and authority live in a folder of
this run (ORVEXDAL_PROXY_STATE, ORVEXDAL_PROXY_TLS), and the account is made and removed here.
Needs root; exit 77 when not root or a tool is missing.
"""
import os
import random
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
from proxy_chain_test import SECRET, Checks, Origin, location, missing_tool  # noqa: E402
from proxy_protect import SYSTEM_CA, TABLE, hosts_entry  # noqa: E402
from proxy_protect_test import free_loopback_address  # noqa: E402

SKIP = 77


def readme_commands(root, heading):
    for found, lines in sh_blocks(os.path.join(root, "README.md")):
        if found == heading:
            return [line.split("#", 1)[0].split() for line in lines if line.split("#", 1)[0].strip()]
    raise SystemExit(f"protect_guide_test: README.md has no commands under {heading!r}")


class Proxy:
    """A README command that starts the proxy, read until it is ready; stopped with Ctrl-C."""

    def __init__(self, command, root, env):
        print("$ " + " ".join(command))
        self.proc = subprocess.Popen(command, cwd=root, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, start_new_session=True)
        self.printed = []
        deadline = time.time() + 300
        for line in self.proc.stdout:
            self.printed.append(line)
            if "Press Ctrl-C" in line or time.time() > deadline:
                break
        threading.Thread(target=lambda: self.printed.extend(self.proc.stdout), daemon=True).start()

    def text(self):
        return "".join(self.printed)

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGINT)
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            return self.proc.wait()


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    if os.geteuid() != 0:
        print("skip: needs root (a throwaway account, nftables)")
        return SKIP
    tool = missing_tool(["squid", "c-icap", "curl", "nft", "useradd", "certutil", "update-ca-certificates"])
    if tool:
        print(f"skip: {tool} is not installed")
        return SKIP
    check = Checks()
    work = tempfile.mkdtemp(prefix="orvexdal-protect-guide-")
    os.chmod(work, 0o755)
    env = dict(os.environ, ORVEXDAL_PROXY_STATE=f"{work}/state", ORVEXDAL_PROXY_TLS=f"{work}/tls")
    account = f"ovxguide{random.randint(1000, 9999)}"
    address = free_loopback_address((80,))
    origin = Origin((address, 80))
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    proxy = None
    try:
        subprocess.run(["useradd", "-m", "-d", f"{work}/home", "-s", "/bin/sh", account], check=True,
                       capture_output=True, timeout=60)
        start, protect = readme_commands(root, "Protect an account on this machine")
        protect = [account if word == "ACCOUNT" else word for word in protect]
        proxy = Proxy(start, root, env)
        check("Press Ctrl-C" in proxy.text(), "the README's first command starts the proxy", proxy.text()[-1500:])
        print("$ " + " ".join(protect))
        done = subprocess.run(protect, cwd=root, env=env, capture_output=True, text=True, timeout=300)
        check(done.returncode == 0 and f"protected {account}" in done.stdout,
              "the README's second command protects the account", done.stdout + done.stderr)
        curl = subprocess.run(["runuser", "-u", account, "--", "curl", "-s", "--max-time", "30", "-o", "/dev/null",
                               "-D", "-", "--data", f"phone={SECRET}", f"http://{address}/form-post"],
                              capture_output=True, text=True, timeout=60, cwd="/")
        check(curl.stdout.startswith("HTTP/1.1 301") and "rulename=Mobile" in location(curl.stdout) and
              not [r for r in origin.received if r[1] == "/form-post"],
              "the account's curl, no proxy setting: the demonstration number is blocked", curl.stdout + curl.stderr)
        undo = subprocess.run(["./scripts/run", "unprotect", account], cwd=root, env=env, capture_output=True,
                              text=True, timeout=300)
        check(undo.returncode == 0, "./scripts/run unprotect", undo.stderr)
        check(proxy.stop() == 0, "Ctrl-C stops the proxy")
        proxy = None

        (household,) = readme_commands(root, "Other devices at home")
        proxy = Proxy(household, root, env)
        pac = re.search(r"(http://\S+/proxy\.pac)", proxy.text())
        if not pac and "no address on a local network" in proxy.text():
            print("skip: this machine has no address on a local network for the household")
        else:
            url = pac.group(1) if pac else "(none printed)"
            got = subprocess.run(["curl", "-s", "--max-time", "20", url], capture_output=True, text=True, timeout=60)
            page = subprocess.run(["curl", "-s", "--max-time", "20", url[:-len("proxy.pac")]], capture_output=True,
                                  text=True, timeout=60)
            fingerprint = subprocess.run(["openssl", "x509", "-in", f"{work}/tls/orvexdal-proxy-ca.crt", "-noout",
                                          "-fingerprint", "-sha256"], capture_output=True, text=True).stdout
            check(pac and "FindProxyForURL" in got.stdout and "PROXY" in got.stdout and
                  fingerprint.split("=", 1)[-1].strip() in page.stdout and "Set up this device" in page.stdout,
                  "the household command prints the PAC address; it and the set-up page answer",
                  proxy.text()[-1500:] + got.stdout + page.stdout[:300])
        check(proxy.stop() == 0, "Ctrl-C stops the household proxy")
        proxy = None
    except (OSError, subprocess.SubprocessError) as e:
        check(False, "the run ended early", repr(e))
    finally:
        if proxy:
            proxy.stop()
        if subprocess.run(["nft", "list", "table", "inet", TABLE], capture_output=True).returncode == 0:
            subprocess.run(["./scripts/run", "unprotect", account], cwd=root, env=env, capture_output=True)
        if os.path.exists(SYSTEM_CA):
            os.remove(SYSTEM_CA)
            subprocess.run(["update-ca-certificates"], capture_output=True)
        hosts_entry([], False)
        origin.shutdown()
        subprocess.run(["userdel", "-r", account], capture_output=True)
        if not os.environ.get("KEEP_CHAIN"):
            shutil.rmtree(work, ignore_errors=True)
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
