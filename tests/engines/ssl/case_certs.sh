#!/bin/sh
# Two CAs with one subject (CN=CA, C=RU) and keys of their own, in folders
# whose names differ only in letter case, made with the openssl command line
# into the folder given as the only argument:
#   ca/ca.cer     the first CA
#   CA/ca.cer     the second CA
#   ab/11.cer     serial 0x11, issued by the first CA
#   u11.pem       the same certificate; u22.pem serial 0x22 by the second CA
#   key.pem       the key of both user certificates
#   data.txt      a text; sig11.p7 and sig22.p7 its detached PKCS#7
#                 signatures by the two users
#   crl/, keys/   empty folders
set -e
d="$1"
mkdir -p "$d/ca" "$d/CA" "$d/ab" "$d/crl" "$d/keys"
openssl req -new -newkey rsa:1024 -nodes -keyout "$d/key.pem" -subj "/CN=User" \
  -out "$d/user.req" 2>/dev/null
for n in 1 2; do
  openssl req -x509 -newkey rsa:1024 -nodes -keyout "$d/ca$n.key" -subj "/CN=CA/C=RU" \
    -days 3650 -out "$d/ca$n.pem" 2>/dev/null
done
openssl x509 -in "$d/ca1.pem" -outform DER -out "$d/ca/ca.cer"
openssl x509 -in "$d/ca2.pem" -outform DER -out "$d/CA/ca.cer"
openssl x509 -req -in "$d/user.req" -CA "$d/ca1.pem" -CAkey "$d/ca1.key" -set_serial 0x11 \
  -days 3650 -out "$d/u11.pem" 2>/dev/null
openssl x509 -req -in "$d/user.req" -CA "$d/ca2.pem" -CAkey "$d/ca2.key" -set_serial 0x22 \
  -days 3650 -out "$d/u22.pem" 2>/dev/null
openssl x509 -in "$d/u11.pem" -outform DER -out "$d/ab/11.cer"
printf 'Order 5 of 15.12.2026' > "$d/data.txt"
for s in 11 22; do
  openssl smime -sign -binary -in "$d/data.txt" -signer "$d/u$s.pem" -inkey "$d/key.pem" \
    -outform DER -out "$d/sig$s.p7"
done
rm -f "$d/ca1.key" "$d/ca2.key"
