"""The household's other devices: the proxy on the machine's own network addresses, answering
only the local networks, and the set-up pages a device is pointed at (the proxy auto-config file,
the authority's certificate and short steps for each system). Used by proxy_chain.py
(--household).

The local networks: the private IPv4 ranges, IPv6 unique-local and link-local, and the subnets
of the machine's own interfaces. Any other source is refused by Squid (http_access).

Stable URLs on each listening address A (P the proxy port, S the set-up port, P + 1 unless set):
  http://A:S/            the set-up page        http://A:S/proxy.pac   the auto-config file
  http://A:S/orvexdal-proxy-ca.crt (PEM)       http://A:S/orvexdal-proxy-ca.der (DER)
They are answered by the service (the set-up port marks its requests with X-Orvexdal-Setup);
they hold no private text and no item name.
"""
import html
import ipaddress
import json
import os
import subprocess

PRIVATE = ("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "fe80::/10")


def interfaces():
    """(address, network) of every address of the machine's interfaces but loopback."""
    out = subprocess.run(["ip", "-j", "addr", "show"], capture_output=True, text=True, timeout=60).stdout
    found = []
    for link in json.loads(out or "[]"):
        for info in link.get("addr_info", []):
            iface = ipaddress.ip_interface(f"{info['local']}/{info['prefixlen']}")
            if not iface.ip.is_loopback:
                found.append((iface.ip, iface.network))
    return found


def local_networks():
    """The source ranges a household device may come from, without repeats."""
    nets = [ipaddress.ip_network(n) for n in PRIVATE]
    for _, net in interfaces():
        if not any(net.subnet_of(n) for n in nets if n.version == net.version):
            nets.append(net)
    return [str(n) for n in nets]


def default_addresses():
    """Where the proxy listens for the household when not told: every address of the machine's
    interfaces in a local range but link-local (which needs a zone no browser setting has)."""
    return [str(ip) for ip, _ in interfaces() if not ip.is_link_local and ip.is_private]


def _host(address):
    return f"[{address}]" if ":" in address else address


def squid_lines(addresses, port, setup_port, cert=None, key=None):
    """A forward port (HTTPS bumped like the loopback port when there is an authority) and a set-up
    port on each address, both for the local networks only."""
    out = [f"acl household src {' '.join(local_networks())}"]
    proxy_ports, setup_ports = [], []
    for i, address in enumerate(addresses):
        proxy_ports.append(f"household{i}")
        tls = (f" ssl-bump tls-cert={cert} tls-key={key} generate-host-certificates=on "
               "dynamic_cert_mem_cache_size=4MB") if cert else ""
        out.append(f"http_port {_host(address)}:{port}{tls} name=household{i}")
        setup_ports.append(f"setup{i}")
        out.append(f"http_port {_host(address)}:{setup_port} accel defaultsite={_host(address)} name=setup{i}")
    out.append(f"acl household_port myportname {' '.join(proxy_ports)}")
    out.append(f"acl setup_port myportname {' '.join(setup_ports)}")
    out.append("http_access allow household_port household")
    out.append("http_access allow setup_port household")
    out.append("http_access deny household_port")
    out.append("http_access deny setup_port")
    out.append("adaptation_meta X-Orvexdal-Setup yes setup_port")
    return "\n".join(out) + "\n"


def pac(addresses, port):
    """Every request through the proxy (no DIRECT fallback: a proxy that is down fails closed),
    except the set-up pages themselves."""
    direct = " || ".join(f'host == "{a}"' for a in addresses)
    proxies = "; ".join(f"PROXY {_host(a)}:{port}" for a in addresses)
    return f"""function FindProxyForURL(url, host) {{
  if ({direct})
    return "DIRECT";
  return "{proxies}";
}}
"""


STEPS = [
    ("Windows", "Settings, Network &amp; internet, Proxy: turn on <i>Use set-up script</i> and enter the "
                "address above. Double-click the downloaded certificate, <i>Install certificate</i>, "
                "<i>Local machine</i>, store <i>Trusted Root Certification Authorities</i>."),
    ("macOS", "System Settings, Network, your network, Details, Proxies: <i>Automatic proxy "
              "configuration</i> with the address above. Open the certificate in Keychain Access "
              "(System keychain), open it, Trust: <i>Always Trust</i>."),
    ("iOS and iPadOS", "Settings, Wi-Fi, (i) of your network, Configure Proxy: <i>Automatic</i>, the "
                       "address above. Open the certificate link in Safari, install the profile "
                       "(Settings, General, VPN &amp; Device Management), then Settings, General, About, "
                       "Certificate Trust Settings: turn it on."),
    ("Android", "Settings, Network, Wi-Fi, your network, Edit, Advanced, Proxy: <i>Proxy Auto-Config</i>, "
                "the address above. Settings, Security, Encryption &amp; credentials, Install a "
                "certificate, CA certificate: pick the downloaded file."),
    ("ChromeOS", "Settings, Network, your network, Proxy: <i>Automatic configuration</i> with the address "
                 "above. chrome://settings/certificates, Authorities, Import: the certificate, trust "
                 "it for websites."),
    ("Linux", "Settings, Network, Network Proxy: <i>Automatic</i>, the address above. As root: copy the "
              "PEM certificate to /usr/local/share/ca-certificates/orvexdal-proxy-ca.crt and run "
              "update-ca-certificates; in Firefox: Settings, Privacy &amp; Security, Certificates, "
              "Import."),
]


def page(pac_url, fingerprint):
    steps = "\n".join(f"<h2>{name}</h2>\n<p>{text}</p>" for name, text in STEPS)
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>Set up this device</title></head>
<body>
<h1>Set up this device</h1>
<p>This home's guard keeps private information from leaving in web forms. Two steps on each
device: use the automatic proxy configuration, and trust the guard's certificate so secure sites
work.</p>
<p>Automatic proxy configuration (PAC) address: <code>{html.escape(pac_url)}</code></p>
<p>The guard's certificate: <a href="/orvexdal-proxy-ca.crt">PEM</a> or
<a href="/orvexdal-proxy-ca.der">DER</a>. Before trusting it, check that its SHA-256 fingerprint
is exactly:<br><code>{html.escape(fingerprint)}</code></p>
{steps}
</body></html>
"""


def write_setup_pages(folder, addresses, port, setup_port, cert=None):
    """The set-up pages (0644 in a 0755 folder: nothing private)."""
    os.makedirs(folder, mode=0o755, exist_ok=True)
    os.chmod(folder, 0o755)
    files = {"proxy.pac": pac(addresses, port).encode()}
    fingerprint = "(no authority: HTTPS is not intercepted)"
    if cert:
        pem = open(cert, "rb").read()
        der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], capture_output=True, check=True,
                             timeout=60).stdout
        shown = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                               capture_output=True, text=True, check=True, timeout=60).stdout
        fingerprint = shown.split("=", 1)[1].strip()
        files["orvexdal-proxy-ca.crt"], files["orvexdal-proxy-ca.der"] = pem, der
    files["index.html"] = page(f"http://{_host(addresses[0])}:{setup_port}/proxy.pac", fingerprint).encode()
    for name, data in files.items():
        path = os.path.join(folder, name)
        with open(path + ".new", "wb") as f:
            f.write(data)
        os.chmod(path + ".new", 0o644)
        os.replace(path + ".new", path)
    return fingerprint
