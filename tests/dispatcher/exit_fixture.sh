#!/bin/sh
# Keys and certificates for the hosts that end while their threads sign and
# verify, made with the openssl command line into <out>, one folder per
# engine:
#   ssl/    the OpenSSL engine: an RSA CA (ca/ca.cer), the user's
#           certificate (ab/83.cer) and key (keys/user.key), crl/ empty
#   mpro/   the Message-PRO engine: a GOST CA (ca/ca.cer) and its empty CRL
#           (crl/ca.crl), the user's certificate (self.pem) and key file
#           (keys/user.key: public and private key in PEM), certs/ empty
#   capi/   the CryptoAPI engine: the home of its stand-in, made by
#           capi_fixture.sh (the user "User One" in one.pem, CA in ca/)
# Usage: sh exit_fixture.sh <out> <folder of capitool> <capi_fixture.sh>
set -e
out=$1 bin=$2 capi=$3

d=$out/ssl
mkdir -p "$d/ca" "$d/ab" "$d/crl" "$d/keys"
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$d/ca.key" -subj /CN=CA -days 30 -out "$d/ca.pem" 2>/dev/null
openssl x509 -in "$d/ca.pem" -outform DER -out "$d/ca/ca.cer"
openssl req -new -newkey rsa:1024 -nodes -keyout "$d/user.pem" -subj /CN=User -out "$d/user.req" 2>/dev/null
openssl x509 -req -in "$d/user.req" -CA "$d/ca.pem" -CAkey "$d/ca.key" -set_serial 0x83 -days 30 \
  -outform DER -out "$d/ab/83.cer" 2>/dev/null
openssl rsa -in "$d/user.pem" -traditional -outform DER 2>/dev/null | openssl base64 -out "$d/keys/user.key"

d=$out/mpro
mkdir -p "$d/ca" "$d/crl" "$d/keys" "$d/certs" "$d/db"
g="-engine gost"
openssl req $g -x509 -newkey gost2001 -pkeyopt paramset:A -nodes -keyout "$d/ca.key" -subj /CN=CA -days 30 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign -out "$d/ca/ca.cer" 2>/dev/null
openssl req $g -new -newkey gost2001 -pkeyopt paramset:A -nodes -keyout "$d/user.key" -subj /CN=User/O=Bank \
  -out "$d/user.req" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment,keyAgreement\n' >"$d/ext.cnf"
openssl x509 $g -req -in "$d/user.req" -CA "$d/ca/ca.cer" -CAkey "$d/ca.key" -set_serial 0x1A2B -days 30 \
  -extfile "$d/ext.cnf" -out "$d/self.pem" 2>/dev/null
{ openssl pkey $g -in "$d/user.key" -pubout 2>/dev/null; cat "$d/user.key"; } >"$d/keys/user.key"
: >"$d/db/index.txt"
echo 01 >"$d/db/crlnumber"
printf '[ca]\ndefault_ca=CA\n[CA]\ndatabase=%s\ncrlnumber=%s\ndefault_md=md_gost94\ndefault_crl_days=30\n' \
  "$d/db/index.txt" "$d/db/crlnumber" >"$d/ca.cnf"
openssl ca $g -config "$d/ca.cnf" -cert "$d/ca/ca.cer" -keyfile "$d/ca.key" -gencrl -out "$d/crl/ca.crl" 2>/dev/null

mkdir -p "$out/capi"
sh "$capi" "$out/capi" gost2001 "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider" "" "" "$bin" \
  >/dev/null 2>&1
