#!/usr/bin/env python3
"""Serves a repository's public tree over HTTPS on the loopback address.

The first run makes a local certificate authority and a server certificate
in DIR/tls; a device or test trusts DIR/tls/ca.pem. The certificate names
127.0.0.1 and localhost, and 10.0.2.2: a system booted on the user-mode
network reaches this machine's loopback at that address. A certificate made
before without every one of these names is made again under the same
authority.
Usage: serve.py DIR [PORT]  (port 8443 by default; 0 picks a free one, which
is printed as "serving https://127.0.0.1:PORT/").
"""
import http.server
import os
import ssl
import subprocess
import sys


# The names the server certificate is valid for.
SERVER_NAMES = ("IP:127.0.0.1", "IP:10.0.2.2", "DNS:localhost")


def names_all_servers(cert):
    """Whether the certificate at `cert` is valid for every one of SERVER_NAMES."""
    shown = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-ext", "subjectAltName"],
                           capture_output=True, text=True)
    if shown.returncode != 0:
        return False
    # openssl shows "IP Address:10.0.2.2, DNS:localhost".
    have = {n.strip().replace("IP Address:", "IP:") for n in shown.stdout.splitlines()[-1].split(",")}
    return all(n in have for n in SERVER_NAMES)


def make_certificates(tls):
    os.makedirs(tls, mode=0o700, exist_ok=True)
    ca_key, ca = os.path.join(tls, "ca.key"), os.path.join(tls, "ca.pem")
    key, csr, cert = (os.path.join(tls, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(tls, "server.ext")
    have_ca = os.path.exists(ca) and os.path.exists(ca_key)
    if have_ca and os.path.exists(cert) and names_all_servers(cert):
        return cert, key
    run = lambda *args: subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The authority is kept when it is there: whoever trusts it goes on
    # trusting the remade server certificate.
    if not have_ca:
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", ca_key, "-out", ca, "-days", "3650", "-subj", "/CN=Zem repository local CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write(f"subjectAltName={','.join(SERVER_NAMES)}\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "825", "-extfile", ext)
    for private in (ca_key, key):
        os.chmod(private, 0o600)
    return cert, key


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: zem repo serve DIR [PORT]")
    root = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) == 3 else 8443
    public = os.path.join(root, "public")
    if not os.path.isdir(public):
        sys.exit(f"zem-repo: {root} has no public tree (run init first)")
    cert, key = make_certificates(os.path.join(root, "tls"))
    handler = lambda *a, **kw: http.server.SimpleHTTPRequestHandler(*a, directory=public, **kw)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"serving https://127.0.0.1:{server.server_address[1]}/ (trust {os.path.join(root, 'tls', 'ca.pem')})",
          flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
