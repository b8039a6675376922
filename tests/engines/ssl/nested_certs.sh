#!/bin/sh
# A CA, a user it issued and what the nested-call tests of the OpenSSL
# engine use, made with the openssl command line into the folder given as
# the only argument:
#   ca/ca.cer     the CA
#   ab/user.cer   the user, serial 0x31 (UID 31)
#   keys/31.key   the user's key: its PKCS#1 DER in base64 lines
#   data.txt      a text; sig.p7 its detached PKCS#7 signature by the user
#   none.crl      a CRL of the CA that revokes nobody
#   crl/          an empty folder
set -e
d="$1"
mkdir -p "$d/ca" "$d/ab" "$d/crl" "$d/keys" "$d/work"
cat > "$d/work/ca.cnf" <<CNF
[ ca ]
default_ca = own
[ own ]
database = $d/work/index.txt
crlnumber = $d/work/crlnumber
default_md = sha256
default_crl_days = 30
CNF
: > "$d/work/index.txt"
echo 01 > "$d/work/crlnumber"
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$d/work/ca.key" -subj "/CN=Nested CA/C=RU" \
  -days 3650 -out "$d/work/ca.pem" 2>/dev/null
openssl x509 -in "$d/work/ca.pem" -outform DER -out "$d/ca/ca.cer"
openssl req -new -newkey rsa:1024 -nodes -keyout "$d/work/user.key" -subj "/CN=User" \
  -out "$d/work/user.req" 2>/dev/null
openssl x509 -req -in "$d/work/user.req" -CA "$d/work/ca.pem" -CAkey "$d/work/ca.key" \
  -set_serial 0x31 -days 3650 -out "$d/work/user.pem" 2>/dev/null
openssl x509 -in "$d/work/user.pem" -outform DER -out "$d/ab/user.cer"
openssl rsa -in "$d/work/user.key" -traditional -outform DER 2>/dev/null | base64 > "$d/keys/31.key"
printf 'Order 7 of 16.12.2026' > "$d/data.txt"
openssl smime -sign -binary -in "$d/data.txt" -signer "$d/work/user.pem" -inkey "$d/work/user.key" \
  -outform DER -out "$d/sig.p7"
openssl ca -gencrl -config "$d/work/ca.cnf" -cert "$d/work/ca.pem" -keyfile "$d/work/ca.key" \
  -out "$d/none.crl" 2>/dev/null
rm -rf "$d/work"
