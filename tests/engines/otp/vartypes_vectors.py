#!/usr/bin/env python3
"""Prints test vectors for the tagged variant values, computed with Python's
decimal, struct and datetime modules.

Lines:
  cy OP A B R           currency amounts as stored integers (amount * 10000);
                        R is the exact result rounded half to even
  tocy X R              double X (repr) to the stored currency integer
  int OP KA A KB B EXACT W1..W7
                        integer operands of kinds KA/KB, the exact result
                        and its value wrapped to the widths B S W I U L Q
  date DAYNUMBER DT     day number (01.01.0001 is 1) and its date-time days
  dttext DT TEXT        date-time (repr) and its text DD.MM.YYYY[ HH:MM:SS]
"""
import datetime
import decimal
import random
import struct

rng = random.Random(20261213)
D = decimal.Decimal
ctx = decimal.Context(prec=60, rounding=decimal.ROUND_HALF_EVEN)
Q4 = D("0.0001")

RANGES = {
    "B": (0, 2**8 - 1), "S": (-2**15, 2**15 - 1), "W": (0, 2**16 - 1),
    "I": (-2**31, 2**31 - 1), "U": (0, 2**32 - 1),
    "L": (-2**63, 2**63 - 1), "Q": (0, 2**64 - 1),
}
WRAP = [("B", "<B", 8), ("S", "<h", 16), ("W", "<H", 16), ("I", "<i", 32),
        ("U", "<I", 32), ("L", "<q", 64), ("Q", "<Q", 64)]


def wraps(x):
    out = []
    for _, fmt, bits in WRAP:
        raw = (x & ((1 << bits) - 1)).to_bytes(bits // 8, "little")
        out.append(str(struct.unpack(fmt, raw)[0]))
    return " ".join(out)


def rand_value(kind):
    lo, hi = RANGES[kind]
    pick = rng.random()
    if pick < 0.15:
        return rng.choice([lo, hi, 0, 1, -1 if lo < 0 else 2])
    return rng.randint(lo, hi)


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def cy_round(amount):
    return int((amount.quantize(Q4, rounding=decimal.ROUND_HALF_EVEN, context=ctx) * 10000).to_integral_value())


for _ in range(300):
    op = rng.choice(["add", "sub", "mul", "div"])
    lim = 10**9 if op in ("mul", "div") else 10**15
    a = rng.randint(-lim, lim)
    b = rng.randint(-lim, lim) or 1
    if rng.random() < 0.2:
        b = rng.choice([5000, -5000, 15000, 1, 3])
    A, B = D(a) / 10000, D(b) / 10000
    r = {"add": ctx.add(A, B), "sub": ctx.subtract(A, B), "mul": ctx.multiply(A, B),
         "div": ctx.divide(A, B)}[op]
    print("cy", op, a, b, cy_round(r))

for _ in range(100):
    x = rng.uniform(-1e6, 1e6)
    if rng.random() < 0.3:
        x = rng.randint(-10**6, 10**6) / 2 / 10000  # exact ties
    print("tocy", repr(x), cy_round(D(x)))

kinds = list(RANGES)
for _ in range(600):
    op = rng.choice(["add", "sub", "mul", "div", "mod", "and", "or", "xor"])
    ka, kb = rng.choice(kinds), rng.choice(kinds)
    a, b = rand_value(ka), rand_value(kb)
    if op in ("div", "mod") and b == 0:
        b = 1
    if op == "add":
        x = a + b
    elif op == "sub":
        x = a - b
    elif op == "mul":
        x = a * b
    elif op == "div":
        x = trunc_div(a, b)
    elif op == "mod":
        x = a - b * trunc_div(a, b)
    else:
        # Bitwise results work on two's complement patterns; Python's
        # infinite two's complement gives the same low bits.
        x = {"and": a & b, "or": a | b, "xor": a ^ b}[op]
    print("int", op, ka, a, kb, b, x, wraps(x))

base = datetime.date(1, 1, 1)
epoch = datetime.date(1899, 12, 30)
for _ in range(100):
    day = rng.randint(1, 3652059)  # 01.01.0001 .. 31.12.9999
    d = base + datetime.timedelta(days=day - 1)
    print("date", day, (d - epoch).days)

for _ in range(100):
    days = rng.randint(1, 100000)
    secs = rng.choice([0, rng.randint(0, 86399)])
    dt = days + secs / 86400
    when = datetime.datetime(1899, 12, 30) + datetime.timedelta(days=days, seconds=secs)
    text = when.strftime("%d.%m.") + "%04d" % when.year
    if secs:
        text += when.strftime(" %H:%M:%S")
    print("dttext", repr(dt), text)
