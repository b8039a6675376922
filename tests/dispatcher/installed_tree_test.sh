#!/usr/bin/env bash
# The installed tree serves a host on its own. The build is installed into a
# temporary prefix (cmake --install), which is then moved elsewhere: every
# path the tree needs is relative to it. Nothing else of the build is on any
# path afterwards: each compile and run has an environment of its own with
# a fresh HOME.
#
#   installed_tree_test.sh hosts <build> <source folder> <library folder>
#     The tree holds what a host needs and nothing else; its programs find
#     its libraries; each header compiles on its own as C and as C++. The
#     host of tests/dispatcher/installed_host is compiled with cc and
#     pkg-config, and built by CMake with find_package(cxhub2x); each makes
#     every engine type that runs on one machine work, and openssl checks
#     what they left: the requests' self-signatures (with its GOST engine
#     for the GOST keys) and the hashes. The installed capitool lists the
#     container the CryptoAPI engine made.
#   installed_tree_test.sh readme <build> <source folder> <library folder>
#     The C example of README.md (its ```c block) is compiled with cc and
#     pkg-config as the README says and run: it prints what the README
#     shows, and openssl's hash of another text. Every package
#     scripts/install-deps.sh installs is named in the README.
# <library folder>: the library folder below the prefix (CMAKE_INSTALL_LIBDIR).
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
src=$(cd "$3" && pwd)
libdir_name=$4

work=$(mktemp -d /tmp/cx_installed_XXXXXX)
trap 'rm -rf "$work"' EXIT
fails=0
fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}

cmake --install "$build" --prefix "$work/staged" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
mv "$work/staged" "$work/prefix"
P=$work/prefix
lib=$P/$libdir_name
# The tools of this run, named by their full paths where the system's PATH
# alone may not find them.
cmake_bin=$(command -v cmake)
ninja_bin=$(command -v ninja)

# in_tree <home> <command...>: the command with only the system's PATH, the
# given HOME and the installed tree's pkg-config folder.
in_tree() {
  local home=$1
  shift
  mkdir -p "$home"
  env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" PKG_CONFIG_PATH="$lib/pkgconfig" "$@"
}
# cc_in_tree <home> <source> <program> <flag...>: cc with the flags, as a
# user compiles against the tree: cc <source> $(pkg-config --cflags --libs
# cxhub2x) -o <program>.
cc_in_tree() {
  local home=$1
  shift
  # shellcheck disable=SC2016 # expanded by the inner shell
  in_tree "$home" sh -c 'src=$1 out=$2; shift 2
    cc "$@" "$src" $(pkg-config --cflags --libs cxhub2x) -o "$out"' sh "$@"
}
# gost_dgst <file>: openssl's GOST R 34.11-94 of the file, in capitals.
gost_dgst() {
  openssl dgst -engine gost -md_gost94 -r "$1" 2>/dev/null | cut -d' ' -f1 | tr a-f A-F
}

check_readme() {
  local readme=$src/README.md ex=$work/example
  mkdir -p "$ex"
  awk '/^```c$/ { inside = 1; next } /^```$/ { if (inside) exit } inside' "$readme" >"$ex/hash.c"
  local lines
  lines=$(wc -l <"$ex/hash.c")
  if [ "$lines" -lt 10 ]; then
    fail "README.md has no C example (${lines} lines)"
    return
  fi
  # As the README compiles it, with every warning an error.
  if ! cc_in_tree "$ex/home" "$ex/hash.c" "$ex/hash" -Wall -Wextra -Werror >"$ex/build.log" 2>&1; then
    cat "$ex/build.log"
    fail "the README's example does not compile against the installed tree"
    return
  fi
  # Its output for the README's own text is the one the README shows.
  local shown out text want
  shown=$(sed -n 's/^    \(GOST R 34.11-94 of ".*\)$/\1/p' "$readme" | head -n 1)
  text=$(sed -n 's/^GOST R 34.11-94 of "\(.*\)": .*$/\1/p' <<<"$shown")
  [ -n "$text" ] || fail "README.md shows no output of its example"
  out=$(in_tree "$ex/home" "$ex/hash" "$text") || fail "the README's example failed: $out"
  echo "README example: $out"
  [ "$out" = "$shown" ] || fail "the README's example prints \"$out\", the README shows \"$shown\""
  # And openssl's hash of another text.
  text="Payment order No 2: 1000.00 RUB"
  out=$(in_tree "$ex/home" "$ex/hash" "$text") || fail "the README's example failed: $out"
  printf '%s' "$text" >"$ex/text"
  want=$(gost_dgst "$ex/text")
  if [ -z "$want" ] || [ "${out##*: }" != "$want" ]; then
    fail "the README's example printed \"$out\", openssl's hash is $want"
  fi
  # The requirements name every package the set-up script installs.
  local packages p
  packages=$(sed -n '/^PACKAGES=(/,/^)/p' "$src/scripts/install-deps.sh" | sed '1d;$d')
  [ -n "$packages" ] || fail "no package list in install-deps.sh"
  for p in $packages; do
    grep -qE "(^|[\` ])$p([\` ]|$)" "$readme" || fail "README.md does not name the package $p"
  done
}

check_layout() {
  local src_include=$src/include
  # What the tree holds, against what a host needs.
  local expected=(
    "$libdir_name/cxhub2x.so" "$libdir_name/libcxhub2x.so" "$libdir_name/kernel32.so"
    "$libdir_name/cx_ssl2x.so" "$libdir_name/cx_capi2x.so" "$libdir_name/cx_mpro2x.so"
    "$libdir_name/cx_ccom2x.so" "$libdir_name/cx_token2x.so" "$libdir_name/cx_epw2x.so"
    "$libdir_name/cx_pw2x.so" "$libdir_name/cx_sms2x.so"
    "$libdir_name/advapi32.so" "$libdir_name/crypt32.so" "$libdir_name/mespro3.so"
    "$libdir_name/ccom.so" "$libdir_name/gostp11.so"
    "$libdir_name/pkgconfig/cxhub2x.pc" "$libdir_name/cmake/cxhub2x/cxhub2x-config.cmake"
    "$libdir_name/cmake/cxhub2x/cxhub2x-config-version.cmake"
    bin/capitool bin/ValtorPlugInManager)
  # The Qt libraries, where the build has Qt.
  local f
  for f in Cryptui.so KxVK.so; do
    [ -e "$build/bin/$f" ] && expected+=("$libdir_name/$f")
  done
  for f in "$src_include"/*.h; do
    expected+=("include/cxhub2x/$(basename "$f")")
  done
  printf '%s\n' "${expected[@]}" | sort >"$work/expected.txt"
  (cd "$P" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$work/installed.txt"
  if ! diff -u "$work/expected.txt" "$work/installed.txt" >"$work/layout.diff"; then
    cat "$work/layout.diff"
    fail "the installed tree differs from what a host needs (- missing, + not for hosts)"
  fi
  [ "$(readlink "$lib/crypt32.so")" = advapi32.so ] || fail "crypt32.so is not a link to advapi32.so"
  [ "$(readlink "$lib/libcxhub2x.so")" = cxhub2x.so ] || fail "libcxhub2x.so is not a link to cxhub2x.so"
  # The package files name no folder of the build or of the sources.
  if grep -rlF -e "$build" -e "$src" "$lib/pkgconfig" "$lib/cmake"; then
    fail "a package file names the build or source folder"
  fi
  # The programs find the tree's libraries from their own folder.
  local program deps
  for program in "$P"/bin/*; do
    deps=$(in_tree "$work/home-ld" LD_TRACE_LOADED_OBJECTS=1 "$program" 2>&1 || true)
    grep -q "kernel32.so => $P/" <<<"$deps" || fail "$(basename "$program") does not find kernel32.so in the tree"
    if grep -q "not found" <<<"$deps"; then fail "$(basename "$program") misses a library: $deps"; fi
  done
  # Each header compiles on its own, as C and as C++, from the tree alone:
  # a source file per header and language, one compiler run per language.
  local h base c_files=() cxx_files=()
  mkdir -p "$work/headers"
  for h in "$P"/include/cxhub2x/*.h; do
    base=$(basename "$h" .h)
    printf '#include "%s.h"\n' "$base" >"$work/headers/$base.c"
    cp "$work/headers/$base.c" "$work/headers/$base.cpp"
    c_files+=("$work/headers/$base.c")
    cxx_files+=("$work/headers/$base.cpp")
  done
  # shellcheck disable=SC2016 # expanded by the inner shell
  in_tree "$work/home-h" sh -c 'cc -std=c11 -Wall -Wextra -Werror -fsyntax-only $(pkg-config --cflags cxhub2x) "$@"' \
    sh "${c_files[@]}" || fail "a header does not compile alone as C"
  # shellcheck disable=SC2016 # expanded by the inner shell
  in_tree "$work/home-h" sh -c 'c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only $(pkg-config --cflags cxhub2x) "$@"' \
    sh "${cxx_files[@]}" || fail "a header does not compile alone as C++"
}

# run_host <name> <program>: runs the host in a folder of its own, with a
# token initialised by pkcs11-tool on the installed module, then checks
# what it left with openssl.
run_host() {
  local name=$1 program=$2
  local r=$work/run-$name
  mkdir -p "$r/slots/slot0" "$r/out"
  printf 'description=Virtual Reader 00\nserial=00C0FFEE01\nmodel=Rutoken ECP\n' >"$r/slots/slot0/slot.conf"
  local p11=(in_tree "$r/home" CX_GOSTP11_DIR="$r/slots" pkcs11-tool --module "$lib/gostp11.so")
  if ! { "${p11[@]}" --init-token --label host --so-pin 87654321 &&
         "${p11[@]}" --init-pin --login --so-pin 87654321 --pin 12345678; } >"$r/p11.log" 2>&1; then
    cat "$r/p11.log"
    fail "$name: pkcs11-tool could not make the token"
    return
  fi
  # The documented way to name the module: the library folder from
  # pkg-config.
  local libdir_pc
  libdir_pc=$(in_tree "$r/home" pkg-config --variable=libdir cxhub2x)
  local rc=0
  in_tree "$r/home" CX_GOSTP11_DIR="$r/slots" \
    CX_LIBRARY_ALIASES="rtPKCS11ECP.dll=$libdir_pc/gostp11.so;jcPKCS11y.dll=$libdir_pc/gostp11.so" \
    "$program" "$r/out" >"$r/host.log" 2>&1 || rc=$?
  sed "s/^/$name: /" "$r/host.log"
  [ "$rc" -eq 0 ] || fail "$name: the host failed (exit code $rc)"
  local worked
  worked=$(grep -c '^WORKED ' "$r/host.log" || true)
  [ "$worked" -ge 8 ] || fail "$name: only $worked engine types worked"

  # The installed capitool, in the host's HOME, lists the container the
  # CryptoAPI engine made there and reads the "MY" store through the tree's
  # advapi32.so.
  local listed
  listed=$(in_tree "$r/home" "$P/bin/capitool" list \
    --provider "Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider" 2>&1 || true)
  grep -qx "Installed Host" <<<"$listed" || fail "$name: capitool does not list the host's container: $listed"
  in_tree "$r/home" "$P/bin/capitool" store-list --store MY >"$r/store.log" 2>&1 ||
    fail "$name: capitool store-list failed: $(cat "$r/store.log")"

  # The requests: their self-signatures, and the keys' algorithms.
  local sub alg req
  for sub in ssl:rsaEncryption capi:GOST mpro:GOST token:GOST; do
    alg=${sub#*:}
    sub=${sub%%:*}
    req=$r/out/$sub/new.req
    if [ ! -s "$req" ]; then
      fail "$name: no request $sub/new.req"
      continue
    fi
    # PEM, or Base64 of the DER form.
    local form=PEM verdict
    if ! grep -q -- '-----BEGIN' "$req"; then
      openssl base64 -d -in "$req" -out "$req.der"
      req=$req.der
      form=DER
    fi
    verdict=$(openssl req -engine gost -inform "$form" -in "$req" -verify -noout -text 2>&1 || true)
    grep -q "verify OK" <<<"$verdict" || fail "$name: openssl does not verify $sub/new.req: $verdict"
    grep -q "Public Key Algorithm: .*$alg" <<<"$verdict" || fail "$name: $sub/new.req holds no $alg key"
    if [ "$sub" = ssl ] && ! grep -q "Public-Key: (2048 bit)" <<<"$verdict"; then
      fail "$name: the OpenSSL engine's key is not RSA-2048"
    fi
  done
  # The hashes.
  local want
  want=$(gost_dgst "$r/out/data.txt")
  for sub in capi ccom cpro; do
    [ "$sub" = cpro ] && ! grep -q '^WORKED "CryptoPro CSP/1.1"' "$r/host.log" && continue
    [ "$(tr a-f A-F <"$r/out/$sub/hash.txt" 2>/dev/null)" = "$want" ] ||
      fail "$name: $sub/hash.txt is not openssl's GOST R 34.11-94 hash"
  done
}

case "$mode" in
  readme)
    check_readme
    [ "$fails" -eq 0 ] && echo "installed README example passed"
    ;;
  hosts)
    host_src=$src/tests/dispatcher/installed_host
    check_layout
    # The host compiled with cc and pkg-config.
    if cc_in_tree "$work/home-cc" "$host_src/host.c" "$work/host_pkgconfig" -std=c11 -Wall -Wextra -Werror \
        >"$work/cc.log" 2>&1; then
      run_host pkgconfig "$work/host_pkgconfig"
    else
      cat "$work/cc.log"
      fail "the host does not compile with pkg-config"
    fi
    # The host built by CMake through the package.
    if in_tree "$work/home-cmake" "$cmake_bin" -S "$host_src" -B "$work/cmake-build" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$ninja_bin" -DCMAKE_PREFIX_PATH="$P" >"$work/cmake.log" 2>&1 &&
       in_tree "$work/home-cmake" "$cmake_bin" --build "$work/cmake-build" >>"$work/cmake.log" 2>&1; then
      run_host cmake "$work/cmake-build/host_cmake"
    else
      cat "$work/cmake.log"
      fail "the host does not build with find_package(cxhub2x)"
    fi
    [ "$fails" -eq 0 ] && echo "installed tree passed"
    ;;
  *)
    echo "usage: $0 hosts|readme <build> <source folder> <library folder>"
    exit 2
    ;;
esac
[ "$fails" -eq 0 ]
