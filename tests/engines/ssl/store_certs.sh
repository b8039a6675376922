#!/bin/sh
# Certificates for the store and verification tests, made with the openssl
# command line into the folder given as the only argument:
#   ca/ca.cer        CA (CN=CA, C=RU, basicConstraints CA:TRUE)
#   ab/83.cer        serial 0x83, valid until 2049
#   0A1B.cer         serial 0x0A1B (not in a folder)
#   revoked.cer      serial 0x0C0D, revoked in crl/c1.crl
#   expired.cer      serial 0x0E0F, valid in 2001 only
#   foreign.cer      serial 0x83 issued by another CA (CN=Other)
#   foreign.crl      a CRL of the other CA
#   key.pem          the key of every user certificate
#   key_pkcs1.der    that key as PKCS#1 DER, key_pkcs1.b64 its base64 lines
#                    as the openssl command line writes them
#   long.cer         serial 0x7AAA...A (480 bytes), issued for user.req
set -e
d="$1"
mkdir -p "$d/db/new" "$d/ca" "$d/ab" "$d/crl" "$d/other/new"
cnf() {
  cat <<CNF
[ ca ]
default_ca = own
[ own ]
dir = $1
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
crlnumber = \$dir/crlnumber
default_md = sha256
default_crl_days = 30
policy = any
email_in_dn = no
unique_subject = no
[ any ]
commonName = supplied
CNF
}
: > "$d/db/index.txt"; echo 01 > "$d/db/crlnumber"
: > "$d/other/index.txt"; echo 01 > "$d/other/crlnumber"
cnf "$d/db" > "$d/db/ca.cnf"
cnf "$d/other" > "$d/other/ca.cnf"
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$d/db/ca.key" -subj "/CN=CA/C=RU" \
  -days 3650 -out "$d/db/ca.pem" 2>/dev/null
openssl x509 -in "$d/db/ca.pem" -outform DER -out "$d/ca/ca.cer"
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$d/other/ca.key" -subj "/CN=Other" \
  -days 3650 -out "$d/other/ca.pem" 2>/dev/null
openssl req -new -newkey rsa:1024 -nodes -keyout "$d/key.pem" -subj "/CN=User" \
  -out "$d/user.req" 2>/dev/null
issue() {  # folder serial out [start end]
  echo "$2" > "$1/serial"
  if [ -n "$4" ]; then dates="-startdate $4 -enddate $5"; else dates="-days 3650"; fi
  openssl ca -batch -notext -config "$1/ca.cnf" -cert "$1/ca.pem" -keyfile "$1/ca.key" \
    $dates -in "$d/user.req" -out "$3.pem" 2>/dev/null
  openssl x509 -in "$3.pem" -outform DER -out "$3"
}
issue "$d/db" 83 "$d/ab/83.cer"
issue "$d/db" 0A1B "$d/0A1B.cer"
issue "$d/db" 0C0D "$d/revoked.cer"
issue "$d/db" 0E0F "$d/expired.cer" 20010101000000Z 20011231235959Z
issue "$d/other" 83 "$d/foreign.cer"
openssl ca -revoke "$d/revoked.cer.pem" -config "$d/db/ca.cnf" -cert "$d/db/ca.pem" \
  -keyfile "$d/db/ca.key" 2>/dev/null
openssl ca -gencrl -config "$d/db/ca.cnf" -cert "$d/db/ca.pem" -keyfile "$d/db/ca.key" \
  -out "$d/crl/c1.crl" 2>/dev/null
openssl ca -gencrl -config "$d/other/ca.cnf" -cert "$d/other/ca.pem" \
  -keyfile "$d/other/ca.key" -out "$d/foreign.crl" 2>/dev/null
openssl rsa -in "$d/key.pem" -traditional -outform DER -out "$d/key_pkcs1.der" 2>/dev/null
openssl base64 -in "$d/key_pkcs1.der" -out "$d/key_pkcs1.b64"
openssl x509 -req -in "$d/user.req" -CA "$d/db/ca.pem" -CAkey "$d/db/ca.key" \
  -set_serial "0x7$(printf '%0959d' 0 | tr 0 A)" -days 30 -outform DER -out "$d/long.cer" 2>/dev/null
