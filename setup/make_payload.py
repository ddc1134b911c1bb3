#!/usr/bin/env python3
"""Build-time helpers for the installer's payload.

  make_payload.py gzip IN OUT           one gzip member of IN, without a file name or time stamp
  make_payload.py placeholder NAME OUT  a file that only stands in for NAME in test builds
  make_payload.py geosite OUT           synthetic domain geo data (test data only)
  make_payload.py geoip OUT             synthetic IP geo data (test data only)

The synthetic geo files are real protobuf lists in the format the proxy core reads, with every code
the client's configuration and its geo updater ask for, and at least the sizes the updater accepts;
every entry is inside reserved names (.invalid) or documentation and benchmark address ranges.
"""
import gzip
import os
import sys

MARK = b"KELPA TEST DATA - NOT FOR RELEASE"

GEOSITE_CODES = ["GOOGLE", "TIKTOK", "ALIBABA", "NAVER", "COUPANG", "WHATSAPP", "FACEBOOK", "TWITTER",
                 "INSTAGRAM", "YOUTUBE", "NETFLIX", "TELEGRAM", "ZOOM", "LINKEDIN", "CN"]
GEOSITE_MIN = 524288
GEOIP_MIN = 65536


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_bytes(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def domain(value, cn_attribute=False):
    # Domain { type = 2 (a domain and its subdomains); value; attribute { key; bool_value } }
    msg = field_varint(1, 2) + field_bytes(2, value.encode())
    if cn_attribute:
        msg += field_bytes(3, field_bytes(1, b"cn") + field_varint(2, 1))
    return msg


def geosite():
    entries = []
    for code in GEOSITE_CODES:
        body = field_bytes(1, code.encode())
        for i in range(8):
            body += field_bytes(2, domain("%s-%d.kelpa-test-data.invalid" % (code.lower(), i),
                                          cn_attribute=(code == "ALIBABA" and i % 2 == 0)))
        entries.append(field_bytes(1, body))
    # The bulk sits under a code of its own, so the required codes stay small and readable.
    bulk = field_bytes(1, b"KELPA-TEST-DATA")
    size = sum(len(e) for e in entries)
    i = 0
    while size + len(bulk) < GEOSITE_MIN + 1024:
        bulk += field_bytes(2, domain("filler-%06d.kelpa-test-data.invalid" % i))
        i += 1
    entries.append(field_bytes(1, bulk))
    return b"".join(entries)


def cidr(ip, prefix):
    return field_bytes(1, bytes(ip)) + field_varint(2, prefix)


def geoip():
    # GeoIP { country_code; cidr { ip; prefix } }; CN gets the documentation ranges.
    cn = field_bytes(1, b"CN")
    for net in ([192, 0, 2, 0], [198, 51, 100, 0], [203, 0, 113, 0]):
        cn += field_bytes(2, cidr(net, 24))
    entries = [field_bytes(1, cn)]
    bulk = field_bytes(1, b"KELPA-TEST-DATA")
    n = 0
    while len(entries[0]) + len(bulk) < GEOIP_MIN + 1024:
        # 198.18.0.0/15 is reserved for benchmarks.
        bulk += field_bytes(2, cidr([198, 18 + (n >> 16 & 1), n >> 8 & 0xFF, n & 0xFF], 32))
        n += 1
    entries.append(field_bytes(1, bulk))
    return b"".join(entries)


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    if len(argv) == 4 and argv[1] == "gzip":
        with open(argv[2], "rb") as f:
            data = f.read()
        # No FNAME field and a zero time stamp: the member depends on the content alone.
        write(argv[3], gzip.compress(data, compresslevel=9, mtime=0))
    elif len(argv) == 4 and argv[1] == "placeholder":
        write(argv[3], MARK + b": stands in for " + argv[2].encode() + b" so test builds can pack a payload.\n")
    elif len(argv) == 3 and argv[1] == "geosite":
        write(argv[2], geosite())
    elif len(argv) == 3 and argv[1] == "geoip":
        write(argv[2], geoip())
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
