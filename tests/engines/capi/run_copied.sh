#!/bin/sh
# The engine library copied elsewhere with the dispatcher and kernel32.so,
# without the CryptoAPI libraries: it must not find those of
# bin/, not even with bin/ as the current directory, and answers 62. Also
# checks that cx_capi2x.so needs no OpenSSL and searches only its own
# folder. Arguments: the host program, the bin folder.
set -e
host=$1
bin=$2
if readelf -d "$bin/cx_capi2x.so" | grep -q 'NEEDED.*libcrypto'; then
  echo "cx_capi2x.so needs libcrypto"
  exit 1
fi
if ! readelf -d "$bin/cx_capi2x.so" | grep -q 'RUNPATH.*\[\$ORIGIN\]$'; then
  echo "cx_capi2x.so lacks RUNPATH [\$ORIGIN]"
  exit 1
fi
d=$(mktemp -d /tmp/cx_capi_copied_XXXXXX)
trap 'rm -rf "$d"' EXIT
cp "$bin/cxhub2x.so" "$bin/cx_capi2x.so" "$d/"
cp "$bin/kernel32.so" "$d/"
cd "$bin"
unset LD_LIBRARY_PATH CX_LIBRARY_ALIASES
exec "$host" noadvapi "$d/cxhub2x.so"
