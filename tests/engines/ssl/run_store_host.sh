#!/bin/sh
# Runs the stores host on fresh certificates. Arguments: the host program,
# the folder of store_certs.sh, the fixture cache command (cx_fixture_cache,
# which makes the certificates once per test run). The CA's CRL is kept as
# crl/first.crl, and a copy of it waits to be delivered; the
# correspondent's abonents' folder holds the user's certificate.
set -e
d=$(mktemp -d /tmp/cx_ssl_stores_XXXXXX)
trap 'rm -rf "$d"' EXIT
"$3" "$d" "$2/store_certs.sh"
mkdir -p "$d/keys" "$d/peerkeys" "$d/peer"
openssl rsa -in "$d/key.pem" -traditional -outform DER 2>/dev/null | openssl base64 -out "$d/keys/user.key"
rm -f "$d/ab/83.cer.pem"
cp "$d/ab/83.cer" "$d/peer/"
mv "$d/crl/c1.crl" "$d/crl/first.crl"
cp "$d/crl/first.crl" "$d/delivered.crl"
"$1" "$d"
