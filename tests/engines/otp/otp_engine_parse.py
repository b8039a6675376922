#!/usr/bin/env python3
"""Reads one-time-password signatures with nothing but the standard library.

Usage: otp_engine_parse.py LIST SIG DATA PASSWORD-HEX [SIG DATA PASSWORD-HEX ...]
  LIST      file to write, one line per signature for tools/otp_verify.py
            ("signed-bytes-hex password-hex r s")
  SIG       a file holding a signature
  DATA      a file holding the signed data
Prints per signature its fields, one "name=value" a line, and a line "--":
  version, type, uid, pswid, time (the double's repr), hash, cert-uid,
  cert-alg, cert-start, cert-finish (day numbers), cert-key (six-bit text).

Signature: int32 version; type z; UTF-16LE uid z2; pswid z; double time;
hash z; certificate (base64) z; r z; s z.
Certificate: int32 version (1); UTF-16LE uid z2; alg z; int32 start;
int32 finish; key z.
"""
import base64
import struct
import sys


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def int32(self):
        v = struct.unpack_from("<i", self.data, self.pos)[0]
        self.pos += 4
        return v

    def double(self):
        raw = self.data[self.pos:self.pos + 8]
        self.pos += 8
        return raw, struct.unpack("<d", raw)[0]

    def text(self):
        end = self.data.index(b"\0", self.pos)
        v = self.data[self.pos:end]
        self.pos = end + 1
        return v

    def wide(self):
        p = self.pos
        while self.data[p:p + 2] != b"\0\0":
            p += 2
        v = self.data[self.pos:p]
        self.pos = p + 2
        return v


def parse(sig_file, data_file, password_hex, out):
    sig = open(sig_file, "rb").read()
    data = open(data_file, "rb").read()
    rd = Reader(sig)
    version = rd.int32()
    sign_type = rd.text()
    uid = rd.wide()
    pswid = rd.text()
    time_raw, time_value = rd.double()
    hash_alg = rd.text()
    cert_text = rd.text()
    r, s = rd.text(), rd.text()

    cert = Reader(base64.b64decode(cert_text))
    assert cert.int32() == 1
    cert_uid = cert.wide()
    cert_alg = cert.text()
    start, finish = cert.int32(), cert.int32()
    key = cert.text()

    signed = data + uid + pswid + time_raw
    out.write("%s %s %s %s\n" % (signed.hex(), password_hex, r.decode(), s.decode()))
    print("version=%d" % version)
    print("type=" + sign_type.decode("cp1251"))
    print("uid=" + uid.decode("utf-16-le"))
    print("pswid=" + pswid.decode("cp1251"))
    print("time=%r" % time_value)
    print("hash=" + hash_alg.decode("cp1251"))
    print("cert-uid=" + cert_uid.decode("utf-16-le"))
    print("cert-alg=" + cert_alg.decode("cp1251"))
    print("cert-start=%d" % start)
    print("cert-finish=%d" % finish)
    print("cert-key=" + key.decode())
    print("--")


def main():
    args = sys.argv[2:]
    with open(sys.argv[1], "w") as out:
        for i in range(0, len(args), 3):
            parse(args[i], args[i + 1], args[i + 2], out)


if __name__ == "__main__":
    main()
