#!/bin/sh
# Certificates and requests for the OpenSSL engine tests, made with the
# openssl command line into the folder given as the only argument:
#   ca.cer        self-signed CA, subject CN=CA, C=RU
#   user.cer      serial 0x83, CN=User, O=Bank, title, serialNumber (DER),
#                 valid 05.03.2020 07:08:09 to 31.12.2049 23:59:59 (UTCTime)
#   user.pem      the same certificate in PEM
#   user2050.cer  serial 0x0102, valid until 31.12.2050 (GeneralizedTime)
#   user.req      request CN=User, O=Bank (PEM)
#   wrapped.txt   the PEM certificate between lines of other text
#   big.cer       4097 bytes
#   ec.cer        a certificate with an EC key
#   crl.pem       an empty CRL of the CA; crl.der the same in DER;
#   crl_text.txt  the PEM CRL after a line of other text
set -e
d="$1"
mkdir -p "$d/newcerts"
: > "$d/index.txt"
cat > "$d/ca.cnf" <<CNF
[ ca ]
default_ca = own
[ own ]
dir = $d
database = \$dir/index.txt
new_certs_dir = \$dir/newcerts
serial = \$dir/serial
default_md = sha256
policy = any
email_in_dn = no
unique_subject = no
[ any ]
commonName = supplied
organizationName = optional
title = optional
serialNumber = optional
CNF
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$d/ca.key" -subj "/CN=CA/C=RU" \
  -days 3650 -out "$d/ca.pem" 2>/dev/null
openssl x509 -in "$d/ca.pem" -outform DER -out "$d/ca.cer"
openssl req -new -newkey rsa:1024 -nodes -keyout "$d/user.key" \
  -subj "/CN=User/O=Bank/title=Boss/serialNumber=12345" -out "$d/user_full.req" 2>/dev/null
openssl req -new -key "$d/user.key" -subj "/CN=User/O=Bank" -out "$d/user.req" 2>/dev/null
echo 83 > "$d/serial"
openssl ca -batch -notext -preserveDN -config "$d/ca.cnf" -cert "$d/ca.pem" -keyfile "$d/ca.key" \
  -startdate 20200305070809Z -enddate 20491231235959Z -in "$d/user_full.req" \
  -out "$d/user.pem" 2>/dev/null
openssl x509 -in "$d/user.pem" -outform DER -out "$d/user.cer"
echo 0102 > "$d/serial"
openssl ca -batch -notext -preserveDN -config "$d/ca.cnf" -cert "$d/ca.pem" -keyfile "$d/ca.key" \
  -startdate 20200101000000Z -enddate 20501231235959Z -in "$d/user.req" \
  -out "$d/user2050.pem" 2>/dev/null
openssl x509 -in "$d/user2050.pem" -outform DER -out "$d/user2050.cer"
{ echo "Some words before the certificate"; cat "$d/user.pem"; echo "and after it"; } > "$d/wrapped.txt"
head -c 4097 /dev/zero > "$d/big.cer"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$d/ec.key" \
  -subj "/CN=EC" -days 30 -outform DER -out "$d/ec.cer" 2>/dev/null
openssl ca -gencrl -crldays 30 -config "$d/ca.cnf" -cert "$d/ca.pem" -keyfile "$d/ca.key" \
  -out "$d/crl.pem" 2>/dev/null
openssl crl -in "$d/crl.pem" -outform DER -out "$d/crl.der"
{ echo "A line before the CRL"; cat "$d/crl.pem"; } > "$d/crl_text.txt"
