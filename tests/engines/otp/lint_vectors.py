#!/usr/bin/env python3
"""Prints test vectors for the big-integer unit, computed with Python's int.

One vector per line: an operation, its operands, "=", the expected results.
Numbers are signed hexadecimal ("-1f", "0"). Division follows the
Euclidean rule of the unit (0 <= remainder < |b|, a = q*b + r), not
Python's floor division.
"""
import math
import random
import sys

P = int("4988856959255366577945316339312125496430196942062570085064049251602816188644150824683000626516996575085516691135973284397577490418072813783935213307587803")
Q = int("36908578994815512179562716350538286088021162154360956359433978853183852350751")

rng = random.Random(20261213)


def h(n):
    return ("-" if n < 0 else "") + format(abs(n), "x")


def rand_signed(bits):
    v = rng.getrandbits(bits) | (1 << (bits - 1))
    return -v if rng.random() < 0.5 else v


def limb_pattern(limbs):
    choices = [0, 1, 2**30, 2**31 - 1, 2**31 - 2, None]
    v = 0
    for i in range(limbs):
        c = rng.choice(choices)
        if c is None:
            c = rng.getrandbits(31)
        v |= c << (31 * i)
    return v


def ediv(a, b):
    r = a % abs(b)
    return (a - r) // b, r


def main():
    out = []
    w = out.append
    ops = [0, 1, -1, 2, 3, -7, 2**31 - 1, 2**31, 2**31 + 1, -(2**31 - 1), -(2**31 + 1),
           2**62, 2**62 - 1, 2**62 + 1, -(2**62), 2**93 - 1, 2**93, 2**93 - 2**31,
           P, -P, Q, P - 1, 2**511 - 1, 2**1000 + 12345]
    ops += [rand_signed(b) for b in (40, 64, 100, 200, 255, 300, 511, 512, 600)]

    for a in ops:
        w("dec %s = %s" % (str(a), h(a)))
        w("bits %s = %s" % (h(a), bin(abs(a))[2:]))
    for a in ops:
        for b in ops:
            w("cmp %s %s = %d" % (h(a), h(b), 1 if abs(a) == abs(b) else 2 if abs(a) > abs(b) else 3))
            w("add %s %s = %s" % (h(a), h(b), h(a + b)))
            w("sub %s %s = %s" % (h(a), h(b), h(a - b)))
            w("mul %s %s = %s" % (h(a), h(b), h(a * b)))
            if b != 0:
                qq, rr = ediv(a, b)
                w("divmod %s %s = %s %s" % (h(a), h(b), h(qq), h(rr)))
            w("gcd %s %s = %s" % (h(a), h(b), h(math.gcd(a, b))))
        w("sqr %s = %s" % (h(a), h(a * a)))
        w("nonce %s = %s" % (h(a), h((a * 44485709377909) % 2**48)))

    # Zero with a negative sign ("-0", which Python's int cannot hold)
    # behaves as zero everywhere.
    for b in ops:
        w("cmp -0 %s = %d" % (h(b), 1 if b == 0 else 3))
        w("add -0 %s = %s" % (h(b), h(b)))
        w("add %s -0 = %s" % (h(b), h(b)))
        w("sub %s -0 = %s" % (h(b), h(b)))
        w("mul -0 %s = 0" % h(b))
        if b != 0:
            w("divmod -0 %s = 0 0" % h(b))
            w("mod -0 %s = 0" % h(b))
            w("powmod %s -0 %s = %s" % (h(b), h(b), h(1 % abs(b))))
            w("powmod -0 3 %s = 0" % h(b))
    w("sqr -0 = 0")
    w("gcd -0 -0 = 0")

    # Divisions whose limbs sit at the edges of the 31-bit range, where the
    # quotient estimate needs its corrections.
    for _ in range(600):
        nb = rng.randint(2, 8)
        na = nb + rng.randint(0, 8)
        a, b = limb_pattern(na), limb_pattern(nb)
        if b == 0:
            continue
        if rng.random() < 0.3:
            a = -a
        if rng.random() < 0.3:
            b = -b
        qq, rr = ediv(a, b)
        w("divmod %s %s = %s %s" % (h(a), h(b), h(qq), h(rr)))

    moduli = [1, 2, 3, 97, 2**31 - 1, 2**31, 2**31 + 1, 2**62 + 1, 2**64, Q, P,
              2**511 - 1, 2**300 + 2 * rng.getrandbits(200), rng.getrandbits(256) | 1,
              rng.getrandbits(1000) | (1 << 999) | 1, -P]
    exps = [0, 1, 2, 2**31 + 1, Q - 1, rng.getrandbits(255), rng.getrandbits(1520)]
    vals = [0, 1, -1, 2, 2**31, -(2**62), Q, P - 1, P + 5, rand_signed(300), rand_signed(700)]
    for m in moduli:
        am = abs(m)
        for a in vals:
            w("mod %s %s = %s" % (h(a), h(m), h(a % am)))
            b = rng.choice(vals)
            w("addmod %s %s %s = %s" % (h(a), h(b), h(m), h((a + b) % am)))
            w("mulmod %s %s %s = %s" % (h(a), h(b), h(m), h((a * b) % am)))
            w("sqrmod %s %s = %s" % (h(a), h(m), h((a * a) % am)))
            if m > 0:
                try:
                    inv = pow(a, -1, m)
                    w("inv %s %s = %s" % (h(a), h(m), h(inv)))
                except ValueError:
                    w("inv %s %s = none" % (h(a), h(m)))
            for e in exps:
                w("powmod %s %s %s = %s" % (h(a), h(e), h(m), h(pow(a, e, am))))
    for _ in range(40):
        a = rng.getrandbits(rng.randint(1, 600)) * rng.choice((1, -1))
        m = rng.getrandbits(rng.randint(2, 600)) | 1
        try:
            w("inv %s %s = %s" % (h(a), h(m), h(pow(a, -1, m))))
        except ValueError:
            w("inv %s %s = none" % (h(a), h(m)))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
