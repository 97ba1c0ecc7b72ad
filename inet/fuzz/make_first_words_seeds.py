#!/usr/bin/env python3
"""Writes the seed corpus of inet_first_words_fuzz: TLS ClientHello records
with server names in several layouts, and HTTP requests with Host headers."""
import os
import struct
import sys


def client_hello(names, before=(), session=32, suites=4):
    exts = b""
    for kind, body in before:
        exts += struct.pack("!HH", kind, len(body)) + body
    if names:
        entries = b"".join(struct.pack("!BH", t, len(n)) + n for t, n in names)
        exts += struct.pack("!HHH", 0, len(entries) + 2, len(entries)) + entries
    body = b"\x03\x03" + b"\x5a" * 32 + bytes([session]) + b"\x11" * session
    body += struct.pack("!H", suites * 2) + b"\x13\x01" * suites + b"\x01\x00"
    body += struct.pack("!H", len(exts)) + exts
    handshake = b"\x01" + struct.pack("!I", len(body))[1:] + body
    return b"\x16\x03\x01" + struct.pack("!H", len(handshake)) + handshake


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {
        "tls_one_name": client_hello([(0, b"www.example.com")]),
        "tls_after_others": client_hello([(0, b"a.blocked.test")],
                                         before=[(0x0A0A, b""), (43, b"\x02\x03\x04"), (10, b"\x00\x02\x00\x1d")]),
        "tls_other_type_first": client_hello([(1, b"x"), (0, b"example.org")], session=0),
        "tls_no_name": client_hello([], before=[(16, b"\x00\x03\x02h2")]),
        "http_host": b"GET / HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n",
        "http_port": b"POST /a HTTP/1.0\r\nUser-Agent: x\r\n  host :  www.example.com:8080 \r\n\r\nbody",
        "http_ipv6": b"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n",
        "http2_line": b"GET / HTTP/2\r\nHost: example.com\r\n\r\n",
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "inet_first_words_fuzz"))
