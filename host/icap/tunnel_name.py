#!/usr/bin/env python3
"""Squid's external ACL helper that names a tunnel: for each CONNECT it is given the authority's
host (%>rd) and the address the client reached Squid at (%>la), and answers OK with
clt_conn_tag=<host>, so every request Squid later takes out of that tunnel (bumped) carries the
name Squid connects to; the chain's Squid passes it to the service as X-Orvexdal-Tunnel.

A connection Squid intercepted (its CONNECT is made up from the original destination, which is
then the local address too) is answered OK without a tag: Squid itself checks each such
request's Host against the original destination (host_verify_strict). Anything that is not a
host name or an IP address is answered ERR, and the chain refuses that CONNECT.

Input lines: <host> <local address>, URL-escaped by Squid; one answer a line, in order.
"""
import ipaddress
import re
import sys
import urllib.parse

HOST_NAME = re.compile(r"[a-z0-9_]([a-z0-9_-]*[a-z0-9_])?(\.[a-z0-9_]([a-z0-9_-]*[a-z0-9_])?)*\.?")


def address(text):
    try:
        return ipaddress.ip_address(text.strip("[]"))
    except ValueError:
        return None


def answer(fields):
    """The answer (without channel) for one request's fields."""
    if not fields:
        return "BH message=no%20host"
    host = urllib.parse.unquote(fields[0]).lower()
    local = urllib.parse.unquote(fields[1]) if len(fields) > 1 else ""
    as_address = address(host)
    if as_address is not None:
        if as_address == address(local):
            return "OK"  # intercepted: Squid checks its requests' Host itself
        return "OK clt_conn_tag=" + urllib.parse.quote(str(as_address), safe="")
    if len(host) > 253 or not HOST_NAME.fullmatch(host):
        return "ERR message=not%20a%20host%20name"
    return "OK clt_conn_tag=" + host.rstrip(".")


def main():
    for line in sys.stdin:
        sys.stdout.write(answer(line.split()) + "\n")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
