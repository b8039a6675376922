#!/usr/bin/env python3
"""A virtual smart card for vsmartcard's virtual reader (vpcd), for tests.

The card connects to the reader's TCP port and answers each command APDU
from a table: an exact match of the command gives its response; anything
else gives the default response (6D 00, instruction not supported).

vpcd's protocol: every message is a 2-byte big-endian length followed by
that many bytes. A message of length 1 is a control byte: 0 power off,
1 power on, 2 reset, 4 get ATR (answered with the ATR). Any other message
is a command APDU, answered with the response APDU.

Usage:
  virtual-card.py --port N [--host H] [--atr HEX] [--table FILE]
                  [--apdu CMD=RESP ...] [--default HEX] [--log FILE]
                  [--connect-timeout S]

The table FILE holds one "COMMAND RESPONSE" pair of hexadecimal texts a line
(blanks inside the hexadecimal texts are not allowed; "#" starts a comment).
The card runs until the reader closes the connection or the process is
stopped (SIGTERM).
"""
import argparse
import signal
import socket
import sys
import time

POWER_OFF, POWER_ON, RESET, GET_ATR = 0, 1, 2, 4
DEFAULT_ATR = "3B80800101"


def hex_bytes(text):
    text = "".join(text.split())
    return bytes.fromhex(text)


def load_table(path, pairs):
    table = {}
    if path:
        with open(path, encoding="ascii") as f:
            for number, line in enumerate(f, 1):
                line = line.split("#", 1)[0].strip()
                if not line:
                    continue
                parts = line.split()
                if len(parts) != 2:
                    raise SystemExit(f"{path}:{number}: expected COMMAND RESPONSE")
                table[hex_bytes(parts[0])] = hex_bytes(parts[1])
    for pair in pairs or []:
        cmd, sep, resp = pair.partition("=")
        if not sep:
            raise SystemExit(f"--apdu {pair}: expected CMD=RESP")
        table[hex_bytes(cmd)] = hex_bytes(resp)
    return table


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def send_message(sock, data):
    sock.sendall(len(data).to_bytes(2, "big") + data)


def connect(host, port, timeout):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection((host, port), timeout=5)
        except OSError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--atr", default=DEFAULT_ATR)
    ap.add_argument("--table")
    ap.add_argument("--apdu", action="append")
    ap.add_argument("--default", default="6D00")
    ap.add_argument("--log")
    ap.add_argument("--connect-timeout", type=float, default=10.0)
    args = ap.parse_args()

    atr = hex_bytes(args.atr)
    table = load_table(args.table, args.apdu)
    default = hex_bytes(args.default)
    log = open(args.log, "a", buffering=1, encoding="ascii") if args.log else None

    def note(text):
        if log:
            log.write(text + "\n")

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sock = connect(args.host, args.port, args.connect_timeout)
    sock.settimeout(None)
    note(f"connected {args.host}:{args.port}")
    try:
        while True:
            header = recv_exact(sock, 2)
            if header is None:
                break
            data = recv_exact(sock, int.from_bytes(header, "big"))
            if data is None:
                break
            if len(data) == 1:
                ctl = data[0]
                if ctl == GET_ATR:
                    send_message(sock, atr)
                # power on/off and reset need no answer; the note comes after
                # the answer, so "control 4" in the log means the ATR is sent
                note(f"control {ctl}")
                continue
            response = table.get(data, default)
            note(f"apdu {data.hex().upper()} -> {response.hex().upper()}")
            send_message(sock, response)
    finally:
        sock.close()
        note("closed")


if __name__ == "__main__":
    main()
