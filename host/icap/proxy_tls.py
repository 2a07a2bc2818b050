#!/usr/bin/env python3
"""The proxy's TLS set-up: the local certificate authority Squid signs its per-site certificates
with, and the list of server names Squid splices (passes through still encrypted).

Usage: proxy_tls.py --dir <folder> init [--renew]
       proxy_tls.py --dir <folder> splice add|remove <name>... | splice list
       proxy_tls.py --dir <folder> cert

  init      creates the authority when there is none and says where its certificate is; an
            existing authority is kept, so browsers that trust it keep working. --renew
            replaces it: every browser or system that trusted the old one must import the new
            certificate (and should remove the old one).
  cert      prints the path of the authority's certificate, the file to import into browsers
            (fails when there is no authority yet: the proxy's first start or init makes it)
  splice    server names never decrypted, for sites that pin their certificates ("bank.example"
            that name only, ".bank.example" the name and every name under it). The exempt sites
            that name whole hosts are spliced as well, without being listed here.

Layout of <folder> (as root owned by Squid's account, "proxy"):
  <folder>/                      0755
  <folder>/orvexdal-proxy-ca.crt the authority's certificate alone, to import (0644)
  <folder>/splice                the splice list, one name a line (0600: it names the parent's sites)
  <folder>/private/              0700
  <folder>/private/ca.key        the authority's key (0600); it never leaves this folder
"""
import datetime
import os
import pwd
import re
import socket
import subprocess
import sys
import urllib.parse

PROXY_ACCOUNT = "proxy"
CERT_NAME = "orvexdal-proxy-ca.crt"
LIFETIME_DAYS = 730
RENEW_WARNING_DAYS = 30


class SetupError(Exception):
    pass


def _owner():
    """(uid, gid) the files belong to: Squid's account under root, else the user."""
    if os.geteuid() == 0:
        account = pwd.getpwnam(PROXY_ACCOUNT)
        return account.pw_uid, account.pw_gid
    return os.geteuid(), os.getegid()


def _openssl(*args, input=None):
    result = subprocess.run(["openssl", *args], capture_output=True, text=True, input=input, timeout=120)
    if result.returncode != 0:
        raise SetupError(f"openssl {args[0]}: " + (result.stderr.strip().splitlines() or ["failed"])[-1])
    return result.stdout


class Authority:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.private = os.path.join(self.folder, "private")
        self.cert = os.path.join(self.folder, CERT_NAME)
        self.key = os.path.join(self.private, "ca.key")
        self.splice_file = os.path.join(self.folder, "splice")

    def _folders(self):
        uid, gid = _owner()
        for path, mode in ((self.folder, 0o755), (self.private, 0o700)):
            os.makedirs(path, mode=mode, exist_ok=True)
            if os.path.islink(path) or not os.path.isdir(path):
                raise SetupError(f"{path} is not a folder")
            os.chown(path, uid, gid)
            os.chmod(path, mode)

    def exists(self):
        return os.path.isfile(self.cert) and os.path.isfile(self.key)

    def describe(self):
        """Subject, expiry and SHA-256 fingerprint of the certificate, one line each."""
        return _openssl("x509", "-in", self.cert, "-noout", "-subject", "-enddate", "-fingerprint",
                        "-sha256").strip()

    def not_after(self):
        text = _openssl("x509", "-in", self.cert, "-noout", "-enddate").strip()
        return datetime.datetime.strptime(text.split("=", 1)[1], "%b %d %H:%M:%S %Y %Z")

    def _check_pair(self):
        cert_key = _openssl("x509", "-in", self.cert, "-noout", "-pubkey")
        key_pub = _openssl("pkey", "-in", self.key, "-pubout")
        if cert_key.strip() != key_pub.strip():
            raise SetupError(f"{self.key} does not belong to {self.cert}; run init --renew to make a new authority")

    def _check_modes(self):
        uid, _ = _owner()
        for path, mode in ((self.private, 0o700), (self.key, 0o600)):
            st = os.lstat(path)
            if st.st_uid != uid or (st.st_mode & 0o777) != mode or os.path.islink(path):
                raise SetupError(f"{path} must be owned by uid {uid} with mode {mode:o} (and not a link); "
                                 f"it is uid {st.st_uid} mode {st.st_mode & 0o777:o}")

    def init(self, renew=False):
        """Creates (or with renew replaces) the authority. Returns the lines to print."""
        self._folders()
        if self.exists() and not renew:
            self._check_modes()
            self._check_pair()
            lines = ["kept the existing authority (browsers that trust it keep working):", self.describe(),
                     f"certificate to import: {self.cert}"]
            left = self.not_after() - datetime.datetime.utcnow()
            if left.days < RENEW_WARNING_DAYS:
                lines.append(f"warning: it expires in {max(left.days, 0)} day(s); run init --renew and "
                             "import the new certificate")
            return lines
        old = self.describe() if self.exists() else None
        self._create()
        lines = ["replaced the authority" if old else "created the authority", self.describe(),
                 f"certificate to import: {self.cert}"]
        if old:
            lines += ["Every browser and system that trusted the old authority must import the new certificate",
                      "(see the README's HTTPS section) and should remove the old one:", old,
                      "Restart the proxy so that Squid signs with the new authority."]
        return lines

    def _create(self):
        uid, gid = _owner()
        key_new, cert_new = self.key + ".new", self.cert + ".new"
        for path in (key_new, cert_new):
            if os.path.lexists(path):
                os.unlink(path)
        name = f"/O=Orvexdal/OU=local proxy/CN=Orvexdal local proxy authority ({socket.gethostname()})"
        old_mask = os.umask(0o077)  # the key is private from its first byte
        try:
            _openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-sha256",
                     "-keyout", key_new, "-out", cert_new, "-days", str(LIFETIME_DAYS), "-subj", name,
                     "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                     "-addext", "subjectKeyIdentifier=hash")
        finally:
            os.umask(old_mask)
        os.chown(key_new, uid, gid)
        os.chmod(key_new, 0o600)
        os.chown(cert_new, uid, gid)
        os.chmod(cert_new, 0o644)
        # The key first: a crash in between leaves a pair that init reports as not matching.
        os.replace(key_new, self.key)
        os.replace(cert_new, self.cert)

    # The splice list -------------------------------------------------------------------------

    def splice_names(self):
        if not os.path.exists(self.splice_file):
            return []
        with open(self.splice_file) as f:
            return [line.strip() for line in f if line.strip() and not line.startswith("#")]

    def splice(self, verb, names):
        self._folders()
        current = self.splice_names()
        for name in names:
            normal = name.lower().rstrip(".")
            if not SERVER_NAME.fullmatch(normal):
                raise SetupError(f"not a server name: {name!r} (a name such as bank.example, or .bank.example "
                                 "for the name and every name under it)")
            if verb == "add" and normal not in current:
                current.append(normal)
            elif verb == "remove":
                if normal not in current:
                    raise SetupError(f"not in the splice list: {name}")
                current.remove(normal)
        uid, gid = _owner()
        with open(self.splice_file + ".new", "w") as f:
            f.write("".join(n + "\n" for n in current))
        os.chown(self.splice_file + ".new", uid, gid)
        os.chmod(self.splice_file + ".new", 0o600)
        os.replace(self.splice_file + ".new", self.splice_file)
        return current


SERVER_NAME = re.compile(r"\.?[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*")


# Splice rules from exempt sites ------------------------------------------------------------
#
# The provider compares an exempt pattern with a request in two parts, as its URL matching does:
# the site (scheme, "://", host and port, lower-cased, percent-decoded) and the path, each a
# glob where "*" is any run of bytes. A bumped HTTPS request's site is "https://<server name>"
# (port 443 is not written). A pattern names a whole host when its path part matches every path
# ("*" or "/*"): then every request to the names its site part matches is exempt, and those
# names can be spliced without changing any decision. A pattern with a narrower path is decided
# after bumping, as any other request.

def _split_pattern(pattern):
    """(site glob, path glob) as the provider splits an exempt URL."""
    authority_start = 0
    separator = pattern.find("://")
    stops = [i for i in (pattern.find(c) for c in "/?#") if i >= 0]
    first_stop = min(stops) if stops else len(pattern)
    if separator >= 0 and first_stop >= separator:
        authority_start = separator + 3
    ends = [i for i in (pattern.find(c, authority_start) for c in "/?#") if i >= 0]
    authority_end = min(ends) if ends else None
    authority = pattern[authority_start:authority_end] if authority_end is not None else pattern[authority_start:]
    at = authority.rfind("@")
    host_start = authority_start if at < 0 else authority_start + at + 1
    site = pattern[:authority_start] + (pattern[host_start:authority_end] if authority_end is not None
                                        else pattern[host_start:])
    if authority_end is not None:
        path = pattern[authority_end:]
        if not path.startswith("/"):
            path = "/" + path
    else:
        path = "*" if pattern.endswith("*") else "/"
    return site, path


def _glob_tokens(glob):
    """The glob as a list of tokens: None for a star, else one lower-cased, decoded byte."""
    tokens = []
    for i, piece in enumerate(glob.split("*")):
        if i:
            if not tokens or tokens[-1] is not None:
                tokens.append(None)
        for byte in urllib.parse.unquote_to_bytes(piece).lower():
            tokens.append(chr(byte))
    return tokens


def _after(tokens, prefix):
    """The token positions the glob can be at after reading prefix (a set; empty: no match)."""
    def close(states):
        out = set(states)
        for s in states:
            if s < len(tokens) and tokens[s] is None:
                out.add(s + 1)
        return out
    states = close({0})
    for ch in prefix:
        nxt = set()
        for s in states:
            if s < len(tokens):
                if tokens[s] is None:
                    nxt.add(s)
                elif tokens[s] == ch:
                    nxt.add(s + 1)
        states = close(nxt)
    return states


def _ere(tokens):
    """POSIX extended regular expression for a token list (the rest must match as a whole)."""
    out = []
    for t in tokens:
        if t is None:
            out.append(".*")
        elif t.isalnum() or t in "-_":
            out.append(t)
        elif t == "\\":
            out.append("\\\\")
        else:
            out.append("[" + t + "]" if t not in "^]" else "\\" + t)
    return "".join(out)


def splice_regex(pattern):
    """A POSIX regular expression of the server names an exempt pattern exempts on every path
    of https://<name>, or None when the pattern is narrower than whole hosts."""
    site, path = _split_pattern(pattern.strip())
    path_tokens = _glob_tokens(path)
    if path_tokens not in ([None], ["/", None]):
        return None
    tokens = _glob_tokens(site)
    states = sorted(_after(tokens, "https://"))
    if not states:
        return None
    alternatives = sorted({_ere(tokens[s:]) for s in states})
    # A port never follows the name of a request on 443: a rest that must hold ":" matches
    # nothing there, and is dropped; so is an empty rest.
    alternatives = [a for a in alternatives if a and ":" not in a.replace(".*", "")]
    if not alternatives:
        return None
    return "^(" + "|".join(alternatives) + ")$"


def splice_rules(exempt_patterns, splice_names):
    """Lines for Squid's ssl::server_name_regex list: the exempt whole-host patterns and the
    splice list's names."""
    lines = []
    for pattern in exempt_patterns:
        regex = splice_regex(pattern)
        if regex:
            lines.append(regex)
    for name in splice_names:
        if name.startswith("."):
            lines.append("^(.*[.])?" + _ere(list(name[1:])) + "$")
        else:
            lines.append("^" + _ere(list(name)) + "$")
    return lines


def main(argv):
    if not argv or argv[0] in ("-h", "--help") or len(argv) < 3 or argv[0] != "--dir":
        print(__doc__)
        return 0 if argv and argv[0] in ("-h", "--help") else 2
    authority = Authority(argv[1])
    command, rest = argv[2], argv[3:]
    try:
        if command == "init" and rest in ([], ["--renew"]):
            print("\n".join(authority.init(renew=rest == ["--renew"])))
            return 0
        if command == "cert" and not rest:
            if not os.path.exists(authority.cert):
                raise SetupError(f"no authority in {authority.folder} yet: start the proxy or run tls init")
            print(authority.cert)
            return 0
        if command == "splice" and rest and rest[0] == "list" and len(rest) == 1:
            print("\n".join(authority.splice_names()))
            return 0
        if command == "splice" and len(rest) >= 2 and rest[0] in ("add", "remove"):
            names = authority.splice(rest[0], rest[1:])
            print(f"{len(names)} spliced name(s); restart the proxy (or send it SIGHUP) to apply")
            return 0
    except (SetupError, OSError) as e:
        print(f"proxy_tls: {e}", file=sys.stderr)
        return 1
    print(f"proxy_tls: unknown command: {' '.join(argv[2:])}\n{__doc__}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
