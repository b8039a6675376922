#!/usr/bin/env python3
"""Builds and reads the blocks of public-key transfers with struct, for the
CryptoAPI engine's transfer host. Layouts (little-endian):
  CrPro  13828: UID[256], file name[256], length, data[3072], signed request[10240]
  MPro1   8452: UID[256], length, data[8192]
  Visual  8708: display head[256], MPro1
Commands:
  crpro OUT UID NAME DATAFILE [LENGTH]  a CrPro block; LENGTH overrides the declared length
  mpro OUT UID DATAFILE [visual]        an MPro1 block, or a visual block around it
  show IN                               size=, uid=, name=, length=, request= lines
  data IN OUT                           the data of a CrPro block (its declared length)
  request IN OUT                        the signed-request text of a CrPro block
  head IN                               exit 0 when IN begins with the display template
  pembody PEM OUT                       the text between the PEM marker lines
  ccertext NAME OUT                     an openssl extension file with the CCERT
                                        container-name extension of the 16-character NAME
  ccert DER                             name=, signature= lines of a request's CCERT
                                        extensions (name and signature length)
  ccertsig DER SPKI SIG BITS            the CCERT signature bytes of a request and the
                                        public-key BIT STRING (DER) of the SPKI it signs
"""
import struct
import sys

TEMPLATE = b"".join(
    bytes([tag]) + struct.pack(">H", len(value)) + value
    for tag, value in [
        (0x01, b"55"),
        (0x02, b"\xff"),
        (0xF1, "Запрос на подпись".encode("cp1251")),
        (0xF2, "открытого ключа".encode("cp1251")),
        (0xF3, "для отправки в банк".encode("cp1251")),
        (0xF4, b" "),
        (0xF5, "Подписать?".encode("cp1251")),
    ]
) + b"\xff\x21\xab"
assert len(TEMPLATE) == 89

# The CCERT extensions: the container name (SEQUENCE of the OID
# 1.3.6.1.4.1.10244.5.1 and an OCTET STRING of the 16 characters) and the
# signature of the old key over the new public key (04, length, bytes).
CCERT_NAME_HEAD = bytes.fromhex("301D06092B06010401D0040501" "0410")
CCERT_NAME_OID = bytes.fromhex("06092B06010401D0040403")
CCERT_SIGN_OID = bytes.fromhex("06092B06010401D004040C")


def field(text, size):
    raw = text.encode("cp1251")
    assert len(raw) < size
    return raw.ljust(size, b"\0")


def text_of(raw):
    return raw.split(b"\0", 1)[0].decode("cp1251")


def tlv(b, at):
    """(start of the value, end of the element) of the DER element at `at`."""
    n = b[at + 1]
    if n < 0x80:
        return at + 2, at + 2 + n
    k = n & 0x7F
    n = int.from_bytes(b[at + 2:at + 2 + k], "big")
    return at + 2 + k, at + 2 + k + n


def main(argv):
    cmd = argv[1]
    if cmd == "crpro":
        out, uid, name, datafile = argv[2:6]
        data = open(datafile, "rb").read()
        length = int(argv[6]) if len(argv) > 6 else len(data)
        block = field(uid, 256) + field(name, 256) + struct.pack("<i", length)
        block += data[:3072].ljust(3072, b"\0") + b"\0" * 10240
        assert len(block) == 13828
        open(out, "wb").write(block)
    elif cmd == "mpro":
        out, uid, datafile = argv[2:5]
        data = open(datafile, "rb").read()
        block = field(uid, 256) + struct.pack("<i", len(data)) + data.ljust(8192, b"\0")
        assert len(block) == 8452
        if len(argv) > 5 and argv[5] == "visual":
            block = TEMPLATE.ljust(256, b"\0") + block
        open(out, "wb").write(block)
    elif cmd == "show":
        b = open(argv[2], "rb").read()
        print("size=%d" % len(b))
        if len(b) == 13828:
            print("uid=" + text_of(b[0:256]))
            print("name=" + text_of(b[256:512]))
            print("length=%d" % struct.unpack("<i", b[512:516])[0])
            print("request=%d" % len(text_of(b[3588:])))
        elif len(b) == 8708:
            print("uid=" + text_of(b[256:512]))
            print("length=%d" % struct.unpack("<i", b[512:516])[0])
    elif cmd == "data":
        b = open(argv[2], "rb").read()
        off = 516 if len(b) == 13828 else 260 + 256
        n = struct.unpack("<i", b[off - 4:off])[0]
        open(argv[3], "wb").write(b[off:off + n])
    elif cmd == "request":
        b = open(argv[2], "rb").read()
        open(argv[3], "wb").write(b[3588:].split(b"\0", 1)[0])
    elif cmd == "head":
        b = open(argv[2], "rb").read()
        return 0 if b[:89] == TEMPLATE and b[89:256] == b"\0" * 167 else 1
    elif cmd == "pembody":
        lines = open(argv[2], "rb").read().split(b"\n")
        body = [l for l in lines if l and not l.startswith(b"-----")]
        open(argv[3], "wb").write(b"\n".join(body))
    elif cmd == "ccertext":
        name = argv[2].encode("ascii")
        if len(name) != 16:
            return 1
        value = CCERT_NAME_HEAD + name
        open(argv[3], "w").write("1.3.6.1.4.1.10244.4.3=DER:%s\n" % value.hex().upper())
    elif cmd == "ccert":
        b = open(argv[2], "rb").read()
        # extnID, then the OCTET STRING around the value (short lengths only).
        at = b.find(CCERT_NAME_OID)
        if at >= 0:
            v = b[at + len(CCERT_NAME_OID):]
            if v[0] == 0x04 and v[1] == 31 and v[2:17] == CCERT_NAME_HEAD:
                print("name=" + v[17:33].decode("latin-1"))
        at = b.find(CCERT_SIGN_OID)
        if at >= 0:
            v = b[at + len(CCERT_SIGN_OID):]
            if v[0] == 0x04 and v[2] == 0x04 and v[3] + 2 == v[1]:
                print("signature=%d" % v[3])
    elif cmd == "ccertsig":
        b = open(argv[2], "rb").read()
        at = b.find(CCERT_SIGN_OID)
        if at < 0:
            return 1
        v = b[at + len(CCERT_SIGN_OID):]
        open(argv[4], "wb").write(v[4:4 + v[3]])
        spki = open(argv[3], "rb").read()
        body, _ = tlv(spki, 0)
        _, rest = tlv(spki, body)  # the algorithm identifier
        open(argv[5], "wb").write(spki[rest:])
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
