#!/bin/sh
# Runs the signing host on fresh certificates and checks its PKCS#7
# signature with openssl cms. Arguments: the host program, the folder of
# store_certs.sh.
set -e
d=$(mktemp -d /tmp/cx_ssl_host_XXXXXX)
trap 'rm -rf "$d"' EXIT
sh "$2/store_certs.sh" "$d"
mkdir -p "$d/keys"
openssl rsa -in "$d/key.pem" -traditional -outform DER 2>/dev/null | openssl base64 -out "$d/keys/user.key"
"$1" "$d"
openssl cms -verify -inform DER -binary -in "$d/sig.p7" -content "$d/data.bin" \
  -CAfile "$d/db/ca.pem" -out /dev/null 2>&1
