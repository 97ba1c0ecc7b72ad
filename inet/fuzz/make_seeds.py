#!/usr/bin/env python3
"""Writes the seed corpus of inet_frame_fuzz: valid frames of each kind.

Each input is one byte of set-up flags (bit 0: leave the stack without an
address; bit 1: block 02:00:00:00:00:0a) followed by frames, each with a
two-byte big-endian length.
"""
import os
import struct
import sys

OUR_MAC = bytes([2, 0, 0, 0, 0, 1])
PEER_MAC = bytes([2, 0, 0, 0, 0, 9])
BLOCKED_MAC = bytes([2, 0, 0, 0, 0, 0x0A])
BROADCAST = b"\xff" * 6
OUR_IP = bytes([10, 0, 0, 2])
PEER_IP = bytes([10, 0, 0, 9])
FAR_IP = bytes([192, 0, 2, 7])


def checksum(data, initial=0):
    if len(data) % 2:
        data += b"\0"
    s = initial + sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s > 0xFFFF:
        s = (s >> 16) + (s & 0xFFFF)
    return ~s & 0xFFFF


def ethernet(dst, src, kind, payload):
    return dst + src + struct.pack("!H", kind) + payload


def arp(op, sha, spa, tha, tpa):
    return struct.pack("!HHBBH", 1, 0x0800, 6, 4, op) + sha + spa + tha + tpa


def ipv4(src, dst, proto, payload, flags=0x4000, options=b""):
    ihl = (20 + len(options)) // 4
    header = struct.pack("!BBHHHBBH", 0x40 | ihl, 0, ihl * 4 + len(payload), 1, flags, 64, proto, 0)
    header += src + dst + options
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + payload


def icmp(kind, code, ident, seq, data):
    msg = struct.pack("!BBHHH", kind, code, 0, ident, seq) + data
    return msg[:2] + struct.pack("!H", checksum(msg)) + msg[4:]


def udp(src, dst, sport, dport, data):
    msg = struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data
    pseudo = sum(struct.unpack("!4H", src + dst)) + 17 + len(msg)
    c = checksum(msg, pseudo) or 0xFFFF
    return msg[:6] + struct.pack("!H", c) + msg[8:]


def to_us(packet, src_mac=PEER_MAC):
    return ethernet(OUR_MAC, src_mac, 0x0800, packet)


def seed(flags, *frames):
    return bytes([flags]) + b"".join(struct.pack("!H", len(f)) + f for f in frames)


DATA = bytes(range(56))
SEEDS = {
    "arp_request": seed(0, ethernet(BROADCAST, PEER_MAC, 0x0806, arp(1, PEER_MAC, PEER_IP, bytes(6), OUR_IP))),
    "arp_reply": seed(0, ethernet(OUR_MAC, PEER_MAC, 0x0806, arp(2, PEER_MAC, PEER_IP, OUR_MAC, OUR_IP) + bytes(18))),
    "icmp_echo": seed(0, to_us(ipv4(PEER_IP, OUR_IP, 1, icmp(8, 0, 0x1234, 1, DATA)))),
    "icmp_echo_offlink": seed(0, to_us(ipv4(FAR_IP, OUR_IP, 1, icmp(8, 5, 7, 7, b"zem")))),
    "icmp_echo_reply": seed(0, to_us(ipv4(PEER_IP, OUR_IP, 1, icmp(0, 0, 1, 1, DATA)))),
    "udp_bound": seed(0, to_us(ipv4(PEER_IP, OUR_IP, 17, udp(PEER_IP, OUR_IP, 5000, 7, b"hello")))),
    "udp_unbound": seed(0, to_us(ipv4(PEER_IP, OUR_IP, 17, udp(PEER_IP, OUR_IP, 5000, 9, DATA)))),
    "udp_broadcast": seed(0, ethernet(BROADCAST, PEER_MAC, 0x0800,
                                      ipv4(PEER_IP, b"\xff" * 4, 17, udp(PEER_IP, b"\xff" * 4, 5000, 9, b"x")))),
    "udp_fragment": seed(0, to_us(ipv4(PEER_IP, OUR_IP, 17, udp(PEER_IP, OUR_IP, 5000, 7, DATA), flags=0x2000))),
    "ip_options": seed(0, to_us(ipv4(PEER_IP, OUR_IP, 1, icmp(8, 0, 2, 2, b"opt"), options=bytes([7, 4, 0, 0])))),
    "dhcp_offer_unconfigured": seed(1, to_us(ipv4(PEER_IP, bytes([10, 0, 0, 77]), 17,
                                                  udp(PEER_IP, bytes([10, 0, 0, 77]), 67, 68, DATA)))),
    "blocked_source": seed(2, ethernet(BROADCAST, BLOCKED_MAC, 0x0806,
                                       arp(1, BLOCKED_MAC, PEER_IP, bytes(6), OUR_IP))),
    "mixed": seed(0,
                  ethernet(BROADCAST, PEER_MAC, 0x0806, arp(1, PEER_MAC, PEER_IP, bytes(6), OUR_IP)),
                  to_us(ipv4(PEER_IP, OUR_IP, 1, icmp(8, 0, 3, 3, b"ping"))),
                  to_us(ipv4(PEER_IP, OUR_IP, 17, udp(PEER_IP, OUR_IP, 5000, 7, b"")), ) + bytes(10),
                  to_us(ipv4(PEER_IP, OUR_IP, 6, bytes(20)))),
}

if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "inet_frame_fuzz")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, "seed_" + name), "wb") as f:
            f.write(data)
