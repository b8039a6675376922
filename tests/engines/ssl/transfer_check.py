"""Reads what the OpenSSL engine's transfer host wrote, with Python's own
base64 decoder.

  transfer_check.py transfer TEXT CERT_DER PREFIX
      TEXT is a public-key transfer of a certificate: the decoded bytes must
      be the certificate's PEM text, a signature and the PEM text's length
      (4 bytes, little endian), and the PEM body must decode to CERT_DER.
      Writes PREFIX.content and PREFIX.sig for openssl cms.
  transfer_check.py unbase64 TEXT OUT
      Decodes base64 lines (a request as the engine hands it out) into OUT.
"""
import base64
import binascii
import struct
import sys

BEGIN = b"-----BEGIN CERTIFICATE-----\r\n"
END = b"\r\n-----END CERTIFICATE-----"


def fail(why):
    print("transfer_check: " + why)
    sys.exit(1)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def transfer(text_path, cert_path, prefix):
    text = read(text_path).rstrip(b"\0")
    if b"\r" in text or b"\n" in text:
        fail("line breaks in the transfer")
    try:
        raw = base64.b64decode(text, validate=True)
    except binascii.Error as e:
        fail("not base64: %s" % e)
    if len(raw) < 5:
        fail("too short")
    (n,) = struct.unpack("<I", raw[-4:])
    if n > len(raw) - 5:
        fail("trailer %d past the data" % n)
    content, sig = raw[:n], raw[n:-4]
    if not content.startswith(BEGIN) or not content.endswith(END):
        fail("content is no PEM certificate text")
    body = content[len(BEGIN):-len(END)].replace(b"\r\n", b"")
    if base64.b64decode(body, validate=True) != read(cert_path):
        fail("PEM body differs from the certificate")
    with open(prefix + ".content", "wb") as f:
        f.write(content)
    with open(prefix + ".sig", "wb") as f:
        f.write(sig)


def unbase64(text_path, out_path):
    text = read(text_path).rstrip(b"\0").replace(b"\r\n", b"")
    with open(out_path, "wb") as f:
        f.write(base64.b64decode(text, validate=True))


if __name__ == "__main__":
    if sys.argv[1] == "transfer":
        transfer(*sys.argv[2:5])
    elif sys.argv[1] == "unbase64":
        unbase64(*sys.argv[2:4])
    else:
        fail("unknown command")
