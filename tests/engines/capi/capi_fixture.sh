# The certificates the CryptoAPI engine's signing and transfer hosts share
# (capi_fixture.h), made into <out>: a CA with the users "User One" and
# "Corr Two" of the family ("gost2001" or "rsa") made by openssl, and their
# keys seeded with capitool into the containers of the stand-in, whose home
# <out> is. Run through the fixture cache (cx_fixture_cache), which copies
# the folder into each host's home.
#   sh capi_fixture.sh <out> <family> <provider> <capitool import options>
#                      <providers.conf text, or empty> <folder of capitool>
# The hosts' other material, which each makes with a shell command of its
# own (CachedSh of capi_host_home.h), is made by the same command run in
# <out> as the home:
#   sh capi_fixture.sh <out> run <command>
set -e
cd "$1"
export CX_CAPI_HOME="$1"
if [ "$2" = run ]; then
  exec sh -c "$3"
fi
out=$1 family=$2 provider=$3 options=$4 conf=$5 bin=$6
if [ -n "$conf" ]; then
  printf '%s' "$conf" >providers.conf
fi
if [ "$family" = rsa ]; then
  newkey="-newkey rsa:2048"
  engine=""
else
  newkey="-engine gost -newkey gost2001 -pkeyopt paramset:A"
  engine="-engine gost"
fi
mkdir ca ab
openssl req -x509 $newkey -nodes -keyout ca.key -subj '/O=Bank/CN=Root CA' -days 30 \
  -addext keyUsage=critical,keyCertSign,cRLSign -out ca/ca.cer
openssl req -new $newkey -nodes -keyout one.key -subj '/O=Bank/CN=User One' -out one.csr
openssl x509 $engine -req -in one.csr -CA ca/ca.cer -CAkey ca.key -set_serial 0x1001 -days 10 -out one.pem
openssl req -new $newkey -nodes -keyout two.key -subj '/O=Bank/CN=Corr Two' -out two.csr
openssl x509 $engine -req -in two.csr -CA ca/ca.cer -CAkey ca.key -set_serial 0x2002 -days 10 -out ab/two.cer
"$bin/capitool" import --provider "$provider" --container 'User One' --key one.key --cert one.pem $options
"$bin/capitool" import --provider "$provider" --container 'Corr Two' --key two.key --cert ab/two.cer
