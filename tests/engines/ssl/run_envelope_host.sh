#!/bin/sh
# Runs the envelope host on fresh certificates, then opens its RC4
# envelope with the openssl command line: pkeyutl for the key block,
# Python for the MD5 of the data, enc -rc4 for the ciphertext. Arguments:
# the host program, the folder of store_certs.sh, the fixture cache command
# (cx_fixture_cache).
set -e
d=$(mktemp -d /tmp/cx_ssl_env_XXXXXX)
trap 'rm -rf "$d"' EXIT
"$3" "$d" "$2/store_certs.sh"
mkdir -p "$d/env_ab" "$d/keys83" "$d/keys0A1B" "$d/keys0E0F"
cp "$d/ab/83.cer" "$d/0A1B.cer" "$d/revoked.cer" "$d/expired.cer" "$d/env_ab/"
openssl rsa -in "$d/key.pem" -traditional -outform DER 2>/dev/null | openssl base64 -out "$d/keys83/user.key"
cp "$d/keys83/user.key" "$d/keys0A1B/user.key"
cp "$d/keys83/user.key" "$d/keys0E0F/user.key"
"$1" "$d"
# The block (bytes 17 to 144) and the ciphertext (145 to 244) of each envelope.
python3 - "$d" <<'PY'
import sys
d = sys.argv[1]
for name in ("rc4", "rc4b"):
    env = open(f"{d}/{name}.env", "rb").read()
    open(f"{d}/{name}.block", "wb").write(env[17:145])
    open(f"{d}/{name}.cipher", "wb").write(env[145:245])
PY
for name in rc4 rc4b; do
  openssl pkeyutl -decrypt -inkey "$d/key.pem" -in "$d/$name.block" -out "$d/$name.keyblock"
done
key=$(python3 - "$d" <<'PY'
import hashlib, sys
d = sys.argv[1]
kb = open(f"{d}/rc4.keyblock", "rb").read()
kb2 = open(f"{d}/rc4b.keyblock", "rb").read()
data = open(f"{d}/data.bin", "rb").read()
assert len(kb) == 32 and len(kb2) == 32, "key blocks of 32 bytes"
assert kb[16:] == hashlib.md5(data).digest(), "the MD5 of the data"
assert kb2[16:] == kb[16:] and kb2[:16] != kb[:16], "another key for the second envelope"
print(kb[:16].hex())
PY
)
openssl enc -d -rc4 -K "$key" -provider legacy -provider default -in "$d/rc4.cipher" -out "$d/rc4.plain"
cmp "$d/rc4.plain" "$d/data.bin"
echo "RC4 envelope opened by openssl: key block with the MD5 of the data, ciphertext under its key"
