#!/usr/bin/env python3
"""Synthetic geo data for the bench: geosite.dat and geoip.dat in their protobuf list formats.

They carry every code and attribute the client's own document names (and the codes the geo updater
requires), each with a few made-up members, and can be padded with filler codes to a minimum size:

    geodat.py OUTDIR [--site-min BYTES] [--ip-min BYTES]
"""
import argparse
import ipaddress
import os

SITE_CODES = ["GOOGLE", "TIKTOK", "ALIBABA", "NAVER", "COUPANG", "WHATSAPP", "FACEBOOK", "TWITTER", "INSTAGRAM",
              "YOUTUBE", "NETFLIX", "TELEGRAM", "ZOOM", "LINKEDIN", "CN"]
IP_CODES = ["CN", "PRIVATE"]

# Domain types of the list format.
KEYWORD, REGEX, DOMAIN, FULL = 0, 1, 2, 3


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | 0x80 if v else b)
        if not v:
            return bytes(out)


def field_bytes(number, data):
    return varint((number << 3) | 2) + varint(len(data)) + data


def field_varint(number, v):
    return varint(number << 3) + varint(v)


def domain(kind, value, attributes=()):
    msg = field_varint(1, kind) + field_bytes(2, value.encode())
    for a in attributes:
        msg += field_bytes(3, field_bytes(1, a.encode()) + field_varint(2, 1))
    return msg


def site_entry(code, domains):
    return field_bytes(1, field_bytes(1, code.encode()) + b"".join(field_bytes(2, d) for d in domains))


def cidr(text):
    net = ipaddress.ip_network(text)
    return field_bytes(1, net.network_address.packed) + field_varint(2, net.prefixlen)


def ip_entry(code, cidrs, reverse=False):
    msg = field_bytes(1, code.encode()) + b"".join(field_bytes(2, cidr(c)) for c in cidrs)
    if reverse:
        msg += field_varint(3, 1)
    return field_bytes(1, msg)


def site_members(code):
    lower = code.lower()
    if code == "ALIBABA":
        # The client's document asks for "geosite:alibaba@!cn": some members carry the attribute.
        return [domain(DOMAIN, "alibaba.com"), domain(DOMAIN, "aliexpress.com"),
                domain(DOMAIN, "aliyun.com", ["cn"]), domain(FULL, "www.taobao.com", ["cn"])]
    if code == "CN":
        return [domain(DOMAIN, "cn"), domain(DOMAIN, "baidu.com"), domain(DOMAIN, "qq.com"),
                domain(KEYWORD, "bilibili")]
    return [domain(DOMAIN, lower + ".com"), domain(FULL, "www." + lower + ".net"),
            domain(REGEX, r"^cdn[0-9]+\." + lower + r"\.org$")]


def geosite_bytes(min_size=0):
    data = b"".join(site_entry(c, site_members(c)) for c in SITE_CODES)
    n = 0
    while len(data) < min_size:
        members = [domain(DOMAIN, "filler%d-%d.example" % (n, i)) for i in range(200)]
        data += site_entry("FILLER-%d" % n, members)
        n += 1
    return data


def geoip_bytes(min_size=0):
    data = ip_entry("CN", ["1.0.1.0/24", "36.0.0.0/10", "223.5.5.0/24", "240e::/20"])
    data += ip_entry("PRIVATE", ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"])
    n = 0
    while len(data) < min_size:
        base = (100 + n) % 224
        data += ip_entry("FILLER-%d" % n, ["%d.%d.%d.0/24" % (base, i // 256, i % 256) for i in range(1000)])
        n += 1
    return data


def write_client_geo(folder, site_min=0, ip_min=0):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "geosite.dat"), "wb") as f:
        f.write(geosite_bytes(site_min))
    with open(os.path.join(folder, "geoip.dat"), "wb") as f:
        f.write(geoip_bytes(ip_min))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("outdir")
    p.add_argument("--site-min", type=int, default=0)
    p.add_argument("--ip-min", type=int, default=0)
    a = p.parse_args()
    write_client_geo(a.outdir, a.site_min, a.ip_min)


if __name__ == "__main__":
    main()
