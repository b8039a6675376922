#!/bin/sh
# Runs one mode of the token host over two fresh SoftHSM2 tokens reached as
# the eToken module. pkcs11-tool reports the tokens' serial numbers and
# labels in slot order; the host gets them normalised (lower case, leading
# zeros removed) with the PIN of each. Arguments: the host program, a mode.
set -e
module=/usr/lib/softhsm/libsofthsm2.so
if [ ! -f "$module" ]; then
  echo "SoftHSM2 is not installed"
  exit 77
fi
# The token store in memory where the machine has it: SoftHSM rewrites its
# object files on every change.
d=$(mktemp -d -p /dev/shm cx_ccom_token_XXXXXX 2>/dev/null || mktemp -d /tmp/cx_ccom_token_XXXXXX)
trap 'rm -rf "$d"' EXIT
mkdir "$d/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$d" >"$d/softhsm2.conf"
export SOFTHSM2_CONF="$d/softhsm2.conf"
softhsm2-util --init-token --free --label tokenA --pin 1234 --so-pin 87654321 >/dev/null
softhsm2-util --init-token --free --label tokenB --pin 5678 --so-pin 87654321 >/dev/null

# "label serial" of every initialised token, in slot order.
pkcs11-tool --module "$module" -L | awk '
  /^Slot / { if (init) print label, serial; init = 0; label = ""; serial = "" }
  /token label/ { sub(/^[^:]*: */, ""); label = $0 }
  /serial num/ { sub(/^[^:]*: */, ""); serial = $0 }
  /token flags/ && /token initialized/ { init = 1 }
  END { if (init) print label, serial }' >"$d/tokens.txt"
[ "$(wc -l <"$d/tokens.txt")" -eq 2 ] || { echo "two tokens expected"; exit 1; }
i=0
while read -r label serial; do
  norm=$(printf '%s' "$serial" | tr 'A-Z' 'a-z' | sed 's/^0*//')
  pin=1234
  [ "$label" = tokenB ] && pin=5678
  eval "CCT_LABEL$i=\$label; CCT_SERIAL$i=\$norm; CCT_RAW_SERIAL$i=\$serial; CCT_PIN$i=\$pin"
  i=$((i + 1))
done <"$d/tokens.txt"
export CCT_LABEL0 CCT_LABEL1 CCT_SERIAL0 CCT_SERIAL1 CCT_RAW_SERIAL0 CCT_RAW_SERIAL1 CCT_PIN0 CCT_PIN1
export CCT_MODULE="$module"
export CX_LIBRARY_ALIASES="eTPKCS11.dll=$module"
case "$2" in
  token-no-pin)
    # No on-screen keyboard to be found.
    export CX_LIBRARY_ALIASES="$CX_LIBRARY_ALIASES;KxVK.dll=no_such_kxvk.so" ;;
  token-keyboard)
    if [ ! -f "$(dirname "$1")/KxVK.so" ]; then
      echo "no on-screen keyboard"
      exit 77
    fi
    export CX_KXVK_AUTO="answer:$CCT_PIN1" ;;
esac
mkdir "$d/work"
if [ "$2" = exit-loaded ]; then
  # The host's exit status counts as well as its output.
  set +e
  "$1" "$2" "$d/work"
  echo "host exit status $?"
  exit 0
fi
"$1" "$2" "$d/work"
