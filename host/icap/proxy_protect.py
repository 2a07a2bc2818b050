#!/usr/bin/env python3
"""Protection of accounts on this machine: every web connection an account opens passes the
chain, whatever its programs' proxy settings say.

Usage: proxy_protect.py --state <folder> --tls-dir <folder> protect [--strict] <account>...
       proxy_protect.py --state <folder> --tls-dir <folder> unprotect <account>...
       proxy_protect.py --state <folder> --tls-dir <folder> status

  protect    (root) gives each account a pair of interception ports of the chain (HTTP and
             HTTPS; the running chain takes them at once, a chain started later on its start),
             sends the account's outgoing TCP to ports 80 and 443 (IPv4 and IPv6) to them with
             one nftables table of ours, refuses its UDP 443 (QUIC; browsers fall back to TCP)
             and makes it trust the proxy's authority (its NSS database for Chromium, every
             Firefox profile, and the system store). --strict also refuses everything else the
             account sends but DNS.
             A block page host that does not resolve (the default one) gets a line in
             /etc/hosts, so a protected browser can open the block page.
  unprotect  (root) removes what protect added for the accounts, and nothing else.
  status     the protected accounts and what of their traffic is not scanned, in plain words.

How it fails closed: the table redirects the account's web connections whether or not the chain
runs; while it does not, nothing listens on the interception ports and each connection is
refused. The ports are below 1024, so no ordinary account can listen there in the chain's place.

Kept in the proxy's state folder: protected.json (the accounts, their ports, what trust was
added; root's, 0644) and, while a chain runs, chain.json (its work folder and Squid's name, so
this command can hand it new ports).
"""
import glob
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys

PROXY_ACCOUNT = "proxy"
SERVICE_ACCOUNT = "c-icap"
TABLE = "orvexdal_protect"
# Interception ports are picked from here: privileged, so only root (Squid before it drops its
# rights) can listen on them.
PORT_RANGE = range(901, 1020)
CERT_NICK = "Orvexdal local proxy authority"
SYSTEM_CA = "/usr/local/share/ca-certificates/orvexdal-proxy-ca.crt"
HOSTS = "/etc/hosts"
HOSTS_MARK = "# orvexdal: the block page for protected accounts"
# The address the block page's host gets in /etc/hosts. A protected account's port 80 to it goes to
# Squid like any other, whose service answers the page; its port 443 is left unredirected and meets
# a closed port: Squid would first try the page's server, which does not exist, so a browser that
# upgrades the redirect to HTTPS is refused at once and falls back to the page over HTTP.
BLOCK_PAGE_ADDRESS = "127.0.0.79"
DEFAULT_BLOCK_HOST = "blocked.orvexdal.invalid"
# Account names as useradd takes them; anything else never reaches Squid's or nft's configuration.
ACCOUNT_NAME = re.compile(r"^[a-z_][a-z0-9_-]{0,31}$")
os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"


class ProtectError(Exception):
    pass


def _run(cmd, what, **kw):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=120, **kw)
    if done.returncode != 0:
        raise ProtectError(f"{what}: " + ((done.stderr or done.stdout).strip() or f"exit {done.returncode}"))
    return done


def _valid_account(name, a):
    """The state folder belongs to the service's account: what goes from it into nft's and Squid's
    configurations (run by root) must be exactly the shape protect writes."""
    return bool(isinstance(name, str) and ACCOUNT_NAME.match(name) and isinstance(a, dict) and
                type(a.get("uid")) is int and a["uid"] > 0 and
                all(type(a.get(k)) is int and a[k] in PORT_RANGE for k in ("http", "https")) and
                a["http"] != a["https"] and type(a.get("strict", False)) is bool and
                isinstance(a.get("nss", []), list) and all(isinstance(d, str) for d in a.get("nss", [])))


def load(state):
    """The protected accounts: {name: {"uid", "http", "https", "strict", "nss"}}. Raises
    ProtectError when the file is not one protect wrote."""
    path = os.path.join(state, "protected.json")
    try:
        with open(path) as f:
            accounts = json.load(f).get("accounts", {})
    except FileNotFoundError:
        return {}
    except (OSError, ValueError, AttributeError) as e:
        raise ProtectError(f"{path} cannot be read: {e}")
    if not isinstance(accounts, dict) or not all(_valid_account(n, a) for n, a in accounts.items()):
        raise ProtectError(f"{path} is not as protect wrote it; remove it and protect the accounts again")
    ports = [a[k] for a in accounts.values() for k in ("http", "https")]
    if len(ports) != len(set(ports)):
        raise ProtectError(f"{path} gives two accounts one port; remove it and protect the accounts again")
    return accounts


def save(state, accounts):
    path = os.path.join(state, "protected.json")
    with open(os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644), "w") as f:
        json.dump({"accounts": accounts}, f, indent=1, sort_keys=True)
    os.chown(path + ".new", 0, 0)
    os.replace(path + ".new", path)


def squid_lines(accounts, cert=None, key=None):
    """Squid's lines for the protected accounts: their interception ports on both loopback
    addresses (the HTTPS one only with an authority: without it 443 stays closed, refused), the
    ACL naming each account's ports, access for them, and the account's name handed to the
    service with every request (X-Orvexdal-Account)."""
    out = []
    for name, a in sorted(accounts.items()):
        ports = []
        for family, host in (("4", "127.0.0.1"), ("6", "[::1]")):
            ports.append(f"{name}_http{family}")
            out.append(f"http_port {host}:{a['http']} intercept name={ports[-1]}")
            if cert:
                ports.append(f"{name}_https{family}")
                out.append(f"https_port {host}:{a['https']} intercept ssl-bump tls-cert={cert} tls-key={key} "
                           f"generate-host-certificates=on dynamic_cert_mem_cache_size=4MB name={ports[-1]}")
        out.append(f"acl protected_{name} myportname {' '.join(ports)}")
        out.append(f"http_access allow protected_{name}")
        out.append(f"adaptation_meta X-Orvexdal-Account {name} protected_{name}")
    return "\n".join(out) + "\n"


def write_private_text(path, text):
    """Replaces path with text (0644) in a folder another account may own: the new file is made
    afresh, never through a link someone left there."""
    try:
        os.unlink(path + ".new")
    except FileNotFoundError:
        pass
    with open(os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644), "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


def write_squid_include(path, accounts, cert=None, key=None):
    write_private_text(path, "# Interception ports of the protected accounts (proxy_protect.py)\n" +
                       squid_lines(accounts, cert, key))


def nft_script(accounts):
    """The one table of ours: redirect of each account's web connections, QUIC refused, and in
    strict mode everything else but DNS refused."""
    nat, refuse = [], []
    for name, a in sorted(accounts.items()):
        uid = a["uid"]
        nat.append(f"meta skuid {uid} tcp dport 80 redirect to :{a['http']}")
        nat.append(f"meta skuid {uid} ip daddr {BLOCK_PAGE_ADDRESS} tcp dport 443 return")
        nat.append(f"meta skuid {uid} tcp dport 443 redirect to :{a['https']}")
        refuse.append(f"meta skuid {uid} udp dport 443 reject")
        if a.get("strict"):
            # The filter hook sees the redirected destination (after the nat hook).
            ports = f"{{ {a['http']}, {a['https']} }}"
            refuse.append(f"meta skuid {uid} ip daddr 127.0.0.1 tcp dport {ports} accept")
            refuse.append(f"meta skuid {uid} ip6 daddr ::1 tcp dport {ports} accept")
            refuse.append(f"meta skuid {uid} meta l4proto {{ tcp, udp }} th dport 53 accept")
            refuse.append(f"meta skuid {uid} meta l4proto tcp reject with tcp reset")
            refuse.append(f"meta skuid {uid} reject")
    body = "".join(f"    {line}\n" for line in nat)
    body_refuse = "".join(f"    {line}\n" for line in refuse)
    return f"""table inet {TABLE} {{
  chain to_proxy {{
    type nat hook output priority -100; policy accept;
{body}  }}
  chain refusals {{
    type filter hook output priority 0; policy accept;
{body_refuse}  }}
}}
"""


def install_table(accounts):
    """Replaces our table in one nft transaction (no moment without rules); none when no account
    is left."""
    exists = subprocess.run(["nft", "list", "table", "inet", TABLE], capture_output=True, timeout=60).returncode == 0
    script = (f"delete table inet {TABLE}\n" if exists else "") + (nft_script(accounts) if accounts else "")
    if script:
        _run(["nft", "-f", "-"], "nft", input=script)


def _free_privileged_port(taken):
    for port in PORT_RANGE:
        if port in taken:
            continue
        ok = True
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with socket.socket(family) as s:
                try:
                    s.bind((host, port))
                except OSError:
                    ok = False
                    break
        if ok:
            return port
    raise ProtectError(f"no free port in {PORT_RANGE.start}-{PORT_RANGE.stop - 1} for the interception")


# --- trust of the authority --------------------------------------------------------------------

def _as(account, cmd):
    return ["runuser", "-u", account, "--", *cmd]


def _nss_has(account, db):
    return subprocess.run(_as(account, ["certutil", "-d", "sql:" + db, "-L", "-n", CERT_NICK]),
                          capture_output=True, timeout=60).returncode == 0


def nss_databases(home):
    """The account's NSS databases: Chromium's (made when missing) and each Firefox profile's."""
    found = [os.path.join(home, ".pki", "nssdb")]
    for pattern in (".mozilla/firefox/*/", "snap/firefox/common/.mozilla/firefox/*/"):
        found += [p.rstrip("/") for p in sorted(glob.glob(os.path.join(home, pattern)))
                  if os.path.exists(os.path.join(p, "cert9.db"))]
    return found


def trust(account, cert):
    """Adds the authority to the account's NSS databases that lack it. Returns those it was
    added to (only these are undone)."""
    if not shutil.which("certutil"):
        raise ProtectError("certutil is missing (libnss3-tools): the account's browsers could not trust the proxy")
    home = pwd.getpwnam(account).pw_dir
    if not os.path.isdir(home):
        return []  # no home, no browser profile to trust it in (the system store still does)
    added = []
    for db in nss_databases(home):
        if not os.path.exists(os.path.join(db, "cert9.db")):
            # Made as the account, so it stays the account's own.
            _run(_as(account, ["mkdir", "-p", "-m", "700", db]), f"making {db}")
            _run(_as(account, ["certutil", "-d", "sql:" + db, "-N", "--empty-password"]), f"certutil -N {db}")
        if _nss_has(account, db):
            continue
        with open(cert, "rb") as f:
            _run(_as(account, ["certutil", "-d", "sql:" + db, "-A", "-t", "C,,", "-n", CERT_NICK]),
                 f"certutil -A {db}", input=f.read().decode())
        added.append(db)
    return added


def distrust(account, dbs):
    for db in dbs:
        if os.path.exists(os.path.join(db, "cert9.db")) and _nss_has(account, db):
            _run(_as(account, ["certutil", "-d", "sql:" + db, "-D", "-n", CERT_NICK]), f"certutil -D {db}")


def system_trust(cert, on):
    """The authority in the system store (update-ca-certificates) while any account is protected."""
    if on:
        with open(cert, "rb") as f:
            data = f.read()
        if os.path.exists(SYSTEM_CA) and open(SYSTEM_CA, "rb").read() == data:
            return
        os.makedirs(os.path.dirname(SYSTEM_CA), exist_ok=True)
        with open(SYSTEM_CA + ".new", "wb") as f:
            f.write(data)
        os.chmod(SYSTEM_CA + ".new", 0o644)
        os.replace(SYSTEM_CA + ".new", SYSTEM_CA)
    elif os.path.exists(SYSTEM_CA):
        os.remove(SYSTEM_CA)
    else:
        return
    _run(["update-ca-certificates"], "update-ca-certificates")


# --- the block page's name -----------------------------------------------------------------------

def block_page_hosts(state):
    """The block page's host names: the running chain's (from its Squid lines) and the default."""
    names = {DEFAULT_BLOCK_HOST}
    chain = running_chain(state)
    if chain:
        try:
            with open(f"{chain['work']}/squid/splice.regex.blockpage") as f:
                names |= {line.strip() for line in f if re.match(r"^[A-Za-z0-9.-]+$", line.strip())}
        except OSError:
            pass
    return sorted(names)


def _resolves(name):
    try:
        socket.getaddrinfo(name, 80, proto=socket.IPPROTO_TCP)
        return True
    except OSError:
        return False


def hosts_entry(names, on):
    """A protected account's browser looks the block page's host up itself (no proxy asks for
    it): a name that does not resolve (the default one under .invalid) gets a line of ours in
    /etc/hosts (BLOCK_PAGE_ADDRESS). Removed (only our lines) when no account is protected."""
    try:
        with open(HOSTS) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        lines = []
    kept = [line for line in lines if not line.endswith(HOSTS_MARK)]
    ours = [line for line in lines if line.endswith(HOSTS_MARK)]
    if on:
        listed = {w for line in ours for w in line.split()[1:-1]}
        ours += [f"{BLOCK_PAGE_ADDRESS} {name} {HOSTS_MARK}" for name in names
                 if name not in listed and not _resolves(name)]
    else:
        ours = []
    text = "\n".join(kept + ours) + "\n"
    if text == "\n".join(lines) + "\n":
        return
    try:
        with open(HOSTS + ".orvexdal-new", "w") as f:
            f.write(text)
        os.chmod(HOSTS + ".orvexdal-new", 0o644)
        os.replace(HOSTS + ".orvexdal-new", HOSTS)
    except OSError:  # a hosts file mounted into a container cannot be replaced, only rewritten
        with open(HOSTS, "w") as f:
            f.write(text)


# --- the running chain -------------------------------------------------------------------------

def record_running(state, work, squid_name, cert, key):
    """Written by the chain on its start: how protect reaches it."""
    path = os.path.join(state, "chain.json")
    with open(os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644), "w") as f:
        json.dump({"work": work, "squid_name": squid_name, "cert": cert, "key": key, "pid": os.getpid()}, f)
    os.replace(path + ".new", path)


def forget_running(state, work):
    path = os.path.join(state, "chain.json")
    try:
        with open(path) as f:
            if json.load(f).get("work") == work:
                os.remove(path)
    except (OSError, ValueError):
        pass


def running_chain(state):
    """The running chain's record, or None."""
    try:
        with open(os.path.join(state, "chain.json")) as f:
            chain = json.load(f)
    except (OSError, ValueError):
        return None
    pid, work = chain.get("pid"), chain.get("work")
    if type(pid) is not int or not os.path.exists(f"/proc/{pid}") or not isinstance(work, str):
        return None
    # Only a work folder root made and no one else can change (the chain's own) is written to.
    try:
        st = os.lstat(work)
    except OSError:
        return None
    if (not os.path.isabs(work) or not os.path.isdir(work) or os.path.islink(work) or st.st_uid != 0 or
            st.st_mode & 0o022 or not re.match(r"^orvexdal\d+$", str(chain.get("squid_name")))):
        return None
    if any(chain.get(k) is not None and not re.match(r"^/[^\s\"]+$", str(chain[k])) for k in ("cert", "key")):
        return None
    return chain


def hand_to_chain(state, accounts):
    """Gives the running chain's Squid the interception ports now (reconfigure). False when no
    chain runs (the next one takes them on its start)."""
    chain = running_chain(state)
    if not chain:
        return False
    work = chain["work"]
    write_squid_include(f"{work}/squid/protect.conf", accounts, chain.get("cert"), chain.get("key"))
    _run(["squid", "-n", chain["squid_name"], "-k", "reconfigure", "-f", f"{work}/squid.conf"],
         "squid -k reconfigure")
    return True


# --- commands ----------------------------------------------------------------------------------

def check_account(name):
    if not ACCOUNT_NAME.match(name):
        raise ProtectError(f"{name!r} is not an account name")
    try:
        entry = pwd.getpwnam(name)
    except KeyError:
        raise ProtectError(f"there is no account {name!r}")
    if entry.pw_uid == 0 or name in (PROXY_ACCOUNT, SERVICE_ACCOUNT):
        raise ProtectError(f"{name} runs the chain itself and cannot be protected (its traffic would loop)")
    return entry


def protect(state, tls_dir, names, strict=False):
    accounts = load(state)
    entries = [check_account(n) for n in names]
    cert = os.path.join(tls_dir, "orvexdal-proxy-ca.crt") if tls_dir else None
    if cert and not os.path.exists(cert):
        raise ProtectError(f"there is no authority in {tls_dir} yet: start the proxy once (./scripts/run proxy) "
                           "or run ./scripts/run tls init")
    taken = {p for a in accounts.values() for p in (a["http"], a["https"])}
    for entry in entries:
        a = accounts.get(entry.pw_name)
        if not a:
            http = _free_privileged_port(taken)
            taken.add(http)
            https = _free_privileged_port(taken)
            taken.add(https)
            a = {"uid": entry.pw_uid, "http": http, "https": https, "nss": []}
        a["uid"], a["strict"] = entry.pw_uid, strict
        accounts[entry.pw_name] = a
    # Saved first: a chain that starts now already listens for the accounts; then the rules.
    save(state, accounts)
    # The block page's name before Squid re-reads its configuration: Squid reads /etc/hosts then,
    # and checks an intercepted request's Host against it (host_verify_strict).
    hosts_entry(block_page_hosts(state), True)
    reached = hand_to_chain(state, accounts)
    install_table(accounts)
    if cert:
        for entry in entries:
            a = accounts[entry.pw_name]
            a["nss"] = sorted(set(a["nss"]) | set(trust(entry.pw_name, cert)))
        save(state, accounts)
        system_trust(cert, True)
    for entry in entries:
        print(f"protected {entry.pw_name}" + (" (strict)" if strict else ""))
    if not reached:
        print("the chain is not running: the accounts' web connections are refused until it starts "
              "(./scripts/run proxy)")
    return 0


def unprotect(state, tls_dir, names):
    accounts = load(state)
    for name in names:
        if name not in accounts:
            raise ProtectError(f"{name} is not protected")
    gone = {n: accounts.pop(n) for n in names}
    # The rules go first: the account goes direct from here on.
    install_table(accounts)
    save(state, accounts)
    hand_to_chain(state, accounts)
    for name, a in gone.items():
        try:
            pwd.getpwnam(name)
            distrust(name, a.get("nss", []))
        except KeyError:
            pass
        print(f"unprotected {name}")
    if not accounts:
        system_trust(None, False)
        hosts_entry([], False)
    return 0


def status(state, tls_dir):
    accounts = load(state)
    if not accounts:
        print("No account is protected: only programs set to use the proxy pass the guard.")
        return 0
    chain = running_chain(state)
    print("The chain is running: protected accounts' web traffic is scanned." if chain else
          "The chain is NOT running: protected accounts cannot open web pages until it starts.")
    table = subprocess.run(["nft", "list", "table", "inet", TABLE], capture_output=True, timeout=60).returncode == 0
    if not table:
        print("Warning: the packet filter table is missing; protected accounts go direct (run protect again).")
    for name, a in sorted(accounts.items()):
        print(f"\n{name}: every web page it opens (HTTP port 80 and HTTPS port 443, IPv4 and IPv6) passes the "
              "guard, in every program;\n  QUIC (UDP port 443) is refused, so browsers use HTTPS instead.")
        if a.get("strict"):
            print("  Strict: everything else it sends is refused, except name look-ups (DNS, port 53).\n"
                  "  Not scanned: DNS look-ups.")
        else:
            print("  Not scanned: connections to other ports (for example web servers on 8080 or 8443, mail,\n"
                  "  games' chat), DNS look-ups, and other protocols (UDP but port 443, ICMP).\n"
                  f"  To refuse all of that: protect --strict {name}")
    return 0


def main(argv):
    state = tls_dir = None
    args = list(argv)
    while args and args[0] in ("--state", "--tls-dir") and len(args) > 1:
        if args[0] == "--state":
            state = os.path.abspath(args[1])
        else:
            tls_dir = os.path.abspath(args[1])
        args = args[2:]
    if not state or not args or args[0] not in ("protect", "unprotect", "status"):
        print(__doc__, file=sys.stderr)
        return 2
    verb, rest = args[0], args[1:]
    strict = False
    if verb == "protect" and rest[:1] == ["--strict"]:
        strict, rest = True, rest[1:]
    if verb == "protect" and rest[:1] == ["--status"]:
        verb, rest = "status", rest[1:]
    if verb != "status" and not rest:
        print(f"proxy_protect: {verb} which account?", file=sys.stderr)
        return 2
    if verb != "status" and os.geteuid() != 0:
        print(f"proxy_protect: {verb} needs root (packet filter rules, the accounts' trust)", file=sys.stderr)
        return 2
    try:
        if verb == "status":
            return status(state, tls_dir)
        os.makedirs(state, exist_ok=True)
        if verb == "protect":
            return protect(state, tls_dir, rest, strict)
        return unprotect(state, tls_dir, rest)
    except ProtectError as e:
        print(f"proxy_protect: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
