#!/bin/sh
# Runs the example host twice in one fresh folder, then checks what it
# leaves there with the openssl command line: the detached PKCS#7 signature
# of payment_order.txt against ca.pem, made with a 2048-bit RSA key.
# Argument: the example program.
set -e
d=$(mktemp -d /tmp/cx_example_XXXXXX)
trap 'rm -rf "$d"' EXIT
"$1" "$d" > "$d/first.log" || { cat "$d/first.log"; exit 1; }
"$1" "$d" > "$d/second.log" || { cat "$d/second.log"; exit 1; }
grep -q "all steps succeeded" "$d/second.log"
openssl cms -verify -inform DER -binary -in "$d/payment_order.txt.p7s" \
  -content "$d/payment_order.txt" -CAfile "$d/ca.pem" -out /dev/null
openssl pkcs7 -inform DER -in "$d/payment_order.txt.p7s" -print_certs |
  openssl x509 -noout -text | grep -q "Public-Key: (2048 bit)"
# A changed copy of the order fails.
{ cat "$d/payment_order.txt"; echo x; } > "$d/changed.txt"
if openssl cms -verify -inform DER -binary -in "$d/payment_order.txt.p7s" \
  -content "$d/changed.txt" -CAfile "$d/ca.pem" -out /dev/null 2>/dev/null; then
  echo "a changed order was accepted"
  exit 1
fi
echo "example host passed"
