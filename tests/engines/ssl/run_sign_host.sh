#!/bin/sh
# Runs the signing host on fresh certificates (with detached signatures of
# openssl smime by refused signers) and checks its bare
# signatures and its PKCS#7 signature with the openssl command line. Arguments: the host program, the folder of
# store_certs.sh, the fixture cache command (cx_fixture_cache).
set -e
d=$(mktemp -d /tmp/cx_ssl_host_XXXXXX)
trap 'rm -rf "$d"' EXIT
"$3" "$d" "$2/store_certs.sh"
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
# Key generation: base64 key and request files decoded by Python, then
# checked by openssl: requests verify, are md5WithRSAEncryption and carry
# 5 BMPStrings, 1 PrintableString and 1 IA5String; the Cyrillic common name
# reads back in UTF-8; every key passes rsa -check, is the owner's only and
# matches its request.
g="$d/gen"
python3 - "$g" <<'PY'
import base64, sys
for f in ("keys/new0.key", "keys/new1.key", "keys/new.key", "new.req", "exported.req"):
    text = open(sys.argv[1] + "/" + f, "rb").read()
    open(sys.argv[1] + "/" + f + ".der", "wb").write(base64.b64decode(b"".join(text.split())))
PY
for f in keys/new0.key keys/new1.key keys/new.key; do
  [ "$(stat -c %a "$g/$f")" = 600 ] || { echo "mode of $f: $(stat -c %a "$g/$f")"; exit 1; }
  openssl rsa -inform DER -in "$g/$f.der" -check -noout 2>&1 | grep -q "RSA key ok"
done
if cmp -s "$g/keys/new0.key" "$g/keys/new1.key"; then echo "new0.key equals new1.key"; exit 1; fi
mod() { openssl "$1" -inform DER -in "$2" -noout -modulus | grep Modulus=; }
k=$(mod rsa "$g/keys/new1.key.der"); r=$(mod req "$g/new.req.der"); [ "$k" = "$r" ]
k=$(mod rsa "$g/keys/new.key.der"); r=$(mod req "$g/exported.req.der"); [ "$k" = "$r" ]
for r in new.req exported.req; do
  openssl req -inform DER -in "$g/$r.der" -verify -noout 2>&1 | grep -q "verify OK"
  openssl req -inform DER -in "$g/$r.der" -noout -text | grep -q md5WithRSAEncryption
  openssl asn1parse -inform DER -in "$g/$r.der" > "$g/$r.asn1"
  [ "$(grep -c BMPSTRING "$g/$r.asn1")" = 5 ] && [ "$(grep -c PRINTABLESTRING "$g/$r.asn1")" = 1 ] &&
    [ "$(grep -c IA5STRING "$g/$r.asn1")" = 1 ] || { cat "$g/$r.asn1"; exit 1; }
  openssl req -inform DER -in "$g/$r.der" -noout -subject -nameopt utf8,sep_comma_plus > "$g/$r.subj"
done
python3 - "$g/new.req.subj" "$g/exported.req.subj" <<'PY'
import sys
for f in sys.argv[1:]:
    subject = open(f, "rb").read().decode("utf-8")
    assert "CN=\u0418\u0432\u0430\u043d\u043e\u0432 \u041f\u0451\u0442\u0440" in subject, subject
    assert "emailAddress=user@example.com" in subject and "C=RU" in subject, subject
PY
echo "Generated keys and requests verified"
openssl cms -verify -inform DER -binary -in "$d/sig.p7" -content "$d/data.bin" \
  -CAfile "$d/db/ca.pem" -out /dev/null 2>&1
