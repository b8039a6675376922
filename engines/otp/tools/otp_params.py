#!/usr/bin/env python3
"""Domain parameters of the one-time-password signature scheme.

The scheme is GOST R 34.10-94 over a prime p of 511 bits, a prime q of 255
bits dividing p - 1 and an element a of order q modulo p. No published
parameter set has these sizes (the GOST R 34.10-94 sets of RFC 4357 use a
1024-bit p, the standard's own example a 512-bit p and a 256-bit q), so the
values are derived here, reproducibly, from SHA-256 of a fixed seed text:

  q  = the first candidate  SHA256(seed | "q" | i) >> 1, top bit and
       lowest bit set (255 bits), that is prime;
  p  = q * c + 1 with c = the first even candidate from
       SHA256(seed | "c" | j) scaled into the range that makes p 511 bits,
       that is prime;
  a  = h^((p - 1) / q) mod p for the smallest h >= 2 with a != 1.

Usage:
  otp_params.py            print the parameters (decimal) and check them
  otp_params.py --check F  check the constants written in the C++ source F
                           (the three decimal texts after "OTP_P", "OTP_Q",
                           "OTP_A" markers) with Miller-Rabin and with
                           `openssl prime`.

Only the Python standard library is used.
"""
import hashlib
import random
import re
import subprocess
import sys

SEED = b"cx_otp GOST R 34.10-94 domain parameters, version 1"
P_BITS = 511
Q_BITS = 255
ROUNDS = 64


def is_probable_prime(n, rounds=ROUNDS):
    if n < 2:
        return False
    small = [2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47]
    for s in small:
        if n % s == 0:
            return n == s
    d, r = n - 1, 0
    while d % 2 == 0:
        d //= 2
        r += 1
    rng = random.SystemRandom()
    for _ in range(rounds):
        b = rng.randrange(2, n - 1)
        x = pow(b, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(r - 1):
            x = pow(x, 2, n)
            if x == n - 1:
                break
        else:
            return False
    return True


def h256(*parts):
    m = hashlib.sha256()
    for p in parts:
        m.update(p)
    return int.from_bytes(m.digest(), "big")


def generate():
    i = 0
    while True:
        q = (h256(SEED, b"q", i.to_bytes(4, "big")) >> 1) | (1 << (Q_BITS - 1)) | 1
        if is_probable_prime(q):
            break
        i += 1
    lo = -(-(1 << (P_BITS - 1)) // q)  # smallest c with q*c+1 >= 2^510
    hi = ((1 << P_BITS) - 2) // q       # largest c with q*c+1 < 2^511
    j = 0
    while True:
        c = lo + h256(SEED, b"c", j.to_bytes(4, "big")) % (hi - lo + 1)
        c -= c % 2
        if c >= lo:
            p = q * c + 1
            if p.bit_length() == P_BITS and is_probable_prime(p):
                break
        j += 1
    h = 2
    while True:
        a = pow(h, (p - 1) // q, p)
        if a != 1:
            break
        h += 1
    return p, q, a


def openssl_prime(n):
    out = subprocess.run(["openssl", "prime", str(n)], capture_output=True,
                         text=True, check=True).stdout
    return out.strip().endswith("is prime")


def check(p, q, a):
    errors = []
    if p.bit_length() != P_BITS:
        errors.append("p has %d bits" % p.bit_length())
    if q.bit_length() != Q_BITS:
        errors.append("q has %d bits" % q.bit_length())
    if (p - 1) % q:
        errors.append("q does not divide p - 1")
    for name, n in (("p", p), ("q", q)):
        if not is_probable_prime(n):
            errors.append(name + " fails Miller-Rabin")
        if not openssl_prime(n):
            errors.append(name + " is not prime according to openssl prime")
    if not 1 < a < p:
        errors.append("a out of range")
    if pow(a, q, p) != 1 or a == 1:
        errors.append("a is not of order q")
    return errors


def constants_from_source(path):
    """The decimal texts written after OTP_P, OTP_Q and OTP_A in a source
    file, as a dict of ints (missing ones are left out)."""
    text = open(path, encoding="utf-8").read()
    vals = {}
    for key in ("OTP_P", "OTP_Q", "OTP_A"):
        m = re.search(key + r'\s*=\s*((?:\s*"[0-9]*")+)', text)
        if m:
            vals[key] = int("".join(re.findall(r'"([0-9]*)"', m.group(1))))
    return vals


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        vals = constants_from_source(sys.argv[2])
        for key in ("OTP_P", "OTP_Q", "OTP_A"):
            if key not in vals:
                print("constant %s not found" % key)
                return 1
        errors = check(vals["OTP_P"], vals["OTP_Q"], vals["OTP_A"])
        gp, gq, ga = generate()
        if (gp, gq, ga) != (vals["OTP_P"], vals["OTP_Q"], vals["OTP_A"]):
            errors.append("constants differ from the generated ones")
        for e in errors:
            print(e)
        if not errors:
            print("parameters OK")
        return 1 if errors else 0
    p, q, a = generate()
    errors = check(p, q, a)
    print("p =", p)
    print("q =", q)
    print("a =", a)
    print("bits p/q/a: %d/%d/%d, digits: %d/%d/%d" % (
        p.bit_length(), q.bit_length(), a.bit_length(),
        len(str(p)), len(str(q)), len(str(a))))
    for e in errors:
        print("ERROR:", e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
