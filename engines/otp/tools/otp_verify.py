#!/usr/bin/env python3
"""Independent check of one-time-password signatures.

Written from the scheme's description, sharing no code with the C++ unit:
the key pair is derived from the password (29-byte buffer: the password's
first 28 bytes repeated from its start, then its length modulo 256; an
empty password counts as one blank), the hash is GOST R 34.11-94 with the
CryptoPro S-box taken from `openssl dgst -engine gost -md_gost94`, the
signature values are six-bit texts (base64 alphabet, no fill characters),
and verification is that of GOST R 34.10-94.

Usage: otp_verify.py SOURCE LIST
  SOURCE  the C++ file holding the domain parameters (OTP_P, OTP_Q, OTP_A)
  LIST    lines "data-hex password-hex r-text s-text"
Prints per line "ok" or "bad", a blank and the public key in hexadecimal.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from otp_params import constants_from_source  # noqa: E402


def six_bit_to_int(text):
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    bits = "".join(format(alphabet.index(c), "06b") for c in text if c in alphabet)
    whole = len(bits) // 8 * 8
    if whole == 0:
        raise ValueError("empty value")
    return int(bits[:whole], 2)


def public_key(password, p, a):
    psw = password or b" "
    buf = bytes(psw[i % len(psw)] for i in range(28)) + bytes([len(psw) % 256])
    return pow(a, int.from_bytes(buf, "big"), p)


def gost94(messages):
    env = dict(os.environ)
    if "OPENSSL_ENGINES" not in env and os.path.exists("/usr/lib/x86_64-linux-gnu/engines-3/gost.so"):
        env["OPENSSL_ENGINES"] = "/usr/lib/x86_64-linux-gnu/engines-3"
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for i, m in enumerate(messages):
            path = os.path.join(tmp, "m%d" % i)
            with open(path, "wb") as f:
                f.write(m)
            paths.append(path)
        out = subprocess.run(["openssl", "dgst", "-engine", "gost", "-md_gost94"] + paths,
                             capture_output=True, text=True, check=True, env=env).stdout
        digests = {}
        for line in out.splitlines():
            name, _, digest = line.rpartition(")= ")
            digests[name[name.index("(") + 1:]] = bytes.fromhex(digest)
        return [digests[p] for p in paths]


def main():
    consts = constants_from_source(sys.argv[1])
    p, q, a = consts["OTP_P"], consts["OTP_Q"], consts["OTP_A"]
    rows = [line.split() for line in open(sys.argv[2]) if line.strip()]
    hashes = gost94([bytes.fromhex(r[0]) for r in rows])
    for row, digest in zip(rows, hashes):
        y = public_key(bytes.fromhex(row[1]) if row[1] != "-" else b"", p, a)
        r, s = six_bit_to_int(row[2]), six_bit_to_int(row[3])
        e = int.from_bytes(digest, "big")
        if e % q == 0:
            e = 1
        ok = 0 < r < q and 0 < s < q
        if ok:
            v = pow(e, q - 2, q)
            z1 = s * v % q
            z2 = (q - r) * v % q
            u = pow(a, z1, p) * pow(y, z2, p) % p % q
            ok = u == r
        print("ok" if ok else "bad", format(y, "x"))


if __name__ == "__main__":
    main()
