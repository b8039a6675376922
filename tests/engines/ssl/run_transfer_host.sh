#!/bin/sh
# Runs the transfer and regeneration host on fresh certificates: a user
# (83) and a bank (0A1B), each holding the other's certificate, with their
# own key, abonents and CA folders. Arguments: the host program, the folder
# of store_certs.sh and transfer_check.py, the fixture cache command
# (cx_fixture_cache).
set -e
d=$(mktemp -d /tmp/cx_ssl_xfer_XXXXXX)
trap 'rm -rf "$d"' EXIT
"$3" "$d" "$2/store_certs.sh"
for side in u b; do
  mkdir -p "$d/$side/keys" "$d/$side/ab" "$d/$side/ca" "$d/$side/crl"
  openssl rsa -in "$d/key.pem" -traditional -outform DER 2>/dev/null |
    openssl base64 -out "$d/$side/keys/user.key"
  cp "$d/ca/ca.cer" "$d/$side/ca/ca.cer"
done
cp "$d/ab/83.cer" "$d/u/self.cer"
cp "$d/0A1B.cer" "$d/u/ab/0A1B.cer"
cp "$d/revoked.cer" "$d/u/ab/c1.cer"
cp "$d/expired.cer" "$d/u/ab/c7.cer"
cp "$d/0A1B.cer" "$d/b/self.cer"
cp "$d/ab/83.cer" "$d/b/ab/old83.cer"
mkdir -p "$d/saved"
# A request of another key.
openssl req -new -newkey rsa:1024 -nodes -keyout "$d/other.key" -subj "/CN=Other" \
  -outform DER -out "$d/other.req" 2>/dev/null
"$1" "$d" "$2"
