#!/usr/bin/env python3
"""Writes the seed corpus of inet_dns_fuzz: answers of each kind a name
server gives (addresses, CNAME chains with compression, name errors, server
failures, cut messages) and a forwarded query."""
import os
import struct
import sys


def name(text):
    out = b""
    for part in text.split("."):
        out += bytes([len(part)]) + part.encode()
    return out + b"\0"


def pointer(offset):
    return struct.pack("!H", 0xC000 | offset)


def question(text):
    return name(text) + struct.pack("!HH", 1, 1)


def record(owner, rtype, ttl, data, rclass=1):
    return owner + struct.pack("!HHIH", rtype, rclass, ttl, len(data)) + data


def reply(ident, questions, answers, rcode=0, flags=0x8180):
    header = struct.pack("!HHHHHH", ident, flags | rcode, len(questions), len(answers), 0, 0)
    return header + b"".join(questions) + b"".join(answers)


def query(ident, text):
    return struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + question(text)


SEEDS = {
    "a_two_addresses": reply(0x1234, [question("example.com")], [
        record(pointer(12), 1, 300, bytes([192, 0, 2, 1])),
        record(pointer(12), 1, 60, bytes([192, 0, 2, 2])),
    ]),
    "cname_chain": reply(0x0101, [question("www.example.com")], [
        record(pointer(12), 5, 3600, b"\x03web" + pointer(16)),
        record(pointer(12), 5, 3600, name("edge.cdn.net")),
        record(pointer(12), 28, 10, bytes(16)),
        record(pointer(12), 1, 7 * 86400, bytes([198, 51, 100, 7])),
    ]),
    "cname_only": reply(7, [question("alias.example")], [record(pointer(12), 5, 30, name("nowhere.example"))]),
    "name_error": reply(9, [question("nx.example")], [], rcode=3),
    "server_failure": reply(9, [question("host.example")], [], rcode=2),
    "cut_record": reply(5, [question("a")], [record(name("a"), 1, 9, bytes([1, 2, 3, 4]))])[:-2],
    "self_pointer": reply(3, [pointer(12) + struct.pack("!HH", 1, 1)], [record(pointer(18), 1, 1, bytes(4))]),
    "query": query(0xABCD, "Mixed.Case.example"),
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "corpus", "inet_dns_fuzz")
    os.makedirs(folder, exist_ok=True)
    for seed, data in SEEDS.items():
        with open(os.path.join(folder, seed), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
