#!/bin/sh
# The engine library copied elsewhere with the dispatcher (and kernel32.so
# when built), without the CryptoAPI libraries: it must not find those of
# bin/, not even with bin/ as the current directory, and answers 62. Also
# checks that cx_capi2x.so needs no OpenSSL. Arguments: the host program,
# the bin folder.
set -e
host=$1
bin=$2
if readelf -d "$bin/cx_capi2x.so" | grep -q 'NEEDED.*libcrypto'; then
  echo "cx_capi2x.so needs libcrypto"
  exit 1
fi
d=$(mktemp -d /tmp/cx_capi_copied_XXXXXX)
trap 'rm -rf "$d"' EXIT
cp "$bin/cxhub2x.so" "$bin/cx_capi2x.so" "$d/"
if [ -f "$bin/kernel32.so" ]; then cp "$bin/kernel32.so" "$d/"; fi
cd "$bin"
unset LD_LIBRARY_PATH CX_LIBRARY_ALIASES
exec "$host" noadvapi "$d/cxhub2x.so"
