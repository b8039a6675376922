#!/bin/sh
# Runs the example host twice in one fresh folder for one engine type, then
# checks what it leaves in that engine's sub-folder with the openssl command
# line: the detached PKCS#7 signature of payment_order.txt against ca.pem
# (made with a 2048-bit RSA key for "openssl", with GOST keys through
# openssl's GOST engine for "capi", "mpro" and "token"), and that a changed
# copy of the order fails. Crypto-COM's signatures are its own: the host's
# verdict stands for them.
# Arguments: the example program, the engine's name.
set -e
program=$1
engine=$2
d=$(mktemp -d /tmp/cx_example_XXXXXX)
trap 'rm -rf "$d"' EXIT
"$program" "$d" "$engine" > "$d/first.log" 2>&1 || { cat "$d/first.log"; exit 1; }
"$program" "$d" "$engine" > "$d/second.log" 2>&1 || { cat "$d/second.log"; exit 1; }
grep -q "all steps succeeded" "$d/second.log"
grep -q "every step held" "$d/second.log"
w="$d/$engine"
test -s "$w/payment_order.txt"
case "$engine" in
  ccom)
    test -s "$w/payment_order.txt.sig"
    echo "example host passed ($engine)"
    exit 0
    ;;
  openssl) gost="" ;;
  *) gost="-engine gost" ;;
esac
verify() {
  openssl cms -verify $gost -inform DER -binary -in "$w/payment_order.txt.p7s" \
    -content "$1" -CAfile "$w/ca.pem" -out /dev/null 2>&1
}
out=$(verify "$w/payment_order.txt") || { echo "$out"; exit 1; }
echo "$out" | grep -q "CMS Verification successful" || { echo "$out"; exit 1; }
if [ "$engine" = openssl ]; then
  openssl pkcs7 -inform DER -in "$w/payment_order.txt.p7s" -print_certs |
    openssl x509 -noout -text | grep -q "Public-Key: (2048 bit)"
fi
# A changed copy of the order fails.
{ cat "$w/payment_order.txt"; echo x; } > "$d/changed.txt"
if verify "$d/changed.txt" > /dev/null; then
  echo "a changed order was accepted"
  exit 1
fi
echo "example host passed ($engine)"
