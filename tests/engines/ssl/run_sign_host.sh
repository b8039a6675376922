#!/bin/sh
# Runs the signing host on fresh certificates (with detached signatures of
# openssl smime by refused signers) and checks its bare
# signatures and its PKCS#7 signature with the openssl command line. Arguments: the host program, the folder of
# store_certs.sh.
set -e
d=$(mktemp -d /tmp/cx_ssl_host_XXXXXX)
trap 'rm -rf "$d"' EXIT
sh "$2/store_certs.sh" "$d"
mkdir -p "$d/keys"
openssl rsa -in "$d/key.pem" -traditional -outform DER 2>/dev/null | openssl base64 -out "$d/keys/user.key"
# Detached PKCS#7 signatures of openssl smime by other signers: revoked,
# expired and issued by another CA; the host verifies them.
printf 'Statement of account' > "$d/smime.txt"
for s in revoked expired foreign; do
  openssl smime -sign -binary -in "$d/smime.txt" -signer "$d/$s.cer.pem" -inkey "$d/key.pem" \
    -outform DER -out "$d/smime_$s.p7"
done
"$1" "$d"
# The bare signatures of sign mode 5: SHA-1 and MD5 through openssl dgst;
# SHA-0 as a DigestInfo under 1.3.14.3.2.18, recovered by pkeyutl and
# compared with SHA-0 of the data computed here.
openssl rsa -in "$d/key.pem" -pubout -out "$d/pub.pem" 2>/dev/null
openssl dgst -sha1 -verify "$d/pub.pem" -signature "$d/sig5sha1.bin" "$d/data.bin"
openssl dgst -md5 -verify "$d/pub.pem" -signature "$d/sig5md5.bin" "$d/data.bin"
openssl pkeyutl -verifyrecover -pubin -inkey "$d/pub.pem" -in "$d/sig5sha.bin" -out "$d/sig5sha.rec"
python3 - "$d" <<'PY'
import struct, sys


def sha0(m):
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    m = m + b"\x80" + b"\0" * ((55 - len(m)) % 64) + struct.pack(">Q", 8 * len(m))
    rol = lambda x, n: ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF
    for i in range(0, len(m), 64):
        w = list(struct.unpack(">16I", m[i:i + 64]))
        for t in range(16, 80):
            w.append(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16])  # no rotation: SHA-0
        a, b, c, d, e = h
        for t in range(80):
            if t < 20:
                f, k = (b & c) | (~b & d), 0x5A827999
            elif t < 40:
                f, k = b ^ c ^ d, 0x6ED9EBA1
            elif t < 60:
                f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
            else:
                f, k = b ^ c ^ d, 0xCA62C1D6
            a, b, c, d, e = (rol(a, 5) + f + e + k + w[t]) & 0xFFFFFFFF, a, rol(b, 30), c, d
        h = [(x + y) & 0xFFFFFFFF for x, y in zip(h, [a, b, c, d, e])]
    return struct.pack(">5I", *h)


assert sha0(b"abc").hex() == "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"
d = sys.argv[1]
rec = open(d + "/sig5sha.rec", "rb").read()
data = open(d + "/data.bin", "rb").read()
want = bytes.fromhex("3021300906052b0e03021205000414") + sha0(data)
assert rec == want, rec.hex()
print("Bare signatures verified")
PY
openssl cms -verify -inform DER -binary -in "$d/sig.p7" -content "$d/data.bin" \
  -CAfile "$d/db/ca.pem" -out /dev/null 2>&1
